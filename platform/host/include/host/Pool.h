//
// host/Pool.h: inspecting the pool and injecting allocation failures.
//
// Tags are written as they read in memory ("URB ", "PcCr", "Lis\0").
//
#pragma once

#include <nt/kernel.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace host::pool {

// The value of a tag that reads `text` in memory (as 'rCcP' does in driver source for "PcCr").
constexpr ULONG Tag(const char (&text)[5])
{
    return (ULONG)(unsigned char)text[0] | (ULONG)(unsigned char)text[1] << 8 |
           (ULONG)(unsigned char)text[2] << 16 | (ULONG)(unsigned char)text[3] << 24;
}
std::string TagText(ULONG tag);  // "URB ", "Lis\0"

// Byte that fills every new block (memory is not zeroed, as on Windows) unless the system's
// options choose another (SystemOptions::poolFill).
constexpr unsigned char kPoisonByte = 0xC5;

struct TagStats {
    ULONG tag;
    uint64_t liveBlocks, liveBytes, peakBytes, totalBlocks;
};
// Every tag allocated under so far, in ascending order of its value.
std::vector<TagStats> Stats();
TagStats StatsOf(ULONG tag);
uint64_t LiveBlocks();

struct BlockInfo {
    void *base;
    size_t size;
    ULONG tag;
    POOL_TYPE type;
    uint64_t sequence;
    bool special;         // on its own shared pages (see SetSpecialTags)
    void *pages;          // special blocks: the first of those pages (a MAP_SHARED mapping that
                          // mremap(pages, 0, pagesLength, MREMAP_MAYMOVE) can map a second time)
    size_t pagesLength;   // special blocks: length of those pages (the guard page not included)
    size_t pageOffset;    // special blocks: offset of base in those pages
};
// The live block containing `address`, if any.
bool FindBlock(const void *address, BlockInfo *info);

// Non-paged blocks of these tags live on their own shared pages placed against a guard page: an
// overrun faults at once and the pages can be mapped twice. The bytes between the block's end and
// the guard page (its alignment) hold a pattern checked when the block is freed. StartSystem sets
// the tags of its options (SystemOptions::specialPoolTags); this replaces them.
void SetSpecialTags(const std::vector<ULONG> &tags);
// Every block, paged ones too, under special pool. A test run turns it on for every system it
// starts with the environment variable USBAUDIO_SPECIAL_POOL=1.
void SetAllSpecial(bool all);
// Special blocks start right after a guard page instead: an underrun faults at once, and an
// overrun is found when the block is freed.
void SetSpecialUnderruns(bool underruns);

//
// Failure injection. The same switch covers every allocator of the stand-in (pool, lookaside
// lists, IRPs, MDLs, work items, threads, callback objects and registrations): each attempt calls
// ShouldFail with its tag (or a pseudo-tag naming the allocator).
//
void FailNth(uint64_t n);                   // the nth attempt from now (1-based)
void FailNthOfTag(ULONG tag, uint64_t n);   // the nth attempt of that tag from now
void FailAllOfTag(ULONG tag);
void FailWithProbability(double p, uint64_t seed);
void ClearFailures();
uint64_t AttemptCount();          // attempts since the last ClearFailures/StartSystem
uint64_t InjectedFailureCount();  // failures injected since then
bool ShouldFail(ULONG tag);

// Objects that must not be freed while they are live (an armed timer, a queued DPC or work item,
// a dispatcher object with waiters): freeing pool that contains one is a bug check.
void TrackLive(const void *object, const char *what);
void UntrackLive(const void *object);

} // namespace host::pool
