//
// LinearPhaseIIR.h
//
// CIirFilter: one third-order IIR low-pass state of the rate converters, with the fixed
// coefficient set of its conversion factor (1: cut-off fs/4; 2: cut-off fs/6).
//
// CLinearPhaseIIR: a block-wise zero-phase low-pass. Each block is filtered forward, then
// backward over the reversed block with the newest 64 samples as run-in, so the magnitude is the
// filter's squared and the phase is zero; the output is delayed by exactly 64 samples.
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
    ~CIirFilter();

    // FALSE when no state exists: the factor has no coefficient set or the pool was exhausted.
    BOOLEAN HasState() const { return m_State != NULL; }

    void Process(float* Dst, const float* Src, int Len);

private:
    IppsIIRState_32f* m_State;
    IppStatus m_LastStatus;     // of the last run; kept for the debugger
};

class CLinearPhaseIIR : public CZprObject
{
public:
    explicit CLinearPhaseIIR(int Overlap);
    ~CLinearPhaseIIR();

    NTSTATUS Init(int Factor);
    void Process(float* Out, const float* In, int Len);

private:
    void FreeFilters();

    int m_MaxBlock;
    int m_Capacity;
    int m_Overlap;
    CIirFilter* m_Forward;
    CIirFilter* m_Backward;
    float* m_ForwardBuffer;     // m_Capacity floats each, one allocation
    float* m_ReversedBuffer;
    float* m_BackwardBuffer;
};
