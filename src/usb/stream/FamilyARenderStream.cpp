//
// FamilyARenderStream.cpp
//
// The family-A render stream: its format edits by the engine's output and its chip register
// writes at every resource allocation. Everything runs at PASSIVE_LEVEL.
//
// The format edits and every reader of the format lists share the engine's format lock, a leaf:
// a rename may run on a KS request's thread while a client registers, attaches or recovers on
// another. The chip register writes take the function's register lock, also a leaf, inside the
// stream mutex.
//

#include "usb/stream/FamilyARenderStream.h"
#include "usb/function/Uac1FamilyAFunction.h"
#include "model/TerminalCategory.h"
#include <ksmedia.h>

//
// The formats the stream offers beside the descriptor's: stereo 16-bit extensible, the PCM one
// with its speaker mask, the AC-3 ones as IEC 61937 bursts without one.
//
typedef struct _FAMILY_A_EXTRA_FORMAT {
    ULONG SamplesPerSec;
    BOOLEAN Pcm;
    UCHAR AlternateSetting;
} FAMILY_A_EXTRA_FORMAT;

static const FAMILY_A_EXTRA_FORMAT g_HighRatePcmFormat = { FAMILY_A_HIGH_RATE, TRUE, 5 };

static const FAMILY_A_EXTRA_FORMAT g_Ac3Formats[] = {
    { 44100, FALSE, 2 },
    { 48000, FALSE, 2 },
    { FAMILY_A_HIGH_RATE, FALSE, 5 },
};

#define FAMILY_A_EXTRA_CHANNELS     2
#define FAMILY_A_EXTRA_BLOCK_ALIGN  4
#define FAMILY_A_EXTRA_BITS         16

static VOID BuildExtraFormat(const FAMILY_A_EXTRA_FORMAT *Entry, PWAVEFORMATEXTENSIBLE Format)
{
    RtlZeroMemory(Format, sizeof(*Format));
    Format->Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    Format->Format.nChannels = FAMILY_A_EXTRA_CHANNELS;
    Format->Format.nSamplesPerSec = Entry->SamplesPerSec;
    Format->Format.nAvgBytesPerSec = Entry->SamplesPerSec * FAMILY_A_EXTRA_BLOCK_ALIGN;
    Format->Format.nBlockAlign = FAMILY_A_EXTRA_BLOCK_ALIGN;
    Format->Format.wBitsPerSample = FAMILY_A_EXTRA_BITS;
    Format->Samples.wValidBitsPerSample = FAMILY_A_EXTRA_BITS;
    if (Entry->Pcm) {
        Format->Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
        Format->dwChannelMask = SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT;
        Format->SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    } else {
        Format->Format.cbSize = 0;
        Format->dwChannelMask = 0;
        Format->SubFormat = KSDATAFORMAT_SUBTYPE_IEC61937_DOLBY_DIGITAL;
    }
}

static BOOLEAN IsAc3Format(const WAVEFORMATEXTENSIBLE *Format)
{
    return StreamFormatTag(Format) == FAMILY_A_AC3_FORMAT_TAG;
}

static BOOLEAN IsHighRatePcmFormat(const WAVEFORMATEXTENSIBLE *Format)
{
    return StreamFormatTag(Format) == WAVE_FORMAT_PCM && Format->Format.nSamplesPerSec == FAMILY_A_HIGH_RATE;
}

CFamilyARenderStream::CFamilyARenderStream(PUNKNOWN UnknownOuter, ULONG InterfaceNumber, ULONG TerminalLink)
    : CUac1RenderStream(UnknownOuter, InterfaceNumber, TerminalLink),
      m_FamilyAFunction(NULL)
{
    PAGED_CODE();
}

NTSTATUS CFamilyARenderStream::InitializeStream(ULONG Capture, PUNKNOWN AudioFunction,
                                                CUac1FamilyAFunction *FamilyAFunction)
{
    PAGED_CODE();

    NTSTATUS status = CUsbAudioStream::InitializeStream(Capture, AudioFunction);
    if (NT_SUCCESS(status)) {
        m_FamilyAFunction = FamilyAFunction;
    }
    return status;
}

