//
// Uac2Transfers.cpp
//
// The data transfers of the USB Audio Class 2.0 streams. The render stream sends a feedback
// transfer ahead of each data transfer where it has feedback, and sizes its packets from the
// rate the feedback measured; the capture stream hands every transfer's bytes to its clients as
// they arrive. Both run at DISPATCH_LEVEL without allocating.
//

#include "usb/stream/UsbAudioStream.h"

//
// Only a vanished device stops the data transfer; a feedback transfer that could not go (every
// feedback slot busy, a refusal) leaves the data to go alone.
//
NTSTATUS CUac2RenderStream::BeginSubmission(PUSBAUDIODEVICE Device)
{
    if (m_FeedbackPackets == 0) {
        return STATUS_SUCCESS;
    }
    NTSTATUS status = SubmitFeedbackTransfer(Device);
    return IsDeviceGoneStatus(status) ? status : STATUS_SUCCESS;
}

//
// The packets follow the measured rate at the feedback's own precision (samples per second in
// 16.16): with P packets per second, each packet carries R / P frames and the remainder carries
// over from packet to packet, so that no fraction is lost. The rate is bounded to what the
// buffer holds, spp + 1 frames a packet (spp from the nominal rate), and to 0 from below.
//
ULONG CUac2RenderStream::SizePackets(PUsbTransfer Transfer, ULONG Packets)
{
    struct _URB_ISOCH_TRANSFER *request = &Transfer->Urb->UrbIsochronousTransfer;
    ULONG blockAlign = m_ResourceFormat.Format.nBlockAlign;
    ULONGLONG packetsPerSecond = (ULONGLONG)m_PacketsPerMillisecond * 1000;
    ULONGLONG unit = packetsPerSecond << 16;
    ULONGLONG framesPerPacket = m_ResourceFormat.Format.nSamplesPerSec / packetsPerSecond;

    LONGLONG measured = ReadNoFence64(&m_MeasuredRate16);
    ULONGLONG rate = measured < 0 ? 0 : (ULONGLONG)measured;
    if (rate > (framesPerPacket + 1) * unit) {
        rate = (framesPerPacket + 1) * unit;
    }
    ULONGLONG whole = rate / unit;
    ULONGLONG remainder = rate % unit;

    ULONG offset = 0;
    for (ULONG i = 0; i < Packets; i++) {
        m_PacketSizeAccumulator += remainder;
        ULONGLONG extra = m_PacketSizeAccumulator / unit;
        m_PacketSizeAccumulator %= unit;

        ULONG length = (ULONG)(whole + extra) * blockAlign;
        request->IsoPacket[i].Offset = offset;
        request->IsoPacket[i].Length = length;
        offset += length;
    }
    return offset;
}

NTSTATUS CUac2RenderStream::PrepareTransfer(PUsbTransfer Transfer)
{
    ULONG packets = m_PacketsPerMillisecond * m_MillisecondsPerTransfer;
    InitializeIsochRequest(Transfer, packets, 0);
    ULONG bytes = SizePackets(Transfer, packets);
    Transfer->Urb->UrbIsochronousTransfer.TransferBufferLength = bytes;
    FillRenderTransfer(Transfer, bytes);
    return STATUS_SUCCESS;
}

//
// Only the request's status decides: the packets' own are not looked at.
//
STDMETHODIMP_(NTSTATUS) CUac2RenderStream::OnTransferComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp,
                                                              PUsbTransfer Transfer)
{
    UNREFERENCED_PARAMETER(DeviceObject);

    CompleteRenderTransfer(Irp, Transfer, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

//
// Every byte that arrived goes to the clients at once, partial frames included, from where the
// transfer began in the ring, in one part or two where it wraps. A transfer that brought more
// than the ring holds overwrote its own beginning: only the last ring's worth, which begins at
// the write position, is delivered. The read position is not used.
//
VOID CUac2CaptureStream::DeliverCaptureData(PUsbTransfer Transfer)
{
    ULONG start = m_RingWritePosition;
    ULONG total = AppendCaptureToRing(Transfer);
    if (total == 0) {
        return;
    }
    if (total > m_RingSize) {
        total = m_RingSize;
        start = m_RingWritePosition;
    }

    ULONG first = total;
    if (start + total > m_RingSize) {
        first = m_RingSize - start;
    }
    ProcessBuffer(m_CaptureRing + start, first);
    NotifyBuffer(CYCLIC_NOTIFY_CAPTURE_DATA, m_CaptureRing + start, first);
    if (first < total) {
        ProcessBuffer(m_CaptureRing, total - first);
        NotifyBuffer(CYCLIC_NOTIFY_CAPTURE_DATA, m_CaptureRing, total - first);
    }
    NotifyPosition(total);
}
