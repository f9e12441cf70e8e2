//
// Dispatcher objects (events, mutexes, semaphores, thread objects) and the waits on them.
//
// A waiting thread links one wait block per object into the object's wait list; whoever changes
// an object's state releases the waiters that the new state satisfies, in the order they began to
// wait. WaitAny returns STATUS_WAIT_0 + the lowest index among the signalled objects, and only the
// object that satisfied the wait is consumed (auto-reset, mutex ownership, semaphore count).
//
#include "Internal.h"

#include <host/Pool.h>

namespace {

PKTHREAD CurrentKThread()
{
    kern::SimThread *self = kern::Self();
    // Null on a thread the system does not know.
    return self ? self->kthread : nullptr;
}

bool IsSignaled(DISPATCHER_HEADER *h, PKTHREAD thread)
{
    if (h->Type == MutantObject) {
        // A mutex counts as signalled when it is free (count above 0) or already owned by the
        // asking thread, which permits recursive acquisition.
        return h->SignalState > 0 || ((PKMUTEX)h)->OwnerThread == thread;
    }
    return h->SignalState > 0;
}

void Consume(DISPATCHER_HEADER *h, kern::SimThread *t)
{
    // Synchronization events and timers reset to 0 when a wait takes them; notification events
    // stay signalled. A semaphore loses one count. A mutex goes from 1 (free) to 0 on first
    // acquisition, which records the owner, and below 0 for each recursive acquisition by that
    // owner: 1, 0, -1 for two nested waits.
    switch (h->Type) {
    case EventSynchronizationObject:
    case TimerSynchronizationObject:
        h->SignalState = 0;
        break;
    case SemaphoreObject:
        h->SignalState--;
        break;
    case MutantObject: {
        PKMUTEX m = (PKMUTEX)h;
        if (h->SignalState == 1) {
            m->OwnerThread = t->kthread;
            t->mutexesOwned++;
        }
        h->SignalState--;
        break;
    }
    default:
        break;
    }
}

void Satisfy(kern::SimThread *t, NTSTATUS status)
{
    // Removes every wait block of the thread, cancels its pending deadline if one was set, then
    // stores the status the woken wait returns.
    kern::UnlinkWait(t);
    if (t->deadlineSeq) {
        kern::RemoveDeadline(t->deadlineDue, kern::DeadlineKind::Wait, t->deadlineSeq);
        t->deadlineSeq = 0;
    }
    t->waitStatus = status;
    kern::Wake(t);
}

bool AllSignaled(kern::SimThread *t)
{
    // The wait-all test: every object of the thread's wait must be signalled for that thread at
    // once.
    for (ULONG i = 0; i < t->waitCount; i++) {
        if (!IsSignaled((DISPATCHER_HEADER *)t->waitBlocks[i].Object, t->kthread)) {
            return false;
        }
    }
    return true;
}

// Releases the first waiter of `h` that the object's state satisfies; false when none.
bool ReleaseOneWaiter(DISPATCHER_HEADER *h)
{
    // Waiters are scanned in the order they linked. For a non-mutex object, the first unsatisfied
    // waiter ends the scan, since the state is the same for every thread. For a mutex, the answer
    // depends on the thread, so the scan moves on. A wait-all waiter whose other objects are not
    // ready is skipped.
    for (PLIST_ENTRY e = h->WaitListHead.Flink; e != &h->WaitListHead; e = e->Flink) {
        PKWAIT_BLOCK wb = CONTAINING_RECORD(e, KWAIT_BLOCK, WaitListEntry);
        auto *t = (kern::SimThread *)wb->Thread;
        if (!IsSignaled(h, t->kthread)) {
            if (h->Type == MutantObject) {
                continue;
            }
            return false;
        }
        if (t->waitType == WaitAny) {
            Consume(h, t);
            // WaitKey is the object's index in that thread's wait, so the status tells which
            // object satisfied it.
            Satisfy(t, STATUS_WAIT_0 + wb->WaitKey);
            return true;
        }
        if (AllSignaled(t)) {
            for (ULONG i = 0; i < t->waitCount; i++) {
                Consume((DISPATCHER_HEADER *)t->waitBlocks[i].Object, t);
            }
            Satisfy(t, STATUS_WAIT_0);
            return true;
        }
    }
    // Returning true after one release makes SignalObject rescan from the head, since Satisfy has
    // unlinked entries from this list.
    return false;
}

// Size is expressed in LONGs, as the callers compute it.
void InitHeader(DISPATCHER_HEADER *h, UCHAR type, UCHAR size, LONG state)
{
    h->Type = type;
    h->Signalling = 0;
    h->Size = size;
    h->Reserved1 = 0;
    h->SignalState = state;
    InitializeListHead(&h->WaitListHead);
}

bool IsDispatcherType(UCHAR type)
{
    switch (type) {
    case EventNotificationObject:
    case EventSynchronizationObject:
    case MutantObject:
    case ProcessObject:
    case SemaphoreObject:
    case ThreadObject:
    case TimerNotificationObject:
    case TimerSynchronizationObject:
        return true;
    default:
        return false;
    }
}

// An object that was never initialised (fresh pool is poisoned) or is not what the API takes.
void CheckObject(DISPATCHER_HEADER *h, bool (*accepts)(UCHAR), const char *api, const void *caller)
{
    PLIST_ENTRY head = &h->WaitListHead;
    // A list head whose links do not point back to it marks memory that was never initialised,
    // such as poisoned fresh pool.
    if (!accepts(h->Type) || !head->Flink || !head->Blink || head->Flink->Blink != head ||
        head->Blink->Flink != head) {
        kern::BugCheck("INVALID_DISPATCHER_OBJECT",
                       kern::Format("%s(%p): not an initialised object of the right type (type byte %#x)", api,
                                    (void *)h, h->Type),
                       caller);
    }
}

bool IsEvent(UCHAR t) { return t == EventNotificationObject || t == EventSynchronizationObject; }
bool IsMutex(UCHAR t) { return t == MutantObject; }
bool IsSemaphore(UCHAR t) { return t == SemaphoreObject; }

void CheckNoWaiters(DISPATCHER_HEADER *h, const char *api, const void *caller)
{
    // Re-initialising an object that threads wait on loses them (stack events reused too early).
    auto lock = kern::LockDispatcher();
    if (kern::HasWaiters(h)) {
        kern::BugCheck("DRIVER_VERIFIER_DETECTED_VIOLATION",
                       kern::Format("%s on %p while threads wait on it", api, (void *)h), caller);
    }
}

NTSTATUS Wait(ULONG count, PVOID objects[], WAIT_TYPE waitType, PLARGE_INTEGER timeout, PKWAIT_BLOCK waitBlocks,
              const char *api, const void *caller)
{
    KIRQL irql = kern::CurrentIrql();
    // A zero time-out is a poll; only a poll is allowed at DISPATCH_LEVEL, and nothing is allowed
    // above it.
    bool poll = timeout && timeout->QuadPart == 0;
    if (irql > DISPATCH_LEVEL || (irql == DISPATCH_LEVEL && !poll)) {
        kern::BugCheck("IRQL_NOT_LESS_OR_EQUAL",
                       kern::Format("%s at IRQL %u %s", api, irql,
                                    timeout ? "with a non-zero time-out" : "without a time-out"),
                       caller);
    }
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS) {
        kern::BugCheck("MAXIMUM_WAIT_OBJECTS_EXCEEDED", kern::Format("%s with %u objects", api, count), caller);
    }
    // Without a caller array, the thread's own blocks are used, so more than THREAD_WAIT_OBJECTS
    // objects need the caller's array.
    if (count > THREAD_WAIT_OBJECTS && !waitBlocks) {
        kern::BugCheck("MAXIMUM_WAIT_OBJECTS_EXCEEDED",
                       kern::Format("%s with %u objects and no wait-block array (at most %u without)", api, count,
                                    THREAD_WAIT_OBJECTS),
                       caller);
    }
    kern::SimThread *self = kern::Self();
    auto lock = kern::LockDispatcher();
    for (ULONG i = 0; i < count; i++) {
        auto *h = (DISPATCHER_HEADER *)objects[i];
        CheckObject(h, IsDispatcherType, api, caller);
        if (h->Type == MutantObject && !self) {
            kern::BugCheck("SIMULATED_SYSTEM_MISUSE", "a mutex is acquired by a thread the system does not know",
                           caller);
        }
        // Rejects one more recursive acquisition once the count is near the bottom of LONG, before
        // the decrement in Consume can overflow it.
        if (h->Type == MutantObject && h->SignalState <= MINLONG + 1) {
            kern::BugCheck("MUTEX_LEVEL_NUMBER_VIOLATION", "mutex recursion count overflow", caller);
        }
    }
    PKTHREAD me = self ? self->kthread : nullptr;
    if (waitType == WaitAny) {
        for (ULONG i = 0; i < count; i++) {
            auto *h = (DISPATCHER_HEADER *)objects[i];
            // The first signalled object in index order wins, so the lowest index is returned and
            // only that object is consumed.
            if (IsSignaled(h, me)) {
                Consume(h, self);
                return STATUS_WAIT_0 + i;
            }
        }
    } else {
        bool all = true;
        for (ULONG i = 0; i < count && all; i++) {
            all = IsSignaled((DISPATCHER_HEADER *)objects[i], me);
        }
        // Nothing is consumed unless every object is signalled at once; a partly ready set is left
        // untouched.
        if (all) {
            for (ULONG i = 0; i < count; i++) {
                Consume((DISPATCHER_HEADER *)objects[i], self);
            }
            return STATUS_WAIT_0;
        }
    }
    // A poll that found nothing returns here without linking any wait blocks.
    if (poll) {
        return STATUS_TIMEOUT;
    }
    int64_t due = 0;
    if (timeout) {
        int64_t now = kern::InterruptTime();
        // A negative time-out is relative: now 500 and -10000 give due 10500. A positive one is an
        // absolute system time, turned into interrupt time by subtracting the system time at boot.
        due = timeout->QuadPart < 0 ? now - timeout->QuadPart : timeout->QuadPart - kern::SystemTimeAtBoot();
        // A deadline already reached returns STATUS_TIMEOUT without blocking.
        if (due <= now) {
            return STATUS_TIMEOUT;
        }
    }
    // Only a wait that must block needs a known thread; waits satisfied above work on any thread.
    if (!self) {
        kern::BugCheck("SIMULATED_SYSTEM_MISUSE",
                       kern::Format("%s blocks a thread the system does not know (create it with "
                                    "host::threads::Create)",
                                    api),
                       caller);
    }
    PKWAIT_BLOCK blocks = waitBlocks ? waitBlocks : self->ownBlocks;
    for (ULONG i = 0; i < count; i++) {
        auto *h = (DISPATCHER_HEADER *)objects[i];
        PKWAIT_BLOCK wb = &blocks[i];
        wb->Thread = self;
        wb->Object = h;
        wb->WaitKey = (USHORT)i;
        wb->WaitType = (UCHAR)waitType;
        // BlockState 1 marks the block as linked; UnlinkWait skips blocks already at 0.
        wb->BlockState = 1;
        kern::LinkWaitBlock(h, wb);
    }
    self->waitBlocks = blocks;
    self->waitCount = count;
    self->waitType = waitType;
    self->waitKind = kern::WaitKind::Kernel;
    self->waitCaller = caller;
    self->waitStart = kern::InterruptTime();
    if (timeout) {
        self->deadlineDue = due;
        self->deadlineSeq = kern::InsertDeadline(due, kern::DeadlineKind::Wait, self);
    }
    // The thread resumes with the status stored by whoever ended the wait, for example Satisfy.
    kern::Block(lock, self);
    self->waitKind = kern::WaitKind::None;
    self->waitCaller = nullptr;
    return self->waitStatus;
}

} // namespace

