//
// ksmedia.h: kernel streaming for audio. Categories, node types and names, audio data formats
// and ranges, the audio, jack, signal-processing and DRM property sets, the control-change event.
//
#pragma once

#include <ks.h>
#include <mmreg.h>

//
// Filter categories.
//
DEFINE_GUID(KSCATEGORY_AUDIO, 0x6994AD04, 0x93EF, 0x11D0, 0xA3, 0xCC, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96);
DEFINE_GUID(KSCATEGORY_RENDER, 0x65E8773E, 0x8F56, 0x11D0, 0xA3, 0xB9, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96);
DEFINE_GUID(KSCATEGORY_CAPTURE, 0x65E8773D, 0x8F56, 0x11D0, 0xA3, 0xB9, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96);
DEFINE_GUID(KSCATEGORY_TOPOLOGY, 0xDDA54A40, 0x1E4C, 0x11D1, 0xA0, 0x50, 0x40, 0x57, 0x05, 0xC1, 0x00, 0x00);

//
// Node types: terminals.
//
DEFINE_GUID(KSNODETYPE_MICROPHONE, 0xDFF21BE1, 0xF70F, 0x11D0, 0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96);
// Terminal types describe what a filter's pin connects to outside the filter, such as a
// microphone, speaker or connector.
DEFINE_GUID(KSNODETYPE_DESKTOP_MICROPHONE, 0xDFF21BE2, 0xF70F, 0x11D0, 0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96);
DEFINE_GUID(KSNODETYPE_SPEAKER, 0xDFF21CE1, 0xF70F, 0x11D0, 0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96);
DEFINE_GUID(KSNODETYPE_HEADPHONES, 0xDFF21CE2, 0xF70F, 0x11D0, 0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96);
DEFINE_GUID(KSNODETYPE_HANDSET, 0xDFF21DE1, 0xF70F, 0x11D0, 0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96);
DEFINE_GUID(KSNODETYPE_HEADSET, 0xDFF21DE2, 0xF70F, 0x11D0, 0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96);
DEFINE_GUID(KSNODETYPE_SPEAKERPHONE_NO_ECHO_REDUCTION, 0xDFF21DE3, 0xF70F, 0x11D0, 0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96);
DEFINE_GUID(KSNODETYPE_PHONE_LINE, 0xDFF21EE1, 0xF70F, 0x11D0, 0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96);
DEFINE_GUID(KSNODETYPE_ANALOG_CONNECTOR, 0xDFF21FE1, 0xF70F, 0x11D0, 0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96);
DEFINE_GUID(KSNODETYPE_LINE_CONNECTOR, 0xDFF21FE3, 0xF70F, 0x11D0, 0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96);
DEFINE_GUID(KSNODETYPE_SPDIF_INTERFACE, 0xDFF21FE5, 0xF70F, 0x11D0, 0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96);
DEFINE_GUID(KSNODETYPE_CD_PLAYER, 0xDFF220E3, 0xF70F, 0x11D0, 0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96);
DEFINE_GUID(KSNODETYPE_VIDEO_DISC_AUDIO, 0xDFF220EA, 0xF70F, 0x11D0, 0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96);
DEFINE_GUID(KSNODETYPE_HDMI_INTERFACE, 0xD1B9CC2A, 0xF519, 0x417F, 0x91, 0xC9, 0x55, 0xFA, 0x65, 0x48, 0x10, 0x01);
DEFINE_GUID(KSNODETYPE_DISPLAYPORT_INTERFACE, 0xE47E4031, 0x3EA6, 0x418D, 0x8F, 0x9B, 0xB7, 0x38, 0x43, 0xCC, 0xBA, 0x97);

