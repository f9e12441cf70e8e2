//
// Irp.cpp: I/O request packets: allocation, the stack locations, passing a request down a
// stack, completion with its completion routines, cancellation, and requests built for drivers.
//
// Every IRP has an owner at every moment, and the I/O manager tracks it:
//   Owned       with whoever allocated it (or got it back through a completion routine that
//               returned STATUS_MORE_PROCESSING_REQUIRED at the top of the stack);
//   InStack     held by a driver of the stack it was sent down;
//   Completing  being completed (its completion routines run);
//   Freed       returned to the I/O manager.
// Completing an IRP that is not in a stack (a second completion), returning STATUS_PENDING
// without IoMarkIrpPending, returning another status while still holding the IRP, completing with
// STATUS_PENDING, and freeing or reusing an IRP that a driver holds are bug checks.
//
// Freed IRPs stay reserved for a while (a quarantine), so that a late completion of a freed IRP
// is reported as such rather than touching reused memory.
//
#include "IoInternal.h"

#include <host/Object.h>
#include <host/Pool.h>
#include <host/Threads.h>
#include <host/Verifier.h>

#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <unordered_map>

namespace iomgr {
namespace {

enum class IrpState { Owned, InStack, Completing, Freed };

const char *StateName(IrpState state)
{
    switch (state) {
    case IrpState::Owned:
        return "owned by its allocator";
    case IrpState::InStack:
        return "held by a driver";
    case IrpState::Completing:
        return "being completed";
    case IrpState::Freed:
        return "freed";
    }
    return "?";
}

struct IrpRecord {
    IrpState state = IrpState::Owned;
    bool system = false;     // built by the I/O manager: freed by it after the final completion
    bool threaded = false;   // built by IoBuildDeviceIoControlRequest
    CCHAR stackSize = 0;
    size_t size = 0;
    PEPROCESS process = nullptr;
    std::function<void(PIRP)> onComplete;
    // Buffered device control built for a driver: where the output goes.
    PVOID userOutput = nullptr;
    ULONG userOutputLength = 0;
    // Each IoCallDriver gets a sequence number; a location remembers the latest one sent to it.
    std::vector<uint64_t> locationCall;  // per stack location (1-based index)
    std::shared_ptr<void> keep;  // what onComplete works on
    const void *allocator = nullptr;
    uint64_t sequence = 0;  // allocation order: leak reports follow it, whatever the addresses
};

// The IRPs allocated and not freed.
std::unordered_map<PIRP, IrpRecord> s_irps;
using IrpNode = std::unordered_map<PIRP, IrpRecord>::node_type;
uint64_t s_callSequence;
// The IoCallDriver calls whose dispatch routine has not returned yet, and whether IoMarkIrpPending
// was made in each. Kept apart from the IRP's record: once the dispatch routine let go of the
// IRP, another processor may complete, reuse and send it again before the call looks.
struct ActiveCall {
    uint64_t call;
    bool marked;
};
std::vector<ActiveCall> s_activeCalls;
thread_local std::function<void(PIRP)> t_dispatchReturnHook;
uint64_t s_allocationSequence;
// The freed IRPs, oldest first, with their records: their memory is not reused while they are
// here, so that a late use of one is found and reported. Kept out of s_irps, so that freeing an
// IRP and letting the oldest go touch no other IRP's record; only a misuse looks for one here.
std::deque<IrpNode> s_quarantine;
const size_t kQuarantine = 4096;
// IRPs out of quarantine, with their records, kept by stack size for the next allocations of
// that size: an IRP and its bookkeeping cost no heap allocation in a steady stream of requests.
std::vector<IrpNode> s_spare[128];  // by stack size (a CCHAR)
size_t s_spareCount;
const size_t kSpare = 256;
KSPIN_LOCK s_cancelLock;

IrpRecord &RecordOf(PIRP irp, const char *api, const void *caller)
{
    auto it = s_irps.find(irp);
    if (it != s_irps.end()) {
        return it->second;
    }
    for (auto freed = s_quarantine.rbegin(); freed != s_quarantine.rend(); ++freed) {
        if (freed->key() == irp) {
            return freed->mapped();
        }
    }
    BugCheck("INVALID_IRP", Format("%s: %p is not an IRP of the I/O manager", api, (void *)irp), caller);
}

void InitializeStack(PIRP irp, CCHAR stackSize)
{
    irp->StackCount = stackSize;
    irp->CurrentLocation = (CHAR)(stackSize + 1);
    irp->Tail.Overlay.CurrentStackLocation = reinterpret_cast<PIO_STACK_LOCATION>(irp + 1) + stackSize;
}

PIRP NewIrp(CCHAR stackSize, const void *caller)
{
    if (stackSize < 1) {
        BugCheck("INVALID_IRP", Format("IoAllocateIrp with a stack size of %d", stackSize), caller);
    }
    size_t size = sizeof(IRP) + (size_t)stackSize * sizeof(IO_STACK_LOCATION);
    std::lock_guard<std::recursive_mutex> guard(Lock());
    IrpNode node;
    std::vector<IrpNode> &spare = s_spare[(size_t)stackSize];
    if (!spare.empty()) {
        node = std::move(spare.back());
        spare.pop_back();
        s_spareCount--;
    }
    PIRP irp;
    IrpRecord *kept;
    if (node.empty()) {
        irp = static_cast<PIRP>(calloc(1, size));
        kept = &s_irps[irp];
    } else {
        irp = node.key();
        memset(irp, 0, size);
        kept = &s_irps.insert(std::move(node)).position->second;
    }
    irp->Type = 6;
    irp->Size = (USHORT)size;
    InitializeStack(irp, stackSize);
    irp->RequestorMode = KernelMode;
    irp->Tail.Overlay.Thread = PsGetCurrentThread();
    // A kept record starts as a new one; only its vector's room is carried over.
    IrpRecord &record = *kept;
    std::vector<uint64_t> locationCall = std::move(record.locationCall);
    record = IrpRecord();
    record.locationCall = std::move(locationCall);
    record.stackSize = stackSize;
    record.size = size;
    record.locationCall.assign((size_t)stackSize + 2, 0);
    record.allocator = caller;
    record.sequence = ++s_allocationSequence;
    return irp;
}

void FreeSpareIrps()
{
    for (std::vector<IrpNode> &spare : s_spare) {
        for (IrpNode &node : spare) {
            free(node.key());
        }
        spare.clear();
    }
    s_spareCount = 0;
}

// Frees every IRP, in use or in quarantine, with its record.
void FreeAllIrps()
{
    for (auto &entry : s_irps) {
        free(entry.first);
    }
    s_irps.clear();
    for (IrpNode &node : s_quarantine) {
        free(node.key());
    }
    s_quarantine.clear();
}

void ReleaseIrp(PIRP irp, IrpRecord &record)
{
    record.state = IrpState::Freed;
    record.onComplete = nullptr;
    record.keep = nullptr;
    s_quarantine.push_back(s_irps.extract(irp));
    if (s_quarantine.size() > kQuarantine) {
        IrpNode node = std::move(s_quarantine.front());
        s_quarantine.pop_front();
        if (s_spareCount < kSpare) {
            s_spare[(size_t)node.mapped().stackSize].push_back(std::move(node));
            s_spareCount++;
        } else {
            free(node.key());
        }
    }
}

// The end of a completion: the IRP has gone back up through every stack location.
void FinishCompletion(PIRP irp, const void *caller)
{
    std::function<void(PIRP)> onComplete;
    std::shared_ptr<void> keep;  // let go of once the IRP is freed
    bool threaded;
    PVOID output;
    ULONG outputLength;
    {
        std::lock_guard<std::recursive_mutex> guard(Lock());
        IrpRecord &record = RecordOf(irp, "IoCompleteRequest", caller);
        if (!record.system && !record.threaded) {
            BugCheck("IRP_COMPLETED_TO_ALLOCATOR",
                     Format("IRP %p allocated with IoAllocateIrp went back through every stack location "
                            "without a completion routine returning STATUS_MORE_PROCESSING_REQUIRED",
                            (void *)irp),
                     caller);
        }
        onComplete = std::move(record.onComplete);
        keep = std::move(record.keep);
        threaded = record.threaded;
        output = record.userOutput;
        outputLength = record.userOutputLength;
    }
    if (threaded) {
        // A device control built for a driver: copy back, report, signal, free.
        if (irp->Flags & IRP_BUFFERED_IO) {
            if (irp->IoStatus.Information > outputLength && !NT_ERROR(irp->IoStatus.Status)) {
                BugCheck("IO_BUFFER_OVERRUN",
                         Format("IRP %p completed with Information %llu for an output buffer of %lu bytes",
                                (void *)irp, (unsigned long long)irp->IoStatus.Information,
                                (unsigned long)outputLength),
                         caller);
            }
            if (output && !NT_ERROR(irp->IoStatus.Status)) {
                memcpy(output, irp->AssociatedIrp.SystemBuffer, irp->IoStatus.Information);
            }
            free(irp->AssociatedIrp.SystemBuffer);
            irp->AssociatedIrp.SystemBuffer = nullptr;
        }
        if (irp->UserIosb) {
            *irp->UserIosb = irp->IoStatus;
        }
        PKEVENT event = irp->UserEvent;
        {
            std::lock_guard<std::recursive_mutex> guard(Lock());
            ReleaseIrp(irp, RecordOf(irp, "IoCompleteRequest", caller));
        }
        if (event) {
            KeSetEvent(event, IO_NO_INCREMENT, FALSE);
        }
        return;
    }
    if (onComplete) {
        onComplete(irp);
    }
    std::lock_guard<std::recursive_mutex> guard(Lock());
    ReleaseIrp(irp, RecordOf(irp, "IoCompleteRequest", caller));
}

} // namespace

PIRP AllocateSystemIrp(CCHAR stackSize, IrpSource source)
{
    PIRP irp = NewIrp(stackSize, IO_CALLER);
    std::lock_guard<std::recursive_mutex> guard(Lock());
    IrpRecord &record = s_irps[irp];
    record.system = true;
    record.process = source.process;
    record.onComplete = std::move(source.onComplete);
    record.keep = std::move(source.keep);
    if (source.process) {
        irp->RequestorMode = UserMode;
    }
    return irp;
}

PEPROCESS RequestorProcess(PIRP irp)
{
    std::lock_guard<std::recursive_mutex> guard(Lock());
    auto it = s_irps.find(irp);
    return it == s_irps.end() ? nullptr : it->second.process;
}

PDEVICE_OBJECT Send(SystemRequest &request, std::shared_ptr<void> owner)
{
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(request.device);
    request.completed = false;
    request.completedStatus = STATUS_PENDING;
    IrpSource source;
    source.process = request.process;
    // The request stays where it is until `done` ran: the completion needs no copy of it.
    source.keep = std::move(owner);
    source.onComplete = [&request](PIRP irp) {
        if (request.finish) {
            request.finish(irp);
        }
        request.completedStatus = irp->IoStatus.Status;
        request.completed = true;
        request.done(irp->IoStatus);
    };
    PIRP irp = AllocateSystemIrp(top->StackSize, std::move(source));
    irp->IoStatus.Status = request.initialStatus;
    irp->Tail.Overlay.OriginalFileObject = request.file;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->FileObject = request.file;
    UCHAR major = 0;
    if (request.setup) {
        request.setup(next);
        major = next->MajorFunction;
    }
    if (request.prepare) {
        request.prepare(irp);
    }
    PDRIVER_DISPATCH dispatch = top->DriverObject->MajorFunction[major];
    NTSTATUS status = IoCallDriver(top, irp);
    // A request completed within the call must be reported as it was completed.
    if (status != STATUS_PENDING && request.completed && status != request.completedStatus) {
        host::verifier::Report(host::verifier::kMisuse,
                               Format("dispatch routine %s completed request 0x%02X with 0x%08X but returned 0x%08X",
                                      host::verifier::DescribeAddress((const void *)dispatch).c_str(), major,
                                      (unsigned)request.completedStatus, (unsigned)status));
    }
    return top;
}

IO_STATUS_BLOCK SendAndWait(SystemRequest &request)
{
    struct Waiter {
        KEVENT done;
        IO_STATUS_BLOCK status;
    } waiter;
    KeInitializeEvent(&waiter.done, NotificationEvent, FALSE);
    request.done = [&waiter](const IO_STATUS_BLOCK &status) {
        waiter.status = status;
        KeSetEvent(&waiter.done, IO_NO_INCREMENT, FALSE);
    };
    PDEVICE_OBJECT top = Send(request);
    KeWaitForSingleObject(&waiter.done, Executive, KernelMode, FALSE, NULL);
    ObDereferenceObject(top);
    return waiter.status;
}

void ResetIrps()
{
    std::lock_guard<std::recursive_mutex> guard(Lock());
    FreeAllIrps();
    s_activeCalls.clear();
    FreeSpareIrps();
    KeInitializeSpinLock(&s_cancelLock);
}

void ReportIrpLeaks()
{
    std::lock_guard<std::recursive_mutex> guard(Lock());
    std::map<uint64_t, PIRP> leaked;  // in allocation order
    for (auto &entry : s_irps) {
        leaked[entry.second.sequence] = entry.first;
    }
    for (auto &entry : leaked) {
        const IrpRecord &record = s_irps[entry.second];
        host::verifier::Report(host::io::kIrpLeak,
                               Format("IRP %p (%s) was never freed; allocated at %s", (void *)entry.second,
                                      StateName(record.state), host::verifier::DescribeAddress(record.allocator).c_str()));
    }
    // The system is going: the IRPs kept in quarantine (and any leaked) go with it.
    FreeAllIrps();
    FreeSpareIrps();
}

} // namespace iomgr

