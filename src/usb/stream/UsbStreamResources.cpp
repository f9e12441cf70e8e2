//
// UsbStreamResources.cpp
//
// What a format needs before any transfer runs: the packet count and size from the alternate
// setting's descriptors, the lookaside lists, the pool of ten transfers, the capture ring and the
// selected alternate setting; and their release.
//

#include "usb/stream/UsbAudioStream.h"
#include "usb/stream/StreamDescriptors.h"

// An isochronous request carries at most this many packets (the bus refuses more).
#define MAX_PACKETS_PER_TRANSFER 1024

// At least this many milliseconds of capture transfers are queued.
#define CAPTURE_QUEUED_MILLISECONDS 10

// The capture ring holds 40 ms: a 25th of a second.
#define CAPTURE_RING_DIVISOR 25

//
// The first isochronous data endpoint of the alternate setting decides: at high speed bInterval
// 1 to 4 gives 8, 4, 2 or 1 packets per millisecond, and any other bInterval 0 (the stream
// cannot serve it); at full speed 1. Without such an endpoint or without the device, 1.
//
ULONG CUsbAudioStream::GetPacketsPerMillisecond(ULONG AlternateSetting)
{
    PAGED_CODE();

    ULONG packets = 1;
    PUSBAUDIODEVICE device;
    if (!NT_SUCCESS(QueryDevice(&device))) {
        return packets;
    }

    PUSB_CONFIGURATION_DESCRIPTOR configuration = device->GetConfigurationDescriptor();
    PUSB_INTERFACE_DESCRIPTOR iface = FindStreamingInterface(configuration, m_InterfaceNumber, AlternateSetting);
    PUSB_ENDPOINT_DESCRIPTOR endpoint = iface ? NextEndpointDescriptor(configuration, iface, TRUE) : NULL;
    for (; endpoint; endpoint = NextEndpointDescriptor(configuration, endpoint, TRUE)) {
        UCHAR attributes = endpoint->bmAttributes;
        if ((attributes & USB_ENDPOINT_TYPE_MASK) == USB_ENDPOINT_TYPE_ISOCHRONOUS &&
            (attributes & USB_ENDPOINT_TYPE_ISOCHRONOUS_USAGE_MASK) == 0) {
            if (device->IsHighSpeed()) {
                UCHAR interval = endpoint->bInterval;
                packets = (interval >= 1 && interval <= 4) ? (8UL >> (interval - 1)) : 0;
            }
            break;
        }
    }

    device->Release();
    return packets;
}

//
// The frames that fit into one packet of the first endpoint after the alternate setting's
// interface descriptor (wMaxPacketSize as stored); 0 when there is none or the format has no
// block size. Without the device, a packet's share of the rate plus room to spare.
//
ULONG CUsbAudioStream::GetMaxPacketFrames(ULONG AlternateSetting, const WAVEFORMATEXTENSIBLE *Format)
{
    PAGED_CODE();

    PUSBAUDIODEVICE device;
    if (!NT_SUCCESS(QueryDevice(&device))) {
        return Format->Format.nSamplesPerSec / (GetPacketsPerMillisecond(AlternateSetting) * 1000) + 6;
    }

    ULONG frames = 0;
    PUSB_CONFIGURATION_DESCRIPTOR configuration = device->GetConfigurationDescriptor();
    PUSB_INTERFACE_DESCRIPTOR iface = FindStreamingInterface(configuration, m_InterfaceNumber, AlternateSetting);
    PUSB_ENDPOINT_DESCRIPTOR endpoint = iface ? NextEndpointDescriptor(configuration, iface, FALSE) : NULL;
    if (endpoint && Format->Format.nBlockAlign != 0) {
        frames = endpoint->wMaxPacketSize / Format->Format.nBlockAlign;
    }

    device->Release();
    return frames;
}

