//
// PeakLimiter.cpp
//
// CPeakLimiter: look-ahead peak limiter, eight channels linked, 128-frame blocks, 256-frame
// delay, hold and release, make-up gain.
//
// Delay line: per channel a ring of three blocks. While block k is being filled, block k - 1
// waits in the next slot but one and block k - 2 is read out of the slot after the one being
// filled. Each frame of a chunk is stored into the ring before the frame 256 frames older is
// written back in its place, so the caller's planes serve as both input and output. A channel
// runs over a stretch of frames in one pass: store the input, follow the block's peak, apply the
// gain to the delayed sample.
//
// The gains of the block read out are produced once per block: one ramp serves every channel
// whose gain is the same, as all normally are.
//
#include "dsp/PeakLimiter.h"
#include "dsp/PeakLimiterPass.h"
#include "dsp/PeakLimiterRamp.h"

#include <intrin.h>
#include <ipps.h>

namespace {

const ULONG kBlock = PEAK_LIMITER_BLOCK_FRAMES;
const ULONG kBufferFloats = 2 * PEAK_LIMITER_BLOCK_FRAMES;
const LONG kSlots = 3;

// Release over 10240 samples (1/80 of the gap per block) unless the next rise is to be fast.
const FLOAT kFastRampDivisor = 128.0f;
const FLOAT kSlowRampDivisor = 10240.0f;
// The smallest step, relative to the gain: one unit in the last place of the mantissa.
const FLOAT kMinimumStep = 1.0f / 8388608.0f;

// Samples (frames times channels) a call needs before a wider pass repays saving and restoring
// the extended register state around it.
const ULONG kWidePassMinimumSamples = 2048;

//
// Four frames of one channel: the new samples are stored into the ring block being filled and
// raise the running peak of their lanes (|sample|; a NaN is passed over), and the samples of the
// block read out, times their gains, take their place in the plane. Returns the new peak lanes.
//
FORCEINLINE __m128 LimitFour(PFLOAT Plane, PFLOAT Fill, const FLOAT* Read, __m128 Gains, __m128 Peak,
                             __m128 Magnitude)
{
    const __m128 x = _mm_loadu_ps(Plane);
    _mm_storeu_ps(Fill, x);
    _mm_storeu_ps(Plane, _mm_mul_ps(Gains, _mm_loadu_ps(Read)));
    return _mm_max_ps(_mm_and_ps(x, Magnitude), Peak);
}

// One frame of one channel, the gain in the low lane.
FORCEINLINE __m128 LimitOne(PFLOAT Plane, PFLOAT Fill, const FLOAT* Read, __m128 Gain, __m128 Peak, __m128 Magnitude)
{
    // The other lanes of x are zero, which never raises a peak.
    const __m128 x = _mm_load_ss(Plane);
    _mm_store_ss(Fill, x);
    _mm_store_ss(Plane, _mm_mul_ss(Gain, _mm_load_ss(Read)));
    return _mm_max_ps(_mm_and_ps(x, Magnitude), Peak);
}

//
// One channel over Count frames whose gains are already known.
//
FORCEINLINE void LimitFrames(PFLOAT Plane, PFLOAT Fill, const FLOAT* Read, const FLOAT* Gains, ULONG Count,
                             PFLOAT PeakLanes)
{
    const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
    __m128 peak = _mm_loadu_ps(PeakLanes);
    ULONG i = 0;
    for (; i + 4 <= Count; i += 4) {
        peak = LimitFour(Plane + i, Fill + i, Read + i, _mm_loadu_ps(Gains + i), peak, magnitude);
    }
    for (; i < Count; i++) {
        peak = LimitOne(Plane + i, Fill + i, Read + i, _mm_load_ss(Gains + i), peak, magnitude);
    }
    _mm_storeu_ps(PeakLanes, peak);
}

// The next four gains of a ramp, stopped at the target; Ramp moves on by four steps.
template <bool Rising>
FORCEINLINE __m128 RampFour(__m128& Ramp, __m128 Step, __m128 Target)
{
    return RampClamp<Rising>(RampNextFour<Rising>(Ramp, Step), Target);
}

//
// Every channel over Count frames whose gains come from the shared ramp (*Next is the unclamped
// gain of the first frame, and of the frame after the last on return). The chain of additions
// that produces the gains is bound by its latency and the channels' work by throughput, so the
// gains are produced eight at a time right before the frames that use them: the processor runs
// the next gains' chain beside this stretch's channel work. Channels is a constant, so that every
// channel's pointers and running peak stay in registers.
//
template <bool Rising, ULONG Channels>
void LimitFramesRamped(const PEAK_LIMITER_CHANNEL* Pass, ULONG Count, PFLOAT Next, FLOAT Step, FLOAT Target)
{
    const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
    const __m128 step = _mm_set_ss(Step);
    const __m128 target = _mm_set1_ps(Target);
    __m128 ramp = _mm_set_ss(*Next);
    __m128 peaks[Channels];
    const CPassChannels<Channels> channel(Pass);
    ULONG i = 0;

#pragma GCC unroll 8
    for (ULONG c = 0; c < Channels; c++) {
        peaks[c] = _mm_loadu_ps(Pass[c].PeakLanes);
    }
    for (; i + 8 <= Count; i += 8) {
        const __m128 g0 = RampFour<Rising>(ramp, step, target);
        const __m128 g1 = RampFour<Rising>(ramp, step, target);
#pragma GCC unroll 8
        for (ULONG c = 0; c < Channels; c++) {
            peaks[c] = LimitFour(channel.Plane[c] + i, channel.Fill[c] + i, channel.Read[c] + i, g0, peaks[c], magnitude);
            peaks[c] = LimitFour(channel.Plane[c] + i + 4, channel.Fill[c] + i + 4, channel.Read[c] + i + 4, g1, peaks[c], magnitude);
        }
    }
    for (; i + 4 <= Count; i += 4) {
        const __m128 g = RampFour<Rising>(ramp, step, target);
#pragma GCC unroll 8
        for (ULONG c = 0; c < Channels; c++) {
            peaks[c] = LimitFour(channel.Plane[c] + i, channel.Fill[c] + i, channel.Read[c] + i, g, peaks[c], magnitude);
        }
    }
    for (; i < Count; i++) {
        const __m128 g = RampClamp<Rising>(ramp, target);
        ramp = RampAdvance<Rising>(ramp, step);
#pragma GCC unroll 8
        for (ULONG c = 0; c < Channels; c++) {
            peaks[c] = LimitOne(channel.Plane[c] + i, channel.Fill[c] + i, channel.Read[c] + i, g, peaks[c], magnitude);
        }
    }
#pragma GCC unroll 8
    for (ULONG c = 0; c < Channels; c++) {
        _mm_storeu_ps(Pass[c].PeakLanes, peaks[c]);
    }
    _mm_store_ss(Next, ramp);
}

void FillGains(FLOAT* Gains, FLOAT Gain)
{
    const __m128 gain = _mm_set1_ps(Gain);
    for (ULONG i = 0; i < kBlock; i += 4) {
        _mm_storeu_ps(Gains + i, gain);
    }
}

BOOLEAN SameBits(FLOAT A, FLOAT B)
{
    return RtlEqualMemory(&A, &B, sizeof(FLOAT));
}

} // namespace

