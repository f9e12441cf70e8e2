//
// EffectNode.cpp: CEffectNode: the two versions of every chunk, the fade between them and what
// the node hands on.
//

#include "dsp/EffectNode.h"
#include "dsp/ChannelLayout.h"
#include "dsp/WideState.h"
#include "usb/units/UacBind.h"
#include "usb/units/UacUnit.h"

#define EFFECT_SET_PLANES   MAX_SOFTWARE_DSP_PROCESS_CHANNELS
#define EFFECT_PLANE_FRAMES MAX_SOFTWARE_DSP_PROCESS_FRAMES

CEffectNode::CEffectNode(PUNKNOWN UnknownOuter, ULONG Id)
    : CUacDspSwitchEntity(UnknownOuter, Id),
      m_BypassSet(NULL),
      m_ProcessedSet(NULL),
      m_ProcessedLimiter(NULL),
      m_BypassLimiter(NULL),
      m_Complete(FALSE),
      m_FadePosition(0),
      m_Followed(FALSE)
{
}

static VOID FreePlaneSet(_Inout_ PFLOAT **Set)
{
    if (!*Set) {
        return;
    }
    for (ULONG c = 0; c < EFFECT_SET_PLANES; c++) {
        if ((*Set)[c]) {
            ExFreePoolWithTag((*Set)[c], EFFECT_NODE_PLANE_TAG);
        }
    }
    ExFreePoolWithTag(*Set, EFFECT_NODE_PLANE_TAG);
    *Set = NULL;
}

static VOID FreeLimiter(_Inout_ CPeakLimiter **Limiter)
{
    if (*Limiter) {
        (*Limiter)->FreeBuffers();
        delete *Limiter;
        *Limiter = NULL;
    }
}

CEffectNode::~CEffectNode()
{
    FreePlaneSet(&m_BypassSet);
    FreePlaneSet(&m_ProcessedSet);
    FreeLimiter(&m_ProcessedLimiter);
    FreeLimiter(&m_BypassLimiter);
}

VOID CEffectNode::SetFollowed(_In_ BOOLEAN Followed)
{
    m_Followed = Followed;
}

NTSTATUS CEffectNode::BindEffectSwitch(_In_ const GUID *NodeType, _In_ ULONG ParameterCount,
                                       _In_ CUacUnit *Unit, _In_ ULONG ControlSelector,
                                       _In_ PDEVICE_OBJECT DeviceObject)
{
    PAGED_CODE();

    m_NodeType = *NodeType;
    // The switch's "current" is the number of parameters the node property reports.
    m_Current = ParameterCount;
    return BindDspSwitch(this, PTOPOENTITY(static_cast<CTopoEntity *>(Unit)), ControlSelector,
                         DeviceObject);
}

//
// A zeroed array of plane pointers, then each plane; what exists stays for the destructor.
//
static BOOLEAN AllocatePlaneSet(_Inout_ PFLOAT **Set)
{
    if (!*Set) {
        *Set = (PFLOAT *)ExAllocatePoolWithTag(NonPagedPoolNx, EFFECT_SET_PLANES * sizeof(PFLOAT),
                                               EFFECT_NODE_PLANE_TAG);
        if (!*Set) {
            return FALSE;
        }
        RtlZeroMemory(*Set, EFFECT_SET_PLANES * sizeof(PFLOAT));
    }
    for (ULONG c = 0; c < EFFECT_SET_PLANES; c++) {
        if (!(*Set)[c]) {
            (*Set)[c] = (PFLOAT)ExAllocatePoolWithTag(NonPagedPoolNx,
                                                      EFFECT_PLANE_FRAMES * sizeof(FLOAT),
                                                      EFFECT_NODE_PLANE_TAG);
            if (!(*Set)[c]) {
                return FALSE;
            }
            RtlZeroMemory((*Set)[c], EFFECT_PLANE_FRAMES * sizeof(FLOAT));
        }
    }
    return TRUE;
}

