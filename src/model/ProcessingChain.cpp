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
// What was allocated stays when a later allocation fails.
//
NTSTATUS CStreamEngine::AllocateBuffers()
{
    if (!m_ScratchBuffer) {
        m_ScratchBuffer = (PUCHAR)ExAllocatePoolWithTag(NonPagedPoolNx, SCRATCH_BUFFER_BYTES, STREAM_ENGINE_POOL_TAG);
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
            m_Planes[channel] = (PFLOAT)ExAllocatePoolWithTag(NonPagedPoolNx, PLANE_BYTES, STREAM_ENGINE_POOL_TAG);
        }
        if (m_Planes[channel]) {
            planes++;
        }
    }
    // Every PCM block needs the scratch buffer as much as the planes. What was allocated stays
    // for the next call to complete.
    return (planes == MAX_SOFTWARE_DSP_PROCESS_CHANNELS && m_ScratchBuffer) ? STATUS_SUCCESS
                                                                            : STATUS_INSUFFICIENT_RESOURCES;
}

VOID CStreamEngine::SetCurrentFormat(const WAVEFORMATEXTENSIBLE *Format)
{
    RtlCopyMemory(&m_CurrentWaveFormat, Format, sizeof(WAVEFORMATEXTENSIBLE));
}

USHORT CStreamEngine::CurrentFormatTag()
{
    return StreamFormatTag(&m_CurrentWaveFormat);
}

//
// The conversions handle 1 to 8 channels of tightly packed 16-bit, packed 24-bit or 32-bit
// samples, and need the engine's buffers. Any other PCM format would overrun the planes, the
// scratch buffer or the block itself, and is refused.
//
BOOLEAN CStreamEngine::CanConvertCurrentFormat()
{
    const WAVEFORMATEX *format = &m_CurrentWaveFormat.Format;

    if (format->nChannels == 0 || format->nChannels > MAX_SOFTWARE_DSP_PROCESS_CHANNELS) {
        return FALSE;
    }
    if (format->wBitsPerSample != 16 && format->wBitsPerSample != 24 && format->wBitsPerSample != 32) {
        return FALSE;
    }
    if (format->nBlockAlign != format->nChannels * (format->wBitsPerSample / 8)) {
        return FALSE;
    }
    if (!m_ScratchBuffer || !m_Planes) {
        return FALSE;
    }
    for (ULONG channel = 0; channel < format->nChannels; channel++) {
        if (!m_Planes[channel]) {
            return FALSE;
        }
    }
    return TRUE;
}

//
// The scratch buffer as one plane of 16-bit samples per channel.
//
static VOID ScratchPlanes16(PUCHAR Scratch, USHORT Channels, Ipp16s **Planes)
{
    for (USHORT channel = 0; channel < Channels; channel++) {
        Planes[channel] = (Ipp16s *)Scratch + channel * MAX_SOFTWARE_DSP_PROCESS_FRAMES;
    }
}

//
// Interleaved PCM samples into one float plane per channel. 16-bit samples are split into
// channels first and each channel converted into its plane, which moves fewer bytes than
// converting the interleaved samples; other sizes are converted into the scratch buffer, then
// split.
//
VOID CStreamEngine::PcmToFloatPlanes(PUCHAR Buffer, ULONG Frames)
{
    const WAVEFORMATEX *format = &m_CurrentWaveFormat.Format;
    int samples = (int)(Frames * format->nChannels);
    Ipp32f *scratch = (Ipp32f *)m_ScratchBuffer;

    switch (format->wBitsPerSample) {
    case 16: {
        Ipp16s *planes16[MAX_SOFTWARE_DSP_PROCESS_CHANNELS];
        ScratchPlanes16(m_ScratchBuffer, format->nChannels, planes16);
        ippsDeinterleave_16s((const Ipp16s *)Buffer, format->nChannels, (int)Frames, planes16);
        for (USHORT channel = 0; channel < format->nChannels; channel++) {
            ippsConvert_16s32f_Sfs(planes16[channel], m_Planes[channel], (int)Frames, PCM16_SCALE_SHIFT);
        }
        return;
    }
    case 24:
        ippsConvert_24s32f_Sfs(Buffer, scratch, samples, PCM24_SCALE_SHIFT);
        break;
    default:
        ippsConvert_32s32f_Sfs((const Ipp32s *)Buffer, scratch, samples, PCM32_SCALE_SHIFT);
        break;
    }
    ippsDeinterleave_32f(scratch, format->nChannels, (int)Frames, m_Planes);
}