//
// Node types: processing.
//
DEFINE_GUID(KSNODETYPE_DAC, 0x507AE360, 0xC554, 0x11D0, 0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1);
// Processing node types say what a topology node does. The type decides which KSPROPERTY_AUDIO ids
// the node answers, such as VOLUME or MUTE.
DEFINE_GUID(KSNODETYPE_ADC, 0x4D837FE0, 0xC555, 0x11D0, 0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1);
DEFINE_GUID(KSNODETYPE_MUX, 0x2CEAF780, 0xC556, 0x11D0, 0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1);
DEFINE_GUID(KSNODETYPE_SUM, 0xDA441A60, 0xC556, 0x11D0, 0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1);
DEFINE_GUID(KSNODETYPE_MUTE, 0x02B223C0, 0xC557, 0x11D0, 0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1);
DEFINE_GUID(KSNODETYPE_VOLUME, 0x3A5ACC00, 0xC557, 0x11D0, 0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1);
DEFINE_GUID(KSNODETYPE_TONE, 0x7607E580, 0xC557, 0x11D0, 0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1);
DEFINE_GUID(KSNODETYPE_AGC, 0xE88C9BA0, 0xC557, 0x11D0, 0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1);
DEFINE_GUID(KSNODETYPE_LOUDNESS, 0x41887440, 0xC558, 0x11D0, 0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1);
DEFINE_GUID(KSNODETYPE_DEV_SPECIFIC, 0x941C7AC0, 0xC559, 0x11D0, 0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1);

//
// Node and pin names.
//
DEFINE_GUID(KSAUDFNAME_BASS, 0x185FEDE0, 0x9905, 0x11D1, 0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3);
DEFINE_GUID(KSAUDFNAME_TREBLE, 0x185FEDE1, 0x9905, 0x11D1, 0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3);
DEFINE_GUID(KSAUDFNAME_MIDRANGE, 0xA2CBE478, 0xAE84, 0x49A1, 0x8B, 0x72, 0x4A, 0xD0, 0x9B, 0x78, 0xED, 0x34);
DEFINE_GUID(KSAUDFNAME_MICROPHONE_BOOST, 0x2BC31D6A, 0x96E3, 0x11D2, 0xAC, 0x4C, 0x00, 0xC0, 0x4F, 0x8E, 0xFB, 0x68);
DEFINE_GUID(KSAUDFNAME_STEREO_MIX, 0x00DFF077, 0x96E3, 0x11D2, 0xAC, 0x4C, 0x00, 0xC0, 0x4F, 0x8E, 0xFB, 0x68);

//
// Audio data formats.
//
DEFINE_GUID(KSDATAFORMAT_TYPE_AUDIO, 0x73647561, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71);
// These subtypes go in SubFormat, with MajorFormat set to KSDATAFORMAT_TYPE_AUDIO.
DEFINE_GUID(KSDATAFORMAT_SUBTYPE_PCM, 0x00000001, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71);
DEFINE_GUID(KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, 0x00000003, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71);
DEFINE_GUID(KSDATAFORMAT_SUBTYPE_IEC61937_DOLBY_DIGITAL, 0x00000092, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71);
DEFINE_GUID(KSDATAFORMAT_SUBTYPE_IEC61937_WMA_PRO, 0x00000164, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71);
DEFINE_GUID(KSDATAFORMAT_SUBTYPE_ANALOG, 0x6DBA3190, 0x67BD, 0x11CF, 0xA0, 0xF7, 0x00, 0x20, 0xAF, 0xD1, 0x56, 0xE4);
// The Specifier decides what follows the 64-byte header. The structures below give WAVEFORMATEX
// for the WAVEFORMATEX specifier and KSDSOUND_BUFFERDESC for DSOUND.
DEFINE_GUID(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, 0x05589F81, 0xC356, 0x11CE, 0xBF, 0x01, 0x00, 0xAA, 0x00, 0x55, 0x59, 0x5A);
DEFINE_GUID(KSDATAFORMAT_SPECIFIER_DSOUND, 0x518590A2, 0xA184, 0x11D0, 0x85, 0x22, 0x00, 0xC0, 0x4F, 0xD9, 0xBA, 0xF3);

typedef struct {
    // A format matches this range when its channels, bits per sample and rate lie within these
    // limits, ends included. For example, a range of 8000 to 48000 Hz admits 44100. The size is 64
    // + 5 × 4 = 84, rounded up to 88.
    KSDATARANGE DataRange;
    ULONG MaximumChannels;
    ULONG MinimumBitsPerSample;
    ULONG MaximumBitsPerSample;
    ULONG MinimumSampleFrequency;
    ULONG MaximumSampleFrequency;
} KSDATARANGE_AUDIO, *PKSDATARANGE_AUDIO;

