//
// Uac2Feedback.cpp
//
// The explicit feedback of the USB Audio Class 2.0 render stream: one feedback transfer goes
// ahead of each data transfer, and its completion turns the device's values into the measured
// rate that packet sizing follows. A feedback transfer is never resubmitted from its completion.
//
// Feedback values come from the device: a packet the device did not send reads 0 (the buffer is
// zeroed before each submission), values far from the nominal rate are ignored, and no value is
// read beyond the transfer's bytes.
//
// Lock order: the submit lock, then the feedback slot lock (the same place as the data slot
// lock); the outstanding count changes under the data slot lock, as for the data transfers.
//

#include "usb/stream/UsbAudioStream.h"

// A value is taken when it lies within this many Hz of the nominal rate.
#define FEEDBACK_WINDOW_HZ 1000

// The deviation rule: a mean this many Hz divided by the milliseconds off the nominal rate
// counts twice.
#define FEEDBACK_DEVIATION_HZ 500

// Feedback values per second: a full-speed value counts samples per 1 ms frame, a high-speed
// one samples per 125 us microframe.
#define FEEDBACK_VALUES_PER_SECOND_FULL_SPEED 1000
#define FEEDBACK_VALUES_PER_SECOND_HIGH_SPEED 8000

typedef struct _FEEDBACK_CORRECTION {
    ULONG Received;
    ULONG Replacement;
} FEEDBACK_CORRECTION;

//
// The coarse values devices report for 44.1, 88.2 and 176.4 kHz and 500 Hz either side, each
// replaced by the value that converts to that rate exactly (16.16; full speed after the shift).
//
static const FEEDBACK_CORRECTION FullSpeedCorrections[] = {
    {0x2B9900, 0x2B99A0}, {0x2C1900, 0x2C199A}, {0x2C9900, 0x2C99A0},
    {0x57B300, 0x57B338}, {0x583300, 0x583338}, {0x58B300, 0x58B338},
    {0xAFE600, 0xAFE668}, {0xB06600, 0xB06668}, {0xB0E600, 0xB0E668},
};

static const FEEDBACK_CORRECTION HighSpeedCorrections[] = {
    {0x57380, 0x57334},   {0x58380, 0x58334},   {0x59380, 0x59334},
    {0xAF640, 0xAF667},   {0xB0640, 0xB0667},   {0xB1640, 0xB1667},
    {0x15FC60, 0x15FCCD}, {0x160C60, 0x160CCD}, {0x161C60, 0x161CCD},
};

static ULONG CorrectFeedbackValue(ULONG Value, BOOLEAN HighSpeed)
{
    const FEEDBACK_CORRECTION *table = HighSpeed ? HighSpeedCorrections : FullSpeedCorrections;
    ULONG entries = HighSpeed ? ARRAYSIZE(HighSpeedCorrections) : ARRAYSIZE(FullSpeedCorrections);
    for (ULONG i = 0; i < entries; i++) {
        if (table[i].Received == Value) {
            return table[i].Replacement;
        }
    }
    return Value;
}

PUsbTransfer CUac2RenderStream::AcquireFeedbackTransfer()
{
    return AcquireSlot(&m_FeedbackSlotLock, m_FeedbackBusySlots, m_FeedbackFreeSlots);
}

VOID CUac2RenderStream::ReleaseFeedbackTransfer(PUsbTransfer Transfer)
{
    ReleaseSlot(&m_FeedbackSlotLock, m_FeedbackBusySlots, m_FeedbackFreeSlots, Transfer);
}

//
// Inside the submit lock. The request: IN, short packets allowed, as soon as possible on the
// feedback pipe; one packet per poll of the endpoint, each with the room of one value.
//
NTSTATUS CUac2RenderStream::SubmitFeedbackTransfer(PUSBAUDIODEVICE Device)
{
    PUSBD_PIPE_INFORMATION pipe = FeedbackPipe();
    if (!pipe || m_FeedbackPackets == 0) {
        return STATUS_SUCCESS;
    }
    PUsbTransfer transfer = AcquireFeedbackTransfer();
    if (!transfer) {
        return STATUS_SUCCESS;
    }

    ULONG packets = m_FeedbackPackets;
    ULONG packetBytes = m_FeedbackPacketBytes;
    InitializeIsochRequest(transfer, packets,
                           USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK | USBD_START_ISO_TRANSFER_ASAP);
    struct _URB_ISOCH_TRANSFER *request = &transfer->Urb->UrbIsochronousTransfer;
    request->PipeHandle = pipe->PipeHandle;
    request->StartFrame = 0;
    for (ULONG i = 0; i < packets; i++) {
        request->IsoPacket[i].Offset = i * packetBytes;
        request->IsoPacket[i].Length = packetBytes;
    }
    request->TransferBufferLength = packets * packetBytes;
    RtlZeroMemory(transfer->Data, packets * packetBytes);
    transfer->Bytes = packets * packetBytes;

    return SendRequest(Device, transfer, FeedbackIoCompletion);
}