void *CPeakLimiter::operator new(size_t Size, POOL_TYPE PoolType, ULONG Tag) noexcept
{
    void *memory = ExAllocatePoolWithTag(PoolType, Size, Tag);
    if (memory) {
        RtlZeroMemory(memory, Size);
    }
    return memory;
}

void CPeakLimiter::operator delete(void *Memory)
{
    if (Memory) {
        ExFreePool(Memory);
    }
}

void CPeakLimiter::operator delete(void *Memory, POOL_TYPE PoolType, ULONG Tag)
{
    UNREFERENCED_PARAMETER(PoolType);
    UNREFERENCED_PARAMETER(Tag);

    operator delete(Memory);
}

CPeakLimiter::CPeakLimiter()
    : m_Slot(0),
      m_Position(0),
      m_MakeupGain(0.0f),
      m_HoldCount(0),
      m_Threshold(1.0f),
      m_DeferredUpdate(0),
      m_FastRamp(1),
      m_BuffersAllocated(0),
      m_WidePath(PeakLimiterPathBaseline),
      m_OwnGains(0),
      m_RampPending(0),
      m_RampChannels(0),
      m_RampNext(0.0f),
      m_RampStep(0.0f),
      m_RampTarget(0.0f),
      m_RampRising(0)
{
    RtlZeroMemory(&m_Format, sizeof(m_Format));
    for (ULONG c = 0; c < PEAK_LIMITER_MAX_CHANNELS; c++) {
        m_InputBuffer[c] = NULL;
        m_OutputBuffer[c] = NULL;
        m_CurrentGain[c] = 1.0f;
        m_TargetGain[c] = 1.0f;
    }
    RtlZeroMemory(m_PeakLanes, sizeof(m_PeakLanes));
    RtlZeroMemory(m_HoldTails, sizeof(m_HoldTails));
    RtlZeroMemory(m_HoldGroup, sizeof(m_HoldGroup));
    RtlZeroMemory(m_HoldHead, sizeof(m_HoldHead));
    RtlZeroMemory(m_RampGains, sizeof(m_RampGains));
}

