//
// LinearPhaseIIRAvx.cpp
//
// The zero-phase filter's passes eight channels to an AVX register. Built for AVX alone (never
// FMA, which would round differently); it runs only where the processor has AVX, inside the
// caller's save of the AVX state, and gives the bits of the SSE form.
//
#include "common/ZPR/LinearPhaseIIRLanes.h"

C_ASSERT(AvxLanes::kLanes == IIR_AVX_LANES);

void LinearPhaseLanesAvx(IIR_LANE_SET<IIR_AVX_LANES>* Set, int Len, int Overlap, int Step, float Scale)
{
    RunIirLanes<AvxLanes, 1>(Set, Len, Overlap, Step, Scale);
}
