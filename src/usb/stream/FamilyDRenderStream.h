//
// FamilyDRenderStream.h
//
// CFamilyDRenderStream: the render stream of family-D devices. The host side works in up to
// eight channels (so that the family's effect nodes can turn 7.1 into headphone stereo), while
// the device takes stereo: after the processing chain the stream runs its peak limiter over the
// block and sends only the first two channels of every frame. Packet sizes, offsets and the
// transfer's length shrink by half the channel count; the position the clients hear of stays in
// their own terms.
//
#pragma once

#include "usb/stream/UsbAudioStream.h"

class CFamilyDRenderStream : public CUac1RenderStream
{
public:
    CFamilyDRenderStream(PUNKNOWN UnknownOuter, ULONG InterfaceNumber, ULONG TerminalLink);

    // Only PCM of an even channel count from two to eight, in 16-, 24- or 32-bit containers, can
    // be packed: any other format is refused before anything changes.
    STDMETHODIMP_(NTSTATUS) AllocateResources(PCyclicClientRecord Client, PULONG CurrentFrame);
    STDMETHODIMP_(NTSTATUS) OnTransferComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUsbTransfer Transfer);

    // Whether the stream can pack a format into stereo.
    static BOOLEAN CanPackFormat(const WAVEFORMATEXTENSIBLE *Format);

protected:
    // Every format of the stream has eight channels: the stream offers them whatever kind of
    // terminal it plays to, headphones too.
    CSimpleList *CurrentFormatList() override;

    NTSTATUS PrepareTransfer(PUsbTransfer Transfer);

    // The peak limiter over the block the chain ran over, chunk by chunk, under the list lock.
    VOID LimitBlock(PUCHAR Block, ULONG Bytes);
    // The first two samples of each frame of the transfer, packed in place, and the request's
    // sizes divided by half the channel count.
    VOID PackTransfer(PUsbTransfer Transfer);
    // Half the channel count of the resources' format: what packing divides the sizes by.
    ULONG PackingDivisor() const;
};

typedef CFamilyDRenderStream *PCFAMILYDRENDERSTREAM;
