//
// UserSync.cpp: the event and semaphore objects of simulated user processes (the object manager
// keeps them; see host/Object.h).
//
#include "IoInternal.h"

#include <host/Object.h>

namespace host::io {

// A true manualReset creates a NotificationEvent, which stays signaled until ResetEvent. A false
// one creates a SynchronizationEvent. Every call in this group passes m_process along with the
// handle.
HANDLE UserProcess::CreateEvent(bool manualReset, bool initialState, ACCESS_MASK access)
{
    return host::ob::CreateEventObject(m_process, manualReset ? NotificationEvent : SynchronizationEvent,
                                       initialState, access);
}

NTSTATUS UserProcess::SetEvent(HANDLE event) { return host::ob::SetEventObject(m_process, event); }

NTSTATUS UserProcess::ResetEvent(HANDLE event) { return host::ob::ResetEventObject(m_process, event); }

HANDLE UserProcess::CreateSemaphore(LONG initialCount, LONG maximumCount, ACCESS_MASK access)
{
    return host::ob::CreateSemaphoreObject(m_process, initialCount, maximumCount, access);
}

NTSTATUS UserProcess::ReleaseSemaphore(HANDLE semaphore, LONG count, LONG *previousCount)
{
    return host::ob::ReleaseSemaphoreObject(m_process, semaphore, count, previousCount);
}

NTSTATUS UserProcess::WaitForSingleObject(HANDLE handle, host::Ticks timeout)
{
    // The caller's kInfinite is passed to the object manager unchanged. The assertion stops the
    // build if the two no-time-out values ever differ, since an infinite wait would then be read
    // as a finite time-out.
    static_assert(kInfinite == host::ob::kNoTimeout, "one value means no time-out");
    return host::ob::WaitForObject(m_process, handle, timeout);
}

} // namespace host::io
