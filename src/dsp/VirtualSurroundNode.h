//
// VirtualSurroundNode.h: CVirtualSurroundNode, the family-D effect node of the surround
// virtualizer (vendor control 0x8B).
//
// The processed version is the virtualizer's stereo rendering of the stream's 5.1 or 7.1
// channels, limited with a make-up gain of 2.8183. The node has no parameters.
//
#pragma once

#include "dsp/EffectNode.h"
#include "dsp/SurroundVirtualizer.h"

// {AC02E636-CB62-42EF-A97C-5F4C1CDFEC13}
DEFINE_GUID(NODETYPE_VIRTUAL_SURROUND,
            0xac02e636, 0xcb62, 0x42ef, 0xa9, 0x7c, 0x5f, 0x4c, 0x1c, 0xdf, 0xec, 0x13);

class CVirtualSurroundNode : public CEffectNode
{
public:
    CVirtualSurroundNode(PUNKNOWN UnknownOuter, ULONG Id);
    virtual ~CVirtualSurroundNode();

    // Binds the switch to the unit's vendor control and allocates the node's buffers, the
    // virtualizer and the limiters, stopping at the first allocation that fails. Returns the
    // binding's status (PASSIVE_LEVEL).
    NTSTATUS Init(_In_ CUacUnit *Unit, _In_ ULONG ControlSelector, _In_ PDEVICE_OBJECT DeviceObject);

    // The stream's rate and layout (channels - 1) to the virtualizer, the format to the limiters.
    STDMETHODIMP_(NTSTATUS) SetFormat(PWAVEFORMATEXTENSIBLE Format);
    using CTopoEntity::Stop;
    // Clears the virtualizer's state and resets both limiters.
    STDMETHODIMP_(NTSTATUS) Stop(PWAVEFORMATEXTENSIBLE Format, PVOID Data, ULONG Frames);

protected:
    BOOLEAN HasEffect() const override;
    // A tiny offset on every sample the virtualizer takes keeps its recursions out of denormals.
    VOID PrepareInput(_Inout_ PFLOAT *Planes, _In_ ULONG Channels, _In_ ULONG Frames) override;
    VOID RunEffect(_Inout_ PFLOAT *Planes, _In_ ULONG Frames) override;

private:
    CSurroundVirtualizer *m_Virtualizer;
};
