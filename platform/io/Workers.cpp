//
// Workers.cpp: the system worker threads (work items) and the power manager's worker (power
// requests sent on behalf of PoRequestPowerIrp), and the Plug and Play and power requests that
// the simulation sends.
//
// Each worker is a simulated thread at PASSIVE_LEVEL waiting on a kernel event, so the scheduler
// sees it idle while nothing is queued.
//
#include "IoInternal.h"

#include <host/Pool.h>
#include <host/Threads.h>
#include <host/Verifier.h>

#include <deque>

// The Queued flag is set to 1 by IoQueueWorkItem and cleared by the worker just before the routine
// runs. Both IoQueueWorkItem and IoFreeWorkItem test it atomically.
struct _IO_WORKITEM {
    PDEVICE_OBJECT DeviceObject;
    PIO_WORKITEM_ROUTINE Routine;
    PVOID Context;
    LONG Queued;
};

namespace iomgr {
namespace {

// The same tag must go to both ExAllocatePoolWithTag and ExFreePoolWithTag for a work item.
const ULONG kWorkItemTag = 0x6B576F49;  // "IoWk"

// Each queue is one simulated thread that runs posted items in FIFO order. m_lock guards m_items
// and m_stopping. m_wake is an auto-reset event, so Post never loses a wake-up: a Set while the
// thread is busy leaves the event signaled, and the next wait returns at once and the queue is
// checked again.
class WorkQueue {
public:
    void Start(const char *name)
    {
        // The flag and the event are set up before the thread exists, because Run reads both as
        // soon as it starts. Post must not be called before Start, since m_wake is not initialized
        // until then.
        m_stopping = false;
        KeInitializeEvent(&m_wake, SynchronizationEvent, FALSE);
        m_thread = host::threads::Create(name, [this] { Run(); });
    }

    void Stop()
    {
        // Calling Stop on a queue that never started, or a second time, does nothing.
        if (!m_thread) {
            return;
        }
        {
            std::lock_guard<std::mutex> guard(m_lock);
            // The flag is set under the lock, so Run sees it in the same critical section where it
            // finds the queue empty.
            m_stopping = true;
        }
        // Run checks m_items before m_stopping, so items already queued still run before the
        // thread returns and Join completes.
        KeSetEvent(&m_wake, IO_NO_INCREMENT, FALSE);
        host::threads::Join(m_thread);
        m_thread = nullptr;
    }

    void Post(std::function<void()> item)
    {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_items.push_back(std::move(item));
        }
        // The event is set after the lock is released, so the woken thread does not block on
        // m_lock right away.
        KeSetEvent(&m_wake, IO_NO_INCREMENT, FALSE);
    }

private:
    // An item is taken under the lock but run outside it. Items can therefore Post to this same
    // queue without deadlocking on the non-recursive std::mutex.
    void Run()
    {
        for (;;) {
            std::function<void()> item;
            {
                std::lock_guard<std::mutex> guard(m_lock);
                if (!m_items.empty()) {
                    item = std::move(m_items.front());
                    m_items.pop_front();
                } else if (m_stopping) {
                    return;
                }
            }
            if (item) {
                item();
            } else {
                // The thread waits only when it found the queue empty and no stop was requested.
                KeWaitForSingleObject(&m_wake, Executive, KernelMode, FALSE, NULL);
            }
        }
    }

    std::mutex m_lock;
    std::deque<std::function<void()>> m_items;
    bool m_stopping = false;
    KEVENT m_wake;
    PKTHREAD m_thread = nullptr;
};

// Each queue has its own thread. Items on one queue run in order; items on different queues may
// run at the same time.
WorkQueue s_critical;
WorkQueue s_delayed;
WorkQueue s_power;
WorkQueue s_notifications;
WorkQueue s_completions;

} // namespace

void PostNotification(std::function<void()> notification)
{
    s_notifications.Post(std::move(notification));
}

void PostCompletion(std::function<void()> completion)
{
    s_completions.Post(std::move(completion));
}

void StartWorkers()
{
    s_critical.Start("io-critical-worker");
    s_delayed.Start("io-delayed-worker");
    s_power.Start("power-worker");
    s_notifications.Start("pnp-notification");
    s_completions.Start("io-completion");
}

// Queues stop in the reverse of the order StartWorkers started them. Each Stop runs what is
// already queued before its thread exits.
void StopWorkers()
{
    s_completions.Stop();
    s_notifications.Stop();
    s_power.Stop();
    s_delayed.Stop();
    s_critical.Stop();
}

} // namespace iomgr

using namespace iomgr;

