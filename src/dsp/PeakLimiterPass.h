//
// PeakLimiterPass.h
//
// The per-channel pass of CPeakLimiter over a stretch of frames, in the wider vector forms the
// limiter chooses by processor features. Each runs only inside KeSaveExtendedProcessorState /
// KeRestoreExtendedProcessorState for its registers, and gives the same bits as the baseline
// pass in PeakLimiter.cpp: the same multiply of each delayed sample by its gain, and the same
// running |sample| maxima (a NaN never raises them; which lane holds a maximum does not matter).
//
#pragma once

#include <wdm.h>

// One channel's share of a pass, every pointer at the stretch's first frame.
typedef struct _PEAK_LIMITER_CHANNEL {
    PFLOAT Plane;           // in: the new samples; out: the delayed samples times their gains
    PFLOAT Fill;            // ring block being filled
    const FLOAT *Read;      // ring block read out
    const FLOAT *Gains;     // gains of the block read out
    PFLOAT PeakLanes;       // four running |sample| maxima of the block being filled
} PEAK_LIMITER_CHANNEL, *PPEAK_LIMITER_CHANNEL;

// AVX2 (XSTATE_MASK_AVX).
VOID PeakLimiterPassAvx2(_In_reads_(Count) const PEAK_LIMITER_CHANNEL *Channels, _In_ ULONG Count, _In_ ULONG Frames);

// AVX-512 F (XSTATE_MASK_AVX | XSTATE_MASK_AVX512).
VOID PeakLimiterPassAvx512(_In_reads_(Count) const PEAK_LIMITER_CHANNEL *Channels, _In_ ULONG Count,
                           _In_ ULONG Frames);
