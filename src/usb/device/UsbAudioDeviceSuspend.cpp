//
// UsbAudioDeviceSuspend.cpp
//
// CUsbAudioDevice: USB selective suspend. When "SelectiveSuspendEnabled" is set, a periodic timer
// offers an idle device to the USB stack with an idle notification request; the stack's idle
// callback puts the device into D2, and every request that reaches the driver's IRP hooks wakes it
// again (OnIrp).
//
// The idle IRP is held by two owners once sent: its completion and a canceller. Whoever takes the
// IRP pointer out of the device first decides; the owner count decides which of the two frees it
// when both ran. The timer's DPC and the completion run at DISPATCH_LEVEL on non-paged data; the
// work item, the idle callback and OnIrp at PASSIVE_LEVEL.
//
#include "usb/device/UsbAudioDevice.h"
#include "usb/device/DeviceEnumKeys.h"

// Relative times in 100 ns units.
#define SUSPEND_FIRST_EXPIRY        (-5000LL * 10000)   // 5 s
#define SUSPEND_PERIOD_MS           5000
#define WAKE_WAIT_TIME              (-500LL * 10000)    // 500 ms

// The size query's answer gets this much room beyond it.
#define SUSPEND_VALUE_EXTRA_BYTES   16

static const WCHAR DeviceParametersKeyName[] = TEXT("Device Parameters");

static const PCWSTR g_SelectiveSuspendValueNames[] =
{
    TEXT("DeviceSelectiveSuspended"),   // SELECTIVE_SUSPEND_SUSPENDED
    TEXT("SelectiveSuspendEnabled"),    // SELECTIVE_SUSPEND_ENABLED
};

// What the DPC hands to the suspend work item.
typedef struct _SUSPEND_WORK
{
    PIO_WORKITEM        WorkItem;
    CUsbAudioDevice    *Device;
} SUSPEND_WORK, *PSUSPEND_WORK;

C_ASSERT(sizeof(SUSPEND_WORK) == 16);

// What the idle callback's D2 request completes to.
typedef struct _IDLE_POWER_WAIT
{
    PKEVENT             Done;
    PVOID               Reserved;
} IDLE_POWER_WAIT, *PIDLE_POWER_WAIT;

C_ASSERT(sizeof(IDLE_POWER_WAIT) == 16);

//
// ReadSelectiveSuspendValue
//

typedef struct _SUSPEND_VALUE_READ
{
    PCWSTR  ValueName;
    ULONG   BufferSize;
    PVOID   Buffer;
} SUSPEND_VALUE_READ;

//
// Copies the value's data into the caller's buffer when it fits; the registry's answer is checked
// against what was asked for before anything is copied.
//
static NTSTATUS ReadSuspendValue(_In_ HANDLE Key, _In_ PVOID Context)
{
    PAGED_CODE();

    SUSPEND_VALUE_READ *read = (SUSPEND_VALUE_READ *)Context;
    UNICODE_STRING valueName;
    RtlInitUnicodeString(&valueName, read->ValueName);

    ULONG neededBytes = 0;
    NTSTATUS ntStatus = ZwQueryValueKey(Key, &valueName, KeyValuePartialInformation, NULL, 0, &neededBytes);
    if (ntStatus != STATUS_BUFFER_TOO_SMALL && ntStatus != STATUS_BUFFER_OVERFLOW)
    {
        return NT_SUCCESS(ntStatus) ? STATUS_UNSUCCESSFUL : ntStatus;
    }
    if (neededBytes < FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data) ||
        neededBytes > MAXULONG - SUSPEND_VALUE_EXTRA_BYTES)
    {
        return STATUS_UNSUCCESSFUL;
    }

    ULONG bufferBytes = neededBytes + SUSPEND_VALUE_EXTRA_BYTES;
    PKEY_VALUE_PARTIAL_INFORMATION information =
        (PKEY_VALUE_PARTIAL_INFORMATION)ExAllocatePoolWithTag(PagedPool, bufferBytes, USB_DEVICE_TAG);
    if (information == NULL)
    {
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    ULONG resultBytes = 0;
    ntStatus = ZwQueryValueKey(Key, &valueName, KeyValuePartialInformation, information, bufferBytes,
                               &resultBytes);
    if (NT_SUCCESS(ntStatus))
    {
        ULONG dataRoom = bufferBytes - FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data);
        if (information->DataLength <= read->BufferSize && information->DataLength <= dataRoom)
        {
            RtlCopyMemory(read->Buffer, information->Data, information->DataLength);
        }
        else
        {
            ntStatus = STATUS_UNSUCCESSFUL;
        }
    }

    ExFreePoolWithTag(information, USB_DEVICE_TAG);
    return ntStatus;
}

