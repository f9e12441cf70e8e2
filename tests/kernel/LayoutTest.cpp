//
// Kernel objects keep their 64-bit Windows layouts: drivers embed them and their own structure
// sizes depend on it.
//
#include <wdm.h>

#include <gtest/gtest.h>

namespace {

TEST(Layout, KernelObjectsHaveWindowsOffsets)
{
    EXPECT_EQ(0, FIELD_OFFSET(KMUTEX, Header));
    EXPECT_EQ(24, FIELD_OFFSET(KMUTEX, MutantListEntry));
    EXPECT_EQ(40, FIELD_OFFSET(KMUTEX, OwnerThread));
    EXPECT_EQ(24, FIELD_OFFSET(KTIMER, DueTime));
    EXPECT_EQ(48, FIELD_OFFSET(KTIMER, Dpc));
    EXPECT_EQ(60, FIELD_OFFSET(KTIMER, Period));
    EXPECT_EQ(24, FIELD_OFFSET(KDPC, DeferredRoutine));
    EXPECT_EQ(16, FIELD_OFFSET(KLOCK_QUEUE_HANDLE, OldIrql));
    EXPECT_EQ(8, FIELD_OFFSET(IO_STATUS_BLOCK, Information));
    EXPECT_EQ(8, FIELD_OFFSET(UNICODE_STRING, Buffer));
    EXPECT_EQ(12, FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data));
}

} // namespace
