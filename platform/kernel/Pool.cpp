//
// Pool. Every block is accounted to its tag; new blocks are filled with a poison byte (never
// zeroed); freeing with another tag, freeing twice, or freeing memory that holds an armed timer,
// a queued DPC or work item, or an object threads wait on, is a bug check. Blocks of the tags a
// system asks for (none unless asked, as with the verifier) live on their own pages against a
// guard page ("special pool"); the I/O manager maps those pages a second time into simulated
// user processes.
//
// Overruns: an ordinary block always has a few bytes of slack after the caller's size (at least
// one, up to its alignment). Under AddressSanitizer the slack is poisoned while the block lives,
// so the first byte written past the end is reported at once; otherwise it holds a canary that
// is checked when the block is freed and by the leak report. A special-pool block ends against
// its guard page but for its alignment; the bytes between its end and the guard page hold a
// pattern checked when it is freed, so an overrun of any size is found. As an option a special
// block starts right after a guard page instead, which catches underruns.
//
// A freed special block keeps the freed pattern in its pages while they wait in a quarantine, as
// the system's special pool delays the reuse of its addresses; when they leave it the pattern is
// checked, so a write after the free is found, and only then are the pages given out again (to a
// block of as many pages). Reusing them spares mapping, protecting and unmapping pages for every
// block: each such change makes every processor running the process flush its TLB, which under
// special pool for every block cost many times the code under test.
//
#include "Internal.h"
#include "SpareNodes.h"

#include <host/Pool.h>
#include <host/System.h>

#include <algorithm>
#include <execinfo.h>
#include <cstdlib>
#include <cstring>
#include <map>
#include <pthread.h>
#include <random>
#include <set>
#include <sys/mman.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#define POOL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define POOL_ASAN 1
#endif
#endif
#ifdef POOL_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace {

struct PoolBlock {
    size_t size;
    ULONG tag;
    POOL_TYPE type;
    uint64_t sequence;
    const void *caller;
    const void *callersCaller;  // shown too: the caller is often an operator new
    bool special;
    void *mapping;         // special: start of the data pages
    size_t mappingLength;  // special: length of the data pages
    void *reserve;         // special: the data pages and their guard page
    size_t reserveLength;
    size_t slackEnd;       // offset from the block of the end of its checked slack
};

std::mutex g_poolLock;
std::map<uintptr_t, PoolBlock> g_blocks;  // by address
kern::SpareNodes<std::map<uintptr_t, PoolBlock>> g_spareRecords;  // of freed blocks
std::map<ULONG, host::pool::TagStats> g_stats;
uint64_t g_sequence = 0;

// Objects that live in pool blocks while the kernel uses them (armed timers, queued DPCs,
// dispatcher objects with waiting threads), by address: a sorted array, so that tracking one costs
// no allocation once the array has grown to the most ever tracked at once.
struct LiveObject {
    uintptr_t address;
    const char *what;
};
std::mutex g_liveLock;
std::vector<LiveObject> g_live;

// The first tracked object at `address` or above (lock held).
std::vector<LiveObject>::iterator LiveFrom(uintptr_t address)
{
    return std::lower_bound(g_live.begin(), g_live.end(), address,
                            [](const LiveObject &live, uintptr_t a) { return live.address < a; });
}

// Failure injection.
struct Injection {
    uint64_t failNth = 0;
    std::map<ULONG, uint64_t> failNthOfTag;
    std::map<ULONG, uint64_t> attemptsOfTag;
    std::set<ULONG> failAllOfTag;
    double probability = 0;
    std::mt19937_64 random;
    uint64_t attempts = 0;
    uint64_t injected = 0;
};
Injection g_injection;

std::set<ULONG> g_specialTags;
bool g_allSpecial = false;
bool g_specialUnderruns = false;

constexpr unsigned char kFreedByte = 0xDF;
// What fills the slack after an ordinary block, and the rest of a special block's last page.
constexpr unsigned char kSlackByte = 0xA7;

