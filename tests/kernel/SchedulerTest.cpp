//
// The virtual clock and the scheduler: waits and delays last exactly their virtual time, time
// jumps only when everything is blocked, and a wait that nothing can satisfy is a hang.
//
#include "support/KernelTest.h"

namespace {

using host::Milliseconds;

// Adds nothing to KernelTest; each test below uses its Now, RelativeTime, RunFor and Settle
// helpers on the one virtual clock.
class Scheduler : public KernelTest {};

TEST_F(Scheduler, DelayReturnsAfterExactlyItsVirtualTime)
{
    // Read before the delay, so the only way Now can move is the jump to the delay's deadline
    // while the test thread, the only thread, is blocked.
    host::Ticks start = Now();
    LARGE_INTEGER interval = RelativeTime(Milliseconds(100));
    EXPECT_EQ(STATUS_SUCCESS, KeDelayExecutionThread(KernelMode, FALSE, &interval));
    EXPECT_EQ(start + Milliseconds(100), Now());
}

// The event is never set, so the wait can end only by its time-out, and the clock jumps straight
// to that deadline: start + 500 ms.
TEST_F(Scheduler, TimedWaitEndsWithStatusTimeoutAtItsDeadline)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    host::Ticks start = Now();
    LARGE_INTEGER timeout = RelativeTime(Milliseconds(500));
    EXPECT_EQ(STATUS_TIMEOUT, KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout));
    EXPECT_EQ(start + Milliseconds(500), Now());

    // A zero time-out is a poll: it returns STATUS_TIMEOUT at once and must not move the clock, so
    // Now is still start + 500 ms.
    LARGE_INTEGER poll = {};
    EXPECT_EQ(STATUS_TIMEOUT, KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &poll));
    EXPECT_EQ(start + Milliseconds(500), Now());
}

TEST_F(Scheduler, AbsoluteTimeOutIsMeasuredOnSystemTime)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    LARGE_INTEGER due;
    // A positive QuadPart is an absolute due time on the system-time scale, so it is built from
    // KeQuerySystemTime rather than RelativeTime; the wait still ends exactly 50 ms later.
    due.QuadPart = now.QuadPart + Milliseconds(50);
    host::Ticks start = Now();
    EXPECT_EQ(STATUS_TIMEOUT, KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &due));
    EXPECT_EQ(start + Milliseconds(50), Now());
}

// The setter's 30 ms delay and the test's endless wait leave everything blocked, so time jumps to
// 30 ms, the setter runs and sets the event, and the wait returns STATUS_SUCCESS with Now = start
// + 30 ms.
TEST_F(Scheduler, WaiterWakesWhenAnotherThreadSignalsAfterItsDelay)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    host::Ticks start = Now();
    PKTHREAD thread = host::threads::Create("setter", [&] {
        LARGE_INTEGER interval = RelativeTime(Milliseconds(30));
        KeDelayExecutionThread(KernelMode, FALSE, &interval);
        KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
    });
    EXPECT_EQ(STATUS_SUCCESS, KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL));
    EXPECT_EQ(start + Milliseconds(30), Now());
    // Joined so the setter has ended before the event on this stack goes away.
    host::threads::Join(thread);
}

TEST_F(Scheduler, RunForFiresDeadlinesInOrderAndEndsAtItsHorizon)
{
    std::vector<std::pair<int, host::Ticks>> wakes;
    std::vector<PKTHREAD> threads;
    // Each sleeper captures its own copy of ms but shares wakes, so wakes lists the wake-ups in
    // the order they happened.
    for (int ms : {40, 10, 25}) {
        threads.push_back(host::threads::Create("sleeper", [&wakes, ms] {
            LARGE_INTEGER interval = RelativeTime(Milliseconds(ms));
            KeDelayExecutionThread(KernelMode, FALSE, &interval);
            wakes.push_back({ms, host::clock::Now()});
        }));
    }
    host::Ticks start = Now();
    // Deadlines at 10, 25 and 40 ms: the 30 ms horizon fires 10 then 25, whatever the order of
    // creation, and leaves 40 pending with Now stopped at start + 30 ms.
    RunFor(Milliseconds(30));
    EXPECT_EQ(start + Milliseconds(30), Now());
    ASSERT_EQ(2u, wakes.size());
    EXPECT_EQ(10, wakes[0].first);
    EXPECT_EQ(start + Milliseconds(10), wakes[0].second);
    EXPECT_EQ(25, wakes[1].first);
    // This reaches start + 60 ms, past the last deadline, so the 40 ms sleeper wakes, stamped at
    // start + 40 ms rather than at the horizon.
    RunFor(Milliseconds(30));
    ASSERT_EQ(3u, wakes.size());
    EXPECT_EQ(start + Milliseconds(40), wakes[2].second);
    for (PKTHREAD t : threads) {
        host::threads::Join(t);
    }
}

