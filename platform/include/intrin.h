//
// intrin.h: the compiler intrinsics a driver may use, as the compiler publishes them: the SSE
// unit's control and status register (MXCSR: _mm_getcsr, _mm_setcsr and the mode controls
// _MM_SET_FLUSH_ZERO_MODE, _MM_SET_DENORMALS_ZERO_MODE and _MM_SET_ROUNDING_MODE with their
// _MM_GET_ counterparts) and the vector instructions up to AVX-512. An intrinsic beyond the
// baseline compiles only in a function built for it, and runs only where the processor has it
// (ExIsProcessorFeaturePresent) and inside KeSaveExtendedProcessorState /
// KeRestoreExtendedProcessorState.
//
#pragma once

#include <xmmintrin.h>
#include <pmmintrin.h>
#include <immintrin.h>