BOOLEAN CEffectNode::AllocatePlaneSets()
{
    PAGED_CODE();

    return AllocatePlaneSet(&m_BypassSet) && AllocatePlaneSet(&m_ProcessedSet);
}

static BOOLEAN AllocateLimiter(_Out_ CPeakLimiter **Limiter, _In_ FLOAT Gain)
{
    *Limiter = new (NonPagedPoolNx, EFFECT_NODE_OBJECT_TAG) CPeakLimiter();
    if (!*Limiter) {
        return FALSE;
    }
    if (!(*Limiter)->AllocateBuffers()) {
        return FALSE;
    }
    (*Limiter)->SetDeferredUpdate(0);
    (*Limiter)->SetGain(Gain);
    (*Limiter)->SetThreshold(1.0f);
    return TRUE;
}

BOOLEAN CEffectNode::AllocateLimiters(_In_ FLOAT ProcessedGain)
{
    PAGED_CODE();

    return AllocateLimiter(&m_ProcessedLimiter, ProcessedGain) &&
           AllocateLimiter(&m_BypassLimiter, 1.0f);
}

VOID CEffectNode::SetLimiterFormat(_In_ const WAVEFORMATEXTENSIBLE *Format)
{
    if (m_ProcessedLimiter) {
        m_ProcessedLimiter->SetFormat(Format);
    }
    if (m_BypassLimiter) {
        m_BypassLimiter->SetFormat(Format);
    }
}

VOID CEffectNode::ResetLimiters()
{
    if (m_ProcessedLimiter) {
        m_ProcessedLimiter->Reset();
    }
    if (m_BypassLimiter) {
        m_BypassLimiter->Reset();
    }
}

STDMETHODIMP_(NTSTATUS) CEffectNode::Reset()
{
    if (m_ProcessedLimiter) {
        m_ProcessedLimiter->Flush();
    }
    if (m_BypassLimiter) {
        m_BypassLimiter->Flush();
    }
    return STATUS_SUCCESS;
}

VOID CEffectNode::PrepareInput(_Inout_ PFLOAT *Planes, _In_ ULONG Channels, _In_ ULONG Frames)
{
    UNREFERENCED_PARAMETER(Planes);
    UNREFERENCED_PARAMETER(Channels);
    UNREFERENCED_PARAMETER(Frames);
}

//
// The processed version is stereo. The bypass version is stereo too, unless the node is followed:
// then it is every channel, unfolded.
//
const FLOAT *CEffectNode::VersionPlane(_In_ BOOLEAN Processed, _In_ ULONG Channel) const
{
    if (Channel < 2) {
        return Processed ? m_ProcessedSet[Channel] : m_BypassSet[Channel];
    }
    return (!Processed && m_Followed) ? m_BypassSet[Channel] : NULL;
}

