//
// LinearPhaseIIR.h
//
// CIirFilter: one third-order IIR low-pass of the rate converters, with the fixed coefficient
// set of its conversion factor (1: cut-off fs/4; 2: cut-off fs/6) and its state.
//
// CLinearPhaseIIR: a block-wise zero-phase low-pass. Each block is filtered forward, then
// backward over the reversed block with the newest 64 samples as run-in, so the magnitude is the
// filter's squared and the phase is zero; the output is delayed by exactly 64 samples. The
// channels of a stream run together (ProcessChannels), each with its own filters, one to a lane
// of a vector register; the backward pass reads the forward result from its end and writes the
// output in place, keeping every factor-th sample and scaling it as the converter asks.
//
// Both live in NonPagedPoolNx ("ZPRP"); they are built at PASSIVE_LEVEL when the engine's
// format is set and run at DISPATCH_LEVEL without allocating.
//
#pragma once

#include "common/ZPR/ZprMemory.h"

#include <ipps.h>

// The largest block a converter takes, in samples.
#define EachChannelSampleCntMax 1024

class CIirFilter : public CZprObject
{
public:
    explicit CIirFilter(int Factor);

    // FALSE when the factor has no coefficient set.
    BOOLEAN HasState() const { return m_HasTaps; }

    // b0, b1, b2, b3, a1, a2, a3, each divided by a0.
    const float* Taps() const { return m_Taps; }
    // The transposed form's delays e, d1, d2 and the last output; zero at first.
    float* State() { return m_State; }

private:
    BOOLEAN m_HasTaps;
    float m_Taps[7];
    float m_State[4];
};

class CLinearPhaseIIR : public CZprObject
{
public:
    explicit CLinearPhaseIIR(int Overlap);
    ~CLinearPhaseIIR();

    NTSTATUS Init(int Factor);
    void Process(float* Out, const float* In, int Len);

    // Count channels of Len samples (1 to 1024) each through its own filter: Out[c][k] takes
    // Scale times sample Step x k of channel c's zero-phase output. A filter without its
    // filters, or a Len out of range, leaves its channel's output alone. Saved: the extended
    // register components (XSTATE_MASK_...) the caller's save covers, for the wider lanes.
    static void ProcessChannels(CLinearPhaseIIR* const* Filters, float* const* Out, const float* const* In, int Count,
                                int Len, int Step, float Scale, ULONG64 Saved);

private:
    void FreeFilters();
    BOOLEAN Ready(int Len) const;

    int m_MaxBlock;
    int m_Capacity;
    int m_Overlap;
    int m_Factor;
    CIirFilter* m_Forward;
    CIirFilter* m_Backward;
    float* m_ForwardBuffer;     // m_Capacity floats: the overlap carried over, then the block
};