CPeakLimiter::~CPeakLimiter()
{
    FreeBuffers();
}

//
// Allocates the input and output double buffers of all eight channels. A buffer that is already
// attached (left by an earlier attempt that failed part-way) is kept, not allocated again.
//
int CPeakLimiter::AllocateBuffers()
{
    PAGED_CODE();

    if (m_BuffersAllocated) {
        return 1;
    }
    for (ULONG c = 0; c < PEAK_LIMITER_MAX_CHANNELS; c++) {
        if (m_InputBuffer[c] == NULL) {
            m_InputBuffer[c] = static_cast<PFLOAT>(ExAllocatePoolWithTag(
                NonPagedPoolNxCacheAligned, kBufferFloats * sizeof(FLOAT), PEAK_LIMITER_BUFFER_TAG));
            if (m_InputBuffer[c] == NULL) {
                return 0;
            }
        }
        if (m_OutputBuffer[c] == NULL) {
            m_OutputBuffer[c] = static_cast<PFLOAT>(ExAllocatePoolWithTag(
                NonPagedPoolNxCacheAligned, kBufferFloats * sizeof(FLOAT), PEAK_LIMITER_BUFFER_TAG));
            if (m_OutputBuffer[c] == NULL) {
                return 0;
            }
        }
    }
    m_BuffersAllocated = 1;
    if (ExIsProcessorFeaturePresent(PF_AVX512F_INSTRUCTIONS_AVAILABLE)) {
        m_WidePath = PeakLimiterPathAvx512;
    } else if (ExIsProcessorFeaturePresent(PF_AVX2_INSTRUCTIONS_AVAILABLE)) {
        m_WidePath = PeakLimiterPathAvx2;
    } else {
        m_WidePath = PeakLimiterPathBaseline;
    }
    Reset();
    return 1;
}

void CPeakLimiter::FreeBuffers()
{
    PAGED_CODE();

    for (ULONG c = 0; c < PEAK_LIMITER_MAX_CHANNELS; c++) {
        if (m_InputBuffer[c] != NULL) {
            ExFreePoolWithTag(m_InputBuffer[c], PEAK_LIMITER_BUFFER_TAG);
            m_InputBuffer[c] = NULL;
        }
        if (m_OutputBuffer[c] != NULL) {
            ExFreePoolWithTag(m_OutputBuffer[c], PEAK_LIMITER_BUFFER_TAG);
            m_OutputBuffer[c] = NULL;
        }
    }
    m_BuffersAllocated = 0;
}

void CPeakLimiter::SetDeferredUpdate(LONG Mode)
{
    PAGED_CODE();

    m_DeferredUpdate = Mode;
    m_FastRamp = 1;
}

void CPeakLimiter::SetGain(FLOAT Gain)
{
    PAGED_CODE();

    m_MakeupGain = Gain;
    if (m_DeferredUpdate == 0) {
        m_FastRamp = 1;
    }
}

