//
// Deferred procedure calls. Queued DPCs run in queue order at DISPATCH_LEVEL on the DPC threads
// (one by default, so the order is deterministic; more for concurrency tests). A DPC is taken off
// the queue before its routine runs, so the routine may queue it again.
//
#include "Internal.h"

#include <host/Pool.h>
#include <host/Threads.h>

#include <deque>

namespace {

std::deque<PKDPC> g_queue;                       // under the dispatcher lock
std::vector<kern::SimThread *> g_idle;           // DPC threads waiting for work
std::vector<kern::SimThread *> g_flushWaiters;   // KeFlushQueuedDpcs callers
std::vector<kern::SimThread *> g_dpcThreads;
int g_runningDpcs = 0;
bool g_paused = false;
bool g_stop = false;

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
        PKDPC dpc = g_queue.front();
        g_queue.pop_front();
        dpc->DpcData = NULL;
        host::pool::UntrackLive(dpc);
        PKDEFERRED_ROUTINE routine = dpc->DeferredRoutine;
        PVOID context = dpc->DeferredContext;
        PVOID a1 = dpc->SystemArgument1;
        PVOID a2 = dpc->SystemArgument2;
        g_runningDpcs++;
        lock.unlock();
        {
            host::verifier::BoundaryCheck check;
            routine(dpc, context, a1, a2);
            check.Verify("DPC routine", (const void *)routine);
            // A DPC thread holds no extended-state save of its own.
            if (kern::OpenExtendedStateSaves() != 0) {
                kern::BugCheck("INVALID_EXTENDED_PROCESSOR_STATE",
                               kern::Format("DPC routine returned with %d extended processor state save(s) not "
                                            "restored",
                                            kern::OpenExtendedStateSaves()),
                               (const void *)routine);
            }
        }
        lock.lock();
        g_runningDpcs--;
        WakeFlushWaitersIfDrained();
    }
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
    host::pool::TrackLive(dpc, "queued DPC");
    *inserted = true;
    WakeIdleDpcThread();
}

void StartDpcThreads(unsigned count)
{
    {
        auto lock = LockDispatcher();
        g_queue.clear();
        g_idle.clear();
        g_flushWaiters.clear();
        g_dpcThreads.clear();
        g_runningDpcs = 0;
        g_paused = false;
        g_stop = false;
    }
    for (unsigned i = 0; i < (count ? count : 1); i++) {
        SimThread *t = CreateSimThread(Format("DPC %u", i), DpcThread, true);
        ObDereferenceObject(t->kthread);
        auto lock = LockDispatcher();
        g_dpcThreads.push_back(t);
    }
}

void StopDpcThreads()
{
    std::vector<SimThread *> threads;
    {
        auto lock = LockDispatcher();
        g_stop = true;
        for (SimThread *t : g_idle) {
            Wake(t);
        }
        g_idle.clear();
        threads = g_dpcThreads;
        g_dpcThreads.clear();
        for (PKDPC dpc : g_queue) {
            dpc->DpcData = NULL;
            host::pool::UntrackLive(dpc);
        }
        g_queue.clear();
    }
    for (SimThread *t : threads) {
        if (t->host) {
            t->host->Await();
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
    return inserted;
}

BOOLEAN KeRemoveQueueDpc(PRKDPC Dpc)
{
    auto lock = kern::LockDispatcher();
    for (auto it = g_queue.begin(); it != g_queue.end(); ++it) {
        if (*it == Dpc) {
            g_queue.erase(it);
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
}

size_t QueuedDpcCount()
{
    auto lock = kern::LockDispatcher();
    return g_queue.size();
}

} // namespace host::threads