//
// The kind is asked before the format lock is taken: it may ask a unit for its output type.
//
STDMETHODIMP_(NTSTATUS) CFamilyARenderStream::SetName(PCWSTR Name)
{
    PAGED_CODE();

    NTSTATUS status = CStreamEngine::SetName(Name);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    ULONG kind = GetKind();
    m_FormatLock.Lock();
    switch (kind) {
    case TerminalCategorySpeaker:
        RemoveAc3Formats();
        RemoveHighRatePcmFormats();
        break;
    case TerminalCategoryHeadphones:
        RemoveAc3Formats();
        RemoveHighRatePcmFormats();
        AddHighRatePcmFormat();
        break;
    case TerminalCategorySpdif:
        RemoveAc3Formats();
        RemoveHighRatePcmFormats();
        AddAc3Formats();
        AddHighRatePcmFormat();
        break;
    default:
        break;
    }
    m_FormatLock.Unlock();
    return status;
}

VOID CFamilyARenderStream::AddHighRatePcmFormat()
{
    PAGED_CODE();

    WAVEFORMATEXTENSIBLE format;
    BuildExtraFormat(&g_HighRatePcmFormat, &format);
    AddStreamFormat(&format, g_HighRatePcmFormat.AlternateSetting);
}

VOID CFamilyARenderStream::AddAc3Formats()
{
    PAGED_CODE();

    for (ULONG i = 0; i < ARRAYSIZE(g_Ac3Formats); i++) {
        WAVEFORMATEXTENSIBLE format;
        BuildExtraFormat(&g_Ac3Formats[i], &format);
        AddStreamFormat(&format, g_Ac3Formats[i].AlternateSetting);
    }
}

VOID CFamilyARenderStream::RemoveHighRatePcmFormats()
{
    PAGED_CODE();

    m_FormatLock.Lock();
    RemoveFormats(IsHighRatePcmFormat);
    m_FormatLock.Unlock();
}

VOID CFamilyARenderStream::RemoveAc3Formats()
{
    PAGED_CODE();

    m_FormatLock.Lock();
    RemoveFormats(IsAc3Format);
    RemoveFormatNodes(IsAc3Format);
    m_FormatLock.Unlock();
}

//
// Right after the selection, before the current frame is read, so that the stream's first
// transfer still lies ahead of the bus once the chip has been told.
//
STDMETHODIMP_(NTSTATUS) CFamilyARenderStream::AllocateResources(PCyclicClientRecord Client, PULONG CurrentFrame)
{
    PAGED_CODE();

    NTSTATUS status = CUac1RenderStream::AllocateResources(Client, CurrentFrame);
    if (NT_SUCCESS(status)) {
        WriteFormatRegister(&m_ResourceFormat);
        *CurrentFrame = GetCurrentFrame();
    }
    return status;
}

VOID CFamilyARenderStream::WriteFormatRegister(const WAVEFORMATEXTENSIBLE *Format)
{
    PAGED_CODE();

    if (!m_FamilyAFunction) {
        return;
    }

    ULONG rateCode;
    BOOLEAN knownRate = TRUE;
    switch (Format->Format.nSamplesPerSec) {
    case 44100:
        rateCode = FAMILY_A_RATE_CODE_44100;
        break;
    case 48000:
        rateCode = FAMILY_A_RATE_CODE_48000;
        break;
    case FAMILY_A_HIGH_RATE:
        rateCode = FAMILY_A_RATE_CODE_96000;
        break;
    default:
        rateCode = 0;
        knownRate = FALSE;
        break;
    }
    if (knownRate) {
        m_FamilyAFunction->WriteChipRegister(FAMILY_A_FORMAT_REGISTER, rateCode, FAMILY_A_RATE_CODE_MASK);
    }

    ULONG nonPcm = (StreamFormatTag(Format) == WAVE_FORMAT_PCM) ? 0 : FAMILY_A_NON_PCM_MASK;
    m_FamilyAFunction->WriteChipRegister(FAMILY_A_FORMAT_REGISTER, nonPcm, FAMILY_A_NON_PCM_MASK);
}
