//
// PoolTag.h: pool tags spelled as the four characters a pool dump shows.
//
#pragma once

#include <ntdef.h>

//
// A tag reads in memory order, first character in the lowest byte, so POOL_TAG('L', 'i', 's', 0)
// shows as "Lis" in a dump of the pool.
//
constexpr ULONG POOL_TAG(char a, char b, char c, char d)
{
    return ULONG(UCHAR(a)) | (ULONG(UCHAR(b)) << 8) | (ULONG(UCHAR(c)) << 16) |
           (ULONG(UCHAR(d)) << 24);
}