//
// Work items.
//
PIO_WORKITEM IoAllocateWorkItem(PDEVICE_OBJECT DeviceObject)
{
    host::verifier::CheckIrql(DISPATCH_LEVEL, "IoAllocateWorkItem", IO_CALLER);
    auto item = static_cast<PIO_WORKITEM>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(IO_WORKITEM), kWorkItemTag));
    // If the non-paged allocation fails, the function returns null and initializes nothing.
    if (item) {
        item->DeviceObject = DeviceObject;
        item->Routine = nullptr;
        item->Context = nullptr;
        item->Queued = 0;
    }
    return item;
}

VOID IoQueueWorkItem(PIO_WORKITEM IoWorkItem, PIO_WORKITEM_ROUTINE WorkerRoutine, WORK_QUEUE_TYPE QueueType,
                     PVOID Context)
{
    host::verifier::CheckIrql(DISPATCH_LEVEL, "IoQueueWorkItem", IO_CALLER);
    // The exchange sets Queued and returns its old value in one step. An item that is still queued
    // therefore bug checks instead of being posted twice.
    if (__atomic_exchange_n(&IoWorkItem->Queued, 1, __ATOMIC_SEQ_CST)) {
        BugCheck("WORK_ITEM_QUEUED_TWICE", Format("IoQueueWorkItem of work item %p, already queued", (void *)IoWorkItem),
                 IO_CALLER);
    }
    IoWorkItem->Routine = WorkerRoutine;
    IoWorkItem->Context = Context;
    // This device reference is released only after the routine returns, so the device object
    // outlives the routine. DelayedWorkQueue posts to s_delayed; any other queue type posts to
    // s_critical.
    ObReferenceObject(IoWorkItem->DeviceObject);
    host::pool::TrackLive(IoWorkItem, "a queued work item");
    auto run = [IoWorkItem] {
        // All three fields are copied out first. Once Queued is cleared, a new IoQueueWorkItem may
        // overwrite Routine and Context.
        PDEVICE_OBJECT device = IoWorkItem->DeviceObject;
        PIO_WORKITEM_ROUTINE routine = IoWorkItem->Routine;
        PVOID context = IoWorkItem->Context;
        host::pool::UntrackLive(IoWorkItem);
        // Clearing the flag before the routine runs lets the routine queue the item again without
        // a bug check, or free it without tripping IoFreeWorkItem's check.
        __atomic_store_n(&IoWorkItem->Queued, 0, __ATOMIC_SEQ_CST);
        // The routine may free the work item or queue it again.
        host::verifier::BoundaryCheck boundary;
        routine(device, context);
        boundary.Verify("work item routine", (const void *)routine);
        ObDereferenceObject(device);
    };
    (QueueType == DelayedWorkQueue ? s_delayed : s_critical).Post(run);
}

VOID IoFreeWorkItem(PIO_WORKITEM IoWorkItem)
{
    // The worker clears Queued before calling the routine, so a routine may free its own work
    // item.
    if (__atomic_load_n(&IoWorkItem->Queued, __ATOMIC_SEQ_CST)) {
        BugCheck("WORK_ITEM_FREED_WHILE_QUEUED", Format("IoFreeWorkItem of queued work item %p", (void *)IoWorkItem),
                 IO_CALLER);
    }
    ExFreePoolWithTag(IoWorkItem, kWorkItemTag);
}

//
// Power manager.
//
NTSTATUS PoRequestPowerIrp(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                           PREQUEST_POWER_COMPLETE CompletionFunction, PVOID Context, PIRP *Irp)
{
    host::verifier::CheckIrql(DISPATCH_LEVEL, "PoRequestPowerIrp", IO_CALLER);
    // Only set, query and wait-wake requests are accepted. Any other minor code returns before
    // anything is allocated or referenced.
    if (MinorFunction != IRP_MN_SET_POWER && MinorFunction != IRP_MN_QUERY_POWER &&
        MinorFunction != IRP_MN_WAIT_WAKE) {
        return STATUS_INVALID_PARAMETER_2;
    }
    // An injected failure for the "Irp " tag returns here, before any allocation or reference is
    // taken.
    if (host::pool::ShouldFail(host::pool::Tag("Irp "))) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The request is on the heap because both lambdas outlive this call. The power worker deletes
    // it once the IRP has completed.
    struct Request {
        KEVENT done;
    };
    auto *request = new Request;
    KeInitializeEvent(&request->done, NotificationEvent, FALSE);

    // This reference to the top of the stack is released by the power worker after completion.
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(DeviceObject);
    IrpSource source;
    // The caller's function receives the DeviceObject it passed in, not the top of the stack. It
    // runs before done is signaled.
    source.onComplete = [=](PIRP irp) {
        if (CompletionFunction) {
            CompletionFunction(DeviceObject, MinorFunction, PowerState, Context, &irp->IoStatus);
        }
        KeSetEvent(&request->done, IO_NO_INCREMENT, FALSE);
    };
    // The status starts as STATUS_NOT_SUPPORTED, so a request that no driver handles completes
    // with that status.
    PIRP irp = AllocateSystemIrp(top->StackSize, std::move(source));
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_POWER;
    next->MinorFunction = MinorFunction;
    // A wait-wake request takes the system state. Set and query requests always carry
    // DevicePowerState, so system power states cannot be sent this way.
    if (MinorFunction == IRP_MN_WAIT_WAKE) {
        next->Parameters.WaitWake.PowerState = PowerState.SystemState;
    } else {
        next->Parameters.Power.Type = DevicePowerState;
        next->Parameters.Power.State = PowerState;
    }
    // The IRP is stored in *Irp before it is posted, since it may complete at any time after the
    // post.
    if (Irp) {
        *Irp = irp;
    }
    // One power request of a stack at a time, sent at PASSIVE_LEVEL from the power worker.
    s_power.Post([top, irp, request] {
        // The one power thread waits for each completion before taking its next item. A request
        // therefore starts only after the previous one, for any device, has completed.
        IoCallDriver(top, irp);
        KeWaitForSingleObject(&request->done, Executive, KernelMode, FALSE, NULL);
        ObDereferenceObject(top);
        delete request;
    });
    // Every accepted request returns STATUS_PENDING; its result reaches the caller only through
    // CompletionFunction.
    return STATUS_PENDING;
}

