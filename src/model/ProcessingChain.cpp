//
// ProcessingChain.cpp
//
// The processing chain of a stream engine. A PCM block is converted, at most 512 frames at a
// time, into per-channel float planes (full scale 1.0), passed through processor lists A, B and
// C, and converted back into the same buffer; a block of any other format reaches list A as it
// is. Nothing here allocates: the scratch buffer and the planes belong to the engine.
//

#include "model/StreamEngine.h"
#include "dsp/FpMode.h"
#include "dsp/WideState.h"
#include <ipps.h>

#define SCRATCH_BUFFER_BYTES (16 * 1024)
#define PLANE_BYTES (MAX_SOFTWARE_DSP_PROCESS_FRAMES * sizeof(FLOAT))

C_ASSERT(SCRATCH_BUFFER_BYTES >= MAX_SOFTWARE_DSP_PROCESS_FRAMES * MAX_SOFTWARE_DSP_PROCESS_CHANNELS * sizeof(FLOAT));

// Integer full scale of each sample size, as the power of two the conversions scale by.
#define PCM16_SCALE_SHIFT 15
#define PCM24_SCALE_SHIFT 23
#define PCM32_SCALE_SHIFT 31

//
// Allocates whatever is still missing of the scratch buffer, the plane array and its planes.
// What was allocated stays when a later allocation fails. The buffers the conversions work on
// start on cache lines, so that their vectors do not straddle two.
//
NTSTATUS CStreamEngine::AllocateBuffers()
{
    if (!m_ScratchBuffer) {
        m_ScratchBuffer =
            (PUCHAR)ExAllocatePoolWithTag(NonPagedPoolNxCacheAligned, SCRATCH_BUFFER_BYTES, STREAM_ENGINE_POOL_TAG);
    }
    if (!m_Planes) {
        m_Planes = (PFLOAT *)ExAllocatePoolWithTag(NonPagedPoolNx, MAX_SOFTWARE_DSP_PROCESS_CHANNELS * sizeof(PFLOAT),
                                                  STREAM_ENGINE_POOL_TAG);
        if (m_Planes) {
            RtlZeroMemory(m_Planes, MAX_SOFTWARE_DSP_PROCESS_CHANNELS * sizeof(PFLOAT));
        }
    }
    if (!m_Planes) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    ULONG planes = 0;
    for (ULONG channel = 0; channel < MAX_SOFTWARE_DSP_PROCESS_CHANNELS; channel++) {
        if (!m_Planes[channel]) {
            m_Planes[channel] =
                (PFLOAT)ExAllocatePoolWithTag(NonPagedPoolNxCacheAligned, PLANE_BYTES, STREAM_ENGINE_POOL_TAG);
        }
        if (m_Planes[channel]) {
            planes++;
        }
    }
    // Every PCM block needs the scratch buffer as much as the planes. What was allocated stays
    // for the next call to complete.
    if (planes != MAX_SOFTWARE_DSP_PROCESS_CHANNELS || !m_ScratchBuffer) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    for (ULONG channel = 0; channel < MAX_SOFTWARE_DSP_PROCESS_CHANNELS; channel++) {
        m_Planes16[channel] = (PSHORT)m_ScratchBuffer + channel * MAX_SOFTWARE_DSP_PROCESS_FRAMES;
    }
    m_BuffersReady = TRUE;
    return STATUS_SUCCESS;
}

//
// The conversions handle 1 to 8 channels of tightly packed 16-bit, packed 24-bit or 32-bit
// samples. Any other PCM format would overrun the planes, the scratch buffer or the block
// itself, and is refused: the sample size the conversions take, or 0.
//
static USHORT ConvertibleBits(const WAVEFORMATEX *Format)
{
    if (Format->nChannels == 0 || Format->nChannels > MAX_SOFTWARE_DSP_PROCESS_CHANNELS) {
        return 0;
    }
    if (Format->wBitsPerSample != 16 && Format->wBitsPerSample != 24 && Format->wBitsPerSample != 32) {
        return 0;
    }
    if (Format->nBlockAlign != Format->nChannels * (Format->wBitsPerSample / 8)) {
        return 0;
    }
    return Format->wBitsPerSample;
}

