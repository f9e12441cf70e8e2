//
// Files.cpp: file objects and the requests of simulated user processes: opening an interface
// link (IRP_MJ_CREATE), device controls, and closing (IRP_MJ_CLEANUP when the handle closes,
// IRP_MJ_CLOSE when the last reference to the file object goes).
//
#include "IoInternal.h"

#include <host/Object.h>
#include <host/System.h>
#include <host/Verifier.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>

namespace iomgr {
namespace {

struct FileRecord {
    std::u16string name;
    PDEVICE_OBJECT pdo = nullptr;  // referenced while the file is open
    bool opened = false;           // the create succeeded: cleanup and close follow
    bool cleanedUp = false;
};

POBJECT_TYPE s_fileType;
std::map<PFILE_OBJECT, FileRecord> s_files;

void SendCleanup(PFILE_OBJECT file, PEPROCESS process)
{
    PDEVICE_OBJECT pdo;
    {
        std::lock_guard<std::recursive_mutex> guard(Lock());
        auto it = s_files.find(file);
        if (it == s_files.end() || !it->second.opened || it->second.cleanedUp) {
            return;
        }
        it->second.cleanedUp = true;
        pdo = it->second.pdo;
    }
    SystemRequest request;
    request.device = pdo;
    request.file = file;
    request.process = process;
    request.initialStatus = STATUS_SUCCESS;
    request.setup = [](PIO_STACK_LOCATION stack) { stack->MajorFunction = IRP_MJ_CLEANUP; };
    SendAndWait(request);
}

// A handle to the file closed: the cleanup follows the last one, in the process that closed it.
void FileClosed(PVOID body, PEPROCESS process)
{
    if (host::ob::OpenHandleCount(body) == 0) {
        SendCleanup(static_cast<PFILE_OBJECT>(body), process);
    }
}

void FileDeleted(PVOID body)
{
    PFILE_OBJECT file = static_cast<PFILE_OBJECT>(body);
    FileRecord record;
    {
        std::lock_guard<std::recursive_mutex> guard(Lock());
        auto it = s_files.find(file);
        if (it == s_files.end()) {
            return;
        }
        record = it->second;
    }
    if (record.opened) {
        SendCleanup(file, nullptr);
        SystemRequest request;
        request.device = record.pdo;
        request.file = file;
        request.initialStatus = STATUS_SUCCESS;
        request.setup = [](PIO_STACK_LOCATION stack) { stack->MajorFunction = IRP_MJ_CLOSE; };
        SendAndWait(request);
        if (__atomic_sub_fetch(&record.pdo->ReferenceCount, 1, __ATOMIC_SEQ_CST) == 0) {
            if (DeviceNode *node = NodeOf(record.pdo)) {
                KeSetEvent(&node->noOpenFiles, IO_NO_INCREMENT, FALSE);
            }
        }
    }
    if (record.pdo) {
        ObDereferenceObject(record.pdo);
    }
    std::lock_guard<std::recursive_mutex> guard(Lock());
    s_files.erase(file);
}

} // namespace

void ReleaseFiles()
{
    // Files still open when the system stops are freed without a close.
    std::lock_guard<std::recursive_mutex> guard(Lock());
    s_files.clear();
}

void ResetFiles()
{
    std::lock_guard<std::recursive_mutex> guard(Lock());
    s_files.clear();
    // The type outlives the system, as the kernel's own do: one for the process.
    if (!s_fileType) {
        s_fileType = host::ob::CreateType("File", FileClosed);
    }
    if (IoFileObjectType) {
        *IoFileObjectType = s_fileType;
    }
}

} // namespace iomgr

using namespace iomgr;

