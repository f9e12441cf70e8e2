//
// host/Object.h: the object manager's services for the rest of the stand-in.
//
// Every object the driver can reference (device, driver and file objects of the I/O manager,
// threads, events, callback objects, keys, processes) is created here, so that
// ObReferenceObject / ObDereferenceObject, handles and the reference-leak report work on all of
// them. An object is freed when its last reference goes, unless it is permanent.
//
#pragma once

#include <nt/kernel.h>
#include <nt/ob.h>

#include <functional>
#include <string>
#include <vector>

namespace host::ob {

// Called once when the last reference to a temporary object goes, before its memory is freed.
using DeleteProcedure = std::function<void(PVOID body)>;
// Called when a handle to the object is closed (before the handle's reference is dropped).
using CloseProcedure = std::function<void(PVOID body, PEPROCESS process)>;

// A new object type (name as reported in leak reports).
POBJECT_TYPE CreateType(const char *name, CloseProcedure close = nullptr);
const char *TypeName(POBJECT_TYPE type);

// A new object with `bodySize` zeroed bytes (16-byte aligned) and one reference. `name` (may be
// empty) puts it in the namespace; permanent objects survive their last reference.
PVOID CreateObject(POBJECT_TYPE type, size_t bodySize, DeleteProcedure onDelete = nullptr,
                   const std::u16string &name = u"", bool permanent = false);
bool IsObject(const void *body);
POBJECT_TYPE TypeOf(PVOID body);
LONG_PTR ReferenceCount(PVOID body);
std::u16string NameOf(PVOID body);
// The named object (case-insensitive), or NULL; not referenced.
PVOID Lookup(const std::u16string &name);

// Drops one reference unless it is the object's last (whose deletion must run at PASSIVE_LEVEL);
// true when dropped. Callable at DISPATCH_LEVEL.
bool DereferenceUnlessLast(PVOID body);
// A handle to the object (one more reference) in the kernel table or in `process`.
HANDLE InsertHandle(PVOID body, ACCESS_MASK grantedAccess, bool kernelHandle, PEPROCESS process = nullptr);
size_t HandleCount(PEPROCESS process);  // nullptr: the kernel table
// Handles to the object open in every table; a file's cleanup follows when the last one closes.
size_t OpenHandleCount(PVOID body);
// A second handle of `target` to the object of `source`'s handle, with the same access (as
// DuplicateHandle does); NULL when `source` has no such handle.
HANDLE DuplicateHandle(PEPROCESS source, HANDLE handle, PEPROCESS target);
// Marks a handle to be inherited (or not) by the processes `process` creates; false when unknown.
bool SetHandleInherit(PEPROCESS process, HANDLE handle, bool inherit);
// Copies `parent`'s inheritable handles into `child` under the same values (a child created with
// handle inheritance); returns them.
std::vector<HANDLE> InheritHandles(PEPROCESS parent, PEPROCESS child);

//
// Processes: the System process exists from StartSystem on; simulated user processes are
// created by the I/O stand-in. Every thread has a current process (System by default); a test
// thread acting for a user process sets it for the time it does.
//
PEPROCESS SystemProcess();
PEPROCESS CreateProcess(const std::string &name, bool is32Bit);  // referenced
bool Is32BitProcess(PEPROCESS process);
std::string ProcessName(PEPROCESS process);
PEPROCESS CurrentProcess();
// Makes `process` the calling thread's current process; returns the previous one.
PEPROCESS AttachProcess(PEPROCESS process);
// Makes `process` the calling thread's current process for the life of the object.
class ProcessContext {
public:
    explicit ProcessContext(PEPROCESS process) : m_previous(AttachProcess(process)) {}
    ~ProcessContext() { AttachProcess(m_previous); }
    ProcessContext(const ProcessContext &) = delete;
    ProcessContext &operator=(const ProcessContext &) = delete;

private:
    PEPROCESS m_previous;
};
// Closes every handle of a process (its exit); the object lives on while referenced.
void CloseAllHandles(PEPROCESS process);

//
// Event and semaphore objects of user processes, as CreateEvent, SetEvent, ReleaseSemaphore and
// WaitForSingleObject reach them: each is named by a handle in the process's table carrying the
// access the process asked for, so that a driver referencing the handle (ObReferenceObjectByHandle
// in UserMode) is checked as on Windows. The body is a KEVENT or KSEMAPHORE; the object lives
// while a handle or a reference is left. The services check the handle's access as the system
// services do and answer its status (STATUS_INVALID_HANDLE, STATUS_OBJECT_TYPE_MISMATCH,
// STATUS_ACCESS_DENIED...). Call them at PASSIVE_LEVEL.
//
HANDLE CreateEventObject(PEPROCESS process, EVENT_TYPE type, bool signalled, ACCESS_MASK access);
// NULL unless 0 <= count <= limit and limit > 0.
HANDLE CreateSemaphoreObject(PEPROCESS process, LONG count, LONG limit, ACCESS_MASK access);
NTSTATUS SetEventObject(PEPROCESS process, HANDLE handle);    // needs EVENT_MODIFY_STATE
NTSTATUS ResetEventObject(PEPROCESS process, HANDLE handle);  // needs EVENT_MODIFY_STATE
// Needs SEMAPHORE_MODIFY_STATE; an adjustment below 1 is STATUS_INVALID_PARAMETER, one passing the
// limit STATUS_SEMAPHORE_LIMIT_EXCEEDED (the count unchanged).
NTSTATUS ReleaseSemaphoreObject(PEPROCESS process, HANDLE handle, LONG adjustment, LONG *previous = nullptr);
// Needs SYNCHRONIZE; waits on an event, semaphore, thread or process for at most `timeout` of
// virtual time (kNoTimeout: until signalled): STATUS_WAIT_0 or STATUS_TIMEOUT.
inline constexpr int64_t kNoTimeout = -1;
NTSTATUS WaitForObject(PEPROCESS process, HANDLE handle, int64_t timeout);

} // namespace host::ob
