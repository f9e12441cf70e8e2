//
// TopologyHandlers.cpp: the property handlers of the topology filter's level, on/off, selector
// and class properties.
//
// The handlers translate requests to the node's entity; clamping, rounding, caching and the
// device requests are the entity's business. A channel goes to the entity as it came: the entity
// refuses one it does not have.
//
#include "ks/TopologyHandlers.h"
#include "ks/TopologyGuids.h"
#include "ks/TopologyProperty.h"
#include "model/EntityKind.h"
#include "model/IBoolControl.h"
#include "model/ILevelControl.h"
#include "model/ISelector.h"

#include <ksmedia.h>

//
// The level properties each kind of level node answers, and the private level set that raises
// the control-change event.
//
static BOOLEAN IsLevelProperty(_In_ PPCPROPERTY_REQUEST PropertyRequest, ULONG Kind)
{
    // Each handler in this file starts with PAGED_CODE, which asserts that the caller runs at an
    // IRQL where paged code may execute.
    PAGED_CODE();

    ULONG audioId;
    // Volume and microphone boost share the standard volume-level property, while bass, mid and
    // treble each have their own; any other kind has no level property and gets FALSE.
    switch (Kind) {
    case EntityKindVolume:
    case EntityKindMicBoost:
        audioId = KSPROPERTY_AUDIO_VOLUMELEVEL;
        break;
    case EntityKindBass:
        audioId = KSPROPERTY_AUDIO_BASS;
        break;
    case EntityKindMid:
        audioId = KSPROPERTY_AUDIO_MID;
        break;
    case EntityKindTreble:
        audioId = KSPROPERTY_AUDIO_TREBLE;
        break;
    default:
        return FALSE;
    }
    // The private level-with-event property is accepted for all five level kinds, so it reaches
    // the same GetLevel and SetLevel paths. For example, a bass node accepts KSPROPERTY_AUDIO_BASS
    // or DriverPrivate property 3 but refuses KSPROPERTY_AUDIO_VOLUMELEVEL.
    return IsRequestFor(PropertyRequest, KSPROPSETID_Audio, audioId) ||
           IsRequestFor(PropertyRequest, KSPROPSETID_DriverPrivate, KSPROPERTY_DRIVERPRIVATE_LEVEL_WITH_EVENT);
}

