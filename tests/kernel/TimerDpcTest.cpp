//
// Timers and DPCs on the virtual clock.
//
#include "support/KernelTest.h"

namespace {

using host::Milliseconds;

const ULONG kTestTag = host::pool::Tag("Test");

class TimerDpc : public KernelTest {};

struct DpcLog {
    std::vector<host::Ticks> times;
    std::vector<KIRQL> irqls;
    std::vector<std::string> threads;
};

VOID RecordDpc(PKDPC Dpc, PVOID Context, PVOID, PVOID)
{
    auto *log = (DpcLog *)Context;
    log->times.push_back(host::clock::Now());
    log->irqls.push_back(KeGetCurrentIrql());
    log->threads.push_back(host::threads::Name(host::threads::Current()));
}

TEST_F(TimerDpc, PeriodicTimerQueuesItsDpcAtExactVirtualTimes)
{
    KTIMER timer;
    KDPC dpc;
    DpcLog log;
    KeInitializeTimer(&timer);
    KeInitializeDpc(&dpc, RecordDpc, &log);
    host::Ticks start = Now();
    EXPECT_FALSE(KeSetTimerEx(&timer, RelativeTime(host::Seconds(5)), 5000, &dpc));
    RunFor(host::Seconds(16));
    ASSERT_EQ(3u, log.times.size());
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(start + host::Seconds(5) * (i + 1), log.times[i]);
        EXPECT_EQ(DISPATCH_LEVEL, log.irqls[i]);
        EXPECT_EQ("DPC 0", log.threads[i]);
    }
    EXPECT_TRUE(KeCancelTimer(&timer));
    EXPECT_FALSE(KeCancelTimer(&timer));
    RunFor(host::Seconds(10));
    EXPECT_EQ(3u, log.times.size());
}

TEST_F(TimerDpc, SettingASetTimerReplacesItsSchedule)
{
    KTIMER timer;
    KDPC dpc;
    DpcLog log;
    KeInitializeTimer(&timer);
    KeInitializeDpc(&dpc, RecordDpc, &log);
    host::Ticks start = Now();
    KeSetTimer(&timer, RelativeTime(Milliseconds(10)), &dpc);
    EXPECT_TRUE(KeSetTimer(&timer, RelativeTime(Milliseconds(30)), &dpc));
    RunFor(Milliseconds(50));
    ASSERT_EQ(1u, log.times.size());
    EXPECT_EQ(start + Milliseconds(30), log.times[0]);
    EXPECT_TRUE(KeReadStateTimer(&timer));
}

TEST_F(TimerDpc, SynchronizationTimerReleasesOneWaiterPerExpiry)
{
    KTIMER timer;
    KeInitializeTimerEx(&timer, SynchronizationTimer);
    int released = 0;
    std::vector<PKTHREAD> threads;
    for (int i = 0; i < 2; i++) {
        threads.push_back(host::threads::Create("poller", [&] {
            KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, NULL);
            InterlockedIncrement((LONG *)&released);
        }));
    }
    LARGE_INTEGER due;
    KeQuerySystemTime(&due);
    due.QuadPart += Milliseconds(50);  // absolute
    KeSetTimerEx(&timer, due, 50, NULL);
    RunFor(Milliseconds(50));
    EXPECT_EQ(1, released);
    RunFor(Milliseconds(50));
    EXPECT_EQ(2, released);
    // Nobody waits: expiries do not pile up; a late waiter sees one signal.
    RunFor(Milliseconds(200));
    LARGE_INTEGER zero = {};
    EXPECT_EQ(STATUS_SUCCESS, KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, &zero));
    EXPECT_EQ(STATUS_TIMEOUT, KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, &zero));
    KeCancelTimer(&timer);
    for (PKTHREAD t : threads) {
        host::threads::Join(t);
    }
}

TEST_F(TimerDpc, PausedDpcStaysQueuedAndFlushWaitsForIt)
{
    KDPC dpc;
    DpcLog log;
    KeInitializeDpc(&dpc, RecordDpc, &log);
    host::threads::PauseDpcs();
    EXPECT_TRUE(KeInsertQueueDpc(&dpc, NULL, NULL));
    EXPECT_FALSE(KeInsertQueueDpc(&dpc, NULL, NULL));
    RunFor(Milliseconds(5));
    EXPECT_EQ(0u, log.times.size());
    EXPECT_EQ(1u, host::threads::QueuedDpcCount());
    EXPECT_TRUE(KeRemoveQueueDpc(&dpc));
    EXPECT_FALSE(KeRemoveQueueDpc(&dpc));
    KeInsertQueueDpc(&dpc, NULL, NULL);
    host::threads::ResumeDpcs();
    KeFlushQueuedDpcs();
    EXPECT_EQ(1u, log.times.size());
}

