//
// Uac2Streams.cpp
//
// The USB Audio Class 2.0 render and capture streams: their resources, their alternate setting
// selection and the device's list of valid alternate settings. The sampling rate belongs to a
// clock entity of the audio function, set before the selection; no endpoint gets a rate.
//
// The render stream's feedback transfers come from the same lookaside lists as its data
// transfers, with the same slot indices.
//

#include "usb/stream/UsbAudioStream.h"
#include "model/AudioFunction.h"
#include "model/IClock.h"
#include "model/ITopoEntity.h"
#include <usbaudio.h>

// The valid-alternate-settings control of an AudioStreaming interface (selector in the high
// byte of wValue): bControlSize, then a bitmap of up to four bytes.
#define VALID_ALT_SETTINGS_VALUE (USB_AUDIO2_AS_VAL_ALT_SETTINGS_CONTROL << 8)
#define VALID_ALT_SETTINGS_BYTES 5
#define VALID_ALT_SETTINGS_BITMAP_BYTES 4

// A feedback packet of a full-speed endpoint carries three bytes (10.14), of a high-speed one
// four (16.16); an endpoint that names either size is taken at its word.
#define FEEDBACK_BYTES_FULL_SPEED 3
#define FEEDBACK_BYTES_HIGH_SPEED 4

// High-speed bInterval 1 to 4 polls 8, 4, 2 or 1 times per frame.
#define MICROFRAMES_PER_FRAME 8
#define MAX_HIGH_SPEED_INTERVAL 4

//
// The entity is looked up through the function's IAudioFunction, which an aggregated function's
// outer object forwards to the function's own list; the last entity with the id is the one.
//
NTSTATUS CUsbAudioStream::SetClockRate(ULONG ClockEntityId, ULONG Rate)
{
    PAGED_CODE();

    if (!m_AudioFunction) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    PAUDIOFUNCTION function;
    NTSTATUS status = m_AudioFunction->QueryInterface(IID_IAudioFunction, (PVOID *)&function);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    ITopoEntity *entity = NULL;
    ULONG count = function->GetEntityCount();
    for (ULONG i = 0; i < count; i++) {
        ITopoEntity *candidate = NULL;
        if (NT_SUCCESS(function->GetEntity(i, &candidate)) && candidate && candidate->GetId() == ClockEntityId) {
            entity = candidate;
        }
    }

    status = STATUS_UNSUCCESSFUL;
    if (entity) {
        PCLOCK clock;
        status = entity->QueryInterface(IID_IClock, (PVOID *)&clock);
        if (NT_SUCCESS(status)) {
            status = clock->SetRate(Rate);
            clock->Release();
        }
    }
    function->Release();
    return status;
}

//
// Alternate setting 0 is always valid. Otherwise the device's answer decides, and only what it
// sent counts: the reply buffer starts zeroed and a bitmap byte beyond the bytes received is 0.
//
BOOLEAN CUsbAudioStream::QueryValidAlternate(ULONG AlternateSetting)
{
    PAGED_CODE();

    if (AlternateSetting == 0) {
        return TRUE;
    }
    PUSBAUDIODEVICE device;
    if (!NT_SUCCESS(QueryDevice(&device))) {
        return FALSE;
    }

    BOOLEAN valid = FALSE;
    PURB urb = (PURB)ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                                           USB_STREAM_RING_TAG_UAC2);
    if (urb) {
        UCHAR reply[VALID_ALT_SETTINGS_BYTES];
        RtlZeroMemory(reply, sizeof(reply));
        RtlZeroMemory(urb, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST));

        struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST *request = &urb->UrbControlVendorClassRequest;
        request->Hdr.Length = sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST);
        request->Hdr.Function = URB_FUNCTION_CLASS_INTERFACE;
        request->TransferFlags = USBD_TRANSFER_DIRECTION_IN;
        request->TransferBufferLength = VALID_ALT_SETTINGS_BYTES;
        request->TransferBuffer = reply;
        request->RequestTypeReservedBits = 0;
        request->Request = USB_AUDIO2_REQUEST_CUR;
        request->Value = VALID_ALT_SETTINGS_VALUE;
        request->Index = (USHORT)m_InterfaceNumber;

        if (NT_SUCCESS(device->SubmitUrb(urb))) {
            ULONG received = request->TransferBufferLength;
            if (received > VALID_ALT_SETTINGS_BYTES) {
                received = VALID_ALT_SETTINGS_BYTES;
            }
            ULONG controlSize = received >= 1 ? reply[0] : 0;
            ULONG byteIndex = AlternateSetting / 8;
            valid = AlternateSetting < 8 * controlSize && byteIndex < VALID_ALT_SETTINGS_BITMAP_BYTES &&
                    1 + byteIndex < received && ((reply[1 + byteIndex] >> (AlternateSetting % 8)) & 1) != 0;
        }
        ExFreePoolWithTag(urb, USB_STREAM_RING_TAG_UAC2);
    }
    device->Release();
    return valid;
}