NTSTATUS PoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    return IofCallDriver(DeviceObject, Irp);
}

// Nothing is done here; the power worker's one-at-a-time order takes its place.
VOID PoStartNextPowerIrp(PIRP Irp)
{
}

// Only device power states are recorded, under Lock(). For a system type, the function changes
// nothing and returns PowerDeviceUnspecified.
POWER_STATE PoSetPowerState(PDEVICE_OBJECT DeviceObject, POWER_STATE_TYPE Type, POWER_STATE State)
{
    POWER_STATE previous;
    previous.DeviceState = PowerDeviceUnspecified;
    if (Type == DevicePowerState) {
        std::lock_guard<std::recursive_mutex> guard(Lock());
        previous.DeviceState = Info(DeviceObject)->powerState;
        Info(DeviceObject)->powerState = State.DeviceState;
    }
    return previous;
}

//
// Requests of the Plug and Play and power managers.
//
namespace host::io {

IO_STATUS_BLOCK SendPnpIrp(PDEVICE_OBJECT device, UCHAR minorFunction,
                           const std::function<void(PIO_STACK_LOCATION)> &setup)
{
    SystemRequest request;
    request.device = device;
    request.initialStatus = STATUS_NOT_SUPPORTED;
    // The setup lambda captures by reference, so request.setup must not be used after this
    // function returns. The caller's setup runs after major and minor are set and can overwrite
    // them.
    request.setup = [&](PIO_STACK_LOCATION stack) {
        stack->MajorFunction = IRP_MJ_PNP;
        stack->MinorFunction = minorFunction;
        if (setup) {
            setup(stack);
        }
    };
    return SendAndWait(request);
}

IO_STATUS_BLOCK SendPowerIrp(PDEVICE_OBJECT device, UCHAR minorFunction, POWER_STATE_TYPE type, POWER_STATE state)
{
    SystemRequest request;
    request.device = device;
    request.initialStatus = STATUS_NOT_SUPPORTED;
    request.setup = [&](PIO_STACK_LOCATION stack) {
        stack->MajorFunction = IRP_MJ_POWER;
        stack->MinorFunction = minorFunction;
        stack->Parameters.Power.Type = type;
        stack->Parameters.Power.State = state;
    };
    return SendAndWait(request);
}

// Result lives on this stack. That holds up because the callback writes status before signaling
// done, and this function waits for done before returning.
NTSTATUS RequestDevicePower(PDEVICE_OBJECT device, DEVICE_POWER_STATE state)
{
    struct Result {
        KEVENT done;
        NTSTATUS status;
    } result;
    KeInitializeEvent(&result.done, NotificationEvent, FALSE);
    result.status = STATUS_PENDING;
    POWER_STATE powerState;
    powerState.DeviceState = state;
    NTSTATUS status = PoRequestPowerIrp(
        device, IRP_MN_SET_POWER, powerState,
        [](PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK ioStatus) {
            auto *r = static_cast<Result *>(context);
            r->status = ioStatus->Status;
            KeSetEvent(&r->done, IO_NO_INCREMENT, FALSE);
        },
        &result, nullptr);
    // A status other than STATUS_PENDING means the request was rejected and the callback never
    // runs, so the function does not wait.
    if (status != STATUS_PENDING) {
        return status;
    }
    // This wait blocks until the power thread completes the IRP. If it were called from an item on
    // that same thread, the request could never start.
    KeWaitForSingleObject(&result.done, Executive, KernelMode, FALSE, NULL);
    return result.status;
}

} // namespace host::io