//
// The format is judged here, once, rather than for every block.
//
VOID CStreamEngine::SetCurrentFormat(const WAVEFORMATEXTENSIBLE *Format)
{
    RtlCopyMemory(&m_CurrentWaveFormat, Format, sizeof(WAVEFORMATEXTENSIBLE));
    m_ConvertBits = ConvertibleBits(&m_CurrentWaveFormat.Format);
}

USHORT CStreamEngine::CurrentFormatTag()
{
    return StreamFormatTag(&m_CurrentWaveFormat);
}

//
// The current format is one the conversions take, and the engine has its buffers.
//
BOOLEAN CStreamEngine::CanConvertCurrentFormat()
{
    return m_ConvertBits != 0 && m_BuffersReady;
}

//
// Interleaved PCM samples into one float plane per channel. 16-bit samples are split into
// channels first and each channel converted into its plane, which moves fewer bytes than
// converting the interleaved samples; other sizes are converted into the scratch buffer, then
// split.
//
VOID CStreamEngine::PcmToFloatPlanes(PUCHAR Buffer, ULONG Frames)
{
    const USHORT channels = m_CurrentWaveFormat.Format.nChannels;
    int samples = (int)(Frames * channels);
    Ipp32f *scratch = (Ipp32f *)m_ScratchBuffer;

    switch (m_ConvertBits) {
    case 16:
        ippsDeinterleave_16s((const Ipp16s *)Buffer, channels, (int)Frames, m_Planes16);
        for (USHORT channel = 0; channel < channels; channel++) {
            ippsConvert_16s32f_Sfs(m_Planes16[channel], m_Planes[channel], (int)Frames, PCM16_SCALE_SHIFT);
        }
        return;
    case 24:
        ippsConvert_24s32f_Sfs(Buffer, scratch, samples, PCM24_SCALE_SHIFT);
        break;
    default:
        ippsConvert_32s32f_Sfs((const Ipp32s *)Buffer, scratch, samples, PCM32_SCALE_SHIFT);
        break;
    }
    ippsDeinterleave_32f(scratch, channels, (int)Frames, m_Planes);
}

//
// The planes back into the block: 16-bit and 32-bit samples are truncated toward zero, packed
// 24-bit samples rounded to nearest; all saturate. For 16-bit samples each plane is converted
// into the scratch buffer and the channels are then interleaved into the block; other sizes are
// interleaved into the scratch buffer, then converted.
//
VOID CStreamEngine::FloatPlanesToPcm(PUCHAR Buffer, ULONG Frames)
{
    const USHORT channels = m_CurrentWaveFormat.Format.nChannels;
    int samples = (int)(Frames * channels);
    Ipp32f *scratch = (Ipp32f *)m_ScratchBuffer;

    if (m_ConvertBits == 16) {
        for (USHORT channel = 0; channel < channels; channel++) {
            ippsConvert_32f16s_Sfs(m_Planes[channel], m_Planes16[channel], (int)Frames, ippRndZero,
                                   -PCM16_SCALE_SHIFT);
        }
        ippsInterleave_16s(m_Planes16, channels, (int)Frames, (Ipp16s *)Buffer);
        return;
    }

    ippsInterleave_32f(m_Planes, channels, (int)Frames, scratch);
    switch (m_ConvertBits) {
    case 24:
        ippsConvert_32f24s_Sfs(scratch, Buffer, samples, -PCM24_SCALE_SHIFT);
        break;
    default:
        ippsConvert_32f32s_Sfs(scratch, (Ipp32s *)Buffer, samples, ippRndZero, -PCM32_SCALE_SHIFT);
        break;
    }
}

