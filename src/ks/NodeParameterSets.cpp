//
// NodeParameterSets.cpp: KSPROPSETID_OutputType, KSPROPSETID_EffectNode, KSPROPSETID_ParamNode
// and KSPROPSETID_NodeEnable on the topology filter's device-specific nodes.
//
// Parameter requests name an index and a count from user mode: both are checked against the
// node's parameter count, without wrap-around, before the node is called, and a malformed
// request is refused rather than ignored.
//
#include "ks/NodeParameterSets.h"
#include "ks/TopologyGuids.h"
#include "ks/TopologyProperty.h"

#include <ksmedia.h>

//
// KSPROPSETID_OutputType: the selectable terminal types, and the current one.
//
NTSTATUS OutputTypeProperty(_In_ PPCPROPERTY_REQUEST PropertyRequest, _In_ POUTPUTTYPE OutputType)
{
    // Only GET is served: a SET or basic-support request on either property is refused before the
    // node is asked anything.
    PAGED_CODE();

    if (PropertyRequest->Verb != KSPROPERTY_TYPE_GET) {
        return STATUS_INVALID_PARAMETER;
    }

    NTSTATUS ntStatus;
    switch (PropertyRequest->PropertyItem->Id) {
    case KSPROPERTY_OUTPUTTYPE_VALUES: {
        ULONG count = 0;
        ntStatus = OutputType->GetValueCount(&count);
        if (!NT_SUCCESS(ntStatus)) {
            return ntStatus;
        }
        // The byte count is formed in 64 bits so a huge count cannot wrap; for example, a count of
        // 3 gives 12 bytes, and with the 8-byte KSMULTIPLE_ITEM header the answer needs 20.
        ULONGLONG valuesSize = ULONGLONG(count) * sizeof(ULONG);
        // Any status other than STATUS_SUCCESS ends the request and is returned as it is,
        // including a success code, so the node is not asked for values unless the answer fits.
        ntStatus = CheckAnswerSize(PropertyRequest, sizeof(KSMULTIPLE_ITEM) + valuesSize);
        if (ntStatus != STATUS_SUCCESS) {
            return ntStatus;
        }
        // With a count of 0 nothing is allocated, and ntStatus still holds STATUS_SUCCESS from the
        // size check, so an empty list is answered with just the header.
        PULONG values = NULL;
        if (count != 0) {
            // The values go into a paged-pool buffer first and are copied behind the header only
            // after GetValues succeeds.
            values = PULONG(ExAllocatePoolWithTag(PagedPool, SIZE_T(valuesSize), TOPOLOGY_POOL_TAG));
            if (values == NULL) {
                return STATUS_INSUFFICIENT_RESOURCES;
            }
            ntStatus = OutputType->GetValues(values);
        }
        if (NT_SUCCESS(ntStatus)) {
            PKSMULTIPLE_ITEM item = PKSMULTIPLE_ITEM(PropertyRequest->Value);
            // Size covers the header and the values together, for example 8 + 3 * 4 = 20, and the
            // same figure becomes ValueSize.
            item->Size = ULONG(sizeof(KSMULTIPLE_ITEM) + valuesSize);
            item->Count = count;
            if (count != 0) {
                RtlCopyMemory(item + 1, values, SIZE_T(valuesSize));
            }
            PropertyRequest->ValueSize = item->Size;
        }
        // The staging buffer is freed whether GetValues succeeded or failed.
        if (values != NULL) {
            ExFreePoolWithTag(values, TOPOLOGY_POOL_TAG);
        }
        return ntStatus;
    }

    case KSPROPERTY_OUTPUTTYPE_CURRENT:
        // The current type is a single ULONG, written straight into the caller's value buffer.
        ntStatus = CheckAnswerSize(PropertyRequest, sizeof(ULONG));
        if (ntStatus != STATUS_SUCCESS) {
            return ntStatus;
        }
        ntStatus = OutputType->GetCurrent(PULONG(PropertyRequest->Value));
        if (NT_SUCCESS(ntStatus)) {
            PropertyRequest->ValueSize = sizeof(ULONG);
        }
        return ntStatus;

    default:
        return STATUS_INVALID_PARAMETER;
    }
}

//
// What a parameter request asks, whichever set carries it.
//
enum ParameterOperation
{
    // ParameterNone marks an id and verb pair that the set does not serve; ParameterProperty
    // refuses it through its default case.
    ParameterNone,
    ParameterNodeType,
    ParameterCount,
    ParameterQuery,
    ParameterGet,
    ParameterSet,
};

// TRUE when Count parameters from Index on lie within NodeParameterCount.
static BOOLEAN IsParameterRange(ULONG Index, ULONG Count, ULONG NodeParameterCount)
{
    PAGED_CODE();

    // Count is checked first so that NodeParameterCount - Count cannot underflow, and the
    // subtraction replaces Index + Count, which could wrap. With 8 parameters, index 3 and count 5
    // pass (3 <= 3); index 0xFFFFFFFF and count 2 fail, although their sum would wrap to 1. A
    // count of 0 passes for any index up to the parameter count.
    return Count <= NodeParameterCount && Index <= NodeParameterCount - Count;
}