using namespace iomgr;

USHORT IoSizeOfIrp(CCHAR StackSize)
{
    return (USHORT)(sizeof(IRP) + (size_t)StackSize * sizeof(IO_STACK_LOCATION));
}

PIRP IoAllocateIrp(CCHAR StackSize, BOOLEAN ChargeQuota)
{
    host::verifier::CheckIrql(DISPATCH_LEVEL, "IoAllocateIrp", IO_CALLER);
    if (host::pool::ShouldFail(host::pool::Tag("Irp "))) {
        return nullptr;
    }
    return NewIrp(StackSize, IO_CALLER);
}

VOID IoInitializeIrp(PIRP Irp, USHORT PacketSize, CCHAR StackSize)
{
    BugCheck("NOT_SUPPORTED", "IoInitializeIrp on caller memory: use IoAllocateIrp", IO_CALLER);
}

VOID IoFreeIrp(PIRP Irp)
{
    host::verifier::CheckIrql(DISPATCH_LEVEL, "IoFreeIrp", IO_CALLER);
    std::lock_guard<std::recursive_mutex> guard(Lock());
    IrpRecord &record = RecordOf(Irp, "IoFreeIrp", IO_CALLER);
    if (record.state != IrpState::Owned) {
        BugCheck(record.state == IrpState::Freed ? "MULTIPLE_IRP_FREE" : "IRP_FREED_WHILE_HELD",
                 Format("IoFreeIrp of IRP %p, which is %s", (void *)Irp, StateName(record.state)), IO_CALLER);
    }
    ReleaseIrp(Irp, record);
}

