//
// DspSplit.cpp
//
// The split stage and its channel conversion.
//
#include "dsp/DspSplit.h"

#define DSP_SPLIT_STATE_BYTES 4

// For WAVE_FORMAT_EXTENSIBLE the tag is read from the low 16 bits of the sub-format GUID's Data1,
// so an extensible format whose sub-format is KSDATAFORMAT_SUBTYPE_IEEE_FLOAT yields
// WAVE_FORMAT_IEEE_FLOAT, which is what CChannelConversion::SetFormat checks for after MakeFloat.
USHORT DspFormatTag(_In_ const WAVEFORMATEXTENSIBLE *Format)
{
    if (Format->Format.wFormatTag == WAVE_FORMAT_EXTENSIBLE) {
        return USHORT(Format->SubFormat.Data1 & 0xFFFF);
    }
    return Format->Format.wFormatTag;
}

//
// CChannelConversion
//
void *CChannelConversion::operator new(size_t Size, POOL_TYPE PoolType, ULONG Tag) noexcept
{
    // The allocation is noexcept, so a NULL return makes the new-expression yield NULL without
    // running the constructor; a successful block is zeroed before construction.
    void *memory = ExAllocatePoolWithTag(PoolType, Size, Tag);
    if (memory) {
        RtlZeroMemory(memory, Size);
    }
    return memory;
}

void CChannelConversion::operator delete(void *Memory)
{
    if (Memory) {
        ExFreePool(Memory);
    }
}

// This matches the placement new and is only called by the language if a constructor throws; it
// frees the block as the plain delete does.
void CChannelConversion::operator delete(void *Memory, POOL_TYPE PoolType, ULONG Tag)
{
    UNREFERENCED_PARAMETER(PoolType);
    UNREFERENCED_PARAMETER(Tag);

    operator delete(Memory);
}

CChannelConversion::CChannelConversion() : m_Initialised(FALSE)
{
    RtlZeroMemory(&m_InputFormat, sizeof(m_InputFormat));
    RtlZeroMemory(&m_OutputFormat, sizeof(m_OutputFormat));
}

// A second call returns FALSE, and CreateConversion passes that on as a failure.
BOOLEAN CChannelConversion::Init()
{
    if (m_Initialised) {
        return FALSE;
    }
    m_Initialised = TRUE;
    return TRUE;
}

BOOLEAN CChannelConversion::SetFormat(_In_ const WAVEFORMATEXTENSIBLE *Input, _In_ const WAVEFORMATEXTENSIBLE *Output)
{
    static const char Name[] = "CChannelConversion::SetFormat";

    // The checks run in order, so only the first one that fails prints its line.
    if (DspFormatTag(Input) != WAVE_FORMAT_IEEE_FLOAT) {
        DbgPrint("%s Tag not WAVE_FORMAT_IEEE_FLOAT\n", Name);
        return FALSE;
    }
    if (DspFormatTag(Output) != WAVE_FORMAT_IEEE_FLOAT) {
        DbgPrint("%s Output Tag not WAVE_FORMAT_IEEE_FLOAT\n", Name);
        return FALSE;
    }
    if (Input->Format.nChannels > DSP_MAX_CHANNELS || Output->Format.nChannels > DSP_MAX_CHANNELS) {
        DbgPrint("%s InFormat.Format.nChannels > MAX_SOFTWARE_DSP_PROCESS_CHANNELS\n", Name);
        return FALSE;
    }
    // The formats are kept only when every check passes, so a failed call leaves the previous pair
    // in place.
    m_InputFormat = *Input;
    m_OutputFormat = *Output;
    return TRUE;
}

//
// CDspSplit
//
CDspSplit::CDspSplit() : m_Conversion(NULL)
{
    RtlZeroMemory(&m_InputFormat, sizeof(m_InputFormat));
    RtlZeroMemory(&m_OutputFormat, sizeof(m_OutputFormat));
}

CDspSplit::~CDspSplit()
{
    // m_Conversion is NULL when its allocation failed, but it is set and still freed here when
    // only Init failed.
    if (m_Conversion) {
        delete m_Conversion;
        m_Conversion = NULL;
    }
}

BOOLEAN CDspSplit::CreateConversion()
{
    PAGED_CODE();

    m_Conversion = new (NonPagedPoolNx, DSP_STAGE_TAG) CChannelConversion();
    return m_Conversion != NULL && m_Conversion->Init();
}

ULONG CDspSplit::GetStateSize0()
{
    return DSP_SPLIT_STATE_BYTES;
}

ULONG CDspSplit::GetStateSize1()
{
    return DSP_SPLIT_STATE_BYTES;
}

//
// An extensible format of another sub-format becomes a consistent float format. A plain format
// only changes its tag and bits: its block and byte rate stay as they were (nothing reads them).
//
VOID CDspSplit::MakeFloat(_Inout_ PWAVEFORMATEXTENSIBLE Format)
{
    if (Format->Format.wFormatTag == WAVE_FORMAT_EXTENSIBLE) {
        if (!IsEqualGUID(Format->SubFormat, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT)) {
            // For example, 6 channels at 48000 Hz give a block align of 24 and a byte rate of
            // 1152000.
            Format->Format.nBlockAlign = USHORT(4 * Format->Format.nChannels);
            Format->Format.nAvgBytesPerSec = Format->Format.nSamplesPerSec * Format->Format.nBlockAlign;
            Format->Format.wBitsPerSample = 32;
            Format->Samples.wValidBitsPerSample = 32;
            Format->SubFormat = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
        }
    } else if (Format->Format.wFormatTag != WAVE_FORMAT_IEEE_FLOAT) {
        Format->Format.wFormatTag = WAVE_FORMAT_IEEE_FLOAT;
        Format->Format.wBitsPerSample = 32;
    }
}

BOOLEAN CDspSplit::SetFormat(_In_ const WAVEFORMATEXTENSIBLE *Input, _In_ const WAVEFORMATEXTENSIBLE *Output)
{
    // The conversion works on the stage's own copies, so the caller's formats are never changed.
    m_InputFormat = *Input;
    m_OutputFormat = *Output;
    MakeFloat(&m_InputFormat);
    MakeFloat(&m_OutputFormat);
    // If CreateConversion has not succeeded, every call returns FALSE.
    return m_Conversion != NULL && m_Conversion->SetFormat(&m_InputFormat, &m_OutputFormat);
}
