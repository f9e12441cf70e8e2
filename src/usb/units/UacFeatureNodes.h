//
// UacFeatureNodes.h: the table rows from which the feature units of both class versions build
// their control nodes.
//
// A row names a control, the maker of its node class and the bind that fits it; the row itself
// is the Context that CUacUnit::BuildNode hands to the bind.
//
#pragma once

#include "usb/units/UacBind.h"

typedef struct _FEATURE_NODE
{
    ULONG               ControlSelector;
    PFN_NEW_UNIT_NODE   NewNode;
    PFN_BIND_UNIT_NODE  Bind;
} FEATURE_NODE;

template <class TNode> TNode *FeatureNodeAs(_In_ ITopoEntity *Node)
{
    return static_cast<TNode *>(static_cast<CTopoEntity *>(Node));
}

template <class TNode>
NTSTATUS BindFeatureBool(_In_ ITopoEntity *Node, _In_ CUacUnit *Unit,
                         _In_ PDEVICE_OBJECT DeviceObject, _In_opt_ PVOID Context)
{
    return BindBoolControl(FeatureNodeAs<TNode>(Node), Unit,
                           static_cast<const FEATURE_NODE *>(Context)->ControlSelector, DeviceObject);
}

template <class TNode>
NTSTATUS BindFeatureLevel(_In_ ITopoEntity *Node, _In_ CUacUnit *Unit,
                          _In_ PDEVICE_OBJECT DeviceObject, _In_opt_ PVOID Context)
{
    return BindLevelControl(FeatureNodeAs<TNode>(Node), Unit,
                            static_cast<const FEATURE_NODE *>(Context)->ControlSelector, DeviceObject);
}

//
// The class 1.0 feature unit's rows for the class controls, in chain order: mute (the control a
// feature unit must have), volume, bass, mid, treble, automatic gain and loudness. The family
// feature units build the same.
//
const FEATURE_NODE *Uac1FeatureClassNodes(_Out_ PULONG Count);
