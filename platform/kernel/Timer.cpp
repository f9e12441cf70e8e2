//
// Timers. An armed timer is a deadline of the scheduler: when it comes, the timer is signalled
// (a synchronization timer releases one waiter and resets), its DPC is queued, and a periodic
// timer is armed again one period after its previous due time.
//
#include "Internal.h"

#include <host/Pool.h>

#include <unordered_map>

namespace {

// due is in interrupt time (100 ns units). seq identifies the scheduler deadline so that Disarm
// can remove exactly that one.
struct Armed {
    int64_t due;
    uint64_t seq;
};

// A timer is armed exactly when it has an entry here.
std::unordered_map<PKTIMER, Armed> g_armed;  // under the dispatcher lock

// Returns whether the timer was armed. It also drops the timer's live tracking, so a cancelled
// timer is not reported at stop.
bool Disarm(PKTIMER timer)
{
    auto it = g_armed.find(timer);
    if (it == g_armed.end()) {
        return false;
    }
    kern::RemoveDeadline(it->second.due, kern::DeadlineKind::Timer, it->second.seq);
    g_armed.erase(it);
    host::pool::UntrackLive(timer);
    return true;
}

// Overwrites any entry without removing its deadline, so KeSetTimerEx disarms first. DueTime
// records interrupt time, not system time.
void Arm(PKTIMER timer, int64_t due)
{
    uint64_t seq = kern::InsertDeadline(due, kern::DeadlineKind::Timer, timer);
    g_armed[timer] = {due, seq};
    timer->DueTime.QuadPart = (ULONGLONG)due;
}

} // namespace

namespace kern {

// Callers hold the dispatcher lock. A timer that was cancelled before its deadline has no entry
// and is ignored.
void FireTimer(PKTIMER timer)
{
    auto it = g_armed.find(timer);
    if (it == g_armed.end()) {
        return;
    }
    int64_t due = it->second.due;
    g_armed.erase(it);
    // The timer is signalled before its DPC is queued, so the DPC routine sees it signalled.
    timer->Header.SignalState = 1;
    SignalObject(&timer->Header);
    if (timer->Period > 0) {
        // Period is in milliseconds, and 10000 converts it to 100 ns units. The next due time
        // counts from the previous due time, not from now, so late firing does not drift: due
        // 1,000,000 with a period of 50 gives 1,500,000.
        Arm(timer, due + (int64_t)timer->Period * 10000);
    } else {
        // A one-shot timer stops being tracked here. A periodic timer stays tracked until it is
        // cancelled.
        host::pool::UntrackLive(timer);
    }
    if (timer->Dpc) {
        LARGE_INTEGER now;
        now.QuadPart = SystemTimeAtBoot() + InterruptTime();
        bool inserted;
        // The DPC receives the current system time, split into its low and high 32 bits, as its
        // two system arguments.
        QueueDpcLocked(timer->Dpc, (PVOID)(ULONG_PTR)now.LowPart, (PVOID)(ULONG_PTR)(ULONG)now.HighPart, &inserted);
    }
}

void ResetTimers()
{
    auto lock = LockDispatcher();
    // Called from StopSystem after StopScheduler, so the deadlines are not removed one by one.
    g_armed.clear();
}

} // namespace kern