typedef struct {
    // The 64-byte header plus the 18-byte WAVEFORMATEX is 82 bytes, padded to 88 by KSDATAFORMAT's
    // 8-byte alignment.
    KSDATAFORMAT DataFormat;
    WAVEFORMATEX WaveFormatEx;
} KSDATAFORMAT_WAVEFORMATEX, *PKSDATAFORMAT_WAVEFORMATEX;

typedef struct {
    KSDATAFORMAT DataFormat;
    // The 64-byte header plus the 40-byte WAVEFORMATEXTENSIBLE is 104 bytes, already a multiple of
    // 8.
    WAVEFORMATEXTENSIBLE WaveFormatExt;
} KSDATAFORMAT_WAVEFORMATEXTENSIBLE, *PKSDATAFORMAT_WAVEFORMATEXTENSIBLE;

typedef struct {
    // Flags and Control come first, so the wave format sits at byte 8 of this descriptor.
    ULONG Flags;
    ULONG Control;
    WAVEFORMATEX WaveFormatEx;
} KSDSOUND_BUFFERDESC, *PKSDSOUND_BUFFERDESC;

typedef struct {
    KSDATAFORMAT DataFormat;
    KSDSOUND_BUFFERDESC BufferDesc;
} KSDATAFORMAT_DSOUND, *PKSDATAFORMAT_DSOUND;

// Speaker configurations.
#define KSAUDIO_SPEAKER_DIRECTOUT   0
// Each mask sets one SPEAKER_ bit per channel, so the channel count is the number of set bits:
// MONO 1, STEREO 2, QUAD and SURROUND 4, 5POINT1 6, 7POINT1 8. DIRECTOUT, 0, names no positions.
#define KSAUDIO_SPEAKER_MONO        (SPEAKER_FRONT_CENTER)
#define KSAUDIO_SPEAKER_STEREO      (SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT)
#define KSAUDIO_SPEAKER_QUAD        (SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT | \
                                     SPEAKER_BACK_LEFT | SPEAKER_BACK_RIGHT)
#define KSAUDIO_SPEAKER_SURROUND    (SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT | \
                                     SPEAKER_FRONT_CENTER | SPEAKER_BACK_CENTER)
#define KSAUDIO_SPEAKER_5POINT1     (SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT | \
                                     SPEAKER_FRONT_CENTER | SPEAKER_LOW_FREQUENCY | \
                                     SPEAKER_BACK_LEFT | SPEAKER_BACK_RIGHT)
#define KSAUDIO_SPEAKER_7POINT1     (SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT | \
                                     SPEAKER_FRONT_CENTER | SPEAKER_LOW_FREQUENCY | \
                                     SPEAKER_BACK_LEFT | SPEAKER_BACK_RIGHT | \
                                     SPEAKER_FRONT_LEFT_OF_CENTER | SPEAKER_FRONT_RIGHT_OF_CENTER)
// Differs from KSAUDIO_SPEAKER_5POINT1 only by the side pair in place of the back pair; it still
// has six channels.
#define KSAUDIO_SPEAKER_5POINT1_SURROUND (SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT | \
                                          SPEAKER_FRONT_CENTER | SPEAKER_LOW_FREQUENCY | \
                                          SPEAKER_SIDE_LEFT | SPEAKER_SIDE_RIGHT)
// Eight channels: the 5.1 set with both back and side pairs. KSAUDIO_SPEAKER_7POINT1 uses the
// left- and right-of-center front pair in place of the side pair.
#define KSAUDIO_SPEAKER_7POINT1_SURROUND (SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT | \
                                          SPEAKER_FRONT_CENTER | SPEAKER_LOW_FREQUENCY | \
                                          SPEAKER_BACK_LEFT | SPEAKER_BACK_RIGHT | \
                                          SPEAKER_SIDE_LEFT | SPEAKER_SIDE_RIGHT)

typedef struct {
    // Holds one of the masks above; with KSAUDIO_SPEAKER_STEREO two bits are set.
    LONG ActiveSpeakerPositions;
} KSAUDIO_CHANNEL_CONFIG, *PKSAUDIO_CHANNEL_CONFIG;

//
// The audio property set and node property requests.
//
DEFINE_GUID(KSPROPSETID_Audio, 0x45FFAAA0, 0x6E1B, 0x11D0, 0xBC, 0xF2, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00);