NTSTATUS CUsbAudioDevice::ReadSelectiveSuspendValue(_In_ ULONG Which, _In_ ULONG BufferSize,
                                                    _Out_writes_bytes_(BufferSize) PVOID Buffer)
{
    PAGED_CODE();

    if (Which >= RTL_NUMBER_OF(g_SelectiveSuspendValueNames) || Buffer == NULL)
    {
        return STATUS_INVALID_PARAMETER;
    }

    SUSPEND_VALUE_READ read = { g_SelectiveSuspendValueNames[Which], BufferSize, Buffer };
    return VisitHardwareIdKeys(m_PhysicalDeviceObject, DeviceParametersKeyName, ReadSuspendValue, &read);
}

//
// The suspend timer, its DPC and the work item.
//

void CUsbAudioDevice::ArmSuspendTimer()
{
    LARGE_INTEGER dueTime;
    dueTime.QuadPart = SUSPEND_FIRST_EXPIRY;
    KeSetTimerEx(&m_SuspendTimer, dueTime, SUSPEND_PERIOD_MS, &m_SuspendDpc);
}

BOOLEAN CUsbAudioDevice::IsIdleAllowed()
{
    return InterlockedOr(&m_RequestsInFlight, 0) == 1 && InterlockedOr(&m_ActiveStreams, 0) == 0;
}

//
// One work item at a time: the work-done event is clear while one is queued or running, so a
// period that expires meanwhile queues nothing.
//
VOID CUsbAudioDevice::SuspendDpc(_In_ PKDPC Dpc, _In_opt_ PVOID DeferredContext,
                                 _In_opt_ PVOID SystemArgument1, _In_opt_ PVOID SystemArgument2)
{
    UNREFERENCED_PARAMETER(Dpc);
    UNREFERENCED_PARAMETER(SystemArgument1);
    UNREFERENCED_PARAMETER(SystemArgument2);

    CUsbAudioDevice *device = (CUsbAudioDevice *)DeferredContext;

    KeAcquireSpinLockAtDpcLevel(&device->m_IdleLock);
    BOOLEAN start = !device->m_SuspendStopping && KeReadStateEvent(&device->m_WorkDoneEvent) != 0;
    if (start)
    {
        KeClearEvent(&device->m_WorkDoneEvent);
    }
    KeReleaseSpinLockFromDpcLevel(&device->m_IdleLock);

    if (!start)
    {
        return;
    }

    PSUSPEND_WORK work = (PSUSPEND_WORK)ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(SUSPEND_WORK),
                                                              USB_DEVICE_TAG);
    if (work != NULL && device->IsIdleAllowed())
    {
        work->Device = device;
        work->WorkItem = IoAllocateWorkItem(device->m_FunctionalDeviceObject);
        if (work->WorkItem != NULL)
        {
            IoQueueWorkItem(work->WorkItem, SuspendWorkItem, DelayedWorkQueue, work);
            return;
        }
    }

    if (work != NULL)
    {
        ExFreePoolWithTag(work, USB_DEVICE_TAG);
    }
    KeSetEvent(&device->m_WorkDoneEvent, IO_NO_INCREMENT, FALSE);
}

VOID CUsbAudioDevice::SuspendWorkItem(_In_ PDEVICE_OBJECT DeviceObject, _In_opt_ PVOID Context)
{
    PAGED_CODE();
    UNREFERENCED_PARAMETER(DeviceObject);

    PSUSPEND_WORK work = (PSUSPEND_WORK)Context;
    CUsbAudioDevice *device = work->Device;
    PIO_WORKITEM workItem = work->WorkItem;

    if (device->IsIdleAllowed())
    {
        device->SubmitIdleRequest();
    }

    // The device may go once this is set: nothing of it is touched afterwards.
    KeSetEvent(&device->m_WorkDoneEvent, IO_NO_INCREMENT, FALSE);

    IoFreeWorkItem(workItem);
    ExFreePoolWithTag(work, USB_DEVICE_TAG);
}

