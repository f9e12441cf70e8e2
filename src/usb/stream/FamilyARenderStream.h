//
// FamilyARenderStream.h
//
// CFamilyARenderStream: the render stream of family-A chips. The chip has an S/PDIF output that
// carries AC-3 pass-through and 96 kHz PCM on alternate settings of their own, and it must be
// told the sampling rate and whether the data is PCM. So the stream edits its offered formats
// whenever the engine is named after its output, and writes chip register 0 (rate code and
// non-PCM bit) each time it builds resources for a client.
//
#pragma once

#include "usb/stream/UsbAudioStream.h"

class CUac1FamilyAFunction;

// Chip register 0 as the stream uses it: the rate code and the non-PCM bit.
#define FAMILY_A_FORMAT_REGISTER        0
#define FAMILY_A_RATE_CODE_MASK         0x7000
#define FAMILY_A_RATE_CODE_44100        0x0000
#define FAMILY_A_RATE_CODE_48000        0x2000
#define FAMILY_A_RATE_CODE_96000        0x6000
#define FAMILY_A_NON_PCM_MASK           0x0002

// The format tag of AC-3 pass-through (IEC 61937).
#define FAMILY_A_AC3_FORMAT_TAG         0x0092

// The rate of the high-rate formats the stream adds.
#define FAMILY_A_HIGH_RATE              96000

class CFamilyARenderStream : public CUac1RenderStream
{
public:
    CFamilyARenderStream(PUNKNOWN UnknownOuter, ULONG InterfaceNumber, ULONG TerminalLink);

    // The stream's own initialisation; on success the family-A function is kept, without a
    // reference (it owns the stream).
    NTSTATUS InitializeStream(ULONG Capture, PUNKNOWN AudioFunction, CUac1FamilyAFunction *FamilyAFunction);

    // IStreamEngine: the engine's name, then the offered formats for the output the engine now
    // stands for. The status is the rename's.
    STDMETHODIMP_(NTSTATUS) SetName(PCWSTR Name);

    // IUsbAudioStream: the class 1.0 render resources, with the chip told the rate and whether
    // the data is PCM.
    STDMETHODIMP_(NTSTATUS) AllocateResources(PCyclicClientRecord Client, PULONG CurrentFrame);

    // The format edits, under the engine's format lock; a failed addition leaves that format out.
    VOID AddHighRatePcmFormat();
    VOID AddAc3Formats();
    // Only the engine's entries: format nodes other clients' resources were built on stay.
    VOID RemoveHighRatePcmFormats();
    // The engine's entries and the format nodes.
    VOID RemoveAc3Formats();

protected:
    // Register 0's rate code (for the three rates the chip knows) and non-PCM bit for a format.
    // The results are not looked at: a chip that missed a write still plays.
    VOID WriteFormatRegister(const WAVEFORMATEXTENSIBLE *Format);

    CUac1FamilyAFunction *m_FamilyAFunction;    // no reference
};

typedef CFamilyARenderStream *PCFAMILYARENDERSTREAM;