namespace kern {

void LinkWaitBlock(DISPATCHER_HEADER *h, PKWAIT_BLOCK wb)
{
    // The first waiter makes the object tracked as live, and HasWaiters reads that tracking;
    // UnlinkWait untracks it when the last waiter leaves.
    if (IsListEmpty(&h->WaitListHead)) {
        host::pool::TrackLive(h, "dispatcher object with waiting threads");
    }
    InsertTailList(&h->WaitListHead, &wb->WaitListEntry);
}

bool HasWaiters(DISPATCHER_HEADER *h)
{
    return IsTrackedLive(h);
}

void UnlinkWait(SimThread *t)
{
    for (ULONG i = 0; i < t->waitCount; i++) {
        PKWAIT_BLOCK wb = &t->waitBlocks[i];
        if (!wb->BlockState) {
            continue;
        }
        wb->BlockState = 0;
        PLIST_ENTRY e = &wb->WaitListEntry;
        // The entry is removed by relinking its neighbours; the object's head is then tested for
        // emptiness.
        e->Blink->Flink = e->Flink;
        e->Flink->Blink = e->Blink;
        auto *h = (DISPATCHER_HEADER *)wb->Object;
        if (IsListEmpty(&h->WaitListHead)) {
            host::pool::UntrackLive(h);
        }
    }
    // With waitCount reset, a later UnlinkWait on the same thread does nothing.
    t->waitCount = 0;
}

void SignalObject(DISPATCHER_HEADER *h)
{
    // Keeps releasing until no waiter can be satisfied. A notification event stays at 1, so all
    // its waiters go. A synchronization event is consumed by its first wait-any waiter, which ends
    // the loop.
    while (ReleaseOneWaiter(h)) {
    }
}

bool TryReleaseSemaphore(PKSEMAPHORE semaphore, LONG adjustment, LONG *previous)
{
    auto lock = LockDispatcher();
    // The same rule as KeReleaseSemaphore, but a bad release returns false instead of
    // bug-checking; *previous is written either way.
    CheckObject(&semaphore->Header, IsSemaphore, "ReleaseSemaphore", nullptr);
    *previous = semaphore->Header.SignalState;
    // Widening to LONGLONG keeps previous + adjustment from overflowing before it is compared with
    // Limit.
    if (adjustment <= 0 || (LONGLONG)*previous + adjustment > semaphore->Limit) {
        return false;
    }
    semaphore->Header.SignalState += adjustment;
    SignalObject(&semaphore->Header);
    return true;
}

} // namespace kern

