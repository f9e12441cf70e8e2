//
// Deferred procedure calls.
//
// One processor (the default): a DPC runs as Windows delivers it, on the thread that queued it,
// at DISPATCH_LEVEL. Queued below DISPATCH_LEVEL, it runs before KeInsertQueueDpc returns; queued
// at or above it (from a spin-locked section, a bus's completion at DISPATCH_LEVEL), it runs when
// that thread next lowers its IRQL below DISPATCH_LEVEL. A timer that expires when the system
// falls quiescent expires on the thread that steps the clock, which runs the timer's DPC before it
// steps on. One DPC runs at a time, in queue order: a thread that finds another one running the
// queue leaves its DPC to it. Nothing is handed to another host thread, so a stream costs no
// thread switch per transfer.
//
// More processors (dpcThreads > 1), or a clock that follows the wall clock (its expiries come on a
// host thread of its own): the queue is served by DPC threads, one per processor, concurrently.
//
// A DPC is taken off the queue before its routine runs, so the routine may queue it again.
//
#include "Internal.h"

#include <host/Pool.h>
#include <host/Threads.h>

#include <deque>

namespace {

std::deque<PKDPC> g_queue;                       // under the dispatcher lock
std::atomic<size_t> g_queued{0};                 // its length, read without the lock
std::vector<kern::SimThread *> g_idle;           // DPC threads waiting for work
std::vector<kern::SimThread *> g_flushWaiters;   // KeFlushQueuedDpcs callers
std::vector<kern::SimThread *> g_dpcThreads;
int g_runningDpcs = 0;
bool g_paused = false;
bool g_stop = false;
std::atomic<bool> g_onQueuingThread{true};  // no DPC threads: the queue runs where DPCs are queued
bool g_draining = false;         // a thread runs the queue (one processor)

PVOID const kQueuedMarker = (PVOID)(ULONG_PTR)0x1;

void WakeIdleDpcThread()
{
    if (g_paused || g_idle.empty()) {
        return;
    }
    kern::SimThread *t = g_idle.back();
    g_idle.pop_back();
    kern::Wake(t);
}

void WakeFlushWaitersIfDrained()
{
    if (!g_queue.empty() || g_runningDpcs != 0) {
        return;
    }
    for (kern::SimThread *t : g_flushWaiters) {
        kern::Wake(t);
    }
    g_flushWaiters.clear();
}

// Takes the DPC at the head of the queue off it and runs its routine (dispatcher lock held on
// entry and on return, released meanwhile; the caller is at DISPATCH_LEVEL). The routine must
// leave the IRQL, the spin locks, the floating-point control state and the extended-state saves
// as it found them; it does not see the saves of a thread it runs on.
void RunHeadDpc()
{
    PKDPC dpc = g_queue.front();
    g_queue.pop_front();
    g_queued.store(g_queue.size(), std::memory_order_relaxed);
    dpc->DpcData = NULL;
    host::pool::UntrackLive(dpc);
    PKDEFERRED_ROUTINE routine = dpc->DeferredRoutine;
    PVOID context = dpc->DeferredContext;
    PVOID a1 = dpc->SystemArgument1;
    PVOID a2 = dpc->SystemArgument2;
    g_runningDpcs++;
    kern::DispatcherMutex().unlock();
    {
        kern::InterruptedSaves interrupted = kern::SetAsideExtendedStateSaves();
        int saves = kern::OpenExtendedStateSaves();
        host::verifier::BoundaryCheck check;
        routine(dpc, context, a1, a2);
        check.Verify("DPC routine", (const void *)routine);
        if (kern::OpenExtendedStateSaves() != saves) {
            kern::BugCheck("INVALID_EXTENDED_PROCESSOR_STATE",
                           kern::Format("DPC routine returned with %d extended processor state save(s) not "
                                        "restored",
                                        kern::OpenExtendedStateSaves() - saves),
                           (const void *)routine);
        }
        kern::TakeBackExtendedStateSaves(interrupted);
    }
    kern::DispatcherMutex().lock();
    g_runningDpcs--;
    WakeFlushWaitersIfDrained();
}

void DpcThread()
{
    kern::SimThread *self = kern::Self();
    auto lock = kern::LockDispatcher();
    while (!g_stop) {
        if (g_paused || g_queue.empty()) {
            self->waitKind = kern::WaitKind::Idle;
            g_idle.push_back(self);
            kern::Block(lock, self);
            self->waitKind = kern::WaitKind::None;
            continue;
        }
        RunHeadDpc();
    }
}

// Whether the calling thread is to run the queue now (lock held).
bool CanDrain()
{
    return g_onQueuingThread && !g_draining && !g_paused && !g_queue.empty() && kern::Self() != nullptr &&
           kern::CurrentIrql() < DISPATCH_LEVEL;
}

} // namespace