TEST_F(Scheduler, TimeStandsStillWhileTheTestThreadRuns)
{
    PKTHREAD thread = host::threads::Create("sleeper", [] {
        LARGE_INTEGER interval = RelativeTime(Milliseconds(5));
        KeDelayExecutionThread(KernelMode, FALSE, &interval);
    });
    host::Ticks start = Now();
    // Settle lets the sleeper run until it blocks, but the test thread is still runnable, so the
    // clock must not move.
    Settle();
    EXPECT_EQ(start, Now());
    // Join blocks the test thread; now everything waits, so time jumps to the sleeper's 5 ms
    // deadline.
    host::threads::Join(thread);
    EXPECT_EQ(start + Milliseconds(5), Now());
}

// All clock sources count the same virtual ticks: at 10,000,000 Hz, 3 ms is 30000 counter steps,
// and system and interrupt time both move by Milliseconds(3).
TEST_F(Scheduler, ClockSourcesShareOneTimeBase)
{
    LARGE_INTEGER frequency;
    LARGE_INTEGER before = KeQueryPerformanceCounter(&frequency);
    LARGE_INTEGER systemBefore;
    KeQuerySystemTime(&systemBefore);
    ULONGLONG interruptBefore = KeQueryInterruptTime();
    RunFor(Milliseconds(3));
    LARGE_INTEGER after = KeQueryPerformanceCounter(NULL);
    LARGE_INTEGER systemAfter;
    KeQuerySystemTime(&systemAfter);
    EXPECT_EQ(10000000, frequency.QuadPart);
    EXPECT_EQ(30000, after.QuadPart - before.QuadPart);
    EXPECT_EQ(Milliseconds(3), systemAfter.QuadPart - systemBefore.QuadPart);
    EXPECT_EQ(interruptBefore + Milliseconds(3), KeQueryInterruptTime());
}

TEST_F(Scheduler, AThreadsRecordLastsUntilItHasEndedAndItsObjectIsGone)
{
    // A system kept for many inputs creates threads without end: their records must not pile up.
    host::threads::Join(host::threads::Create("warm-up", [] {}));
    // Create hands back a referenced object; waiting on it leaves the thread ended but its object
    // still referenced, so its record must stay.
    PKTHREAD held = host::threads::Create("held", [] {});
    KeWaitForSingleObject(held, Executive, KernelMode, FALSE, NULL);  // ended, object referenced
    // Lets the ended thread finish on its host thread before the baseline is counted.
    host::clock::Settle();
    const size_t records = host::threads::ThreadRecords();
    // If each ended thread kept its record, the count would grow by 100 here; the bound allows at
    // most 2 more than the baseline.
    for (int i = 0; i < 100; i++) {
        host::threads::Join(host::threads::Create("short", [] {}));
    }
    PKTHREAD last = host::threads::Create("last", [] {});
    // The ended threads' records went as "last" was created, but for the thread joined just
    // before, which may still be letting go of its own reference to its object on its host thread.
    EXPECT_LE(host::threads::ThreadRecords(), records + 2);
    host::threads::Join(last);
    // Dropping the last reference to held lets its record go too, so the next create and join must
    // bring the count to at most baseline + 1.
    ObDereferenceObject(held);
    host::threads::Join(host::threads::Create("after", [] {}));
    EXPECT_LE(host::threads::ThreadRecords(), records + 1);
}

class SchedulerWithFastCounter : public KernelTest {
protected:
    host::SystemOptions Options() override
    {
        host::SystemOptions options = KernelTest::Options();
        // The counter runs at 24 MHz, and time starts 200 days after zero, so the counter's
        // absolute value starts far from 0.
        options.performanceFrequency = 24000000;
        options.bootTime = host::Seconds(200LL * 24 * 3600);
        return options;
    }
};

TEST_F(SchedulerWithFastCounter, PerformanceCounterScalesWithItsFrequency)
{
    LARGE_INTEGER frequency;
    LARGE_INTEGER before = KeQueryPerformanceCounter(&frequency);
    // 2.5 ms at 24 MHz: 0.0025 × 24,000,000 = 60000 counts.
    RunFor(Milliseconds(2) + host::Microseconds(500));
    LARGE_INTEGER after = KeQueryPerformanceCounter(NULL);
    EXPECT_EQ(24000000, frequency.QuadPart);
    EXPECT_EQ(60000, after.QuadPart - before.QuadPart);
    // The counter counts from bootTime: 200 days is 17,280,000 s, × 24,000,000 Hz =
    // 414,720,000,000,000, then + 60000 for the run.
    EXPECT_EQ(200LL * 24 * 3600 * 24000000 + 60000, after.QuadPart);
}

