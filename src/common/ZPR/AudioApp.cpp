//
// AudioApp.cpp
//
// CAudioApp: gathering into blocks, rate conversion around the engine block, and the one-block
// delay of the output.
//
#include "common/ZPR/AudioApp.h"
#include "dsp/ChannelLayout.h"
#include "dsp/WideState.h"

namespace {

// The offset added to every input sample, scaled by the gain, keeps the recursive filters and
// the engine away from denormal numbers on silence.
const float kInputOffset = 1e-10f;

int MinInt(int A, int B)
{
    return A < B ? A : B;
}

} // namespace

CAudioApp::CAudioApp(int SampleRate, int DataLen, int InChannels, int OutChannels, float Gain)
    : m_SampleRate(SampleRate),
      m_nRealDataLen(DataLen),
      m_InternalRate(ZPR_INTERNAL_RATE),
      m_nDataLen(DataLen),
      m_InChannels(InChannels),
      m_OutChannels(OutChannels),
      m_Gain(Gain),
      m_FillPosition(0),
      m_Direction(0),
      m_nSrcFactor(1),
      m_BlockInCount(0),
      m_BlockOutCount(0),
      m_Ready(FALSE)
{
    PAGED_CODE();

    for (int c = 0; c < ZPR_MAX_CHANNELS; c++) {
        m_Gather[c] = NULL;
        m_Output[c] = NULL;
        m_InCursor[c] = NULL;
        m_OutCursor[c] = NULL;
        m_Src[c] = NULL;
        m_EngineIn[c] = NULL;
        m_EngineOut[c] = NULL;
    }
}

CAudioApp::~CAudioApp()
{
    FreeBuffers();
}

void CAudioApp::ProcessBlock(float** Out, int OutCount, float** In, int InCount, int Len)
{
    UNREFERENCED_PARAMETER(Out);
    UNREFERENCED_PARAMETER(OutCount);
    UNREFERENCED_PARAMETER(In);
    UNREFERENCED_PARAMETER(InCount);
    UNREFERENCED_PARAMETER(Len);
}

void CAudioApp::Reset()
{
}

BOOLEAN CAudioApp::EngineReady() const
{
    return TRUE;
}

//
// Chooses the block length for the rate, rebuilds every buffer and converter and resets the
// engine. The frame is ready only when the rate converts by a factor of at most 2 (blocks of at
// most EachChannelSampleCntMax frames), the counts fit the plane arrays, everything could be
// allocated and the engine can run.
//
int CAudioApp::SetFormat(int SampleRate, int InChannels, int OutChannels)
{
    PAGED_CODE();

    NTSTATUS status = STATUS_SUCCESS;

    m_Ready = FALSE;
    m_SampleRate = SampleRate;
    m_InChannels = InChannels;
    m_OutChannels = OutChannels;
    m_InternalRate = ZPR_INTERNAL_RATE;
    m_nDataLen = ZPR_DATA_LEN;
    m_Direction = 0;
    m_nSrcFactor = 1;
    m_nRealDataLen = m_nDataLen;

    if (SampleRate <= 0 || InChannels < 1 || InChannels > ZPR_MAX_CHANNELS || OutChannels < 1 ||
        OutChannels > ZPR_MAX_CHANNELS) {
        status = STATUS_INVALID_PARAMETER;
        goto Exit;
    }
    if (SampleRate > m_InternalRate) {
        m_Direction = 1;
        m_nSrcFactor = SampleRate / m_InternalRate;
    } else if (SampleRate < m_InternalRate) {
        m_Direction = -1;
        m_nSrcFactor = m_InternalRate / SampleRate;
    }
    if (m_nSrcFactor > ZPR_MAX_SRC_FACTOR) {
        status = STATUS_NOT_SUPPORTED;
        goto Exit;
    }
    m_nRealDataLen = (m_Direction > 0) ? m_nSrcFactor * m_nDataLen : m_nDataLen / m_nSrcFactor;

    status = AllocateBuffers();
    if (NT_SUCCESS(status) && !EngineReady()) {
        status = STATUS_INSUFFICIENT_RESOURCES;
    }

Exit:
    if (!NT_SUCCESS(status)) {
        FreeBuffers();
    }
    m_FillPosition = 0;
    Reset();
    m_Ready = NT_SUCCESS(status) ? TRUE : FALSE;
    return m_Ready ? 1 : -1;
}

