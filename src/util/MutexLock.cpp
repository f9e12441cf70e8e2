//
// MutexLock.cpp: a lock object over a kernel mutex.
//

#include "util/MutexLock.h"

CMutexLock::CMutexLock()
{
    KeInitializeMutex(&m_Mutex, 0);
}

BOOLEAN CMutexLock::Lock()
{
    PAGED_CODE();

    KeWaitForSingleObject(&m_Mutex, Executive, KernelMode, FALSE, NULL);
    return TRUE;
}

BOOLEAN CMutexLock::LockReserved()
{
    return FALSE;
}

BOOLEAN CMutexLock::Unlock()
{
    PAGED_CODE();

    KeReleaseMutex(&m_Mutex, FALSE);
    return TRUE;
}

BOOLEAN CMutexLock::UnlockReserved()
{
    return FALSE;
}

BOOLEAN CMutexLock::TryLock()
{
    LARGE_INTEGER timeout;
    timeout.QuadPart = 0;

    NTSTATUS status = KeWaitForSingleObject(&m_Mutex, Executive, KernelMode, FALSE, &timeout);
    return status == STATUS_SUCCESS;
}

BOOLEAN CMutexLock::UnlockNonPaged()
{
    KeReleaseMutex(&m_Mutex, FALSE);
    return TRUE;
}