namespace host::io {

struct PendingState : std::enable_shared_from_this<PendingState> {
    KEVENT done;
    std::atomic<bool> finished{false};
    NTSTATUS status = STATUS_PENDING;
    ULONG returned = 0;
    PFILE_OBJECT file = nullptr;      // referenced until the request has ended
    PDEVICE_OBJECT top = nullptr;     // likewise
    std::atomic<bool> released{false};
    KEVENT releaseDone;               // set once the references are gone
    std::atomic<int> stages{0};       // sent, completed
    std::recursive_mutex irpLock;     // guards irp against the completion
    PIRP irp = nullptr;               // while the request is under way
    // The device control as the process asked for it, and the request that carries it (sent and
    // completed in place).
    ULONG ioControlCode = 0;
    const void *input = nullptr;
    ULONG inputLength = 0;
    void *output = nullptr;
    ULONG outputLength = 0;
    SystemRequest request;
};

namespace {

// Cancels the request's IRP when it is still under way (as CancelIo and thread rundown do).
void CancelState(PendingState &state)
{
    std::lock_guard<std::recursive_mutex> guard(state.irpLock);
    if (state.irp && !state.finished) {
        IoCancelIrp(state.irp);
    }
}

} // namespace

namespace {

// Lets go of the request's references once; a second caller waits until the first has, so that
// a process that waited for its request finds the file let go of.
void ReleaseState(PendingState &state)
{
    if (!state.released.exchange(true)) {
        ObDereferenceObject(state.top);
        ObDereferenceObject(state.file);
        KeSetEvent(&state.releaseDone, IO_NO_INCREMENT, FALSE);
    } else if (!KeReadStateEvent(&state.releaseDone)) {
        KeWaitForSingleObject(&state.releaseDone, Executive, KernelMode, FALSE, NULL);
    }
}

// Lets go of the request's references where it completed, which may be at DISPATCH_LEVEL on
// another thread: what would be a last reference is left to the I/O completion worker, whose
// release then ends the request's.
void ReleaseAtCompletion(const std::shared_ptr<PendingState> &state)
{
    if (state->released.exchange(true)) {
        return;
    }
    const bool topDropped = host::ob::DereferenceUnlessLast(state->top);
    const bool fileDropped = host::ob::DereferenceUnlessLast(state->file);
    if (topDropped && fileDropped) {
        KeSetEvent(&state->releaseDone, IO_NO_INCREMENT, FALSE);
        return;
    }
    PostCompletion([state, topDropped, fileDropped] {
        if (!topDropped) {
            ObDereferenceObject(state->top);
        }
        if (!fileDropped) {
            ObDereferenceObject(state->file);
        }
        KeSetEvent(&state->releaseDone, IO_NO_INCREMENT, FALSE);
    });
}

} // namespace


UserProcess::UserProcess(const std::string &name, bool is32Bit, UserProcess *parent)
    : m_process(host::ob::CreateProcess(name, is32Bit)), m_is32Bit(is32Bit)
{
    if (parent) {
        m_handles = host::ob::InheritHandles(parent->m_process, m_process);
    }
    NotifyProcessCreated(m_process, parent ? parent->m_process : nullptr);
}

UserProcess::~UserProcess()
{
    std::vector<std::weak_ptr<PendingState>> pending;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        pending = m_pending;
    }
    // As the exit of its threads does: every request still under way is cancelled and waited
    // for a while; one that does not end is reported.
    for (auto &weak : pending) {
        auto state = weak.lock();
        if (state && !state->finished) {
            CancelState(*state);
            LARGE_INTEGER timeout;
            timeout.QuadPart = host::Relative(host::Seconds(5));
            KeWaitForSingleObject(&state->done, Executive, KernelMode, FALSE, &timeout);
        }
        if (state && !state->finished) {
            host::verifier::Report(host::io::kIrpLeak, "process " + host::ob::ProcessName(m_process) +
                                                           " exits with a device control still pending");
        }
    }
    // The last thread tells the process-notify routines, in the process's context; then its
    // handles close and its address space goes.
    NotifyProcessExit(m_process);
    {
        host::ob::ProcessContext context(m_process);
        host::ob::CloseAllHandles(m_process);
    }
    ProcessExiting(m_process);
    ObDereferenceObject(m_process);
}

HANDLE UserProcess::CreateFile(const std::u16string &path, ACCESS_MASK desiredAccess, NTSTATUS *status)
{
    host::verifier::CheckIrql(PASSIVE_LEVEL, "CreateFile", IO_CALLER);
    if (status) {
        *status = STATUS_OBJECT_NAME_NOT_FOUND;
    }
    // The interface whose link starts the path; what follows the link is part of the file name.
    PDEVICE_OBJECT pdo = nullptr;
    bool enabled = false;
    std::u16string name;
    if (!ResolveLink(path, &pdo, &enabled, &name) || !enabled) {
        return nullptr;
    }
    return Open(pdo, name, nullptr, desiredAccess, status);
}

