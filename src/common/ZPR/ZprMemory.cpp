//
// ZprMemory.cpp
//
// The pool allocations of the ZPR headphone engine.
//
#include "common/ZPR/ZprMemory.h"

// Hands out zero-filled pool blocks, for raw buffers and for CZprObject instances alike, so that
// constructors find every pointer null. Failed allocations give NULL, and both release paths skip
// NULL.
PVOID ZprAllocate(SIZE_T Bytes, ULONG Tag)
{
    PVOID block = ExAllocatePoolWithTag(NonPagedPoolNx, Bytes, Tag);
    if (block != NULL) {
        RtlZeroMemory(block, Bytes);
    }
    return block;
}

VOID ZprFree(PVOID Block, ULONG Tag)
{
    if (Block != NULL) {
        ExFreePoolWithTag(Block, Tag);
    }
}

void* CZprObject::operator new(size_t Size, POOL_TYPE PoolType, ULONG Tag) noexcept
{
    void* memory = ExAllocatePoolWithTag(PoolType, Size, Tag);
    if (memory != NULL) {
        RtlZeroMemory(memory, Size);
    }
    return memory;
}

void CZprObject::operator delete(void* Memory)
{
    if (Memory != NULL) {
        // ExFreePool takes no tag, so an object is freed here whatever pool type and tag created
        // it.
        ExFreePool(Memory);
    }
}

void CZprObject::operator delete(void* Memory, POOL_TYPE PoolType, ULONG Tag)
{
    UNREFERENCED_PARAMETER(PoolType);
    UNREFERENCED_PARAMETER(Tag);
    operator delete(Memory);
}
