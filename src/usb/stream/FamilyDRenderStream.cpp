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

#include <intrin.h>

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
// Frame i's first two samples move to stereo position i, in place. For four channels or more a
// frame is at least twice its stereo pair, so everything written for frames up to i lies before
// the source of frame i + 1: a forward pass that reads a group of frames before it writes their
// pairs never overwrites a sample it has still to read. Frame 0 is already in place, and two
// channels need no move.
//
static inline ULONG64 Load64(const UCHAR *Source)
{
    ULONG64 value;
    RtlCopyMemory(&value, Source, sizeof(value));
    return value;
}

static inline VOID Store64(PUCHAR Destination, ULONG64 Value)
{
    RtlCopyMemory(Destination, &Value, sizeof(Value));
}

static inline __m128i Load32(const UCHAR *Source)
{
    ULONG value;
    RtlCopyMemory(&value, Source, sizeof(value));
    return _mm_cvtsi32_si128((int)value);
}

static FORCEINLINE __m128i GatherPairs4(const UCHAR *Source, ULONG BlockAlign)
{
    __m128i f0 = Load32(Source);
    __m128i f1 = Load32(Source + BlockAlign);
    __m128i f2 = Load32(Source + 2 * BlockAlign);
    __m128i f3 = Load32(Source + 3 * BlockAlign);
    return _mm_unpacklo_epi64(_mm_unpacklo_epi32(f0, f1), _mm_unpacklo_epi32(f2, f3));
}

// 16-bit pairs: the pairs of eight frames gathered into two 16-byte stores, all read before
// either is written.
static VOID PackPairs4(PUCHAR Data, ULONG Frames, ULONG BlockAlign)
{
    const UCHAR *source = Data;
    PUCHAR destination = Data;
    ULONG groups = Frames / 8;
    for (ULONG i = 0; i < groups; i++) {
        __m128i low = GatherPairs4(source, BlockAlign);
        __m128i high = GatherPairs4(source + 4 * BlockAlign, BlockAlign);
        _mm_storeu_si128((__m128i *)destination, low);
        _mm_storeu_si128((__m128i *)(destination + 16), high);
        source += 8 * BlockAlign;
        destination += 32;
    }
    for (ULONG i = groups * 8; i < Frames; i++) {
        RtlMoveMemory(Data + i * 4, Data + i * BlockAlign, 4);
    }
}

// 24- and 32-bit pairs: each pair moved with one 8-byte load and store, four frames a step.
// For 24 bits the store's two extra bytes land where the next pair goes (or past the packed data)
// and lie before any unread source, and the load stays inside its frame of at least twelve bytes.
template <ULONG PairBytes>
static VOID PackPairs8Byte(PUCHAR Data, ULONG Frames, ULONG BlockAlign)
{
    const UCHAR *source = Data;
    PUCHAR destination = Data;
    ULONG groups = Frames / 4;
    for (ULONG i = 0; i < groups; i++) {
        ULONG64 f0 = Load64(source);
        ULONG64 f1 = Load64(source + BlockAlign);
        Store64(destination, f0);
        Store64(destination + PairBytes, f1);
        ULONG64 f2 = Load64(source + 2 * BlockAlign);
        ULONG64 f3 = Load64(source + 3 * BlockAlign);
        Store64(destination + 2 * PairBytes, f2);
        Store64(destination + 3 * PairBytes, f3);
        source += 4 * BlockAlign;
        destination += 4 * PairBytes;
    }
    for (ULONG i = groups * 4; i < Frames; i++) {
        Store64(Data + i * PairBytes, Load64(Data + i * BlockAlign));
    }
}

static FORCEINLINE VOID DivideRequestSizes(PUsbTransfer Transfer, ULONG Divisor)
{
    struct _URB_ISOCH_TRANSFER *request = &Transfer->Urb->UrbIsochronousTransfer;
    Transfer->Bytes /= Divisor;
    request->TransferBufferLength /= Divisor;
    for (ULONG i = 0; i < request->NumberOfPackets; i++) {
        request->IsoPacket[i].Offset /= Divisor;
        request->IsoPacket[i].Length /= Divisor;
    }
}

VOID CFamilyDRenderStream::PackTransfer(PUsbTransfer Transfer)
{
    ULONG divisor = PackingDivisor();
    ULONG blockAlign = m_ResourceFormat.Format.nBlockAlign;
    if (divisor <= 1 || blockAlign == 0) {
        return;
    }

    // Whole frames only; the request's sizes below are whole frames as well.
    ULONG frames = Transfer->Bytes / blockAlign;
    PUCHAR data = (PUCHAR)Transfer->Data;
    ULONG channels = m_ResourceFormat.Format.nChannels;
    if (blockAlign == channels * 2) {
        PackPairs4(data, frames, blockAlign);
    } else if (blockAlign == channels * 3) {
        PackPairs8Byte<6>(data, frames, blockAlign);
    } else if (blockAlign == channels * 4) {
        PackPairs8Byte<8>(data, frames, blockAlign);
    }

    // The divisor is 2, 3 or 4 (four, six or eight channels): constant divisions.
    switch (divisor) {
    case 2:
        DivideRequestSizes(Transfer, 2);
        break;
    case 3:
        DivideRequestSizes(Transfer, 3);
        break;
    case 4:
        DivideRequestSizes(Transfer, 4);
        break;
    default:
        DivideRequestSizes(Transfer, divisor);
        break;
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