void CPeakLimiter::SetThreshold(FLOAT Threshold)
{
    PAGED_CODE();

    m_Threshold = Threshold;
    m_FastRamp = 1;
}

void CPeakLimiter::SetFormat(const WAVEFORMATEXTENSIBLE* Format)
{
    Reset();
    if (Format != NULL) {
        RtlCopyMemory(&m_Format, Format, sizeof(m_Format));
    }
}

//
// Empties the delay line and the peak history; the next rise of the gain is fast. The current,
// target and make-up gains and the threshold are kept.
//
void CPeakLimiter::Reset()
{
    if (!m_BuffersAllocated) {
        return;
    }
    FinishRamp();
    for (ULONG c = 0; c < PEAK_LIMITER_MAX_CHANNELS; c++) {
        RtlZeroMemory(m_InputBuffer[c], kBufferFloats * sizeof(FLOAT));
        RtlZeroMemory(m_OutputBuffer[c], kBufferFloats * sizeof(FLOAT));
    }
    RtlZeroMemory(m_PeakLanes, sizeof(m_PeakLanes));
    RtlZeroMemory(m_HoldTails, sizeof(m_HoldTails));
    RtlZeroMemory(m_HoldGroup, sizeof(m_HoldGroup));
    RtlZeroMemory(m_HoldHead, sizeof(m_HoldHead));
    m_FastRamp = 1;
    m_Slot = 0;
    m_Position = 0;
    m_HoldCount = 0;

    // The first block read out is silence.
    m_OwnGains = 0;
    FillGains(m_RampGains, 0.0f);
}

void CPeakLimiter::Flush()
{
    Reset();
}

// The planes processed: the format's channel count, at most the eight the limiter has.
ULONG CPeakLimiter::ChannelCount() const
{
    ULONG channels = m_Format.Format.nChannels;
    return (channels > PEAK_LIMITER_MAX_CHANNELS) ? PEAK_LIMITER_MAX_CHANNELS : channels;
}

// Block Slot (0 to 2) of a channel's ring.
PFLOAT CPeakLimiter::Slot(ULONG Channel, LONG Slot) const
{
    return (Slot < 2) ? m_InputBuffer[Channel] + Slot * kBlock : m_OutputBuffer[Channel];
}

// The gains of a channel whose gain differs from the others' in the block read out.
PFLOAT CPeakLimiter::OwnGains(ULONG Channel) const
{
    return m_OutputBuffer[Channel] + kBlock;
}

// The mask of the extended state the wide pass of Path runs on.
static ULONG64 PathState(PEAK_LIMITER_PATH Path)
{
    switch (Path) {
    case PeakLimiterPathAvx512:
        return XSTATE_MASK_AVX | XSTATE_MASK_AVX512;
    case PeakLimiterPathAvx2:
        return XSTATE_MASK_AVX;
    default:
        return 0;
    }
}

//
// On its own, a call with enough samples to repay it runs every block in the wide form inside
// one save of the register state of its own.
//
void CPeakLimiter::Process(FLOAT** Planes, ULONG Frames)
{
    const ULONG channels = ChannelCount();
    XSTATE_SAVE state;

    if (Frames == 0 || !m_BuffersAllocated) {
        return;
    }
    if (m_WidePath != PeakLimiterPathBaseline && channels != 0 && Frames >= kWidePassMinimumSamples / channels &&
        NT_SUCCESS(KeSaveExtendedProcessorState(PathState(m_WidePath), &state))) {
        Run(Planes, Frames, m_WidePath);
        KeRestoreExtendedProcessorState(&state);
        return;
    }
    Run(Planes, Frames, PeakLimiterPathBaseline);
}

//
// Inside the caller's save of the components Saved: the widest pass they cover, whatever the
// call's size, and no save of its own.
//
void CPeakLimiter::ProcessSaved(FLOAT** Planes, ULONG Frames, ULONG64 Saved)
{
    if (Frames == 0 || !m_BuffersAllocated) {
        return;
    }
    PEAK_LIMITER_PATH path = m_WidePath;
    if ((PathState(path) & ~Saved) != 0) {
        path = PeakLimiterPathBaseline;
    }
    Run(Planes, Frames, path);
}

