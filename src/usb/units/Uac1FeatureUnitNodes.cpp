//
// Uac1FeatureUnitNodes.cpp: CUac1FeatureUnit::BuildNodes, the chain of control nodes of a class
// 1.0 feature unit.
//

#include "usb/units/Uac1FeatureUnit.h"
#include "usb/units/UacFeatureNodes.h"

// Context is the FEATURE_NODE row that BuildNode received, so each switch node binds to its own
// row's selector, 0x8B or 0x8C.
static NTSTATUS BindFeatureDspSwitch(_In_ ITopoEntity *Node, _In_ CUacUnit *Unit,
                                     _In_ PDEVICE_OBJECT DeviceObject, _In_opt_ PVOID Context)
{
    return BindDspSwitch(FeatureNodeAs<CUacDspSwitchEntity>(Node), Unit,
                         static_cast<const FEATURE_NODE *>(Context)->ControlSelector, DeviceObject);
}

// In chain order: mute first, the one a unit must have. Graphic equaliser, delay and bass boost
// get no node.
static const FEATURE_NODE g_ClassNodes[] = {
    {UAC_CONTROL_MUTE, NewUnitNode<CUacMuteControl>, BindFeatureBool<CUacMuteControl>},
    {UAC_CONTROL_VOLUME, NewUnitNode<CUacVolumeControl>, BindFeatureLevel<CUacVolumeControl>},
    {UAC_CONTROL_BASS, NewUnitNode<CUacBassControl>, BindFeatureLevel<CUacBassControl>},
    {UAC_CONTROL_MID, NewUnitNode<CUacMidControl>, BindFeatureLevel<CUacMidControl>},
    {UAC_CONTROL_TREBLE, NewUnitNode<CUacTrebleControl>, BindFeatureLevel<CUacTrebleControl>},
    {UAC_CONTROL_AGC, NewUnitNode<CUacAgcControl>, BindFeatureBool<CUacAgcControl>},
    {UAC_CONTROL_LOUDNESS, NewUnitNode<CUacLoudnessControl>, BindFeatureBool<CUacLoudnessControl>},
};

// After the class controls, in chain order.
static const FEATURE_NODE g_VendorNodes[] = {
    {UAC1_CONTROL_DSP_SWITCH_1, NewUnitNode<CUacDspSwitchEntity>, BindFeatureDspSwitch},
    {UAC1_CONTROL_DSP_SWITCH_2, NewUnitNode<CUacDspSwitchEntity>, BindFeatureDspSwitch},
};

// Exposes the class rows and their count, seven, so other feature unit classes can build the same
// chain.
const FEATURE_NODE *Uac1FeatureClassNodes(_Out_ PULONG Count)
{
    *Count = RTL_NUMBER_OF(g_ClassNodes);
    return g_ClassNodes;
}

NTSTATUS CUac1FeatureUnit::BuildFeatureNodes(_In_ CAudioHal *AudioFunction,
                                             _In_reads_(Count) const FEATURE_NODE *Rows,
                                             _In_ ULONG Count)
{
    PAGED_CODE();

    // BeginNodes runs first, and its failure is returned before any node is made.
    NTSTATUS status = BeginNodes(AudioFunction);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    // A feature unit without mute has no place in the graph.
    if (!Uac1HasControl(this, UAC_CONTROL_MUTE)) {
        // The mute test comes before the loop, so a unit without mute gets no nodes at all.
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The loop ends at the first failed BuildNode, and that status is returned. Rows whose control
    // the unit lacks on every entry are skipped.
    for (ULONG i = 0; i < Count && NT_SUCCESS(status); i++) {
        const FEATURE_NODE *node = &Rows[i];
        if (Uac1HasControl(this, node->ControlSelector)) {
            // The row itself goes as Context for the bind callback. The last argument is TRUE only
            // for the mute row.
            status = BuildNode(AudioFunction, node->NewNode, node->Bind, PVOID(node),
                               node->ControlSelector == UAC_CONTROL_MUTE);
        }
    }
    return status;
}

NTSTATUS CUac1FeatureUnit::BuildClassNodes(_In_ CAudioHal *AudioFunction)
{
    PAGED_CODE();

    return BuildFeatureNodes(AudioFunction, g_ClassNodes, RTL_NUMBER_OF(g_ClassNodes));
}

NTSTATUS CUac1FeatureUnit::BuildNodes(_In_ CAudioHal *AudioFunction)
{
    PAGED_CODE();

    // Vendor rows are tried only after the class chain succeeds; a class failure skips the loop
    // and is returned.
    NTSTATUS status = BuildClassNodes(AudioFunction);
    for (ULONG i = 0; i < RTL_NUMBER_OF(g_VendorNodes) && NT_SUCCESS(status); i++) {
        const FEATURE_NODE *node = &g_VendorNodes[i];
        // For selectors 0x80 and up, GetEntryCount reads the vendor block, so a unit without a
        // block, or with a control size other than 2, gets no switch node.
        if (Uac1HasControl(this, node->ControlSelector)) {
            // The switch nodes are built with the required flag FALSE.
            status = BuildNode(AudioFunction, node->NewNode, node->Bind, PVOID(node), FALSE);
        }
    }
    return status;
}
