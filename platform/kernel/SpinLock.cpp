//
// Spin locks. The lock word holds its owner (an address unique to the holding thread) and a bit
// for the in-stack queued form, so that recursion, release by a non-owner and a release that does
// not match the acquire form are caught.
//
// A thread that has spun for a while records which lock it waits for. Threads that wait in a
// circle, each for a lock the next one holds, can never move again: that is a hang, reported at
// once rather than left spinning until the test program is killed.
//
#include "Internal.h"

#include <sched.h>

#include <functional>
#include <mutex>
#include <unordered_map>

#include <host/Threads.h>

namespace {

thread_local char t_ownerMarker;
thread_local int t_spinLocksHeld;
// A staged race: runs after each release that leaves the thread without a spin lock.
thread_local std::function<void()> t_releaseHook;
thread_local bool t_inReleaseHook;
[[maybe_unused]] const bool g_spinLockStateReset = host::threads::RegisterThreadStateReset([] {
    t_spinLocksHeld = 0;
    t_releaseHook = nullptr;
    t_inReleaseHook = false;
});

constexpr ULONG_PTR kHeld = 1;
constexpr ULONG_PTR kQueued = 2;
constexpr unsigned kSpinsBeforeYield = 64;

ULONG_PTR OwnerToken() { return (ULONG_PTR)&t_ownerMarker & ~(ULONG_PTR)7; }
ULONG_PTR HolderOf(PKSPIN_LOCK lock) { return __atomic_load_n(lock, __ATOMIC_RELAXED) & ~(kHeld | kQueued); }

struct Spinner {
    PKSPIN_LOCK lock;
    kern::SimThread *thread;  // named only in a report: a label may take a look-up of its source
};

std::mutex g_spinnersLock;
std::unordered_map<ULONG_PTR, Spinner> g_spinners;  // by owner token: threads spinning for a lock

std::string Label(const Spinner &spinner)
{
    return spinner.thread ? kern::ThreadLabel(spinner.thread) : std::string("a host thread");
}

// Records that the calling thread spins for `lock`, then follows the chain of holders: if it
// comes back to the caller, every thread in it waits for another one of them.
void CheckSpinDeadlock(PKSPIN_LOCK lock, const void *caller)
{
    std::lock_guard<std::mutex> guard(g_spinnersLock);
    Spinner &me = g_spinners[OwnerToken()];
    me.lock = lock;
    me.thread = kern::Self();
    std::vector<const Spinner *> chain;
    PKSPIN_LOCK waited = lock;
    for (size_t step = 0; step <= g_spinners.size(); step++) {
        ULONG_PTR holder = HolderOf(waited);
        auto it = g_spinners.find(holder);
        if (holder == OwnerToken()) {
            std::string text = kern::Format("spin lock deadlock: %s waits for spin lock %p", Label(me).c_str(),
                                            (void *)lock);
            for (const Spinner *link : chain) {
                text += kern::Format(", held by %s, which waits for spin lock %p", Label(*link).c_str(),
                                     (void *)link->lock);
            }
            kern::BugCheck("SIMULATED_SYSTEM_HANG", text + ", held by " + Label(me), caller);
        }
        if (it == g_spinners.end()) {
            return;  // the holder is not spinning: it will release the lock
        }
        chain.push_back(&it->second);
        waited = it->second.lock;
    }
}

void StopSpinning()
{
    std::lock_guard<std::mutex> guard(g_spinnersLock);
    g_spinners.erase(OwnerToken());
}

void Acquire(PKSPIN_LOCK lock, bool queued, const void *caller)
{
    ULONG_PTR mine = OwnerToken() | kHeld | (queued ? kQueued : 0);
    for (unsigned spins = 0;; spins++) {
        ULONG_PTR expected = 0;
        if (__atomic_compare_exchange_n(lock, &expected, mine, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
            if (spins > kSpinsBeforeYield) {
                StopSpinning();
            }
            break;
        }
        if ((expected & ~(kHeld | kQueued)) == OwnerToken()) {
            kern::BugCheck("SPIN_LOCK_ALREADY_OWNED",
                           kern::Format("spin lock %p acquired again by the thread that holds it", (void *)lock),
                           caller);
        }
        if (spins > kSpinsBeforeYield) {
            CheckSpinDeadlock(lock, caller);
            sched_yield();
        } else {
            __builtin_ia32_pause();
        }
    }
    t_spinLocksHeld++;
}

void Release(PKSPIN_LOCK lock, bool queued, const void *caller)
{
    ULONG_PTR value = __atomic_load_n(lock, __ATOMIC_RELAXED);
    if ((value & kHeld) == 0) {
        kern::BugCheck("SPIN_LOCK_NOT_OWNED", kern::Format("spin lock %p released while not held", (void *)lock),
                       caller);
    }
    if ((value & ~(kHeld | kQueued)) != OwnerToken()) {
        kern::BugCheck("SPIN_LOCK_NOT_OWNED",
                       kern::Format("spin lock %p released by a thread that does not hold it", (void *)lock), caller);
    }
    if (((value & kQueued) != 0) != queued) {
        kern::BugCheck("SPIN_LOCK_NOT_OWNED",
                       kern::Format("spin lock %p acquired as %s but released as %s", (void *)lock,
                                    (value & kQueued) ? "in-stack queued" : "classic",
                                    queued ? "in-stack queued" : "classic"),
                       caller);
    }
    t_spinLocksHeld--;
    __atomic_store_n(lock, 0, __ATOMIC_RELEASE);
    if (t_releaseHook && t_spinLocksHeld == 0 && !t_inReleaseHook) {
        t_inReleaseHook = true;
        t_releaseHook();
        t_inReleaseHook = false;
    }
}

void RequireDispatch(const char *api, const void *caller)
{
    if (kern::CurrentIrql() < DISPATCH_LEVEL) {
        kern::BugCheck("IRQL_NOT_GREATER_OR_EQUAL",
                       kern::Format("%s called at IRQL %u; it requires DISPATCH_LEVEL", api, kern::CurrentIrql()),
                       caller);
    }
}

KIRQL RaiseForLock(const char *api, const void *caller)
{
    host::verifier::CheckIrql(DISPATCH_LEVEL, api, caller);
    KIRQL old = kern::CurrentIrql();
    kern::SetIrql(DISPATCH_LEVEL);
    return old;
}

void LowerAfterLock(KIRQL newIrql, const char *api, const void *caller)
{
    if (newIrql > kern::CurrentIrql()) {
        kern::BugCheck("IRQL_NOT_LESS_OR_EQUAL",
                       kern::Format("%s restores IRQL %u above the current IRQL %u", api, newIrql,
                                    kern::CurrentIrql()),
                       caller);
    }
    KIRQL old = kern::CurrentIrql();
    kern::SetIrql(newIrql);
    if (old >= DISPATCH_LEVEL && newIrql < DISPATCH_LEVEL) {
        kern::DeliverDpcs();
    }
}

} // namespace

namespace kern {

int SpinLocksHeld() { return t_spinLocksHeld; }

} // namespace kern

namespace host::threads {

void SetSpinLockReleaseHook(std::function<void()> hook) { t_releaseHook = std::move(hook); }

} // namespace host::threads

VOID KeInitializeSpinLock(PKSPIN_LOCK SpinLock) { *SpinLock = 0; }

KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK SpinLock)
{
    KIRQL old = RaiseForLock("KeAcquireSpinLock", KERNEL_CALLER);
    Acquire(SpinLock, false, KERNEL_CALLER);
    return old;
}