typedef enum {
    // Values start at 1 and are all given explicitly, so no id in this set is 0 and each keeps its
    // value if entries are added.
    KSPROPERTY_AUDIO_LATENCY = 1,
    KSPROPERTY_AUDIO_COPY_PROTECTION = 2,
    KSPROPERTY_AUDIO_CHANNEL_CONFIG = 3,
    KSPROPERTY_AUDIO_VOLUMELEVEL = 4,
    KSPROPERTY_AUDIO_POSITION = 5,
    KSPROPERTY_AUDIO_DYNAMIC_RANGE = 6,
    KSPROPERTY_AUDIO_QUALITY = 7,
    KSPROPERTY_AUDIO_SAMPLING_RATE = 8,
    KSPROPERTY_AUDIO_DYNAMIC_SAMPLING_RATE = 9,
    KSPROPERTY_AUDIO_MIX_LEVEL_TABLE = 10,
    KSPROPERTY_AUDIO_MIX_LEVEL_CAPS = 11,
    KSPROPERTY_AUDIO_MUX_SOURCE = 12,
    KSPROPERTY_AUDIO_MUTE = 13,
    KSPROPERTY_AUDIO_BASS = 14,
    KSPROPERTY_AUDIO_MID = 15,
    KSPROPERTY_AUDIO_TREBLE = 16,
    KSPROPERTY_AUDIO_BASS_BOOST = 17,
    KSPROPERTY_AUDIO_EQ_LEVEL = 18,
    KSPROPERTY_AUDIO_NUM_EQ_BANDS = 19,
    KSPROPERTY_AUDIO_EQ_BANDS = 20,
    KSPROPERTY_AUDIO_AGC = 21,
    KSPROPERTY_AUDIO_DELAY = 22,
    KSPROPERTY_AUDIO_LOUDNESS = 23,
    KSPROPERTY_AUDIO_WIDE_MODE = 24,
    KSPROPERTY_AUDIO_WIDENESS = 25,
    KSPROPERTY_AUDIO_REVERB_LEVEL = 26,
    KSPROPERTY_AUDIO_CHORUS_LEVEL = 27,
    KSPROPERTY_AUDIO_DEV_SPECIFIC = 28,
} KSPROPERTY_AUDIO;

// Same layout as KSP_NODE: a 24-byte property, a node index and padding, 32 bytes in all.
typedef struct {
    KSPROPERTY Property;
    ULONG NodeId;
    ULONG Reserved;
} KSNODEPROPERTY, *PKSNODEPROPERTY;

// Adds a channel index for per-channel controls: 32 + 4 + 4 = 40 bytes.
typedef struct {
    KSNODEPROPERTY NodeProperty;
    LONG Channel;
    ULONG Reserved;
} KSNODEPROPERTY_AUDIO_CHANNEL, *PKSNODEPROPERTY_AUDIO_CHANNEL;

typedef struct {
    // Offsets are 64-bit counts, so they do not wrap on long streams.
    ULONGLONG PlayOffset;
    ULONGLONG WriteOffset;
} KSAUDIO_POSITION, *PKSAUDIO_POSITION;

//
// The control-change event.
//
DEFINE_GUID(KSEVENTSETID_AudioControlChange, 0xE85E9698, 0xFA2F, 0x11D1, 0x95, 0xBD, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3);

typedef enum {
    // The only id in this set, 0. Enabled on a node through KSE_NODE, it reports that a control on
    // that node changed.
    KSEVENT_CONTROL_CHANGE,
} KSEVENT_AUDIO_CONTROL_CHANGE;

//
// Jacks.
//
DEFINE_GUID(KSPROPSETID_Jack, 0x4509F757, 0x2D46, 0x4637, 0x8E, 0x62, 0xCE, 0x7D, 0xB9, 0x44, 0xF5, 0x7B);

typedef enum {
    // Ids start at 1. DESCRIPTION answers with KSJACK_DESCRIPTION items and DESCRIPTION2 with
    // KSJACK_DESCRIPTION2 items.
    KSPROPERTY_JACK_DESCRIPTION = 1,
    KSPROPERTY_JACK_DESCRIPTION2,
    KSPROPERTY_JACK_SINK_INFO,
    KSPROPERTY_JACK_CONTAINERID,
} KSPROPERTY_JACK;

