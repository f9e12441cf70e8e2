//
// DevSpecificHandler.cpp: KSPROPERTY_AUDIO_DEV_SPECIFIC and the private sets of the topology
// filter's device-specific nodes. The node's entity kind decides what a request means.
//
#include "ks/NodeParameterSets.h"
#include "ks/TopologyGuids.h"
#include "ks/TopologyHandlers.h"
#include "ks/TopologyProperty.h"
#include "model/EntityKind.h"
#include "model/IBoolControl.h"
#include "model/IKind15Switch.h"
#include "model/IKind17Control.h"
#include "model/IKind19Switch.h"
#include "model/ILevelControl.h"

#include <ksmedia.h>

static BOOLEAN IsDevSpecific(_In_ PPCPROPERTY_REQUEST PropertyRequest)
{
    PAGED_CODE();

    return IsRequestFor(PropertyRequest, KSPROPSETID_Audio, KSPROPERTY_AUDIO_DEV_SPECIFIC);
}

struct DEV_SPECIFIC_KIND;

// A GET or SET of the node's value: Control is the entity's interface of the kind (NULL for the
// kinds without one), Channel the request's channel for the kinds that take one, Value one ULONG.
typedef NTSTATUS (*DEV_SPECIFIC_VALUE)(_In_opt_ PVOID Control, ULONG Channel, _Inout_ PULONG Value);

// The basic support of the node's value.
typedef NTSTATUS (*DEV_SPECIFIC_SUPPORT)(_In_ PPCPROPERTY_REQUEST PropertyRequest, _In_opt_ PVOID Control,
                                         _In_ const DEV_SPECIFIC_KIND *Kind);

// A request of the kind's own set, with the entity's interface for that set.
typedef NTSTATUS (*DEV_SPECIFIC_OWN_SET)(_In_ PPCPROPERTY_REQUEST PropertyRequest, _In_ PVOID Control);

//
// What a kind of device-specific node answers. A request of neither KSPROPERTY_AUDIO_DEV_SPECIFIC
// nor the kind's own set gets the kind's refusal; so does KSPROPERTY_AUDIO_DEV_SPECIFIC for a kind
// that answers its own set only. A request of the own set goes to OwnSetHandler, or, without one,
// is answered as KSPROPERTY_AUDIO_DEV_SPECIFIC is.
//
struct DEV_SPECIFIC_KIND {
    ULONG Kind;
    const GUID *OwnSet;                 // NULL: none
    BOOLEAN OwnSetOnly;
    NTSTATUS Refusal;
    const IID *OwnSetIid;
    DEV_SPECIFIC_OWN_SET OwnSetHandler;
    const IID *ValueIid;                // NULL: the value needs no interface
    BOOLEAN PerChannel;                 // the channel is the instance's first ULONG
    DEV_SPECIFIC_VALUE Get;             // NULL: STATUS_INVALID_PARAMETER
    DEV_SPECIFIC_VALUE Set;
    DEV_SPECIFIC_SUPPORT Support;
    ULONG Type;                         // VT_* of a values record
    const GUID *NodeClass;              // the class a values record names
};

//
// The values: one per kind and verb.
//
static NTSTATUS GetGainPad(_In_opt_ PVOID Control, ULONG Channel, _Inout_ PULONG Value)
{
    PAGED_CODE();

    return PLEVELCONTROL(Control)->GetLevel(Channel, PLONG(Value));
}

static NTSTATUS SetGainPad(_In_opt_ PVOID Control, ULONG Channel, _Inout_ PULONG Value)
{
    PAGED_CODE();

    return PLEVELCONTROL(Control)->SetLevel(Channel, LONG(*Value));
}

// The vendor and soft switches: one on/off value, channel 0.
static NTSTATUS GetSwitch(_In_opt_ PVOID Control, ULONG Channel, _Inout_ PULONG Value)
{
    PAGED_CODE();
    UNREFERENCED_PARAMETER(Channel);

    *Value = 0;
    return PBOOLCONTROL(Control)->GetValue(0, PBYTE(Value));
}

static NTSTATUS SetSwitch(_In_opt_ PVOID Control, ULONG Channel, _Inout_ PULONG Value)
{
    PAGED_CODE();
    UNREFERENCED_PARAMETER(Channel);

    return PBOOLCONTROL(Control)->SetValue(0, *Value != 0);
}

// Kinds 15, 17 and 19: a ULONG behind an interface of the kind's own, whose methods stand in the
// same order for kinds 15 and 19.
template <typename ControlInterface>
static NTSTATUS GetUlong(_In_opt_ PVOID Control, ULONG Channel, _Inout_ PULONG Value)
{
    PAGED_CODE();
    UNREFERENCED_PARAMETER(Channel);

    return static_cast<ControlInterface *>(Control)->GetValue(Value);
}

