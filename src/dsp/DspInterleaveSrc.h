//
// DspInterleaveSrc.h
//
// CDspInterleaveSrc: the format stage of a wave stream. The stream gives it, on every change of
// the format owner, the owner's format as input and its own format as output; SetFormat checks
// both against the formats the stage handles, prints one diagnostic line for the first check
// that fails, and chooses the chain of stages for the pair of rates: the split, then 2:1 or 4:1
// lowering, then 147:160, then 2:1 or 4:1 raising, as the rates need. The stream never runs the
// chain; the stage's observable behaviour is its memory and its lines.
//
// Init and Free at PASSIVE_LEVEL. Reset and SetFormat allocate nothing and run at DISPATCH_LEVEL
// under the stream's lock.
//
#pragma once

#include "dsp/DspSplit.h"
#include "dsp/SrcStage.h"

#define DSP_WORK_BUFFER_BYTES   0x1E000
#define DSP_CHAIN_LENGTH        3

class CDspInterleaveSrc
{
public:
    CDspInterleaveSrc();
    ~CDspInterleaveSrc();

    // The owner allocates the stage zero-filled under its own tag; NULL when the pool is exhausted.
    static void *operator new(size_t Size, POOL_TYPE PoolType, ULONG Tag) noexcept;
    static void operator delete(void *Memory);
    static void operator delete(void *Memory, POOL_TYPE PoolType, ULONG Tag);

    // Creates the stages and the work buffer; FALSE when already initialised or at the first
    // failure (what was created stays for Free).
    BOOLEAN Init();
    VOID Free();
    BOOLEAN Reset();
    BOOLEAN SetFormat(_In_ const WAVEFORMATEXTENSIBLE *Input, _In_ const WAVEFORMATEXTENSIBLE *Output);

    // The stages and the chain, for whoever looks at the choice.
    CDspSplit *Split() const { return m_pSplit; }
    CSrcX2 *X2() const { return m_pX2; }
    CSrcX4 *X4() const { return m_pX4; }
    CSrc147To160 *X147To160() const { return m_p147To160; }
    CSrcStage *ChainStage(ULONG Index) const { return Index < DSP_CHAIN_LENGTH ? m_Chain[Index] : NULL; }

private:
    // A new stage of this class, its buffers initialised; FALSE at any failure, the stage
    // (if created) kept in Stage for Free.
    template <class T> static BOOLEAN CreateStage(T **Stage);
    // The 2:1 or 4:1 stage for a factor of 2 or 4.
    CSrcStage *RateStage(ULONG Factor) const;

    WAVEFORMATEXTENSIBLE m_InputFormat;
    WAVEFORMATEXTENSIBLE m_OutputFormat;
    CDspSplit *m_pSplit;
    CSrcX2 *m_pX2;
    CSrcX4 *m_pX4;
    CSrc147To160 *m_p147To160;
    PUCHAR m_WorkBuffer;
    CSrcStage *m_Chain[DSP_CHAIN_LENGTH];
    BOOLEAN m_Initialised;
};
