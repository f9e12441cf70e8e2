//
// DspSplit.h
//
// CDspSplit: the first stage of every chain of the format stage. It takes the pair of formats
// over as 32-bit IEEE float and hands them to its CChannelConversion, which checks and keeps
// them. Its two state buffers per channel are 4 bytes each.
//
#pragma once

#include <mmreg.h>
#include <ksmedia.h>

#include "dsp/SrcStage.h"

// The tag of a format: wFormatTag, or for WAVE_FORMAT_EXTENSIBLE the first 16 bits of its
// sub-format.
USHORT DspFormatTag(_In_ const WAVEFORMATEXTENSIBLE *Format);

class CChannelConversion
{
public:
    CChannelConversion();

    static void *operator new(size_t Size, POOL_TYPE PoolType, ULONG Tag) noexcept;
    static void operator delete(void *Memory);
    static void operator delete(void *Memory, POOL_TYPE PoolType, ULONG Tag);

    // TRUE the first time only.
    BOOLEAN Init();
    // Both formats must be IEEE float with at most eight channels.
    BOOLEAN SetFormat(_In_ const WAVEFORMATEXTENSIBLE *Input, _In_ const WAVEFORMATEXTENSIBLE *Output);

private:
    WAVEFORMATEXTENSIBLE m_InputFormat;
    WAVEFORMATEXTENSIBLE m_OutputFormat;
    BOOLEAN m_Initialised;
};

class CDspSplit : public CSrcStage
{
public:
    CDspSplit();
    ~CDspSplit() override;

    // The channel conversion, created and initialised; FALSE when the pool is exhausted.
    BOOLEAN CreateConversion();

    ULONG GetStateSize0() override;
    ULONG GetStateSize1() override;

    BOOLEAN SetFormat(_In_ const WAVEFORMATEXTENSIBLE *Input, _In_ const WAVEFORMATEXTENSIBLE *Output);

private:
    // The format as 32-bit IEEE float.
    static VOID MakeFloat(_Inout_ PWAVEFORMATEXTENSIBLE Format);

    CChannelConversion *m_Conversion;
    WAVEFORMATEXTENSIBLE m_InputFormat;
    WAVEFORMATEXTENSIBLE m_OutputFormat;
};
