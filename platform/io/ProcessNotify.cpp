//
// ProcessNotify.cpp: process-notify routines (PsSetCreateProcessNotifyRoutineEx). They are called
// for every simulated user process: at its creation on the creating thread, and at its exit in
// its own context before its handles close and its address space goes, at PASSIVE_LEVEL. Only an
// image linked with /INTEGRITYCHECK may register one, and a driver must remove its routines
// before it unloads.
//
#include "IoInternal.h"

#include <host/Object.h>
#include <host/Verifier.h>

#include <algorithm>
#include <mutex>

namespace iomgr {
namespace {

// Windows keeps at most this many routines.
const size_t kMaxRoutines = 64;

std::mutex s_lock;
std::vector<PCREATE_PROCESS_NOTIFY_ROUTINE_EX> s_routines;

std::vector<PCREATE_PROCESS_NOTIFY_ROUTINE_EX> Routines()
{
    std::lock_guard<std::mutex> guard(s_lock);
    return s_routines;
}

} // namespace

void ResetProcessNotify()
{
    std::lock_guard<std::mutex> guard(s_lock);
    s_routines.clear();
}

void CheckProcessNotifyRemoved(const std::string &driverName)
{
    std::lock_guard<std::mutex> guard(s_lock);
    if (!s_routines.empty()) {
        BugCheck("DRIVER_UNLOADED_WITHOUT_CANCELLING_PENDING_OPERATIONS",
                 Format("driver %s unloaded with its process-notify routine %p still registered",
                        driverName.c_str(), (void *)s_routines.front()),
                 (const void *)s_routines.front());
    }
}

void NotifyProcessCreated(PEPROCESS process, PEPROCESS parent)
{
    host::verifier::CheckIrql(PASSIVE_LEVEL, "CreateProcess", IO_CALLER);
    for (PCREATE_PROCESS_NOTIFY_ROUTINE_EX routine : Routines()) {
        PS_CREATE_NOTIFY_INFO info = {};
        info.Size = sizeof(info);
        info.ParentProcessId = parent ? (HANDLE)parent : PsGetCurrentProcessId();
        info.CreatingThreadId.UniqueProcess = PsGetCurrentProcessId();
        info.CreatingThreadId.UniqueThread = PsGetCurrentThreadId();
        host::verifier::BoundaryCheck boundary;
        routine(process, (HANDLE)process, &info);
        boundary.Verify("a process-notify routine", (const void *)routine);
    }
}

void NotifyProcessExit(PEPROCESS process)
{
    host::verifier::CheckIrql(PASSIVE_LEVEL, "ExitProcess", IO_CALLER);
    host::ob::ProcessContext context(process);
    for (PCREATE_PROCESS_NOTIFY_ROUTINE_EX routine : Routines()) {
        host::verifier::BoundaryCheck boundary;
        routine(process, (HANDLE)process, nullptr);
        boundary.Verify("a process-notify routine", (const void *)routine);
    }
}

} // namespace iomgr

using namespace iomgr;

NTSTATUS PsSetCreateProcessNotifyRoutineEx(PCREATE_PROCESS_NOTIFY_ROUTINE_EX NotifyRoutine, BOOLEAN Remove)
{
    host::verifier::CheckIrql(PASSIVE_LEVEL, "PsSetCreateProcessNotifyRoutineEx", IO_CALLER);
    std::lock_guard<std::mutex> guard(s_lock);
    auto it = std::find(s_routines.begin(), s_routines.end(), NotifyRoutine);
    if (Remove) {
        if (it == s_routines.end()) {
            return STATUS_PROCEDURE_NOT_FOUND;
        }
        s_routines.erase(it);
        return STATUS_SUCCESS;
    }
    if (!LoadedImageForcesIntegrity()) {
        return STATUS_ACCESS_DENIED;
    }
    if (!NotifyRoutine || it != s_routines.end() || s_routines.size() >= kMaxRoutines) {
        return STATUS_INVALID_PARAMETER;
    }
    s_routines.push_back(NotifyRoutine);
    return STATUS_SUCCESS;
}
