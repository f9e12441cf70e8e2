//
// PeakLimiter.cpp
//
// CPeakLimiter: look-ahead peak limiter, eight channels linked, 128-frame blocks, 256-frame
// delay, hold and release, make-up gain.
//
// Double buffers: per channel, the input buffer holds the block being filled (half 1 - m_Half)
// and the previous block (half m_Half); the output buffer holds the block being read out (half
// m_Half) and the block the last block step computed (half 1 - m_Half). A chunk is copied in
// before it is copied out, so the caller's planes serve as both input and output.
//
#include "dsp/PeakLimiter.h"

#include <ipps.h>

namespace {

const ULONG kBlock = PEAK_LIMITER_BLOCK_FRAMES;
const ULONG kBufferFloats = 2 * PEAK_LIMITER_BLOCK_FRAMES;

// Release over 10240 samples (1/80 of the gap per block) unless the next rise is to be fast.
const FLOAT kFastRampDivisor = 128.0f;
const FLOAT kSlowRampDivisor = 10240.0f;
// The smallest step, relative to the gain: one unit in the last place of the mantissa.
const FLOAT kMinimumStep = 1.0f / 8388608.0f;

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
    : m_Half(0),
      m_InputPosition(0),
      m_OutputPosition(0),
      m_MakeupGain(0.0f),
      m_Threshold(1.0f),
      m_HistoryIndex(0),
      m_DeferredUpdate(0),
      m_FastRamp(1),
      m_BuffersAllocated(0)
{
    RtlZeroMemory(&m_Format, sizeof(m_Format));
    for (ULONG c = 0; c < PEAK_LIMITER_MAX_CHANNELS; c++) {
        m_InputBuffer[c] = NULL;
        m_OutputBuffer[c] = NULL;
        m_CurrentGain[c] = 1.0f;
        m_TargetGain[c] = 1.0f;
    }
    RtlZeroMemory(m_PeakHistory, sizeof(m_PeakHistory));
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
                NonPagedPoolNx, kBufferFloats * sizeof(FLOAT), PEAK_LIMITER_BUFFER_TAG));
            if (m_InputBuffer[c] == NULL) {
                return 0;
            }
        }
        if (m_OutputBuffer[c] == NULL) {
            m_OutputBuffer[c] = static_cast<PFLOAT>(ExAllocatePoolWithTag(
                NonPagedPoolNx, kBufferFloats * sizeof(FLOAT), PEAK_LIMITER_BUFFER_TAG));
            if (m_OutputBuffer[c] == NULL) {
                return 0;
            }
        }
    }
    m_BuffersAllocated = 1;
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
    for (ULONG c = 0; c < PEAK_LIMITER_MAX_CHANNELS; c++) {
        ippsZero_32f(m_InputBuffer[c], kBufferFloats);
        ippsZero_32f(m_OutputBuffer[c], kBufferFloats);
    }
    RtlZeroMemory(m_PeakHistory, sizeof(m_PeakHistory));
    m_FastRamp = 1;
    m_Half = 0;
    m_InputPosition = 0;
    m_OutputPosition = 0;
    m_HistoryIndex = 0;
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

void CPeakLimiter::Process(FLOAT** Planes, ULONG Frames)
{
    PFLOAT planes[PEAK_LIMITER_MAX_CHANNELS];
    const ULONG channels = ChannelCount();

    if (Frames == 0 || !m_BuffersAllocated) {
        return;
    }
    for (ULONG c = 0; c < channels; c++) {
        planes[c] = Planes[c];
    }

    ULONG offset = 0;
    while (offset < Frames) {
        ULONG n = kBlock - static_cast<ULONG>(m_InputPosition);
        if (n > Frames - offset) {
            n = Frames - offset;
        }

        const ULONG filling = (1 - m_Half) * kBlock;
        for (ULONG c = 0; c < channels; c++) {
            ippsCopy_32f(planes[c] + offset, m_InputBuffer[c] + filling + m_InputPosition, n);
        }
        m_InputPosition += n;
        if (m_InputPosition == static_cast<LONG>(kBlock)) {
            BlockStep();
            m_InputPosition -= kBlock;
        }

        const ULONG reading = m_Half * kBlock;
        for (ULONG c = 0; c < channels; c++) {
            ippsCopy_32f(m_OutputBuffer[c] + reading + m_OutputPosition, planes[c] + offset, n);
        }
        m_OutputPosition += n;
        if (m_OutputPosition == static_cast<LONG>(kBlock)) {
            m_OutputPosition -= kBlock;
            m_Half = 1 - m_Half;
        }

        offset += n;
    }
}