void CPeakLimiter::Run(FLOAT** Planes, ULONG Frames, PEAK_LIMITER_PATH Path)
{
    PFLOAT planes[PEAK_LIMITER_MAX_CHANNELS];
    const ULONG channels = ChannelCount();

    for (ULONG c = 0; c < channels; c++) {
        planes[c] = Planes[c];
    }
    while (Frames > 0) {
        ULONG n = kBlock - static_cast<ULONG>(m_Position);
        if (n > Frames) {
            n = Frames;
        }
        LimitChunk(planes, channels, n, Path);
        for (ULONG c = 0; c < channels; c++) {
            planes[c] += n;
        }
        Frames -= n;
        m_Position += n;
        if (m_Position == static_cast<LONG>(kBlock)) {
            BlockStep();
            m_Position = 0;
            m_Slot = (m_Slot == kSlots - 1) ? 0 : m_Slot + 1;
        }
    }
}

//
// Frames (at most up to the end of the block) of every channel, from the current position.
//
void CPeakLimiter::LimitChunk(FLOAT* const* Planes, ULONG Channels, ULONG Frames, PEAK_LIMITER_PATH Path)
{
    const ULONG start = static_cast<ULONG>(m_Position);
    const LONG readSlot = (m_Slot == kSlots - 1) ? 0 : m_Slot + 1;
    PEAK_LIMITER_CHANNEL pass[PEAK_LIMITER_MAX_CHANNELS];

    for (ULONG c = 0; c < Channels; c++) {
        pass[c].Plane = Planes[c];
        pass[c].Fill = Slot(c, m_Slot) + start;
        pass[c].Read = Slot(c, readSlot) + start;
        pass[c].Gains = (m_OwnGains ? OwnGains(c) : m_RampGains) + start;
        pass[c].PeakLanes = m_PeakLanes[c];
    }

    if (!m_OwnGains && m_RampPending && Path != PeakLimiterPathBaseline) {
        PEAK_LIMITER_RAMP ramp = {m_RampNext, m_RampStep, m_RampTarget, static_cast<BOOLEAN>(m_RampRising != 0)};
        if (Path == PeakLimiterPathAvx512) {
            PeakLimiterRampedPassAvx512(pass, Channels, Frames, &ramp);
        } else {
            PeakLimiterRampedPassAvx2(pass, Channels, Frames, &ramp);
        }
        m_RampNext = ramp.Next;
    } else if (!m_OwnGains && m_RampPending) {
        WithChannelCount(Channels, [&](auto channels) {
            if (m_RampRising) {
                LimitFramesRamped<true, decltype(channels)::value>(pass, Frames, &m_RampNext, m_RampStep, m_RampTarget);
            } else {
                LimitFramesRamped<false, decltype(channels)::value>(pass, Frames, &m_RampNext, m_RampStep,
                                                                    m_RampTarget);
            }
        });
    } else if (Path == PeakLimiterPathAvx512) {
        PeakLimiterPassAvx512(pass, Channels, Frames);
    } else if (Path == PeakLimiterPathAvx2) {
        PeakLimiterPassAvx2(pass, Channels, Frames);
    } else {
        for (ULONG c = 0; c < Channels; c++) {
            LimitFrames(pass[c].Plane, pass[c].Fill, pass[c].Read, pass[c].Gains, Frames, pass[c].PeakLanes);
        }
    }
}