// The switch of a test run that puts every block under special pool.
bool SpecialPoolSwitch()
{
    const char *value = getenv("USBAUDIO_SPECIAL_POOL");
    return value != nullptr && *value != '\0' && strcmp(value, "0") != 0;
}

bool IsPaged(POOL_TYPE type) { return (type & 1) != 0 && type != NonPagedPoolMustSucceed; }
bool IsCacheAligned(POOL_TYPE type) { return (type & 4) != 0; }

std::string TagName(ULONG tag) { return "'" + host::pool::TagText(tag) + "'"; }

// The pages of one special block: its data pages, and the reservation that holds them beside
// their guard page. While quarantined: the freed block in them, which holds the freed pattern.
struct SpecialPages {
    void *data;
    size_t dataLength;
    void *reserve;
    size_t reserveLength;
    bool underrun;
    uintptr_t freed;
    size_t freedSize;
    ULONG freedTag;
    const void *freedBy;
};

// Freed special blocks, oldest first; past the quarantine their pages wait for reuse by the
// number of data pages and the side of the guard page.
constexpr size_t kQuarantinedBlocks = 1024;
constexpr size_t kReusableBlocks = 4096;
std::mutex g_specialPagesLock;
// A ring of kQuarantinedBlocks entries, made at the first free: a block's way through the
// quarantine takes nothing from the host's heap, so that one test or input gives back what it took.
std::vector<SpecialPages> g_quarantine;
size_t g_quarantineOldest = 0;
size_t g_quarantined = 0;
std::multimap<std::pair<size_t, bool>, SpecialPages> g_reusable;

bool TakeReusablePages(size_t dataLength, bool underrun, SpecialPages &pages)
{
    std::lock_guard<std::mutex> guard(g_specialPagesLock);
    auto it = g_reusable.find({dataLength, underrun});
    if (it == g_reusable.end()) {
        return false;
    }
    pages = it->second;
    g_reusable.erase(it);
    return true;
}

