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

//
// GET and SET of a device-specific value carry one ULONG.
//
static BOOLEAN IsValueRequest(_In_ PPCPROPERTY_REQUEST PropertyRequest)
{
    PAGED_CODE();

    return (PropertyRequest->Verb == KSPROPERTY_TYPE_GET || PropertyRequest->Verb == KSPROPERTY_TYPE_SET);
}

//
// A GET or SET of one ULONG: Get or Set is called with the value once it holds a ULONG; the
// size is 4 on success.
//
template <typename Getter, typename Setter>
static NTSTATUS UlongValue(_In_ PPCPROPERTY_REQUEST PropertyRequest, Getter Get, Setter Set)
{
    PAGED_CODE();

    if (!ValueHolds(PropertyRequest, sizeof(ULONG))) {
        return STATUS_INVALID_PARAMETER;
    }
    PULONG value = PULONG(PropertyRequest->Value);
    NTSTATUS ntStatus = (PropertyRequest->Verb == KSPROPERTY_TYPE_GET) ? Get(value) : Set(value);
    if (NT_SUCCESS(ntStatus)) {
        PropertyRequest->ValueSize = sizeof(ULONG);
    }
    return ntStatus;
}

static BOOLEAN IsDevSpecific(_In_ PPCPROPERTY_REQUEST PropertyRequest)
{
    PAGED_CODE();

    return IsRequestFor(PropertyRequest, KSPROPSETID_Audio, KSPROPERTY_AUDIO_DEV_SPECIFIC);
}

//
// Kinds with a private set take KSPROPERTY_AUDIO_DEV_SPECIFIC or any request of their own set;
// anything else gets the kind's refusal.
//
static NTSTATUS CheckNodeSet(_In_ PPCPROPERTY_REQUEST PropertyRequest, _In_ REFGUID OwnSet, NTSTATUS Refusal)
{
    PAGED_CODE();

    if (IsDevSpecific(PropertyRequest) || IsRequestSet(PropertyRequest, OwnSet)) {
        return STATUS_SUCCESS;
    }
    return Refusal;
}

//
// The gain pad: a level per channel; its basic support is the 36-byte record of its range.
//
static NTSTATUS GainPadProperty(_In_ PPCPROPERTY_REQUEST PropertyRequest, _In_ PTOPOENTITY Entity)
{
    PAGED_CODE();

    PLEVELCONTROL level = NULL;
    NTSTATUS ntStatus = Entity->QueryInterface(IID_ILevelControl, (PVOID *)&level);
    if (!NT_SUCCESS(ntStatus)) {
        return ntStatus;
    }

    ULONG channel;
    switch (PropertyRequest->Verb) {
    case KSPROPERTY_TYPE_GET:
    case KSPROPERTY_TYPE_SET:
        if (!ReadInstanceUlong(PropertyRequest, 0, &channel) || !ValueHolds(PropertyRequest, sizeof(LONG))) {
            ntStatus = STATUS_INVALID_PARAMETER;
        } else if (PropertyRequest->Verb == KSPROPERTY_TYPE_GET) {
            ntStatus = level->GetLevel(channel, PLONG(PropertyRequest->Value));
        } else {
            ntStatus = level->SetLevel(channel, *PLONG(PropertyRequest->Value));
        }
        if (NT_SUCCESS(ntStatus)) {
            PropertyRequest->ValueSize = sizeof(LONG);
        }
        break;

    case KSPROPERTY_TYPE_BASICSUPPORT: {
        ULONG channels;
        LONG range[3];      // maximum, minimum, resolution
        ntStatus = level->GetChannelCount(&channels);
        if (NT_SUCCESS(ntStatus)) {
            ntStatus = level->GetRange(&range[0], &range[1], &range[2]);
        }
        if (!NT_SUCCESS(ntStatus)) {
            break;
        }
        UCHAR record[NODE_CAPS_GAIN_PAD_SIZE];
        WriteNodeCapsRecord(record, NODENAME_GainPad, range, sizeof(range));
        ntStatus = AnswerNodeCapsRecord(PropertyRequest, TOPOLOGY_ACCESS_GET_SET, VT_I4, record, sizeof(record));
        break;
    }

    default:
        ntStatus = STATUS_INVALID_PARAMETER;
        break;
    }

    level->Release();
    return ntStatus;
}

