//
// Uac2FeatureUnitNodes.cpp: CUac2FeatureUnit::BuildNodes, the chain of control nodes of a class
// 2.0 feature unit.
//

#include "usb/units/Uac2FeatureUnit.h"
#include "usb/units/UacFeatureNodes.h"

static NTSTATUS BindFeatureSoftVolume(_In_ ITopoEntity *Node, _In_ CUacUnit *Unit,
                                      _In_ PDEVICE_OBJECT DeviceObject, _In_opt_ PVOID Context)
{
    return BindSoftVolume(FeatureNodeAs<CUacSoftVolumeControl>(Node), Unit,
                          static_cast<const FEATURE_NODE *>(Context)->ControlSelector, DeviceObject);
}

static const FEATURE_NODE g_MuteNode = {
    UAC_CONTROL_MUTE, NewUnitNode<CUacMuteControl>, BindFeatureBool<CUacMuteControl>};

// In chain order after mute. The other class controls get no node.
static const FEATURE_NODE g_ClassNodes[] = {
    {UAC_CONTROL_VOLUME, NewUnitNode<CUacVolumeControl>, BindFeatureLevel<CUacVolumeControl>},
    {UAC_CONTROL_BASS, NewUnitNode<CUacBassControl>, BindFeatureLevel<CUacBassControl>},
    {UAC_CONTROL_MID, NewUnitNode<CUacMidControl>, BindFeatureLevel<CUacMidControl>},
    {UAC_CONTROL_TREBLE, NewUnitNode<CUacTrebleControl>, BindFeatureLevel<CUacTrebleControl>},
    {UAC_CONTROL_AGC, NewUnitNode<CUacAgcControl>, BindFeatureBool<CUacAgcControl>},
    {UAC_CONTROL_LOUDNESS, NewUnitNode<CUacLoudnessControl>, BindFeatureBool<CUacLoudnessControl>},
    {UAC_CONTROL_GAIN_PAD, NewUnitNode<CUacGainPadControl>, BindFeatureLevel<CUacGainPadControl>},
};

// After the class controls, in chain order.
static const FEATURE_NODE g_VendorNodes[] = {
    {UAC2_CONTROL_VENDOR_SWITCH, NewUnitNode<CUacVendorSwitchControl>,
     BindFeatureBool<CUacVendorSwitchControl>},
    {UAC2_CONTROL_SOFT_VOLUME, NewUnitNode<CUacSoftVolumeControl>, BindFeatureSoftVolume},
};

//
// The first class control that fails ends the build. The vendor controls are built one after
// the other whatever became of the one before, and the build reports the last of them.
//
NTSTATUS CUac2FeatureUnit::BuildNodes(_In_ CAudioHal *AudioFunction)
{
    PAGED_CODE();

    NTSTATUS status = BeginNodes(AudioFunction);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    // A feature unit without mute has no place in the graph.
    if (!Uac2HasControl(this, UAC_CONTROL_MUTE)) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    status = BuildNode(AudioFunction, g_MuteNode.NewNode, g_MuteNode.Bind,
                       PVOID(&g_MuteNode), TRUE);

    for (ULONG i = 0; i < RTL_NUMBER_OF(g_ClassNodes) && NT_SUCCESS(status); i++) {
        const FEATURE_NODE *node = &g_ClassNodes[i];
        if (Uac2HasControl(this, node->ControlSelector)) {
            status = BuildNode(AudioFunction, node->NewNode, node->Bind, PVOID(node), FALSE);
        }
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }

    for (ULONG i = 0; i < RTL_NUMBER_OF(g_VendorNodes); i++) {
        const FEATURE_NODE *node = &g_VendorNodes[i];
        if (Uac2HasControl(this, node->ControlSelector)) {
            status = BuildNode(AudioFunction, node->NewNode, node->Bind, PVOID(node), FALSE);
        }
    }
    return status;
}
