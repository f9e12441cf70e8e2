//
// Timers and DPCs on the virtual clock.
//
#include "support/KernelTest.h"

#include <algorithm>

namespace {

using host::Milliseconds;

// Used for both allocation and free in the pool tests below, so each free names the tag its block
// was allocated with.
const ULONG kTestTag = host::pool::Tag("Test");

class TimerDpc : public KernelTest {};

// One entry per DPC run, at the same index in all three vectors.
struct DpcLog {
    std::vector<host::Ticks> times;
    std::vector<KIRQL> irqls;
    std::vector<std::string> threads;
};

// Context must point to a DpcLog; it records when the routine ran, at which IRQL and on which
// thread.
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
    // FALSE because the timer was not yet set; it falls due at 5 s and then every 5000 ms.
    EXPECT_FALSE(KeSetTimerEx(&timer, RelativeTime(host::Seconds(5)), 5000, &dpc));
    // Within 16 s the timer falls due at 5, 10 and 15 s: three runs, the next at 20 s is out of
    // reach.
    RunFor(host::Seconds(16));
    ASSERT_EQ(3u, log.times.size());
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(start + host::Seconds(5) * (i + 1), log.times[i]);
        EXPECT_EQ(DISPATCH_LEVEL, log.irqls[i]);
        // The timer expired on the thread that stepped the clock, which ran its DPC.
        EXPECT_EQ(host::threads::Name(host::threads::Current()), log.threads[i]);
    }
    // A periodic timer stays set after expiring, so the first cancel returns TRUE and the second
    // FALSE.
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
    // TRUE because the 10 ms schedule was still pending; it is replaced, so only the 30 ms expiry
    // runs.
    EXPECT_TRUE(KeSetTimer(&timer, RelativeTime(Milliseconds(30)), &dpc));
    RunFor(Milliseconds(50));
    ASSERT_EQ(1u, log.times.size());
    EXPECT_EQ(start + Milliseconds(30), log.times[0]);
    // The timer stays signaled after it expired.
    EXPECT_TRUE(KeReadStateTimer(&timer));
}

TEST_F(TimerDpc, SynchronizationTimerReleasesOneWaiterPerExpiry)
{
    KTIMER timer;
    // A synchronization timer's signal is consumed by the one waiter it releases.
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
    // Absolute due time 50 ms from now, period 50 ms, no DPC: expiries at 50, 100, 150 ms and on.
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
    // While DPCs are paused, queued DPCs stay queued and do not run.
    host::threads::PauseDpcs();
    EXPECT_TRUE(KeInsertQueueDpc(&dpc, NULL, NULL));
    // FALSE because the DPC is already queued; one DPC object is queued at most once.
    EXPECT_FALSE(KeInsertQueueDpc(&dpc, NULL, NULL));
    RunFor(Milliseconds(5));
    EXPECT_EQ(0u, log.times.size());
    EXPECT_EQ(1u, host::threads::QueuedDpcCount());
    // TRUE while queued; once removed, removal returns FALSE and the routine never ran.
    EXPECT_TRUE(KeRemoveQueueDpc(&dpc));
    EXPECT_FALSE(KeRemoveQueueDpc(&dpc));
    KeInsertQueueDpc(&dpc, NULL, NULL);
    host::threads::ResumeDpcs();
    // After resuming, KeFlushQueuedDpcs returns only once the re-queued DPC has run, so the log
    // has its one entry.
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
    // The timer expires at 1 ms and queues its DPC, which the pause keeps from running.
    RunFor(Milliseconds(1));
    // FALSE because the timer is no longer set after its expiry; cancelling it leaves the already
    // queued DPC in place, and it still runs once DPCs resume.
    EXPECT_FALSE(KeCancelTimer(&timer));
    host::threads::ResumeDpcs();
    Settle();
    EXPECT_EQ(1u, log.times.size());
}

// A DPC runs on the thread that queued it, at DISPATCH_LEVEL: queued below DISPATCH_LEVEL, before
// KeInsertQueueDpc returns; queued at DISPATCH_LEVEL, when that thread lowers its IRQL below it
// (the spin lock's release, KeLowerIrql), and not before.
struct Section {
    // Used by the spin-lock and in-stack queued spin-lock cases.
    KSPIN_LOCK lock;
    // Filled by KeAcquireInStackQueuedSpinLock and needed to release it.
    KLOCK_QUEUE_HANDLE handle;
    // IRQL to return to, saved by KeAcquireSpinLock or KeRaiseIrql.
    KIRQL oldIrql;
};

