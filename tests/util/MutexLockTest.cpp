//
// CMutexLock: the operation table, TryLock against another thread's hold, and recursion by the
// owning thread.
//

#include <gtest/gtest.h>

#include <functional>
#include <utility>

#include "support/KernelTest.h"
#include <host/Threads.h>
#include "util/MutexLock.h"

namespace {

class MutexLockTest : public KernelTest
{
protected:
    // Runs body on another simulated thread and waits for its end.
    static void OnOtherThread(std::function<void()> body)
    {
        host::threads::Join(host::threads::Create("other", std::move(body)));
    }
};

TEST_F(MutexLockTest, UnsupportedEntriesReportFailure)
{
    CMutexLock lock;
    EXPECT_FALSE(lock.LockReserved());
    EXPECT_FALSE(lock.UnlockReserved());
}

TEST_F(MutexLockTest, TryLockFailsAtOnceWhileAnotherThreadHoldsTheLock)
{
    CMutexLock lock;
    ASSERT_TRUE(lock.Lock());

    OnOtherThread([&] { EXPECT_FALSE(lock.TryLock()); });

    EXPECT_TRUE(lock.Unlock());

    OnOtherThread([&] {
        EXPECT_TRUE(lock.TryLock());
        EXPECT_TRUE(lock.UnlockNonPaged());
    });
}

TEST_F(MutexLockTest, TheOwnerMayTakeTheLockAgain)
{
    CMutexLock lock;
    ASSERT_TRUE(lock.Lock());
    EXPECT_TRUE(lock.TryLock());
    EXPECT_TRUE(lock.UnlockNonPaged());

    // Still held once: another thread cannot have it.
    OnOtherThread([&] { EXPECT_FALSE(lock.TryLock()); });

    EXPECT_TRUE(lock.Unlock());
    OnOtherThread([&] {
        EXPECT_TRUE(lock.TryLock());
        EXPECT_TRUE(lock.UnlockNonPaged());
    });
}

// The non-paged pair serves callers at DISPATCH_LEVEL.
TEST_F(MutexLockTest, TryLockAndItsUnlockWorkAtDispatchLevel)
{
    CMutexLock lock;
    KIRQL oldIrql;
    KeRaiseIrql(DISPATCH_LEVEL, &oldIrql);
    BOOLEAN locked = lock.TryLock();
    BOOLEAN unlocked = locked && lock.UnlockNonPaged();
    KeLowerIrql(oldIrql);

    EXPECT_TRUE(locked);
    EXPECT_TRUE(unlocked);
    OnOtherThread([&] {
        EXPECT_TRUE(lock.TryLock());
        EXPECT_TRUE(lock.UnlockNonPaged());
    });
}

} // namespace