//
// Render stream.
//
CUac2RenderStream::CUac2RenderStream(PUNKNOWN UnknownOuter, ULONG InterfaceNumber, ULONG TerminalLink,
                                     ULONG ClockEntityId)
    : CUsbAudioStream(UnknownOuter, InterfaceNumber, TerminalLink),
      m_ClockEntityId(ClockEntityId),
      m_MeasuredRate(0),
      m_MeasuredRate16(0),
      m_PacketSizeAccumulator(0),
      m_FeedbackPipeIndex(0),
      m_HasFeedbackPipe(FALSE),
      m_FeedbackPackets(0),
      m_FeedbackPacketBytes(0),
      m_FeedbackHighSpeed(FALSE),
      m_FeedbackSlotLock(0)
{
    PAGED_CODE();

    KeInitializeSpinLock(&m_FeedbackSlotLock);
    for (ULONG i = 0; i < UAC2_FEEDBACK_SLOTS; i++) {
        m_FeedbackBusySlots[i] = NULL;
        m_FeedbackFreeSlots[i] = NULL;
    }
}

STDMETHODIMP_(NTSTATUS) CUac2RenderStream::AllocateResources(PCyclicClientRecord Client, PULONG CurrentFrame)
{
    PAGED_CODE();

    NTSTATUS status = BuildResources(Client, CurrentFrame, USB_STREAM_RING_TAG_UAC2);
    if (NT_SUCCESS(status)) {
        LONG rate = (LONG)m_ResourceFormat.Format.nSamplesPerSec;
        InterlockedExchange64(&m_MeasuredRate16, (LONGLONG)rate * 65536);
        InterlockedExchange(&m_MeasuredRate, rate);
        m_PacketSizeAccumulator = 0;
    }
    return status;
}

//
// Ten feedback transfers beside the ten data transfers, then the clock's rate.
//
NTSTATUS CUac2RenderStream::PrepareSelection(PCyclicClientRecord Client)
{
    PAGED_CODE();

    for (ULONG slot = 0; slot < UAC2_FEEDBACK_SLOTS; slot++) {
        PUsbTransfer transfer;
        NTSTATUS status = AllocateTransfer(&transfer);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        transfer->Slot = slot;
        m_FeedbackFreeSlots[slot] = transfer;
    }
    return SetClockRate(m_ClockEntityId, Client->Format.Format.nSamplesPerSec);
}

STDMETHODIMP_(NTSTATUS) CUac2RenderStream::FreeTransfers()
{
    CUsbAudioStream::FreeTransfers();
    for (ULONG slot = 0; slot < UAC2_FEEDBACK_SLOTS; slot++) {
        if (m_FeedbackFreeSlots[slot]) {
            RecycleTransfer(m_FeedbackFreeSlots[slot]);
            m_FeedbackFreeSlots[slot] = NULL;
        }
    }
    return STATUS_SUCCESS;
}

PUSBD_PIPE_INFORMATION CUac2RenderStream::FeedbackPipe()
{
    if (!m_HasFeedbackPipe || !m_InterfaceInformation ||
        m_FeedbackPipeIndex >= m_InterfaceInformation->NumberOfPipes) {
        return NULL;
    }
    return &m_InterfaceInformation->Pipes[m_FeedbackPipeIndex];
}

