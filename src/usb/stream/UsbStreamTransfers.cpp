//
// UsbStreamTransfers.cpp
//
// The transfer pool of a stream, the isochronous request every stream class builds, the
// completion path they share, and the start and end of the stream of transfers.
//
// A running stream keeps its transfers in flight queued at the device: each completion releases
// its transfer and submits the next one at once, before its own count comes off, so the count of
// outstanding transfers only reaches 0 when the stream stops or a failure stops resubmission. A
// failure is left to the worker thread (the error flag and the wake event); until it acts, the
// stream drains.
//
// Lock order: the submit lock, then the slot lock. The outstanding count and the idle event
// change together under the slot lock, so that a submission's 0 -> 1 and a completion's 1 -> 0
// cannot pass each other.
//

#include "usb/stream/UsbAudioStream.h"
#include <usbioctl.h>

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

//
// The slot tables: a transfer is in its free slot while idle and in its busy slot while it is
// filled or at the device. Only the first transfers-in-flight slots are used.
//
PUsbTransfer CUsbAudioStream::AcquireSlot(PKSPIN_LOCK Lock, PUsbTransfer volatile *BusySlots, PUsbTransfer *FreeSlots)
{
    PUsbTransfer transfer = NULL;
    KIRQL oldIrql;
    KeAcquireSpinLock(Lock, &oldIrql);
    for (ULONG slot = 0; slot < m_TransfersInFlight && slot < USB_STREAM_TRANSFER_SLOTS; slot++) {
        PUsbTransfer candidate = FreeSlots[slot];
        if (candidate &&
            InterlockedCompareExchangePointer((PVOID volatile *)&BusySlots[slot], candidate, NULL) == NULL) {
            FreeSlots[slot] = NULL;
            transfer = candidate;
            break;
        }
    }
    KeReleaseSpinLock(Lock, oldIrql);
    return transfer;
}

VOID CUsbAudioStream::ReleaseSlot(PKSPIN_LOCK Lock, PUsbTransfer volatile *BusySlots, PUsbTransfer *FreeSlots,
                                  PUsbTransfer Transfer)
{
    KIRQL oldIrql;
    KeAcquireSpinLock(Lock, &oldIrql);
    FreeSlots[Transfer->Slot] = Transfer;
    InterlockedExchangePointer((PVOID volatile *)&BusySlots[Transfer->Slot], NULL);
    IoReuseIrp(Transfer->Irp, STATUS_NOT_SUPPORTED);
    KeReleaseSpinLock(Lock, oldIrql);
}

PUsbTransfer CUsbAudioStream::AcquireTransfer()
{
    return AcquireSlot(&m_SlotLock, m_BusySlots, m_FreeSlots);
}

VOID CUsbAudioStream::ReleaseTransfer(PUsbTransfer Transfer)
{
    ReleaseSlot(&m_SlotLock, m_BusySlots, m_FreeSlots, Transfer);
}

//
// Messages on the stream's callback object.
//
VOID CUsbAudioStream::NotifyPosition(ULONG Bytes)
{
    CyclicControlMessage message;
    RtlZeroMemory(&message, sizeof(message));
    message.Owner = m_Owner;
    message.Code = CYCLIC_NOTIFY_POSITION;
    message.Data.Position.Bytes = Bytes;
    ExNotifyCallback(m_ControlCallback, &message, NULL);
}

VOID CUsbAudioStream::NotifyBuffer(ULONG Code, PVOID Buffer, ULONG Length)
{
    CyclicControlMessage message;
    RtlZeroMemory(&message, sizeof(message));
    message.Owner = m_Owner;
    message.Code = Code;
    message.Data.Buffer.Buffer = Buffer;
    message.Data.Buffer.Length = Length;
    ExNotifyCallback(m_ControlCallback, &message, NULL);
}

//
// The request: ISOCH_URB_BYTES(Packets) bytes zeroed (the room the URB list gives), the data
// pipe, the transfer's buffer and the packet count. Start frame, packets and length follow.
//
VOID CUsbAudioStream::InitializeIsochRequest(PUsbTransfer Transfer, ULONG Packets, ULONG TransferFlags)
{
    USHORT bytes = (USHORT)ISOCH_URB_BYTES(Packets);
    RtlZeroMemory(Transfer->Urb, bytes);

    struct _URB_ISOCH_TRANSFER *request = &Transfer->Urb->UrbIsochronousTransfer;
    request->Hdr.Length = bytes;
    request->Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
    request->PipeHandle = DataPipe()->PipeHandle;
    request->TransferFlags = TransferFlags;
    request->TransferBuffer = Transfer->Data;
    request->TransferBufferMDL = NULL;
    request->UrbLink = NULL;
    request->NumberOfPackets = Packets;
}

