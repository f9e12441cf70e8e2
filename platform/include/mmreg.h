//
// mmreg.h: wave format descriptions.
//
#pragma once

#include <ntdef.h>

#define WAVE_FORMAT_UNKNOWN             0x0000
#define WAVE_FORMAT_PCM                 0x0001
#define WAVE_FORMAT_ADPCM               0x0002
#define WAVE_FORMAT_IEEE_FLOAT          0x0003
#define WAVE_FORMAT_ALAW                0x0006
#define WAVE_FORMAT_MULAW               0x0007
#define WAVE_FORMAT_DOLBY_AC3_SPDIF     0x0092
#define WAVE_FORMAT_WMASPDIF            0x0164
#define WAVE_FORMAT_EXTENSIBLE          0xFFFE

#pragma pack(push, 1)

// Packing to one byte leaves no padding, so the seven fields total 2+2+4+4+2+2+2 = 18 bytes, the
// size checked below.
typedef struct tWAVEFORMATEX {
    WORD wFormatTag;
    WORD nChannels;
    DWORD nSamplesPerSec;
    // For PCM this is nSamplesPerSec times nBlockAlign; for example, 48000 Hz stereo 16-bit gives
    // 4 × 48000 = 192000.
    DWORD nAvgBytesPerSec;
    // For PCM this is nChannels × wBitsPerSample / 8; for example, stereo 16-bit gives 4.
    WORD nBlockAlign;
    WORD wBitsPerSample;
    // Counts the format bytes that follow this header; for WAVE_FORMAT_EXTENSIBLE that is 40 − 18
    // = 22.
    WORD cbSize;
} WAVEFORMATEX, *PWAVEFORMATEX, *LPWAVEFORMATEX;
typedef const WAVEFORMATEX *PCWAVEFORMATEX;

typedef struct {
    WAVEFORMATEX Format;
    // Which member applies depends on the format: valid bits for PCM or float, samples per block
    // for compressed formats.
    union {
        WORD wValidBitsPerSample;
        WORD wSamplesPerBlock;
        WORD wReserved;
    } Samples;
    // A bitwise OR of the SPEAKER_ values below; for example, front left plus front right gives
    // 0x3.
    DWORD dwChannelMask;
    GUID SubFormat;
} WAVEFORMATEXTENSIBLE, *PWAVEFORMATEXTENSIBLE;
typedef const WAVEFORMATEXTENSIBLE *PCWAVEFORMATEXTENSIBLE;

#pragma pack(pop)

C_ASSERT(sizeof(WAVEFORMATEX) == 18);
// 18 for the header, 2 for Samples, 4 for the mask and 16 for the GUID.
C_ASSERT(sizeof(WAVEFORMATEXTENSIBLE) == 40);

// Speaker positions of a channel mask.
#define SPEAKER_FRONT_LEFT              0x00000001
#define SPEAKER_FRONT_RIGHT             0x00000002
#define SPEAKER_FRONT_CENTER            0x00000004
#define SPEAKER_LOW_FREQUENCY           0x00000008
#define SPEAKER_BACK_LEFT               0x00000010
#define SPEAKER_BACK_RIGHT              0x00000020
#define SPEAKER_FRONT_LEFT_OF_CENTER    0x00000040
#define SPEAKER_FRONT_RIGHT_OF_CENTER   0x00000080
#define SPEAKER_BACK_CENTER             0x00000100
#define SPEAKER_SIDE_LEFT               0x00000200
#define SPEAKER_SIDE_RIGHT              0x00000400
#define SPEAKER_TOP_CENTER              0x00000800
#define SPEAKER_TOP_FRONT_LEFT          0x00001000
#define SPEAKER_TOP_FRONT_CENTER        0x00002000
#define SPEAKER_TOP_FRONT_RIGHT         0x00004000
#define SPEAKER_TOP_BACK_LEFT           0x00008000
#define SPEAKER_TOP_BACK_CENTER         0x00010000
#define SPEAKER_TOP_BACK_RIGHT          0x00020000
#define SPEAKER_RESERVED                0x7FFC0000
#define SPEAKER_ALL                     0x80000000
