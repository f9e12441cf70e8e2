//
// The baseline code path of the primitive library: x86-64 with SSE2.
//
#include "ipp/IppKernels.h"

#include <immintrin.h>
#include <string.h>

namespace {
#include "ipp/IppKernelBodies.h"
} // namespace

extern const IppKernels g_IppKernelsPx = IPP_KERNEL_TABLE("px", 0);