VOID IoReuseIrp(PIRP Irp, NTSTATUS Iostatus)
{
    host::verifier::CheckIrql(DISPATCH_LEVEL, "IoReuseIrp", IO_CALLER);
    std::lock_guard<std::recursive_mutex> guard(Lock());
    IrpRecord &record = RecordOf(Irp, "IoReuseIrp", IO_CALLER);
    if (record.state != IrpState::Owned) {
        BugCheck("IRP_REUSED_WHILE_HELD",
                 Format("IoReuseIrp of IRP %p, which is %s", (void *)Irp, StateName(record.state)), IO_CALLER);
    }
    PETHREAD thread = Irp->Tail.Overlay.Thread;
    USHORT size = Irp->Size;
    memset(Irp, 0, record.size);
    Irp->Type = 6;
    Irp->Size = size;
    InitializeStack(Irp, record.stackSize);
    Irp->Tail.Overlay.Thread = thread;
    Irp->IoStatus.Status = Iostatus;
    record.locationCall.assign(record.locationCall.size(), 0);
}

VOID IoMarkIrpPending(PIRP Irp)
{
    std::lock_guard<std::recursive_mutex> guard(Lock());
    IrpRecord &record = RecordOf(Irp, "IoMarkIrpPending", IO_CALLER);
    IoGetCurrentIrpStackLocation(Irp)->Control |= SL_PENDING_RETURNED;
    int location = Irp->CurrentLocation;
    if (location >= 1 && (size_t)location < record.locationCall.size()) {
        uint64_t call = record.locationCall[location];
        for (ActiveCall &active : s_activeCalls) {
            if (active.call == call) {
                active.marked = true;
                break;
            }
        }
    }
}

