//
// ZprMemory.h
//
// Pool tags of the ZPR headphone engine and the allocation its objects share: NonPagedPoolNx,
// zero-filled, so that a constructor finds every pointer null.
//
#pragma once

#include <wdm.h>
#include "util/PoolTag.h"

// The engine, its converters, filters and buffers.
#define ZPR_POOL_TAG POOL_TAG('Z', 'P', 'R', 'P')
// The two blocks of a filter change's crossfade.
#define HFIR_POOL_TAG POOL_TAG('H', 'F', 'I', 'R')

PVOID ZprAllocate(SIZE_T Bytes, ULONG Tag);
VOID ZprFree(PVOID Block, ULONG Tag);

//
// Base of the engine's pool objects: `new (NonPagedPoolNx, ZPR_POOL_TAG) CFoo(...)` gives NULL
// when the pool is exhausted, and delete gives the block back.
//
class CZprObject
{
public:
    static void* operator new(size_t Size, POOL_TYPE PoolType, ULONG Tag) noexcept;
    static void operator delete(void* Memory);
    static void operator delete(void* Memory, POOL_TYPE PoolType, ULONG Tag);
};