namespace kern {

void QueueDpcLocked(PKDPC dpc, PVOID a1, PVOID a2, bool *inserted)
{
    if (dpc->DpcData != NULL) {
        *inserted = false;
        return;
    }
    dpc->DpcData = kQueuedMarker;
    dpc->SystemArgument1 = a1;
    dpc->SystemArgument2 = a2;
    if (dpc->Importance == HighImportance) {
        g_queue.push_front(dpc);
    } else {
        g_queue.push_back(dpc);
    }
    g_queued.store(g_queue.size(), std::memory_order_relaxed);
    host::pool::TrackLive(dpc, "queued DPC");
    *inserted = true;
    WakeIdleDpcThread();
}

bool DpcsToRunHere()
{
    return CanDrain();
}

void RunQueuedDpcs()
{
    if (!CanDrain()) {
        return;
    }
    g_draining = true;
    KIRQL irql = CurrentIrql();
    SetIrql(DISPATCH_LEVEL);
    while (!g_paused && !g_queue.empty()) {
        RunHeadDpc();
    }
    SetIrql(irql);
    g_draining = false;
}

void DeliverDpcs()
{
    if (g_queued.load(std::memory_order_relaxed) == 0 || !g_onQueuingThread) {
        return;
    }
    auto lock = LockDispatcher();
    RunQueuedDpcs();
}

void StartDpcThreads(const host::SystemOptions &options)
{
    unsigned count = options.dpcThreads ? options.dpcThreads : 1;
    bool onQueuingThread = count == 1 && options.clockMode == host::ClockMode::Manual;
    {
        auto lock = LockDispatcher();
        g_queue.clear();
        g_queued.store(0, std::memory_order_relaxed);
        g_idle.clear();
        g_flushWaiters.clear();
        g_dpcThreads.clear();
        g_runningDpcs = 0;
        g_paused = false;
        g_stop = false;
        g_draining = false;
        g_onQueuingThread = onQueuingThread;
    }
    if (onQueuingThread) {
        return;
    }
    for (unsigned i = 0; i < count; i++) {
        SimThread *t = CreateSimThread(Format("DPC %u", i), DpcThread, true);
        ObDereferenceObject(t->kthread);
        auto lock = LockDispatcher();
        g_dpcThreads.push_back(t);
    }
}

void StopDpcThreads()
{
    std::vector<std::shared_ptr<StartGate>> runs;  // the records may be freed once the threads end
    {
        auto lock = LockDispatcher();
        g_stop = true;
        for (SimThread *t : g_idle) {
            Wake(t);
        }
        g_idle.clear();
        for (SimThread *t : g_dpcThreads) {
            runs.push_back(t->host);
        }
        g_dpcThreads.clear();
        for (PKDPC dpc : g_queue) {
            dpc->DpcData = NULL;
            host::pool::UntrackLive(dpc);
        }
        g_queue.clear();
        g_queued.store(0, std::memory_order_relaxed);
    }
    for (const std::shared_ptr<StartGate> &run : runs) {
        if (run) {
            run->Await();
        }
    }
}

} // namespace kern

VOID KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext)
{
    Dpc->TargetInfoAsUlong = 0;
    Dpc->Type = DpcObject;
    Dpc->Importance = MediumImportance;
    Dpc->Number = 0;
    Dpc->DpcListEntry.Next = NULL;
    Dpc->ProcessorHistory = 0;
    Dpc->DeferredRoutine = DeferredRoutine;
    Dpc->DeferredContext = DeferredContext;
    Dpc->SystemArgument1 = NULL;
    Dpc->SystemArgument2 = NULL;
    Dpc->DpcData = NULL;
}

VOID KeInitializeThreadedDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext)
{
    KeInitializeDpc(Dpc, DeferredRoutine, DeferredContext);
}

BOOLEAN KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2)
{
    if (Dpc->Type != DpcObject || !Dpc->DeferredRoutine) {
        kern::BugCheck("INVALID_DPC", kern::Format("KeInsertQueueDpc(%p): not an initialised DPC", (void *)Dpc),
                       KERNEL_CALLER);
    }
    auto lock = kern::LockDispatcher();
    bool inserted;
    kern::QueueDpcLocked(Dpc, SystemArgument1, SystemArgument2, &inserted);
    kern::RunQueuedDpcs();  // below DISPATCH_LEVEL: the DISPATCH interrupt comes at once
    return inserted;
}

BOOLEAN KeRemoveQueueDpc(PRKDPC Dpc)
{
    auto lock = kern::LockDispatcher();
    for (auto it = g_queue.begin(); it != g_queue.end(); ++it) {
        if (*it == Dpc) {
            g_queue.erase(it);
            g_queued.store(g_queue.size(), std::memory_order_relaxed);
            Dpc->DpcData = NULL;
            host::pool::UntrackLive(Dpc);
            WakeFlushWaitersIfDrained();
            return TRUE;
        }
    }
    return FALSE;
}

VOID KeSetImportanceDpc(PRKDPC Dpc, KDPC_IMPORTANCE Importance) { Dpc->Importance = (UCHAR)Importance; }

VOID KeFlushQueuedDpcs(VOID)
{
    host::verifier::CheckIrql(PASSIVE_LEVEL, "KeFlushQueuedDpcs", KERNEL_CALLER);
    kern::SimThread *self = kern::Self();
    if (!self) {
        kern::BugCheck("SIMULATED_SYSTEM_MISUSE", "KeFlushQueuedDpcs on a thread the system does not know",
                       KERNEL_CALLER);
    }
    auto lock = kern::LockDispatcher();
    while (!g_queue.empty() || g_runningDpcs != 0) {
        if (kern::DpcsToRunHere()) {
            kern::RunQueuedDpcs();
            continue;
        }
        self->waitKind = kern::WaitKind::Flush;
        self->waitCaller = KERNEL_CALLER;
        self->waitStart = kern::InterruptTime();
        g_flushWaiters.push_back(self);
        kern::Block(lock, self);
        self->waitKind = kern::WaitKind::None;
        self->waitCaller = nullptr;
    }
}

namespace host::threads {

void PauseDpcs()
{
    auto lock = kern::LockDispatcher();
    g_paused = true;
}

void ResumeDpcs()
{
    auto lock = kern::LockDispatcher();
    g_paused = false;
    for (size_t i = 0; i < g_queue.size() && !g_idle.empty(); i++) {
        WakeIdleDpcThread();
    }
    kern::RunQueuedDpcs();
}

size_t QueuedDpcCount()
{
    auto lock = kern::LockDispatcher();
    return g_queue.size();
}

} // namespace host::threads