HANDLE UserProcess::CreateFileRelative(HANDLE related, const void *name, size_t nameLength, ACCESS_MASK desiredAccess,
                                       NTSTATUS *status)
{
    host::verifier::CheckIrql(PASSIVE_LEVEL, "CreateFile", IO_CALLER);
    PFILE_OBJECT relatedFile = FileObject(related);
    PDEVICE_OBJECT pdo = nullptr;
    if (relatedFile) {
        std::lock_guard<std::recursive_mutex> guard(Lock());
        auto it = s_files.find(relatedFile);
        pdo = it != s_files.end() && it->second.opened ? it->second.pdo : nullptr;
    }
    if (!pdo || nameLength > 0xFFFE) {
        if (status) {
            *status = STATUS_INVALID_HANDLE;
        }
        return nullptr;
    }
    // The name is carried as it is, binary parts included; an odd byte is padded.
    std::u16string text((nameLength + 1) / sizeof(char16_t), u'\0');
    if (nameLength) {
        memcpy(&text[0], name, nameLength);
    }
    return Open(pdo, text, relatedFile, desiredAccess, status);
}

HANDLE UserProcess::Open(PDEVICE_OBJECT pdo, const std::u16string &name, PFILE_OBJECT related,
                         ACCESS_MASK desiredAccess, NTSTATUS *status)
{
    NTSTATUS result;
    DeviceNode *node = NodeOf(pdo);
    if (!node || node->removed) {
        result = STATUS_DELETE_PENDING;
    } else if (!node->started) {
        result = STATUS_NO_SUCH_DEVICE;
    } else {
        result = STATUS_SUCCESS;
    }
    if (!NT_SUCCESS(result)) {
        if (status) {
            *status = result;
        }
        return nullptr;
    }

    auto file = static_cast<PFILE_OBJECT>(host::ob::CreateObject(s_fileType, sizeof(FILE_OBJECT), FileDeleted));
    ObReferenceObject(pdo);
    {
        std::lock_guard<std::recursive_mutex> guard(Lock());
        FileRecord &record = s_files[file];
        record.name = name;
        record.pdo = pdo;
        file->FileName.Buffer = const_cast<PWCH>(record.name.c_str());
        file->FileName.Length = (USHORT)(record.name.size() * sizeof(WCHAR));
        file->FileName.MaximumLength = file->FileName.Length;
    }
    file->Type = 5;
    file->Size = sizeof(FILE_OBJECT);
    file->DeviceObject = pdo;
    file->RelatedFileObject = related;
    file->ReadAccess = (desiredAccess & (GENERIC_READ | GENERIC_ALL | FILE_READ_DATA)) ? TRUE : FALSE;
    file->WriteAccess = (desiredAccess & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA)) ? TRUE : FALSE;

    IO_SECURITY_CONTEXT security = {};
    security.DesiredAccess = desiredAccess;
    SystemRequest request;
    request.device = pdo;
    request.file = file;
    request.process = m_process;
    request.initialStatus = STATUS_SUCCESS;
    request.setup = [&security](PIO_STACK_LOCATION stack) {
        stack->MajorFunction = IRP_MJ_CREATE;
        stack->Parameters.Create.SecurityContext = &security;
    };
    IO_STATUS_BLOCK iosb;
    {
        host::ob::ProcessContext context(m_process);
        iosb = SendAndWait(request);
    }
    if (status) {
        *status = iosb.Status;
    }
    if (!NT_SUCCESS(iosb.Status)) {
        ObDereferenceObject(file);  // never opened: neither cleanup nor close follow
        return nullptr;
    }
    {
        std::lock_guard<std::recursive_mutex> guard(Lock());
        s_files[file].opened = true;
    }
    if (__atomic_add_fetch(&pdo->ReferenceCount, 1, __ATOMIC_SEQ_CST) == 1) {
        KeClearEvent(&node->noOpenFiles);
    }
    HANDLE handle = host::ob::InsertHandle(file, desiredAccess, false, m_process);
    ObDereferenceObject(file);
    std::lock_guard<std::mutex> guard(m_lock);
    m_handles.push_back(handle);
    return handle;
}

PendingRequest::~PendingRequest()
{
    if (m_state->finished) {
        ReleaseState(*m_state);
    }
}

void PendingRequest::Cancel() { CancelState(*m_state); }

bool PendingRequest::Done() const
{
    return m_state->finished;
}

NTSTATUS PendingRequest::Wait(ULONG *bytesReturned)
{
    KeWaitForSingleObject(&m_state->done, Executive, KernelMode, FALSE, NULL);
    ReleaseState(*m_state);
    if (bytesReturned) {
        *bytesReturned = m_state->returned;
    }
    return m_state->status;
}

