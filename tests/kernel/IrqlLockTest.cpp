//
// IRQL, PAGED_CODE and spin locks.
//
#include "support/KernelTest.h"

namespace {

class IrqlLock : public KernelTest {};

// PAGED_CODE checks that the caller is below DISPATCH_LEVEL: it passes at PASSIVE_LEVEL and
// bug-checks under a spin lock, as a death case below shows.
void PageableRoutine() { PAGED_CODE(); }

TEST_F(IrqlLock, SpinLocksRaiseToDispatchAndRestoreTheCallersLevel)
{
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    EXPECT_EQ(PASSIVE_LEVEL, KeGetCurrentIrql());
    KIRQL old;
    KeAcquireSpinLock(&lock, &old);
    EXPECT_EQ(DISPATCH_LEVEL, KeGetCurrentIrql());
    // KeTestSpinLock returns FALSE while the lock is held.
    EXPECT_FALSE(KeTestSpinLock(&lock));
    KeReleaseSpinLock(&lock, old);
    EXPECT_EQ(PASSIVE_LEVEL, KeGetCurrentIrql());

    KLOCK_QUEUE_HANDLE handle;
    // The in-stack queued form also raises to DISPATCH_LEVEL; handle keeps the old IRQL for its
    // release.
    KeAcquireInStackQueuedSpinLock(&lock, &handle);
    EXPECT_EQ(DISPATCH_LEVEL, KeGetCurrentIrql());
    KLOCK_QUEUE_HANDLE inner;
    KSPIN_LOCK second;
    KeInitializeSpinLock(&second);
    // The test is already at DISPATCH_LEVEL, so the AtDpcLevel forms take a second lock without
    // changing IRQL; the two locks are released in reverse order.
    KeAcquireInStackQueuedSpinLockAtDpcLevel(&second, &inner);
    KeReleaseInStackQueuedSpinLockFromDpcLevel(&inner);
    KeReleaseInStackQueuedSpinLock(&handle);
    EXPECT_EQ(PASSIVE_LEVEL, KeGetCurrentIrql());
    PageableRoutine();
}

TEST_F(IrqlLock, SpinLockExcludesOtherThreads)
{
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    LONG counter = 0;
    std::vector<PKTHREAD> threads;
    // Four threads each do 2000 increments as a separate read and write. Without exclusion,
    // updates would be lost; with it, the total is 4 × 2000 = 8000.
    for (int t = 0; t < 4; t++) {
        threads.push_back(host::threads::Create("adder", [&] {
            for (int i = 0; i < 2000; i++) {
                KIRQL old;
                KeAcquireSpinLock(&lock, &old);
                LONG v = counter;
                counter = v + 1;
                KeReleaseSpinLock(&lock, old);
            }
        }));
    }
    for (PKTHREAD t : threads) {
        host::threads::Join(t);
    }
    EXPECT_EQ(8000, counter);
}

using IrqlLockDeathTest = IrqlLock;

TEST_F(IrqlLockDeathTest, LockMisuseIsABugCheck)
{
    struct Case {
        const char *name;
        void (*misuse)(PKSPIN_LOCK lock);
        const char *expected;
    } cases[] = {
        {"recursion",
         [](PKSPIN_LOCK lock) {
             // The same thread acquires the same lock twice.
             KIRQL a, b;
             KeAcquireSpinLock(lock, &a);
             KeAcquireSpinLock(lock, &b);
         },
         "SPIN_LOCK_ALREADY_OWNED"},
        {"release when free", [](PKSPIN_LOCK lock) { KeReleaseSpinLock(lock, PASSIVE_LEVEL); },
         "SPIN_LOCK_NOT_OWNED: spin lock .* released while not held"},
        {"mismatched forms",
         [](PKSPIN_LOCK lock) {
             // The lock is taken in the in-stack queued form and released in the classic form.
             KLOCK_QUEUE_HANDLE handle;
             KeAcquireInStackQueuedSpinLock(lock, &handle);
             KeReleaseSpinLock(lock, PASSIVE_LEVEL);
         },
         "acquired as in-stack queued but released as classic"},
        {"at-DPC-level form below DISPATCH_LEVEL", [](PKSPIN_LOCK lock) { KeAcquireSpinLockAtDpcLevel(lock); },
         "KeAcquireSpinLockAtDpcLevel called at IRQL 0"},
        {"pageable code at DISPATCH_LEVEL",
         [](PKSPIN_LOCK lock) {
             KIRQL old;
             KeAcquireSpinLock(lock, &old);
             // Pageable code runs while the spin lock holds the IRQL at DISPATCH_LEVEL.
             PageableRoutine();
         },
         "DRIVER_IRQL_NOT_LESS_OR_EQUAL: pageable code PageableRoutine"},
        {"lowering IRQL by raising", [](PKSPIN_LOCK) {
             KIRQL old;
             KeRaiseIrql(DISPATCH_LEVEL, &old);
             // Raising to APC_LEVEL from DISPATCH_LEVEL would actually lower the IRQL.
             KeRaiseIrql(APC_LEVEL, &old);
         },
         "IRQL_NOT_GREATER_OR_EQUAL"},
    };
    for (const Case &c : cases) {
        KSPIN_LOCK lock;
        // Each case gets a fresh lock, so no case inherits another's state.
        KeInitializeSpinLock(&lock);
        EXPECT_DEATH(c.misuse(&lock), c.expected) << c.name;
    }
}

TEST_F(IrqlLockDeathTest, ReleaseByAnotherThreadIsABugCheck)
{
    auto misuse = [] {
        // The lock is static so the other thread's capture-less lambda can reach it.
        static KSPIN_LOCK lock;
        KeInitializeSpinLock(&lock);
        KIRQL old;
        // The test thread holds the lock, and the other thread releases it at DISPATCH_LEVEL with
        // the FromDpcLevel form.
        KeAcquireSpinLock(&lock, &old);
        KeLowerIrql(old);  // keep the test thread able to wait
        host::threads::Join(host::threads::Create("other", [] {
            KIRQL raised;
            KeRaiseIrql(DISPATCH_LEVEL, &raised);
            KeReleaseSpinLockFromDpcLevel(&lock);
        }));
    };
    EXPECT_DEATH(misuse(), "released by a thread that does not hold it");
}

TEST_F(IrqlLockDeathTest, SpinLocksTakenInOppositeOrderAreAHang)
{
    auto deadlock = [] {
        // These are static so the capture-less thread lambda can reach them; otherHoldsSecond
        // tells the test thread that the other thread now holds second.
        static KSPIN_LOCK first, second;
        static LONG otherHoldsSecond;
        KeInitializeSpinLock(&first);
        KeInitializeSpinLock(&second);
        otherHoldsSecond = 0;
        KIRQL old;
        // The test holds first and the other thread holds second; each then asks for the other's
        // lock. The expected message allows either thread to be named first.
        KeAcquireSpinLock(&first, &old);
        PKTHREAD other = host::threads::Create("other", [] {
            KIRQL raised;
            KeAcquireSpinLock(&second, &raised);
            InterlockedExchange(&otherHoldsSecond, 1);
            KeAcquireSpinLockAtDpcLevel(&first);
        });
        // Spinning until the other thread holds second makes the cycle form every run.
        while (!ReadNoFence(&otherHoldsSecond)) {
            YieldProcessor();
        }
        KeAcquireSpinLockAtDpcLevel(&second);
        host::threads::Join(other);
    };
    EXPECT_DEATH(deadlock(), "SIMULATED_SYSTEM_HANG: spin lock deadlock: \"(test|other)\" waits for spin lock "
                             "0x[0-9a-f]+, held by \"(test|other)\", which waits for spin lock 0x[0-9a-f]+, held by "
                             "\"(test|other)\"");
}

} // namespace