NTSTATUS IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    const void *caller = IO_CALLER;
    host::verifier::CheckIrql(DISPATCH_LEVEL, "IoCallDriver", caller);
    int location;
    uint64_t call;
    {
        std::lock_guard<std::recursive_mutex> guard(Lock());
        IrpRecord &record = RecordOf(Irp, "IoCallDriver", caller);
        if (record.state == IrpState::Freed) {
            BugCheck("IRP_USED_AFTER_FREE", Format("IoCallDriver of freed IRP %p", (void *)Irp), caller);
        }
        if (Irp->CurrentLocation <= 1) {
            BugCheck("NO_MORE_IRP_STACK_LOCATIONS",
                     Format("IoCallDriver of IRP %p to device %p: no stack location left (stack size %d)",
                            (void *)Irp, (void *)DeviceObject, Irp->StackCount),
                     caller);
        }
        Irp->CurrentLocation--;
        Irp->Tail.Overlay.CurrentStackLocation--;
        location = Irp->CurrentLocation;
        record.state = IrpState::InStack;
        call = ++s_callSequence;
        record.locationCall[location] = call;
        s_activeCalls.push_back({call, false});
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
        stack->DeviceObject = DeviceObject;
        stack->Control &= ~SL_PENDING_RETURNED;
    }
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    PDRIVER_DISPATCH dispatch = DeviceObject->DriverObject->MajorFunction[stack->MajorFunction];

    host::verifier::BoundaryCheck boundary;
    NTSTATUS status = dispatch(DeviceObject, Irp);
    boundary.Verify("dispatch routine", (const void *)dispatch);
    if (t_dispatchReturnHook) {
        std::function<void(PIRP)> hook = t_dispatchReturnHook;  // the hook may replace itself
        hook(Irp);
    }

    // From here on the IRP may have been completed, freed or reused and sent again elsewhere:
    // the call's own entry says whether it was marked pending.
    std::lock_guard<std::recursive_mutex> guard(Lock());
    bool marked = false;
    for (size_t i = 0; i < s_activeCalls.size(); i++) {
        if (s_activeCalls[i].call == call) {
            marked = s_activeCalls[i].marked;
            s_activeCalls[i] = s_activeCalls.back();
            s_activeCalls.pop_back();
            break;
        }
    }
    if (status == STATUS_PENDING) {
        if (!marked) {
            BugCheck("PENDING_WITHOUT_MARK",
                     Format("dispatch routine %s returned STATUS_PENDING for IRP %p without IoMarkIrpPending",
                            host::verifier::DescribeAddress((const void *)dispatch).c_str(), (void *)Irp),
                     caller);
        }
        return status;
    }
    // Still held at the location this call sent it to (the call's number is still there): nobody
    // completed it or passed it on.
    auto it = s_irps.find(Irp);
    if (it != s_irps.end() && it->second.state == IrpState::InStack &&
        (size_t)location < it->second.locationCall.size() && it->second.locationCall[location] == call &&
        Irp->CurrentLocation == location) {
        BugCheck("IRP_NOT_COMPLETED",
                 Format("dispatch routine %s returned 0x%08X for IRP %p without completing it or passing it on",
                        host::verifier::DescribeAddress((const void *)dispatch).c_str(), (unsigned)status,
                        (void *)Irp),
                 caller);
    }
    return status;
}