std::shared_ptr<PendingState> UserProcess::StartDeviceIoControl(HANDLE handle, ULONG ioControlCode,
                                                               const void *input, ULONG inputLength, void *output,
                                                               ULONG outputLength)
{
    auto state = std::make_shared<PendingState>();
    KeInitializeEvent(&state->done, NotificationEvent, FALSE);
    KeInitializeEvent(&state->releaseDone, NotificationEvent, FALSE);
    auto finishNow = [&state](NTSTATUS status) {
        state->status = status;
        state->finished = true;
        state->released = true;
        KeSetEvent(&state->releaseDone, IO_NO_INCREMENT, FALSE);
        KeSetEvent(&state->done, IO_NO_INCREMENT, FALSE);
        return state;
    };

    host::ob::ProcessContext context(m_process);
    PVOID object = nullptr;
    NTSTATUS status = ObReferenceObjectByHandle(handle, 0, *IoFileObjectType, UserMode, &object, NULL);
    if (!NT_SUCCESS(status)) {
        return finishNow(status);
    }
    PFILE_OBJECT file = static_cast<PFILE_OBJECT>(object);

    // The I/O manager checks the access the code asks for against the handle, before any driver.
    ULONG access = (ioControlCode >> 14) & 3;
    ULONG method = METHOD_FROM_CTL_CODE(ioControlCode);
    if (((access & FILE_READ_ACCESS) && !file->ReadAccess) || ((access & FILE_WRITE_ACCESS) && !file->WriteAccess)) {
        status = STATUS_ACCESS_DENIED;
    } else if (method == METHOD_IN_DIRECT || method == METHOD_OUT_DIRECT) {
        status = STATUS_NOT_SUPPORTED;  // direct I/O is not modelled
    }
    if (!NT_SUCCESS(status)) {
        ObDereferenceObject(file);
        return finishNow(status);
    }

    PDEVICE_OBJECT pdo;
    {
        std::lock_guard<std::recursive_mutex> guard(Lock());
        pdo = s_files[file].pdo;
    }
    state->file = file;
    state->ioControlCode = ioControlCode;
    state->input = input;
    state->inputLength = inputLength;
    state->output = output;
    state->outputLength = outputLength;
    SystemRequest &request = state->request;
    request.device = pdo;
    request.file = file;
    request.process = m_process;
    request.initialStatus = STATUS_SUCCESS;
    PendingState *pending = state.get();
    request.setup = [pending](PIO_STACK_LOCATION stack) {
        stack->MajorFunction = IRP_MJ_DEVICE_CONTROL;
        stack->Parameters.DeviceIoControl.IoControlCode = pending->ioControlCode;
        stack->Parameters.DeviceIoControl.InputBufferLength = pending->inputLength;
        stack->Parameters.DeviceIoControl.OutputBufferLength = pending->outputLength;
        if (METHOD_FROM_CTL_CODE(pending->ioControlCode) == METHOD_NEITHER) {
            stack->Parameters.DeviceIoControl.Type3InputBuffer = const_cast<void *>(pending->input);
        }
    };
    request.prepare = [pending](PIRP irp) {
        {
            std::lock_guard<std::recursive_mutex> guard(pending->irpLock);
            pending->irp = irp;
        }
        if (METHOD_FROM_CTL_CODE(pending->ioControlCode) == METHOD_BUFFERED) {
            ULONG inputLength = pending->inputLength;
            ULONG length = inputLength > pending->outputLength ? inputLength : pending->outputLength;
            if (length) {
                irp->AssociatedIrp.SystemBuffer = malloc(length);
                // The part the caller's input did not cover is whatever the pool held.
                memset(irp->AssociatedIrp.SystemBuffer, host::CurrentOptions().systemBufferFill, length);
                if (pending->input && inputLength) {
                    memcpy(irp->AssociatedIrp.SystemBuffer, pending->input, inputLength);
                }
            }
            irp->Flags |= IRP_BUFFERED_IO;
        } else {
            irp->UserBuffer = pending->output;
        }
    };
    request.finish = [pending](PIRP irp) {
        {
            std::lock_guard<std::recursive_mutex> guard(pending->irpLock);
            pending->irp = nullptr;
        }
        bool buffered = METHOD_FROM_CTL_CODE(pending->ioControlCode) == METHOD_BUFFERED;
        ULONG outputLength = pending->outputLength;
        if (!NT_ERROR(irp->IoStatus.Status)) {
            // With no output buffer, Information is a size the caller asked for and nothing is
            // copied; beyond a buffer the caller gave, it is an overrun.
            if (buffered && outputLength && irp->IoStatus.Information > outputLength) {
                BugCheck("IO_BUFFER_OVERRUN",
                         Format("device control 0x%08X completed with Information %llu for an output buffer of "
                                "%lu bytes",
                                (unsigned)pending->ioControlCode, (unsigned long long)irp->IoStatus.Information,
                                (unsigned long)outputLength),
                         nullptr);
            }
            if (buffered && pending->output && outputLength && irp->IoStatus.Information) {
                memcpy(pending->output, irp->AssociatedIrp.SystemBuffer, irp->IoStatus.Information);
            }
            pending->returned = (ULONG)irp->IoStatus.Information;
        }
        free(irp->AssociatedIrp.SystemBuffer);
        irp->AssociatedIrp.SystemBuffer = nullptr;
    };
    // The references go once the request has both been sent (Send names the device it holds) and
    // completed, whichever comes last: at the completion, as far as it may (see
    // ReleaseAtCompletion); a request completed within Send lets them go here, on the requesting
    // thread at PASSIVE_LEVEL.
    request.done = [pending](const IO_STATUS_BLOCK &iosb) {
        pending->status = iosb.Status;
        pending->finished = true;
        KeSetEvent(&pending->done, IO_NO_INCREMENT, FALSE);
        if (++pending->stages == 2) {
            ReleaseAtCompletion(pending->shared_from_this());
        }
    };
    {
        // Requests that have ended and been let go of leave the list, so that a long-lived
        // process's list (and the memory its entries hold) does not grow with every request.
        std::lock_guard<std::mutex> guard(m_lock);
        m_pending.erase(std::remove_if(m_pending.begin(), m_pending.end(),
                                       [](const std::weak_ptr<PendingState> &entry) { return entry.expired(); }),
                        m_pending.end());
        m_pending.push_back(state);
    }
    state->top = Send(request, state);
    if (++state->stages == 2) {
        ReleaseState(*state);
    }
    return state;
}