//
// The data pipe is the last OUT pipe; an alternate setting of two pipes whose other one is an
// isochronous IN pipe has feedback. Each feedback request covers whole frames, since the bus
// takes nothing else: the transfer's milliseconds, or fewer when the endpoint is polled faster
// than the request and the buffer have room for; with room for not even one frame the stream
// runs without feedback at the nominal rate.
//
STDMETHODIMP_(NTSTATUS) CUac2RenderStream::SelectAlternateSetting(ULONG AlternateSetting, PCyclicClientRecord Client)
{
    PAGED_CODE();
    UNREFERENCED_PARAMETER(Client);

    m_HasFeedbackPipe = FALSE;
    m_FeedbackPackets = 0;
    NTSTATUS status = SelectStreamingSetting(AlternateSetting, NULL, FALSE);
    if (!NT_SUCCESS(status) || !m_InterfaceInformation || m_InterfaceInformation->NumberOfPipes != 2) {
        return status;
    }

    for (ULONG i = 0; i < m_InterfaceInformation->NumberOfPipes; i++) {
        PUSBD_PIPE_INFORMATION pipe = &m_InterfaceInformation->Pipes[i];
        if ((pipe->EndpointAddress & USB_ENDPOINT_DIRECTION_MASK) != 0 && pipe->PipeType == UsbdPipeTypeIsochronous) {
            m_FeedbackPipeIndex = (UCHAR)i;
            m_HasFeedbackPipe = TRUE;
        }
    }
    PUSBAUDIODEVICE device;
    if (!m_HasFeedbackPipe || !NT_SUCCESS(QueryDevice(&device))) {
        return status;
    }

    PUSBD_PIPE_INFORMATION pipe = FeedbackPipe();
    m_FeedbackHighSpeed = device->IsHighSpeed();
    device->Release();

    ULONG packetBytes = pipe->MaximumPacketSize & USB_ENDPOINT_MAX_PACKET_SIZE_MASK;
    if (packetBytes != FEEDBACK_BYTES_FULL_SPEED && packetBytes != FEEDBACK_BYTES_HIGH_SPEED) {
        packetBytes = m_FeedbackHighSpeed ? FEEDBACK_BYTES_HIGH_SPEED : FEEDBACK_BYTES_FULL_SPEED;
    }
    ULONG perFrame = 1;
    if (m_FeedbackHighSpeed) {
        ULONG interval = pipe->Interval;
        if (interval < 1) {
            interval = 1;
        }
        if (interval > MAX_HIGH_SPEED_INTERVAL) {
            interval = MAX_HIGH_SPEED_INTERVAL;
        }
        perFrame = MICROFRAMES_PER_FRAME >> (interval - 1);
    }

    ULONG frames = m_MillisecondsPerTransfer;
    ULONG urbPackets = m_PacketsPerMillisecond * m_MillisecondsPerTransfer;
    ULONG bufferPackets = m_DataLookaside.L.Size / packetBytes;
    if (frames > urbPackets / perFrame) {
        frames = urbPackets / perFrame;
    }
    if (frames > bufferPackets / perFrame) {
        frames = bufferPackets / perFrame;
    }
    m_FeedbackPacketBytes = packetBytes;
    m_FeedbackPackets = frames * perFrame;
    return status;
}

STDMETHODIMP_(BOOLEAN) CUac2RenderStream::IsAltSettingValid(ULONG AlternateSetting, ULONG SamplingRate)
{
    PAGED_CODE();
    UNREFERENCED_PARAMETER(SamplingRate);

    return QueryValidAlternate(AlternateSetting);
}

//
// Capture stream.
//
CUac2CaptureStream::CUac2CaptureStream(PUNKNOWN UnknownOuter, ULONG InterfaceNumber, ULONG TerminalLink,
                                       ULONG ClockEntityId)
    : CUac1CaptureStream(UnknownOuter, InterfaceNumber, TerminalLink),
      m_ClockEntityId(ClockEntityId)
{
    PAGED_CODE();
}

STDMETHODIMP_(NTSTATUS) CUac2CaptureStream::AllocateResources(PCyclicClientRecord Client, PULONG CurrentFrame)
{
    PAGED_CODE();

    return BuildResources(Client, CurrentFrame, USB_STREAM_RING_TAG_UAC2);
}

NTSTATUS CUac2CaptureStream::PrepareSelection(PCyclicClientRecord Client)
{
    PAGED_CODE();

    return SetClockRate(m_ClockEntityId, Client->Format.Format.nSamplesPerSec);
}

STDMETHODIMP_(NTSTATUS) CUac2CaptureStream::SelectAlternateSetting(ULONG AlternateSetting, PCyclicClientRecord Client)
{
    PAGED_CODE();
    UNREFERENCED_PARAMETER(Client);

    return SelectStreamingSetting(AlternateSetting, NULL, FALSE);
}

STDMETHODIMP_(BOOLEAN) CUac2CaptureStream::IsAltSettingValid(ULONG AlternateSetting, ULONG SamplingRate)
{
    PAGED_CODE();
    UNREFERENCED_PARAMETER(SamplingRate);

    return QueryValidAlternate(AlternateSetting);
}

//
// A port reset during the recovery's port check brings the device's clock back to its power-on
// rate; the re-selection does not set it, so the owner's rate goes to the clock first.
//
STDMETHODIMP_(NTSTATUS) CUac2CaptureStream::Restart()
{
    PAGED_CODE();

    PCyclicClientRecord owner = m_Owner;
    if (!owner) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    NTSTATUS status = SetClockRate(m_ClockEntityId, owner->Format.Format.nSamplesPerSec);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return CUac1CaptureStream::Restart();
}