typedef enum {
    // Values start at 0 with Unknown, so a zeroed description reports an unknown connector.
    eConnTypeUnknown,
    eConnType3Point5mm,
    eConnTypeQuarter,
    eConnTypeAtapiInternal,
    eConnTypeRCA,
    eConnTypeOptical,
    eConnTypeOtherDigital,
    eConnTypeOtherAnalog,
    eConnTypeMultichannelAnalogDIN,
    eConnTypeXlrProfessional,
    eConnTypeRJ11Modem,
    eConnTypeCombination,
} EPcxConnectionType;

typedef enum {
    // Values start at 1, running from eGeoLocRear (1) to eGeoLocReserved6 (15), so 0 is not a
    // location.
    eGeoLocRear = 0x1,
    eGeoLocFront,
    eGeoLocLeft,
    eGeoLocRight,
    eGeoLocTop,
    eGeoLocBottom,
    eGeoLocRearPanel,
    eGeoLocRiser,
    eGeoLocInsideMobileLid,
    eGeoLocDrivebay,
    eGeoLocHDMI,
    eGeoLocOutsideMobileLid,
    eGeoLocATAPI,
    eGeoLocNotApplicable,
    eGeoLocReserved6,
} EPcxGeoLocation;

typedef enum {
    eGenLocPrimaryBox = 0,
    eGenLocInternal,
    eGenLocSeparate,
    eGenLocOther,
} EPcxGenLocation;

typedef enum {
    // Values start at 0, and ePortConnUnknown is the last value, 3, not 0.
    ePortConnJack = 0,
    ePortConnIntegratedDevice,
    ePortConnBothIntegratedAndJack,
    ePortConnUnknown,
} EPxcPortConnection;

typedef struct {
    // Two DWORDs, four enums and a BOOL are 4 bytes each, making 28 bytes. ChannelMapping takes a
    // speaker mask such as KSAUDIO_SPEAKER_STEREO.
    DWORD ChannelMapping;
    DWORD Color;
    EPcxConnectionType ConnectionType;
    EPcxGeoLocation GeoLocation;
    EPcxGenLocation GenLocation;
    EPxcPortConnection PortConnection;
    BOOL IsConnected;
} KSJACK_DESCRIPTION, *PKSJACK_DESCRIPTION;

// Bits of KSJACK_DESCRIPTION2.JackCapabilities; a jack with both capabilities reports 0x3.
#define JACKDESC2_PRESENCE_DETECT_CAPABILITY        0x00000001
#define JACKDESC2_DYNAMIC_FORMAT_CHANGE_CAPABILITY  0x00000002

typedef struct {
    DWORD DeviceStateInfo;
    DWORD JackCapabilities;
} KSJACK_DESCRIPTION2, *PKSJACK_DESCRIPTION2;

//
// Signal-processing modes.
//
DEFINE_GUID(KSPROPSETID_AudioSignalProcessing, 0x4F67B528, 0x30C9, 0x40DE, 0xB2, 0xFB, 0x85, 0x9D, 0xDD, 0x1F, 0x34, 0x70);

typedef enum {
    // The only id, 0. Its reply lists mode GUIDs such as AUDIO_SIGNALPROCESSINGMODE_DEFAULT and
    // _RAW.
    KSPROPERTY_AUDIOSIGNALPROCESSING_MODES,
} KSPROPERTY_AUDIOSIGNALPROCESSING;

DEFINE_GUID(KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE, 0xE1F89EB5, 0x5F46, 0x419B, 0x96, 0x7B, 0xFF, 0x67, 0x70, 0xB9, 0x84, 0x01);
DEFINE_GUID(AUDIO_SIGNALPROCESSINGMODE_DEFAULT, 0xC18E2F7E, 0x933D, 0x4965, 0xB7, 0xD1, 0x1E, 0xEF, 0x22, 0x8D, 0x2A, 0xF3);
DEFINE_GUID(AUDIO_SIGNALPROCESSINGMODE_RAW, 0x9E90EA20, 0xB493, 0x4FD1, 0xA1, 0xA8, 0x7E, 0x13, 0x61, 0xA9, 0x56, 0xCF);