template <typename ControlInterface>
static NTSTATUS SetUlong(_In_opt_ PVOID Control, ULONG Channel, _Inout_ PULONG Value)
{
    PAGED_CODE();
    UNREFERENCED_PARAMETER(Channel);

    return static_cast<ControlInterface *>(Control)->SetValue(*Value);
}

// The output-type node: the entity re-installs the wave subdevices of the new type.
static NTSTATUS SetOutputType(_In_opt_ PVOID Control, ULONG Channel, _Inout_ PULONG Value)
{
    PAGED_CODE();
    UNREFERENCED_PARAMETER(Channel);

    return POUTPUTTYPE(Control)->SetValue(*Value);
}

// The DSP switch switches the effect.
static NTSTATUS GetDspSwitch(_In_opt_ PVOID Control, ULONG Channel, _Inout_ PULONG Value)
{
    PAGED_CODE();
    UNREFERENCED_PARAMETER(Channel);

    *Value = 0;
    return PDSPSWITCH(Control)->GetOn(PBOOLEAN(Value));
}

static NTSTATUS SetDspSwitch(_In_opt_ PVOID Control, ULONG Channel, _Inout_ PULONG Value)
{
    PAGED_CODE();
    UNREFERENCED_PARAMETER(Channel);

    return PDSPSWITCH(Control)->SetOn(*PBOOLEAN(Value));
}

// Kind 20 and the plain node have no value: a set is accepted and ignored.
static NTSTATUS IgnoreSet(_In_opt_ PVOID Control, ULONG Channel, _Inout_ PULONG Value)
{
    PAGED_CODE();
    UNREFERENCED_PARAMETER(Control);
    UNREFERENCED_PARAMETER(Channel);
    UNREFERENCED_PARAMETER(Value);

    return STATUS_SUCCESS;
}

// The plain node has no value to read.
static NTSTATUS RefuseGet(_In_opt_ PVOID Control, ULONG Channel, _Inout_ PULONG Value)
{
    PAGED_CODE();
    UNREFERENCED_PARAMETER(Control);
    UNREFERENCED_PARAMETER(Channel);
    UNREFERENCED_PARAMETER(Value);

    return STATUS_UNSUCCESSFUL;
}

//
// The basic support answers.
//

// The gain pad: the 36-byte record of its range.
static NTSTATUS GainPadSupport(_In_ PPCPROPERTY_REQUEST PropertyRequest, _In_opt_ PVOID Control,
                               _In_ const DEV_SPECIFIC_KIND *Kind)
{
    PAGED_CODE();
    UNREFERENCED_PARAMETER(Kind);

    PLEVELCONTROL level = PLEVELCONTROL(Control);
    ULONG channels;
    LONG range[3];      // maximum, minimum, resolution
    NTSTATUS ntStatus = level->GetChannelCount(&channels);
    if (NT_SUCCESS(ntStatus)) {
        ntStatus = level->GetRange(&range[0], &range[1], &range[2]);
    }
    if (!NT_SUCCESS(ntStatus)) {
        return ntStatus;
    }
    UCHAR record[NODE_CAPS_GAIN_PAD_SIZE];
    WriteNodeCapsRecord(record, NODENAME_GainPad, range, sizeof(range));
    return AnswerNodeCapsRecord(PropertyRequest, TOPOLOGY_ACCESS_GET_SET, VT_I4, record, sizeof(record));
}

// The vendor and soft switches: a description without members.
static NTSTATUS SwitchSupport(_In_ PPCPROPERTY_REQUEST PropertyRequest, _In_opt_ PVOID Control,
                              _In_ const DEV_SPECIFIC_KIND *Kind)
{
    PAGED_CODE();
    UNREFERENCED_PARAMETER(Control);
    UNREFERENCED_PARAMETER(Kind);

    TOPOLOGY_BASIC_SUPPORT answer = {};
    answer.AccessFlags = TOPOLOGY_ACCESS_GET_SET;
    answer.Type = VT_BOOL;
    return AnswerBasicSupport(PropertyRequest, &answer);
}

// Kind 17: the range its entity gives.
static NTSTATUS Kind17Support(_In_ PPCPROPERTY_REQUEST PropertyRequest, _In_opt_ PVOID Control,
                              _In_ const DEV_SPECIFIC_KIND *Kind)
{
    PAGED_CODE();
    UNREFERENCED_PARAMETER(Kind);

    ULONG maximum, minimum;
    NTSTATUS ntStatus = PKIND17CONTROL(Control)->GetRange(&maximum, &minimum);
    if (NT_SUCCESS(ntStatus)) {
        ntStatus = AnswerUnsignedRange(PropertyRequest, TOPOLOGY_ACCESS_GET_SET, minimum, maximum);
    }
    return ntStatus;
}

