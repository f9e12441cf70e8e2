//
// LinearPhaseIIR.cpp
//
// CIirFilter and CLinearPhaseIIR: the zero-phase low-pass filters of the rate converters.
//
// The channels of a batch run side by side, one to a lane (LinearPhaseIIRLanes.h). The
// recursion's latency bounds a pass: two SSE registers (eight channels) run side by side in one
// loop, or, inside the caller's save of the AVX state, one AVX register of eight, which halves
// the arithmetic of the same pass.
//
#include "common/ZPR/LinearPhaseIIRLanes.h"

namespace {

// Third-order Butterworth low-passes: b0..b3 then a0..a3.
const float kTapsFactor1[8] = {1.0f / 6.0f, 0.5f, 0.5f, 1.0f / 6.0f, 1.0f, 0.0f, 1.0f / 3.0f, 0.0f};
const float kTapsFactor2[8] = {0.06385592f, 0.19156778f, 0.19156778f, 0.06385592f,
                               1.0f, -0.96577972f, 0.58264416f, -0.10601705f};

const int kIirOrder = 3;

const int kSseLanes = SseLanes::kLanes;
// Channels run together: two SSE registers, or one AVX register.
const int kBatch = 2 * kSseLanes;
C_ASSERT(kBatch == IIR_AVX_LANES);

// The lane sets of Used channels, the last repeated into the lanes left over.
template <int Lanes>
void FillLanes(IIR_LANE_SET<Lanes>* Sets, int Used, const IIR_LANE_SET<kBatch>& All)
{
    for (int k = 0; k < (Used + Lanes - 1) / Lanes * Lanes; k++) {
        const int from = (k < Used) ? k : Used - 1;
        IIR_LANE_SET<Lanes>& set = Sets[k / Lanes];
        set.In[k % Lanes] = All.In[from];
        set.Forward[k % Lanes] = All.Forward[from];
        set.Out[k % Lanes] = All.Out[from];
        set.ForwardFilter[k % Lanes] = All.ForwardFilter[from];
        set.BackwardFilter[k % Lanes] = All.BackwardFilter[from];
    }
}

} // namespace

CIirFilter::CIirFilter(int Factor)
    : m_HasTaps(FALSE)
{
    PAGED_CODE();

    const float* taps = NULL;
    if (Factor == 1) {
        taps = kTapsFactor1;
    } else if (Factor == 2) {
        taps = kTapsFactor2;
    }
    if (taps != NULL) {
        const float a0 = taps[kIirOrder + 1];
        for (int i = 0; i <= kIirOrder; i++) {
            m_Taps[i] = taps[i] / a0;
        }
        for (int i = 1; i <= kIirOrder; i++) {
            m_Taps[kIirOrder + i] = taps[kIirOrder + 1 + i] / a0;
        }
        m_HasTaps = TRUE;
    }
    for (int i = 0; i < 4; i++) {
        m_State[i] = 0.0f;
    }
}

CLinearPhaseIIR::CLinearPhaseIIR(int Overlap)
    : m_MaxBlock(EachChannelSampleCntMax),
      m_Capacity(EachChannelSampleCntMax + Overlap),
      m_Overlap(Overlap),
      m_Factor(0),
      m_Forward(NULL),
      m_Backward(NULL),
      m_ForwardBuffer(NULL)
{
    PAGED_CODE();

    m_ForwardBuffer = static_cast<float*>(ZprAllocate(m_Capacity * sizeof(float), ZPR_POOL_TAG));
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
// buffer or a filter could not be allocated; the object then stays safe to destroy.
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
    m_Factor = Factor;

Exit:
    return status;
}

BOOLEAN CLinearPhaseIIR::Ready(int Len) const
{
    return m_Forward != NULL && m_Backward != NULL && Len >= 1 && Len <= m_MaxBlock;
}

//
// Zero-phase filtering of Len (1 to 1024) samples, delayed by the overlap.
//
void CLinearPhaseIIR::Process(float* Out, const float* In, int Len)
{
    CLinearPhaseIIR* self = this;
    ProcessChannels(&self, &Out, &In, 1, Len, 1, 1.0f, 0);
}

//
// The forward buffer's first overlap samples carry the newest forward-filtered samples of the
// previous call. Channels go in batches of up to eight that share the overlap and the factor.
//
void CLinearPhaseIIR::ProcessChannels(CLinearPhaseIIR* const* Filters, float* const* Out, const float* const* In,
                                      int Count, int Len, int Step, float Scale, ULONG64 Saved)
{
    if (Step < 1) {
        return;
    }
    const bool avx = (Saved & XSTATE_MASK_AVX) == XSTATE_MASK_AVX &&
                     ExIsProcessorFeaturePresent(PF_AVX_INSTRUCTIONS_AVAILABLE);
    IIR_LANE_SET<kBatch> all;
    CLinearPhaseIIR* batch[kBatch];
    int c = 0;
    while (c < Count) {
        int used = 0;
        int overlap = 0;
        int factor = 0;
        for (; c < Count && used < kBatch; c++) {
            CLinearPhaseIIR* filter = Filters[c];
            if (!filter->Ready(Len) || (used != 0 && (filter->m_Overlap != overlap || filter->m_Factor != factor))) {
                if (filter->Ready(Len)) {
                    break;                  // starts the next batch
                }
                continue;
            }
            overlap = filter->m_Overlap;
            factor = filter->m_Factor;
            all.In[used] = In[c];
            all.Forward[used] = filter->m_ForwardBuffer;
            all.Out[used] = Out[c];
            all.ForwardFilter[used] = filter->m_Forward;
            all.BackwardFilter[used] = filter->m_Backward;
            batch[used++] = filter;
        }
        if (used == 0) {
            continue;
        }
        if (avx && used > kSseLanes) {
            IIR_LANE_SET<IIR_AVX_LANES> set;
            FillLanes(&set, used, all);
            LinearPhaseLanesAvx(&set, Len, overlap, Step, Scale);
        } else {
            IIR_LANE_SET<kSseLanes> sets[kBatch / kSseLanes];
            FillLanes(sets, used, all);
            if (used <= kSseLanes) {
                RunIirLanes<SseLanes, 1>(sets, Len, overlap, Step, Scale);
            } else {
                RunIirLanes<SseLanes, 2>(sets, Len, overlap, Step, Scale);
            }
        }
        for (int k = 0; k < used; k++) {
            ippsCopy_32f(batch[k]->m_ForwardBuffer + Len, batch[k]->m_ForwardBuffer, batch[k]->m_Overlap);
        }
    }
}
