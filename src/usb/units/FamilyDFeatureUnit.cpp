//
// FamilyDFeatureUnit.cpp: CFamilyDFeatureUnit: the class controls' nodes, then the effect nodes.
//

#include "usb/units/FamilyDFeatureUnit.h"
#include "dsp/VirtualSurroundNode.h"
#include "dsp/ZprNode.h"

// What BuildNode hands the maker and the initialisation of an effect node.
typedef struct _EFFECT_NODE_BUILD
{
    ULONG   ControlSelector;
    BOOLEAN Followed;       // the other effect node of the unit runs after this one
} EFFECT_NODE_BUILD;

template <class TNode>
static NTSTATUS InitEffectNode(_In_ ITopoEntity *Node, _In_ CUacUnit *Unit,
                               _In_ PDEVICE_OBJECT DeviceObject, _In_opt_ PVOID Context)
{
    const EFFECT_NODE_BUILD *build = static_cast<const EFFECT_NODE_BUILD *>(Context);
    TNode *node = static_cast<TNode *>(static_cast<CTopoEntity *>(Node));
    node->SetFollowed(build->Followed);
    return node->Init(Unit, build->ControlSelector, DeviceObject);
}

CFamilyDFeatureUnit::CFamilyDFeatureUnit(_In_opt_ PUNKNOWN UnknownOuter, _In_ ULONG Id)
    : CUac1FeatureUnit(UnknownOuter, Id, FAMILY_D_OBJECT_TAG)
{
}

NTSTATUS CFamilyDFeatureUnit::BuildNodes(_In_ CAudioHal *AudioFunction)
{
    PAGED_CODE();

    NTSTATUS status = BuildClassNodes(AudioFunction);

    ULONG before = 0;
    ULONG after = 0;
    if (NT_SUCCESS(status) && Uac1HasControl(this, UAC1_CONTROL_DSP_SWITCH_1)) {
        EFFECT_NODE_BUILD build = {UAC1_CONTROL_DSP_SWITCH_1, FALSE};
        GetNodeCount(&before);
        status = BuildNode(AudioFunction, NewUnitNode<CVirtualSurroundNode>,
                           InitEffectNode<CVirtualSurroundNode>, &build, FALSE);
        GetNodeCount(&after);
    }
    if (NT_SUCCESS(status) && Uac1HasControl(this, UAC1_CONTROL_DSP_SWITCH_2)) {
        // The ZPR node runs first in the stream's chain; the virtualizer node, if the unit has
        // one, after it.
        EFFECT_NODE_BUILD build = {UAC1_CONTROL_DSP_SWITCH_2, BOOLEAN(after > before)};
        status = BuildNode(AudioFunction, NewUnitNode<CZprNode>, InitEffectNode<CZprNode>, &build,
                           FALSE);
    }
    return status;
}
