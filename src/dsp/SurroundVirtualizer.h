//
// SurroundVirtualizer.h
//
// CSurroundVirtualizer: turns 5.1 or 7.1 float planes into stereo for headphones. Each speaker
// pair is split into mid and side and shaped by its own FIR filter, four second-order sections
// and a four-line feedback delay network add a diffuse room, and both outputs are clamped and
// rounded to the 16-bit grid. The network runs on 32-bit floats with one coefficient record per
// rate set (SurroundVirtualizerTables.h): its recursive part sample by sample, its FIRs, mixes
// and output filters over blocks of frames, every output's sums in the same order.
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
// Frames the network runs together: the recursive part frame by frame, then the FIRs, the mixes
// and the output filters across the block's frames.
#define SURROUND_BLOCK_FRAMES 64
#define SURROUND_BLOCK_SIGNALS 25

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
    void Clear();

private:
    void Activate();
    void RunFrames(FLOAT** In, FLOAT** Out, LONG Frames, bool Surround, bool Back);
    void RunRecursive(FLOAT* const* In, LONG Frames, bool Surround, bool Back);
    void RunFirs(LONG Frames);
    void RunOutputs(LONG Frames);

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
    //   FIR lines:   the centre's, and one per speaker pair holding its mid and side inputs
    //                side by side; each twice, once per parity of the time index (the taps sit
    //                at even delays, so a frame reads and writes only its own parity)
    //   output:      per side, the two previous values of its five signals (M1, cc, dl, r6, sl
    //                on the left; M2, cc, dr, r7, sr on the right)
    PFLOAT m_Echo[4];
    LONG m_EchoLength[4];                           // d_k + n
    LONG m_EchoPosition[4];                         // slot of the oldest value, next to write
    PFLOAT m_Sections;
    PFLOAT m_Fir[4][2];                             // centre, front, rear, sides; by parity
    LONG m_FirPosition[4][2];                       // slot of the newest value
    PFLOAT m_History;
    LONG m_Parity;
    LONG m_UsedFloats;

    FLOAT m_Line[SURROUND_STATE_FLOATS];

    // Working space of one block of frames (RunFrames): the per-frame signals the FIRs, mixes
    // and output filters read, and one FIR line laid out newest first behind the block's new
    // values.
    FLOAT m_Signals[SURROUND_BLOCK_SIGNALS][SURROUND_BLOCK_FRAMES];
    FLOAT m_FirHistory[SURROUND_STATE_FLOATS / 2 + 2 * SURROUND_BLOCK_FRAMES];
};
