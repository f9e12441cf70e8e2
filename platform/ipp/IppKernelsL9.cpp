//
// The AVX2 code path of the primitive library (this file alone is compiled for AVX2).
//
#include "ipp/IppKernels.h"

#include <immintrin.h>
#include <string.h>

namespace {
#include "ipp/IppKernelBodies.h"
} // namespace

extern const IppKernels g_IppKernelsL9 = IPP_KERNEL_TABLE("l9", kIppStateAvx);