//
// Events.
//
VOID KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State)
{
    CheckNoWaiters(&Event->Header, "KeInitializeEvent", KERNEL_CALLER);
    // CheckNoWaiters runs first, so re-initialising an event that threads are waiting on
    // bug-checks instead of dropping them.
    InitHeader(&Event->Header, Type == NotificationEvent ? EventNotificationObject : EventSynchronizationObject,
               sizeof(KEVENT) / sizeof(LONG), State ? 1 : 0);
}

LONG KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait)
{
    host::verifier::CheckIrql(DISPATCH_LEVEL, "KeSetEvent", KERNEL_CALLER);
    auto lock = kern::LockDispatcher();
    CheckObject(&Event->Header, IsEvent, "KeSetEvent", KERNEL_CALLER);
    LONG previous = Event->Header.SignalState;
    // Returns the state from before the set; setting an event that is already signalled still
    // scans its waiters.
    Event->Header.SignalState = 1;
    kern::SignalObject(&Event->Header);
    return previous;
}

LONG KeResetEvent(PRKEVENT Event)
{
    host::verifier::CheckIrql(DISPATCH_LEVEL, "KeResetEvent", KERNEL_CALLER);
    auto lock = kern::LockDispatcher();
    CheckObject(&Event->Header, IsEvent, "KeResetEvent", KERNEL_CALLER);
    LONG previous = Event->Header.SignalState;
    // Only the state changes; no waiter is released by a reset.
    Event->Header.SignalState = 0;
    return previous;
}