//
// The vendor and soft switches: one on/off value, channel 0.
//
static NTSTATUS SwitchProperty(_In_ PPCPROPERTY_REQUEST PropertyRequest, _In_ PTOPOENTITY Entity)
{
    PAGED_CODE();

    PBOOLCONTROL control = NULL;
    NTSTATUS ntStatus = Entity->QueryInterface(IID_IBoolControl, (PVOID *)&control);
    if (!NT_SUCCESS(ntStatus)) {
        return ntStatus;
    }

    if (IsValueRequest(PropertyRequest)) {
        ntStatus = UlongValue(
            PropertyRequest,
            [control](PULONG Value) {
                *Value = 0;
                return control->GetValue(0, PBYTE(Value));
            },
            [control](PULONG Value) { return control->SetValue(0, *Value != 0); });
    } else if (PropertyRequest->Verb == KSPROPERTY_TYPE_BASICSUPPORT) {
        TOPOLOGY_BASIC_SUPPORT answer = {};
        answer.AccessFlags = TOPOLOGY_ACCESS_GET_SET;
        answer.Type = VT_BOOL;
        ntStatus = AnswerBasicSupport(PropertyRequest, &answer);
    } else {
        ntStatus = STATUS_INVALID_PARAMETER;
    }

    control->Release();
    return ntStatus;
}

//
// Kinds 15 and 19: a ULONG switch behind an interface of the kind's own; basic support names
// the node's class.
//
template <typename SwitchInterface>
static NTSTATUS UlongSwitchProperty(_In_ PPCPROPERTY_REQUEST PropertyRequest, _In_ PTOPOENTITY Entity,
                                    _In_ REFIID Iid, _In_ REFGUID NodeClass)
{
    PAGED_CODE();

    NTSTATUS ntStatus = CheckNodeSet(PropertyRequest, NodeClass, STATUS_UNSUCCESSFUL);
    if (!NT_SUCCESS(ntStatus)) {
        return ntStatus;
    }
    SwitchInterface *control = NULL;
    ntStatus = Entity->QueryInterface(Iid, (PVOID *)&control);
    if (!NT_SUCCESS(ntStatus)) {
        return ntStatus;
    }

    if (IsValueRequest(PropertyRequest)) {
        ntStatus = UlongValue(
            PropertyRequest, [control](PULONG Value) { return control->GetValue(Value); },
            [control](PULONG Value) { return control->SetValue(*Value); });
    } else if (PropertyRequest->Verb == KSPROPERTY_TYPE_BASICSUPPORT) {
        ntStatus = AnswerValuesRecord(PropertyRequest, VT_BOOL, NodeClass);
    } else {
        ntStatus = STATUS_INVALID_PARAMETER;
    }

    control->Release();
    return ntStatus;
}

//
// Kind 17: one unsigned value in the range its entity gives.
//
static NTSTATUS Kind17Property(_In_ PPCPROPERTY_REQUEST PropertyRequest, _In_ PTOPOENTITY Entity)
{
    PAGED_CODE();

    PKIND17CONTROL control = NULL;
    NTSTATUS ntStatus = Entity->QueryInterface(IID_IKind17Control, (PVOID *)&control);
    if (!NT_SUCCESS(ntStatus)) {
        return ntStatus;
    }

    if (IsValueRequest(PropertyRequest)) {
        ntStatus = UlongValue(
            PropertyRequest, [control](PULONG Value) { return control->GetValue(Value); },
            [control](PULONG Value) { return control->SetValue(*Value); });
    } else if (PropertyRequest->Verb == KSPROPERTY_TYPE_BASICSUPPORT) {
        ULONG maximum, minimum;
        ntStatus = control->GetRange(&maximum, &minimum);
        if (NT_SUCCESS(ntStatus)) {
            ntStatus = AnswerUnsignedRange(PropertyRequest, TOPOLOGY_ACCESS_GET_SET, minimum, maximum);
        }
    } else {
        ntStatus = STATUS_INVALID_PARAMETER;
    }

    control->Release();
    return ntStatus;
}

