//
// SurroundVirtualizerAvx.cpp
//
// The surround virtualizer's FIRs and linear sums eight frames to a register. Built for AVX alone (never FMA,
// which would round differently); it runs only where the processor has AVX, inside a save of the
// AVX state, and gives the same bits as the SSE form in SurroundVirtualizer.cpp.
//
#include "dsp/SurroundVirtualizerPass.h"

#include <intrin.h>

VOID SurroundFirRowAvx(const FLOAT *Taps, LONG Length, const FLOAT *X, PFLOAT G, LONG Frames4)
{
    LONG t = 0;
    // Sixty-four frames at a time in eight registers.
    for (; t + 64 <= Frames4; t += 64) {
        const FLOAT *x = X + t - 2;
        const __m256 h0 = _mm256_set1_ps(Taps[0]);
        __m256 s[8];
#pragma GCC unroll 8
        for (int r = 0; r < 8; r++) {
            s[r] = _mm256_mul_ps(h0, _mm256_loadu_ps(x + 8 * r));
        }
        for (LONG i = 1; i < Length; i++) {
            const __m256 h = _mm256_set1_ps(Taps[i]);
            const FLOAT *xi = x - 2 * i;
#pragma GCC unroll 8
            for (int r = 0; r < 8; r++) {
                s[r] = _mm256_add_ps(s[r], _mm256_mul_ps(h, _mm256_loadu_ps(xi + 8 * r)));
            }
        }
#pragma GCC unroll 8
        for (int r = 0; r < 8; r++) {
            _mm256_storeu_ps(G + t + 8 * r, s[r]);
        }
    }
    for (; t + 8 <= Frames4; t += 8) {
        const FLOAT *x = X + t - 2;
        __m256 sum = _mm256_mul_ps(_mm256_set1_ps(Taps[0]), _mm256_loadu_ps(x));
        for (LONG i = 1; i < Length; i++) {
            sum = _mm256_add_ps(sum, _mm256_mul_ps(_mm256_set1_ps(Taps[i]), _mm256_loadu_ps(x - 2 * i)));
        }
        _mm256_storeu_ps(G + t, sum);
    }
    for (; t < Frames4; t += 4) {
        const FLOAT *x = X + t - 2;
        __m128 sum = _mm_mul_ps(_mm_set1_ps(Taps[0]), _mm_loadu_ps(x));
        for (LONG i = 1; i < Length; i++) {
            sum = _mm_add_ps(sum, _mm_mul_ps(_mm_set1_ps(Taps[i]), _mm_loadu_ps(x - 2 * i)));
        }
        _mm_storeu_ps(G + t, sum);
    }
}

namespace {

// Sixteen and more terms are never asked for.
template <int Terms>
void LinearSumAvx(PFLOAT Dst, const FLOAT *const *X, const FLOAT *C, LONG Frames4)
{
    __m256 c[Terms];
#pragma GCC unroll 16
    for (int i = 0; i < Terms; i++) {
        c[i] = _mm256_set1_ps(C[i]);
    }
    LONG t = 0;
    for (; t + 8 <= Frames4; t += 8) {
        __m256 sum = _mm256_mul_ps(c[0], _mm256_loadu_ps(X[0] + t));
#pragma GCC unroll 16
        for (int i = 1; i < Terms; i++) {
            sum = _mm256_add_ps(sum, _mm256_mul_ps(c[i], _mm256_loadu_ps(X[i] + t)));
        }
        _mm256_storeu_ps(Dst + t, sum);
    }
    if (t < Frames4) {
        __m128 sum = _mm_mul_ps(_mm256_castps256_ps128(c[0]), _mm_loadu_ps(X[0] + t));
#pragma GCC unroll 16
        for (int i = 1; i < Terms; i++) {
            sum = _mm_add_ps(sum, _mm_mul_ps(_mm256_castps256_ps128(c[i]), _mm_loadu_ps(X[i] + t)));
        }
        _mm_storeu_ps(Dst + t, sum);
    }
}

} // namespace

VOID SurroundLinearSumAvx(PFLOAT Dst, const FLOAT *const *X, const FLOAT *C, LONG Terms, LONG Frames4)
{
    switch (Terms) {
    case 1:
        LinearSumAvx<1>(Dst, X, C, Frames4);
        break;
    case 2:
        LinearSumAvx<2>(Dst, X, C, Frames4);
        break;
    case 3:
        LinearSumAvx<3>(Dst, X, C, Frames4);
        break;
    case 4:
        LinearSumAvx<4>(Dst, X, C, Frames4);
        break;
    case 7:
        LinearSumAvx<7>(Dst, X, C, Frames4);
        break;
    case 15:
        LinearSumAvx<15>(Dst, X, C, Frames4);
        break;
    default:
        NT_ASSERT(FALSE);
        break;
    }
}