//
// The frames in a block of the current format. A block that is not a whole number of frames is
// refused, and so is a format without a block size.
//
NTSTATUS CStreamEngine::FramesInBlock(PVOID Buffer, ULONG Bytes, PULONG Frames)
{
    ULONG blockAlign = m_CurrentWaveFormat.Format.nBlockAlign;
    if (blockAlign == 0 || (Bytes != 0 && !Buffer)) {
        return STATUS_UNSUCCESSFUL;
    }
    if (Bytes % blockAlign != 0) {
        DbgPrint("0 != lBufSize(%d) Div m_CurrentWaveFormat.Format.nBlockAlign(%d) \n", Bytes, blockAlign);
        return STATUS_UNSUCCESSFUL;
    }
    *Frames = Bytes / blockAlign;
    return STATUS_SUCCESS;
}

//
// Walks one processor list in order, through each processor's Process or, for list C, its Stop
// operation. The first failure ends the walk.
//
static NTSTATUS RunProcessors(CSimpleList *List, PWAVEFORMATEXTENSIBLE Format, PVOID Data, ULONG Frames,
                              BOOLEAN UseStop)
{
    NTSTATUS status = STATUS_SUCCESS;
    if (!List) {
        return status;
    }
    PSIMPLE_LIST_NODE position = List->GetHeadPosition();
    PVOID entry;
    while (NT_SUCCESS(status) && List->GetNext(&position, &entry)) {
        PSTREAMPROCESSOR processor = (PSTREAMPROCESSOR)entry;
        status = UseStop ? processor->Stop(Format, Data, Frames) : processor->Process(Format, Data, Frames);
    }
    return status;
}

static BOOLEAN HasProcessors(const CSimpleList *List)
{
    return List && !List->IsEmpty();
}

//
// Runs the chosen lists over a block of the current format, at most
// MAX_SOFTWARE_DSP_PROCESS_FRAMES frames at a time: a PCM chunk as float planes through lists A,
// B and C in turn, a chunk of any other format as it is through list A alone. A failing
// processor ends the call and leaves its chunk, and every chunk after it, as it was. The whole
// call runs inside one save of the signal code's extended register state, which every
// conversion and processor in it uses; without it the block is left as it was.
//
NTSTATUS CStreamEngine::RunChunks(PUCHAR Buffer, ULONG Frames, BOOLEAN RunA, BOOLEAN RunB, BOOLEAN RunC)
{
    if (Frames == 0 || (!RunA && !RunB && !RunC)) {
        return STATUS_SUCCESS;
    }
    USHORT tag = CurrentFormatTag();
    if (tag == WAVE_FORMAT_PCM && !CanConvertCurrentFormat()) {
        return STATUS_UNSUCCESSFUL;
    }

    CDspWideState wideState;
    NTSTATUS status = wideState.Status();
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ULONG blockAlign = m_CurrentWaveFormat.Format.nBlockAlign;
    for (PUCHAR chunk = Buffer; Frames != 0;) {
        ULONG n = (Frames < MAX_SOFTWARE_DSP_PROCESS_FRAMES) ? Frames : MAX_SOFTWARE_DSP_PROCESS_FRAMES;

        // The lists are walked here directly, as RunListA, RunListB and RunListC walk them.
        if (tag == WAVE_FORMAT_PCM) {
            PcmToFloatPlanes(chunk, n);
            if (RunA) {
                status = RunProcessors(m_ProcessorListA, &m_CurrentWaveFormat, m_Planes, n, FALSE);
            }
            if (NT_SUCCESS(status) && RunB) {
                status = RunProcessors(m_ProcessorListB, &m_CurrentWaveFormat, m_Planes, n, FALSE);
            }
            if (NT_SUCCESS(status) && RunC) {
                status = RunProcessors(m_ProcessorListC, &m_CurrentWaveFormat, m_Planes, n, TRUE);
            }
            if (!NT_SUCCESS(status)) {
                break;
            }
            FloatPlanesToPcm(chunk, n);
        } else if (RunA) {
            status = RunProcessors(m_ProcessorListA, &m_CurrentWaveFormat, chunk, n, FALSE);
            if (!NT_SUCCESS(status)) {
                break;
            }
        }

        chunk += n * blockAlign;
        Frames -= n;
    }
    return status;
}

