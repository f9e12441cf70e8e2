//
// ippcore.h: the core domain of the signal-processing primitive library: the processor's
// features and the code path chosen from them, its floating-point modes, and the library's own
// memory.
//
#pragma once

#include <ippdefs.h>

//
// The library holds one code path per processor generation and runs the widest one the
// processor's features allow; every path gives the same results.
//   ippInit                  chooses the path from the processor's features (the first call
//                            that needs a path does so by itself).
//   ippGetCpuFeatures        the processor's features (ippCPUID_* bits) into *pFeaturesMask;
//                            pCpuidInfoRegs (may be NULL) receives eax, ebx, ecx, edx of CPUID
//                            leaf 1.
//   ippSetCpuFeatures        runs the path of the given features instead: they must include
//                            the baseline (MMX, SSE, SSE2) and be features of this processor,
//                            else ippStsCpuNotSupportedErr and nothing changes.
//   ippGetEnabledCpuFeatures the features the path in use was chosen for.
//
IPPAPI(IppStatus, ippInit, (void))
IPPAPI(IppStatus, ippGetCpuFeatures, (Ipp64u* pFeaturesMask, Ipp32u pCpuidInfoRegs[4]))
IPPAPI(IppStatus, ippSetCpuFeatures, (Ipp64u cpuFeatures))
IPPAPI(Ipp64u, ippGetEnabledCpuFeatures, (void))

//
// Flush-to-zero (results that underflow become zero) and denormals-are-zero (denormal operands
// read as zero) modes of the SIMD unit, one control bit each. ippSetFlushToZero also clears the
// underflow exception mask when enabling and returns its previous state through pUMask (may be
// NULL); disabling with a saved mask puts that mask back.
//
IPPAPI(IppStatus, ippSetFlushToZero, (int value, unsigned int* pUMask))
IPPAPI(IppStatus, ippSetDenormAreZeros, (int value))

//
// The library's own allocations (transform specifications, filter states) are taken through
// four hooks that the application sets before the first such object is created:
//   i_malloc(size)             a block of size bytes, or NULL;
//   i_calloc(count, size)      a zeroed block of count x size bytes, or NULL;
//   i_realloc(block, size)     a resized block, or NULL (the old block then stays valid);
//   i_free(block)              releases a block of the three above; NULL is ignored.
// While a hook is not set, the library has no memory: allocations fail with NULL.
//
#ifdef __cplusplus
extern "C" {
#endif
extern void* (*i_malloc)(size_t size);
extern void* (*i_calloc)(size_t count, size_t size);
extern void* (*i_realloc)(void* block, size_t size);
extern void (*i_free)(void* block);
#ifdef __cplusplus
}
#endif

// Allocation and release through the hooks above; length in bytes, at least 1.
IPPAPI(void*, ippMalloc, (int length))
IPPAPI(void, ippFree, (void* ptr))