bool MapSpecialPages(size_t dataLength, bool underrun, SpecialPages &pages)
{
    size_t page = (size_t)sysconf(_SC_PAGESIZE);
    size_t length = dataLength + page;
    // Reserve data pages plus a guard page, then map shared pages over the data pages: the guard
    // page after them, or before them when underruns are looked for.
    void *reserve = mmap(nullptr, length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (reserve == MAP_FAILED) {
        return false;
    }
    void *want = underrun ? (char *)reserve + page : reserve;
    void *data = mmap(want, dataLength, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    if (data == MAP_FAILED) {
        munmap(reserve, length);
        return false;
    }
    pages = SpecialPages{data, dataLength, reserve, length, underrun, 0, 0, 0, nullptr};
    return true;
}

void *AllocateSpecial(size_t size, size_t alignment, bool underrun, PoolBlock &block)
{
    size_t page = (size_t)sysconf(_SC_PAGESIZE);
    size_t dataPages = (size + page - 1) / page;
    if (dataPages == 0) {
        dataPages = 1;
    }
    SpecialPages pages;
    if (!TakeReusablePages(dataPages * page, underrun, pages) && !MapSpecialPages(dataPages * page, underrun, pages)) {
        return nullptr;
    }
    // The block starts at the first data page, or ends at the guard page but for its alignment.
    uintptr_t end = (uintptr_t)pages.data + pages.dataLength;
    uintptr_t start = underrun ? (uintptr_t)pages.data : (end - size) & ~(uintptr_t)(alignment - 1);
    block.special = true;
    block.mapping = pages.data;
    block.mappingLength = pages.dataLength;
    block.reserve = pages.reserve;
    block.reserveLength = pages.reserveLength;
    block.slackEnd = end - start;
    return (void *)start;
}

// A freed special block's pages, which hold the freed pattern: quarantined, then reusable.
void QuarantineSpecialPages(uintptr_t address, const PoolBlock &block, const void *caller)
{
    SpecialPages pages{block.mapping, block.mappingLength, block.reserve, block.reserveLength,
                       block.reserve != block.mapping, address, block.size, block.tag, caller};
    SpecialPages released;
    {
        std::lock_guard<std::mutex> guard(g_specialPagesLock);
        if (g_quarantine.empty()) {
            g_quarantine.resize(kQuarantinedBlocks);
        }
        if (g_quarantined < kQuarantinedBlocks) {
            g_quarantine[(g_quarantineOldest + g_quarantined++) % kQuarantinedBlocks] = pages;
            return;
        }
        released = g_quarantine[g_quarantineOldest];
        g_quarantine[g_quarantineOldest] = pages;
        g_quarantineOldest = (g_quarantineOldest + 1) % kQuarantinedBlocks;
    }
    const unsigned char *p = (const unsigned char *)released.freed;
    for (size_t i = 0; i < released.freedSize; i++) {
        if (p[i] != kFreedByte) {
            kern::BugCheck("SPECIAL_POOL_DETECTED_MEMORY_CORRUPTION",
                           kern::Format("block %p of tag %s (%zu bytes) was written after it was freed (byte +%zu), "
                                        "freed at %s",
                                        (void *)released.freed, TagName(released.freedTag).c_str(),
                                        released.freedSize, i,
                                        host::verifier::DescribeAddress(released.freedBy).c_str()),
                           caller);
        }
    }
    {
        std::lock_guard<std::mutex> guard(g_specialPagesLock);
        if (g_reusable.size() < kReusableBlocks) {
            g_reusable.emplace(std::make_pair(released.dataLength, released.underrun), released);
            return;
        }
    }
    munmap(released.reserve, released.reserveLength);
}

// The first byte of the block's slack that is not as it was filled, or slackEnd.
size_t FirstBrokenSlackByte(uintptr_t address, const PoolBlock &block)
{
    const unsigned char *p = (const unsigned char *)address;
    for (size_t i = block.size; i < block.slackEnd; i++) {
        if (p[i] != kSlackByte) {
            return i;
        }
    }
    return block.slackEnd;
}

std::string DescribeBlock(uintptr_t address, const PoolBlock &block)
{
    std::string text = kern::Format("block %p of tag %s (%zu bytes), allocated at %s", (void *)address,
                                    TagName(block.tag).c_str(), block.size,
                                    host::verifier::DescribeAddress(block.caller).c_str());
    if (block.callersCaller) {
        text += ", called from " + host::verifier::DescribeAddress(block.callersCaller);
    }
    return text;
}

// How the slack of a block whose bytes from `broken` on are not as they were filled reads.
std::string DescribeOverrun(uintptr_t address, const PoolBlock &block, size_t broken)
{
    size_t last = broken;
    const unsigned char *p = (const unsigned char *)address;
    for (size_t i = broken; i < block.slackEnd; i++) {
        if (p[i] != kSlackByte) {
            last = i;
        }
    }
    return kern::Format("written past its end: bytes +%zu to +%zu after it changed; ", broken - block.size,
                        last - block.size) +
           DescribeBlock(address, block);
}

void ReleaseBlock(void *p, const PoolBlock &block, const void *caller)
{
    if (block.special) {
        QuarantineSpecialPages((uintptr_t)p, block, caller);
    } else {
        free(p);
    }
}

void PoisonSlack(void *p, const PoolBlock &block)
{
#ifdef POOL_ASAN
    if (!block.special) {
        ASAN_POISON_MEMORY_REGION((char *)p + block.size, block.slackEnd - block.size);
    }
#endif
}

void UnpoisonSlack(void *p, const PoolBlock &block)
{
#ifdef POOL_ASAN
    if (!block.special) {
        ASAN_UNPOISON_MEMORY_REGION((char *)p + block.size, block.slackEnd - block.size);
    }
#endif
}

#ifdef USBAUDIO_FRAME_POINTERS
// Whether a frame record (the caller's frame pointer, then the return address) lies within this
// thread's stack.
bool OnThisStack(const uintptr_t *frame)
{
    static thread_local uintptr_t low, high;
    if (high == 0) {
        pthread_attr_t attributes;
        void *base;
        size_t size;
        if (pthread_getattr_np(pthread_self(), &attributes) != 0) {
            return false;
        }
        if (pthread_attr_getstack(&attributes, &base, &size) == 0) {
            low = (uintptr_t)base;
            high = low + size;
        }
        pthread_attr_destroy(&attributes);
    }
    const uintptr_t at = (uintptr_t)frame;
    return at % sizeof(uintptr_t) == 0 && at >= low && high - at >= 2 * sizeof(uintptr_t);
}

// The return address one frame above `caller`, when the stack shows it. Every frame of this build
// keeps its frame pointer, so the chain of frame records is followed up from here (unwinding
// through the unwind tables would cost every allocation far more).
const void *CallerOf(const void *caller)
{
    const uintptr_t *frame = (const uintptr_t *)__builtin_frame_address(0);
    for (int depth = 0; depth < 8 && OnThisStack(frame); depth++) {
        const uintptr_t *next = (const uintptr_t *)frame[0];
        if ((const void *)frame[1] == caller) {
            return next > frame && OnThisStack(next) ? (const void *)next[1] : nullptr;
        }
        if (next <= frame) {
            break;
        }
        frame = next;
    }
    return nullptr;
}
#else
// The return address one frame above `caller`, when the stack shows it.
const void *CallerOf(const void *caller)
{
    void *frames[8];
    int n = backtrace(frames, 8);
    for (int i = 0; i + 1 < n; i++) {
        if (frames[i] == caller) {
            return frames[i + 1];
        }
    }
    return nullptr;
}
#endif

void *Allocate(POOL_TYPE type, SIZE_T size, ULONG tag, const void *caller)
{
    host::verifier::CheckIrql(IsPaged(type) ? APC_LEVEL : DISPATCH_LEVEL,
                              IsPaged(type) ? "ExAllocatePoolWithTag (paged pool)" : "ExAllocatePoolWithTag",
                              caller);
    if (tag == 0) {
        kern::BugCheck("BAD_POOL_CALLER", "ExAllocatePoolWithTag with the tag 0", caller);
    }
    if (host::pool::ShouldFail(tag)) {
        return nullptr;
    }
    size_t alignment = IsCacheAligned(type) ? 64 : 16;
    PoolBlock block{size, tag, type, 0, caller, CallerOf(caller), false, nullptr, 0, nullptr, 0, 0};
    bool special;
    bool underrun;
    {
        std::lock_guard<std::mutex> guard(g_poolLock);
        special = g_allSpecial || (!IsPaged(type) && g_specialTags.count(tag));
        underrun = g_specialUnderruns;
    }
    // At least one byte of slack after the caller's size.
    size_t rounded = (size + alignment) / alignment * alignment;
    void *p = special ? AllocateSpecial(size, alignment, underrun, block) : aligned_alloc(alignment, rounded);
    if (!p) {
        return nullptr;
    }
    if (!special) {
        block.slackEnd = rounded;
    }
    memset(p, host::CurrentOptions().poolFill, size);
    memset((char *)p + size, kSlackByte, block.slackEnd - size);
    PoisonSlack(p, block);
    std::lock_guard<std::mutex> guard(g_poolLock);
    block.sequence = ++g_sequence;
    g_spareRecords.Insert(g_blocks, (uintptr_t)p, block);
    host::pool::TagStats &s = g_stats[tag];
    s.tag = tag;
    s.liveBlocks++;
    s.liveBytes += size;
    s.totalBlocks++;
    s.peakBytes = std::max(s.peakBytes, s.liveBytes);
    return p;
}

void CheckNothingLive(uintptr_t begin, size_t size, const void *caller)
{
    std::lock_guard<std::mutex> guard(g_liveLock);
    auto it = LiveFrom(begin);
    if (it != g_live.end() && it->address < begin + size) {
        kern::BugCheck("DRIVER_VERIFIER_DETECTED_VIOLATION",
                       kern::Format("freeing pool block %p (%zu bytes) that contains a %s at %p", (void *)begin, size,
                                    it->what, (void *)it->address),
                       caller);
    }
}

void Free(PVOID p, ULONG tag, bool checkTag, const void *caller)
{
    if (!p) {
        kern::BugCheck("BAD_POOL_CALLER", "ExFreePool(NULL)", caller);
    }
    PoolBlock block;
    {
        std::lock_guard<std::mutex> guard(g_poolLock);
        auto it = g_blocks.find((uintptr_t)p);
        if (it == g_blocks.end()) {
            kern::BugCheck("BAD_POOL_CALLER",
                           kern::Format("freeing %p, which is not a live pool block (freed twice, or never "
                                        "allocated)",
                                        p),
                           caller);
        }
        block = it->second;
        if (checkTag && tag != block.tag) {
            kern::BugCheck("BAD_POOL_CALLER",
                           kern::Format("block %p of tag %s freed with the tag %s", p, TagName(block.tag).c_str(),
                                        TagName(tag).c_str()),
                           caller);
        }
    }
    host::verifier::CheckIrql(IsPaged(block.type) ? APC_LEVEL : DISPATCH_LEVEL,
                              IsPaged(block.type) ? "ExFreePool (paged pool)" : "ExFreePool", caller);
    CheckNothingLive((uintptr_t)p, block.size, caller);
    UnpoisonSlack(p, block);
    size_t broken = FirstBrokenSlackByte((uintptr_t)p, block);
    if (broken != block.slackEnd) {
        kern::BugCheck(block.special ? "SPECIAL_POOL_DETECTED_MEMORY_CORRUPTION" : "BAD_POOL_HEADER",
                       "freeing a block " + DescribeOverrun((uintptr_t)p, block, broken), caller);
    }
    {
        std::lock_guard<std::mutex> guard(g_poolLock);
        g_spareRecords.Keep(g_blocks.extract((uintptr_t)p));
        host::pool::TagStats &s = g_stats[block.tag];
        s.liveBlocks--;
        s.liveBytes -= block.size;
    }
    memset(p, kFreedByte, block.size);
    ReleaseBlock(p, block, caller);
}

} // namespace

namespace kern {

bool IsTrackedLive(const void *object)
{
    std::lock_guard<std::mutex> guard(g_liveLock);
    auto it = LiveFrom((uintptr_t)object);
    return it != g_live.end() && it->address == (uintptr_t)object;
}

void ResetPool()
{
    {
        std::lock_guard<std::mutex> guard(g_poolLock);
        g_stats.clear();
        g_sequence = 0;
        const std::vector<ULONG> &tags = host::CurrentOptions().specialPoolTags;
        g_specialTags = std::set<ULONG>(tags.begin(), tags.end());
        g_allSpecial = SpecialPoolSwitch();
        g_specialUnderruns = false;
    }
    host::pool::ClearFailures();
    std::lock_guard<std::mutex> guard(g_liveLock);
    g_live.clear();
}

void ReportPoolLeaks()
{
    std::map<ULONG, std::vector<std::pair<uint64_t, PoolBlock>>> byTag;
    {
        std::lock_guard<std::mutex> guard(g_poolLock);
        for (auto &b : g_blocks) {
            byTag[b.second.tag].push_back({b.first, b.second});
        }
    }
    // A block left behind may have been overrun too.
    for (auto &entry : byTag) {
        for (auto &b : entry.second) {
            UnpoisonSlack((void *)b.first, b.second);
            size_t broken = FirstBrokenSlackByte(b.first, b.second);
            PoisonSlack((void *)b.first, b.second);
            if (broken != b.second.slackEnd) {
                host::verifier::Report(host::verifier::kPoolCorruption,
                                       "pool block " + DescribeOverrun(b.first, b.second, broken));
            }
        }
    }
    for (auto &entry : byTag) {
        auto &blocks = entry.second;
        std::sort(blocks.begin(), blocks.end(),
                  [](auto &a, auto &b) { return a.second.sequence < b.second.sequence; });
        size_t bytes = 0;
        std::string list;
        for (size_t i = 0; i < blocks.size(); i++) {
            bytes += blocks[i].second.size;
            if (i < 8) {
                const PoolBlock &b = blocks[i].second;
                list += Format("\n    #%llu: %zu bytes at %p, allocated at %s", (unsigned long long)b.sequence, b.size,
                               (void *)blocks[i].first, host::verifier::DescribeAddress(b.caller).c_str());
                if (b.callersCaller) {
                    list += ", called from " + host::verifier::DescribeAddress(b.callersCaller);
                }
            }
        }
        if (blocks.size() > 8) {
            list += Format("\n    ... and %zu more", blocks.size() - 8);
        }
        host::verifier::Report(host::verifier::kPoolLeak,
                               Format("pool leak: %zu block(s) of tag %s (%zu bytes) not freed:", blocks.size(),
                                      TagName(entry.first).c_str(), bytes) +
                                   list);
    }
}

void FreeAllPool()
{
    std::map<uintptr_t, PoolBlock> blocks;
    {
        std::lock_guard<std::mutex> guard(g_poolLock);
        blocks.swap(g_blocks);
    }
    for (auto &b : blocks) {
        UnpoisonSlack((void *)b.first, b.second);
        memset((void *)b.first, kFreedByte, b.second.size);
        ReleaseBlock((void *)b.first, b.second, nullptr);
    }
    std::lock_guard<std::mutex> guard(g_liveLock);
    g_live.clear();
}

} // namespace kern

namespace host::pool {

std::string TagText(ULONG tag)
{
    std::string text;
    for (int i = 0; i < 4; i++) {
        unsigned char c = (unsigned char)(tag >> (8 * i));
        if (c == 0) {
            text += "\\0";
        } else if (c >= 0x20 && c < 0x7F) {
            text += (char)c;
        } else {
            text += kern::Format("\\x%02X", c);
        }
    }
    return text;
}

std::vector<TagStats> Stats()
{
    std::lock_guard<std::mutex> guard(g_poolLock);
    std::vector<TagStats> stats;
    for (auto &s : g_stats) {
        stats.push_back(s.second);
    }
    return stats;
}

TagStats StatsOf(ULONG tag)
{
    std::lock_guard<std::mutex> guard(g_poolLock);
    auto it = g_stats.find(tag);
    return it == g_stats.end() ? TagStats{tag, 0, 0, 0, 0} : it->second;
}

uint64_t LiveBlocks()
{
    std::lock_guard<std::mutex> guard(g_poolLock);
    return g_blocks.size();
}

bool FindBlock(const void *address, BlockInfo *info)
{
    std::lock_guard<std::mutex> guard(g_poolLock);
    auto it = g_blocks.upper_bound((uintptr_t)address);
    if (it == g_blocks.begin()) {
        return false;
    }
    --it;
    const PoolBlock &b = it->second;
    if ((uintptr_t)address >= it->first + (b.size ? b.size : 1)) {
        return false;
    }
    info->base = (void *)it->first;
    info->size = b.size;
    info->tag = b.tag;
    info->type = b.type;
    info->sequence = b.sequence;
    info->special = b.special;
    info->pages = b.special ? b.mapping : nullptr;
    info->pagesLength = b.special ? b.mappingLength : 0;
    info->pageOffset = b.special ? it->first - (uintptr_t)b.mapping : 0;
    return true;
}

void SetSpecialTags(const std::vector<ULONG> &tags)
{
    std::lock_guard<std::mutex> guard(g_poolLock);
    g_specialTags = std::set<ULONG>(tags.begin(), tags.end());
}

void SetAllSpecial(bool all)
{
    std::lock_guard<std::mutex> guard(g_poolLock);
    g_allSpecial = all;
}

void SetSpecialUnderruns(bool underruns)
{
    std::lock_guard<std::mutex> guard(g_poolLock);
    g_specialUnderruns = underruns;
}

void FailNth(uint64_t n)
{
    std::lock_guard<std::mutex> guard(g_poolLock);
    g_injection.failNth = g_injection.attempts + n;
}

void FailNthOfTag(ULONG tag, uint64_t n)
{
    std::lock_guard<std::mutex> guard(g_poolLock);
    g_injection.failNthOfTag[tag] = g_injection.attemptsOfTag[tag] + n;
}

void FailAllOfTag(ULONG tag)
{
    std::lock_guard<std::mutex> guard(g_poolLock);
    g_injection.failAllOfTag.insert(tag);
}

void FailWithProbability(double p, uint64_t seed)
{
    std::lock_guard<std::mutex> guard(g_poolLock);
    g_injection.probability = p;
    g_injection.random.seed(seed);
}

void ClearFailures()
{
    std::lock_guard<std::mutex> guard(g_poolLock);
    g_injection = Injection();
}

uint64_t AttemptCount()
{
    std::lock_guard<std::mutex> guard(g_poolLock);
    return g_injection.attempts;
}

uint64_t InjectedFailureCount()
{
    std::lock_guard<std::mutex> guard(g_poolLock);
    return g_injection.injected;
}

bool ShouldFail(ULONG tag)
{
    std::lock_guard<std::mutex> guard(g_poolLock);
    Injection &in = g_injection;
    uint64_t attempt = ++in.attempts;
    uint64_t attemptOfTag = ++in.attemptsOfTag[tag];
    bool fail = attempt == in.failNth;
    auto nth = in.failNthOfTag.find(tag);
    fail = fail || (nth != in.failNthOfTag.end() && nth->second == attemptOfTag);
    fail = fail || in.failAllOfTag.count(tag) != 0;
    if (in.probability > 0) {
        fail = std::uniform_real_distribution<double>(0, 1)(in.random) < in.probability || fail;
    }
    if (fail) {
        in.injected++;
    }
    return fail;
}

void TrackLive(const void *object, const char *what)
{
    std::lock_guard<std::mutex> guard(g_liveLock);
    auto it = LiveFrom((uintptr_t)object);
    if (it != g_live.end() && it->address == (uintptr_t)object) {
        it->what = what;
    } else {
        g_live.insert(it, {(uintptr_t)object, what});
    }
}

void UntrackLive(const void *object)
{
    std::lock_guard<std::mutex> guard(g_liveLock);
    auto it = LiveFrom((uintptr_t)object);
    if (it != g_live.end() && it->address == (uintptr_t)object) {
        g_live.erase(it);
    }
}

} // namespace host::pool

PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag)
{
    return Allocate(PoolType, NumberOfBytes, Tag, KERNEL_CALLER);
}