VOID KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql)
{
    Release(SpinLock, false, KERNEL_CALLER);
    LowerAfterLock(NewIrql, "KeReleaseSpinLock", KERNEL_CALLER);
}

VOID KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock)
{
    RequireDispatch("KeAcquireSpinLockAtDpcLevel", KERNEL_CALLER);
    Acquire(SpinLock, false, KERNEL_CALLER);
}

VOID KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock)
{
    RequireDispatch("KeReleaseSpinLockFromDpcLevel", KERNEL_CALLER);
    Release(SpinLock, false, KERNEL_CALLER);
}

BOOLEAN KeTryToAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock)
{
    RequireDispatch("KeTryToAcquireSpinLockAtDpcLevel", KERNEL_CALLER);
    ULONG_PTR expected = 0;
    if (__atomic_compare_exchange_n(SpinLock, &expected, OwnerToken() | kHeld, false, __ATOMIC_ACQUIRE,
                                    __ATOMIC_RELAXED)) {
        t_spinLocksHeld++;
        return TRUE;
    }
    if ((expected & ~(kHeld | kQueued)) == OwnerToken()) {
        kern::BugCheck("SPIN_LOCK_ALREADY_OWNED",
                       kern::Format("spin lock %p acquired again by the thread that holds it", (void *)SpinLock),
                       KERNEL_CALLER);
    }
    return FALSE;
}

BOOLEAN KeTestSpinLock(PKSPIN_LOCK SpinLock) { return __atomic_load_n(SpinLock, __ATOMIC_RELAXED) == 0; }

VOID KeAcquireInStackQueuedSpinLock(PKSPIN_LOCK SpinLock, PKLOCK_QUEUE_HANDLE LockHandle)
{
    KIRQL old = RaiseForLock("KeAcquireInStackQueuedSpinLock", KERNEL_CALLER);
    Acquire(SpinLock, true, KERNEL_CALLER);
    LockHandle->LockQueue.Next = NULL;
    LockHandle->LockQueue.Lock = SpinLock;
    LockHandle->OldIrql = old;
}

VOID KeReleaseInStackQueuedSpinLock(PKLOCK_QUEUE_HANDLE LockHandle)
{
    if (!LockHandle->LockQueue.Lock) {
        kern::BugCheck("SPIN_LOCK_NOT_OWNED", "in-stack queued release of a handle that holds no lock", KERNEL_CALLER);
    }
    Release(LockHandle->LockQueue.Lock, true, KERNEL_CALLER);
    LockHandle->LockQueue.Lock = NULL;
    LowerAfterLock(LockHandle->OldIrql, "KeReleaseInStackQueuedSpinLock", KERNEL_CALLER);
}

VOID KeAcquireInStackQueuedSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock, PKLOCK_QUEUE_HANDLE LockHandle)
{
    RequireDispatch("KeAcquireInStackQueuedSpinLockAtDpcLevel", KERNEL_CALLER);
    Acquire(SpinLock, true, KERNEL_CALLER);
    LockHandle->LockQueue.Next = NULL;
    LockHandle->LockQueue.Lock = SpinLock;
    LockHandle->OldIrql = DISPATCH_LEVEL;
}

VOID KeReleaseInStackQueuedSpinLockFromDpcLevel(PKLOCK_QUEUE_HANDLE LockHandle)
{
    RequireDispatch("KeReleaseInStackQueuedSpinLockFromDpcLevel", KERNEL_CALLER);
    if (!LockHandle->LockQueue.Lock) {
        kern::BugCheck("SPIN_LOCK_NOT_OWNED", "in-stack queued release of a handle that holds no lock", KERNEL_CALLER);
    }
    Release(LockHandle->LockQueue.Lock, true, KERNEL_CALLER);
    LockHandle->LockQueue.Lock = NULL;
}