//
// Builds the resources for the client's format. Everything is worked out and checked first;
// nothing of the stream changes until it has moved from state 0 to 1, so a stream that already
// has resources keeps them untouched. Values that the device's descriptors or the client give
// and that the stream cannot size are refused before any division.
//
NTSTATUS CUsbAudioStream::BuildResources(PCyclicClientRecord Client, PULONG CurrentFrame, ULONG RingTag)
{
    PAGED_CODE();

    if (!Client || !CurrentFrame) {
        return STATUS_INVALID_PARAMETER;
    }

    WAVEFORMATEXTENSIBLE format;
    RtlCopyMemory(&format, &Client->Format, sizeof(format));
    NTSTATUS status = MatchFormat(&format.Format);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ULONG alternateSetting;
    status = FindAlternateSetting(&format, &alternateSetting);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    ULONG milliseconds = Client->MillisecondsPerTransfer;
    ULONG transfers = Client->TransfersInFlight;
    if (milliseconds == 0 || transfers == 0 || transfers > USB_STREAM_TRANSFER_SLOTS) {
        return STATUS_INVALID_PARAMETER;
    }
    if (m_Capture && (ULONGLONG)milliseconds * transfers < CAPTURE_QUEUED_MILLISECONDS) {
        transfers = CAPTURE_QUEUED_MILLISECONDS / milliseconds +
                    ((CAPTURE_QUEUED_MILLISECONDS % milliseconds) ? 1 : 0);
    }

    ULONG packetsPerMillisecond = GetPacketsPerMillisecond(alternateSetting);
    ULONG blockAlign = format.Format.nBlockAlign;
    ULONG rate = format.Format.nSamplesPerSec;
    ULONGLONG packets = (ULONGLONG)packetsPerMillisecond * milliseconds;
    if (packetsPerMillisecond == 0 || blockAlign == 0 || packets > MAX_PACKETS_PER_TRANSFER) {
        return STATUS_INVALID_PARAMETER;
    }

    ULONG framesPerPacket;
    ULONGLONG dataBytes;
    ULONGLONG ringBytes = 0;
    if (m_Capture) {
        framesPerPacket = GetMaxPacketFrames(alternateSetting, &format);
        dataBytes = (ULONGLONG)blockAlign * packets * framesPerPacket;
        ringBytes = format.Format.nAvgBytesPerSec / CAPTURE_RING_DIVISOR;
        if (ringBytes % blockAlign) {
            ringBytes += blockAlign - ringBytes % blockAlign;
        }
        if (framesPerPacket == 0 || ringBytes == 0) {
            return STATUS_INVALID_PARAMETER;
        }
    } else {
        framesPerPacket = rate / (packetsPerMillisecond * 1000);
        dataBytes = ((ULONGLONG)(rate / 1000) / packetsPerMillisecond + 1) * blockAlign * packets;
    }
    if (dataBytes > MAXULONG || ringBytes > MAXULONG) {
        return STATUS_INVALID_PARAMETER;
    }

    LONG previous = InterlockedExchange(&m_StreamState, USB_STREAM_STATE_ALLOCATED);
    if (previous != USB_STREAM_STATE_IDLE) {
        InterlockedExchange(&m_StreamState, previous);
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    m_MillisecondsPerTransfer = milliseconds;
    m_TransfersInFlight = transfers;
    if (m_Capture) {
        // The client learns how many transfers the stream keeps queued for it.
        Client->TransfersInFlight = transfers;
    }
    m_RingSize = (ULONG)ringBytes;
    m_PacketsPerMillisecond = packetsPerMillisecond;
    m_FramesPerPacket = framesPerPacket;

    ExInitializeNPagedLookasideList(&m_UrbLookaside, NULL, NULL, POOL_NX_ALLOCATION,
                                    (SIZE_T)ISOCH_URB_BYTES(packets), USB_STREAM_URB_TAG, 0);
    ExInitializeNPagedLookasideList(&m_DataLookaside, NULL, NULL, POOL_NX_ALLOCATION,
                                    (SIZE_T)dataBytes, USB_STREAM_URB_TAG, 0);
    ExInitializeNPagedLookasideList(&m_TransferLookaside, NULL, NULL, POOL_NX_ALLOCATION,
                                    sizeof(UsbTransfer), USB_STREAM_URB_TAG, 0);
    m_LookasideListsInitialized = TRUE;

    for (ULONG slot = 0; slot < USB_STREAM_TRANSFER_SLOTS; slot++) {
        PUsbTransfer transfer;
        status = AllocateTransfer(&transfer);
        if (!NT_SUCCESS(status)) {
            goto Undo;
        }
        transfer->Slot = slot;
        m_FreeSlots[slot] = transfer;
    }

    if (m_Capture) {
        m_CaptureRing = (PUCHAR)ExAllocatePoolWithTag(NonPagedPoolNx, m_RingSize, RingTag);
        if (!m_CaptureRing) {
            status = STATUS_INSUFFICIENT_RESOURCES;
            goto Undo;
        }
        RtlZeroMemory(m_CaptureRing, m_RingSize);
    }

    status = PrepareSelection(Client);
    if (!NT_SUCCESS(status)) {
        goto Undo;
    }

    status = SelectAlternateSetting(alternateSetting, Client);
    if (!NT_SUCCESS(status)) {
        goto Undo;
    }

    m_RingReadPosition = 0;
    m_RingWritePosition = 0;
    InterlockedExchange(&m_OutstandingTransfers, 0);
    RtlCopyMemory(&m_ResourceFormat, &Client->Format, sizeof(m_ResourceFormat));
    *CurrentFrame = GetCurrentFrame();
    return STATUS_SUCCESS;

Undo:
    // A selection that took effect before it failed (the sampling-frequency request of a capture
    // stream) leaves the interface streaming: it goes back to alternate setting 0, which also
    // takes it off the device's active streams.
    if (m_InterfaceInformation) {
        SelectAlternateSetting(0, NULL);
        FreeInterfaceInformation();
    }
    FreeRing();
    FreeTransfers();
    DeleteLookasideLists();
    InterlockedExchange(&m_StreamState, USB_STREAM_STATE_IDLE);
    return status;
}

NTSTATUS CUsbAudioStream::PrepareSelection(PCyclicClientRecord Client)
{
    PAGED_CODE();
    UNREFERENCED_PARAMETER(Client);

    return STATUS_SUCCESS;
}

//
// Back to alternate setting 0 and state 0. A failed return to alternate setting 0 is reported
// only while the device is believed present.
//
STDMETHODIMP_(NTSTATUS) CUsbAudioStream::FreeResources()
{
    PAGED_CODE();

    if (m_StreamState != USB_STREAM_STATE_ALLOCATED) {
        return STATUS_INVALID_PARAMETER;
    }

    NTSTATUS selectStatus = SelectAlternateSetting(0, NULL);
    FreeTransfers();
    InterlockedExchange(&m_StreamState, USB_STREAM_STATE_IDLE);
    DeleteLookasideLists();
    FreeRing();
    FreeInterfaceInformation();

    if (!NT_SUCCESS(selectStatus) && !m_DeviceGone) {
        return selectStatus;
    }
    return STATUS_SUCCESS;
}

//
// Every idle transfer goes back to the lookaside lists. Outside state 2 no transfer is busy.
//
STDMETHODIMP_(NTSTATUS) CUsbAudioStream::FreeTransfers()
{
    for (ULONG slot = 0; slot < USB_STREAM_TRANSFER_SLOTS; slot++) {
        if (m_FreeSlots[slot]) {
            RecycleTransfer(m_FreeSlots[slot]);
            m_FreeSlots[slot] = NULL;
        }
    }
    return STATUS_SUCCESS;
}

VOID CUsbAudioStream::DeleteLookasideLists()
{
    if (m_LookasideListsInitialized) {
        ExDeleteNPagedLookasideList(&m_UrbLookaside);
        ExDeleteNPagedLookasideList(&m_DataLookaside);
        ExDeleteNPagedLookasideList(&m_TransferLookaside);
        m_LookasideListsInitialized = FALSE;
    }
}

VOID CUsbAudioStream::FreeRing()
{
    if (m_CaptureRing) {
        ExFreePool(m_CaptureRing);
        m_CaptureRing = NULL;
    }
}

VOID CUsbAudioStream::FreeInterfaceInformation()
{
    if (m_InterfaceInformation) {
        ExFreePoolWithTag(m_InterfaceInformation, USB_STREAM_URB_TAG);
        m_InterfaceInformation = NULL;
    }
}
