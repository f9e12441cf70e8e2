//
// UsbStreamTransfers.cpp
//
// The transfer pool of a stream and the start and end of its stream of transfers.
//
// Submission, completion and the slot tables' use at DISPATCH_LEVEL are not built yet: Run only
// moves a stream with resources to state 2 and Stop back to state 1, and nothing is submitted.
//

#include "usb/stream/UsbAudioStream.h"

//
// One pool entry: its record, audio buffer and URB from the lookaside lists and an IRP from the
// device object. A missing part returns those already taken.
//
NTSTATUS CUsbAudioStream::AllocateTransfer(PUsbTransfer *Transfer)
{
    *Transfer = NULL;

    PUSBAUDIODEVICE device;
    NTSTATUS status = QueryDevice(&device);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    PUsbTransfer transfer = (PUsbTransfer)ExAllocateFromNPagedLookasideList(&m_TransferLookaside);
    if (!transfer) {
        device->Release();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(transfer, sizeof(UsbTransfer));
    transfer->Data = ExAllocateFromNPagedLookasideList(&m_DataLookaside);
    transfer->Urb = (PURB)ExAllocateFromNPagedLookasideList(&m_UrbLookaside);
    transfer->Irp = device->AllocateIrp();
    device->Release();

    if (!transfer->Data || !transfer->Urb || !transfer->Irp) {
        RecycleTransfer(transfer);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    transfer->Irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    transfer->Stream = this;
    *Transfer = transfer;
    return STATUS_SUCCESS;
}

VOID CUsbAudioStream::RecycleTransfer(PUsbTransfer Transfer)
{
    if (Transfer->Data) {
        ExFreeToNPagedLookasideList(&m_DataLookaside, Transfer->Data);
    }
    if (Transfer->Urb) {
        ExFreeToNPagedLookasideList(&m_UrbLookaside, Transfer->Urb);
    }
    if (Transfer->Irp) {
        IoFreeIrp(Transfer->Irp);
    }
    ExFreeToNPagedLookasideList(&m_TransferLookaside, Transfer);
}

STDMETHODIMP_(NTSTATUS) CUsbAudioStream::Run(ULONG StartFrame)
{
    if (InterlockedCompareExchange(&m_StreamState, USB_STREAM_STATE_RUNNING, USB_STREAM_STATE_ALLOCATED) !=
        USB_STREAM_STATE_ALLOCATED) {
        return STATUS_UNSUCCESSFUL;
    }
    m_NextStartFrame = StartFrame;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CUsbAudioStream::Stop()
{
    if (InterlockedCompareExchange(&m_StreamState, USB_STREAM_STATE_ALLOCATED, USB_STREAM_STATE_RUNNING) !=
        USB_STREAM_STATE_RUNNING) {
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CUsbAudioStream::SubmitTransfer()
{
    return STATUS_NOT_IMPLEMENTED;
}

STDMETHODIMP_(NTSTATUS) CUsbAudioStream::OnTransferComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp,
                                                            PUsbTransfer Transfer)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(Irp);
    UNREFERENCED_PARAMETER(Transfer);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

//
// Aborts whatever is queued on the data pipe. Nothing in the driver calls it.
//
STDMETHODIMP_(NTSTATUS) CUsbAudioStream::AbortPipe()
{
    PAGED_CODE();

    PUSBAUDIODEVICE device;
    NTSTATUS status = QueryDevice(&device);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    PUSBD_PIPE_INFORMATION pipe = DataPipe();
    PURB urb = pipe ? (PURB)ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(struct _URB_PIPE_REQUEST),
                                                  USB_STREAM_URB_TAG)
                    : NULL;
    if (!pipe) {
        status = STATUS_INVALID_DEVICE_STATE;
    } else if (!urb) {
        status = STATUS_INSUFFICIENT_RESOURCES;
    } else {
        RtlZeroMemory(urb, sizeof(struct _URB_PIPE_REQUEST));
        urb->UrbPipeRequest.Hdr.Length = sizeof(struct _URB_PIPE_REQUEST);
        urb->UrbPipeRequest.Hdr.Function = URB_FUNCTION_ABORT_PIPE;
        urb->UrbPipeRequest.PipeHandle = pipe->PipeHandle;
        status = device->SubmitUrb(urb);
        ExFreePoolWithTag(urb, USB_STREAM_URB_TAG);
    }
    device->Release();
    return status;
}