VOID IofCompleteRequest(PIRP Irp, CCHAR PriorityBoost)
{
    const void *caller = IO_CALLER;
    host::verifier::CheckIrql(DISPATCH_LEVEL, "IoCompleteRequest", caller);
    {
        std::lock_guard<std::recursive_mutex> guard(Lock());
        IrpRecord &record = RecordOf(Irp, "IoCompleteRequest", caller);
        if (record.state != IrpState::InStack) {
            BugCheck("MULTIPLE_IRP_COMPLETE_REQUESTS",
                     Format("IoCompleteRequest of IRP %p, which is %s", (void *)Irp, StateName(record.state)),
                     caller);
        }
        if (Irp->IoStatus.Status == STATUS_PENDING) {
            BugCheck("IRP_COMPLETED_PENDING",
                     Format("IoCompleteRequest of IRP %p with STATUS_PENDING", (void *)Irp), caller);
        }
        // IoCancelIrp may be exchanging the routine on another processor right now.
        if (ReadPointerNoFence(&Irp->CancelRoutine)) {
            BugCheck("CANCEL_ROUTINE_SET",
                     Format("IoCompleteRequest of IRP %p with its cancel routine still set", (void *)Irp), caller);
        }
        record.state = IrpState::Completing;
    }

    // Walk up the stack locations, from the current one to the first.
    while (Irp->CurrentLocation <= Irp->StackCount) {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
        int done = Irp->CurrentLocation;
        Irp->CurrentLocation++;
        Irp->Tail.Overlay.CurrentStackLocation++;
        Irp->PendingReturned = (stack->Control & SL_PENDING_RETURNED) ? TRUE : FALSE;
        bool atTop = Irp->CurrentLocation > Irp->StackCount;
        // The location above belongs to a driver when the IRP was sent to it; otherwise (the top
        // of the stack, or a location the allocator took for itself) the IRP is back with its
        // allocator.
        bool allocatorHolds;
        {
            std::lock_guard<std::recursive_mutex> guard(Lock());
            IrpRecord &record = RecordOf(Irp, "IoCompleteRequest", caller);
            record.locationCall[done] = 0;
            allocatorHolds = atTop || record.locationCall[Irp->CurrentLocation] == 0;
        }
        UCHAR control = stack->Control;
        PIO_COMPLETION_ROUTINE routine = stack->CompletionRoutine;
        PVOID context = stack->Context;
        bool invoke = routine &&
                      ((NT_SUCCESS(Irp->IoStatus.Status) && (control & SL_INVOKE_ON_SUCCESS)) ||
                       (!NT_SUCCESS(Irp->IoStatus.Status) && (control & SL_INVOKE_ON_ERROR)) ||
                       (ReadBooleanNoFence(&Irp->Cancel) && (control & SL_INVOKE_ON_CANCEL)));
        // The location is done with: clear it as Windows does, before its routine runs.
        stack->MinorFunction = 0;
        stack->Flags = 0;
        stack->Control = 0;
        stack->CompletionRoutine = nullptr;
        stack->Context = nullptr;
        stack->FileObject = nullptr;
        stack->DeviceObject = nullptr;
        memset(&stack->Parameters, 0, sizeof(stack->Parameters));
        if (!invoke) {
            if (Irp->PendingReturned && !atTop) {
                IoGetCurrentIrpStackLocation(Irp)->Control |= SL_PENDING_RETURNED;
            }
            continue;
        }
        PDEVICE_OBJECT device = atTop ? nullptr : IoGetCurrentIrpStackLocation(Irp)->DeviceObject;
        IrpState holder = allocatorHolds ? IrpState::Owned : IrpState::InStack;
        {
            // While its routine runs, the IRP belongs to whoever set the routine.
            std::lock_guard<std::recursive_mutex> guard(Lock());
            RecordOf(Irp, "IoCompleteRequest", caller).state = holder;
        }
        host::verifier::BoundaryCheck boundary;
        NTSTATUS status = routine(device, Irp, context);
        boundary.Verify("completion routine", (const void *)routine);
        if (status == STATUS_MORE_PROCESSING_REQUIRED) {
            return;  // the IRP stays with whoever set the routine
        }
        std::lock_guard<std::recursive_mutex> guard(Lock());
        IrpRecord &record = RecordOf(Irp, "IoCompleteRequest", caller);
        if (record.state != holder) {
            BugCheck("IRP_CHANGED_IN_COMPLETION",
                     Format("completion routine %s did not return STATUS_MORE_PROCESSING_REQUIRED but left "
                            "IRP %p %s",
                            host::verifier::DescribeAddress((const void *)routine).c_str(), (void *)Irp,
                            StateName(record.state)),
                     caller);
        }
        record.state = IrpState::Completing;
    }
    FinishCompletion(Irp, caller);
}