//
// Runs once per 128 frames, when the block being filled is complete: decides each channel's
// target from that block's peak and the hold window, links the targets, and sets up the gains
// of the previous block, which is read out next.
//
void CPeakLimiter::BlockStep()
{
    DECLSPEC_ALIGN(16) FLOAT peaks[PEAK_LIMITER_MAX_CHANNELS];
    const ULONG channels = ChannelCount();
    const __m128 sign = _mm_set1_ps(-0.0f);

    FinishRamp();

    //
    // Block peak: the largest |sample|. A block whose first sample is a NaN has a NaN peak; any
    // other NaN is passed over.
    //
    _mm_store_ps(peaks, _mm_setzero_ps());
    _mm_store_ps(peaks + 4, _mm_setzero_ps());
    for (ULONG c = 0; c < channels; c++) {
        const __m128 lanes = _mm_loadu_ps(m_PeakLanes[c]);
        __m128 peak = _mm_max_ps(lanes, _mm_movehl_ps(lanes, lanes));
        peak = _mm_max_ss(peak, _mm_shuffle_ps(peak, peak, 1));
        const FLOAT first = Slot(c, m_Slot)[0];
        if (first != first) {
            peak = _mm_andnot_ps(sign, _mm_load_ss(Slot(c, m_Slot)));
        }
        _mm_store_ss(&peaks[c], peak);
        _mm_storeu_ps(m_PeakLanes[c], _mm_setzero_ps());
    }
    HoldTargets(peaks);

    if (channels == 0) {
        return;
    }
    FLOAT linked = m_TargetGain[0];
    for (ULONG c = 1; c < channels; c++) {
        if (m_TargetGain[c] < linked) {
            linked = m_TargetGain[c];
        }
    }
    BlockGains(channels, linked);
    m_FastRamp = 0;
}

//
// Hold and target of all eight channels at once (a channel not processed has no peaks and its
// target is never read). Hold: the current block and the 19 blocks before it (after Reset, blocks
// of silence). Peaks are never negative and a NaN is never larger, so the order in which the
// window is visited does not change the hold; a NaN peak of the current block stays.
//
// The 19 blocks before the current one are the last m_HoldCount blocks of the group being
// filled and the rest of the last complete group, whose tail maximum is kept: two maxima per
// block instead of 19, and 19 once per group.
//
void CPeakLimiter::HoldTargets(const FLOAT* Peaks)
{
    const LONG groupBlocks = PEAK_LIMITER_HOLD_BLOCKS - 1;
    const LONG count = m_HoldCount;
    const __m128 zero = _mm_setzero_ps();
    const __m128 makeup = _mm_set1_ps(m_MakeupGain);
    const __m128 threshold = _mm_set1_ps(m_Threshold);

    for (ULONG half = 0; half < 2; half++) {
        const __m128 peak = _mm_load_ps(Peaks + 4 * half);
        const __m128 head = _mm_loadu_ps(m_HoldHead + 4 * half);
        const __m128 older = _mm_max_ps(_mm_loadu_ps(m_HoldTails[count] + 4 * half), head);
        const __m128 hold = _mm_max_ps(older, peak);
        _mm_storeu_ps(m_HoldGroup[count] + 4 * half, peak);
        _mm_storeu_ps(m_HoldHead + 4 * half, _mm_max_ps(peak, head));

        // Make-up gain while it keeps the hold under the threshold, else what brings it there.
        const __m128 under = _mm_cmpge_ps(threshold, _mm_mul_ps(makeup, hold));
        __m128 target = _mm_or_ps(_mm_and_ps(under, makeup), _mm_andnot_ps(under, _mm_div_ps(threshold, hold)));
        target = _mm_andnot_ps(_mm_cmplt_ps(target, zero), target);
        _mm_storeu_ps(m_TargetGain + 4 * half, target);
    }

    m_HoldCount = count + 1;
    if (m_HoldCount == groupBlocks) {
        // The group is complete: the maxima of its tails, and a new group begins.
        for (ULONG half = 0; half < 2; half++) {
            __m128 tail = zero;
            for (LONG k = groupBlocks - 1; k >= 0; k--) {
                tail = _mm_max_ps(_mm_loadu_ps(m_HoldGroup[k] + 4 * half), tail);
                _mm_storeu_ps(m_HoldTails[k] + 4 * half, tail);
            }
            _mm_storeu_ps(m_HoldHead + 4 * half, zero);
        }
        m_HoldCount = 0;
    }
}