//
// The idle request.
//

NTSTATUS CUsbAudioDevice::SubmitIdleRequest()
{
    if (m_PowerState != PowerDeviceD0)
    {
        return STATUS_POWER_STATE_INVALID;
    }

    KIRQL oldIrql;
    KeAcquireSpinLock(&m_IdleLock, &oldIrql);

    if (m_SuspendStopping)
    {
        KeReleaseSpinLock(&m_IdleLock, oldIrql);
        return STATUS_UNSUCCESSFUL;
    }
    if (m_IdleInFlight)
    {
        KeReleaseSpinLock(&m_IdleLock, oldIrql);
        return STATUS_DEVICE_BUSY;
    }
    InterlockedExchange(&m_IdleInFlight, 1);
    KeClearEvent(&m_IdleDoneEvent);

    PUSB_IDLE_CALLBACK_INFO info =
        (PUSB_IDLE_CALLBACK_INFO)ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(USB_IDLE_CALLBACK_INFO),
                                                       USB_DEVICE_TAG);
    PIRP irp = NULL;
    if (info != NULL)
    {
        irp = IoAllocateIrp(CCHAR(m_LowerDeviceObject->StackSize + 1), FALSE);
    }
    if (irp == NULL)
    {
        if (info != NULL)
        {
            ExFreePoolWithTag(info, USB_DEVICE_TAG);
        }
        InterlockedExchange(&m_IdleInFlight, 0);
        KeSetEvent(&m_IdleDoneEvent, IO_NO_INCREMENT, FALSE);
        KeReleaseSpinLock(&m_IdleLock, oldIrql);
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    info->IdleCallback = IdleCallback;
    info->IdleContext = this;

    // The first stack location is the device's own; the next one is the bus driver's.
    IoSetNextIrpStackLocation(irp);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION;
    next->Parameters.DeviceIoControl.Type3InputBuffer = info;
    next->Parameters.DeviceIoControl.InputBufferLength = sizeof(USB_IDLE_CALLBACK_INFO);
    IoSetCompletionRoutine(irp, IdleCompletion, this, TRUE, TRUE, TRUE);

    m_IdleCallbackInfo = info;
    m_IdleIrp = irp;
    InterlockedExchange(&m_IdleOwnerCount, 2);

    KeReleaseSpinLock(&m_IdleLock, oldIrql);

    // A request that arrived meanwhile keeps the device awake: nothing is sent.
    if (!IsIdleAllowed() || m_PowerState != PowerDeviceD0)
    {
        KeAcquireSpinLock(&m_IdleLock, &oldIrql);
        BOOLEAN registered = m_IdleIrp == irp;
        if (registered)
        {
            m_IdleIrp = NULL;
        }
        m_IdleCallbackInfo = NULL;
        InterlockedExchange(&m_IdleInFlight, 0);
        KeReleaseSpinLock(&m_IdleLock, oldIrql);

        ExFreePoolWithTag(info, USB_DEVICE_TAG);
        if (registered)
        {
            IoFreeIrp(irp);
            KeSetEvent(&m_IdleDoneEvent, IO_NO_INCREMENT, FALSE);
        }
        else
        {
            // A canceller took it first and left its share to this owner.
            ReleaseIdleIrp(irp);
        }
        return STATUS_UNSUCCESSFUL;
    }

    if (m_SelectiveSuspendEnabled)
    {
        KeCancelTimer(&m_SuspendTimer);
    }
    return IoCallDriver(m_LowerDeviceObject, irp);
}

void CUsbAudioDevice::ReleaseIdleIrp(_In_ PIRP Irp)
{
    if (InterlockedDecrement(&m_IdleOwnerCount) == 0)
    {
        IoFreeIrp(Irp);
        // The device may go once this is set.
        KeSetEvent(&m_IdleDoneEvent, IO_NO_INCREMENT, FALSE);
    }
}

