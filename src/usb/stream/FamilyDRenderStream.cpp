//
// FamilyDRenderStream.cpp
//
// The family-D render transfers: class 1.0 packet sizing on all channels, the clients' fill and
// the processing chain, then the stream's limiter and the packing to stereo. Everything runs
// under the submit lock at DISPATCH_LEVEL and allocates nothing.
//
// Lock order: the submit lock, then the engine's list lock. The limiter takes the list lock that
// ProcessBuffer has just released, so that the limiter and the chain, which share the engine's
// planes and scratch buffer, never run at the same time on one stream.
//

#include "usb/stream/FamilyDRenderStream.h"
#include "dsp/FpMode.h"

#define FAMILY_D_MAX_CHANNELS 8
#define FAMILY_D_PACKED_CHANNELS 2

CFamilyDRenderStream::CFamilyDRenderStream(PUNKNOWN UnknownOuter, ULONG InterfaceNumber, ULONG TerminalLink)
    : CUac1RenderStream(UnknownOuter, InterfaceNumber, TerminalLink)
{
    PAGED_CODE();
}

//
// PCM, two to eight channels in pairs, each sample in 2, 3 or 4 bytes. An odd count would leave
// stale bytes behind the packed ones, a single channel divides by zero, and a bitstream (AC-3 in
// eight-channel framing) would be cut to a quarter and run through the limiter as if it were PCM.
//
BOOLEAN CFamilyDRenderStream::CanPackFormat(const WAVEFORMATEXTENSIBLE *Format)
{
    if (!Format || StreamFormatTag(Format) != WAVE_FORMAT_PCM) {
        return FALSE;
    }
    ULONG channels = Format->Format.nChannels;
    if (channels < FAMILY_D_PACKED_CHANNELS || channels > FAMILY_D_MAX_CHANNELS || (channels % 2) != 0) {
        return FALSE;
    }
    ULONG blockAlign = Format->Format.nBlockAlign;
    return blockAlign == channels * 2 || blockAlign == channels * 3 || blockAlign == channels * 4;
}

STDMETHODIMP_(NTSTATUS) CFamilyDRenderStream::AllocateResources(PCyclicClientRecord Client, PULONG CurrentFrame)
{
    PAGED_CODE();

    if (!Client || !CanPackFormat(&Client->Format)) {
        return STATUS_INVALID_PARAMETER;
    }
    return CUac1RenderStream::AllocateResources(Client, CurrentFrame);
}

CSimpleList *CFamilyDRenderStream::CurrentFormatList()
{
    PAGED_CODE();

    return m_Formats;
}

ULONG CFamilyDRenderStream::PackingDivisor() const
{
    return m_ResourceFormat.Format.nChannels / FAMILY_D_PACKED_CHANNELS;
}

NTSTATUS CFamilyDRenderStream::PrepareTransfer(PUsbTransfer Transfer)
{
    ULONG packets = m_PacketsPerMillisecond * m_MillisecondsPerTransfer;
    InitializeIsochRequest(Transfer, packets, 0);
    ULONG bytes = SizePackets(Transfer, packets);
    Transfer->Urb->UrbIsochronousTransfer.TransferBufferLength = bytes;

    PVOID block;
    ULONG blockBytes;
    FillRenderTransfer(Transfer, bytes, &block, &blockBytes);
    LimitBlock((PUCHAR)block, blockBytes);
    PackTransfer(Transfer);
    return STATUS_SUCCESS;
}

//
// Only with a limiter, and only while the current format converts to planes; in the signal
// code's floating-point mode without denormals-are-zero, restored on the way out.
//
VOID CFamilyDRenderStream::LimitBlock(PUCHAR Block, ULONG Bytes)
{
    ULONG blockAlign = m_CurrentWaveFormat.Format.nBlockAlign;
    if (!m_PeakLimiter || !Block || blockAlign == 0 || StreamFormatTag(&m_CurrentWaveFormat) != WAVE_FORMAT_PCM) {
        return;
    }

    CDspFpMode fpMode(FALSE);
    KeAcquireSpinLockAtDpcLevel(&m_ListLock);
    if (CanConvertCurrentFormat()) {
        ULONG frames = Bytes / blockAlign;
        for (PUCHAR chunk = Block; frames != 0;) {
            ULONG n = (frames < MAX_SOFTWARE_DSP_PROCESS_FRAMES) ? frames : MAX_SOFTWARE_DSP_PROCESS_FRAMES;
            PcmToFloatPlanes(chunk, n);
            m_PeakLimiter->Process(m_Planes, n);
            FloatPlanesToPcm(chunk, n);
            chunk += n * blockAlign;
            frames -= n;
        }
    }
    KeReleaseSpinLockFromDpcLevel(&m_ListLock);
}

//
// Frame i's first two samples move to stereo position i. For four channels or more a frame is
// at least twice its stereo pair, so the destination never reaches the source of a later frame
// and a forward copy is safe; frame 0 is already in place. Two channels need no move.
//
template <ULONG PairBytes>
static VOID PackFrames(PUCHAR Data, ULONG Frames, ULONG BlockAlign)
{
    for (ULONG i = 1; i < Frames; i++) {
        RtlCopyMemory(Data + i * PairBytes, Data + i * BlockAlign, PairBytes);
    }
}

VOID CFamilyDRenderStream::PackTransfer(PUsbTransfer Transfer)
{
    ULONG divisor = PackingDivisor();
    ULONG blockAlign = m_ResourceFormat.Format.nBlockAlign;
    if (divisor <= 1 || blockAlign == 0) {
        return;
    }

    struct _URB_ISOCH_TRANSFER *request = &Transfer->Urb->UrbIsochronousTransfer;
    ULONG bytes = Transfer->Bytes;
    ULONG frames = bytes / blockAlign;
    PUCHAR data = (PUCHAR)Transfer->Data;
    switch (blockAlign / m_ResourceFormat.Format.nChannels) {
    case 2:
        PackFrames<4>(data, frames, blockAlign);
        break;
    case 3:
        PackFrames<6>(data, frames, blockAlign);
        break;
    case 4:
        PackFrames<8>(data, frames, blockAlign);
        break;
    default:
        break;
    }

    Transfer->Bytes = bytes / divisor;
    request->TransferBufferLength = bytes / divisor;
    for (ULONG i = 0; i < request->NumberOfPackets; i++) {
        request->IsoPacket[i].Offset /= divisor;
        request->IsoPacket[i].Length /= divisor;
    }
}

//
// The class 1.0 render completion; the position is reported in the clients' terms, before the
// packing divided it.
//
STDMETHODIMP_(NTSTATUS) CFamilyDRenderStream::OnTransferComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp,
                                                                 PUsbTransfer Transfer)
{
    UNREFERENCED_PARAMETER(DeviceObject);

    ULONG divisor = PackingDivisor();
    CompleteRenderTransfer(Irp, Transfer, TRUE, divisor ? divisor : 1);
    return STATUS_MORE_PROCESSING_REQUIRED;
}
