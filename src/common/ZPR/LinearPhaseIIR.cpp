//
// LinearPhaseIIR.cpp
//
// CIirFilter and CLinearPhaseIIR: the zero-phase low-pass filters of the rate converters.
//
// The filter runs the transposed direct form in the arrangement of ippsIIR_32f, so that every
// channel's output is that primitive's bit for bit:
//   y[n]  = (b0 x[n] + e) - a1 y[n-1]
//   e'    = b1 x[n] + d1
//   d1'   = (b2 x[n] + d2) - a2 y[n]
//   d2'   = b3 x[n] - a3 y[n]
// Each lane of an SSE register carries one channel; the recursion's latency, not its
// arithmetic, bounds a pass, so two registers (eight channels) run side by side in one loop.
// Channels that do not fill a register repeat its last channel: the repeated lanes compute and
// store the same values to the same places.
//
#include "common/ZPR/LinearPhaseIIR.h"

#include <intrin.h>

namespace {

// Third-order Butterworth low-passes: b0..b3 then a0..a3.
const float kTapsFactor1[8] = {1.0f / 6.0f, 0.5f, 0.5f, 1.0f / 6.0f, 1.0f, 0.0f, 1.0f / 3.0f, 0.0f};
const float kTapsFactor2[8] = {0.06385592f, 0.19156778f, 0.19156778f, 0.06385592f,
                               1.0f, -0.96577972f, 0.58264416f, -0.10601705f};

const int kIirOrder = 3;
const int kLanes = 4;
// Channels run together: two registers of four lanes.
const int kBatch = 2 * kLanes;

// The coefficients every lane shares (the channels of a batch have one factor).
struct IirTaps {
    __m128 b0, b1, b2, b3, a1, a2, a3;

    explicit IirTaps(const CIirFilter* Filter)
    {
        const float* t = Filter->Taps();
        b0 = _mm_set1_ps(t[0]);
        b1 = _mm_set1_ps(t[1]);
        b2 = _mm_set1_ps(t[2]);
        b3 = _mm_set1_ps(t[3]);
        a1 = _mm_set1_ps(t[4]);
        a2 = _mm_set1_ps(t[5]);
        a3 = _mm_set1_ps(t[6]);
    }
};

// The state of one order-3 filter per lane.
struct IirLanes {
    __m128 e, d1, d2, y;

    void Load(CIirFilter* const* Filters)
    {
        float* s[kLanes];
        for (int i = 0; i < kLanes; i++) {
            s[i] = Filters[i]->State();
        }
        e = _mm_setr_ps(s[0][0], s[1][0], s[2][0], s[3][0]);
        d1 = _mm_setr_ps(s[0][1], s[1][1], s[2][1], s[3][1]);
        d2 = _mm_setr_ps(s[0][2], s[1][2], s[2][2], s[3][2]);
        y = _mm_setr_ps(s[0][3], s[1][3], s[2][3], s[3][3]);
    }

    void Store(CIirFilter* const* Filters) const
    {
        DECLSPEC_ALIGN(16) float v[4][kLanes];
        _mm_store_ps(v[0], e);
        _mm_store_ps(v[1], d1);
        _mm_store_ps(v[2], d2);
        _mm_store_ps(v[3], y);
        for (int i = 0; i < kLanes; i++) {
            float* s = Filters[i]->State();
            for (int k = 0; k < 4; k++) {
                s[k] = v[k][i];
            }
        }
    }