//
// At DISPATCH_LEVEL. The transfer is back in its slot before its count comes off, so that a
// Stop that sees the count at 0 finds every feedback transfer in its free slot.
//
NTSTATUS CUac2RenderStream::OnFeedbackComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUsbTransfer Transfer)
{
    UNREFERENCED_PARAMETER(DeviceObject);

    NTSTATUS status = Irp->IoStatus.Status;
    if (IsRunning() && status != STATUS_CANCELLED) {
        if (NT_SUCCESS(status) && USBD_SUCCESS(Transfer->Urb->UrbHeader.Status)) {
            if (Transfer->Bytes == 4 * m_FeedbackPackets) {
                ParseFeedback16_16(Transfer);
            } else {
                ParseFeedback10_14(Transfer);
            }
        } else if (InterlockedExchange(&m_ErrorFlag, USB_STREAM_ERROR_FLAGGED) != USB_STREAM_ERROR_FLAGGED) {
            KeSetEvent(&m_WakeEvent, USB_STREAM_EVENT_INCREMENT, FALSE);
        }
    }
    ReleaseFeedbackTransfer(Transfer);
    EndTransfer();
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS FeedbackIoCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    PUsbTransfer transfer = (PUsbTransfer)Context;
    return static_cast<CUac2RenderStream *>(transfer->Stream)->OnFeedbackComplete(DeviceObject, Irp, transfer);
}

VOID CUac2RenderStream::ParseFeedback10_14(PUsbTransfer Transfer)
{
    ParseFeedbackValues(Transfer, 3);
}

VOID CUac2RenderStream::ParseFeedback16_16(PUsbTransfer Transfer)
{
    ParseFeedbackValues(Transfer, 4);
}

//
// Each value, a three-byte 10.14 one shifted to 16.16, passes the correction table of the bus
// speed and turns into samples per second with the values per second of that speed. The mean of
// the values within the window becomes the measured rate; a mean exactly 500 / ms Hz off the
// nominal rate counts that deviation twice. The whole-hertz rate is what the window and the rule
// see; packet sizing gets the same rate with its fraction (16.16).
//
VOID CUac2RenderStream::ParseFeedbackValues(PUsbTransfer Transfer, ULONG BytesPerValue)
{
    ULONG milliseconds = m_MillisecondsPerTransfer;
    if (milliseconds == 0) {
        return;
    }
    BOOLEAN highSpeed = m_FeedbackHighSpeed;
    ULONGLONG valuesPerSecond = highSpeed ? FEEDBACK_VALUES_PER_SECOND_HIGH_SPEED : FEEDBACK_VALUES_PER_SECOND_FULL_SPEED;
    LONGLONG nominal = m_ResourceFormat.Format.nSamplesPerSec;
    const UCHAR *data = (const UCHAR *)Transfer->Data;

    ULONGLONG sumHz = 0;
    ULONGLONG sumRate16 = 0;
    ULONG accepted = 0;
    for (ULONG i = 0; i < m_FeedbackPackets; i++) {
        ULONG offset = i * BytesPerValue;
        if (offset + BytesPerValue > Transfer->Bytes) {
            break;
        }
        ULONG value = (ULONG)data[offset] | ((ULONG)data[offset + 1] << 8) | ((ULONG)data[offset + 2] << 16);
        if (BytesPerValue == 4) {
            value |= (ULONG)data[offset + 3] << 24;
        } else {
            value <<= 2;
        }
        value = CorrectFeedbackValue(value, highSpeed);

        ULONGLONG rate16 = (ULONGLONG)value * valuesPerSecond;
        LONGLONG hz = (LONGLONG)(rate16 >> 16);
        if (hz < nominal - FEEDBACK_WINDOW_HZ || hz > nominal + FEEDBACK_WINDOW_HZ) {
            continue;
        }
        sumHz += (ULONGLONG)hz;
        sumRate16 += rate16;
        accepted++;
    }
    if (accepted == 0) {
        return;
    }

    LONG mean = (LONG)(sumHz / accepted);
    LONGLONG mean16 = (LONGLONG)(sumRate16 / accepted);
    LONG deviation = mean - (LONG)nominal;
    LONG twice = (LONG)(FEEDBACK_DEVIATION_HZ / milliseconds);
    if (deviation == twice || deviation == -twice) {
        mean += deviation;
        mean16 += (LONGLONG)deviation * 65536;
    }
    InterlockedExchange64(&m_MeasuredRate16, mean16);
    InterlockedExchange(&m_MeasuredRate, mean);
}
