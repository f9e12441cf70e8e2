//
// VirtualSurroundNode.cpp: CVirtualSurroundNode.
//

#include "dsp/VirtualSurroundNode.h"

#define VIRTUAL_SURROUND_MAKEUP_GAIN    2.8183f
#define VIRTUAL_SURROUND_INPUT_OFFSET   1e-12f

CVirtualSurroundNode::CVirtualSurroundNode(PUNKNOWN UnknownOuter, ULONG Id)
    : CEffectNode(UnknownOuter, Id),
      m_Virtualizer(NULL)
{
}

CVirtualSurroundNode::~CVirtualSurroundNode()
{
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
    m_Virtualizer = new (NonPagedPoolNx, EFFECT_NODE_PLANE_TAG) CSurroundVirtualizer();
    if (!m_Virtualizer) {
        return status;
    }
    m_Virtualizer->Init();
    m_Complete = AllocateLimiters(VIRTUAL_SURROUND_MAKEUP_GAIN);
    return status;
}

BOOLEAN CVirtualSurroundNode::HasEffect() const
{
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
    for (ULONG c = 0; c < Channels; c++) {
        for (ULONG i = 0; i < Frames; i++) {
            Planes[c][i] += VIRTUAL_SURROUND_INPUT_OFFSET;
        }
    }
}

VOID CVirtualSurroundNode::RunEffect(_Inout_ PFLOAT *Planes, _In_ ULONG Frames)
{
    m_Virtualizer->Process(Planes, Planes, LONG(Frames));
}