VOID KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type)
{
    {
        auto lock = kern::LockDispatcher();
        // Both cases are fatal. Reinitialising rebuilds the wait list head and leaves any armed
        // deadline pointing at a reset timer.
        if (g_armed.count(Timer)) {
            kern::BugCheck("TIMER_OR_DPC_INVALID", kern::Format("KeInitializeTimer on the armed timer %p", (void *)Timer),
                           KERNEL_CALLER);
        }
        if (kern::HasWaiters(&Timer->Header)) {
            kern::BugCheck("DRIVER_VERIFIER_DETECTED_VIOLATION",
                           kern::Format("KeInitializeTimer on %p while threads wait on it", (void *)Timer), KERNEL_CALLER);
        }
    }
    // Any type other than NotificationTimer gives a synchronization timer.
    Timer->Header.Type = Type == NotificationTimer ? TimerNotificationObject : TimerSynchronizationObject;
    Timer->Header.Signalling = 0;
    Timer->Header.Size = sizeof(KTIMER) / sizeof(LONG);
    Timer->Header.Reserved1 = 0;
    Timer->Header.SignalState = 0;
    // An empty list head points to itself, which is what the initialisation check in KeSetTimerEx
    // looks for.
    InitializeListHead(&Timer->Header.WaitListHead);
    Timer->DueTime.QuadPart = 0;
    InitializeListHead(&Timer->TimerListEntry);
    Timer->Dpc = NULL;
    Timer->Processor = 0;
    Timer->Period = 0;
}

VOID KeInitializeTimer(PKTIMER Timer) { KeInitializeTimerEx(Timer, NotificationTimer); }

BOOLEAN KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc)
{
    host::verifier::CheckIrql(DISPATCH_LEVEL, "KeSetTimerEx", KERNEL_CALLER);
    if (Period < 0) {
        kern::BugCheck("INVALID_PARAMETER", kern::Format("KeSetTimerEx with the period %d", Period), KERNEL_CALLER);
    }
    if (Dpc && (Dpc->Type != DpcObject || !Dpc->DeferredRoutine)) {
        kern::BugCheck("INVALID_DPC", kern::Format("KeSetTimerEx(%p) with the uninitialised DPC %p", (void *)Timer,
                                                   (void *)Dpc),
                       KERNEL_CALLER);
    }
    // The wait list is checked under the dispatcher lock: threads may be linking into it.
    auto lock = kern::LockDispatcher();
    // An uninitialised timer is caught when its type is not a timer type or its wait list head
    // does not link back to itself through its first entry.
    if ((Timer->Header.Type != TimerNotificationObject && Timer->Header.Type != TimerSynchronizationObject) ||
        Timer->Header.WaitListHead.Flink == NULL || Timer->Header.WaitListHead.Flink->Blink != &Timer->Header.WaitListHead) {
        kern::BugCheck("INVALID_DISPATCHER_OBJECT",
                       kern::Format("KeSetTimerEx(%p): not an initialised timer", (void *)Timer), KERNEL_CALLER);
    }
    // Setting an armed timer replaces its pending due time. The result is TRUE only when one was
    // pending.
    bool wasSet = Disarm(Timer);
    int64_t now = kern::InterruptTime();
    // Zero or negative values are relative: -5,000,000 at now 1,000,000 gives 6,000,000. Positive
    // values are absolute system time, converted to interrupt time by subtracting the boot time.
    int64_t due = DueTime.QuadPart <= 0 ? now - DueTime.QuadPart : DueTime.QuadPart - kern::SystemTimeAtBoot();
    // A due time already in the past fires at the next deadline check, never before now.
    if (due < now) {
        due = now;
    }
    // Arming clears the signalled state, so waits block until the new due time.
    Timer->Header.SignalState = 0;
    Timer->Period = Period;
    Timer->Dpc = Dpc;
    Arm(Timer, due);
    // The timer is tracked as live while it is armed. Disarm and one-shot firing untrack it, and
    // re-arming tracks it again.
    host::pool::TrackLive(Timer, "armed timer");
    return wasSet;
}

BOOLEAN KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc) { return KeSetTimerEx(Timer, DueTime, 0, Dpc); }

BOOLEAN KeCancelTimer(PKTIMER Timer)
{
    host::verifier::CheckIrql(DISPATCH_LEVEL, "KeCancelTimer", KERNEL_CALLER);
    auto lock = kern::LockDispatcher();
    return Disarm(Timer);
}

BOOLEAN KeReadStateTimer(PKTIMER Timer)
{
    auto lock = kern::LockDispatcher();
    // Reading the state does not consume it, even for a synchronization timer.
    return Timer->Header.SignalState != 0;
}