PVOID ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes)
{
    return Allocate(PoolType, NumberOfBytes, host::pool::Tag("None"), KERNEL_CALLER);
}

VOID ExFreePoolWithTag(PVOID P, ULONG Tag) { Free(P, Tag, true, KERNEL_CALLER); }

VOID ExFreePool(PVOID P) { Free(P, 0, false, KERNEL_CALLER); }

//
// Lookaside lists: no caching (every entry is a pool block of the list's tag, so a use after
// free stays visible); the list counts the entries it handed out.
//
namespace {

template <class List>
void InitializeLookaside(List *list, PALLOCATE_FUNCTION allocate, PFREE_FUNCTION free, POOL_TYPE type,
                         SIZE_T size, ULONG tag)
{
    memset(list, 0, sizeof(*list));
    list->L.Type = type;
    list->L.Tag = tag;
    list->L.Size = (ULONG)size;
    list->L.Allocate = allocate;
    list->L.Free = free;
    list->L.Depth = 0;
    list->L.MaximumDepth = 0;
    InitializeListHead(&list->L.ListEntry);
}

template <class List> PVOID AllocateFromLookaside(List *list, const void *caller)
{
    PVOID entry = list->L.Allocate ? list->L.Allocate(list->L.Type, list->L.Size, list->L.Tag)
                                   : Allocate(list->L.Type, list->L.Size, list->L.Tag, caller);
    __atomic_add_fetch(&list->L.TotalAllocates, 1, __ATOMIC_SEQ_CST);
    if (!entry) {
        __atomic_add_fetch(&list->L.AllocateMisses, 1, __ATOMIC_SEQ_CST);
    }
    return entry;
}

template <class List> void FreeToLookaside(List *list, PVOID entry, const void *caller)
{
    __atomic_add_fetch(&list->L.TotalFrees, 1, __ATOMIC_SEQ_CST);
    if (list->L.Free) {
        list->L.Free(entry);
    } else {
        Free(entry, list->L.Tag, true, caller);
    }
}

template <class List> void DeleteLookaside(List *list)
{
    ULONG out = list->L.TotalAllocates - list->L.AllocateMisses - list->L.TotalFrees;
    if (out != 0) {
        host::verifier::Report(host::verifier::kLookasideLeak,
                               kern::Format("lookaside list %p of tag %s deleted with %u entries not returned",
                                            (void *)list, TagName(list->L.Tag).c_str(), out));
    }
}

} // namespace

