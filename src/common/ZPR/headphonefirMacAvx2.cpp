//
// headphonefirMacAvx2.cpp
//
// The multiply-accumulate of the convolution core on the AVX registers (this file alone is built
// for AVX2, without FMA: every product is rounded before its sum, as on the baseline).
//
#include "common/ZPR/headphonefirMac.h"

#include <intrin.h>

// Adds every term's complex product into both ears' accumulators, eight bins per AVX vector, one
// 128-bin block at a time, with the real parts in the first half of each spectrum and the
// imaginary parts in the second; for bin 3, Acc0[3] gains a0[3]*b[3] - a0[half+3]*b[half+3].
// Products and sums are separate instructions, so rounding matches the baseline loop. The loads
// and stores are unaligned, so spectra need no 32-byte alignment. The vector loop treats elements
// 0 and half as one complex bin, so their saved starting values are restored and
// HeadphoneFirMacEdges adds their real products instead.
void HeadphoneFirMacAvx2(float* Acc0, float* Acc1, const HEADPHONEFIR_TERM* Terms, LONG Count)
{
    const int half = HEADPHONEFIR_N;
    const float edges[HEADPHONEFIR_EARS][2] = {{Acc0[0], Acc0[half]}, {Acc1[0], Acc1[half]}};

    for (int k0 = 0; k0 < half; k0 += HEADPHONEFIR_MAC_BLOCK) {
        for (LONG t = 0; t < Count; t++) {
            const float* b = Terms[t].Input;
            const float* a0 = Terms[t].Filter[0];
            const float* a1 = Terms[t].Filter[1];
            for (int k = k0; k < k0 + HEADPHONEFIR_MAC_BLOCK; k += 8) {
                const __m256 br = _mm256_loadu_ps(b + k);
                const __m256 bi = _mm256_loadu_ps(b + half + k);
                const __m256 ar0 = _mm256_loadu_ps(a0 + k);
                const __m256 ai0 = _mm256_loadu_ps(a0 + half + k);
                const __m256 ar1 = _mm256_loadu_ps(a1 + k);
                const __m256 ai1 = _mm256_loadu_ps(a1 + half + k);
                const __m256 re0 = _mm256_sub_ps(_mm256_mul_ps(ar0, br), _mm256_mul_ps(ai0, bi));
                const __m256 im0 = _mm256_add_ps(_mm256_mul_ps(ar0, bi), _mm256_mul_ps(ai0, br));
                const __m256 re1 = _mm256_sub_ps(_mm256_mul_ps(ar1, br), _mm256_mul_ps(ai1, bi));
                const __m256 im1 = _mm256_add_ps(_mm256_mul_ps(ar1, bi), _mm256_mul_ps(ai1, br));
                _mm256_storeu_ps(Acc0 + k, _mm256_add_ps(_mm256_loadu_ps(Acc0 + k), re0));
                _mm256_storeu_ps(Acc0 + half + k, _mm256_add_ps(_mm256_loadu_ps(Acc0 + half + k), im0));
                _mm256_storeu_ps(Acc1 + k, _mm256_add_ps(_mm256_loadu_ps(Acc1 + k), re1));
                _mm256_storeu_ps(Acc1 + half + k, _mm256_add_ps(_mm256_loadu_ps(Acc1 + half + k), im1));
            }
        }
    }
    Acc0[0] = edges[0][0];
    Acc0[half] = edges[0][1];
    Acc1[0] = edges[1][0];
    Acc1[half] = edges[1][1];
    HeadphoneFirMacEdges(Acc0, Acc1, Terms, Count);
}
