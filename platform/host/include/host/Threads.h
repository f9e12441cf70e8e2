//
// host/Threads.h: simulated threads and the DPC queue.
//
// Every thread that touches the simulated system must be a simulated thread, so that the
// scheduler knows when the system is quiescent: threads of the stand-in (bus threads, power
// workers, work-item queues) are created here, and block only through kernel waits.
//
#pragma once

#include <nt/kernel.h>

#include <functional>
#include <string>

namespace host::threads {

// Creates a simulated thread at PASSIVE_LEVEL in the System process running `body`. It is counted
// by the scheduler from this call on. The returned thread object is referenced: wait for it with
// KeWaitForSingleObject and release it with ObDereferenceObject (or use Join).
PKTHREAD Create(const std::string &name, std::function<void()> body);
// Waits (a kernel wait) until the thread has ended, then dereferences it.
void Join(PKTHREAD thread);

// The priority last given with KeSetPriorityThread (8 when never set).
KPRIORITY Priority(PKTHREAD thread);
std::string Name(PKTHREAD thread);

// Holds queued DPCs in their queue (they run after Resume, on its caller below DISPATCH_LEVEL, or
// where the system next falls quiescent) to reproduce races.
void PauseDpcs();
void ResumeDpcs();
size_t QueuedDpcCount();

// Late starts: a system thread that PsCreateSystemThread creates while this is on runs its start
// routine only once its creator next blocks in a wait (or ends), as a thread that no processor
// took up yet; its creator goes on meanwhile.
void SetLateStarts(bool late);

// Stages a race at a point of the calling thread's own choosing: `hook` runs on this thread
// after each spin-lock release that leaves it holding none (at the IRQL it is at then), until
// it is replaced (nullptr: none). The hook may block the thread on a lock of the host's own while
// another thread acts; no spin lock of the thread is held then.
void SetSpinLockReleaseHook(std::function<void()> hook);

// The simulated thread the caller is, or NULL.
PKTHREAD Current();

// The simulated threads the scheduler keeps a record of: those not ended, and those ended whose
// thread objects are still referenced. The records of the others are freed as the next thread is
// created, so that a system kept for many inputs does not grow.
size_t ThreadRecords();

// Simulated threads run on host threads that the process reuses. A part of the stand-in that
// keeps state per host thread registers here (at static initialisation) what puts that state
// back to a new thread's: it runs on the host thread before each simulated thread starts there.
// Returns true, so that the registration can initialise a static.
bool RegisterThreadStateReset(void (*reset)());

} // namespace host::threads
