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
// Each channel's two sample buffers (cache-aligned) hold its delay line, a ring of three blocks
// (the block being filled, the one before it, and the one being read out), and a block of gains
// of its own for the rare block in which its gain differs from the other channels'.
//
// The per-channel pass runs in the widest vector form the processor offers (AVX-512, AVX2, else
// the baseline SSE one), chosen once when the buffers are allocated: inside the caller's save of
// the extended register state where it covers that form, else, for calls with enough samples to
// repay it, inside a save of the limiter's own; every form gives the same bits.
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

typedef enum _PEAK_LIMITER_PATH {
    PeakLimiterPathBaseline,
    PeakLimiterPathAvx2,
    PeakLimiterPathAvx512
} PEAK_LIMITER_PATH;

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

    // Process saves the extended register state itself when a wide pass repays it; ProcessSaved
    // runs inside the caller's save, which covers the components Saved (XSTATE_MASK_...).
    void Process(FLOAT** Planes, ULONG Frames);
    void ProcessSaved(FLOAT** Planes, ULONG Frames, ULONG64 Saved);
    void Reset();
    void Flush();

private:
    ULONG ChannelCount() const;
    PFLOAT Slot(ULONG Channel, LONG Slot) const;
    PFLOAT OwnGains(ULONG Channel) const;
    void Run(FLOAT** Planes, ULONG Frames, PEAK_LIMITER_PATH Path);
    void LimitChunk(FLOAT* const* Planes, ULONG Channels, ULONG Frames, PEAK_LIMITER_PATH Path);
    void BlockStep();
    void HoldTargets(const FLOAT* Peaks);
    void BlockGains(ULONG Channels, FLOAT Linked);
    void StartRamp(FLOAT Gain, FLOAT Target, FLOAT* Step) const;
    void ComputeRamp(FLOAT Gain, FLOAT Target, FLOAT* Gains, FLOAT* FinalGain) const;
    void FinishRamp();

    WAVEFORMATEXTENSIBLE m_Format;
    PFLOAT m_InputBuffer[PEAK_LIMITER_MAX_CHANNELS];    // ring blocks 0 and 1
    PFLOAT m_OutputBuffer[PEAK_LIMITER_MAX_CHANNELS];   // ring block 2, then the channel's own gains
    LONG m_Slot;                // ring block being filled; the next one round is read out
    LONG m_Position;            // frames written into the block being filled, and read from the one read out
    FLOAT m_MakeupGain;
    FLOAT m_CurrentGain[PEAK_LIMITER_MAX_CHANNELS];
    FLOAT m_TargetGain[PEAK_LIMITER_MAX_CHANNELS];
    FLOAT m_PeakLanes[PEAK_LIMITER_MAX_CHANNELS][4];    // running |sample| maxima of the block being filled
    // The hold window (the 19 blocks before the current one) as a sliding maximum: the blocks
    // are taken in groups of 19; for the last complete group the maxima of each of its tails,
    // for the group being filled its peaks so far and their maximum.
    FLOAT m_HoldTails[PEAK_LIMITER_HOLD_BLOCKS - 1][PEAK_LIMITER_MAX_CHANNELS];
    FLOAT m_HoldGroup[PEAK_LIMITER_HOLD_BLOCKS - 1][PEAK_LIMITER_MAX_CHANNELS];
    FLOAT m_HoldHead[PEAK_LIMITER_MAX_CHANNELS];
    LONG m_HoldCount;           // peaks in the group being filled
    FLOAT m_Threshold;
    LONG m_DeferredUpdate;
    LONG m_FastRamp;            // the next block's rise of the gain is fast
    LONG m_BuffersAllocated;
    PEAK_LIMITER_PATH m_WidePath;   // the widest pass the processor runs

    // The gains of the block being read out, shared by every channel unless m_OwnGains: while
    // m_RampPending, produced from the shared ramp as its frames are read (m_RampNext is the
    // unclamped gain of the next frame), else those of m_RampGains.
    LONG m_OwnGains;
    LONG m_RampPending;
    ULONG m_RampChannels;       // the channels whose current gain becomes the ramp's end
    FLOAT m_RampNext;
    FLOAT m_RampStep;
    FLOAT m_RampTarget;
    LONG m_RampRising;
    DECLSPEC_ALIGN(16) FLOAT m_RampGains[PEAK_LIMITER_BLOCK_FRAMES];
};