typedef struct {
    // Extends KSATTRIBUTE with one mode GUID: 24 + 16 = 40 bytes, the size AttributeHeader.Size
    // should state. It can sit in a KSATTRIBUTE_LIST after a range flagged KSDATARANGE_ATTRIBUTES.
    KSATTRIBUTE AttributeHeader;
    GUID SignalProcessingMode;
} KSATTRIBUTE_AUDIOSIGNALPROCESSING_MODE, *PKSATTRIBUTE_AUDIOSIGNALPROCESSING_MODE;

//
// Content protection.
//
DEFINE_GUID(KSPROPSETID_DrmAudioStream, 0x2F2C8DDD, 0x4198, 0x4FAC, 0xBA, 0x29, 0x61, 0xBB, 0x05, 0xB7, 0xDE, 0x06);

typedef enum {
    KSPROPERTY_DRMAUDIOSTREAM_CONTENTID,
} KSPROPERTY_DRMAUDIOSTREAM;

//
// Component ids.
//
DEFINE_GUID(KSCOMPONENTID_USBAUDIO, 0x8F1275F0, 0x26E9, 0x4264, 0xBA, 0x4D, 0x39, 0xFF, 0xF0, 0x1D, 0x94, 0xAA);

// Manufacturer and product GUIDs of a USB audio device: a fixed base whose first field is offset
// by the USB vendor id or product id.
#define INIT_USBAUDIO_MID(guid, id)                                                            \
    do {                                                                                       \
        (guid)->Data1 = 0x4E1CECD2 + (USHORT)(id);                                             \
        (guid)->Data2 = 0x1679;                                                                \
        (guid)->Data3 = 0x463B;                                                                \
        const UCHAR tail_[8] = {0xA7, 0x2F, 0xA5, 0xBF, 0x64, 0xC8, 0x6E, 0xBA};               \
        __builtin_memcpy((guid)->Data4, tail_, sizeof(tail_));                                 \
    } while (0)

// Only the low 16 bits of id count, because of the USHORT cast. For example, id 0x1234 gives Data1
// 0xABCC5A5E + 0x1234 = 0xABCC6C92, and id 0x11234 gives the same. The do/while (0) makes the
// macro one statement. guid is evaluated four times, so pass an expression without side effects.
#define INIT_USBAUDIO_PID(guid, id)                                                            \
    do {                                                                                       \
        (guid)->Data1 = 0xABCC5A5E + (USHORT)(id);                                             \
        (guid)->Data2 = 0xC263;                                                                \
        (guid)->Data3 = 0x463B;                                                                \
        const UCHAR tail_[8] = {0xA7, 0x2F, 0xA5, 0xBF, 0x64, 0xC8, 0x6E, 0xBA};               \
        __builtin_memcpy((guid)->Data4, tail_, sizeof(tail_));                                 \
    } while (0)

//
// Layout checks (x64).
//
C_ASSERT(sizeof(KSDATARANGE_AUDIO) == 88);
// The 64-byte header plus the 18-byte WAVEFORMATEX is 82 bytes, padded to 88.
C_ASSERT(sizeof(KSDATAFORMAT_WAVEFORMATEX) == 88);
C_ASSERT(sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE) == 104);
// BufferDesc starts at 64, and its Flags and Control take 8 bytes, putting the wave format at 72.
C_ASSERT(FIELD_OFFSET(KSDATAFORMAT_DSOUND, BufferDesc.WaveFormatEx) == 72);
C_ASSERT(sizeof(KSNODEPROPERTY) == 32);
// KSNODEPROPERTY (32) + Channel (4) + Reserved (4) = 40.
C_ASSERT(sizeof(KSNODEPROPERTY_AUDIO_CHANNEL) == 40);
C_ASSERT(sizeof(KSAUDIO_POSITION) == 16);
// 7 × 4 = 28 with no padding, since every field is 4 bytes.
C_ASSERT(sizeof(KSJACK_DESCRIPTION) == 28);
C_ASSERT(sizeof(KSJACK_DESCRIPTION2) == 8);
C_ASSERT(sizeof(KSATTRIBUTE_AUDIOSIGNALPROCESSING_MODE) == 40);