//
// Steady: the version the active flag picks. Fading: the old version's ramp from 1 to 0 over
// fade frames 0 to 2a - 1, the new version's from 0 to 1 over 2a to 4a - 1, then the new version;
// each ramp is i / (2a - 1) exactly at both ends. The fade continues from where the last chunk
// left it, and ends once 4a frames of it were heard.
//
VOID CEffectNode::HandOn(_Out_ PFLOAT *Planes, _In_ ULONG Channels, _In_ ULONG Frames)
{
    LONG state = InterlockedCompareExchange(&m_FadeState, 0, 0);
    ULONG a = m_Format.Format.nSamplesPerSec / 1000;
    BOOLEAN fading = (state == EFFECT_FADE_TO_PROCESSED || state == EFFECT_FADE_TO_BYPASS);
    if (fading && a == 0) {
        // No rate to fade over: the new version at once.
        InterlockedCompareExchange(&m_FadeState, EFFECT_FADE_IDLE, state);
        fading = FALSE;
    }

    BOOLEAN processed = m_Active ? TRUE : FALSE;
    if (fading) {
        processed = (state == EFFECT_FADE_TO_PROCESSED);
    }
    ULONG handed = m_Followed ? Channels : 2;

    for (ULONG c = 0; c < Channels; c++) {
        PFLOAT out = Planes[c];
        const FLOAT *next = c < handed ? VersionPlane(processed, c) : NULL;
        if (!fading) {
            if (next) {
                RtlCopyMemory(out, next, Frames * sizeof(FLOAT));
            } else {
                RtlZeroMemory(out, Frames * sizeof(FLOAT));
            }
            continue;
        }

        const FLOAT *last = c < handed ? VersionPlane(!processed, c) : NULL;
        const ULONG half = 2 * a;
        const FLOAT h = FLOAT(half - 1);
        for (ULONG i = 0; i < Frames; i++) {
            ULONG j = m_FadePosition + i;
            if (j < half) {
                out[i] = last ? (1.0f - FLOAT(j) / h) * last[i] : 0.0f;
            } else if (j < 2 * half) {
                out[i] = next ? (FLOAT(j - half) / h) * next[i] : 0.0f;
            } else {
                out[i] = next ? next[i] : 0.0f;
            }
        }
    }

    if (fading) {
        m_FadePosition += Frames;
        if (m_FadePosition >= 4 * a) {
            InterlockedCompareExchange(&m_FadeState, EFFECT_FADE_IDLE, state);
        }
    }
}

STDMETHODIMP_(NTSTATUS) CEffectNode::Process(PWAVEFORMATEXTENSIBLE Format, PVOID Data, ULONG Frames)
{
    // A change is consumed before anything else, so that no chunk loses it.
    if (InterlockedExchange(&m_ChangeFlag, 0) != 0) {
        if (HasEffect()) {
            ApplyPendingState();
        }
        InterlockedExchange(&m_FadeState, m_Active ? EFFECT_FADE_TO_PROCESSED
                                                   : EFFECT_FADE_TO_BYPASS);
        m_FadePosition = 0;
    }

    if (!m_Complete || !Format || !Data || Frames == 0 || Frames > EFFECT_PLANE_FRAMES ||
        StreamFormatTag(Format) != WAVE_FORMAT_PCM) {
        return STATUS_SUCCESS;
    }
    ULONG channels = Format->Format.nChannels;
    if (channels != 6 && channels != 8) {
        // Nothing to fold or render: no fade stays pending either.
        InterlockedExchange(&m_FadeState, EFFECT_FADE_IDLE);
        return STATUS_SUCCESS;
    }

    KLOCK_QUEUE_HANDLE handle;
    BOOLEAN atDpcLevel = AcquireSpinLock(&handle);

    PFLOAT *planes = (PFLOAT *)Data;
    for (ULONG c = 0; c < channels; c++) {
        RtlCopyMemory(m_BypassSet[c], planes[c], Frames * sizeof(FLOAT));
        RtlCopyMemory(m_ProcessedSet[c], planes[c], Frames * sizeof(FLOAT));
    }
    // Only the effect's own copy: the bypass carries the samples unchanged.
    PrepareInput(m_ProcessedSet, channels, Frames);

    // A followed node leaves the fold to the node after it.
    if (!m_Followed) {
        ConvertChannelLayout(m_BypassSet, channels, 2, Frames, true);
    }
    // The chain runs every processor inside its save of the signal code's register state.
    const ULONG64 saved = CDspWideState::SignalState();
    m_BypassLimiter->ProcessSaved(m_BypassSet, Frames, saved);

    RunEffect(m_ProcessedSet, Frames);
    m_ProcessedLimiter->ProcessSaved(m_ProcessedSet, Frames, saved);

    HandOn(planes, channels, Frames);

    ReleaseSpinLock(&handle, atDpcLevel);
    return STATUS_SUCCESS;
}