VOID KeClearEvent(PRKEVENT Event)
{
    host::verifier::CheckIrql(DISPATCH_LEVEL, "KeClearEvent", KERNEL_CALLER);
    auto lock = kern::LockDispatcher();
    CheckObject(&Event->Header, IsEvent, "KeClearEvent", KERNEL_CALLER);
    Event->Header.SignalState = 0;
}

LONG KeReadStateEvent(PRKEVENT Event)
{
    auto lock = kern::LockDispatcher();
    // Unlike the setters, the readers take no IRQL or object-type check.
    return Event->Header.SignalState;
}

//
// Mutexes.
//
VOID KeInitializeMutex(PRKMUTEX Mutex, ULONG Level)
{
    CheckNoWaiters(&Mutex->Header, "KeInitializeMutex", KERNEL_CALLER);
    // A count of 1 means free, with no owner.
    InitHeader(&Mutex->Header, MutantObject, sizeof(KMUTEX) / sizeof(LONG), 1);
    InitializeListHead(&Mutex->MutantListEntry);
    Mutex->OwnerThread = NULL;
    Mutex->Abandoned = FALSE;
    Mutex->ApcDisable = 1;
}

LONG KeReleaseMutex(PRKMUTEX Mutex, BOOLEAN Wait)
{
    host::verifier::CheckIrql(DISPATCH_LEVEL, "KeReleaseMutex", KERNEL_CALLER);
    PKTHREAD me = CurrentKThread();
    auto lock = kern::LockDispatcher();
    CheckObject(&Mutex->Header, IsMutex, "KeReleaseMutex", KERNEL_CALLER);
    // A count above 0 means the mutex is free, so releasing it, or releasing it from a thread that
    // does not own it, bug-checks.
    if (Mutex->Header.SignalState > 0 || Mutex->OwnerThread != me || !me) {
        kern::BugCheck("THREAD_NOT_MUTEX_OWNER",
                       kern::Format("KeReleaseMutex(%p) by a thread that does not own it (%s)", (void *)Mutex,
                                    Mutex->OwnerThread ? "owned by another thread" : "not owned"),
                       KERNEL_CALLER);
    }
    LONG previous = Mutex->Header.SignalState;
    // A recursive hold goes from -1 to 0 and stays owned; only the step from 0 to 1 frees the
    // mutex and releases a waiter.
    Mutex->Header.SignalState++;
    if (Mutex->Header.SignalState == 1) {
        Mutex->OwnerThread = NULL;
        // me was checked to be non-null above, so Self() is a known thread here.
        kern::Self()->mutexesOwned--;
        kern::SignalObject(&Mutex->Header);
    }
    return previous;
}