//
// Frees everything, then allocates the buffers and, when the rate changes, the converters of
// the current format. A failure leaves what was allocated for FreeBuffers.
//
NTSTATUS CAudioApp::AllocateBuffers()
{
    PAGED_CODE();

    NTSTATUS status = STATUS_SUCCESS;
    const SIZE_T realBytes = static_cast<SIZE_T>(m_nRealDataLen) * sizeof(float);
    const SIZE_T engineBytes = static_cast<SIZE_T>(m_nDataLen) * sizeof(float);

    FreeBuffers();
    for (int c = 0; c < m_InChannels; c++) {
        m_Gather[c] = static_cast<float*>(ZprAllocate(realBytes, ZPR_POOL_TAG));
        if (m_Gather[c] == NULL) {
            status = STATUS_INSUFFICIENT_RESOURCES;
            goto Exit;
        }
    }
    for (int c = 0; c < m_OutChannels; c++) {
        m_Output[c] = static_cast<float*>(ZprAllocate(realBytes, ZPR_POOL_TAG));
        if (m_Output[c] == NULL) {
            status = STATUS_INSUFFICIENT_RESOURCES;
            goto Exit;
        }
    }
    for (int c = 0; c < m_InChannels; c++) {
        if (m_Direction != 0) {
            m_Src[c] = new (NonPagedPoolNx, ZPR_POOL_TAG) CSrc();
            if (m_Src[c] == NULL) {
                status = STATUS_INSUFFICIENT_RESOURCES;
                goto Exit;
            }
            status = m_Src[c]->Init(m_SampleRate, m_InternalRate, 1);
            if (!NT_SUCCESS(status)) {
                goto Exit;
            }
        }
        m_EngineIn[c] = static_cast<float*>(ZprAllocate(engineBytes, ZPR_POOL_TAG));
        m_EngineOut[c] = static_cast<float*>(ZprAllocate(engineBytes, ZPR_POOL_TAG));
        if (m_EngineIn[c] == NULL || m_EngineOut[c] == NULL) {
            status = STATUS_INSUFFICIENT_RESOURCES;
            goto Exit;
        }
    }

Exit:
    m_FillPosition = 0;
    return status;
}

void CAudioApp::FreeBuffers()
{
    for (int c = 0; c < ZPR_MAX_CHANNELS; c++) {
        ZprFree(m_Gather[c], ZPR_POOL_TAG);
        ZprFree(m_Output[c], ZPR_POOL_TAG);
        delete m_Src[c];
        ZprFree(m_EngineIn[c], ZPR_POOL_TAG);
        ZprFree(m_EngineOut[c], ZPR_POOL_TAG);
        m_Gather[c] = NULL;
        m_Output[c] = NULL;
        m_Src[c] = NULL;
        m_EngineIn[c] = NULL;
        m_EngineOut[c] = NULL;
        m_InCursor[c] = NULL;
        m_OutCursor[c] = NULL;
    }
    m_Ready = FALSE;
}

//
// Each chunk ends at a block boundary or at the end of the call. A chunk's input samples are all
// read before its output samples are written, and the output comes from the previous block's
// result at the same position, so the caller's planes may serve as both.
//
void CAudioApp::Process(float** Out, int OutCount, float** In, int InCount, int Frames)
{
    if (!m_Ready || Out == NULL || In == NULL || Frames <= 0) {
        return;
    }
    const int inCount = MinInt(InCount, m_InChannels);
    const int outCount = MinInt(MinInt(OutCount, m_OutChannels), m_InChannels);
    if (inCount < 1 || outCount < 1) {
        return;
    }
    for (int c = 0; c < inCount; c++) {
        if (In[c] == NULL) {
            return;
        }
        m_InCursor[c] = In[c];
    }
    for (int c = 0; c < outCount; c++) {
        if (Out[c] == NULL) {
            return;
        }
        m_OutCursor[c] = Out[c];
    }
    m_BlockInCount = inCount;
    m_BlockOutCount = outCount;

    const float offset = m_Gain * kInputOffset;
    int left = Frames;
    while (left > 0) {
        const int n = MinInt(left, m_nRealDataLen - m_FillPosition);
        for (int c = 0; c < inCount; c++) {
            ippsAddC_32f(m_InCursor[c], offset, m_Gather[c] + m_FillPosition, n);
            m_InCursor[c] += n;
        }
        for (int c = 0; c < outCount; c++) {
            ippsCopy_32f(m_Output[c] + m_FillPosition, m_OutCursor[c], n);
            m_OutCursor[c] += n;
        }
        m_FillPosition += n;
        left -= n;
        if (m_FillPosition == m_nRealDataLen) {
            RunBlock();
            m_FillPosition = 0;
        }
    }
}

void CAudioApp::RunBlock()
{
    ConvertInput();
    ProcessBlock(m_EngineOut, m_BlockOutCount, m_EngineIn, m_BlockInCount, m_nDataLen);
    ConvertOutput();
}

//
// Stream rate to engine rate: decimate above 44.1 kHz, interpolate below.
//
void CAudioApp::ConvertInput()
{
    Convert(m_EngineIn, m_Gather, m_BlockInCount, m_nRealDataLen, m_Direction > 0);
}

//
// Engine rate back to the stream rate, through channel i's converter for output channel i.
//
void CAudioApp::ConvertOutput()
{
    Convert(m_Output, m_EngineOut, m_BlockOutCount, m_nDataLen, m_Direction < 0);
}

void CAudioApp::Convert(float** Dst, float** Src, int Count, int Len, BOOLEAN Decimate)
{
    if (m_Direction == 0) {
        CopyChannels(Dst, Count, Src, Count, Len);
        return;
    }
    // The engine runs inside the processing chain's save of the signal code's register state,
    // as its transforms do.
    const ULONG64 saved = CDspWideState::SignalState();
    if (Decimate) {
        CSrc::DownsampleChannels(m_Src, Dst, Src, Count, Len, saved);
    } else {
        CSrc::UpsampleChannels(m_Src, Dst, Src, Count, Len, saved);
    }
}
