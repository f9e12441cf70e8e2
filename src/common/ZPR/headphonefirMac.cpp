//
// headphonefirMac.cpp
//
// The multiply-accumulate of the convolution core on the baseline instruction set.
//
#include "common/ZPR/headphonefirMac.h"

//
// Bins 0 and N/2 are real: their products are plain ones. The vector loops treat the first
// element of each half like any other; these sums replace what they stored there.
//
void HeadphoneFirMacEdges(float* Acc0, float* Acc1, const HEADPHONEFIR_TERM* Terms, LONG Count)
{
    const int half = HEADPHONEFIR_N;
    float* acc[HEADPHONEFIR_EARS] = {Acc0, Acc1};
    for (LONG e = 0; e < HEADPHONEFIR_EARS; e++) {
        float dc = acc[e][0];
        float nyquist = acc[e][half];
        for (LONG t = 0; t < Count; t++) {
            dc = dc + Terms[t].Filter[e][0] * Terms[t].Input[0];
            nyquist = nyquist + Terms[t].Filter[e][half] * Terms[t].Input[half];
        }
        acc[e][0] = dc;
        acc[e][half] = nyquist;
    }
}

void HeadphoneFirMac(float* Acc0, float* Acc1, const HEADPHONEFIR_TERM* Terms, LONG Count)
{
    const int half = HEADPHONEFIR_N;
    const float edges[HEADPHONEFIR_EARS][2] = {{Acc0[0], Acc0[half]}, {Acc1[0], Acc1[half]}};

    for (int k0 = 0; k0 < half; k0 += HEADPHONEFIR_MAC_BLOCK) {
        for (LONG t = 0; t < Count; t++) {
            const float* __restrict b = Terms[t].Input;
            const float* __restrict a0 = Terms[t].Filter[0];
            const float* __restrict a1 = Terms[t].Filter[1];
            float* __restrict acc0 = Acc0;
            float* __restrict acc1 = Acc1;
            for (int k = k0; k < k0 + HEADPHONEFIR_MAC_BLOCK; k++) {
                const float br = b[k], bi = b[k + half];
                acc0[k] = acc0[k] + (a0[k] * br - a0[k + half] * bi);
                acc0[k + half] = acc0[k + half] + (a0[k] * bi + a0[k + half] * br);
                acc1[k] = acc1[k] + (a1[k] * br - a1[k + half] * bi);
                acc1[k + half] = acc1[k + half] + (a1[k] * bi + a1[k + half] * br);
            }
        }
    }
    Acc0[0] = edges[0][0];
    Acc0[half] = edges[0][1];
    Acc1[0] = edges[1][0];
    Acc1[half] = edges[1][1];
    HeadphoneFirMacEdges(Acc0, Acc1, Terms, Count);
}
