//
// MutexLock.h: a lock object over a kernel mutex.
//
// Callers reach the lock through its table of six operations. Lock and Unlock are for
// PASSIVE_LEVEL callers; a caller at DISPATCH_LEVEL may only use TryLock and UnlockNonPaged.
// The mutex is recursive for its owning thread, as every kernel mutex is.
//
#pragma once

#include <wdm.h>

class CMutexLock
{
public:
    CMutexLock();

    // Waits for the mutex without a time-out. TRUE.
    virtual BOOLEAN Lock();
    // Not supported. FALSE.
    virtual BOOLEAN LockReserved();
    // Releases the mutex. TRUE.
    virtual BOOLEAN Unlock();
    // Not supported. FALSE.
    virtual BOOLEAN UnlockReserved();
    // Takes the mutex only when it is free now (or already held by this thread).
    virtual BOOLEAN TryLock();
    // Releases the mutex; non-paged, the partner of TryLock.
    virtual BOOLEAN UnlockNonPaged();

private:
    KMUTEX m_Mutex;
};

C_ASSERT(sizeof(CMutexLock) == sizeof(PVOID) + sizeof(KMUTEX));
