//
// intrin.h: the compiler intrinsics a driver may use. Here, those of the SSE unit's control and
// status register (MXCSR): _mm_getcsr, _mm_setcsr and the mode controls
// _MM_SET_FLUSH_ZERO_MODE, _MM_SET_DENORMALS_ZERO_MODE and _MM_SET_ROUNDING_MODE with their
// _MM_GET_ counterparts, as the compiler publishes them.
//
#pragma once

#include <xmmintrin.h>
#include <pmmintrin.h>
