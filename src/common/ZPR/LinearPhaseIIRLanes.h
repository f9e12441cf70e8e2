//
// LinearPhaseIIRLanes.h
//
// The zero-phase filter's passes over a register's worth of channels, one channel to a lane, for
// every vector form of the rate converters: SSE (four lanes, LinearPhaseIIR.cpp) and AVX (eight,
// LinearPhaseIIRAvx.cpp). Included by each file that builds a form, with that file's processor
// options; every form gives the bits of ippsIIR_32f per channel:
//   y[n]  = (b0 x[n] + e) - a1 y[n-1]
//   e'    = b1 x[n] + d1
//   d1'   = (b2 x[n] + d2) - a2 y[n]
//   d2'   = b3 x[n] - a3 y[n]
// Lanes without a channel of their own repeat another channel of the register: they compute and
// store the same values to the same places.
//
#pragma once

#include "common/ZPR/LinearPhaseIIR.h"
#include "dsp/VectorLanes.h"

// The pointers of one register's channels.
template <int Lanes>
struct IIR_LANE_SET {
    const float* In[Lanes];
    float* Forward[Lanes];      // the forward buffer: the overlap, then the block
    float* Out[Lanes];
    CIirFilter* ForwardFilter[Lanes];
    CIirFilter* BackwardFilter[Lanes];
};

// The AVX form: eight lanes, inside the caller's save of the AVX state (XSTATE_MASK_AVX).
#define IIR_AVX_LANES 8
void LinearPhaseLanesAvx(IIR_LANE_SET<IIR_AVX_LANES>* Set, int Len, int Overlap, int Step, float Scale);

namespace {

// The coefficients every lane shares (the channels of a batch have one factor).
template <class V>
struct IirTaps {
    typename V::Reg b0, b1, b2, b3, a1, a2, a3;

    explicit IirTaps(const CIirFilter* Filter)
    {
        const float* t = Filter->Taps();
        b0 = V::Set1(t[0]);
        b1 = V::Set1(t[1]);
        b2 = V::Set1(t[2]);
        b3 = V::Set1(t[3]);
        a1 = V::Set1(t[4]);
        a2 = V::Set1(t[5]);
        a3 = V::Set1(t[6]);
    }
};

// The state of one order-3 filter per lane.
template <class V>
struct IirLanes {
    typedef typename V::Reg Reg;
    Reg e, d1, d2, y;

    void Load(CIirFilter* const* Filters)
    {
        float s[4][V::kLanes];
        for (int i = 0; i < V::kLanes; i++) {
            for (int k = 0; k < 4; k++) {
                s[k][i] = Filters[i]->State()[k];
            }
        }
        e = V::LoadU(s[0]);
        d1 = V::LoadU(s[1]);
        d2 = V::LoadU(s[2]);
        y = V::LoadU(s[3]);
    }

    void Store(CIirFilter* const* Filters) const
    {
        float s[4][V::kLanes];
        V::StoreU(s[0], e);
        V::StoreU(s[1], d1);
        V::StoreU(s[2], d2);
        V::StoreU(s[3], y);
        for (int i = 0; i < V::kLanes; i++) {
            for (int k = 0; k < 4; k++) {
                Filters[i]->State()[k] = s[k][i];
            }
        }
    }

