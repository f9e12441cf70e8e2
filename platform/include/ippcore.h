//
// ippcore.h: the core domain of the signal-processing primitive library: the processor's
// floating-point modes and the library's own memory.
//
#pragma once

#include <ippdefs.h>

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
