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
#include "dsp/WideState.h"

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
// code's floating-point mode without denormals-are-zero, restored on the way out, and inside one
// save of its extended register state for the whole block (without it the block stays as it is).
//
VOID CFamilyDRenderStream::LimitBlock(PUCHAR Block, ULONG Bytes)
{
    ULONG blockAlign = m_CurrentWaveFormat.Format.nBlockAlign;
    if (!m_PeakLimiter || !Block || blockAlign == 0 || StreamFormatTag(&m_CurrentWaveFormat) != WAVE_FORMAT_PCM) {
        return;
    }

    CDspFpMode fpMode(FALSE);
    CDspWideState wideState;
    KeAcquireSpinLockAtDpcLevel(&m_ListLock);
    if (NT_SUCCESS(wideState.Status()) && CanConvertCurrentFormat()) {
        ULONG frames = Bytes / blockAlign;
        for (PUCHAR chunk = Block; frames != 0;) {
            ULONG n = (frames < MAX_SOFTWARE_DSP_PROCESS_FRAMES) ? frames : MAX_SOFTWARE_DSP_PROCESS_FRAMES;
            PcmToFloatPlanes(chunk, n);
            m_PeakLimiter->ProcessSaved(m_Planes, n, wideState.Saved());
            FloatPlanesToPcm(chunk, n);
            chunk += n * blockAlign;
            frames -= n;
        }
    }
    KeReleaseSpinLockFromDpcLevel(&m_ListLock);
}

//
// Frame i's first two samples (its pair) move to stereo position i, in place, in one forward
// pass. Every routine below reads the frames in order and stores pairs only once their frames
// have been read, so a store issued when frames 0 to j have been read is safe if it ends at or
// before (j + 1) * BlockAlign, where the first frame still to read starts. For four channels or
// more a frame is at least twice its pair, which keeps every store below that bound:
// - 16 bits: the pairs of frames f to f + n - 1 (n = 2 or 4) go out in one store of 4n bytes
//   once those frames are read; it ends at 4(f + n), and frame f + n starts at >= 8(f + n).
// - 24 bits: the pairs of frames f and f + 1 go out in one 16-byte store once both are read,
//   ending at 6f + 16 while frame f + 2 starts at >= 12f + 24; any other pair goes out alone in
//   an 8-byte store once its frame is read, ending at 6f + 8 below frame f + 1's >= 12f + 12.
//   The bytes these stores write past their pairs are written again by the next pair's store,
//   which comes later, or lie past the packed data and inside the transfer.
// - 32 bits: one 8-byte store per pair, ending at 8f + 8, below frame f + 1's >= 16f + 16.
// No read leaves its frame (at least 8, 12 or 16 bytes). Frame 0 is already in place, and two
// channels need no move.
//
static FORCEINLINE ULONG64 Load64(const UCHAR *Source)
{
    ULONG64 value;
    RtlCopyMemory(&value, Source, sizeof(value));
    return value;
}

static FORCEINLINE ULONG Load32(const UCHAR *Source)
{
    ULONG value;
    RtlCopyMemory(&value, Source, sizeof(value));
    return value;
}

static FORCEINLINE VOID Store64(PUCHAR Destination, ULONG64 Value)
{
    RtlCopyMemory(Destination, &Value, sizeof(Value));
}

static FORCEINLINE __m128i LoadLow64(const UCHAR *Source)
{
    return _mm_loadl_epi64((const __m128i *)Source);
}

// The 16-bit pairs of a frame and the next one, joined in a general register.
template <ULONG BlockAlign>
static FORCEINLINE ULONG64 TwoPairs4(const UCHAR *Source)
{
    return (ULONG64)Load32(Source) | ((ULONG64)Load32(Source + BlockAlign) << 32);
}

