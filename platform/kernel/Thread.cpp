//
// System threads: simulated threads in the System process, reached through thread objects
// that are waitable (signalled when the thread ends) and reference-counted.
//
#include "Internal.h"

#include <host/Object.h>
#include <host/Pool.h>
#include <host/Threads.h>

#include <cstring>

namespace {

// This is the tag under which thread creation takes part in injected pool failures, although no
// pool is allocated with it here.
const ULONG kThreadPseudoTag = host::pool::Tag("Thre");

// Set by host::threads::SetLateStarts. It only affects threads created by PsCreateSystemThread
// after the change.
std::atomic<bool> g_lateStarts{false};

// Tolerates null: a null thread gives a null simulated thread.
kern::SimThread *SimOf(PKTHREAD thread) { return thread ? thread->Sim : nullptr; }

} // namespace

namespace kern {

// The signal state stays 1 once it is set, so waiters such as host::threads::Join are released,
// and later waits on an ended thread return at once.
void ThreadObjectTerminated(PKTHREAD thread)
{
    auto lock = LockDispatcher();
    thread->Header.SignalState = 1;
    SignalObject(&thread->Header);
}

} // namespace kern

NTSTATUS PsCreateSystemThread(PHANDLE ThreadHandle, ULONG DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                              HANDLE ProcessHandle, PCLIENT_ID ClientId, PKSTART_ROUTINE StartRoutine,
                              PVOID StartContext)
{
    host::verifier::CheckIrql(PASSIVE_LEVEL, "PsCreateSystemThread", KERNEL_CALLER);
    // The injected failure comes before any thread exists, so nothing needs undoing and
    // *ThreadHandle is left unwritten.
    if (host::pool::ShouldFail(kThreadPseudoTag)) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Started late: the routine waits until the creator blocks (or ends).
    kern::SimThread *creator = kern::Self();
    std::shared_ptr<kern::StartGate> gate;
    // A gate is made only when a simulated thread is creating. From an unregistered host thread,
    // the routine starts without waiting.
    if (g_lateStarts.load() && creator) {
        gate = std::make_shared<kern::StartGate>();
    }
    // The lambda holds a shared reference to the gate, as does creator->startGates, so the gate
    // lives as long as either of them needs it.
    kern::SimThread *t = kern::CreateSimThread(
        "system thread",
        [StartRoutine, StartContext, gate] {
            if (gate) {
                gate->Await();
            }
            StartRoutine(StartContext);
        },
        false, (const void *)StartRoutine);
    if (gate) {
        // The gate is recorded on the creator under the dispatcher lock, where it is found when
        // the creator blocks or ends.
        auto lock = kern::LockDispatcher();
        creator->startGates.push_back(gate);
    }
    // Without OBJ_KERNEL_HANDLE, the handle goes into the current process's table instead of the
    // kernel table.
    bool kernelHandle = ObjectAttributes && (ObjectAttributes->Attributes & OBJ_KERNEL_HANDLE);
    *ThreadHandle = host::ob::InsertHandle(t->kthread, DesiredAccess, kernelHandle,
                                           kernelHandle ? nullptr : host::ob::CurrentProcess());
    if (ClientId) {
        // The process id is 4 for the System process. The thread id is the KTHREAD address, the
        // same value PsGetCurrentThreadId returns inside the thread.
        ClientId->UniqueProcess = (HANDLE)(ULONG_PTR)4;
        ClientId->UniqueThread = (HANDLE)t->kthread;
    }
    // After this, the handle's reference alone keeps the thread object alive, so closing the
    // handle can free it.
    ObDereferenceObject(t->kthread);  // the handle holds its own reference
    return STATUS_SUCCESS;
}

