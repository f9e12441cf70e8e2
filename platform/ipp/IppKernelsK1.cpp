//
// The AVX-512 code path with the byte permutes of VBMI (this file alone is compiled for them).
//
#include "ipp/IppKernels.h"

#include <immintrin.h>
#include <string.h>

namespace {
#include "ipp/IppKernelBodies.h"
} // namespace

extern const IppKernels g_IppKernelsK1 = IPP_KERNEL_TABLE("k1", kIppStateAvx512);
