//
// Uac1Streams.cpp
//
// The USB Audio Class 1.0 render and capture streams: their resources and their alternate
// setting selection. A device that refuses the endpoint's sampling frequency still plays, but
// cannot record.
//

#include "usb/stream/UsbAudioStream.h"

CUac1RenderStream::CUac1RenderStream(PUNKNOWN UnknownOuter, ULONG InterfaceNumber, ULONG TerminalLink)
    : CUsbAudioStream(UnknownOuter, InterfaceNumber, TerminalLink),
      m_SamplingRate(0),
      m_PacketSizeAccumulator(0)
{
    PAGED_CODE();
}

STDMETHODIMP_(NTSTATUS) CUac1RenderStream::SelectAlternateSetting(ULONG AlternateSetting, PCyclicClientRecord Client)
{
    PAGED_CODE();

    // Render passes FALSE and capture passes TRUE to the shared selection routine; that flag is
    // all that tells the two calls apart.
    return SelectStreamingSetting(AlternateSetting, Client, FALSE);
}

STDMETHODIMP_(NTSTATUS) CUac1RenderStream::AllocateResources(PCyclicClientRecord Client, PULONG CurrentFrame)
{
    PAGED_CODE();

    NTSTATUS status = BuildResources(Client, CurrentFrame, USB_STREAM_RING_TAG_UAC1);
    // The rate and accumulator are set only once the resources are built, so a failed build leaves
    // them as they were.
    if (NT_SUCCESS(status)) {
        m_SamplingRate = m_ResourceFormat.Format.nSamplesPerSec;
        // Starting at zero keeps a remainder from an earlier format out of SizePackets; otherwise
        // the first packets could carry an extra frame.
        m_PacketSizeAccumulator = 0;
    }
    return status;
}

CUac1CaptureStream::CUac1CaptureStream(PUNKNOWN UnknownOuter, ULONG InterfaceNumber, ULONG TerminalLink)
    : CUsbAudioStream(UnknownOuter, InterfaceNumber, TerminalLink),
      m_RingLock(0)
{
    PAGED_CODE();

    // The completion routine holds this lock while it hands captured data to the ring.
    KeInitializeSpinLock(&m_RingLock);
}

STDMETHODIMP_(NTSTATUS) CUac1CaptureStream::SelectAlternateSetting(ULONG AlternateSetting, PCyclicClientRecord Client)
{
    PAGED_CODE();

    return SelectStreamingSetting(AlternateSetting, Client, TRUE);
}

STDMETHODIMP_(NTSTATUS) CUac1CaptureStream::AllocateResources(PCyclicClientRecord Client, PULONG CurrentFrame)
{
    PAGED_CODE();

    // Capture keeps no rate or accumulator, because its packets are not sized from the sampling
    // rate.
    return BuildResources(Client, CurrentFrame, USB_STREAM_RING_TAG_UAC1);
}