// The 16-bit pairs of four frames, gathered in a vector register.
template <ULONG BlockAlign>
static FORCEINLINE __m128i FourPairs4(const UCHAR *Source)
{
    __m128i f0 = _mm_cvtsi32_si128((int)Load32(Source));
    __m128i f1 = _mm_cvtsi32_si128((int)Load32(Source + BlockAlign));
    __m128i f2 = _mm_cvtsi32_si128((int)Load32(Source + 2 * BlockAlign));
    __m128i f3 = _mm_cvtsi32_si128((int)Load32(Source + 3 * BlockAlign));
    return _mm_unpacklo_epi64(_mm_unpacklo_epi32(f0, f1), _mm_unpacklo_epi32(f2, f3));
}

//
// 16-bit pairs, sixteen frames a step. The pass is bound by its loads and stores: a gather in a
// vector register needs one store per four frames, but the vector unit loads only two values a
// cycle; pairs joined in general registers load faster but need a store per two frames. Half
// the frames go each way, so that both kinds of work overlap. Each store follows the reads of
// the frames after it, which keeps the loads ahead and gives the compiler no run of adjacent
// 8-byte stores to merge back into vector gathers.
//
template <ULONG BlockAlign>
static VOID PackPairs4(PUCHAR Data, ULONG Frames)
{
    const UCHAR *source = Data;
    PUCHAR destination = Data;
    ULONG groups = Frames / 16;
    for (ULONG i = 0; i < groups; i++) {
        __m128i pairs0to3 = FourPairs4<BlockAlign>(source);
        ULONG64 pairs4and5 = TwoPairs4<BlockAlign>(source + 4 * BlockAlign);
        _mm_storeu_si128((__m128i *)destination, pairs0to3);
        ULONG64 pairs6and7 = TwoPairs4<BlockAlign>(source + 6 * BlockAlign);
        Store64(destination + 16, pairs4and5);
        __m128i pairs8to11 = FourPairs4<BlockAlign>(source + 8 * BlockAlign);
        Store64(destination + 24, pairs6and7);
        ULONG64 pairs12and13 = TwoPairs4<BlockAlign>(source + 12 * BlockAlign);
        _mm_storeu_si128((__m128i *)(destination + 32), pairs8to11);
        ULONG64 pairs14and15 = TwoPairs4<BlockAlign>(source + 14 * BlockAlign);
        Store64(destination + 48, pairs12and13);
        Store64(destination + 56, pairs14and15);
        source += 16 * BlockAlign;
        destination += 64;
    }
    for (ULONG i = groups * 16; i < Frames; i++) {
        RtlMoveMemory(Data + i * 4, Data + i * BlockAlign, 4);
    }
}

//
// 24-bit pairs of four frames: the first two joined in a vector register (the first cut to its
// six bytes, the second shifted up to meet it) into one 16-byte store, the other two one 8-byte
// store each. Stores bound this pass: three where four 8-byte stores six bytes apart were, and
// fewer of them straddle cache lines.
//
template <ULONG BlockAlign>
static FORCEINLINE VOID PackFourPairs6(const UCHAR *Source, PUCHAR Destination, __m128i FirstPair)
{
    __m128i pair0 = _mm_and_si128(LoadLow64(Source), FirstPair);
    __m128i pair1 = _mm_slli_si128(LoadLow64(Source + BlockAlign), 6);
    ULONG64 pair2 = Load64(Source + 2 * BlockAlign);
    _mm_storeu_si128((__m128i *)Destination, _mm_or_si128(pair0, pair1));
    ULONG64 pair3 = Load64(Source + 3 * BlockAlign);
    Store64(Destination + 12, pair2);
    Store64(Destination + 18, pair3);
}

