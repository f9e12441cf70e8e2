//
// StatusTransfer.cpp
//
// The pending IN transfer of a status thread.
//
#include "usb/function/StatusTransfer.h"

#include <usbdlib.h>
#include <usbioctl.h>

//
// The transfer ended (any status): the thread that waits on the event takes it from here. The IRP
// stays with its owner for the next send.
//
static NTSTATUS StatusTransferComplete(_In_opt_ PDEVICE_OBJECT DeviceObject, _In_ PIRP Irp,
                                       _In_opt_ PVOID Context)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(Irp);

    KeSetEvent((PKEVENT)Context, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS AllocateStatusEvent(_Inout_ PSTATUS_TRANSFER Transfer, _In_ ULONG EventTag)
{
    PAGED_CODE();

    Transfer->Event = (PKEVENT)ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(KEVENT), EventTag);
    if (Transfer->Event == NULL)
    {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    KeInitializeEvent(Transfer->Event, NotificationEvent, TRUE);
    return STATUS_SUCCESS;
}

NTSTATUS AllocateStatusRequest(_Inout_ PSTATUS_TRANSFER Transfer, _In_ PUSBAUDIODEVICE Device,
                               _In_ ULONG UrbTag)
{
    PAGED_CODE();

    Transfer->Urb = (PURB)ExAllocatePoolWithTag(NonPagedPoolNx, STATUS_TRANSFER_URB_BYTES, UrbTag);
    if (Transfer->Urb == NULL)
    {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    Transfer->Irp = Device->AllocateIrp();
    if (Transfer->Irp == NULL)
    {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    Transfer->Irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    return STATUS_SUCCESS;
}

NTSTATUS SendStatusTransfer(_Inout_ PSTATUS_TRANSFER Transfer, _In_ PUNKNOWN Owner)
{
    PAGED_CODE();

    ASSERT(!Transfer->Outstanding);

    KeClearEvent(Transfer->Event);
    IoReuseIrp(Transfer->Irp, STATUS_NOT_SUPPORTED);

    RtlZeroMemory(Transfer->Urb, STATUS_TRANSFER_URB_BYTES);
    UsbBuildInterruptOrBulkTransferRequest(Transfer->Urb,
                                           USHORT(sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER)),
                                           Transfer->Pipe, Transfer->Buffer, NULL, Transfer->Length,
                                           USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK,
                                           NULL);

    PUSBAUDIODEVICE device;
    NTSTATUS ntStatus = Owner->QueryInterface(IID_IUsbAudioDevice, (PVOID *)&device);
    if (!NT_SUCCESS(ntStatus))
    {
        return ntStatus;
    }

    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Transfer->Irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = Transfer->Urb;
    next->Parameters.Others.Argument2 = NULL;
    IoSetCompletionRoutine(Transfer->Irp, StatusTransferComplete, Transfer->Event, TRUE, TRUE, TRUE);

    // From here the completion routine runs whatever the bus answers.
    Transfer->Outstanding = TRUE;
    ntStatus = device->CallLowerDriver(Transfer->Irp);
    device->Release();

    return ntStatus == STATUS_PENDING ? STATUS_SUCCESS : ntStatus;
}

ULONG TakeStatusTransfer(_Inout_ PSTATUS_TRANSFER Transfer, _Out_ NTSTATUS *Status)
{
    PAGED_CODE();

    Transfer->Outstanding = FALSE;
    *Status = Transfer->Irp->IoStatus.Status;

    // The bus reports what arrived in the URB; never more than was asked for.
    ULONG bytes = Transfer->Urb->UrbBulkOrInterruptTransfer.TransferBufferLength;
    return min(bytes, Transfer->Length);
}

VOID WaitStatusTransfer(_Inout_ PSTATUS_TRANSFER Transfer)
{
    PAGED_CODE();

    if (Transfer->Outstanding)
    {
        KeWaitForSingleObject(Transfer->Event, Executive, KernelMode, FALSE, NULL);
        Transfer->Outstanding = FALSE;
    }
}

VOID FreeStatusTransfer(_Inout_ PSTATUS_TRANSFER Transfer, _In_opt_ PUSBAUDIODEVICE Device,
                        _In_ ULONG EventTag, _In_ ULONG UrbTag)
{
    PAGED_CODE();

    ASSERT(!Transfer->Outstanding);

    if (Transfer->Irp && Device)
    {
        Device->FreeIrp(Transfer->Irp);
    }
    if (Transfer->Urb)
    {
        ExFreePoolWithTag(Transfer->Urb, UrbTag);
    }
    if (Transfer->Event)
    {
        ExFreePoolWithTag(Transfer->Event, EventTag);
    }
    RtlZeroMemory(Transfer, sizeof(*Transfer));
}