//
// The output-type node: DEV_SPECIFIC only sets the type; KSPROPSETID_OutputType reads.
//
static NTSTATUS OutputTypeNodeProperty(_In_ PPCPROPERTY_REQUEST PropertyRequest, _In_ PTOPOENTITY Entity)
{
    PAGED_CODE();

    NTSTATUS ntStatus = CheckNodeSet(PropertyRequest, KSPROPSETID_OutputType, STATUS_INVALID_PARAMETER);
    if (!NT_SUCCESS(ntStatus)) {
        return ntStatus;
    }
    POUTPUTTYPE outputType = NULL;
    ntStatus = Entity->QueryInterface(IID_IOutputType, (PVOID *)&outputType);
    if (!NT_SUCCESS(ntStatus)) {
        return ntStatus;
    }

    if (IsRequestSet(PropertyRequest, KSPROPSETID_OutputType)) {
        ntStatus = OutputTypeProperty(PropertyRequest, outputType);
    } else if (PropertyRequest->Verb == KSPROPERTY_TYPE_SET) {
        // The entity re-installs the wave subdevices of the new type.
        ntStatus = UlongValue(
            PropertyRequest, [](PULONG) { return STATUS_INVALID_PARAMETER; },
            [outputType](PULONG Value) { return outputType->SetValue(*Value); });
    } else if (PropertyRequest->Verb == KSPROPERTY_TYPE_BASICSUPPORT) {
        ntStatus = AnswerValuesRecord(PropertyRequest, VT_I4, NODENAME_OutputType);
    } else {
        ntStatus = STATUS_INVALID_PARAMETER;
    }

    outputType->Release();
    return ntStatus;
}

//
// The DSP switch: DEV_SPECIFIC switches the effect; KSPROPSETID_EffectNode carries its
// parameters.
//
static NTSTATUS DspSwitchProperty(_In_ PPCPROPERTY_REQUEST PropertyRequest, _In_ PTOPOENTITY Entity)
{
    PAGED_CODE();

    NTSTATUS ntStatus = CheckNodeSet(PropertyRequest, KSPROPSETID_EffectNode, STATUS_INVALID_PARAMETER);
    if (!NT_SUCCESS(ntStatus)) {
        return ntStatus;
    }
    PDSPSWITCH dspSwitch = NULL;
    ntStatus = Entity->QueryInterface(IID_IDspSwitch, (PVOID *)&dspSwitch);
    if (!NT_SUCCESS(ntStatus)) {
        return ntStatus;
    }

    if (IsRequestSet(PropertyRequest, KSPROPSETID_EffectNode)) {
        ntStatus = EffectNodeProperty(PropertyRequest, dspSwitch);
    } else if (IsValueRequest(PropertyRequest)) {
        ntStatus = UlongValue(
            PropertyRequest,
            [dspSwitch](PULONG Value) {
                *Value = 0;
                return dspSwitch->GetOn(PBOOLEAN(Value));
            },
            [dspSwitch](PULONG Value) { return dspSwitch->SetOn(*PBOOLEAN(Value)); });
    } else if (PropertyRequest->Verb == KSPROPERTY_TYPE_BASICSUPPORT) {
        ntStatus = AnswerValuesRecord(PropertyRequest, VT_BOOL, KSPROPSETID_EffectNode);
    } else {
        ntStatus = STATUS_INVALID_PARAMETER;
    }

    dspSwitch->Release();
    return ntStatus;
}

//
// Kind 20: DEV_SPECIFIC has no value to read and ignores a set; KSPROPSETID_ParamNode carries
// the parameters.
//
static NTSTATUS ParamNodeNodeProperty(_In_ PPCPROPERTY_REQUEST PropertyRequest, _In_ PTOPOENTITY Entity)
{
    PAGED_CODE();

    NTSTATUS ntStatus = CheckNodeSet(PropertyRequest, KSPROPSETID_ParamNode, STATUS_INVALID_PARAMETER);
    if (!NT_SUCCESS(ntStatus)) {
        return ntStatus;
    }

    if (IsRequestSet(PropertyRequest, KSPROPSETID_ParamNode)) {
        PPARAMNODE paramNode = NULL;
        ntStatus = Entity->QueryInterface(IID_IParamNode, (PVOID *)&paramNode);
        if (NT_SUCCESS(ntStatus)) {
            ntStatus = ParamNodeProperty(PropertyRequest, paramNode);
            paramNode->Release();
        }
        return ntStatus;
    }

    switch (PropertyRequest->Verb) {
    case KSPROPERTY_TYPE_SET:
        return UlongValue(
            PropertyRequest, [](PULONG) { return STATUS_INVALID_PARAMETER; },
            [](PULONG) { return STATUS_SUCCESS; });
    case KSPROPERTY_TYPE_BASICSUPPORT:
        return AnswerValuesRecord(PropertyRequest, VT_I4, KSPROPSETID_ParamNode);
    default:
        return STATUS_INVALID_PARAMETER;
    }
}