//
// Runs once per 128 frames, when the block being filled is complete: decides each channel's
// target from that block's peak and the hold window, links the targets, and ramps the previous
// block into the output half that is read out next.
//
void CPeakLimiter::BlockStep()
{
    const ULONG channels = ChannelCount();
    const ULONG completed = (1 - m_Half) * kBlock;
    const ULONG previous = m_Half * kBlock;

    for (ULONG c = 0; c < channels; c++) {
        FLOAT extremes[2];
        ippsMinMax_32f(m_InputBuffer[c] + completed, kBlock, &extremes[0], &extremes[1]);
        ippsAbs_32f_I(extremes, 2);
        const FLOAT peak = (extremes[0] > extremes[1]) ? extremes[0] : extremes[1];

        //
        // Hold: the current block and the 19 blocks before it. The ring slot at the history
        // index still holds the peak of the block 200 blocks back; it is overwritten below and
        // is not part of the window. The window is at most two runs of the ring.
        //
        const PFLOAT history = m_PeakHistory[c];
        const LONG older = PEAK_LIMITER_HOLD_BLOCKS - 1;
        FLOAT hold;
        if (m_HistoryIndex >= older) {
            hold = HoldPeak(history + m_HistoryIndex - older, older, peak);
        } else {
            hold = HoldPeak(history, m_HistoryIndex, peak);
            hold = HoldPeak(history + PEAK_LIMITER_HISTORY_BLOCKS - (older - m_HistoryIndex), older - m_HistoryIndex,
                            hold);
        }
        history[m_HistoryIndex] = peak;

        const FLOAT makeup = m_MakeupGain;
        FLOAT target = (m_Threshold >= makeup * hold) ? makeup : m_Threshold / hold;
        if (target < 0.0f) {
            target = 0.0f;
        }
        m_TargetGain[c] = target;
    }

    m_HistoryIndex++;
    if (m_HistoryIndex == PEAK_LIMITER_HISTORY_BLOCKS) {
        m_HistoryIndex = 0;
    }

    if (channels == 0) {
        return;
    }
    const FLOAT linked = LinkedTarget(channels);

    //
    // Every channel normally starts the block at the same gain, so one ramp serves them all; a
    // channel whose gain differs gets its own.
    //
    FLOAT gains[PEAK_LIMITER_BLOCK_FRAMES];
    FLOAT rampStart = 0.0f;
    FLOAT rampEnd = 0.0f;
    BOOLEAN haveRamp = FALSE;

    for (ULONG c = 0; c < channels; c++) {
        const PFLOAT in = m_InputBuffer[c] + previous;
        const PFLOAT out = m_OutputBuffer[c] + completed;
        const FLOAT gain = m_CurrentGain[c];

        if (!(linked > gain) && !(linked < gain)) {
            ippsMulC_32f(in, gain, out, kBlock);
        } else {
            if (!haveRamp || gain != rampStart) {
                rampStart = gain;
                ComputeRamp(gain, linked, gains, &rampEnd);
                haveRamp = TRUE;
            }
            ippsMul_32f(gains, in, out, kBlock);
            m_CurrentGain[c] = rampEnd;
        }
    }
    m_FastRamp = 0;
}

//
// The largest of Count peaks, or Hold when none is larger. Peaks are never negative, so the
// order of the comparisons does not change the result: four running maxima keep the chain of
// comparisons short. A NaN is never larger, so it is passed over; a NaN Hold stays.
//
FLOAT CPeakLimiter::HoldPeak(const FLOAT* Peaks, LONG Count, FLOAT Hold)
{
    FLOAT a = Hold, b = Hold, c = Hold, d = Hold;
    LONG i = 0;
    for (; i + 4 <= Count; i += 4) {
        a = (Peaks[i] > a) ? Peaks[i] : a;
        b = (Peaks[i + 1] > b) ? Peaks[i + 1] : b;
        c = (Peaks[i + 2] > c) ? Peaks[i + 2] : c;
        d = (Peaks[i + 3] > d) ? Peaks[i + 3] : d;
    }
    for (; i < Count; i++) {
        a = (Peaks[i] > a) ? Peaks[i] : a;
    }
    a = (b > a) ? b : a;
    a = (c > a) ? c : a;
    return (d > a) ? d : a;
}

FLOAT CPeakLimiter::LinkedTarget(ULONG Channels)
{
    FLOAT linked = m_TargetGain[0];
    for (ULONG c = 1; c < Channels; c++) {
        if (m_TargetGain[c] < linked) {
            linked = m_TargetGain[c];
        }
    }
    return linked;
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
void CPeakLimiter::ComputeRamp(FLOAT Gain, FLOAT Target, FLOAT* Gains, FLOAT* FinalGain) const
{
    FLOAT ramp = Gain;
    const FLOAT floor = Gain * kMinimumStep;

    if (Target > Gain) {
        const FLOAT d = (Target - Gain) / (m_FastRamp ? kFastRampDivisor : kSlowRampDivisor);
        const FLOAT step = (d > floor) ? d : floor;
        for (ULONG i = 0; i < kBlock; i++) {
            Gains[i] = (ramp < Target) ? ramp : Target;
            ramp = ramp + step;
        }
        *FinalGain = (ramp < Target) ? ramp : Target;
    } else {
        const FLOAT d = (Gain - Target) / kFastRampDivisor;
        const FLOAT step = (d > floor) ? d : floor;
        for (ULONG i = 0; i < kBlock; i++) {
            Gains[i] = (ramp > Target) ? ramp : Target;
            ramp = ramp - step;
        }
        *FinalGain = (ramp > Target) ? ramp : Target;
    }
}