//
// Every packet gets the room of a whole packet of the endpoint; the device says how much it
// filled.
//
VOID CUsbAudioStream::PrepareCaptureRequest(PUsbTransfer Transfer)
{
    ULONG packets = m_PacketsPerMillisecond * m_MillisecondsPerTransfer;
    ULONG room = m_FramesPerPacket * m_ResourceFormat.Format.nBlockAlign;

    InitializeIsochRequest(Transfer, packets, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK);
    struct _URB_ISOCH_TRANSFER *request = &Transfer->Urb->UrbIsochronousTransfer;
    for (ULONG i = 0; i < packets; i++) {
        request->IsoPacket[i].Offset = i * room;
        request->IsoPacket[i].Length = 0;
    }
    request->TransferBufferLength = packets * room;
    Transfer->Bytes = request->TransferBufferLength;
}

//
// The base class serves no device by itself.
//
NTSTATUS CUsbAudioStream::PrepareTransfer(PUsbTransfer Transfer)
{
    UNREFERENCED_PARAMETER(Transfer);
    return STATUS_NOT_IMPLEMENTED;
}

//
// The base class sends nothing ahead of a data transfer.
//
NTSTATUS CUsbAudioStream::BeginSubmission(PUSBAUDIODEVICE Device)
{
    UNREFERENCED_PARAMETER(Device);
    return STATUS_SUCCESS;
}

NTSTATUS CUsbAudioStream::SendTransfer(PUSBAUDIODEVICE Device, PUsbTransfer Transfer)
{
    Transfer->Urb->UrbIsochronousTransfer.StartFrame = m_NextStartFrame;
    m_NextStartFrame += m_MillisecondsPerTransfer;

    return SendRequest(Device, Transfer, UsbStreamIoCompletion);
}

NTSTATUS CUsbAudioStream::SendRequest(PUSBAUDIODEVICE Device, PUsbTransfer Transfer, PIO_COMPLETION_ROUTINE Completion)
{
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Transfer->Irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = Transfer->Urb;
    next->Parameters.Others.Argument2 = NULL;
    IoSetCompletionRoutine(Transfer->Irp, Completion, Transfer, TRUE, TRUE, TRUE);

    KIRQL oldIrql;
    KeAcquireSpinLock(&m_SlotLock, &oldIrql);
    if (InterlockedIncrement(&m_OutstandingTransfers) == 1) {
        KeClearEvent(&m_IdleEvent);
    }
    KeReleaseSpinLock(&m_SlotLock, oldIrql);

    return Device->CallLowerDriver(Transfer->Irp);
}

//
// One submission under the submit lock: the device interface is queried for every one of them.
//
NTSTATUS CUsbAudioStream::SubmitTransferEx(PBOOLEAN Queued)
{
    BOOLEAN queued = FALSE;
    KIRQL oldIrql;
    KeAcquireSpinLock(&m_SubmitLock, &oldIrql);

    PUSBAUDIODEVICE device;
    NTSTATUS status = QueryDevice(&device);
    if (NT_SUCCESS(status) && !m_DeviceGone && IsRunning()) {
        status = BeginSubmission(device);
    }
    if (NT_SUCCESS(status) && !m_DeviceGone && IsRunning()) {
        PUsbTransfer transfer = AcquireTransfer();
        if (!transfer) {
            status = STATUS_BUFFER_TOO_SMALL;
        } else {
            status = PrepareTransfer(transfer);
            if (NT_SUCCESS(status)) {
                status = SendTransfer(device, transfer);
                queued = NT_SUCCESS(status);
            } else {
                ReleaseTransfer(transfer);
            }
        }
    }
    if (device) {
        device->Release();
    }

    KeReleaseSpinLock(&m_SubmitLock, oldIrql);
    if (Queued) {
        *Queued = queued;
    }
    return status;
}

STDMETHODIMP_(NTSTATUS) CUsbAudioStream::SubmitTransfer()
{
    return SubmitTransferEx(NULL);
}

//
// A cancelled transfer is only released: the stream runs on with one transfer fewer. A failed
// one wakes the worker once for every run of failures and stops resubmission. A good one is
// resubmitted at once unless a failure is flagged. The status is read before the transfer goes
// back to its slot: from then on another processor's submission may take it and clear its URB.
//
VOID CUsbAudioStream::SettleRunningTransfer(PUsbTransfer Transfer, NTSTATUS Status)
{
    if (Status == STATUS_CANCELLED) {
        ReleaseTransfer(Transfer);
        return;
    }
    if (!NT_SUCCESS(Status) || USBD_ERROR(Transfer->Urb->UrbHeader.Status)) {
        ReleaseTransfer(Transfer);
        if (InterlockedExchange(&m_ErrorFlag, USB_STREAM_ERROR_FLAGGED) != USB_STREAM_ERROR_FLAGGED) {
            KeSetEvent(&m_WakeEvent, USB_STREAM_EVENT_INCREMENT, FALSE);
        }
        return;
    }
    ReleaseTransfer(Transfer);
    if (InterlockedCompareExchange(&m_ErrorFlag, USB_STREAM_ERROR_RESUBMITTING, USB_STREAM_ERROR_NONE) ==
        USB_STREAM_ERROR_NONE) {
        InterlockedCompareExchange(&m_ErrorFlag, USB_STREAM_ERROR_NONE, USB_STREAM_ERROR_RESUBMITTING);
        SubmitTransfer();
    }
}

