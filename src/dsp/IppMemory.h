//
// IppMemory.h
//
// The memory of the signal-processing library. The library creates its transform
// specifications and filter states through four callbacks that the driver supplies; they take
// non-paged, non-executable pool with the tag "IPP ". Install them once, before the first such
// object is created.
//
#pragma once

#include <wdm.h>
#include "util/PoolTag.h"

#define IPP_MEMORY_TAG POOL_TAG('I', 'P', 'P', ' ')

EXTERN_C_START

PVOID IppMemoryAllocate(size_t Size);
PVOID IppMemoryAllocateZeroed(size_t Count, size_t Size);
PVOID IppMemoryReallocate(PVOID Block, size_t Size);
VOID IppMemoryFree(PVOID Block);

VOID IppMemoryInstall(VOID);

EXTERN_C_END