void CUsbAudioDevice::CancelIdleRequest(_In_ BOOLEAN EvenWhenIdle)
{
    KIRQL oldIrql;
    KeAcquireSpinLock(&m_IdleLock, &oldIrql);
    PIRP irp = NULL;
    if (EvenWhenIdle || !IsIdleAllowed())
    {
        irp = m_IdleIrp;
        m_IdleIrp = NULL;
    }
    KeReleaseSpinLock(&m_IdleLock, oldIrql);

    if (irp != NULL)
    {
        IoCancelIrp(irp);
        ReleaseIdleIrp(irp);
    }
}

static VOID IdlePowerComplete(_In_ PDEVICE_OBJECT DeviceObject, _In_ UCHAR MinorFunction,
                              _In_ POWER_STATE PowerState, _In_opt_ PVOID Context, _In_ PIO_STATUS_BLOCK IoStatus)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(MinorFunction);
    UNREFERENCED_PARAMETER(PowerState);
    UNREFERENCED_PARAMETER(IoStatus);

    PIDLE_POWER_WAIT wait = (PIDLE_POWER_WAIT)Context;
    KeSetEvent(wait->Done, IO_NO_INCREMENT, FALSE);
    ExFreePoolWithTag(wait, USB_DEVICE_TAG);
}

//
// Called by the USB stack when it is ready to suspend the device: the device goes to D2 through
// the power manager, and the callback returns once that request has completed.
//
VOID CUsbAudioDevice::IdleCallback(_In_ PVOID Context)
{
    PAGED_CODE();

    CUsbAudioDevice *device = (CUsbAudioDevice *)Context;
    if (device->m_SuspendStopping)
    {
        return;
    }

    PIDLE_POWER_WAIT wait = (PIDLE_POWER_WAIT)ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(IDLE_POWER_WAIT),
                                                                    USB_DEVICE_TAG);
    if (wait == NULL)
    {
        return;
    }

    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    wait->Done = &done;
    wait->Reserved = NULL;

    POWER_STATE powerState;
    powerState.DeviceState = PowerDeviceD2;
    NTSTATUS ntStatus = PoRequestPowerIrp(device->m_PhysicalDeviceObject, IRP_MN_SET_POWER, powerState,
                                          IdlePowerComplete, wait, NULL);
    if (!NT_SUCCESS(ntStatus))
    {
        // The completion never runs: the context is this caller's to free.
        ExFreePoolWithTag(wait, USB_DEVICE_TAG);
    }
    else if (ntStatus == STATUS_PENDING)
    {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
    }
}

VOID CUsbAudioDevice::D0RequestComplete(_In_ PDEVICE_OBJECT DeviceObject, _In_ UCHAR MinorFunction,
                                        _In_ POWER_STATE PowerState, _In_opt_ PVOID Context,
                                        _In_ PIO_STATUS_BLOCK IoStatus)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(MinorFunction);
    UNREFERENCED_PARAMETER(PowerState);
    UNREFERENCED_PARAMETER(IoStatus);

    CUsbAudioDevice *device = (CUsbAudioDevice *)Context;
    // The device may go once this is set.
    KeSetEvent(&device->m_D0Event, IO_NO_INCREMENT, FALSE);
}

