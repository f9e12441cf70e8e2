//
// SurroundVirtualizerPass.h
//
// The surround virtualizer's passes in the wider vector forms it chooses by processor features
// and by the register state its caller saved. Each runs only inside
// KeSaveExtendedProcessorState / KeRestoreExtendedProcessorState for its registers and gives the
// same bits as the SSE form in SurroundVirtualizer.cpp: every lane sums in the same order.
//
#pragma once

#include <wdm.h>

// G[t] = sum over i = 1..Length of Taps[i-1] X[t - 2i], in tap order, for Frames4 (a multiple of
// four) frames; X holds the 2 Length inputs before the block in front of it. AVX
// (XSTATE_MASK_AVX).
VOID SurroundFirRowAvx(const FLOAT *Taps, LONG Length, const FLOAT *X, PFLOAT G, LONG Frames4);

// Dst[t] = ((C[0] X[0][t] + C[1] X[1][t]) + C[2] X[2][t]) + ... over Terms terms (1, 2, 3, 4, 7
// or 15), for Frames4 (a multiple of four) frames. AVX (XSTATE_MASK_AVX).
VOID SurroundLinearSumAvx(PFLOAT Dst, const FLOAT *const *X, const FLOAT *C, LONG Terms, LONG Frames4);