TEST_F(TimerDpc, ADpcRunsOnTheQueuingThreadOnceItsIrqlDropsBelowDispatch)
{
    struct Case {
        const char *name;
        void (*enter)(Section *);
        void (*leave)(Section *);
    } cases[] = {
        {"passive", [](Section *) {}, [](Section *) {}},
        {"spin lock", [](Section *s) { KeAcquireSpinLock(&s->lock, &s->oldIrql); },
         [](Section *s) { KeReleaseSpinLock(&s->lock, s->oldIrql); }},
        {"in-stack queued spin lock", [](Section *s) { KeAcquireInStackQueuedSpinLock(&s->lock, &s->handle); },
         [](Section *s) { KeReleaseInStackQueuedSpinLock(&s->handle); }},
        {"raised IRQL", [](Section *s) { KeRaiseIrql(DISPATCH_LEVEL, &s->oldIrql); },
         [](Section *s) { KeLowerIrql(s->oldIrql); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string queuedBy;
        // Starts at a value no case expects, so a queuer that never got this far fails the check
        // after Join.
        size_t ranBeforeLeave = 99;
        DpcLog log;
        PKTHREAD thread = host::threads::Create(std::string("queuer ") + c.name, [&] {
            queuedBy = host::threads::Name(host::threads::Current());
            Section section;
            KeInitializeSpinLock(&section.lock);
            KDPC dpc;
            KeInitializeDpc(&dpc, RecordDpc, &log);
            c.enter(&section);
            bool raised = KeGetCurrentIrql() == DISPATCH_LEVEL;
            EXPECT_TRUE(KeInsertQueueDpc(&dpc, NULL, NULL));
            // At DISPATCH_LEVEL the DPC waits in the queue, so the second insert returns FALSE;
            // below it, the DPC ran inside the insert and the second insert queues and runs it
            // again, giving 2 runs before leave.
            EXPECT_EQ(raised ? 1u : 0u, host::threads::QueuedDpcCount());
            EXPECT_EQ(raised ? FALSE : TRUE, KeInsertQueueDpc(&dpc, NULL, NULL));
            ranBeforeLeave = log.times.size();
            c.leave(&section);
            // Leaving the raised section runs the one queued DPC, so every case ends with nothing
            // queued.
            EXPECT_EQ(raised ? 1u : 2u, log.times.size());
            EXPECT_EQ(0u, host::threads::QueuedDpcCount());
        });
        host::threads::Join(thread);
        EXPECT_EQ(std::string(c.name) == "passive" ? 2u : 0u, ranBeforeLeave);
        ASSERT_FALSE(log.threads.empty());
        for (size_t i = 0; i < log.threads.size(); i++) {
            EXPECT_EQ(queuedBy, log.threads[i]);
            EXPECT_EQ(DISPATCH_LEVEL, log.irqls[i]);
        }
    }
}

// A routine that queues its own DPC again runs again after it returns, not inside itself.
struct Requeue {
    // Queued again from its own routine.
    KDPC dpc;
    // Counts routine runs; the routine queues itself again while this is below 3.
    int runs = 0;
    // Nesting level of the routine right now; deepest keeps its peak.
    int depth = 0;
    int deepest = 0;
};

VOID RequeueTwice(PKDPC Dpc, PVOID Context, PVOID, PVOID)
{
    auto *r = (Requeue *)Context;
    r->depth++;
    r->deepest = std::max(r->deepest, r->depth);
    if (++r->runs < 3) {
        // TRUE because the DPC is no longer queued while its routine runs.
        EXPECT_TRUE(KeInsertQueueDpc(Dpc, NULL, NULL));
    }
    r->depth--;
}

TEST_F(TimerDpc, ADpcQueuedFromItsOwnRoutineRunsAfterIt)
{
    Requeue r;
    KeInitializeDpc(&r.dpc, RequeueTwice, &r);
    KeInsertQueueDpc(&r.dpc, NULL, NULL);
    // Queued at PASSIVE_LEVEL, all three runs finish before KeInsertQueueDpc returns, and deepest
    // 1 shows none ran inside another.
    EXPECT_EQ(3, r.runs);
    EXPECT_EQ(1, r.deepest);
    EXPECT_EQ(PASSIVE_LEVEL, KeGetCurrentIrql());
}

class TwoDpcThreads : public KernelTest {
protected:
    host::SystemOptions Options() override
    {
        host::SystemOptions options = KernelTest::Options();
        // Two DPC threads, which KeQueryActiveProcessorCount also reports.
        options.dpcThreads = 2;
        return options;
    }
};

struct Rendezvous {
    // Counts routines that have started; each spins until both have.
    LONG arrived = 0;
    std::vector<ULONG> processors;
    // Guards processors, which both routines may append to at once.
    KSPIN_LOCK lock;
};

VOID MeetOtherDpc(PKDPC, PVOID Context, PVOID, PVOID)
{
    auto *r = (Rendezvous *)Context;
    InterlockedIncrement(&r->arrived);
    // With only one DPC thread the first routine would spin here for ever, since the second could
    // not start.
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
    // Two routines running at once report different processor numbers.
    EXPECT_NE(r.processors[0], r.processors[1]);
    EXPECT_EQ(2u, KeQueryActiveProcessorCount(NULL));
}

using TimerDpcDeathTest = TimerDpc;

// Returns still holding the spin lock passed as Context.
VOID LeaveLockHeld(PKDPC, PVOID Context, PVOID, PVOID) { KeAcquireSpinLockAtDpcLevel((PKSPIN_LOCK)Context); }
// Drops from DISPATCH_LEVEL, where DPCs are entered, to PASSIVE_LEVEL.
VOID LowerIrql(PKDPC, PVOID, PVOID, PVOID) { KeLowerIrql(PASSIVE_LEVEL); }
// Sets the flush-to-zero bit, leaving MXCSR changed on return.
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
            // Each case runs in its own death-test child; the lock is passed as Context to every
            // routine, though only LeaveLockHeld uses it.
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
        // The block is 8 bytes larger than the timer, so the check is about a timer inside a freed
        // block, not only at its start.
        auto *timer = (PKTIMER)ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(KTIMER) + 8, kTestTag);
        KeInitializeTimer(timer);
        KeSetTimer(timer, RelativeTime(host::Seconds(5)), NULL);
        ExFreePoolWithTag(timer, kTestTag);
    };
    EXPECT_DEATH(freeTimer(), "freeing pool block .* that contains a armed timer");
    auto freeDpc = [] {
        auto *dpc = (PKDPC)ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(KDPC), kTestTag);
        KeInitializeDpc(dpc, RecordDpc, NULL);
        // The pause keeps the DPC queued inside the block when it is freed.
        host::threads::PauseDpcs();
        KeInsertQueueDpc(dpc, NULL, NULL);
        ExFreePoolWithTag(dpc, kTestTag);
    };
    EXPECT_DEATH(freeDpc(), "that contains a queued DPC");
}

} // namespace