//
// Runs the chain over a block of the current format. The caller is at DISPATCH_LEVEL; the list
// lock is held throughout, so no processor is removed while it runs.
//
STDMETHODIMP_(NTSTATUS) CStreamEngine::ProcessBuffer(PVOID Buffer, ULONG Bytes)
{
    ULONG frames;
    NTSTATUS status = FramesInBlock(Buffer, Bytes, &frames);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    KeAcquireSpinLockAtDpcLevel(&m_ListLock);
    status = RunChunks((PUCHAR)Buffer, frames, HasProcessors(m_ProcessorListA), HasProcessors(m_ProcessorListB),
                       HasProcessors(m_ProcessorListC));
    KeReleaseSpinLockFromDpcLevel(&m_ListLock);
    return status;
}

//
// One pass of list A over one chunk: the planes for PCM, the interleaved data otherwise.
//
STDMETHODIMP_(NTSTATUS) CStreamEngine::RunListA(PVOID Data, ULONG Frames, USHORT FormatTag)
{
    PVOID data = (FormatTag == WAVE_FORMAT_PCM) ? (PVOID)m_Planes : Data;
    return RunSaved(m_ProcessorListA, data, Frames, FALSE);
}

STDMETHODIMP_(NTSTATUS) CStreamEngine::RunListB(ULONG Frames)
{
    return RunSaved(m_ProcessorListB, m_Planes, Frames, FALSE);
}

//
// List C is driven through its processors' Stop operation, with the arguments of Process.
//
STDMETHODIMP_(NTSTATUS) CStreamEngine::RunListC(ULONG Frames)
{
    return RunSaved(m_ProcessorListC, m_Planes, Frames, TRUE);
}

//
// One list inside a save of the signal code's extended register state of its own.
//
NTSTATUS CStreamEngine::RunSaved(CSimpleList *List, PVOID Data, ULONG Frames, BOOLEAN UseStop)
{
    CDspWideState wideState;
    NTSTATUS status = wideState.Status();
    if (NT_SUCCESS(status)) {
        status = RunProcessors(List, &m_CurrentWaveFormat, Data, Frames, UseStop);
    }
    return status;
}

//
// List A alone over a whole block, without the list lock, in the signal code's floating-point
// mode (denormals flushed to zero, rounding to nearest).
//
STDMETHODIMP_(NTSTATUS) CStreamEngine::ProcessListA(PVOID Buffer, ULONG Bytes)
{
    ULONG frames;
    NTSTATUS status = FramesInBlock(Buffer, Bytes, &frames);
    if (!NT_SUCCESS(status) || !HasProcessors(m_ProcessorListA)) {
        return status;
    }

    CDspFpMode fpMode(TRUE);
    return RunChunks((PUCHAR)Buffer, frames, TRUE, FALSE, FALSE);
}

//
// List B (Process) or list C (Stop) over a whole PCM block, interleaved and uncut, under the
// list lock. Other formats pass untouched.
//
NTSTATUS CStreamEngine::RunWholeBlock(CSimpleList *List, BOOLEAN UseStop, PVOID Buffer, ULONG Bytes)
{
    ULONG frames;
    NTSTATUS status = FramesInBlock(Buffer, Bytes, &frames);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (CurrentFormatTag() != WAVE_FORMAT_PCM || !List) {
        return STATUS_SUCCESS;
    }

    KIRQL oldIrql;
    KeAcquireSpinLock(&m_ListLock, &oldIrql);
    status = RunSaved(List, Buffer, frames, UseStop);
    KeReleaseSpinLock(&m_ListLock, oldIrql);
    return status;
}

STDMETHODIMP_(NTSTATUS) CStreamEngine::ProcessListB(PVOID Buffer, ULONG Bytes)
{
    return RunWholeBlock(m_ProcessorListB, FALSE, Buffer, Bytes);
}

STDMETHODIMP_(NTSTATUS) CStreamEngine::ProcessListC(PVOID Buffer, ULONG Bytes)
{
    return RunWholeBlock(m_ProcessorListC, TRUE, Buffer, Bytes);
}