NTSTATUS PsTerminateSystemThread(NTSTATUS ExitStatus)
{
    kern::SimThread *self = kern::Self();
    if (!self || self->isTest || self->isDpcThread) {
        kern::BugCheck("SIMULATED_SYSTEM_MISUSE", "PsTerminateSystemThread on a thread that is not a system thread",
                       KERNEL_CALLER);
    }
    // Never returns: the thread ends by throwing kern::ThreadExit.
    throw kern::ThreadExit{};
}

PETHREAD PsGetCurrentThread(VOID) { return KeGetCurrentThread(); }

PKTHREAD KeGetCurrentThread(VOID)
{
    kern::SimThread *self = kern::Self();
    return self ? self->kthread : NULL;
}

// The thread id is the KTHREAD pointer, and it is null on a host thread that is not simulated.
HANDLE PsGetCurrentThreadId(VOID) { return (HANDLE)KeGetCurrentThread(); }

BOOLEAN PsIsSystemThread(PETHREAD Thread)
{
    kern::SimThread *t = SimOf(Thread);
    // The test thread is simulated but does not count as a system thread. A null thread gives
    // FALSE.
    return t && !t->isTest;
}

KPRIORITY KeSetPriorityThread(PKTHREAD Thread, KPRIORITY Priority)
{
    host::verifier::CheckIrql(DISPATCH_LEVEL, "KeSetPriorityThread", KERNEL_CALLER);
    // The accepted range is LOW_PRIORITY + 1 through HIGH_PRIORITY inclusive. Any value outside it
    // aborts the process.
    if (Priority < LOW_PRIORITY + 1 || Priority > HIGH_PRIORITY) {
        kern::BugCheck("INVALID_PARAMETER", kern::Format("KeSetPriorityThread with the priority %d", Priority),
                       KERNEL_CALLER);
    }
    auto lock = kern::LockDispatcher();
    KPRIORITY old = Thread->Priority;
    Thread->Priority = Priority;
    return old;
}

KPRIORITY KeQueryPriorityThread(PKTHREAD Thread)
{
    auto lock = kern::LockDispatcher();
    return Thread->Priority;
}

ULONG KeGetCurrentProcessorNumber(VOID)
{
    kern::SimThread *self = kern::Self();
    if (self && self->isDpcThread) {
        // The digits after the first four characters of a DPC thread's name are its processor
        // number; digits "3" give processor 3. Every other thread reports processor 0.
        return (ULONG)strtoul(self->name.c_str() + 4, nullptr, 10);
    }
    return 0;
}

ULONG KeQueryActiveProcessorCount(PKAFFINITY ActiveProcessors)
{
    // The processor count is the configured number of DPC threads. It is 1 when the system is
    // stopped or when that number is 0.
    ULONG n = host::SystemRunning() ? host::CurrentOptions().dpcThreads : 1;
    if (n == 0) {
        n = 1;
    }
    // For n = 3 the mask is 0b111 = 7. At 64 or more, every bit is set, which avoids shifting by
    // the full width of the type.
    if (ActiveProcessors) {
        *ActiveProcessors = n >= 64 ? ~(KAFFINITY)0 : (((KAFFINITY)1 << n) - 1);
    }
    return n;
}

namespace host::threads {

void SetLateStarts(bool late) { g_lateStarts.store(late); }

PKTHREAD Create(const std::string &name, std::function<void()> body)
{
    // The thread is not marked as the test thread or as a DPC thread, and it never waits on a
    // start gate.
    return kern::CreateSimThread(name, std::move(body), false)->kthread;
}

void Join(PKTHREAD thread)
{
    // Waits without a timeout, then releases the reference that Create returned. The thread
    // pointer must not be used after Join.
    NTSTATUS status = KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, NULL);
    (void)status;
    ObDereferenceObject(thread);
}

KPRIORITY Priority(PKTHREAD thread) { return KeQueryPriorityThread(thread); }

std::string Name(PKTHREAD thread) { return thread->Name; }

PKTHREAD Current() { return KeGetCurrentThread(); }

} // namespace host::threads
