//
// SurroundVirtualizerAvx.cpp
//
// The surround virtualizer's FIRs and linear sums eight frames to a register. Built for AVX alone
// (never FMA, which would round differently); it runs only where the processor has AVX, inside a
// save of the AVX state, and gives the same bits as the SSE form in SurroundVirtualizer.cpp.
//
#include "dsp/SurroundVirtualizerPass.h"
#include "dsp/SurroundVirtualizerRows.h"

VOID SurroundFirRowAvx(const FLOAT *Taps, LONG Length, const FLOAT *X, PFLOAT G, LONG Frames4)
{
    FirFrom<AvxLanes>(Taps, Length, X, G, 0, Frames4);
}

VOID SurroundLinearSumAvx(PFLOAT Dst, const FLOAT *const *X, const FLOAT *C, LONG Terms, LONG Frames4)
{
    switch (Terms) {
    case 1:
        LinearSumFrom<AvxLanes, 1>(Dst, X, C, 0, Frames4);
        break;
    case 2:
        LinearSumFrom<AvxLanes, 2>(Dst, X, C, 0, Frames4);
        break;
    case 3:
        LinearSumFrom<AvxLanes, 3>(Dst, X, C, 0, Frames4);
        break;
    case 4:
        LinearSumFrom<AvxLanes, 4>(Dst, X, C, 0, Frames4);
        break;
    case 7:
        LinearSumFrom<AvxLanes, 7>(Dst, X, C, 0, Frames4);
        break;
    case 15:
        LinearSumFrom<AvxLanes, 15>(Dst, X, C, 0, Frames4);
        break;
    default:
        NT_ASSERT(FALSE);
        break;
    }
}