//
// The parameter requests of the effect and parameter nodes. Node is IDspSwitch or IParamNode,
// whose parameter methods take the same arguments.
//
template <typename Node>
static NTSTATUS ParameterProperty(_In_ PPCPROPERTY_REQUEST PropertyRequest, _In_ Node *ParamNode,
                                  ParameterOperation Operation, ULONG NodeParameterCount)
{
    PAGED_CODE();

    NTSTATUS ntStatus;
    ULONG index = 0;
    ULONG count = 0;
    switch (Operation) {
    case ParameterNodeType:
        if (!ValueHolds(PropertyRequest, sizeof(GUID))) {
            return STATUS_INVALID_PARAMETER;
        }
        ntStatus = ParamNode->GetNodeType((GUID *)PropertyRequest->Value);
        if (NT_SUCCESS(ntStatus)) {
            PropertyRequest->ValueSize = sizeof(GUID);
        }
        return ntStatus;

    case ParameterCount:
        if (!ValueHolds(PropertyRequest, sizeof(ULONG))) {
            return STATUS_INVALID_PARAMETER;
        }
        // The answer is the parameter count that the caller fetched from the node, not one the
        // node is asked for here.
        AnswerUlong(PropertyRequest, NodeParameterCount);
        return STATUS_SUCCESS;

    case ParameterQuery: {
        // {index} in; three ULONGs out.
        if (!ReadInstanceUlong(PropertyRequest, 0, &index) || index >= NodeParameterCount ||
            !ValueHolds(PropertyRequest, 3 * sizeof(ULONG))) {
            return STATUS_INVALID_PARAMETER;
        }
        PULONG info = PULONG(PropertyRequest->Value);
        // The node writes its three ULONGs directly into the caller's value buffer, which was
        // checked above to hold 12 bytes.
        ntStatus = ParamNode->QueryParam(index, &info[0], &info[1], &info[2]);
        if (NT_SUCCESS(ntStatus)) {
            PropertyRequest->ValueSize = 3 * sizeof(ULONG);
        }
        return ntStatus;
    }

    case ParameterGet: {
        // {index, count} in; {size, count, values} out.
        if (!ReadInstanceUlong(PropertyRequest, 0, &index) ||
            !ReadInstanceUlong(PropertyRequest, sizeof(ULONG), &count) ||
            !IsParameterRange(index, count, NodeParameterCount)) {
            return STATUS_INVALID_PARAMETER;
        }
        // The count is already bounded by the node's parameter count, and the size is still formed
        // in 64 bits; for example, a count of 4 needs 8 + 16 = 24 bytes.
        ULONGLONG needed = sizeof(KSMULTIPLE_ITEM) + ULONGLONG(count) * sizeof(ULONG);
        if (!ValueHolds(PropertyRequest, needed)) {
            return STATUS_INVALID_PARAMETER;
        }
        PKSMULTIPLE_ITEM item = PKSMULTIPLE_ITEM(PropertyRequest->Value);
        // The node writes its values directly behind the header in the caller's buffer; the header
        // is filled in only when it succeeds.
        ntStatus = ParamNode->GetParams(index, count, PULONG(item + 1));
        if (NT_SUCCESS(ntStatus)) {
            item->Size = ULONG(needed);
            item->Count = count;
            PropertyRequest->ValueSize = ULONG(needed);
        }
        return ntStatus;
    }

    case ParameterSet: {
        // {index, count, count values} in the instance data.
        if (PropertyRequest->InstanceSize < 3 * sizeof(ULONG) ||
            !ReadInstanceUlong(PropertyRequest, 0, &index) ||
            !ReadInstanceUlong(PropertyRequest, sizeof(ULONG), &count) ||
            (PropertyRequest->InstanceSize - 2 * sizeof(ULONG)) / sizeof(ULONG) != count ||
            !IsParameterRange(index, count, NodeParameterCount)) {
            return STATUS_INVALID_PARAMETER;
        }
        // The values are read in place from the instance buffer past its two leading ULONGs; the
        // node's status is returned, and ValueSize is left unchanged.
        return ParamNode->SetParams(index, count, (const ULONG *)(PUCHAR(PropertyRequest->Instance) + 2 * sizeof(ULONG)));
    }

    default:
        return STATUS_INVALID_PARAMETER;
    }
}

