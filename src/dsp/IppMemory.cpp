//
// IppMemory.cpp
//
// The four memory callbacks of the signal-processing library.
//
#include "dsp/IppMemory.h"

#include <ippcore.h>

EXTERN_C_START

PVOID IppMemoryAllocate(size_t Size)
{
    return ExAllocatePoolWithTag(NonPagedPoolNx, Size, IPP_MEMORY_TAG);
}

//
// Count x Size bytes, zeroed; NULL when the product does not fit in a size_t.
//
PVOID IppMemoryAllocateZeroed(size_t Count, size_t Size)
{
    if (Size != 0 && Count > ((size_t)-1) / Size) {
        return NULL;
    }
    PVOID block = ExAllocatePoolWithTag(NonPagedPoolNx, Count * Size, IPP_MEMORY_TAG);
    if (block != NULL) {
        RtlZeroMemory(block, Count * Size);
    }
    return block;
}

//
// The library never needs to resize its objects: no memory, and the block stays as it was.
//
PVOID IppMemoryReallocate(PVOID Block, size_t Size)
{
    UNREFERENCED_PARAMETER(Block);
    UNREFERENCED_PARAMETER(Size);
    return NULL;
}

VOID IppMemoryFree(PVOID Block)
{
    if (Block != NULL) {
        ExFreePoolWithTag(Block, IPP_MEMORY_TAG);
    }
}

VOID IppMemoryInstall(VOID)
{
    i_malloc = IppMemoryAllocate;
    i_calloc = IppMemoryAllocateZeroed;
    i_realloc = IppMemoryReallocate;
    i_free = IppMemoryFree;
}

EXTERN_C_END
