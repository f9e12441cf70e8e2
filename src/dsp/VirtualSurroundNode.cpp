//
// VirtualSurroundNode.cpp: CVirtualSurroundNode.
//

#include "dsp/VirtualSurroundNode.h"
#include "dsp/WideState.h"

#include <intrin.h>

// Make-up gain handed to AllocateLimiters in Init.
#define VIRTUAL_SURROUND_MAKEUP_GAIN    2.8183f
// Added by PrepareInput to every sample the virtualizer takes.
#define VIRTUAL_SURROUND_INPUT_OFFSET   1e-12f

CVirtualSurroundNode::CVirtualSurroundNode(PUNKNOWN UnknownOuter, ULONG Id)
    : CEffectNode(UnknownOuter, Id),
      m_Virtualizer(NULL)
{
}

CVirtualSurroundNode::~CVirtualSurroundNode()
{
    // Deleting NULL does nothing, so this also holds for a node whose allocation failed in Init.
    delete m_Virtualizer;
    m_Virtualizer = NULL;
}

NTSTATUS CVirtualSurroundNode::Init(_In_ CUacUnit *Unit, _In_ ULONG ControlSelector,
                                    _In_ PDEVICE_OBJECT DeviceObject)
{
    PAGED_CODE();

    NTSTATUS status = BindEffectSwitch(&NODETYPE_VIRTUAL_SURROUND, 0, Unit, ControlSelector,
                                       DeviceObject);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    // A failed allocation leaves the node incomplete: it then passes the audio through.
    if (!AllocatePlaneSets()) {
        return status;
    }
    // The class operator new is declared noexcept, so a failed pool allocation yields NULL rather
    // than an exception, which the check below relies on.
    m_Virtualizer = new (NonPagedPoolNx, EFFECT_NODE_PLANE_TAG) CSurroundVirtualizer();
    if (!m_Virtualizer) {
        return status;
    }
    m_Virtualizer->Init();
    // m_Complete is set only here, once the virtualizer exists, and only from whether the limiters
    // could be allocated.
    m_Complete = AllocateLimiters(VIRTUAL_SURROUND_MAKEUP_GAIN);
    return status;
}

BOOLEAN CVirtualSurroundNode::HasEffect() const
{
    // True as soon as the virtualizer exists, even if the limiters could not be allocated.
    return m_Virtualizer != NULL;
}

STDMETHODIMP_(NTSTATUS) CVirtualSurroundNode::SetFormat(PWAVEFORMATEXTENSIBLE Format)
{
    PAGED_CODE();

    CUacDspSwitchEntity::SetFormat(Format);
    if (!Format) {
        return STATUS_SUCCESS;
    }
    if (m_Virtualizer) {
        DWORD rate = Format->Format.nSamplesPerSec;
        // nSamplesPerSec is a DWORD and is clamped to MAXLONG so the cast cannot turn negative.
        // The mode is the channel count minus one, so 6 channels give 5, 8 give 7 and stereo gives
        // 1.
        m_Virtualizer->SetFormat(rate > MAXLONG ? MAXLONG : LONG(rate),
                                 LONG(Format->Format.nChannels) - 1);
    }
    SetLimiterFormat(Format);
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CVirtualSurroundNode::Stop(PWAVEFORMATEXTENSIBLE Format, PVOID Data,
                                                   ULONG Frames)
{
    UNREFERENCED_PARAMETER(Format);
    UNREFERENCED_PARAMETER(Data);
    UNREFERENCED_PARAMETER(Frames);

    if (m_Virtualizer) {
        m_Virtualizer->Clear();
    }
    ResetLimiters();
    return STATUS_SUCCESS;
}

VOID CVirtualSurroundNode::PrepareInput(_Inout_ PFLOAT *Planes, _In_ ULONG Channels,
                                        _In_ ULONG Frames)
{
    const __m128 offset = _mm_set1_ps(VIRTUAL_SURROUND_INPUT_OFFSET);
    for (ULONG c = 0; c < Channels; c++) {
        PFLOAT plane = Planes[c];
        ULONG i = 0;
        // Four samples per SSE add, then the rest one at a time: with Frames = 10 that is two
        // vector steps and two scalar ones. Each plane is changed in place.
        for (; i + 4 <= Frames; i += 4) {
            _mm_storeu_ps(plane + i, _mm_add_ps(_mm_loadu_ps(plane + i), offset));
        }
        for (; i < Frames; i++) {
            plane[i] += VIRTUAL_SURROUND_INPUT_OFFSET;
        }
    }
}

VOID CVirtualSurroundNode::RunEffect(_Inout_ PFLOAT *Planes, _In_ ULONG Frames)
{
    // The chain runs every processor inside its save of the signal code's register state.
    m_Virtualizer->ProcessSaved(Planes, Planes, LONG(Frames), CDspWideState::SignalState());
}