//
// KSPROPSETID_EffectNode: 1 node type, 2 parameter count, 3 parameter query, 4 parameters.
//
NTSTATUS EffectNodeProperty(_In_ PPCPROPERTY_REQUEST PropertyRequest, _In_ PDSPSWITCH DspSwitch)
{
    PAGED_CODE();

    ULONG parameterCount = 0;
    // The parameter count used for every range check is whatever GetCurrent reports; if that call
    // fails, the request ends before its id or verb is looked at.
    NTSTATUS ntStatus = DspSwitch->GetCurrent(&parameterCount);
    if (!NT_SUCCESS(ntStatus)) {
        return ntStatus;
    }

    ParameterOperation operation = ParameterNone;
    BOOLEAN get = (PropertyRequest->Verb == KSPROPERTY_TYPE_GET);
    switch (PropertyRequest->PropertyItem->Id) {
    case KSPROPERTY_EFFECTNODE_TYPE:
        operation = get ? ParameterNodeType : ParameterNone;
        break;
    case KSPROPERTY_EFFECTNODE_PARAM_COUNT:
        operation = get ? ParameterCount : ParameterNone;
        break;
    case KSPROPERTY_EFFECTNODE_PARAM_QUERY:
        operation = get ? ParameterQuery : ParameterNone;
        break;
    case KSPROPERTY_EFFECTNODE_PARAMS:
        // Only PARAMS takes a SET in this set; every other verb on PARAMS, and any verb other than
        // GET on the other ids, maps to ParameterNone.
        operation = get ? ParameterGet
                        : (PropertyRequest->Verb == KSPROPERTY_TYPE_SET ? ParameterSet : ParameterNone);
        break;
    default:
        break;
    }
    return ParameterProperty(PropertyRequest, DspSwitch, operation, parameterCount);
}

//
// KSPROPSETID_ParamNode: 1 node type, 2 parameter count, 3 set parameters, 4 parameters,
// 5 parameter query.
//
NTSTATUS ParamNodeProperty(_In_ PPCPROPERTY_REQUEST PropertyRequest, _In_ PPARAMNODE ParamNode)
{
    PAGED_CODE();

    ULONG parameterCount = 0;
    // The bound for the parameter checks comes from GetParamCount; if that call fails, every id of
    // the set is refused with its status.
    NTSTATUS ntStatus = ParamNode->GetParamCount(&parameterCount);
    if (!NT_SUCCESS(ntStatus)) {
        return ntStatus;
    }

    ParameterOperation operation = ParameterNone;
    BOOLEAN get = (PropertyRequest->Verb == KSPROPERTY_TYPE_GET);
    switch (PropertyRequest->PropertyItem->Id) {
    case KSPROPERTY_PARAMNODE_TYPE:
        operation = get ? ParameterNodeType : ParameterNone;
        break;
    case KSPROPERTY_PARAMNODE_PARAM_COUNT:
        operation = get ? ParameterCount : ParameterNone;
        break;
    case KSPROPERTY_PARAMNODE_SET_PARAMS:
        // In this set, setting and reading parameters are separate ids: SET_PARAMS takes only SET,
        // and PARAMS takes only GET.
        operation = (PropertyRequest->Verb == KSPROPERTY_TYPE_SET) ? ParameterSet : ParameterNone;
        break;
    case KSPROPERTY_PARAMNODE_PARAMS:
        operation = get ? ParameterGet : ParameterNone;
        break;
    case KSPROPERTY_PARAMNODE_PARAM_QUERY:
        operation = get ? ParameterQuery : ParameterNone;
        break;
    default:
        break;
    }
    return ParameterProperty(PropertyRequest, ParamNode, operation, parameterCount);
}

//
// KSPROPSETID_NodeEnable: the node's on/off state.
//
NTSTATUS NodeEnableProperty(_In_ PPCPROPERTY_REQUEST PropertyRequest, _In_ PNODEENABLE NodeEnable)
{
    PAGED_CODE();

    if (PropertyRequest->PropertyItem->Id != KSPROPERTY_NODEENABLE_ENABLE) {
        return STATUS_INVALID_PARAMETER;
    }

    NTSTATUS ntStatus;
    switch (PropertyRequest->Verb) {
    case KSPROPERTY_TYPE_GET:
    case KSPROPERTY_TYPE_SET:
        // GET and SET both pass the caller's one-ULONG value buffer to the node, which reads it on
        // SET and fills it on GET.
        if (!ValueHolds(PropertyRequest, sizeof(ULONG))) {
            return STATUS_INVALID_PARAMETER;
        }
        if (PropertyRequest->Verb == KSPROPERTY_TYPE_GET) {
            ntStatus = NodeEnable->GetEnable(PULONG(PropertyRequest->Value));
        } else {
            ntStatus = NodeEnable->SetEnable(PULONG(PropertyRequest->Value));
        }
        if (NT_SUCCESS(ntStatus)) {
            // ValueSize is set to one ULONG after a successful SET as well as a GET.
            PropertyRequest->ValueSize = sizeof(ULONG);
        }
        return ntStatus;

    case KSPROPERTY_TYPE_BASICSUPPORT:
        // Basic support reports the value as a VT_BOOL through AnswerValuesRecord, without calling
        // the node.
        return AnswerValuesRecord(PropertyRequest, VT_BOOL, KSPROPSETID_NodeEnable);

    default:
        return STATUS_INVALID_PARAMETER;
    }
}
