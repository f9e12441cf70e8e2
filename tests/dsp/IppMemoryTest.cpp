//
// The signal-processing library's memory callbacks: non-paged pool under "IPP ", zeroed count x
// size allocations that refuse an overflowing product, a reallocation that gives no memory and
// leaves the block alone.
//
#include "dsp/IppMemory.h"
#include "support/KernelTest.h"

#include <host/Pool.h>
#include <ippcore.h>

#include <gtest/gtest.h>

#include <cstdint>

namespace {

class IppMemoryTest : public KernelTest
{
protected:
    // The callbacks are installed after the base setup, so each test's library allocations go
    // through them.
    void SetUp() override
    {
        KernelTest::SetUp();
        IppMemoryInstall();
    }
};

TEST_F(IppMemoryTest, LibraryAllocationsComeFromNonPagedPoolUnderTheirTag)
{
    const ULONG tag = host::pool::Tag("IPP ");
    void* block = ippMalloc(100);
    ASSERT_NE(block, nullptr);
    host::pool::BlockInfo info;
    ASSERT_TRUE(host::pool::FindBlock(block, &info));
    EXPECT_EQ(info.tag, tag);
    EXPECT_EQ(info.type, NonPagedPoolNx);
    // The pool block is exactly the requested size, with no header counted in it.
    EXPECT_EQ(info.size, 100u);
    ippFree(block);
    EXPECT_EQ(host::pool::StatsOf(tag).liveBlocks, 0u);
}

TEST_F(IppMemoryTest, CountTimesSizeIsZeroedAndRefusesOverflow)
{
    const ULONG tag = host::pool::Tag("IPP ");
    auto* block = static_cast<unsigned char*>(i_calloc(10, 12));
    ASSERT_NE(block, nullptr);
    for (int i = 0; i < 120; i++) {
        ASSERT_EQ(block[i], 0) << "byte " << i;
    }
    // Both products below overflow size_t, and the unchanged attempt count shows they are refused
    // before the pool is asked.
    const uint64_t attempts = host::pool::AttemptCount();
    EXPECT_EQ(i_calloc(SIZE_MAX / 8 + 1, 8), nullptr);
    EXPECT_EQ(i_calloc(8, SIZE_MAX / 4), nullptr);
    EXPECT_EQ(host::pool::AttemptCount(), attempts);
    i_free(block);
    EXPECT_EQ(host::pool::StatsOf(tag).liveBlocks, 0u);
}

TEST_F(IppMemoryTest, ReallocationGivesNoMemoryAndKeepsTheBlock)
{
    const ULONG tag = host::pool::Tag("IPP ");
    void* block = i_malloc(64);
    ASSERT_NE(block, nullptr);
    // Reallocation always gives null and never frees the old block, which is why one block is
    // still live below.
    EXPECT_EQ(i_realloc(block, 128), nullptr);
    EXPECT_EQ(i_realloc(nullptr, 16), nullptr);
    EXPECT_EQ(host::pool::StatsOf(tag).liveBlocks, 1u);
    i_free(block);
    // A null pointer is accepted by i_free.
    i_free(nullptr);
    EXPECT_EQ(host::pool::StatsOf(tag).liveBlocks, 0u);
}

TEST_F(IppMemoryTest, AnExhaustedPoolIsReportedAsNoMemory)
{
    // Every allocation under the tag fails; ClearFailures afterwards keeps the failure from
    // reaching later tests.
    host::pool::FailAllOfTag(host::pool::Tag("IPP "));
    EXPECT_EQ(ippMalloc(32), nullptr);
    EXPECT_EQ(i_calloc(4, 4), nullptr);
    host::pool::ClearFailures();
}

} // namespace
