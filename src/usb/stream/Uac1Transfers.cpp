//
// Uac1Transfers.cpp
//
// The transfers of the USB Audio Class 1.0 streams: the render stream sizes its packets from the
// sampling rate and has its clients fill each transfer (code 3) before the processing chain runs
// over it; the capture stream gives every packet the endpoint's whole room and hands what arrived
// to the capture ring. Both run at DISPATCH_LEVEL without allocating.
//

#include "usb/stream/UsbAudioStream.h"

BOOLEAN IsDeviceGoneStatus(NTSTATUS Status)
{
    return Status == STATUS_DEVICE_NOT_CONNECTED || Status == STATUS_NO_SUCH_DEVICE;
}

//
// With P packets per second, each packet carries the rate's whole share R / P and the remainder
// R mod P accumulates from packet to packet (and from transfer to transfer): a packet whose
// accumulator reaches P carries one frame more. Returns the transfer's bytes.
//
ULONG CUac1RenderStream::SizePackets(PUsbTransfer Transfer, ULONG Packets)
{
    struct _URB_ISOCH_TRANSFER *request = &Transfer->Urb->UrbIsochronousTransfer;
    ULONG blockAlign = m_ResourceFormat.Format.nBlockAlign;
    LONG packetsPerSecond = (LONG)(m_PacketsPerMillisecond * 1000);
    ULONG framesPerPacket = m_SamplingRate / (ULONG)packetsPerSecond;
    LONG remainder = (LONG)(m_SamplingRate - framesPerPacket * (ULONG)packetsPerSecond);

    ULONG offset = 0;
    for (ULONG i = 0; i < Packets; i++) {
        m_PacketSizeAccumulator += remainder;
        LONG extra = m_PacketSizeAccumulator / packetsPerSecond;
        m_PacketSizeAccumulator %= packetsPerSecond;

        ULONG length = (framesPerPacket + (ULONG)extra) * blockAlign;
        request->IsoPacket[i].Offset = offset;
        request->IsoPacket[i].Length = length;
        offset += length;
    }
    return offset;
}

//
// The clients fill the zeroed buffer in their callbacks; the chain then runs over the block the
// message names after them.
//
NTSTATUS CUac1RenderStream::PrepareTransfer(PUsbTransfer Transfer)
{
    ULONG packets = m_PacketsPerMillisecond * m_MillisecondsPerTransfer;
    InitializeIsochRequest(Transfer, packets, 0);
    ULONG bytes = SizePackets(Transfer, packets);
    Transfer->Urb->UrbIsochronousTransfer.TransferBufferLength = bytes;
    FillRenderTransfer(Transfer, bytes);
    return STATUS_SUCCESS;
}

VOID CUsbAudioStream::FillRenderTransfer(PUsbTransfer Transfer, ULONG Bytes, PVOID *Block, PULONG BlockBytes)
{
    RtlZeroMemory(Transfer->Data, Bytes);
    CyclicControlMessage message;
    RtlZeroMemory(&message, sizeof(message));
    message.Owner = m_Owner;
    message.Code = CYCLIC_NOTIFY_RENDER_FILL;
    message.Data.Buffer.Buffer = Transfer->Data;
    message.Data.Buffer.Length = Bytes;
    ExNotifyCallback(m_ControlCallback, &message, NULL);
    ProcessBuffer(message.Data.Buffer.Buffer, message.Data.Buffer.Length);

    Transfer->Bytes = Bytes;
    if (Block) {
        *Block = message.Data.Buffer.Buffer;
    }
    if (BlockBytes) {
        *BlockBytes = message.Data.Buffer.Length;
    }
}

//
// A render transfer's completion. With ExaminePackets, a packet the device did not take fails the
// whole transfer: its status goes into the request's. A completion always reports the transfer's
// bytes, also when it failed.
//
VOID CUsbAudioStream::CompleteRenderTransfer(PIRP Irp, PUsbTransfer Transfer, BOOLEAN ExaminePackets,
                                             ULONG PositionScale)
{
    NTSTATUS status = Irp->IoStatus.Status;
    ULONG position = Transfer->Bytes * PositionScale;
    if (IsRunning()) {
        if (IsDeviceGoneStatus(status)) {
            m_DeviceGone = TRUE;
        }
        NotifyPosition(position);
        if (ExaminePackets && status != STATUS_CANCELLED) {
            struct _URB_ISOCH_TRANSFER *request = &Transfer->Urb->UrbIsochronousTransfer;
            ULONG packets = m_PacketsPerMillisecond * m_MillisecondsPerTransfer;
            for (ULONG i = 0; i < packets; i++) {
                if (USBD_ERROR(request->IsoPacket[i].Status)) {
                    request->Hdr.Status = request->IsoPacket[i].Status;
                    break;
                }
            }
        }
        SettleRunningTransfer(Transfer, status);
    } else {
        NotifyPosition(position);
        ReleaseTransfer(Transfer);
    }
    EndTransfer();
}

STDMETHODIMP_(NTSTATUS) CUac1RenderStream::OnTransferComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp,
                                                              PUsbTransfer Transfer)
{
    UNREFERENCED_PARAMETER(DeviceObject);

    CompleteRenderTransfer(Irp, Transfer, TRUE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS CUac1CaptureStream::PrepareTransfer(PUsbTransfer Transfer)
{
    PrepareCaptureRequest(Transfer);
    return STATUS_SUCCESS;
}

//
// What arrived goes to the ring unless the whole request failed. Only the request's status
// decides the rest: a capture stream never concludes that the device is gone.
//
STDMETHODIMP_(NTSTATUS) CUac1CaptureStream::OnTransferComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp,
                                                               PUsbTransfer Transfer)
{
    UNREFERENCED_PARAMETER(DeviceObject);

    NTSTATUS status = Irp->IoStatus.Status;
    if (NT_SUCCESS(status)) {
        KIRQL oldIrql;
        KeAcquireSpinLock(&m_RingLock, &oldIrql);
        DeliverCaptureData(Transfer);
        KeReleaseSpinLock(&m_RingLock, oldIrql);
    }
    if (IsRunning()) {
        SettleRunningTransfer(Transfer, status);
    } else {
        ReleaseTransfer(Transfer);
    }
    EndTransfer();
    return STATUS_MORE_PROCESSING_REQUIRED;
}

VOID CUac1CaptureStream::DeliverCaptureData(PUsbTransfer Transfer)
{
    CopyCaptureToRing(Transfer);
}