    FORCEINLINE Reg Step(const IirTaps<V>& T, Reg X)
    {
        y = V::Sub(V::Add(V::Mul(T.b0, X), e), V::Mul(T.a1, y));
        e = V::Add(V::Mul(T.b1, X), d1);
        d1 = V::Sub(V::Add(V::Mul(T.b2, X), d2), V::Mul(T.a2, y));
        d2 = V::Sub(V::Mul(T.b3, X), V::Mul(T.a3, y));
        return y;
    }
};

template <class V>
FORCEINLINE typename V::Reg GatherLanes(const float* const* P, int N)
{
    float v[V::kLanes];
    for (int i = 0; i < V::kLanes; i++) {
        v[i] = P[i][N];
    }
    return V::LoadU(v);
}

template <class V>
FORCEINLINE void ScatterLanes(float* const* P, int N, typename V::Reg X)
{
    float v[V::kLanes];
    V::StoreU(v, X);
    for (int i = 0; i < V::kLanes; i++) {
        P[i][N] = v[i];
    }
}

// Samples At..At + kLanes - 1 of every lane's buffer, R[i] holding sample At + i of every lane.
template <class V>
FORCEINLINE void LoadTransposed(const float* const* P, int At, typename V::Reg (&R)[V::kLanes])
{
#pragma GCC unroll 8
    for (int i = 0; i < V::kLanes; i++) {
        R[i] = V::LoadU(P[i] + At);
    }
    V::Transpose(R);
}

//
// The zero-phase filter of Groups registers of channels over Len samples with the overlap V.
// Sample a of the forward buffer (the overlap first) gives output sample a: the backward pass
// runs from the buffer's end, the newest V samples its run-in, and sample a is kept when it lies
// in the block and on the step. Whole runs of kLanes samples go through a transpose, so that
// each register holds one sample of every channel.
//
template <class V, int Groups>
void RunIirLanes(IIR_LANE_SET<V::kLanes>* G, int Len, int Overlap, int Step, float Scale)
{
    typedef typename V::Reg Reg;
    const int L = V::kLanes;
    IirLanes<V> iir[Groups];
    const IirTaps<V> forwardTaps(G[0].ForwardFilter[0]);
    const IirTaps<V> backwardTaps(G[0].BackwardFilter[0]);
    const Reg scale = V::Set1(Scale);
    const bool scaled = Scale != 1.0f;

    // Forward: the block into the forward buffers behind the overlap.
#pragma GCC unroll 2
    for (int g = 0; g < Groups; g++) {
        iir[g].Load(G[g].ForwardFilter);
    }
    int n = 0;
    for (; n + L <= Len; n += L) {
#pragma GCC unroll 2
        for (int g = 0; g < Groups; g++) {
            Reg r[V::kLanes];
            LoadTransposed<V>(G[g].In, n, r);
#pragma GCC unroll 8
            for (int i = 0; i < L; i++) {
                r[i] = iir[g].Step(forwardTaps, r[i]);
            }
            V::Transpose(r);
#pragma GCC unroll 8
            for (int i = 0; i < L; i++) {
                V::StoreU(G[g].Forward[i] + Overlap + n, r[i]);
            }
        }
    }
    for (; n < Len; n++) {
#pragma GCC unroll 2
        for (int g = 0; g < Groups; g++) {
            ScatterLanes<V>(G[g].Forward, Overlap + n, iir[g].Step(forwardTaps, GatherLanes<V>(G[g].In, n)));
        }
    }
#pragma GCC unroll 2
    for (int g = 0; g < Groups; g++) {
        iir[g].Store(G[g].ForwardFilter);
    }

    // Backward.
#pragma GCC unroll 2
    for (int g = 0; g < Groups; g++) {
        iir[g].Load(G[g].BackwardFilter);
    }
    const auto emit = [&](int g, int A, Reg Y) {
        if (A < Len && A % Step == 0) {
            ScatterLanes<V>(G[g].Out, A / Step, scaled ? V::Mul(Y, scale) : Y);
        }
    };
    int a = Len + Overlap;                  // sample a - 1 is the next
    for (; a % L != 0; a--) {
#pragma GCC unroll 2
        for (int g = 0; g < Groups; g++) {
            emit(g, a - 1, iir[g].Step(backwardTaps, GatherLanes<V>(G[g].Forward, a - 1)));
        }
    }
    for (; a >= L; a -= L) {
        const int at = a - L;               // the samples at..at+L-1, the newest first
#pragma GCC unroll 2
        for (int g = 0; g < Groups; g++) {
            Reg r[V::kLanes];
            LoadTransposed<V>(G[g].Forward, at, r);
#pragma GCC unroll 8
            for (int i = L - 1; i >= 0; i--) {
                r[i] = iir[g].Step(backwardTaps, r[i]);
            }
            if (at >= Len) {
                continue;                   // the run-in
            }
            if (at + L > Len) {
                for (int i = 0; i < L; i++) {
                    emit(g, at + i, r[i]);
                }
                continue;
            }
            V::Transpose(r);
#pragma GCC unroll 8
            for (int i = 0; i < L; i++) {
                const Reg v = scaled ? V::Mul(r[i], scale) : r[i];
                if (Step == 1) {
                    V::StoreU(G[g].Out[i] + at, v);
                } else if (Step == 2) {
                    V::StoreEven(G[g].Out[i] + at / 2, v);      // at is a multiple of L
                } else {
                    float s[V::kLanes];
                    V::StoreU(s, v);
                    for (int k = 0; k < L; k++) {
                        if ((at + k) % Step == 0) {
                            G[g].Out[i][(at + k) / Step] = s[k];
                        }
                    }
                }
            }
        }
    }
#pragma GCC unroll 2
    for (int g = 0; g < Groups; g++) {
        iir[g].Store(G[g].BackwardFilter);
    }
}

} // namespace
