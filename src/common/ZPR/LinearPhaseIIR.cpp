//
// LinearPhaseIIR.cpp
//
// CIirFilter and CLinearPhaseIIR: the zero-phase low-pass filters of the rate converters.
//
#include "common/ZPR/LinearPhaseIIR.h"

namespace {

// Third-order Butterworth low-passes: b0..b3 then a0..a3.
const float kTapsFactor1[8] = {1.0f / 6.0f, 0.5f, 0.5f, 1.0f / 6.0f, 1.0f, 0.0f, 1.0f / 3.0f, 0.0f};
const float kTapsFactor2[8] = {0.06385592f, 0.19156778f, 0.19156778f, 0.06385592f,
                               1.0f, -0.96577972f, 0.58264416f, -0.10601705f};

const int kIirOrder = 3;

} // namespace

CIirFilter::CIirFilter(int Factor)
    : m_State(NULL),
      m_LastStatus(ippStsNoErr)
{
    PAGED_CODE();

    const float* taps = NULL;
    if (Factor == 1) {
        taps = kTapsFactor1;
    } else if (Factor == 2) {
        taps = kTapsFactor2;
    }
    if (taps != NULL) {
        m_LastStatus = ippsIIRInitAlloc_32f(&m_State, taps, kIirOrder, NULL);
    }
}

CIirFilter::~CIirFilter()
{
    if (m_State != NULL) {
        ippsIIRFree_32f(m_State);
        m_State = NULL;
    }
}

void CIirFilter::Process(float* Dst, const float* Src, int Len)
{
    m_LastStatus = ippsIIR_32f(Src, Dst, Len, m_State);
}

CLinearPhaseIIR::CLinearPhaseIIR(int Overlap)
    : m_MaxBlock(EachChannelSampleCntMax),
      m_Capacity(EachChannelSampleCntMax + Overlap),
      m_Overlap(Overlap),
      m_Forward(NULL),
      m_Backward(NULL),
      m_ForwardBuffer(NULL),
      m_ReversedBuffer(NULL),
      m_BackwardBuffer(NULL)
{
    PAGED_CODE();

    m_ForwardBuffer = static_cast<float*>(ZprAllocate(3 * m_Capacity * sizeof(float), ZPR_POOL_TAG));
    if (m_ForwardBuffer != NULL) {
        m_ReversedBuffer = m_ForwardBuffer + m_Capacity;
        m_BackwardBuffer = m_ReversedBuffer + m_Capacity;
    }
}

CLinearPhaseIIR::~CLinearPhaseIIR()
{
    FreeFilters();
    ZprFree(m_ForwardBuffer, ZPR_POOL_TAG);
    m_ForwardBuffer = NULL;
}

void CLinearPhaseIIR::FreeFilters()
{
    delete m_Forward;
    delete m_Backward;
    m_Forward = NULL;
    m_Backward = NULL;
}

//
// Replaces both filters by new ones for Factor. Fails when the factor has no filter or when the
// buffers or a filter state could not be allocated; the object then stays safe to destroy.
//
NTSTATUS CLinearPhaseIIR::Init(int Factor)
{
    PAGED_CODE();

    NTSTATUS status = STATUS_SUCCESS;

    FreeFilters();
    if (Factor != 1 && Factor != 2) {
        status = STATUS_NOT_SUPPORTED;
        goto Exit;
    }
    if (m_ForwardBuffer == NULL) {
        status = STATUS_INSUFFICIENT_RESOURCES;
        goto Exit;
    }
    m_Forward = new (NonPagedPoolNx, ZPR_POOL_TAG) CIirFilter(Factor);
    m_Backward = new (NonPagedPoolNx, ZPR_POOL_TAG) CIirFilter(Factor);
    if (m_Forward == NULL || m_Backward == NULL || !m_Forward->HasState() || !m_Backward->HasState()) {
        FreeFilters();
        status = STATUS_INSUFFICIENT_RESOURCES;
        goto Exit;
    }

Exit:
    return status;
}

//
// Zero-phase filtering of Len (1 to 1024) samples, delayed by the overlap. The forward buffer's
// first overlap samples carry the newest forward-filtered samples of the previous call.
//
void CLinearPhaseIIR::Process(float* Out, const float* In, int Len)
{
    if (m_Forward == NULL || m_Backward == NULL || Len < 1 || Len > m_MaxBlock) {
        return;
    }
    const int v = m_Overlap;
    m_Forward->Process(m_ForwardBuffer + v, In, Len);
    ippsFlip_32f(m_ForwardBuffer, m_ReversedBuffer, Len + v);
    m_Backward->Process(m_BackwardBuffer, m_ReversedBuffer, Len + v);
    ippsFlip_32f(m_BackwardBuffer + v, Out, Len);
    ippsCopy_32f(m_ForwardBuffer + Len, m_ForwardBuffer, v);
}