//
// Kind 24 answers KSPROPSETID_NodeEnable only.
//
static NTSTATUS NodeEnableNodeProperty(_In_ PPCPROPERTY_REQUEST PropertyRequest, _In_ PTOPOENTITY Entity)
{
    PAGED_CODE();

    if (!IsRequestSet(PropertyRequest, KSPROPSETID_NodeEnable)) {
        return STATUS_UNSUCCESSFUL;
    }
    PNODEENABLE nodeEnable = NULL;
    NTSTATUS ntStatus = Entity->QueryInterface(IID_INodeEnable, (PVOID *)&nodeEnable);
    if (!NT_SUCCESS(ntStatus)) {
        return ntStatus;
    }
    ntStatus = NodeEnableProperty(PropertyRequest, nodeEnable);
    nodeEnable->Release();
    return ntStatus;
}

//
// Any other node that reaches the handler (the selector with one source) has no value: a set is
// accepted and ignored.
//
static NTSTATUS PlainDevSpecificProperty(_In_ PPCPROPERTY_REQUEST PropertyRequest)
{
    PAGED_CODE();

    switch (PropertyRequest->Verb) {
    case KSPROPERTY_TYPE_GET:
    case KSPROPERTY_TYPE_SET:
        return UlongValue(
            PropertyRequest, [](PULONG) { return STATUS_UNSUCCESSFUL; },
            [](PULONG) { return STATUS_SUCCESS; });
    case KSPROPERTY_TYPE_BASICSUPPORT:
        return AnswerUnsignedRange(PropertyRequest, TOPOLOGY_ACCESS_SET, 0, 0xFFFFFFFF);
    default:
        return STATUS_INVALID_PARAMETER;
    }
}

NTSTATUS DevSpecificHandler(_In_ PPCPROPERTY_REQUEST PropertyRequest)
{
    PAGED_CODE();

    PTOPOENTITY entity;
    NTSTATUS ntStatus = GetNodeEntity(PropertyRequest, &entity);
    if (!NT_SUCCESS(ntStatus)) {
        return ntStatus;
    }

    ULONG kind = entity->GetKind();
    switch (kind) {
    case EntityKindOutputType:
        return OutputTypeNodeProperty(PropertyRequest, entity);
    case EntityKindKind15:
        return UlongSwitchProperty<IKind15Switch>(PropertyRequest, entity, IID_IKind15Switch, NODENAME_Kind15);
    case EntityKindKind19:
        return UlongSwitchProperty<IKind19Switch>(PropertyRequest, entity, IID_IKind19Switch,
                                                  NODENAME_VendorSwitch);
    case EntityKindParamNode:
        return ParamNodeNodeProperty(PropertyRequest, entity);
    case EntityKindDspSwitch:
        return DspSwitchProperty(PropertyRequest, entity);
    case EntityKindNodeEnable:
        return NodeEnableNodeProperty(PropertyRequest, entity);
    default:
        break;
    }

    // The kinds without a set of their own know only KSPROPERTY_AUDIO_DEV_SPECIFIC.
    if (!IsDevSpecific(PropertyRequest)) {
        return STATUS_INVALID_PARAMETER;
    }
    switch (kind) {
    case EntityKindGainPad:
        return GainPadProperty(PropertyRequest, entity);
    case EntityKindVendorSwitch:
    case EntityKindSoftSwitch:
        return SwitchProperty(PropertyRequest, entity);
    case EntityKindKind17:
        return Kind17Property(PropertyRequest, entity);
    default:
        return PlainDevSpecificProperty(PropertyRequest);
    }
}