// The kinds whose basic support names the node's class.
static NTSTATUS ValuesRecordSupport(_In_ PPCPROPERTY_REQUEST PropertyRequest, _In_opt_ PVOID Control,
                                    _In_ const DEV_SPECIFIC_KIND *Kind)
{
    PAGED_CODE();
    UNREFERENCED_PARAMETER(Control);

    return AnswerValuesRecord(PropertyRequest, Kind->Type, *Kind->NodeClass);
}

// The plain node: any unsigned value may be set.
static NTSTATUS PlainSupport(_In_ PPCPROPERTY_REQUEST PropertyRequest, _In_opt_ PVOID Control,
                             _In_ const DEV_SPECIFIC_KIND *Kind)
{
    PAGED_CODE();
    UNREFERENCED_PARAMETER(Control);
    UNREFERENCED_PARAMETER(Kind);

    return AnswerUnsignedRange(PropertyRequest, TOPOLOGY_ACCESS_SET, 0, 0xFFFFFFFF);
}

//
// The private sets.
//
static NTSTATUS OutputTypeSet(_In_ PPCPROPERTY_REQUEST PropertyRequest, _In_ PVOID Control)
{
    PAGED_CODE();

    return OutputTypeProperty(PropertyRequest, POUTPUTTYPE(Control));
}

static NTSTATUS EffectNodeSet(_In_ PPCPROPERTY_REQUEST PropertyRequest, _In_ PVOID Control)
{
    PAGED_CODE();

    return EffectNodeProperty(PropertyRequest, PDSPSWITCH(Control));
}

static NTSTATUS ParamNodeSet(_In_ PPCPROPERTY_REQUEST PropertyRequest, _In_ PVOID Control)
{
    PAGED_CODE();

    return ParamNodeProperty(PropertyRequest, PPARAMNODE(Control));
}

static NTSTATUS NodeEnableSet(_In_ PPCPROPERTY_REQUEST PropertyRequest, _In_ PVOID Control)
{
    PAGED_CODE();

    return NodeEnableProperty(PropertyRequest, PNODEENABLE(Control));
}

//
// The kinds. The last row serves every other node that reaches the handler (the selector with
// one source).
//
static const DEV_SPECIFIC_KIND g_DevSpecificKinds[] = {
    // Kind, OwnSet, OwnSetOnly, Refusal, OwnSetIid, OwnSetHandler, ValueIid, PerChannel, Get, Set,
    // Support, Type, NodeClass
    {EntityKindOutputType, &KSPROPSETID_OutputType, FALSE, STATUS_INVALID_PARAMETER, &IID_IOutputType,
     OutputTypeSet, &IID_IOutputType, FALSE, NULL, SetOutputType, ValuesRecordSupport, VT_I4, &NODENAME_OutputType},
    {EntityKindKind15, &NODENAME_Kind15, FALSE, STATUS_UNSUCCESSFUL, NULL, NULL, &IID_IKind15Switch, FALSE,
     GetUlong<IKind15Switch>, SetUlong<IKind15Switch>, ValuesRecordSupport, VT_BOOL, &NODENAME_Kind15},
    {EntityKindKind19, &NODENAME_VendorSwitch, FALSE, STATUS_UNSUCCESSFUL, NULL, NULL, &IID_IKind19Switch, FALSE,
     GetUlong<IKind19Switch>, SetUlong<IKind19Switch>, ValuesRecordSupport, VT_BOOL, &NODENAME_VendorSwitch},
    {EntityKindParamNode, &KSPROPSETID_ParamNode, FALSE, STATUS_INVALID_PARAMETER, &IID_IParamNode, ParamNodeSet,
     NULL, FALSE, NULL, IgnoreSet, ValuesRecordSupport, VT_I4, &KSPROPSETID_ParamNode},
    {EntityKindDspSwitch, &KSPROPSETID_EffectNode, FALSE, STATUS_INVALID_PARAMETER, &IID_IDspSwitch, EffectNodeSet,
     &IID_IDspSwitch, FALSE, GetDspSwitch, SetDspSwitch, ValuesRecordSupport, VT_BOOL, &KSPROPSETID_EffectNode},
    {EntityKindNodeEnable, &KSPROPSETID_NodeEnable, TRUE, STATUS_UNSUCCESSFUL, &IID_INodeEnable, NodeEnableSet,
     NULL, FALSE, NULL, NULL, NULL, 0, NULL},
    {EntityKindGainPad, NULL, FALSE, STATUS_INVALID_PARAMETER, NULL, NULL, &IID_ILevelControl, TRUE, GetGainPad,
     SetGainPad, GainPadSupport, 0, NULL},
    {EntityKindVendorSwitch, NULL, FALSE, STATUS_INVALID_PARAMETER, NULL, NULL, &IID_IBoolControl, FALSE, GetSwitch,
     SetSwitch, SwitchSupport, 0, NULL},
    {EntityKindSoftSwitch, NULL, FALSE, STATUS_INVALID_PARAMETER, NULL, NULL, &IID_IBoolControl, FALSE, GetSwitch,
     SetSwitch, SwitchSupport, 0, NULL},
    {EntityKindKind17, NULL, FALSE, STATUS_INVALID_PARAMETER, NULL, NULL, &IID_IKind17Control, FALSE,
     GetUlong<IKind17Control>, SetUlong<IKind17Control>, Kind17Support, 0, NULL},
    {MAXULONG, NULL, FALSE, STATUS_INVALID_PARAMETER, NULL, NULL, NULL, FALSE, RefuseGet, IgnoreSet, PlainSupport, 0,
     NULL},
};

