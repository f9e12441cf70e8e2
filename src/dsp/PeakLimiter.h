//
// PeakLimiter.h
//
// CPeakLimiter: an eight-channel look-ahead peak limiter with a make-up gain.
//
// The limiter works in place on float planes (one plane per channel, full scale 1.0) with any
// frame count per call. Internally it runs on blocks of 128 frames: the gain applied to a block
// is decided from the peak of the block that follows it and of the blocks held before it, so a
// loud block is already attenuated when it is heard. Every sample leaves the limiter exactly
// 256 frames (two blocks) after it entered. All channels ramp to one linked target.
//
// Lifetime: the owner allocates the object zero-filled from NonPagedPoolNx with its own tag and
// constructs it, then calls AllocateBuffers, SetDeferredUpdate(0), SetGain and SetThreshold at
// PASSIVE_LEVEL. SetFormat, Process and Reset are serialised by the owner and may run at
// DISPATCH_LEVEL; nothing is allocated there. FreeBuffers runs before the object is freed.
//
#pragma once

#include <wdm.h>
#include <mmreg.h>
#include "util/PoolTag.h"

// Per-channel sample buffers.
#define PEAK_LIMITER_BUFFER_TAG POOL_TAG('D', 'S', 'P', 's')

#define PEAK_LIMITER_MAX_CHANNELS 8
#define PEAK_LIMITER_BLOCK_FRAMES 128
#define PEAK_LIMITER_HISTORY_BLOCKS 200
#define PEAK_LIMITER_HOLD_BLOCKS 20

class CPeakLimiter
{
public:
    CPeakLimiter();
    ~CPeakLimiter();

    // Owners allocate the limiter from pool under their own tag; NULL when the pool is exhausted.
    static void *operator new(size_t Size, POOL_TYPE PoolType, ULONG Tag) noexcept;
    static void operator delete(void *Memory);
    static void operator delete(void *Memory, POOL_TYPE PoolType, ULONG Tag);

    int AllocateBuffers();
    void FreeBuffers();

    void SetDeferredUpdate(LONG Mode);
    void SetGain(FLOAT Gain);
    void SetThreshold(FLOAT Threshold);
    void SetFormat(const WAVEFORMATEXTENSIBLE* Format);

    void Process(FLOAT** Planes, ULONG Frames);
    void Reset();
    void Flush();

private:
    ULONG ChannelCount() const;
    void BlockStep();
    static FLOAT HoldPeak(const FLOAT* Peaks, LONG Count, FLOAT Hold);
    FLOAT LinkedTarget(ULONG Channels);
    void ComputeRamp(FLOAT Gain, FLOAT Target, FLOAT* Gains, FLOAT* FinalGain) const;

    WAVEFORMATEXTENSIBLE m_Format;
    PFLOAT m_InputBuffer[PEAK_LIMITER_MAX_CHANNELS];    // two halves of 128 frames per channel
    PFLOAT m_OutputBuffer[PEAK_LIMITER_MAX_CHANNELS];   // two halves of 128 frames per channel
    LONG m_Half;
    LONG m_InputPosition;
    LONG m_OutputPosition;
    FLOAT m_MakeupGain;
    FLOAT m_CurrentGain[PEAK_LIMITER_MAX_CHANNELS];
    FLOAT m_TargetGain[PEAK_LIMITER_MAX_CHANNELS];
    FLOAT m_PeakHistory[PEAK_LIMITER_MAX_CHANNELS][PEAK_LIMITER_HISTORY_BLOCKS];
    FLOAT m_Threshold;
    LONG m_HistoryIndex;
    LONG m_DeferredUpdate;
    LONG m_FastRamp;            // the next block's rise of the gain is fast
    LONG m_BuffersAllocated;
};
