//
// Events, mutexes and waits on several objects.
//
#include "support/KernelTest.h"

namespace {

using host::Milliseconds;

class Dispatcher : public KernelTest {};

// A zero time-out turns the wait into a non-blocking test: STATUS_SUCCESS if the object is
// signalled (consuming it where the object type does that), STATUS_TIMEOUT otherwise.
NTSTATUS Poll(PVOID object)
{
    LARGE_INTEGER zero = {};
    return KeWaitForSingleObject(object, Executive, KernelMode, FALSE, &zero);
}

TEST_F(Dispatcher, EventTypesDifferInHowManyWaitersOneSetReleases)
{
    // Each case gives how many blocked waiters one set releases and the event state once all three
    // are out. A notification event frees all 3 at once and stays signalled (1). A synchronization
    // event frees one waiter per set and resets to 0 as it does so.
    struct Case {
        EVENT_TYPE type;
        int releasedBySet;
        LONG stateAfterRelease;
    } cases[] = {{NotificationEvent, 3, 1}, {SynchronizationEvent, 1, 0}};
    for (const Case &c : cases) {
        KEVENT event;
        KeInitializeEvent(&event, c.type, FALSE);
        int released = 0;
        std::vector<PKTHREAD> threads;
        for (int i = 0; i < 3; i++) {
            // Three waiters block on the same event; released is bumped with an interlocked
            // increment because the waiters may finish at the same time.
            threads.push_back(host::threads::Create("waiter", [&] {
                KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
                InterlockedIncrement((LONG *)&released);
            }));
        }
        Settle();
        // The count checked below assumes all three waiters are blocked before this first set.
        KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
        KeSetEvent(&event, IO_NO_INCREMENT, FALSE);  // a set with no waiter left collapses
        Settle();
        // Two sets release min(3, 2 × releasedBySet) waiters: a notification event gives min(3, 6)
        // = 3, a synchronization event min(3, 2) = 2.
        EXPECT_EQ(std::min(3, c.releasedBySet * 2), released) << "event type " << c.type;
        // Any waiters left are released one set at a time; for the synchronization event that is
        // one more set.
        while (released < 3) {
            KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
            Settle();
        }
        // The notification event stays signalled; the synchronization event was consumed by the
        // last waiter it released.
        EXPECT_EQ(c.stateAfterRelease, KeReadStateEvent(&event));
        for (PKTHREAD t : threads) {
            host::threads::Join(t);
        }
    }
}

TEST_F(Dispatcher, WaitAnyReturnsLowestSignalledIndexAndConsumesOnlyThatObject)
{
    KEVENT events[3];
    for (KEVENT &e : events) {
        KeInitializeEvent(&e, SynchronizationEvent, FALSE);
    }
    PVOID objects[3] = {&events[0], &events[1], &events[2]};
    // Events 2 and 1 are both signalled. WaitAny returns index 1, the lowest, and consumes only
    // event 1, as the reads that follow confirm. The next wait then takes event 2.
    KeSetEvent(&events[2], IO_NO_INCREMENT, FALSE);
    KeSetEvent(&events[1], IO_NO_INCREMENT, FALSE);
    EXPECT_EQ(STATUS_WAIT_1, KeWaitForMultipleObjects(3, objects, WaitAny, Executive, KernelMode, FALSE, NULL, NULL));
    EXPECT_EQ(0, KeReadStateEvent(&events[1]));
    EXPECT_EQ(1, KeReadStateEvent(&events[2]));
    EXPECT_EQ(STATUS_WAIT_2, KeWaitForMultipleObjects(3, objects, WaitAny, Executive, KernelMode, FALSE, NULL, NULL));

    // A blocked WaitAny is satisfied by whichever object is signalled first.
    PKTHREAD thread = host::threads::Create("setter", [&] {
        // The setter signals event 2 after 7 ms, well inside the 100 ms time-out of the blocked
        // wait.
        LARGE_INTEGER interval = RelativeTime(Milliseconds(7));
        KeDelayExecutionThread(KernelMode, FALSE, &interval);
        KeSetEvent(&events[2], IO_NO_INCREMENT, FALSE);
    });
    LARGE_INTEGER timeout = RelativeTime(Milliseconds(100));
    EXPECT_EQ(STATUS_WAIT_2,
              KeWaitForMultipleObjects(3, objects, WaitAny, Executive, KernelMode, FALSE, &timeout, NULL));
    host::threads::Join(thread);
    // All three events are consumed by now, so the same wait runs out its full 100 ms.
    EXPECT_EQ(STATUS_TIMEOUT,
              KeWaitForMultipleObjects(3, objects, WaitAny, Executive, KernelMode, FALSE, &timeout, NULL));
}

TEST_F(Dispatcher, WaitAllNeedsEveryObjectAtOnce)
{
    KEVENT a, b;
    // a starts signalled and b does not, so WaitAll cannot be satisfied yet.
    KeInitializeEvent(&a, SynchronizationEvent, TRUE);
    KeInitializeEvent(&b, SynchronizationEvent, FALSE);
    PVOID objects[2] = {&a, &b};
    LARGE_INTEGER zero = {};
    EXPECT_EQ(STATUS_TIMEOUT, KeWaitForMultipleObjects(2, objects, WaitAll, Executive, KernelMode, FALSE, &zero, NULL));
    EXPECT_EQ(1, KeReadStateEvent(&a));  // nothing consumed by the failed attempt
    KeSetEvent(&b, IO_NO_INCREMENT, FALSE);
    // With both objects signalled, WaitAll returns STATUS_WAIT_0 and consumes both synchronization
    // events together.
    EXPECT_EQ(STATUS_WAIT_0, KeWaitForMultipleObjects(2, objects, WaitAll, Executive, KernelMode, FALSE, &zero, NULL));
    EXPECT_EQ(0, KeReadStateEvent(&a));
    EXPECT_EQ(0, KeReadStateEvent(&b));
}

TEST_F(Dispatcher, MutexIsRecursiveForItsOwnerAndExcludesOthers)
{
    KMUTEX mutex;
    KeInitializeMutex(&mutex, 0);
    // The owner acquires the mutex twice. A mutex counts its owner's recursive acquisitions, so it
    // must be released twice before another thread can take it.
    EXPECT_EQ(STATUS_SUCCESS, KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, NULL));
    EXPECT_EQ(STATUS_SUCCESS, KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, NULL));
    NTSTATUS otherResult = STATUS_PENDING;
    host::Ticks acquiredAt = 0;
    // The other thread's poll must time out while the test thread owns the mutex. It then blocks
    // until the mutex is fully released and records when it got it.
    PKTHREAD other = host::threads::Create("other", [&] {
        otherResult = Poll(&mutex);
        if (otherResult == STATUS_TIMEOUT) {
            KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, NULL);
            acquiredAt = host::clock::Now();
            KeReleaseMutex(&mutex, FALSE);
        }
    });
    Settle();
    EXPECT_EQ(STATUS_TIMEOUT, otherResult);
    KeReleaseMutex(&mutex, FALSE);
    Settle();
    EXPECT_EQ(0, acquiredAt);  // still held once
    // The mutex is still held once while these 10 ms pass; the final release follows.
    RunFor(Milliseconds(10));
    host::Ticks releasedAt = Now();
    KeReleaseMutex(&mutex, FALSE);
    host::threads::Join(other);
    // The other thread acquires in the same tick as the final release. After it releases, the
    // mutex reads 1: signalled and unowned.
    EXPECT_EQ(releasedAt, acquiredAt);
    EXPECT_EQ(1, KeReadStateMutex(&mutex));
}

