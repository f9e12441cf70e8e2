//
// CaptureRing.cpp
//
// The capture ring of a stream: every packet of a completed capture transfer is appended at the
// write position, and whatever whole frames lie between the read and the write position go
// through the processing chain to the clients. The caller holds the stream's ring lock, at
// DISPATCH_LEVEL.
//
// The packet lengths come from the bus and the device: a packet never adds more than its own
// room in the transfer buffer, nor more than the ring holds, so nothing is read or written past
// either of them.
//

#include "usb/stream/UsbAudioStream.h"

ULONG CUsbAudioStream::AppendCaptureToRing(PUsbTransfer Transfer)
{
    ULONG blockAlign = m_ResourceFormat.Format.nBlockAlign;
    if (!m_CaptureRing || m_RingSize == 0 || blockAlign == 0) {
        return 0;
    }

    struct _URB_ISOCH_TRANSFER *request = &Transfer->Urb->UrbIsochronousTransfer;
    ULONG packets = m_PacketsPerMillisecond * m_MillisecondsPerTransfer;
    ULONG room = m_FramesPerPacket * blockAlign;
    // A lost packet stands for one packet interval of silence and a frame more.
    ULONG silence = ((m_ResourceFormat.Format.nSamplesPerSec / m_PacketsPerMillisecond) / 1000 + 1) * blockAlign;
    if (silence > room) {
        silence = room;
    }

    ULONG total = 0;
    for (ULONG i = 0; i < packets; i++) {
        PUCHAR data = (PUCHAR)Transfer->Data + i * room;
        ULONG length = request->IsoPacket[i].Length;
        if (length == 0 && USBD_SUCCESS(request->IsoPacket[i].Status)) {
            length = silence;
            RtlZeroMemory(data, length);
        }
        if (length > room) {
            length = room;
        }
        if (length > m_RingSize) {
            length = m_RingSize;
        }

        ULONG first = m_RingSize - m_RingWritePosition;
        if (first > length) {
            first = length;
        }
        RtlCopyMemory(m_CaptureRing + m_RingWritePosition, data, first);
        RtlCopyMemory(m_CaptureRing, data + first, length - first);
        m_RingWritePosition = (m_RingWritePosition + length) % m_RingSize;
        total += length;
    }
    return total;
}

VOID CUsbAudioStream::CopyCaptureToRing(PUsbTransfer Transfer)
{
    ULONG blockAlign = m_ResourceFormat.Format.nBlockAlign;
    if (!m_CaptureRing || m_RingSize == 0 || blockAlign == 0) {
        return;
    }
    AppendCaptureToRing(Transfer);

    ULONG available = (m_RingWritePosition - m_RingReadPosition + m_RingSize) % m_RingSize;
    ULONG whole = available - available % blockAlign;
    if (whole == 0) {
        return;
    }

    ULONG first = whole;
    if (m_RingReadPosition + whole > m_RingSize) {
        first = m_RingSize - m_RingReadPosition;
    }
    ProcessBuffer(m_CaptureRing + m_RingReadPosition, first);
    NotifyBuffer(CYCLIC_NOTIFY_CAPTURE_DATA, m_CaptureRing + m_RingReadPosition, first);
    if (first < whole) {
        ProcessBuffer(m_CaptureRing, whole - first);
        NotifyBuffer(CYCLIC_NOTIFY_CAPTURE_DATA, m_CaptureRing, whole - first);
    }
    NotifyPosition(whole);
    m_RingReadPosition = (m_RingReadPosition + whole) % m_RingSize;
}
