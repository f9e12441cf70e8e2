//
// SurroundVirtualizer.h
//
// CSurroundVirtualizer: turns 5.1 or 7.1 float planes into stereo for headphones. Each speaker
// pair is split into mid and side and shaped by its own FIR filter, four second-order sections
// and a four-line feedback delay network add a diffuse room, and both outputs are clamped and
// rounded to the 16-bit grid. The network runs on 32-bit floats with one coefficient record per
// rate set (SurroundVirtualizerTables.h) over blocks of frames: the sections' recursion frame by
// frame, everything else across the block's frames in SSE registers (AVX ones inside the
// caller's save of their state, ProcessSaved), every output's sums in the same order.
//
// Lifetime: the owner allocates the object zero-filled from NonPagedPoolNx under
// SURROUND_VIRTUALIZER_POOL_TAG (new (NonPagedPoolNx, SURROUND_VIRTUALIZER_POOL_TAG)) and calls
// Init. SetFormat only records a request; the next Process applies it. SetFormat, Process and
// Clear are serialised by the owner and may run at DISPATCH_LEVEL; nothing is allocated there and
// no library is called.
//
#pragma once

#include <wdm.h>
#include "util/PoolTag.h"

#define SURROUND_VIRTUALIZER_POOL_TAG POOL_TAG('D', 'o', 'H', 'P')

// Room for the state of the longest record (N = 7155 at 96 kHz).
#define SURROUND_STATE_FLOATS 7156
#define SURROUND_RATE_SETS 18
// Frames the network runs together.
#define SURROUND_BLOCK_FRAMES 64
// Floats in front of a FIR input row of a block: the inputs of the 2 L frames before it (L = 42
// at most, at 96 kHz).
#define SURROUND_FIR_HISTORY 88
// Floats in front of every other row of a block: room for its two values before the block.
#define SURROUND_ROW_HISTORY 4
#define SURROUND_BLOCK_ROWS 44

class CSurroundVirtualizer
{
public:
    static void *operator new(size_t Size, POOL_TYPE PoolType, ULONG Tag) noexcept;
    static void operator delete(void *Memory);
    static void operator delete(void *Memory, POOL_TYPE PoolType, ULONG Tag);

    CSurroundVirtualizer() {}

    void Init();
    // Rate in Hz; Mode is the channel count minus one (5 for 5.1, 7 for 7.1; any other mode
    // feeds silence and the network only rings out).
    void SetFormat(LONG Rate, LONG Mode);
    // Reads the input planes of a frame (0..5, and 6 and 7 in mode 7) before it writes planes 0
    // and 1 of Out, so In and Out may be the same planes. Other planes are left alone.
    void Process(FLOAT** In, FLOAT** Out, LONG Frames);
    // The same, inside the caller's save of the extended register components Saved
    // (XSTATE_MASK_...): the passes across frames run on the widest registers the save covers.
    void ProcessSaved(FLOAT** In, FLOAT** Out, LONG Frames, ULONG64 Saved);
    void Clear();

private:
    void Activate();
    void RunBlock(FLOAT* const* In, FLOAT* const* Out, LONG Frames, bool Surround, bool Back);
    void RunEchoes(LONG Frames);
    void RunSections(LONG Frames);
    void FeedEchoes(LONG Frames);
    void RunFirs(LONG Frames);
    PFLOAT Row(LONG Index) { return m_Rows[Index] + SURROUND_ROW_HISTORY; }

    BOOLEAN m_HasAvx;           // the processor has AVX
    bool m_Wide;                // the call in progress runs on the AVX registers
    LONG m_ActiveRateSet;
    LONG m_ActiveMode;
    LONG m_RequestedRateSet;
    LONG m_RequestedMode;
    LONG m_LineLength;          // N of the active record
    PFLOAT m_LineStart;

    // The active record, taken apart.
    LONG m_Taps;                                    // weights per echo line
    const FLOAT* m_EchoWeights[4];
    const FLOAT* m_C;                               // C0..C35
    const FLOAT* m_FirTaps[7];
    LONG m_FirLength[7];
    const FLOAT* m_T;                               // T0..T62

    // The state line, carved into separate lines for the active record:
    //   echo line k: d_k + n floats of F_k, and n - 1 more that repeat its first floats so
    //                that the n taps read at once are always contiguous
    //   sections:    u(t-1), u(t-2), y(t-1), y(t-2) of each of the four
    //   FIR lines:   per filter, its last 2 L inputs, the oldest first
    //   output:      per side, the two previous values of its five signals (M1, cc, dl, r6, sl
    //                on the left; M2, cc, dr, r7, sr on the right)
    PFLOAT m_Echo[4];
    LONG m_EchoLength[4];                           // d_k + n
    LONG m_EchoPosition[4];                         // slot of the oldest value, next to write
    PFLOAT m_Sections;
    PFLOAT m_Fir[7];
    PFLOAT m_History;
    LONG m_UsedFloats;

    FLOAT m_Line[SURROUND_STATE_FLOATS];

    // Working space of one block of frames (RunBlock): one row per signal, each with room for
    // its values before the block in front, and the FIR input rows with the filters' histories
    // in front.
    FLOAT m_Rows[SURROUND_BLOCK_ROWS][SURROUND_ROW_HISTORY + SURROUND_BLOCK_FRAMES];
    FLOAT m_FirRows[7][SURROUND_FIR_HISTORY + SURROUND_BLOCK_FRAMES];
};