std::unique_ptr<PendingRequest> UserProcess::DeviceIoControlAsync(HANDLE handle, ULONG ioControlCode,
                                                                  const void *input, ULONG inputLength, void *output,
                                                                  ULONG outputLength)
{
    host::verifier::CheckIrql(PASSIVE_LEVEL, "DeviceIoControl", IO_CALLER);
    return std::make_unique<PendingRequest>(
        StartDeviceIoControl(handle, ioControlCode, input, inputLength, output, outputLength));
}

NTSTATUS UserProcess::DeviceIoControl(HANDLE handle, ULONG ioControlCode, const void *input, ULONG inputLength,
                                      void *output, ULONG outputLength, ULONG *bytesReturned)
{
    host::verifier::CheckIrql(PASSIVE_LEVEL, "DeviceIoControl", IO_CALLER);
    PendingRequest request(StartDeviceIoControl(handle, ioControlCode, input, inputLength, output, outputLength));
    return request.Wait(bytesReturned);
}

NTSTATUS UserProcess::CloseHandle(HANDLE handle)
{
    host::ob::ProcessContext context(m_process);
    NTSTATUS status = ZwClose(handle);
    if (NT_SUCCESS(status)) {
        std::lock_guard<std::mutex> guard(m_lock);
        for (auto it = m_handles.begin(); it != m_handles.end(); ++it) {
            if (*it == handle) {
                m_handles.erase(it);
                break;
            }
        }
    }
    return status;
}

HANDLE UserProcess::DuplicateHandle(HANDLE handle, UserProcess &target)
{
    HANDLE duplicate = host::ob::DuplicateHandle(m_process, handle, target.m_process);
    if (duplicate) {
        std::lock_guard<std::mutex> guard(target.m_lock);
        target.m_handles.push_back(duplicate);
    }
    return duplicate;
}

bool UserProcess::SetHandleInheritance(HANDLE handle, bool inherit)
{
    return host::ob::SetHandleInherit(m_process, handle, inherit);
}

PFILE_OBJECT UserProcess::FileObject(HANDLE handle) const
{
    host::ob::ProcessContext context(m_process);
    PVOID object = nullptr;
    if (!NT_SUCCESS(ObReferenceObjectByHandle(handle, 0, *IoFileObjectType, KernelMode, &object, NULL))) {
        return nullptr;
    }
    ObDereferenceObject(object);
    return static_cast<PFILE_OBJECT>(object);
}

} // namespace host::io
