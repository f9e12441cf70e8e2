//
// The AVX-512 code path of the primitive library (this file alone is compiled for AVX-512).
//
#include "ipp/IppKernels.h"

#include <immintrin.h>
#include <string.h>

namespace {
#include "ipp/IppKernelBodies.h"
} // namespace

extern const IppKernels g_IppKernelsK0 = IPP_KERNEL_TABLE("k0", kIppStateAvx512);