//
// The gains of the block read out next, every channel from its current gain to the linked
// target. Every channel normally starts the block at the same gain, so one ramp serves them
// all; channels whose gains differ get gains of their own.
//
void CPeakLimiter::BlockGains(ULONG Channels, FLOAT Linked)
{
    const FLOAT gain = m_CurrentGain[0];
    BOOLEAN shared = TRUE;
    for (ULONG c = 1; c < Channels; c++) {
        shared = shared && SameBits(m_CurrentGain[c], gain);
    }

    m_OwnGains = !shared;
    if (shared) {
        if (!(Linked > gain) && !(Linked < gain)) {
            FillGains(m_RampGains, gain);
            return;
        }
        // Produced as the block is read out (LimitChunk); the channels' gains move on to the
        // ramp's end when it is complete (FinishRamp).
        StartRamp(gain, Linked, &m_RampStep);
        m_RampNext = gain;
        m_RampTarget = Linked;
        m_RampRising = (Linked > gain);
        m_RampChannels = Channels;
        m_RampPending = 1;
        return;
    }

    // Channels of equal gain share the ramp computed last.
    FLOAT rampStart = 0.0f;
    FLOAT rampEnd = 0.0f;
    PFLOAT ramp = NULL;
    for (ULONG c = 0; c < Channels; c++) {
        const FLOAT current = m_CurrentGain[c];
        const PFLOAT own = OwnGains(c);
        if (!(Linked > current) && !(Linked < current)) {
            FillGains(own, current);
        } else {
            if (ramp == NULL || current != rampStart) {
                rampStart = current;
                ComputeRamp(current, Linked, own, &rampEnd);
                ramp = own;
            } else {
                RtlCopyMemory(own, ramp, kBlock * sizeof(FLOAT));
            }
            m_CurrentGain[c] = rampEnd;
        }
    }
}

//
// The gain of each sample of a block moving from Gain to Target: the first sample gets the
// gain the previous block ended with; the step is fixed at the start of the block from the gap
// (an attack always closes it within the block; a release closes 1/80 of it unless fast) and
// is never smaller than one unit of the gain's last mantissa place; the gain stops at the
// target.
//
// Since the steps all go one way, stopping at the target once is the same as clamping every
// sum of the unclamped ramp, which keeps the clamp out of the chain of additions.
//
void CPeakLimiter::StartRamp(FLOAT Gain, FLOAT Target, FLOAT* Step) const
{
    const FLOAT floor = Gain * kMinimumStep;
    const FLOAT d = (Target > Gain) ? (Target - Gain) / (m_FastRamp ? kFastRampDivisor : kSlowRampDivisor)
                                    : (Gain - Target) / kFastRampDivisor;
    *Step = (d > floor) ? d : floor;
}

// A whole ramp at once, for a channel whose gains are its own.
void CPeakLimiter::ComputeRamp(FLOAT Gain, FLOAT Target, FLOAT* Gains, FLOAT* FinalGain) const
{
    FLOAT ramp = Gain;
    FLOAT step;

    StartRamp(Gain, Target, &step);
    if (Target > Gain) {
        for (ULONG i = 0; i < kBlock; i++) {
            Gains[i] = (ramp < Target) ? ramp : Target;
            ramp = ramp + step;
        }
        *FinalGain = (ramp < Target) ? ramp : Target;
    } else {
        for (ULONG i = 0; i < kBlock; i++) {
            Gains[i] = (ramp > Target) ? ramp : Target;
            ramp = ramp - step;
        }
        *FinalGain = (ramp > Target) ? ramp : Target;
    }
}

//
// Ends the shared ramp of the block read out: the steps of the frames not yet read (none when
// the block is complete, the rest when the limiter is reset part-way), then every linked
// channel's gain is where the ramp ends.
//
void CPeakLimiter::FinishRamp()
{
    if (!m_RampPending) {
        return;
    }
    FLOAT ramp = m_RampNext;
    const FLOAT target = m_RampTarget;
    FLOAT end;
    if (m_RampRising) {
        for (LONG i = m_Position; i < static_cast<LONG>(kBlock); i++) {
            ramp = ramp + m_RampStep;
        }
        end = (ramp < target) ? ramp : target;
    } else {
        for (LONG i = m_Position; i < static_cast<LONG>(kBlock); i++) {
            ramp = ramp - m_RampStep;
        }
        end = (ramp > target) ? ramp : target;
    }
    for (ULONG c = 0; c < m_RampChannels; c++) {
        m_CurrentGain[c] = end;
    }
    m_RampPending = 0;
}