LONG KeReadStateMutex(PRKMUTEX Mutex)
{
    auto lock = kern::LockDispatcher();
    return Mutex->Header.SignalState;
}

//
// Semaphores.
//
VOID KeInitializeSemaphore(PRKSEMAPHORE Semaphore, LONG Count, LONG Limit)
{
    CheckNoWaiters(&Semaphore->Header, "KeInitializeSemaphore", KERNEL_CALLER);
    // Count is stored as given; it is not compared with Limit.
    InitHeader(&Semaphore->Header, SemaphoreObject, sizeof(KSEMAPHORE) / sizeof(LONG), Count);
    Semaphore->Limit = Limit;
}

LONG KeReleaseSemaphore(PRKSEMAPHORE Semaphore, KPRIORITY Increment, LONG Adjustment, BOOLEAN Wait)
{
    host::verifier::CheckIrql(DISPATCH_LEVEL, "KeReleaseSemaphore", KERNEL_CALLER);
    auto lock = kern::LockDispatcher();
    CheckObject(&Semaphore->Header, IsSemaphore, "KeReleaseSemaphore", KERNEL_CALLER);
    LONG previous = Semaphore->Header.SignalState;
    // The adjustment must be positive, and count plus adjustment must not exceed Limit; count 3,
    // adjustment 2 and limit 4 bug-checks.
    if (Adjustment <= 0 || (LONGLONG)previous + Adjustment > Semaphore->Limit) {
        kern::BugCheck("SEMAPHORE_LIMIT_EXCEEDED",
                       kern::Format("KeReleaseSemaphore(%p) by %d with count %d and limit %d", (void *)Semaphore,
                                    Adjustment, previous, Semaphore->Limit),
                       KERNEL_CALLER);
    }
    Semaphore->Header.SignalState += Adjustment;
    kern::SignalObject(&Semaphore->Header);
    return previous;
}

LONG KeReadStateSemaphore(PRKSEMAPHORE Semaphore)
{
    auto lock = kern::LockDispatcher();
    return Semaphore->Header.SignalState;
}

//
// Waits.
//
NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                               PLARGE_INTEGER Timeout)
{
    // A single object is a wait-any on index 0, so success is STATUS_WAIT_0.
    return Wait(1, &Object, WaitAny, Timeout, nullptr, "KeWaitForSingleObject", KERNEL_CALLER);
}

NTSTATUS KeWaitForMultipleObjects(ULONG Count, PVOID Object[], WAIT_TYPE WaitType, KWAIT_REASON WaitReason,
                                  KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Timeout,
                                  PKWAIT_BLOCK WaitBlockArray)
{
    return Wait(Count, Object, WaitType, Timeout, WaitBlockArray, "KeWaitForMultipleObjects", KERNEL_CALLER);
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Interval)
{
    host::verifier::CheckIrql(APC_LEVEL, "KeDelayExecutionThread", KERNEL_CALLER);
    kern::SimThread *self = kern::Self();
    if (!self) {
        kern::BugCheck("SIMULATED_SYSTEM_MISUSE",
                       "KeDelayExecutionThread on a thread the system does not know (create it with "
                       "host::threads::Create)",
                       KERNEL_CALLER);
    }
    auto lock = kern::LockDispatcher();
    int64_t now = kern::InterruptTime();
    // The interval converts to a due time as in Wait; one already reached returns success without
    // blocking.
    int64_t due = Interval->QuadPart < 0 ? now - Interval->QuadPart : Interval->QuadPart - kern::SystemTimeAtBoot();
    if (due <= now) {
        return STATUS_SUCCESS;
    }
    // With no wait blocks, only the deadline can wake the thread, and the result is always
    // STATUS_SUCCESS.
    self->waitCount = 0;
    self->waitKind = kern::WaitKind::Kernel;
    self->waitCaller = KERNEL_CALLER;
    self->deadlineDue = due;
    self->deadlineSeq = kern::InsertDeadline(due, kern::DeadlineKind::Wait, self);
    kern::Block(lock, self);
    self->waitKind = kern::WaitKind::None;
    self->waitCaller = nullptr;
    return STATUS_SUCCESS;
}