TEST_F(Dispatcher, SemaphoreCountsReleasesUpToItsLimit)
{
    KSEMAPHORE semaphore;
    // The count starts at 0 with a limit of 2, so the first poll times out.
    KeInitializeSemaphore(&semaphore, 0, 2);
    EXPECT_EQ(STATUS_TIMEOUT, Poll(&semaphore));
    // KeReleaseSemaphore returns the previous count, 0, and raises the count by 2 to the limit;
    // two polls consume it and the third times out.
    EXPECT_EQ(0, KeReleaseSemaphore(&semaphore, SEMAPHORE_INCREMENT, 2, FALSE));
    EXPECT_EQ(STATUS_SUCCESS, Poll(&semaphore));
    EXPECT_EQ(STATUS_SUCCESS, Poll(&semaphore));
    EXPECT_EQ(STATUS_TIMEOUT, Poll(&semaphore));
}

using DispatcherDeathTest = Dispatcher;

TEST_F(DispatcherDeathTest, UninitialisedObjectsAreABugCheck)
{
    struct Case {
        const char *name;
        void (*use)(void *poisoned);
        const char *expected;
    } cases[] = {
        {"event", [](void *p) { KeSetEvent((PKEVENT)p, IO_NO_INCREMENT, FALSE); },
         "INVALID_DISPATCHER_OBJECT: KeSetEvent"},
        {"wait", [](void *p) { KeWaitForSingleObject(p, Executive, KernelMode, FALSE, NULL); },
         "INVALID_DISPATCHER_OBJECT: KeWaitForSingleObject"},
        {"DPC", [](void *p) { KeInsertQueueDpc((PKDPC)p, NULL, NULL); }, "INVALID_DPC"},
        {"timer", [](void *p) { KeSetTimer((PKTIMER)p, RelativeTime(Milliseconds(1)), NULL); },
         "INVALID_DISPATCHER_OBJECT: KeSetTimerEx"},
        {"semaphore over its limit",
         [](void *p) {
             // This case does initialise its object: the count is 1 and the limit 1, so a release
             // of 1 would take the count to 2, past the limit.
             KeInitializeSemaphore((PKSEMAPHORE)p, 1, 1);
             KeReleaseSemaphore((PKSEMAPHORE)p, SEMAPHORE_INCREMENT, 1, FALSE);
         },
         "SEMAPHORE_LIMIT_EXCEEDED"},
    };
    for (const Case &c : cases) {
        // Each case gets a new 64-byte pool block that is never initialised as the object the case
        // uses, and never freed.
        auto use = [&] { c.use(ExAllocatePoolWithTag(NonPagedPoolNx, 64, host::pool::Tag("Pois"))); };
        EXPECT_DEATH(use(), c.expected) << c.name;
    }
}

