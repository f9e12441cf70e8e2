//
// ZprNode.h: CZprNode, the family-D effect node of the ZPR headphone effect (vendor control
// 0x8C).
//
// The processed version is the ZPR effect's stereo rendering, limited with a make-up gain of
// 2.0. The node carries two parameters that user mode reads and writes through the node
// property: 0, the room (0, 1 or 2), and 1, the angle variant (0 off, anything else on). They
// are saved under "Settings" as "UnitNN_0" and "UnitNN_1" (NN: the node's id), 4 bytes each, and
// applied again by Init.
//
#pragma once

#include "common/ZPR/ZprEffect.h"
#include "dsp/EffectNode.h"

// {C7600B33-1AA6-4383-918D-30D848BBAD3E}
DEFINE_GUID(NODETYPE_ZPR_HEADPHONE,
            0xc7600b33, 0x1aa6, 0x4383, 0x91, 0x8d, 0x30, 0xd8, 0x48, 0xbb, 0xad, 0x3e);

#define ZPR_NODE_PARAMETERS     2
#define ZPR_NODE_ROOM           0
#define ZPR_NODE_ANGLE_VARIANT  1
#define ZPR_NODE_ROOM_MAXIMUM   2

class CZprNode : public CEffectNode
{
public:
    CZprNode(PUNKNOWN UnknownOuter, ULONG Id);
    virtual ~CZprNode();

    // Binds the switch, allocates the node's buffers, limiters and effect (stopping at the first
    // allocation that fails), configures the effect and applies the saved parameters. Returns
    // the binding's status (PASSIVE_LEVEL).
    NTSTATUS Init(_In_ CUacUnit *Unit, _In_ ULONG ControlSelector, _In_ PDEVICE_OBJECT DeviceObject);

    // IDspSwitch: Count parameters from Index on. Index + Count beyond the two parameters:
    // STATUS_INVALID_PARAMETER. SetParams also refuses Count 0 and a room above 2, with nothing
    // applied, stored or saved; otherwise it applies what changed, stores and saves every value
    // (a failed save is not reported). PASSIVE_LEVEL.
    STDMETHODIMP_(NTSTATUS) GetParams(ULONG Index, ULONG Count, PULONG Values);
    STDMETHODIMP_(NTSTATUS) SetParams(ULONG Index, ULONG Count, const ULONG *Values);

    // The stream format to the effect and, rewritten as 32-bit float, to the limiters.
    STDMETHODIMP_(NTSTATUS) SetFormat(PWAVEFORMATEXTENSIBLE Format);
    using CTopoEntity::Stop;
    // Resets both limiters; the effect keeps its state.
    STDMETHODIMP_(NTSTATUS) Stop(PWAVEFORMATEXTENSIBLE Format, PVOID Data, ULONG Frames);

    // For the tests: NULL when the effect could not be allocated.
    const CZprEffect *GetEffect() const { return m_Effect; }

protected:
    BOOLEAN HasEffect() const override;
    VOID RunEffect(_Inout_ PFLOAT *Planes, _In_ ULONG Frames) override;

private:
    VOID ApplyRoom(_In_ ULONG Room);
    VOID ApplyAngleVariant(_In_ ULONG Variant);
    VOID AccessParameter(_In_ ULONG Operation, _In_ ULONG Index);

    CZprEffect             *m_Effect;
    WAVEFORMATEX            m_EffectFormat;
    ULONG                   m_Parameters[ZPR_NODE_PARAMETERS];
    WAVEFORMATEXTENSIBLE    m_LimiterFormat;
};