    FORCEINLINE __m128 Step(const IirTaps& T, __m128 X)
    {
        y = _mm_sub_ps(_mm_add_ps(_mm_mul_ps(T.b0, X), e), _mm_mul_ps(T.a1, y));
        e = _mm_add_ps(_mm_mul_ps(T.b1, X), d1);
        d1 = _mm_sub_ps(_mm_add_ps(_mm_mul_ps(T.b2, X), d2), _mm_mul_ps(T.a2, y));
        d2 = _mm_sub_ps(_mm_mul_ps(T.b3, X), _mm_mul_ps(T.a3, y));
        return y;
    }
};

// The pointers of one register's four channels.
struct LaneGroup {
    const float* in[kLanes];
    float* forward[kLanes];     // the forward buffer: the overlap, then the block
    float* out[kLanes];
    CIirFilter* forwardFilter[kLanes];
    CIirFilter* backwardFilter[kLanes];
};

FORCEINLINE __m128 Gather(const float* const* P, int N)
{
    return _mm_setr_ps(P[0][N], P[1][N], P[2][N], P[3][N]);
}

FORCEINLINE void Scatter(float* const* P, int N, __m128 V)
{
    DECLSPEC_ALIGN(16) float v[kLanes];
    _mm_store_ps(v, V);
    for (int i = 0; i < kLanes; i++) {
        P[i][N] = v[i];
    }
}

//
// The zero-phase filter of Groups registers of channels over Len samples with the overlap V.
// Sample a of the forward buffer (the overlap first) gives output sample a: the backward pass
// runs from the buffer's end, the newest V samples its run-in, and sample a is kept when it lies
// in the block and on the step.
//
template <int Groups>
void RunLanes(LaneGroup* G, int Len, int V, int Step, float Scale)
{
    IirLanes iir[Groups];
    const IirTaps forwardTaps(G[0].forwardFilter[0]);
    const IirTaps backwardTaps(G[0].backwardFilter[0]);
    const __m128 scale = _mm_set1_ps(Scale);
    const bool scaled = Scale != 1.0f;

    // Forward: the block into the forward buffers behind the overlap.
    #pragma GCC unroll 2
    for (int g = 0; g < Groups; g++) {
        iir[g].Load(G[g].forwardFilter);
    }
    int n = 0;
    for (; n + 4 <= Len; n += 4) {
        #pragma GCC unroll 2
        for (int g = 0; g < Groups; g++) {
            __m128 r0 = _mm_loadu_ps(G[g].in[0] + n);
            __m128 r1 = _mm_loadu_ps(G[g].in[1] + n);
            __m128 r2 = _mm_loadu_ps(G[g].in[2] + n);
            __m128 r3 = _mm_loadu_ps(G[g].in[3] + n);
            _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
            r0 = iir[g].Step(forwardTaps, r0);
            r1 = iir[g].Step(forwardTaps, r1);
            r2 = iir[g].Step(forwardTaps, r2);
            r3 = iir[g].Step(forwardTaps, r3);
            _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
            _mm_storeu_ps(G[g].forward[0] + V + n, r0);
            _mm_storeu_ps(G[g].forward[1] + V + n, r1);
            _mm_storeu_ps(G[g].forward[2] + V + n, r2);
            _mm_storeu_ps(G[g].forward[3] + V + n, r3);
        }
    }
    for (; n < Len; n++) {
        #pragma GCC unroll 2
        for (int g = 0; g < Groups; g++) {
            Scatter(G[g].forward, V + n, iir[g].Step(forwardTaps, Gather(G[g].in, n)));
        }
    }
    #pragma GCC unroll 2
    for (int g = 0; g < Groups; g++) {
        iir[g].Store(G[g].forwardFilter);
    }

    // Backward.
    #pragma GCC unroll 2
    for (int g = 0; g < Groups; g++) {
        iir[g].Load(G[g].backwardFilter);
    }
    const auto emit = [&](int g, int A, __m128 Y) {
        if (A < Len && A % Step == 0) {
            Scatter(G[g].out, A / Step, scaled ? _mm_mul_ps(Y, scale) : Y);
        }
    };
    int a = Len + V;                        // sample a - 1 is the next
    for (; a % 4 != 0; a--) {
        #pragma GCC unroll 2
        for (int g = 0; g < Groups; g++) {
            emit(g, a - 1, iir[g].Step(backwardTaps, Gather(G[g].forward, a - 1)));
        }
    }
    for (; a >= 4; a -= 4) {
        const int at = a - 4;               // the four samples at..at+3, the newest first
        #pragma GCC unroll 2
        for (int g = 0; g < Groups; g++) {
            __m128 r0 = _mm_loadu_ps(G[g].forward[0] + at);
            __m128 r1 = _mm_loadu_ps(G[g].forward[1] + at);
            __m128 r2 = _mm_loadu_ps(G[g].forward[2] + at);
            __m128 r3 = _mm_loadu_ps(G[g].forward[3] + at);
            _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
            r3 = iir[g].Step(backwardTaps, r3);
            r2 = iir[g].Step(backwardTaps, r2);
            r1 = iir[g].Step(backwardTaps, r1);
            r0 = iir[g].Step(backwardTaps, r0);
            if (at >= Len) {
                continue;                   // the run-in
            }
            if (at + 4 > Len) {
                emit(g, at, r0);
                emit(g, at + 1, r1);
                emit(g, at + 2, r2);
                emit(g, at + 3, r3);
                continue;
            }
            _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
            const __m128 y[kLanes] = {r0, r1, r2, r3};
#pragma GCC unroll 4
            for (int i = 0; i < kLanes; i++) {
                const __m128 v = scaled ? _mm_mul_ps(y[i], scale) : y[i];
                if (Step == 1) {
                    _mm_storeu_ps(G[g].out[i] + at, v);
                } else if (Step == 2) {
                    // at is a multiple of four: samples at and at + 2.
                    _mm_storel_pi(reinterpret_cast<__m64*>(G[g].out[i] + at / 2),
                                  _mm_shuffle_ps(v, v, _MM_SHUFFLE(2, 0, 2, 0)));
                } else {
                    DECLSPEC_ALIGN(16) float s[kLanes];
                    _mm_store_ps(s, v);
                    for (int k = 0; k < kLanes; k++) {
                        if ((at + k) % Step == 0) {
                            G[g].out[i][(at + k) / Step] = s[k];
                        }
                    }
                }
            }
        }
    }
    #pragma GCC unroll 2
    for (int g = 0; g < Groups; g++) {
        iir[g].Store(G[g].backwardFilter);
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
    ProcessChannels(&self, &Out, &In, 1, Len, 1, 1.0f);
}

//
// The forward buffer's first overlap samples carry the newest forward-filtered samples of the
// previous call. Channels go in batches of up to eight that share the overlap and the factor.
//
void CLinearPhaseIIR::ProcessChannels(CLinearPhaseIIR* const* Filters, float* const* Out, const float* const* In,
                                      int Count, int Len, int Step, float Scale)
{
    if (Step < 1) {
        return;
    }
    LaneGroup groups[kBatch / kLanes];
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
            LaneGroup& group = groups[used / kLanes];
            const int lane = used % kLanes;
            group.in[lane] = In[c];
            group.forward[lane] = filter->m_ForwardBuffer;
            group.out[lane] = Out[c];
            group.forwardFilter[lane] = filter->m_Forward;
            group.backwardFilter[lane] = filter->m_Backward;
            batch[used++] = filter;
        }
        if (used == 0) {
            continue;
        }
        // The last channel fills the lanes left over.
        const int lanes = (used + kLanes - 1) / kLanes * kLanes;
        for (int k = used; k < lanes; k++) {
            LaneGroup& group = groups[k / kLanes];
            const LaneGroup& last = groups[(used - 1) / kLanes];
            const int from = (used - 1) % kLanes;
            group.in[k % kLanes] = last.in[from];
            group.forward[k % kLanes] = last.forward[from];
            group.out[k % kLanes] = last.out[from];
            group.forwardFilter[k % kLanes] = last.forwardFilter[from];
            group.backwardFilter[k % kLanes] = last.backwardFilter[from];
        }
        if (lanes == kLanes) {
            RunLanes<1>(groups, Len, overlap, Step, Scale);
        } else {
            RunLanes<2>(groups, Len, overlap, Step, Scale);
        }
        for (int k = 0; k < used; k++) {
            ippsCopy_32f(batch[k]->m_ForwardBuffer + Len, batch[k]->m_ForwardBuffer, batch[k]->m_Overlap);
        }
    }
}
