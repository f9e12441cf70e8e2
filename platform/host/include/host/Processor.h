//
// host/Processor.h: the simulated machine's processor features as the system reports them.
//
#pragma once

#include <cstdint>

namespace host::processor {

// Processor features the system reports absent from now on although the processor has them, as
// bits (1 << PF_...): PF_AVX2_INSTRUCTIONS_AVAILABLE, PF_AVX512F_INSTRUCTIONS_AVAILABLE and
// PF_AVX_INSTRUCTIONS_AVAILABLE (which takes the extended state of AVX with it), so that code
// choosing a path by them can be run on each; the signal primitives choose their code path again
// from what is left. StartSystem hides none again.
void HideFeatures(uint64_t features);

// KeSaveExtendedProcessorState calls made so far by any thread (whether code took a wide path).
uint64_t ExtendedStateSaves();

} // namespace host::processor
