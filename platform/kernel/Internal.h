//
// Internal.h: what the executive's source files share with each other (not visible outside
// platform/kernel).
//
#pragma once

#include <nt/kernel.h>
#include <nt/ob.h>
#include <nt/rtl.h>

#include <host/System.h>
#include <host/Verifier.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#define KERNEL_CALLER __builtin_return_address(0)

namespace kern {

//
// Bug-check helpers.
//
[[noreturn]] void BugCheck(const char *name, const std::string &detail, const void *callSite);
std::string Format(const char *format, ...) __attribute__((format(printf, 1, 2)));
std::string Hex(const void *p);
std::string Narrow(const std::u16string &s);
std::u16string Widen(const std::string &s);
std::u16string Upcase(std::u16string s);
std::u16string FromUnicodeString(PCUNICODE_STRING s);

//
// IRQL and spin locks held, per host thread.
//
KIRQL CurrentIrql();
void SetIrql(KIRQL irql);
int SpinLocksHeld();
unsigned ReadMxcsr();
// KeSaveExtendedProcessorState calls of this thread not restored yet; features hidden again.
int OpenExtendedStateSaves();
// A DPC that runs on a thread does not run inside that thread's saves: they are set aside for it
// (the count of open saves stays, so that its own saves take areas of their own) and taken back.
struct InterruptedSaves {
    void *top;
    ULONG64 covered;
};
InterruptedSaves SetAsideExtendedStateSaves();
void TakeBackExtendedStateSaves(const InterruptedSaves &saves);
void ResetProcessorFeatures();

//
// Simulated threads and the scheduler.
//
struct SimThread;

// Thrown by PsTerminateSystemThread, caught where the thread started.
struct ThreadExit {};

enum class WaitKind { None, Kernel, Quiescence, Idle, Flush };

// A gate that opens once. A system thread created while late starts are on
// (host::threads::SetLateStarts) waits at one before its start routine until its creator next
// blocks or ends; a simulated thread's run on its host thread ends at one.
struct StartGate {
    std::mutex lock;
    std::condition_variable opened;
    bool open = false;
    void Open();
    void Await();
};

// Runs `body` on a host thread of the process's pool (a new one when none is idle), after putting
// that thread's per-thread state back to a new thread's. The gate opens once the host thread is
// done with the body: it then no longer touches the simulated thread, which may be freed.
std::shared_ptr<StartGate> RunOnHostThread(std::function<void()> body);
void ResetThreadState();

struct SimThread {
    std::string name;
    PKTHREAD kthread = nullptr;
    // Where it sleeps while blocked: woken (set under the dispatcher lock) is its condition.
    std::mutex sleepLock;
    std::condition_variable cv;
    std::atomic<int> signalsDue{0};  // wakes still to signal: it is not freed before they are
    bool running = true;    // counted by the scheduler as able to make progress
    std::atomic<bool> woken{false};
    bool terminated = false;
    bool isTest = false;
    bool isDpcThread = false;
    WaitKind waitKind = WaitKind::None;
    // Kernel wait in progress.
    PKWAIT_BLOCK waitBlocks = nullptr;
    ULONG waitCount = 0;
    WAIT_TYPE waitType = WaitAny;
    NTSTATUS waitStatus = STATUS_SUCCESS;
    uint64_t deadlineSeq = 0;  // 0 = no time-out
    int64_t deadlineDue = 0;
    KWAIT_BLOCK ownBlocks[THREAD_WAIT_OBJECTS + 1];
    // Quiescence wait.
    int64_t horizon = 0;
    bool endAtHorizon = false;
    const void *waitCaller = nullptr;
    int64_t waitStart = 0;  // interrupt time when the current wait began
    PEPROCESS process = nullptr;
    std::shared_ptr<StartGate> host;  // its run's end; NULL: the test thread, or one left blocked
    std::function<void()> body;
    const void *startRoutine = nullptr;  // a system thread's start routine (named in reports)
    int mutexesOwned = 0;
    std::vector<std::shared_ptr<StartGate>> startGates;  // of the threads it created late
    // Set when its thread object is deleted: once it has also ended, nothing reaches the record.
    std::shared_ptr<std::atomic<bool>> objectGone;
};

// The dispatcher lock: guards every dispatcher object, the scheduler and the deadline queue.
// Threads that Wake makes runnable are signalled when the waker releases it, so that they do not
// wake only to block on the lock their waker still holds.
class DispatcherLock {
public:
    void lock() { m_mutex.lock(); }
    void unlock();

private:
    std::mutex m_mutex;
};
std::unique_lock<DispatcherLock> LockDispatcher();
DispatcherLock &DispatcherMutex();

SimThread *Self();  // NULL on a host thread the system does not know
SimThread *RegisterCurrentThread(const std::string &name, bool isTest);
void UnregisterCurrentThread();
// Creates a simulated thread (counted as running from now on) with a referenced thread object.
SimThread *CreateSimThread(const std::string &name, std::function<void()> body, bool isDpcThread,
                           const void *startRoutine = nullptr);
// "name" or "name (start routine's location)".
std::string ThreadLabel(const SimThread *t);

// Lets the threads `creator` created late start (lock held).
void OpenStartGates(SimThread *creator);

// Blocks the calling thread (lock held) until woken; runs quiescence handling when it was the
// last running thread.
void Block(std::unique_lock<DispatcherLock> &lock, SimThread *self);
// Marks `t` runnable (lock held).
void Wake(SimThread *t);

// Deadlines (lock held).
enum class DeadlineKind { Timer = 0, Wait = 1 };
uint64_t InsertDeadline(int64_t due, DeadlineKind kind, void *target);
void RemoveDeadline(int64_t due, DeadlineKind kind, uint64_t seq);

int64_t InterruptTime();
int64_t SystemTimeAtBoot();
void FireTimer(PKTIMER timer);  // lock held; defined with the timers
void TimeoutWait(SimThread *t, uint64_t seq);

//
// Dispatcher objects (lock held).
//
void SignalObject(DISPATCHER_HEADER *header);  // releases the waiters the new state satisfies
void UnlinkWait(SimThread *t);
void LinkWaitBlock(DISPATCHER_HEADER *h, PKWAIT_BLOCK wb);
bool HasWaiters(DISPATCHER_HEADER *h);
// Adds `adjustment` (> 0) to the semaphore's count unless that passes its limit (false then); the
// previous count goes to *previous. The check and the release are one step.
bool TryReleaseSemaphore(PKSEMAPHORE semaphore, LONG adjustment, LONG *previous);
bool IsTrackedLive(const void *object);
bool IsThreadObject(PVOID object);

//
// DPCs.
//
void QueueDpcLocked(PKDPC dpc, PVOID a1, PVOID a2, bool *inserted);
// One processor: whether the calling thread, below DISPATCH_LEVEL, is to run queued DPCs now, and
// runs them (lock held; released while a routine runs).
bool DpcsToRunHere();
void RunQueuedDpcs();
// The calling thread lowered its IRQL below DISPATCH_LEVEL: runs the DPCs queued meanwhile.
void DeliverDpcs();
void StartDpcThreads(const host::SystemOptions &options);
void StopDpcThreads();

//
// System lifetime hooks of the executive's own components.
//
void ResetClock(const host::SystemOptions &options);
void StartScheduler(const host::SystemOptions &options);
void StopScheduler();
void ResetPool();
void ReportPoolLeaks();
void ResetObjects();
void ReportObjectLeaks();
void ResetTimerResolution();
void ReportTimerResolution();
void ResetDebugOutput(bool echo);
void ResetCallbacks();
void ResetRegistry();
void ResetFiles(const std::string &systemRoot);
void ReportThreadLeaks();
void ResetTimers();
void ReportCallbackLeaks();
void FreeAllObjects();
void FreeAllPool();
std::string FormatNarrow(const char *format, va_list args);
// The ANSI code page (Windows-1252) and UTF-16; unmappable characters become '?'.
char16_t AnsiToUnicode(unsigned char c);
char UnicodeToAnsi(char16_t c);

//
// Object manager.
//
PKTHREAD CreateThreadObject(SimThread *sim);
void ThreadObjectTerminated(PKTHREAD thread);

} // namespace kern

struct _KTHREAD {
    DISPATCHER_HEADER Header;
    kern::SimThread *Sim;
    KPRIORITY Priority;
    char Name[40];
};