TEST_F(DispatcherDeathTest, MutexReleasedByANonOwnerIsABugCheck)
{
    auto release = [] {
        KMUTEX mutex;
        KeInitializeMutex(&mutex, 0);
        // The test thread owns the mutex, and another thread tries to release it.
        KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, NULL);
        PKTHREAD other = host::threads::Create("other", [&] { KeReleaseMutex(&mutex, FALSE); });
        host::threads::Join(other);
    };
    EXPECT_DEATH(release(), "THREAD_NOT_MUTEX_OWNER");
}

TEST_F(DispatcherDeathTest, ThreadEndingWithAMutexIsABugCheck)
{
    auto abandon = [] {
        KMUTEX mutex;
        KeInitializeMutex(&mutex, 0);
        // The worker acquires the mutex and ends without releasing it; the expected message names
        // the thread "worker".
        PKTHREAD worker = host::threads::Create("worker", [&] {
            KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, NULL);
        });
        host::threads::Join(worker);
    };
    EXPECT_DEATH(abandon(), "THREAD_TERMINATE_HELD_MUTEX.*\"worker\"");
}

TEST_F(DispatcherDeathTest, TimedWaitAtDispatchLevelIsABugCheck)
{
    auto wait = [] {
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, TRUE);
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        LARGE_INTEGER zero = {};
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &zero);  // polling is allowed
        // Any non-zero time-out at IRQL 2 could block, unlike the zero-time-out poll before it.
        LARGE_INTEGER timeout = RelativeTime(Milliseconds(1));
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout);
    };
    EXPECT_DEATH(wait(), "IRQL_NOT_LESS_OR_EQUAL: KeWaitForSingleObject at IRQL 2 with a non-zero time-out");
}

TEST_F(DispatcherDeathTest, MoreThanThreeObjectsNeedAWaitBlockArray)
{
    auto wait = [] {
        KEVENT events[4];
        PVOID objects[4];
        for (int i = 0; i < 4; i++) {
            KeInitializeEvent(&events[i], NotificationEvent, TRUE);
            objects[i] = &events[i];
        }
        // More than three objects require a caller-supplied KWAIT_BLOCK array. The first wait
        // supplies one and returns, because every event is signalled. The second passes NULL and
        // is expected to bug-check.
        KWAIT_BLOCK blocks[4];
        KeWaitForMultipleObjects(4, objects, WaitAny, Executive, KernelMode, FALSE, NULL, blocks);
        KeWaitForMultipleObjects(4, objects, WaitAny, Executive, KernelMode, FALSE, NULL, NULL);
    };
    EXPECT_DEATH(wait(), "MAXIMUM_WAIT_OBJECTS_EXCEEDED");
}

} // namespace