VOID CUsbAudioStream::EndTransfer()
{
    KIRQL oldIrql;
    KeAcquireSpinLock(&m_SlotLock, &oldIrql);
    if (InterlockedDecrement(&m_OutstandingTransfers) == 0) {
        KeSetEvent(&m_IdleEvent, USB_STREAM_EVENT_INCREMENT, FALSE);
    }
    KeReleaseSpinLock(&m_SlotLock, oldIrql);
}

//
// The last completion sets the idle event under the slot lock: passing through the lock after
// the wait makes sure it has let go of the stream before the caller goes on to free anything.
//
VOID CUsbAudioStream::WaitUntilIdle()
{
    PAGED_CODE();

    KeWaitForSingleObject(&m_IdleEvent, Executive, KernelMode, FALSE, NULL);
    KIRQL oldIrql;
    KeAcquireSpinLock(&m_SlotLock, &oldIrql);
    KeReleaseSpinLock(&m_SlotLock, oldIrql);
}

NTSTATUS UsbStreamIoCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    PUsbTransfer transfer = (PUsbTransfer)Context;
    return transfer->Stream->OnTransferComplete(DeviceObject, Irp, transfer);
}

//
// The base class serves no device: whatever completes is only released.
//
STDMETHODIMP_(NTSTATUS) CUsbAudioStream::OnTransferComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp,
                                                            PUsbTransfer Transfer)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(Irp);
    ReleaseTransfer(Transfer);
    EndTransfer();
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS CUsbAudioStream::PrimeTransfers()
{
    PAGED_CODE();

    NTSTATUS status = STATUS_SUCCESS;
    for (ULONG i = 0; i < m_TransfersInFlight && NT_SUCCESS(status); i++) {
        status = SubmitTransfer();
        if (status == STATUS_BUFFER_TOO_SMALL) {
            status = STATUS_SUCCESS;
        }
    }
    // A queued transfer is pending at the bus: the priming succeeded.
    return NT_SUCCESS(status) ? STATUS_SUCCESS : status;
}

//
// Starts the stream of transfers at StartFrame. The processors of list A take the format in list
// order; a refusal ends that walk without failing the start.
//
STDMETHODIMP_(NTSTATUS) CUsbAudioStream::Run(ULONG StartFrame)
{
    PAGED_CODE();

    m_EngineLock.Lock();
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    if (m_StreamState == USB_STREAM_STATE_ALLOCATED) {
        if (m_PeakLimiter) {
            m_PeakLimiter->SetFormat(&m_CurrentWaveFormat);
        }
        InterlockedExchange(&m_ErrorFlag, USB_STREAM_ERROR_NONE);
        m_NextStartFrame = StartFrame;
        KeClearEvent(&m_WakeEvent);
        InterlockedExchange(&m_StreamState, USB_STREAM_STATE_RUNNING);

        if (m_ProcessorListA) {
            PSIMPLE_LIST_NODE position = m_ProcessorListA->GetHeadPosition();
            PVOID entry;
            while (m_ProcessorListA->GetNext(&position, &entry) &&
                   NT_SUCCESS(((PSTREAMPROCESSOR)entry)->SetFormat(&m_CurrentWaveFormat))) {
            }
        }

        status = PrimeTransfers();
        if (!NT_SUCCESS(status)) {
            InterlockedExchange(&m_StreamState, USB_STREAM_STATE_ALLOCATED);
            WaitUntilIdle();
        }
    }
    m_EngineLock.Unlock();
    return status;
}

//
// Nothing is sent to the device: the transfers already queued end by themselves within the
// transfers in flight times the milliseconds, and completions from now on only release theirs.
// The first refusal of a list-A processor's Stop is the result.
//
STDMETHODIMP_(NTSTATUS) CUsbAudioStream::Stop()
{
    PAGED_CODE();

    m_EngineLock.Lock();
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    if (m_StreamState == USB_STREAM_STATE_RUNNING) {
        InterlockedExchange(&m_StreamState, USB_STREAM_STATE_ALLOCATED);
        WaitUntilIdle();

        status = STATUS_SUCCESS;
        if (m_ProcessorListA) {
            PSIMPLE_LIST_NODE position = m_ProcessorListA->GetHeadPosition();
            PVOID entry;
            while (NT_SUCCESS(status) && m_ProcessorListA->GetNext(&position, &entry)) {
                status = ((PSTREAMPROCESSOR)entry)->Stop(&m_CurrentWaveFormat, NULL, 0);
            }
        }
        if (m_PeakLimiter) {
            m_PeakLimiter->Reset();
        }
    }
    m_EngineLock.Unlock();
    return status;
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