using SchedulerDeathTest = Scheduler;

TEST_F(SchedulerDeathTest, WaitThatNothingCanSatisfyIsAHang)
{
    // EXPECT_DEATH runs the block in a child process; with one thread, a synchronization event
    // nobody sets and no time-out, no deadline exists for time to jump to, so the system reports a
    // hang naming the waiting thread.
    EXPECT_DEATH(
        {
            KEVENT event;
            KeInitializeEvent(&event, SynchronizationEvent, FALSE);
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
        },
        "SIMULATED_SYSTEM_HANG.*\n.*thread \"test\": waits for synchronization event");
}

TEST_F(SchedulerDeathTest, DeadlockBetweenTwoThreadsIsAHang)
{
    // The worker waits for b, which no one sets, and the test thread waits for a, which only the
    // worker sets: both block with no deadline.
    auto deadlock = [] {
        KEVENT a, b;
        KeInitializeEvent(&a, NotificationEvent, FALSE);
        KeInitializeEvent(&b, NotificationEvent, FALSE);
        PKTHREAD thread = host::threads::Create("worker", [&] {
            KeWaitForSingleObject(&b, Executive, KernelMode, FALSE, NULL);
            KeSetEvent(&a, IO_NO_INCREMENT, FALSE);
        });
        KeWaitForSingleObject(&a, Executive, KernelMode, FALSE, NULL);
        host::threads::Join(thread);
    };
    // The pattern spans lines so the worker's wait may be listed anywhere after the hang header.
    EXPECT_DEATH(deadlock(), "SIMULATED_SYSTEM_HANG(.|\n)*thread \"worker\": waits for notification event");
}

class SchedulerWithShortHangLimit : public KernelTest {
protected:
    host::SystemOptions Options() override
    {
        host::SystemOptions options = KernelTest::Options();
        // Sets the limit the hang message below quotes: 10 s of virtual time waited without a
        // time-out.
        options.hangAfter = host::Seconds(10);
        return options;
    }
};

using SchedulerWithShortHangLimitDeathTest = SchedulerWithShortHangLimit;

// Does nothing; its periodic timer only keeps a future deadline pending so time can keep moving.
VOID Tick(PKDPC, PVOID, PVOID, PVOID) {}

// With a 10 ms periodic timer, time never runs out of deadlines, so the endless wait is caught
// only by the 10 s virtual-time limit.
TEST_F(SchedulerWithShortHangLimitDeathTest, EndlessWaitBesideAPeriodicTimerIsAHang)
{
    auto wait = [] {
        static KTIMER timer;
        static KDPC dpc;
        KeInitializeTimer(&timer);
        KeInitializeDpc(&dpc, Tick, NULL);
        KeSetTimerEx(&timer, RelativeTime(Milliseconds(10)), 10, &dpc);
        KEVENT never;
        KeInitializeEvent(&never, NotificationEvent, FALSE);
        KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, NULL);
    };
    EXPECT_DEATH(wait(), "SIMULATED_SYSTEM_HANG: the test thread has waited 10 s of virtual time without a time-out");
}

VOID RearmAtOnce(PKDPC dpc, PVOID context, PVOID, PVOID)
{
    // A relative time of 0 falls due at the current time, so every expiry queues another at the
    // same tick.
    KeSetTimer((PKTIMER)context, RelativeTime(0), dpc);  // due now: time never moves on
}

// The timer first falls due at 1 ms and then re-arms at 1 ms for ever, so the 5 ms time-out is
// never reached and the system stops it after 100000 expiries and time-outs in a row fall due at
// one time.
TEST_F(SchedulerDeathTest, TimerThatKeepsFallingDueNowIsAHang)
{
    auto wait = [] {
        static KTIMER timer;
        static KDPC dpc;
        KeInitializeTimer(&timer);
        KeInitializeDpc(&dpc, RearmAtOnce, &timer);
        KeSetTimer(&timer, RelativeTime(Milliseconds(1)), &dpc);
        LARGE_INTEGER timeout = RelativeTime(Milliseconds(5));
        KEVENT never;
        KeInitializeEvent(&never, NotificationEvent, FALSE);
        KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &timeout);
    };
    EXPECT_DEATH(wait(), "SIMULATED_SYSTEM_HANG: virtual time stands still: 100000 timer expiries and time-outs in a "
                         "row fell due at [0-9]+");
}

} // namespace