//
// The planes back into the block: 16-bit and 32-bit samples are truncated toward zero, packed
// 24-bit samples rounded to nearest; all saturate. For 16-bit samples each plane is converted
// into the scratch buffer and the channels are then interleaved into the block; other sizes are
// interleaved into the scratch buffer, then converted.
//
VOID CStreamEngine::FloatPlanesToPcm(PUCHAR Buffer, ULONG Frames)
{
    const WAVEFORMATEX *format = &m_CurrentWaveFormat.Format;
    int samples = (int)(Frames * format->nChannels);
    Ipp32f *scratch = (Ipp32f *)m_ScratchBuffer;

    if (format->wBitsPerSample == 16) {
        Ipp16s *planes16[MAX_SOFTWARE_DSP_PROCESS_CHANNELS];
        ScratchPlanes16(m_ScratchBuffer, format->nChannels, planes16);
        for (USHORT channel = 0; channel < format->nChannels; channel++) {
            ippsConvert_32f16s_Sfs(m_Planes[channel], planes16[channel], (int)Frames, ippRndZero,
                                   -PCM16_SCALE_SHIFT);
        }
        ippsInterleave_16s(planes16, format->nChannels, (int)Frames, (Ipp16s *)Buffer);
        return;
    }

    ippsInterleave_32f(m_Planes, format->nChannels, (int)Frames, scratch);
    switch (format->wBitsPerSample) {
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
// processor ends the call and leaves its chunk, and every chunk after it, as it was.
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

    NTSTATUS status = STATUS_SUCCESS;
    ULONG blockAlign = m_CurrentWaveFormat.Format.nBlockAlign;
    for (PUCHAR chunk = Buffer; Frames != 0;) {
        ULONG n = (Frames < MAX_SOFTWARE_DSP_PROCESS_FRAMES) ? Frames : MAX_SOFTWARE_DSP_PROCESS_FRAMES;

        if (tag == WAVE_FORMAT_PCM) {
            PcmToFloatPlanes(chunk, n);
            if (RunA) {
                status = RunListA(chunk, n, tag);
            }
            if (NT_SUCCESS(status) && RunB) {
                status = RunListB(n);
            }
            if (NT_SUCCESS(status) && RunC) {
                status = RunListC(n);
            }
            if (!NT_SUCCESS(status)) {
                break;
            }
            FloatPlanesToPcm(chunk, n);
        } else if (RunA) {
            status = RunListA(chunk, n, tag);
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
    return RunProcessors(m_ProcessorListA, &m_CurrentWaveFormat, data, Frames, FALSE);
}

STDMETHODIMP_(NTSTATUS) CStreamEngine::RunListB(ULONG Frames)
{
    return RunProcessors(m_ProcessorListB, &m_CurrentWaveFormat, m_Planes, Frames, FALSE);
}

//
// List C is driven through its processors' Stop operation, with the arguments of Process.
//
STDMETHODIMP_(NTSTATUS) CStreamEngine::RunListC(ULONG Frames)
{
    return RunProcessors(m_ProcessorListC, &m_CurrentWaveFormat, m_Planes, Frames, TRUE);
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
    status = RunProcessors(List, &m_CurrentWaveFormat, Buffer, frames, UseStop);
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