VOID ExInitializeNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside, PALLOCATE_FUNCTION Allocate,
                                     PFREE_FUNCTION Free, ULONG Flags, SIZE_T Size, ULONG Tag, USHORT Depth)
{
    host::verifier::CheckIrql(DISPATCH_LEVEL, "ExInitializeNPagedLookasideList", KERNEL_CALLER);
    POOL_TYPE type = (Flags & POOL_NX_ALLOCATION) ? NonPagedPoolNx : NonPagedPool;
    InitializeLookaside(Lookaside, Allocate, Free, type, Size, Tag);
}

VOID ExDeleteNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside)
{
    host::verifier::CheckIrql(DISPATCH_LEVEL, "ExDeleteNPagedLookasideList", KERNEL_CALLER);
    DeleteLookaside(Lookaside);
}

PVOID ExAllocateFromNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside)
{
    return AllocateFromLookaside(Lookaside, KERNEL_CALLER);
}

VOID ExFreeToNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside, PVOID Entry)
{
    FreeToLookaside(Lookaside, Entry, KERNEL_CALLER);
}

VOID ExInitializePagedLookasideList(PPAGED_LOOKASIDE_LIST Lookaside, PALLOCATE_FUNCTION Allocate,
                                    PFREE_FUNCTION Free, ULONG Flags, SIZE_T Size, ULONG Tag, USHORT Depth)
{
    host::verifier::CheckIrql(APC_LEVEL, "ExInitializePagedLookasideList", KERNEL_CALLER);
    InitializeLookaside(Lookaside, Allocate, Free, PagedPool, Size, Tag);
}

VOID ExDeletePagedLookasideList(PPAGED_LOOKASIDE_LIST Lookaside)
{
    host::verifier::CheckIrql(APC_LEVEL, "ExDeletePagedLookasideList", KERNEL_CALLER);
    DeleteLookaside(Lookaside);
}

PVOID ExAllocateFromPagedLookasideList(PPAGED_LOOKASIDE_LIST Lookaside)
{
    return AllocateFromLookaside(Lookaside, KERNEL_CALLER);
}

VOID ExFreeToPagedLookasideList(PPAGED_LOOKASIDE_LIST Lookaside, PVOID Entry)
{
    FreeToLookaside(Lookaside, Entry, KERNEL_CALLER);
}