// 24-bit pairs, sixteen frames a step.
template <ULONG BlockAlign>
static VOID PackPairs6(PUCHAR Data, ULONG Frames)
{
    const __m128i firstPair = _mm_set_epi32(0, 0, 0x0000FFFF, -1);
    const UCHAR *source = Data;
    PUCHAR destination = Data;
    ULONG groups = Frames / 16;
    for (ULONG i = 0; i < groups; i++) {
        PackFourPairs6<BlockAlign>(source, destination, firstPair);
        PackFourPairs6<BlockAlign>(source + 4 * BlockAlign, destination + 24, firstPair);
        PackFourPairs6<BlockAlign>(source + 8 * BlockAlign, destination + 48, firstPair);
        PackFourPairs6<BlockAlign>(source + 12 * BlockAlign, destination + 72, firstPair);
        source += 16 * BlockAlign;
        destination += 96;
    }
    for (ULONG i = groups * 16; i < Frames; i++) {
        Store64(Data + i * 6, Load64(Data + i * BlockAlign));
    }
}

// 32-bit pairs: each moved with one 8-byte load and store, four frames a step.
template <ULONG BlockAlign>
static VOID PackPairs8(PUCHAR Data, ULONG Frames)
{
    const UCHAR *source = Data;
    PUCHAR destination = Data;
    ULONG groups = Frames / 4;
    for (ULONG i = 0; i < groups; i++) {
        ULONG64 pair0 = Load64(source);
        ULONG64 pair1 = Load64(source + BlockAlign);
        Store64(destination, pair0);
        Store64(destination + 8, pair1);
        ULONG64 pair2 = Load64(source + 2 * BlockAlign);
        ULONG64 pair3 = Load64(source + 3 * BlockAlign);
        Store64(destination + 16, pair2);
        Store64(destination + 24, pair3);
        source += 4 * BlockAlign;
        destination += 32;
    }
    for (ULONG i = groups * 4; i < Frames; i++) {
        Store64(Data + i * 8, Load64(Data + i * BlockAlign));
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

//
// One transfer of a given layout: the frame size and the divisor are constants, so the frame
// count and the sizes come from multiplications and shifts, and the strides fold into the
// addressing.
//
template <ULONG SampleBytes, ULONG Channels>
static VOID PackTransferOf(PUsbTransfer Transfer)
{
    const ULONG blockAlign = SampleBytes * Channels;
    PUCHAR data = (PUCHAR)Transfer->Data;

    // Whole frames only; the request's sizes below are whole frames as well.
    ULONG frames = Transfer->Bytes / blockAlign;
    if (SampleBytes == 2) {
        PackPairs4<blockAlign>(data, frames);
    } else if (SampleBytes == 3) {
        PackPairs6<blockAlign>(data, frames);
    } else {
        PackPairs8<blockAlign>(data, frames);
    }
    DivideRequestSizes(Transfer, Channels / FAMILY_D_PACKED_CHANNELS);
}

typedef VOID (*PPACK_TRANSFER_ROUTINE)(PUsbTransfer Transfer);

// By the sample's size (2, 3 or 4 bytes), then by the channel count (4, 6 or 8).
static const PPACK_TRANSFER_ROUTINE g_PackTransferRoutines[3][3] = {
    {PackTransferOf<2, 4>, PackTransferOf<2, 6>, PackTransferOf<2, 8>},
    {PackTransferOf<3, 4>, PackTransferOf<3, 6>, PackTransferOf<3, 8>},
    {PackTransferOf<4, 4>, PackTransferOf<4, 6>, PackTransferOf<4, 8>},
};

VOID CFamilyDRenderStream::PackTransfer(PUsbTransfer Transfer)
{
    ULONG channels = m_ResourceFormat.Format.nChannels;
    ULONG blockAlign = m_ResourceFormat.Format.nBlockAlign;

    // Two channels need no packing; a layout CanPackFormat refuses is never packed.
    if (channels <= FAMILY_D_PACKED_CHANNELS || channels > FAMILY_D_MAX_CHANNELS || (channels % 2) != 0) {
        return;
    }
    ULONG sampleBytes;
    if (blockAlign == channels * 2) {
        sampleBytes = 2;
    } else if (blockAlign == channels * 3) {
        sampleBytes = 3;
    } else if (blockAlign == channels * 4) {
        sampleBytes = 4;
    } else {
        return;
    }
    g_PackTransferRoutines[sampleBytes - 2][channels / 2 - 2](Transfer);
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