//
// The idle request has ended: on the device's wish (cancelled), on the stack's (resume) or with an
// error. Runs at DISPATCH_LEVEL at most.
//
NTSTATUS CUsbAudioDevice::IdleCompletion(_In_ PDEVICE_OBJECT DeviceObject, _In_ PIRP Irp, _In_opt_ PVOID Context)
{
    UNREFERENCED_PARAMETER(DeviceObject);

    CUsbAudioDevice *device = (CUsbAudioDevice *)Context;
    NTSTATUS status = Irp->IoStatus.Status;

    KIRQL oldIrql;
    KeAcquireSpinLock(&device->m_IdleLock, &oldIrql);

    // A suspended device whose request failed comes back to D0; a stack without selective suspend
    // (STATUS_NOT_SUPPORTED) never suspended it.
    BOOLEAN requestD0 = !NT_SUCCESS(status) && status != STATUS_NOT_SUPPORTED &&
                        device->m_PowerState != PowerDeviceD0 && !device->m_SuspendStopping;
    if (requestD0)
    {
        KeClearEvent(&device->m_D0Event);
    }

    PUSB_IDLE_CALLBACK_INFO info = device->m_IdleCallbackInfo;
    device->m_IdleCallbackInfo = NULL;
    BOOLEAN registered = device->m_IdleIrp == Irp;
    if (registered)
    {
        device->m_IdleIrp = NULL;
    }
    InterlockedExchange(&device->m_IdleInFlight, 0);

    // The next period tries again; the shut-down cycle is not re-armed.
    if (device->m_SelectiveSuspendEnabled && !device->m_SuspendStopping)
    {
        device->ArmSuspendTimer();
    }

    KeReleaseSpinLock(&device->m_IdleLock, oldIrql);

    if (requestD0)
    {
        POWER_STATE powerState;
        powerState.DeviceState = PowerDeviceD0;
        if (!NT_SUCCESS(PoRequestPowerIrp(device->m_PhysicalDeviceObject, IRP_MN_SET_POWER, powerState,
                                          D0RequestComplete, device, NULL)))
        {
            // Its completion never runs: nobody waits for a D0 that will not come.
            KeSetEvent(&device->m_D0Event, IO_NO_INCREMENT, FALSE);
        }
    }

    if (info != NULL)
    {
        ExFreePoolWithTag(info, USB_DEVICE_TAG);
    }

    if (registered)
    {
        IoFreeIrp(Irp);
        KeSetEvent(&device->m_IdleDoneEvent, IO_NO_INCREMENT, FALSE);
    }
    else
    {
        device->ReleaseIdleIrp(Irp);
    }
    return STATUS_MORE_PROCESSING_REQUIRED;
}

//
// OnIrp: every hooked request wakes the device first. The device counts as busy meanwhile, so no
// new idle request starts; each wait is bounded and the request proceeds whatever they give.
//
STDMETHODIMP_(NTSTATUS) CUsbAudioDevice::OnIrp(_In_ PIRP Irp)
{
    PAGED_CODE();

    InterlockedIncrement(&m_RequestsInFlight);

    CancelIdleRequest(FALSE);

    LARGE_INTEGER timeout;
    timeout.QuadPart = WAKE_WAIT_TIME;
    KeWaitForSingleObject(&m_IdleDoneEvent, Executive, KernelMode, FALSE, &timeout);
    timeout.QuadPart = WAKE_WAIT_TIME;
    KeWaitForSingleObject(&m_D0Event, Executive, KernelMode, FALSE, &timeout);

    InterlockedDecrement(&m_RequestsInFlight);

    // The device is going away: nothing of the suspend cycle may outlive it.
    if (Irp != NULL && Irp->CurrentLocation <= Irp->StackCount)
    {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
        if (stack->MajorFunction == IRP_MJ_PNP &&
            (stack->MinorFunction == IRP_MN_REMOVE_DEVICE || stack->MinorFunction == IRP_MN_SURPRISE_REMOVAL))
        {
            ShutDownSelectiveSuspend();
        }
    }
    return STATUS_SUCCESS;
}

//
// In this order: no new idle request, re-arm or D0 request from here on; the timer stops; a DPC
// already queued has run; the work item has ended; a pending idle request is cancelled and its IRP
// freed; a D0 request made on the way has completed; a timer re-armed before the flag was seen is
// cancelled too.
//
void CUsbAudioDevice::ShutDownSelectiveSuspend()
{
    KIRQL oldIrql;
    KeAcquireSpinLock(&m_IdleLock, &oldIrql);
    m_SuspendStopping = 1;
    KeReleaseSpinLock(&m_IdleLock, oldIrql);

    KeCancelTimer(&m_SuspendTimer);
    KeFlushQueuedDpcs();
    KeWaitForSingleObject(&m_WorkDoneEvent, Executive, KernelMode, FALSE, NULL);

    CancelIdleRequest(TRUE);
    KeWaitForSingleObject(&m_IdleDoneEvent, Executive, KernelMode, FALSE, NULL);
    KeWaitForSingleObject(&m_D0Event, Executive, KernelMode, FALSE, NULL);

    KeCancelTimer(&m_SuspendTimer);
}
