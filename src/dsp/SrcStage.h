//
// SrcStage.h
//
// The stages of the wave stream's format stage. Each stage keeps, for up to eight channels, two
// filter-state buffers and a work buffer of SRC_STAGE_FRAMES floats, and a direction (raising
// or lowering the rate). The rate stages hold FIR states whose sizes the signal-processing
// library gives; the filters start with zero taps.
//
//   CSrcX2        2:1, multi-rate states of 66 taps (up by 2, down by 2)
//   CSrcX4        4:1, multi-rate states of 132 taps (up by 4, down by 4)
//   CSrc147To160  147:160, single-rate states of 20 and 24 taps
//
// Init and Free run at PASSIVE_LEVEL; Reset and SetDirection allocate nothing and may run at
// DISPATCH_LEVEL.
//
#pragma once

#include <wdm.h>
#include <ipps.h>

#include "util/PoolTag.h"

// The stage objects, the channel conversion and the format stage's work buffer.
#define DSP_STAGE_TAG       POOL_TAG('D', 'S', 'P', 'S')
// The per-channel buffers of every stage.
#define SRC_BUFFER_TAG      POOL_TAG('S', 'R', 'C', 'X')

#define DSP_MAX_CHANNELS    8
#define SRC_STAGE_FRAMES    7680

class CSrcStage
{
public:
    CSrcStage();
    virtual ~CSrcStage();

    // Stages come from pool, zero-filled; NULL when the pool is exhausted.
    static void *operator new(size_t Size, POOL_TYPE PoolType, ULONG Tag) noexcept;
    static void operator delete(void *Memory);
    static void operator delete(void *Memory, POOL_TYPE PoolType, ULONG Tag);

    // The bytes of each filter-state buffer of one channel; 0 fails the stage.
    virtual ULONG GetStateSize0() = 0;
    virtual ULONG GetStateSize1() = 0;
    // Filter states and positions back to their initial state.
    virtual VOID Reset();

    // Allocates and initialises every channel's buffers; FALSE at the first failure (what was
    // allocated stays for Free).
    BOOLEAN Init();
    VOID Free();

    VOID SetDirection(BOOLEAN Raise) { m_Raise = Raise; }
    BOOLEAN IsRaising() const { return m_Raise; }
    BOOLEAN IsInitialised() const { return m_Initialised; }

protected:
    // Builds the channel's filter states in its two state buffers.
    virtual BOOLEAN InitStates(ULONG Channel);

    BOOLEAN m_Initialised;
    BOOLEAN m_Raise;
    PUCHAR m_StateBuffer[DSP_MAX_CHANNELS][2];
    IppsFIRState_32f *m_State[DSP_MAX_CHANNELS][2];
    PFLOAT m_Buffer[DSP_MAX_CHANNELS];
    ULONG m_Position;               // frames held in the work buffers
};

//
// A 2:1 or 4:1 stage: one multi-rate state raising by the factor, one lowering by it.
//
class CSrcMultiRate : public CSrcStage
{
public:
    CSrcMultiRate(int Factor, int Taps);

    ULONG GetStateSize0() override;
    ULONG GetStateSize1() override;

protected:
    BOOLEAN InitStates(ULONG Channel) override;

private:
    int m_Factor;
    int m_Taps;
};

class CSrcX2 : public CSrcMultiRate
{
public:
    CSrcX2();
};

class CSrcX4 : public CSrcMultiRate
{
public:
    CSrcX4();
};

class CSrc147To160 : public CSrcStage
{
public:
    ULONG GetStateSize0() override;
    ULONG GetStateSize1() override;

protected:
    BOOLEAN InitStates(ULONG Channel) override;
};
