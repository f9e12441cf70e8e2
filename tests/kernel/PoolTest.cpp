//
// Pool: poison, per-tag accounting, the leak report, tag and double-free checks, failure
// injection and lookaside lists.
//
#include "support/KernelTest.h"

#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>

#include <sys/mman.h>

namespace {

using host::pool::Tag;

// "USBd" and "Big " blocks are asked for under special pool; no other tag is.
class Pool : public KernelTest {
protected:
    // Adds special pool for the "USBd" and "Big " tags on top of the base options. Every test in
    // this fixture runs with that list unless it changes it through SetSpecialTags or
    // SetAllSpecial, and so do the death tests that reuse the fixture.
    host::SystemOptions Options() override
    {
        host::SystemOptions options = KernelTest::Options();
        options.specialPoolTags = {Tag("USBd"), Tag("Big ")};
        return options;
    }
};

// Fresh blocks are filled with the pool's poison byte rather than zeros, so a driver that reads
// memory it never initialized sees the poison pattern instead of working by accident.
TEST_F(Pool, NewMemoryIsPoisonedNotZeroed)
{
    auto *p = (unsigned char *)ExAllocatePoolWithTag(NonPagedPoolNx, 64, Tag("Poi1"));
    ASSERT_NE(nullptr, p);
    for (int i = 0; i < 64; i++) {
        ASSERT_EQ(host::pool::kPoisonByte, p[i]);
    }
    ExFreePoolWithTag(p, Tag("Poi1"));
}

TEST_F(Pool, BlocksAreAccountedPerTagAndAligned)
{
    void *a = ExAllocatePoolWithTag(NonPagedPoolNx, 100, Tag("URB "));
    void *b = ExAllocatePoolWithTag(PagedPool, 28, Tag("URB "));
    void *c = ExAllocatePoolWithTag(NonPagedPoolNxCacheAligned, 960, Tag("CCST"));
    void *d = ExAllocatePoolWithTag(NonPagedPoolNx, 40 + 4096, Tag("USBd"));
    // NonPagedPoolNxCacheAligned blocks start on a 64-byte boundary; the fill test below holds the
    // other types to 16 bytes.
    EXPECT_EQ(0u, (uintptr_t)c % 64);
    host::pool::TagStats urb = host::pool::StatsOf(Tag("URB "));
    EXPECT_EQ(2u, urb.liveBlocks);
    // Accounting uses the sizes asked for, not rounded sizes: 100 + 28 = 128 bytes over two
    // blocks. The paged and non-paged blocks count together under one tag.
    EXPECT_EQ(128u, urb.liveBytes);
    host::pool::BlockInfo info;
    // FindBlock maps any address inside a live block back to that block. Byte 4000 of d, whose
    // requested size is 40 + 4096 = 4136 bytes, gives d's base and that size.
    ASSERT_TRUE(host::pool::FindBlock((char *)d + 4000, &info));
    EXPECT_EQ(d, info.base);
    EXPECT_EQ(4136u, info.size);
    // One past the requested end is outside the block even where alignment leaves slack there: a +
    // 100 lies after the last of a's 100 bytes.
    EXPECT_FALSE(host::pool::FindBlock((char *)a + 100, &info));
    ExFreePoolWithTag(a, Tag("URB "));
    ExFreePool(b);
    ExFreePool(c);
    ExFreePoolWithTag(d, Tag("USBd"));
    // After both frees liveBlocks is back to zero. peakBytes keeps the 128-byte high mark, and
    // totalBlocks counts every block ever allocated under the tag.
    urb = host::pool::StatsOf(Tag("URB "));
    EXPECT_EQ(0u, urb.liveBlocks);
    EXPECT_EQ(128u, urb.peakBytes);
    EXPECT_EQ(2u, urb.totalBlocks);
}

TEST_F(Pool, LeakedBlockFailsTheTestNamingItsTag)
{
    // A block freed before the system stops produces no finding, so only the two "Lis\0" blocks
    // are reported.
    ExFreePool(ExAllocatePoolWithTag(NonPagedPoolNx, 8, Tag("Fine")));
    ExAllocatePoolWithTag(NonPagedPoolNx, 24, Tag("Lis\0"));
    ExAllocatePoolWithTag(NonPagedPoolNx, 16, Tag("Lis\0"));
    static std::vector<host::verifier::Finding> findings;
    findings = StopSystemAndTakeFindings();
    // Both leaked blocks share a tag and come out as one finding that gives their count and total
    // size, 24 + 16 = 40 bytes. Its text names this file as the allocation site.
    ASSERT_EQ(1u, findings.size());
    EXPECT_EQ(host::verifier::kPoolLeak, findings[0].category);
    EXPECT_NE(std::string::npos, findings[0].text.find("PoolTest.cpp")) << findings[0].text;
    // FailOnFindings turns the findings into a nonfatal gtest failure. EXPECT_NONFATAL_FAILURE
    // catches it and checks its message, so this test itself passes.
    EXPECT_NONFATAL_FAILURE(FailOnFindings(findings), "2 block(s) of tag 'Lis\\0' (40 bytes) not freed");
}

// Allocates on its caller's behalf, as an operator new or a lookaside list does.
__attribute__((noinline)) PVOID AllocateOnBehalf(ULONG tag)
{
    // The noinline attribute keeps this function in its own stack frame, so the leak report can
    // step past it to the line that called it. The block goes back to the caller and is not freed
    // here.
    PVOID block = ExAllocatePoolWithTag(NonPagedPoolNx, 48, tag);
    if (block) {
        memset(block, 0, 48);
    }
    return block;
}

TEST_F(Pool, TheLeakReportNamesTheCallerOfTheAllocatingFunction)
{
    // The line number is taken on the same source line as the call. The regex below must therefore
    // match the test's own line, not the allocation inside AllocateOnBehalf.
    const int line = __LINE__; AllocateOnBehalf(Tag("Whom"));
    std::vector<host::verifier::Finding> findings = StopSystemAndTakeFindings();
    ASSERT_EQ(1u, findings.size());
    EXPECT_THAT(findings[0].text, testing::ContainsRegex("called from .*PoolTest.cpp:" + std::to_string(line)));
    EXPECT_NONFATAL_FAILURE(FailOnFindings(findings), "of tag 'Whom'");
}

TEST_F(Pool, InjectedFailureReachesTheCaller)
{
    // Each case arms one failure policy and lists which of the four allocations in tags[] should
    // return NULL.
    struct Case {
        const char *policy;
        std::function<void()> arm;
        std::vector<bool> expectedFailures;  // for URB , URB , Othr, URB 
    } cases[] = {
        {"second attempt", [] { host::pool::FailNth(2); }, {false, true, false, false}},
        {"second of tag", [] { host::pool::FailNthOfTag(Tag("URB "), 2); }, {false, true, false, false}},
        {"third attempt", [] { host::pool::FailNth(3); }, {false, false, true, false}},
        {"all of tag", [] { host::pool::FailAllOfTag(Tag("Othr")); }, {false, false, true, false}},
        {"always", [] { host::pool::FailWithProbability(1.0, 7); }, {true, true, true, true}},
    };
    // Worked through: FailNth(2) hits the second allocation overall, index 1. FailNthOfTag("URB ",
    // 2) hits the second "URB " block, also index 1, since index 2 is "Othr". FailNth(3) and
    // FailAllOfTag("Othr") both hit index 2, and probability 1.0 fails all four.
    const ULONG tags[] = {Tag("URB "), Tag("URB "), Tag("Othr"), Tag("URB ")};
    for (const Case &c : cases) {
        // Counting starts anew from each ClearFailures; otherwise the four allocations of one case
        // would shift the positions the next case expects.
        host::pool::ClearFailures();
        c.arm();
        for (int i = 0; i < 4; i++) {
            void *p = ExAllocatePoolWithTag(NonPagedPoolNx, 16, tags[i]);
            EXPECT_EQ(c.expectedFailures[i], p == nullptr) << c.policy << ", allocation " << i;
            // Only successful allocations are freed, and they must be, or the leak report at
            // shutdown would fail the test.
            if (p) {
                ExFreePool(p);
            }
        }
    }
}

TEST_F(Pool, LookasideEntriesAreAccountedUnderTheListTag)
{
    NPAGED_LOOKASIDE_LIST list;
    // Entries are 152 bytes under tag "URB "; the final 0 is the list's depth argument.
    ExInitializeNPagedLookasideList(&list, NULL, NULL, POOL_NX_ALLOCATION, 152, Tag("URB "), 0);
    void *a = ExAllocateFromNPagedLookasideList(&list);
    void *b = ExAllocateFromNPagedLookasideList(&list);
    // Each entry handed out by the list counts as a live pool block of the list's tag.
    EXPECT_EQ(2u, host::pool::StatsOf(Tag("URB ")).liveBlocks);
    ExFreeToNPagedLookasideList(&list, a);
    // Even after a is back on the list, failure injection on the tag still reaches the list's
    // allocation: the next call returns NULL instead of handing a out again.
    host::pool::FailAllOfTag(Tag("URB "));
    EXPECT_EQ(nullptr, ExAllocateFromNPagedLookasideList(&list));
    // b is still out when the list is deleted, and it is never freed.
    ExDeleteNPagedLookasideList(&list);
    auto findings = StopSystemAndTakeFindings();
    // Two findings come in this order: the list deleted with one entry not returned, then a pool
    // leak.
    ASSERT_EQ(2u, findings.size());
    EXPECT_EQ(host::verifier::kLookasideLeak, findings[0].category);
    EXPECT_NE(std::string::npos, findings[0].text.find("with 1 entries not returned")) << findings[0].text;
    EXPECT_EQ(host::verifier::kPoolLeak, findings[1].category);
    (void)b;
}

// Allocates two blocks under different tags. When the second allocation fails it frees the first
// before returning, so no failing path leaves a block behind.
NTSTATUS CreateTwoBuffers(void **first, void **second)
{
    *first = ExAllocatePoolWithTag(NonPagedPoolNx, 32, Tag("Two1"));
    if (!*first) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *second = ExAllocatePoolWithTag(PagedPool, 32, Tag("Two2"));
    if (!*second) {
        ExFreePoolWithTag(*first, Tag("Two1"));
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return STATUS_SUCCESS;
}

TEST_F(Pool, SweepFailsEachAllocationInTurn)
{
    std::vector<NTSTATUS> results;
    // The body runs once with each of its allocations failed in turn, plus one final run with none
    // failed. CreateTwoBuffers makes two allocations, giving 3 runs whose statuses are failure,
    // failure, success.
    int runs = SweepAllocationFailures([&](int) {
        void *a, *b;
        NTSTATUS status = CreateTwoBuffers(&a, &b);
        results.push_back(status);
        // Only a successful call owns both blocks; on failure CreateTwoBuffers has already freed
        // what it made.
        if (NT_SUCCESS(status)) {
            ExFreePool(a);
            ExFreePool(b);
        }
    });
    EXPECT_EQ(3, runs);
    EXPECT_EQ((std::vector<NTSTATUS>{STATUS_INSUFFICIENT_RESOURCES, STATUS_INSUFFICIENT_RESOURCES, STATUS_SUCCESS}),
              results);
}

TEST_F(Pool, SpecialPoolBlocksEndAtAGuardPageAndCanBeMappedTwice)
{
    // "USBd" is on the special-pool list from Options(). The 136 requested bytes round up to 144,
    // the next multiple of 16, which is why the end of the pages is compared with block + 144.
    auto *block = (unsigned char *)ExAllocatePoolWithTag(NonPagedPoolNx, 40 + 96, Tag("USBd"));
    host::pool::BlockInfo info;
    ASSERT_TRUE(host::pool::FindBlock(block, &info));
    ASSERT_TRUE(info.special);
    // Against the guard page, but for the 16-byte alignment pool blocks keep.
    EXPECT_EQ((uintptr_t)block + 144, (uintptr_t)info.pages + info.pagesLength);
    // pageOffset is where the block sits within its pages, the index to use through any other
    // mapping of them.
    EXPECT_EQ((uintptr_t)block - (uintptr_t)info.pages, info.pageOffset);
    // An old size of 0 makes mremap create a second mapping of the same pages at a new address
    // instead of moving them, so a write through block must show up through alias.
    auto *alias = (unsigned char *)mremap(info.pages, 0, info.pagesLength, MREMAP_MAYMOVE);
    ASSERT_NE(MAP_FAILED, (void *)alias);
    EXPECT_NE((void *)alias, info.pages);
    block[5] = 0x42;
    EXPECT_EQ(0x42, alias[info.pageOffset + 5]);
    munmap(alias, info.pagesLength);
    ExFreePoolWithTag(block, Tag("USBd"));
}

using PoolDeathTest = Pool;

// The DeathTest suffix makes gtest run this suite before the others; the special-pool tags still
// apply because the fixture is Pool.
TEST_F(PoolDeathTest, OverrunOfASpecialPoolBlockFaultsAtOnce)
{
    auto overrun = [] {
        // 5008 is a multiple of 16, so the block ends exactly at its guard page. Byte 5007 is the
        // last one in bounds and byte 5008 is the first byte of the guard page; volatile keeps
        // both writes from being dropped.
        auto *block = (volatile unsigned char *)ExAllocatePoolWithTag(NonPagedPoolNx, 5008, Tag("Big "));
        block[5007] = 1;
        block[5008] = 1;
    };
    // An empty pattern accepts any message; only the death itself is checked.
    EXPECT_DEATH(overrun(), "");
}

TEST_F(PoolDeathTest, AWriteToAFreedSpecialPoolBlockIsReportedWhenItsPagesLeaveTheQuarantine)
{
    auto writeAfterFree = [] {
        // The block is freed and then written at offset 17. Nothing stops the write itself; the
        // check comes later.
        auto *freed = (volatile unsigned char *)ExAllocatePoolWithTag(NonPagedPoolNx, 300, Tag("USBd"));
        ExFreePool((PVOID)freed);
        freed[17] = 0x42;
        // The pages wait behind those of the blocks freed after them.
        for (int i = 0; i < 2048; i++) {
            ExFreePool(ExAllocatePoolWithTag(NonPagedPoolNx, 64, Tag("USBd")));
        }
    };
    EXPECT_DEATH(writeAfterFree(), "SPECIAL_POOL_DETECTED_MEMORY_CORRUPTION: block .* of tag 'USBd' \\(300 bytes\\) "
                                   "was written after it was freed \\(byte \\+17\\), freed at .*PoolTest.cpp");
}

#if defined(__SANITIZE_ADDRESS__)
// kAsan tells whether AddressSanitizer is built in, through GCC's __SANITIZE_ADDRESS__ or Clang's
// __has_feature.
constexpr bool kAsan = true;
#elif defined(__has_feature)
constexpr bool kAsan = __has_feature(address_sanitizer);
#else
constexpr bool kAsan = false;
#endif

// What reports an overrun of an ordinary block: the sanitizer at the write, else the check at
// the free (special pool's when a test run puts every block there).
std::string OrdinaryOverrun(const std::string &detail)
{
    if (kAsan) {
        // The sanitizer names the slack by the shadow it finds next to the byte written.
        return "(use-after-poison|heap-buffer-overflow)";
    }
    // Without the sanitizer the overrun is found when the block is freed. The message is
    // BAD_POOL_HEADER for an ordinary block, or the special-pool message when the run puts every
    // block under special pool; detail is the regex tail that follows.
    return "(BAD_POOL_HEADER|SPECIAL_POOL_DETECTED_MEMORY_CORRUPTION): freeing a block written past its end: " + detail;
}

TEST_F(PoolDeathTest, OverrunsAndUnderrunsAreReportedWithTheBlocksTagAndAllocationSite)
{
    struct Case {
        const char *name;
        std::function<void()> scenario;
        std::string expected;
    };
    // Each scenario runs in its own death-test child, so a SetSpecialUnderruns call in one case
    // reaches neither the other cases nor this process.
    const Case cases[] = {
        {"1 byte past a 100-byte block",
         [] {
             // The write at p[100] lands just past the 100 bytes and is reported as bytes +0 to
             // +0, counted from the block's end.
             auto *p = (volatile unsigned char *)ExAllocatePoolWithTag(NonPagedPoolNx, 100, Tag("Ovr1"));
             p[100] = 0;
             ExFreePool((PVOID)p);
         },
         OrdinaryOverrun(R"(bytes \+0 to \+0 after it changed; block .* of tag 'Ovr1' \(100 bytes\), )"
                         R"(allocated at .*PoolTest.cpp)")},
        {"2 bytes past a 202-byte paged block",
         [] {
             auto *p = (volatile unsigned char *)ExAllocatePoolWithTag(PagedPool, 202, Tag("Ovr2"));
             // p[202] and p[203] are the first two bytes past the 202-byte block, giving +0 to +1.
             p[202] = 0;
             p[203] = 0;
             ExFreePool((PVOID)p);
         },
         OrdinaryOverrun(R"(bytes \+0 to \+1 after it changed; block .* of tag 'Ovr2' \(202 bytes\), )"
                         R"(allocated at .*PoolTest.cpp)")},
        {"11 bytes past a special-pool block, short of its guard page",
         [] {
             // 5013 bytes end 11 bytes before the guard page, for the 16-byte alignment.
             auto *p = (volatile unsigned char *)ExAllocatePoolWithTag(NonPagedPoolNx, 5013, Tag("Big "));
             // All 11 writes, +0 to +10, stay in the slack before the guard page, so nothing
             // faults and the free finds them.
             for (int i = 0; i < 11; i++) {
                 p[5013 + i] = 0;
             }
             ExFreePool((PVOID)p);
         },
         R"(SPECIAL_POOL_DETECTED_MEMORY_CORRUPTION: freeing a block written past its end: bytes \+0 to \+10 )"
         R"(after it changed; block .* of tag 'Big ' \(5013 bytes\), allocated at .*PoolTest.cpp)"},
        {"1 byte before a special-pool block placed after its guard page",
         [] {
             // With underruns on, the block starts right after its guard page, so p[-1] faults at
             // once. No free follows, and the empty pattern accepts whatever the fault prints.
             host::pool::SetSpecialUnderruns(true);
             auto *p = (volatile unsigned char *)ExAllocatePoolWithTag(NonPagedPoolNx, 5013, Tag("Big "));
             p[-1] = 0;
         },
         ""},
        {"1 byte past a special-pool block placed after its guard page",
         [] {
             host::pool::SetSpecialUnderruns(true);
             auto *p = (volatile unsigned char *)ExAllocatePoolWithTag(NonPagedPoolNx, 64, Tag("USBd"));
             // In this placement the bytes after the 64-byte block are not guarded, so p[64] is
             // only found when the block is freed.
             p[64] = 0;
             ExFreePool((PVOID)p);
         },
         R"(SPECIAL_POOL_DETECTED_MEMORY_CORRUPTION: .* bytes \+0 to \+0 after it changed; block .* of tag 'USBd')"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DEATH(c.scenario(), c.expected);
    }
}

TEST_F(Pool, WritingAWholeBlockTripsNoCheckInAnyPlacement)
{
    // Writing up to the last byte of a block touches no check, whatever the size and placement.
    const size_t page = (size_t)sysconf(_SC_PAGESIZE);
    for (bool underruns : {false, true}) {
        host::pool::SetSpecialUnderruns(underruns);
        // 1, 15, 16 and 17 sit around the 16-byte alignment, and 5013 is the special-pool size
        // used above. A memset of exactly size bytes must never reach a guard page or trip a slack
        // check.
        for (size_t size : {1, 15, 16, 17, 100, 202, 5013}) {
            for (POOL_TYPE type : {NonPagedPoolNx, PagedPool, NonPagedPoolNxCacheAligned}) {
                auto *p = (unsigned char *)ExAllocatePoolWithTag(type, size, Tag("Fill"));
                ASSERT_NE(p, nullptr);
                memset(p, 0x5A, size);
                host::pool::BlockInfo info;
                ASSERT_TRUE(host::pool::FindBlock(p, &info));
                EXPECT_EQ((uintptr_t)p % (type == NonPagedPoolNxCacheAligned ? 64 : 16), 0u);
                // A special block placed after its guard page starts exactly on a page boundary.
                if (info.special && underruns) {
                    EXPECT_EQ((uintptr_t)p % page, 0u) << size;
                }
                ExFreePool(p);
            }
        }
    }
}

TEST_F(Pool, TheSwitchPutsEveryBlockPagedOnesTooUnderSpecialPool)
{
    const size_t page = (size_t)sysconf(_SC_PAGESIZE);
    // The switch sends a tag that is on no list to special pool, and the loop shows it does the
    // same for a paged block.
    host::pool::SetAllSpecial(true);
    for (POOL_TYPE type : {NonPagedPoolNx, PagedPool}) {
        auto *p = (unsigned char *)ExAllocatePoolWithTag(type, 28, Tag("Swch"));
        host::pool::BlockInfo info;
        ASSERT_TRUE(host::pool::FindBlock(p, &info));
        EXPECT_TRUE(info.special) << type;
        // Against the guard page but for the 16-byte alignment.
        EXPECT_EQ((uintptr_t)p % 16, 0u);
        // 28 bytes round up to 32, so the block's last byte sits 4 bytes short of the page end: (p
        // + 28) % page = page - 4.
        EXPECT_EQ(page - ((uintptr_t)p + 28) % page, 4u);
        ExFreePool(p);
    }
    // With the switch off, a paged "Swch" block goes to the ordinary pool again.
    host::pool::SetAllSpecial(false);
    void *p = ExAllocatePoolWithTag(PagedPool, 28, Tag("Swch"));
    host::pool::BlockInfo info;
    ASSERT_TRUE(host::pool::FindBlock(p, &info));
    EXPECT_FALSE(info.special);
    ExFreePool(p);
}

TEST_F(Pool, OnlyTheTagsAskedForGoToSpecialPoolWhateverTheSize)
{
    host::pool::SetAllSpecial(false);  // as without the test run's switch
    struct Case {
        ULONG tag;
        POOL_TYPE type;
        size_t size;
        bool special;
    } cases[] = {
        {Tag("Big "), NonPagedPoolNx, 5013, true},
        {Tag("Big "), NonPagedPoolNx, 28, true},
        {Tag("Big "), PagedPool, 5013, false},  // by tag: non-paged blocks only
        {Tag("Othr"), NonPagedPoolNx, 5013, false},
        {Tag("Othr"), NonPagedPoolNx, 64 * 1024, false},
    };
    // Worked through: "Big " at 5013 or 28 bytes non-paged is special, but the same tag from
    // PagedPool is not. "Othr" is never special, not even at 64 KiB.
    for (const Case &c : cases) {
        void *p = ExAllocatePoolWithTag(c.type, c.size, c.tag);
        host::pool::BlockInfo info;
        ASSERT_TRUE(host::pool::FindBlock(p, &info));
        EXPECT_EQ(c.special, info.special) << c.size << " " << c.type;
        ExFreePool(p);
    }
    // Emptying the tag list takes "Big " out of special pool as well.
    host::pool::SetSpecialTags({});
    void *p = ExAllocatePoolWithTag(NonPagedPoolNx, 5013, Tag("Big "));
    host::pool::BlockInfo info;
    ASSERT_TRUE(host::pool::FindBlock(p, &info));
    EXPECT_FALSE(info.special);
    ExFreePool(p);
}

TEST_F(Pool, TheLeakReportNamesALeftBlockThatWasOverrun)
{
    if (kAsan) {
        GTEST_SKIP() << "the sanitizer reports the write itself";
    }
    auto *p = (unsigned char *)ExAllocatePoolWithTag(NonPagedPoolNx, 100, Tag("Ovr3"));
    // The write lands at byte +1 past the end and leaves +0 alone, so the reported range is +1 to
    // +1. The block stays allocated, so the check runs at shutdown rather than at a free.
    p[101] = 0;
    std::vector<host::verifier::Finding> findings = StopSystemAndTakeFindings();
    bool corruption = false;
    // The leaked block may also yield other findings, so the loop looks for the corruption finding
    // by category, not by position.
    for (const host::verifier::Finding &finding : findings) {
        if (finding.category == host::verifier::kPoolCorruption) {
            corruption = true;
            EXPECT_NE(finding.text.find("bytes +1 to +1 after it changed; block"), std::string::npos) << finding.text;
            EXPECT_NE(finding.text.find("'Ovr3' (100 bytes)"), std::string::npos) << finding.text;
            EXPECT_NE(finding.text.find("PoolTest.cpp"), std::string::npos) << finding.text;
        }
    }
    EXPECT_TRUE(corruption);
}

TEST_F(PoolDeathTest, FreeingWithAnotherTagOrTwiceIsABugCheck)
{
    // Freeing with a tag other than the allocation's is a bug check naming both tags.
    auto wrongTag = [] { ExFreePoolWithTag(ExAllocatePoolWithTag(NonPagedPoolNx, 8, Tag("Mine")), Tag("Your")); };
    EXPECT_DEATH(wrongTag(), "BAD_POOL_CALLER: block .* of tag 'Mine' freed with the tag 'Your'");
    auto twice = [] {
        void *p = ExAllocatePoolWithTag(NonPagedPoolNx, 8, Tag("Mine"));
        ExFreePool(p);
        // The second free of the same pointer finds no live block at that address.
        ExFreePool(p);
    };
    EXPECT_DEATH(twice(), "BAD_POOL_CALLER: freeing .*, which is not a live pool block");
}

TEST_F(PoolDeathTest, PagedPoolAtDispatchLevelIsABugCheck)
{
    auto allocate = [] {
        KIRQL old;
        // The old IRQL is never restored; the death-test child ends at the bug check.
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        // Non-paged allocation is allowed at DISPATCH_LEVEL. Only the paged one below must bug
        // check, and its message gives DISPATCH_LEVEL as IRQL 2.
        ExFreePool(ExAllocatePoolWithTag(NonPagedPoolNx, 8, Tag("Fine")));
        ExAllocatePoolWithTag(PagedPool, 8, Tag("Page"));
    };
    EXPECT_DEATH(allocate(), "IRQL_NOT_LESS_OR_EQUAL: ExAllocatePoolWithTag \\(paged pool\\) called at IRQL 2");
}

} // namespace
