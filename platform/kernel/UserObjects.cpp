//
// Event and semaphore objects of user processes: what CreateEvent, SetEvent, ReleaseSemaphore and
// WaitForSingleObject do on behalf of a simulated process. The handle is looked up in the
// process's table with the access the service needs, as the system services do.
//
#include "Internal.h"

#include <host/Object.h>
#include <host/Verifier.h>

namespace {

// The handle is a user handle in the process's table. Dropping the creation reference means that
// closing the handle frees the object.
HANDLE Insert(PEPROCESS process, PVOID body, ACCESS_MASK access)
{
    HANDLE handle = host::ob::InsertHandle(body, access, false, process);
    ObDereferenceObject(body);  // the handle holds the object
    return handle;
}

// The only types WaitForObject accepts. Any other type gives STATUS_OBJECT_TYPE_MISMATCH.
bool IsWaitable(POBJECT_TYPE type)
{
    return type == *ExEventObjectType || type == *ExSemaphoreObjectType || type == *PsThreadType ||
           type == *PsProcessType;
}

} // namespace

namespace host::ob {

HANDLE CreateEventObject(PEPROCESS process, EVENT_TYPE type, bool signalled, ACCESS_MASK access)
{
    auto event = static_cast<PKEVENT>(CreateObject(*ExEventObjectType, sizeof(KEVENT)));
    KeInitializeEvent(event, type, signalled ? TRUE : FALSE);
    return Insert(process, event, access);
}

HANDLE CreateSemaphoreObject(PEPROCESS process, LONG count, LONG limit, ACCESS_MASK access)
{
    // Invalid counts create no object and return a null handle; count 5 with limit 3 is refused.
    if (limit <= 0 || count < 0 || count > limit) {
        return nullptr;
    }
    auto semaphore = static_cast<PKSEMAPHORE>(CreateObject(*ExSemaphoreObjectType, sizeof(KSEMAPHORE)));
    KeInitializeSemaphore(semaphore, count, limit);
    return Insert(process, semaphore, access);
}

NTSTATUS SetEventObject(PEPROCESS process, HANDLE handle)
{
    host::verifier::CheckIrql(PASSIVE_LEVEL, "SetEvent", KERNEL_CALLER);
    // Attaches to the process for this scope, so the handle is looked up in that process's table
    // with user-mode access checks.
    host::ob::ProcessContext attached(process);
    PVOID object;
    // The handle must refer to an event and grant EVENT_MODIFY_STATE. Otherwise the lookup status
    // is returned as it is and the event is not touched.
    NTSTATUS status = ObReferenceObjectByHandle(handle, EVENT_MODIFY_STATE, *ExEventObjectType, UserMode, &object, NULL);
    if (NT_SUCCESS(status)) {
        KeSetEvent(static_cast<PKEVENT>(object), IO_NO_INCREMENT, FALSE);
        ObDereferenceObject(object);
    }
    return status;
}

NTSTATUS ResetEventObject(PEPROCESS process, HANDLE handle)
{
    host::verifier::CheckIrql(PASSIVE_LEVEL, "ResetEvent", KERNEL_CALLER);
    host::ob::ProcessContext attached(process);
    PVOID object;
    NTSTATUS status = ObReferenceObjectByHandle(handle, EVENT_MODIFY_STATE, *ExEventObjectType, UserMode, &object, NULL);
    if (NT_SUCCESS(status)) {
        KeClearEvent(static_cast<PKEVENT>(object));
        ObDereferenceObject(object);
    }
    return status;
}

NTSTATUS ReleaseSemaphoreObject(PEPROCESS process, HANDLE handle, LONG adjustment, LONG *previous)
{
    host::verifier::CheckIrql(PASSIVE_LEVEL, "ReleaseSemaphore", KERNEL_CALLER);
    // A zero or negative adjustment is refused before the handle is looked up.
    if (adjustment <= 0) {
        return STATUS_INVALID_PARAMETER;
    }
    host::ob::ProcessContext attached(process);
    PVOID object;
    NTSTATUS status =
        ObReferenceObjectByHandle(handle, SEMAPHORE_MODIFY_STATE, *ExSemaphoreObjectType, UserMode, &object, NULL);
    if (NT_SUCCESS(status)) {
        LONG count;
        if (!kern::TryReleaseSemaphore(static_cast<PKSEMAPHORE>(object), adjustment, &count)) {
            status = STATUS_SEMAPHORE_LIMIT_EXCEEDED;
        }
        if (previous) {
            *previous = count;
        }
        ObDereferenceObject(object);
    }
    return status;
}

NTSTATUS WaitForObject(PEPROCESS process, HANDLE handle, int64_t timeout)
{
    host::verifier::CheckIrql(PASSIVE_LEVEL, "WaitForSingleObject", KERNEL_CALLER);
    PVOID object;
    NTSTATUS status;
    {
        // The attachment covers only the lookup, so the process is detached before the wait, which
        // may block.
        host::ob::ProcessContext attached(process);
        // No type is given, so any object granting SYNCHRONIZE is referenced; IsWaitable then
        // checks its type.
        status = ObReferenceObjectByHandle(handle, SYNCHRONIZE, nullptr, UserMode, &object, NULL);
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (!IsWaitable(TypeOf(object))) {
        status = STATUS_OBJECT_TYPE_MISMATCH;
    } else {
        // The reference keeps the object alive while this thread waits, even if its handle closes.
        LARGE_INTEGER due;
        // The timeout is relative, in 100 ns units, so it is negated: 10,000,000 waits one second.
        // kNoTimeout passes NULL and waits without limit.
        due.QuadPart = -timeout;
        status = KeWaitForSingleObject(object, UserRequest, UserMode, FALSE, timeout == kNoTimeout ? NULL : &due);
    }
    ObDereferenceObject(object);
    return status;
}

} // namespace host::ob