TEST_F(TimerDpc, CancelDoesNotTouchADpcAlreadyQueued)
{
    KTIMER timer;
    KDPC dpc;
    DpcLog log;
    KeInitializeTimer(&timer);
    KeInitializeDpc(&dpc, RecordDpc, &log);
    host::threads::PauseDpcs();
    KeSetTimer(&timer, RelativeTime(Milliseconds(1)), &dpc);
    RunFor(Milliseconds(1));
    EXPECT_FALSE(KeCancelTimer(&timer));
    host::threads::ResumeDpcs();
    Settle();
    EXPECT_EQ(1u, log.times.size());
}

class TwoDpcThreads : public KernelTest {
protected:
    host::SystemOptions Options() override
    {
        host::SystemOptions options = KernelTest::Options();
        options.dpcThreads = 2;
        return options;
    }
};

struct Rendezvous {
    LONG arrived = 0;
    std::vector<ULONG> processors;
    KSPIN_LOCK lock;
};

VOID MeetOtherDpc(PKDPC, PVOID Context, PVOID, PVOID)
{
    auto *r = (Rendezvous *)Context;
    InterlockedIncrement(&r->arrived);
    while (ReadNoFence(&r->arrived) < 2) {
        YieldProcessor();
    }
    KeAcquireSpinLockAtDpcLevel(&r->lock);
    r->processors.push_back(KeGetCurrentProcessorNumber());
    KeReleaseSpinLockFromDpcLevel(&r->lock);
}

TEST_F(TwoDpcThreads, DpcsRunConcurrently)
{
    // Each DPC waits until the other has started: only possible on two DPC threads at once.
    Rendezvous r;
    KeInitializeSpinLock(&r.lock);
    KDPC a, b;
    KeInitializeDpc(&a, MeetOtherDpc, &r);
    KeInitializeDpc(&b, MeetOtherDpc, &r);
    KeInsertQueueDpc(&a, NULL, NULL);
    KeInsertQueueDpc(&b, NULL, NULL);
    KeFlushQueuedDpcs();
    ASSERT_EQ(2u, r.processors.size());
    EXPECT_NE(r.processors[0], r.processors[1]);
    EXPECT_EQ(2u, KeQueryActiveProcessorCount(NULL));
}

using TimerDpcDeathTest = TimerDpc;

VOID LeaveLockHeld(PKDPC, PVOID Context, PVOID, PVOID) { KeAcquireSpinLockAtDpcLevel((PKSPIN_LOCK)Context); }
VOID LowerIrql(PKDPC, PVOID, PVOID, PVOID) { KeLowerIrql(PASSIVE_LEVEL); }
VOID ChangeMxcsr(PKDPC, PVOID, PVOID, PVOID) { _mm_setcsr(_mm_getcsr() | MXCSR_FLUSH_TO_ZERO); }

TEST_F(TimerDpcDeathTest, DpcMustRestoreIrqlLocksAndFloatingPointState)
{
    struct Case {
        PKDEFERRED_ROUTINE routine;
        const char *expected;
    } cases[] = {
        {LeaveLockHeld, "SPIN_LOCK_NOT_RELEASED: DPC routine returned holding 1 spin lock"},
        {LowerIrql, "IRQL_UNEXPECTED_VALUE: DPC routine returned at IRQL 0, entered at IRQL 2"},
        {ChangeMxcsr, "FLOATING_POINT_STATE_NOT_RESTORED: DPC routine returned with MXCSR"},
    };
    for (const Case &c : cases) {
        auto run = [&] {
            static KSPIN_LOCK lock;
            static KDPC dpc;
            KeInitializeSpinLock(&lock);
            KeInitializeDpc(&dpc, c.routine, &lock);
            KeInsertQueueDpc(&dpc, NULL, NULL);
            KeFlushQueuedDpcs();
        };
        EXPECT_DEATH(run(), c.expected);
    }
}

TEST_F(TimerDpcDeathTest, FreeingPoolThatHoldsAnArmedTimerOrQueuedDpcIsABugCheck)
{
    auto freeTimer = [] {
        auto *timer = (PKTIMER)ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(KTIMER) + 8, kTestTag);
        KeInitializeTimer(timer);
        KeSetTimer(timer, RelativeTime(host::Seconds(5)), NULL);
        ExFreePoolWithTag(timer, kTestTag);
    };
    EXPECT_DEATH(freeTimer(), "freeing pool block .* that contains a armed timer");
    auto freeDpc = [] {
        auto *dpc = (PKDPC)ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(KDPC), kTestTag);
        KeInitializeDpc(dpc, RecordDpc, NULL);
        host::threads::PauseDpcs();
        KeInsertQueueDpc(dpc, NULL, NULL);
        ExFreePoolWithTag(dpc, kTestTag);
    };
    EXPECT_DEATH(freeDpc(), "that contains a queued DPC");
}

} // namespace