BOOLEAN IoCancelIrp(PIRP Irp)
{
    host::verifier::CheckIrql(DISPATCH_LEVEL, "IoCancelIrp", IO_CALLER);
    {
        std::lock_guard<std::recursive_mutex> guard(Lock());
        IrpRecord &record = RecordOf(Irp, "IoCancelIrp", IO_CALLER);
        if (record.state == IrpState::Freed) {
            BugCheck("IRP_USED_AFTER_FREE", Format("IoCancelIrp of freed IRP %p", (void *)Irp), IO_CALLER);
        }
    }
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    // Set while the request may be completing on another processor, which reads it unlocked.
    WriteBooleanNoFence(&Irp->Cancel, TRUE);
    PDRIVER_CANCEL routine = IoSetCancelRoutine(Irp, nullptr);
    if (!routine) {
        IoReleaseCancelSpinLock(irql);
        return FALSE;
    }
    Irp->CancelIrql = irql;
    PDEVICE_OBJECT device = Irp->CurrentLocation <= Irp->StackCount ? IoGetCurrentIrpStackLocation(Irp)->DeviceObject
                                                                       : nullptr;
    // The cancel routine releases the cancel spin lock.
    routine(device, Irp);
    return TRUE;
}

VOID IoAcquireCancelSpinLock(PKIRQL Irql)
{
    KeAcquireSpinLock(&s_cancelLock, Irql);
}