static const DEV_SPECIFIC_KIND *FindDevSpecificKind(ULONG Kind)
{
    PAGED_CODE();

    ULONG last = RTL_NUMBER_OF(g_DevSpecificKinds) - 1;
    for (ULONG index = 0; index < last; index++) {
        if (g_DevSpecificKinds[index].Kind == Kind) {
            return &g_DevSpecificKinds[index];
        }
    }
    return &g_DevSpecificKinds[last];
}

//
// A GET or SET of the value: one ULONG (and the channel, for the kinds that take one); the size
// is 4 on success.
//
static NTSTATUS AnswerValue(_In_ PPCPROPERTY_REQUEST PropertyRequest, _In_ const DEV_SPECIFIC_KIND *Kind,
                            _In_opt_ PVOID Control)
{
    PAGED_CODE();

    ULONG channel = 0;
    if (!ValueHolds(PropertyRequest, sizeof(ULONG)) ||
        (Kind->PerChannel && !ReadInstanceUlong(PropertyRequest, 0, &channel))) {
        return STATUS_INVALID_PARAMETER;
    }
    DEV_SPECIFIC_VALUE value = (PropertyRequest->Verb == KSPROPERTY_TYPE_GET) ? Kind->Get : Kind->Set;
    NTSTATUS ntStatus = value ? value(Control, channel, PULONG(PropertyRequest->Value)) : STATUS_INVALID_PARAMETER;
    if (NT_SUCCESS(ntStatus)) {
        PropertyRequest->ValueSize = sizeof(ULONG);
    }
    return ntStatus;
}

NTSTATUS DevSpecificHandler(_In_ PPCPROPERTY_REQUEST PropertyRequest)
{
    PAGED_CODE();

    PTOPOENTITY entity;
    NTSTATUS ntStatus = GetNodeEntity(PropertyRequest, &entity);
    if (!NT_SUCCESS(ntStatus)) {
        return ntStatus;
    }
    const DEV_SPECIFIC_KIND *kind = FindDevSpecificKind(entity->GetKind());

    BOOLEAN ownSet = kind->OwnSet && IsRequestSet(PropertyRequest, *kind->OwnSet);
    if (!ownSet && (kind->OwnSetOnly || !IsDevSpecific(PropertyRequest))) {
        return kind->Refusal;
    }

    const IID *iid = (ownSet && kind->OwnSetHandler) ? kind->OwnSetIid : kind->ValueIid;
    PVOID control = NULL;
    if (iid) {
        ntStatus = entity->QueryInterface(*iid, &control);
        if (!NT_SUCCESS(ntStatus)) {
            return ntStatus;
        }
    }

    if (ownSet && kind->OwnSetHandler) {
        ntStatus = kind->OwnSetHandler(PropertyRequest, control);
    } else if (PropertyRequest->Verb == KSPROPERTY_TYPE_GET || PropertyRequest->Verb == KSPROPERTY_TYPE_SET) {
        ntStatus = AnswerValue(PropertyRequest, kind, control);
    } else if (PropertyRequest->Verb == KSPROPERTY_TYPE_BASICSUPPORT && kind->Support) {
        ntStatus = kind->Support(PropertyRequest, control, kind);
    } else {
        ntStatus = STATUS_INVALID_PARAMETER;
    }

    if (control) {
        PUNKNOWN(control)->Release();
    }
    return ntStatus;
}
