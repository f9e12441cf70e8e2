//
// SurroundVirtualizerRows.h
//
// The surround virtualizer's passes across a block's frames, for every register width
// (VectorLanes.h): included by each file that builds a form, with that file's processor options.
// Every lane is one frame and sums in the network's order, so every form gives the same bits.
//
#pragma once

#include "dsp/VectorLanes.h"

namespace {

//
// Dst[t] = ((C[0] X[0][t] + C[1] X[1][t]) + C[2] X[2][t]) + ... over Terms terms, for the frames
// From up to Frames4 (both multiples of four).
//
template <class V, int Terms>
void LinearSumFrom(PFLOAT Dst, const FLOAT* const* X, const FLOAT* C, LONG From, LONG Frames4)
{
    typename V::Reg c[Terms];
#pragma GCC unroll 16
    for (int i = 0; i < Terms; i++) {
        c[i] = V::Set1(C[i]);
    }
    LONG t = From;
    for (; t + V::kLanes <= Frames4; t += V::kLanes) {
        typename V::Reg sum = V::Mul(c[0], V::LoadU(X[0] + t));
#pragma GCC unroll 16
        for (int i = 1; i < Terms; i++) {
            sum = V::Add(sum, V::Mul(c[i], V::LoadU(X[i] + t)));
        }
        V::StoreU(Dst + t, sum);
    }
    if constexpr (V::kLanes > SseLanes::kLanes) {
        if (t < Frames4) {
            LinearSumFrom<SseLanes, Terms>(Dst, X, C, t, Frames4);
        }
    }
}

//
// G[t] = sum over i = 1..Length of Taps[i-1] X[t - 2i], summed in tap order, for the frames From
// up to Frames4 (both multiples of four). X holds the 2 Length inputs before the block in front
// of it.
//
template <class V>
void FirFrom(const FLOAT* Taps, LONG Length, const FLOAT* X, PFLOAT G, LONG From, LONG Frames4)
{
    typedef typename V::Reg Reg;
    const LONG L = V::kLanes;
    LONG t = From;
    // Eight registers of frames at a time: enough sums in flight to keep the adds busy.
    for (; t + 8 * L <= Frames4; t += 8 * L) {
        const FLOAT* x = X + t - 2;
        const Reg h0 = V::Set1(Taps[0]);
        Reg s[8];
#pragma GCC unroll 8
        for (int r = 0; r < 8; r++) {
            s[r] = V::Mul(h0, V::LoadU(x + L * r));
        }
        for (LONG i = 1; i < Length; i++) {
            const Reg h = V::Set1(Taps[i]);
            const FLOAT* xi = x - 2 * i;
#pragma GCC unroll 8
            for (int r = 0; r < 8; r++) {
                s[r] = V::Add(s[r], V::Mul(h, V::LoadU(xi + L * r)));
            }
        }
#pragma GCC unroll 8
        for (int r = 0; r < 8; r++) {
            V::StoreU(G + t + L * r, s[r]);
        }
    }
    for (; t + L <= Frames4; t += L) {
        const FLOAT* x = X + t - 2;
        Reg sum = V::Mul(V::Set1(Taps[0]), V::LoadU(x));
        for (LONG i = 1; i < Length; i++) {
            sum = V::Add(sum, V::Mul(V::Set1(Taps[i]), V::LoadU(x - 2 * i)));
        }
        V::StoreU(G + t, sum);
    }
    if constexpr (V::kLanes > SseLanes::kLanes) {
        if (t < Frames4) {
            FirFrom<SseLanes>(Taps, Length, X, G, t, Frames4);
        }
    }
}

} // namespace