VOID IoReleaseCancelSpinLock(KIRQL Irql)
{
    KeReleaseSpinLock(&s_cancelLock, Irql);
}

PIRP IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject, PVOID InputBuffer,
                                   ULONG InputBufferLength, PVOID OutputBuffer, ULONG OutputBufferLength,
                                   BOOLEAN InternalDeviceIoControl, PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock)
{
    host::verifier::CheckIrql(PASSIVE_LEVEL, "IoBuildDeviceIoControlRequest", IO_CALLER);
    if (host::pool::ShouldFail(host::pool::Tag("Irp "))) {
        return nullptr;
    }
    PIRP irp = NewIrp(DeviceObject->StackSize, IO_CALLER);
    {
        std::lock_guard<std::recursive_mutex> guard(Lock());
        IrpRecord &record = s_irps[irp];
        record.threaded = true;
        record.userOutput = OutputBuffer;
        record.userOutputLength = OutputBufferLength;
    }
    irp->UserEvent = Event;
    irp->UserIosb = IoStatusBlock;
    irp->UserBuffer = OutputBuffer;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = InternalDeviceIoControl ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IoControlCode;
    next->Parameters.DeviceIoControl.InputBufferLength = InputBufferLength;
    next->Parameters.DeviceIoControl.OutputBufferLength = OutputBufferLength;
    switch (METHOD_FROM_CTL_CODE(IoControlCode)) {
    case METHOD_BUFFERED: {
        ULONG length = InputBufferLength > OutputBufferLength ? InputBufferLength : OutputBufferLength;
        if (length) {
            irp->AssociatedIrp.SystemBuffer = calloc(1, length);
            if (InputBuffer && InputBufferLength) {
                memcpy(irp->AssociatedIrp.SystemBuffer, InputBuffer, InputBufferLength);
            }
        }
        irp->Flags |= IRP_BUFFERED_IO;
        break;
    }
    default:
        // Kernel callers pass their own addresses: the lower driver uses them directly.
        next->Parameters.DeviceIoControl.Type3InputBuffer = InputBuffer;
        break;
    }
    return irp;
}

BOOLEAN IoIs32bitProcess(PIRP Irp)
{
    host::verifier::CheckIrql(PASSIVE_LEVEL, "IoIs32bitProcess", IO_CALLER);
    if (!Irp) {
        return host::ob::Is32BitProcess(host::ob::CurrentProcess()) ? TRUE : FALSE;
    }
    PEPROCESS process = RequestorProcess(Irp);
    return (Irp->RequestorMode == UserMode && process && host::ob::Is32BitProcess(process)) ? TRUE : FALSE;
}

PEPROCESS IoGetRequestorProcess(PIRP Irp)
{
    PEPROCESS process = RequestorProcess(Irp);
    return process ? process : host::ob::SystemProcess();
}

void host::io::SetDispatchReturnHook(std::function<void(PIRP)> hook) { t_dispatchReturnHook = std::move(hook); }

size_t host::io::OutstandingIrpCount()
{
    std::lock_guard<std::recursive_mutex> guard(Lock());
    return s_irps.size();
}