//
// Volume, microphone boost, bass, mid and treble: one 16.16 dB level per channel.
//
NTSTATUS LevelHandler(_In_ PPCPROPERTY_REQUEST PropertyRequest)
{
    PAGED_CODE();

    PTOPOENTITY entity;
    // The node in the request is resolved to its entity, and a failure status is returned as it
    // came.
    NTSTATUS ntStatus = GetNodeEntity(PropertyRequest, &entity);
    if (!NT_SUCCESS(ntStatus)) {
        return ntStatus;
    }
    // The property is checked before QueryInterface, so a mismatched request returns without
    // taking a reference.
    if (!IsLevelProperty(PropertyRequest, entity->GetKind())) {
        return STATUS_INVALID_PARAMETER;
    }

    PLEVELCONTROL level = NULL;
    // QueryInterface takes a reference that the Release at the end gives back, which is why every
    // later path breaks out of the switch instead of returning.
    ntStatus = entity->QueryInterface(IID_ILevelControl, (PVOID *)&level);
    if (!NT_SUCCESS(ntStatus)) {
        return ntStatus;
    }

    ULONG channel;
    switch (PropertyRequest->Verb) {
    case KSPROPERTY_TYPE_GET:
        // The first ULONG of the instance data is the channel, and the value buffer must hold one
        // LONG; if either is missing the request is an invalid parameter.
        if (!ReadInstanceUlong(PropertyRequest, 0, &channel) || !ValueHolds(PropertyRequest, sizeof(LONG))) {
            ntStatus = STATUS_INVALID_PARAMETER;
            break;
        }
        // The entity writes the level straight into the caller's buffer, and ValueSize is set only
        // when it succeeds.
        ntStatus = level->GetLevel(channel, PLONG(PropertyRequest->Value));
        if (NT_SUCCESS(ntStatus)) {
            PropertyRequest->ValueSize = sizeof(LONG);
        }
        break;

    case KSPROPERTY_TYPE_SET:
        if (!ReadInstanceUlong(PropertyRequest, 0, &channel) || !ValueHolds(PropertyRequest, sizeof(LONG))) {
            ntStatus = STATUS_INVALID_PARAMETER;
            break;
        }
        // Whatever SetLevel does to the value, the handler does not read it back, so the caller's
        // buffer keeps the requested level.
        ntStatus = level->SetLevel(channel, *PLONG(PropertyRequest->Value));
        if (!NT_SUCCESS(ntStatus)) {
            break;
        }
        PropertyRequest->ValueSize = sizeof(LONG);
        // The private set tells every listener of the node, the requesting client included.
        if (IsRequestSet(PropertyRequest, KSPROPSETID_DriverPrivate)) {
            // If the port gives no event interface, the level has still changed and no event is
            // sent.
            PPORTEVENTS portEvents = TopologyMiniportOf(PropertyRequest)->GetPortEvents();
            if (portEvents != NULL) {
                GUID eventSet = KSEVENTSETID_AudioControlChange;
                // FALSE with pin 0xFFFFFFFF marks this as not a pin event, and TRUE with the
                // request's node marks it as an event on this node.
                portEvents->GenerateEventList(&eventSet, KSEVENT_CONTROL_CHANGE, FALSE, 0xFFFFFFFF, TRUE,
                                              PropertyRequest->Node);
            }
        }
        break;

    case KSPROPERTY_TYPE_BASICSUPPORT: {
        ULONG channels;
        LONG maximum, minimum, step;
        // The range is read only if the channel count succeeded. GetRange fills maximum, minimum
        // and step, while AnswerSteppedRanges takes step, minimum and maximum, in that order.
        ntStatus = level->GetChannelCount(&channels);
        if (NT_SUCCESS(ntStatus)) {
            ntStatus = level->GetRange(&maximum, &minimum, &step);
        }
        if (NT_SUCCESS(ntStatus)) {
            ntStatus = AnswerSteppedRanges(PropertyRequest, VT_I4, channels, ULONG(step), minimum, maximum);
        }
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
// Mute, automatic gain and loudness: one on/off value per channel.
//
NTSTATUS BoolHandler(_In_ PPCPROPERTY_REQUEST PropertyRequest)
{
    PAGED_CODE();

    PTOPOENTITY entity;
    NTSTATUS ntStatus = GetNodeEntity(PropertyRequest, &entity);
    if (!NT_SUCCESS(ntStatus)) {
        return ntStatus;
    }
    // The three on/off properties are accepted from any entity kind, so whether the node supports
    // them is decided by its IBoolControl.
    if (!IsRequestFor(PropertyRequest, KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE) &&
        !IsRequestFor(PropertyRequest, KSPROPSETID_Audio, KSPROPERTY_AUDIO_AGC) &&
        !IsRequestFor(PropertyRequest, KSPROPSETID_Audio, KSPROPERTY_AUDIO_LOUDNESS)) {
        return STATUS_INVALID_PARAMETER;
    }

    PBOOLCONTROL control = NULL;
    ntStatus = entity->QueryInterface(IID_IBoolControl, (PVOID *)&control);
    if (!NT_SUCCESS(ntStatus)) {
        return ntStatus;
    }

    ULONG channel;
    switch (PropertyRequest->Verb) {
    case KSPROPERTY_TYPE_GET:
        if (!ReadInstanceUlong(PropertyRequest, 0, &channel) || !ValueHolds(PropertyRequest, sizeof(ULONG))) {
            ntStatus = STATUS_INVALID_PARAMETER;
            break;
        }
        *PULONG(PropertyRequest->Value) = 0;
        ntStatus = control->GetValue(channel, PBYTE(PropertyRequest->Value));
        if (NT_SUCCESS(ntStatus)) {
            PropertyRequest->ValueSize = sizeof(ULONG);
        }
        break;

    case KSPROPERTY_TYPE_SET:
        if (!ReadInstanceUlong(PropertyRequest, 0, &channel) || !ValueHolds(PropertyRequest, sizeof(ULONG))) {
            ntStatus = STATUS_INVALID_PARAMETER;
            break;
        }
        // Any nonzero ULONG counts as on, so a value of 2 sets the same state as 1.
        ntStatus = control->SetValue(channel, *PULONG(PropertyRequest->Value) != 0);
        if (NT_SUCCESS(ntStatus)) {
            PropertyRequest->ValueSize = sizeof(ULONG);
        }
        break;

    case KSPROPERTY_TYPE_BASICSUPPORT: {
        ULONG channels;
        ntStatus = control->GetChannelCount(&channels);
        if (NT_SUCCESS(ntStatus)) {
            // The answer is a VT_BOOL range from 0 to 1 with a step of 1 for each of the entity's
            // channels.
            ntStatus = AnswerSteppedRanges(PropertyRequest, VT_BOOL, channels, 1, 0, 1);
        }
        break;
    }

    default:
        ntStatus = STATUS_INVALID_PARAMETER;
        break;
    }

    control->Release();
    return ntStatus;
}

//
// The selector: the 1-based source, passed as it came.
//
NTSTATUS MuxHandler(_In_ PPCPROPERTY_REQUEST PropertyRequest)
{
    PAGED_CODE();

    PTOPOENTITY entity;
    NTSTATUS ntStatus = GetNodeEntity(PropertyRequest, &entity);
    if (!NT_SUCCESS(ntStatus)) {
        return ntStatus;
    }
    // The selector takes no channel from the instance data. The value size is checked for every
    // verb, and basic support falls through to the default case and is refused.
    if (!IsRequestFor(PropertyRequest, KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUX_SOURCE) ||
        !ValueHolds(PropertyRequest, sizeof(ULONG))) {
        return STATUS_INVALID_PARAMETER;
    }

    PSELECTOR selector = NULL;
    ntStatus = entity->QueryInterface(IID_ISelector, (PVOID *)&selector);
    if (!NT_SUCCESS(ntStatus)) {
        return ntStatus;
    }

    switch (PropertyRequest->Verb) {
    case KSPROPERTY_TYPE_GET:
        ntStatus = selector->GetSelection(PULONG(PropertyRequest->Value));
        break;
    case KSPROPERTY_TYPE_SET:
        ntStatus = selector->SetSelection(*PULONG(PropertyRequest->Value));
        break;
    default:
        ntStatus = STATUS_INVALID_PARAMETER;
        break;
    }
    // ValueSize is set after a successful get or a successful set alike.
    if (NT_SUCCESS(ntStatus)) {
        PropertyRequest->ValueSize = sizeof(ULONG);
    }

    selector->Release();
    return ntStatus;
}

//
// The class GUID of a device-specific node, by its entity's kind.
//
NTSTATUS NodeClassHandler(_In_ PPCPROPERTY_REQUEST PropertyRequest)
{
    PAGED_CODE();

    PTOPOENTITY entity;
    NTSTATUS ntStatus = GetNodeEntity(PropertyRequest, &entity);
    if (!NT_SUCCESS(ntStatus)) {
        return ntStatus;
    }
    // The class is read-only, so only GET with room for a full GUID is answered.
    if (!IsRequestFor(PropertyRequest, KSPROPSETID_NodeClass, KSPROPERTY_NODECLASS_CLASS) ||
        PropertyRequest->Verb != KSPROPERTY_TYPE_GET || !ValueHolds(PropertyRequest, sizeof(GUID))) {
        return STATUS_INVALID_PARAMETER;
    }

    const GUID *nodeClass;
    // Kinds 18 and 19 share the vendor-switch GUID. Parameter, DSP-switch and node-enable nodes
    // report their property-set GUIDs as their class, and any kind not listed here is refused.
    switch (entity->GetKind()) {
    case EntityKindGainPad:
        nodeClass = &NODENAME_GainPad;
        break;
    case EntityKindOutputType:
        nodeClass = &NODENAME_OutputType;
        break;
    case EntityKindKind15:
        nodeClass = &NODENAME_Kind15;
        break;
    case EntityKindKind17:
        nodeClass = &NODENAME_Kind17;
        break;
    case EntityKindVendorSwitch:
    case EntityKindKind19:
        nodeClass = &NODENAME_VendorSwitch;
        break;
    case EntityKindParamNode:
        nodeClass = &KSPROPSETID_ParamNode;
        break;
    case EntityKindSoftSwitch:
        nodeClass = &NODENAME_SoftSwitch;
        break;
    case EntityKindDspSwitch:
        nodeClass = &KSPROPSETID_EffectNode;
        break;
    case EntityKindNodeEnable:
        nodeClass = &KSPROPSETID_NodeEnable;
        break;
    default:
        return STATUS_INVALID_PARAMETER;
    }

    // The 16-byte GUID is copied into the caller's buffer, which was already checked to hold
    // sizeof(GUID).
    RtlCopyMemory(PropertyRequest->Value, nodeClass, sizeof(GUID));
    PropertyRequest->ValueSize = sizeof(GUID);
    return STATUS_SUCCESS;
}
