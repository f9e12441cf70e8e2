//
// headphonefirMac.h
//
// The multiply-accumulate of the convolution core: a list of terms, each a pair of filter
// spectra (one per ear) and the input spectrum they multiply, added in list order to the two
// ears' accumulators. Spectra are in split layout (see headphonefir.cpp). The loops run over
// blocks of HEADPHONEFIR_MAC_BLOCK frequencies and take every term over a block before the next,
// so the block's accumulators stay in the first-level cache and each term's spectra are read in
// runs the prefetcher follows; per element the sums are those of the terms one after the other,
// each product rounded before its sum, on every path.
//
// HeadphoneFirMacAvx2 runs on the AVX registers: only inside a save of XSTATE_MASK_AVX.
//
#pragma once

#include "common/ZPR/ZprTables.h"

#define HEADPHONEFIR_MAC_BLOCK 128

struct HEADPHONEFIR_TERM {
    const float* Filter[HEADPHONEFIR_EARS];
    const float* Input;
};

void HeadphoneFirMac(float* Acc0, float* Acc1, const HEADPHONEFIR_TERM* Terms, LONG Count);
void HeadphoneFirMacAvx2(float* Acc0, float* Acc1, const HEADPHONEFIR_TERM* Terms, LONG Count);

// Bins 0 and N/2 (real products in the first element of each half), on every path.
void HeadphoneFirMacEdges(float* Acc0, float* Acc1, const HEADPHONEFIR_TERM* Terms, LONG Count);
