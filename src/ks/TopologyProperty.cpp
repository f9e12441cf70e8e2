//
// TopologyProperty.cpp: request access and basic-support answers shared by the topology
// filter's property handlers.
//
#include "ks/TopologyProperty.h"

#include <ksmedia.h>

// The cast is valid only because every request that reaches these helpers comes from the topology
// filter's tables. This lets each handler reach the miniport's node and pin entries without any
// lookup of its own.
PCMINIPORTTOPOLOGY TopologyMiniportOf(_In_ PPCPROPERTY_REQUEST PropertyRequest)
{
    PAGED_CODE();

    // The major target is the IMiniportTopology the port obtained from the miniport.
    return static_cast<PCMINIPORTTOPOLOGY>(PMINIPORTTOPOLOGY(PropertyRequest->MajorTarget));
}

// The pointer is handed out without a reference of its own. A caller that released it would drop
// the node list's reference. On failure *Entity stays NULL.
NTSTATUS GetNodeEntity(_In_ PPCPROPERTY_REQUEST PropertyRequest, _Out_ PTOPOENTITY *Entity)
{
    PAGED_CODE();

    *Entity = NULL;
    PTOPOLOGY_NODE_ENTRY node = TopologyMiniportOf(PropertyRequest)->GetNodeEntry(PropertyRequest->Node);
    if (node == NULL || node->Entity == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    *Entity = node->Entity;
    return STATUS_SUCCESS;
}

// A request with no property item, or an item with no set, counts as no match. It does not fault,
// so a handler can test any request before trusting it.
BOOLEAN IsRequestSet(_In_ PPCPROPERTY_REQUEST PropertyRequest, _In_ REFGUID Set)
{
    PAGED_CODE();

    const PCPROPERTY_ITEM *item = PropertyRequest->PropertyItem;
    return item != NULL && item->Set != NULL && IsEqualGUID(*item->Set, Set);
}

BOOLEAN IsRequestFor(_In_ PPCPROPERTY_REQUEST PropertyRequest, _In_ REFGUID Set, ULONG Id)
{
    PAGED_CODE();

    // PropertyItem is dereferenced here only after IsRequestSet has shown it non-null, through the
    // short-circuit of &&.
    return IsRequestSet(PropertyRequest, Set) && PropertyRequest->PropertyItem->Id == Id;
}

BOOLEAN ReadInstanceUlong(_In_ PPCPROPERTY_REQUEST PropertyRequest, ULONG Offset, _Out_ PULONG Value)
{
    PAGED_CODE();

    *Value = 0;
    // The bound is summed in 64 bits so that a large Offset cannot wrap. For example, Offset
    // 0xFFFFFFFE plus 4 gives 0x100000002, which no InstanceSize reaches, so the read is refused.
    if (PropertyRequest->Instance == NULL ||
        ULONGLONG(PropertyRequest->InstanceSize) < ULONGLONG(Offset) + sizeof(ULONG)) {
        return FALSE;
    }
    // A byte copy makes no assumption about the alignment of Instance + Offset.
    RtlCopyMemory(Value, PUCHAR(PropertyRequest->Instance) + Offset, sizeof(ULONG));
    return TRUE;
}

BOOLEAN ValueHolds(_In_ PPCPROPERTY_REQUEST PropertyRequest, ULONGLONG Size)
{
    PAGED_CODE();

    // A null Value fails even when ValueSize is large. A TRUE result therefore means Size bytes
    // can be written at Value.
    return PropertyRequest->Value != NULL && ULONGLONG(PropertyRequest->ValueSize) >= Size;
}

NTSTATUS CheckAnswerSize(_In_ PPCPROPERTY_REQUEST PropertyRequest, ULONGLONG Needed)
{
    PAGED_CODE();

    // Checked first so that the ULONG casts below cannot truncate Needed.
    if (Needed > MAXULONG) {
        return STATUS_INVALID_PARAMETER;
    }
    // A zero ValueSize is a size query: the caller learns Needed and retries with a buffer of that
    // size.
    if (PropertyRequest->ValueSize == 0) {
        PropertyRequest->ValueSize = ULONG(Needed);
        return STATUS_BUFFER_OVERFLOW;
    }
    // For example, with Needed 40 and ValueSize 16, ValueSize becomes 40 and the result is
    // STATUS_BUFFER_TOO_SMALL.
    if (PropertyRequest->ValueSize < Needed) {
        PropertyRequest->ValueSize = ULONG(Needed);
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (PropertyRequest->Value == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    return STATUS_SUCCESS;
}

// There is no check here. Every caller in these files first proves ValueHolds(sizeof(ULONG)).
VOID AnswerUlong(_In_ PPCPROPERTY_REQUEST PropertyRequest, ULONG Value)
{
    PAGED_CODE();

    *PULONG(PropertyRequest->Value) = Value;
    PropertyRequest->ValueSize = sizeof(ULONG);
}

NTSTATUS AnswerBasicSupport(_In_ PPCPROPERTY_REQUEST PropertyRequest,
                            _In_ const TOPOLOGY_BASIC_SUPPORT *Answer)
{
    PAGED_CODE();

    ULONGLONG membersBytes = 0;
    // Members are counted only when MembersFlags is set. Their product is taken in 64 bits, so
    // 16-byte members times 0x20000000 gives 0x200000000. That is refused just below instead of
    // wrapping.
    if (Answer->MembersFlags != 0) {
        membersBytes = sizeof(KSPROPERTY_MEMBERSHEADER) +
                       ULONGLONG(Answer->MemberSize) * ULONGLONG(Answer->MemberCount);
    }
    ULONGLONG fullSize = sizeof(KSPROPERTY_DESCRIPTION) + membersBytes;
    if (fullSize > MAXULONG) {
        return STATUS_INVALID_PARAMETER;
    }

    // Without room for even the access flags, the caller is told the full size so it can ask
    // again.
    if (!ValueHolds(PropertyRequest, sizeof(ULONG))) {
        PropertyRequest->ValueSize = ULONG(fullSize);
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (!ValueHolds(PropertyRequest, sizeof(KSPROPERTY_DESCRIPTION))) {
        AnswerUlong(PropertyRequest, Answer->AccessFlags);
        return STATUS_SUCCESS;
    }

    // The members list is written only when the buffer holds the description, the header and all
    // members together.
    BOOLEAN withMembers = Answer->MembersFlags != 0 && ValueHolds(PropertyRequest, fullSize);
    PKSPROPERTY_DESCRIPTION description = PKSPROPERTY_DESCRIPTION(PropertyRequest->Value);
    description->AccessFlags = Answer->AccessFlags;
    // DescriptionSize always carries the full size, even when only the description is returned. A
    // caller can read from it how much to ask for.
    description->DescriptionSize = ULONG(fullSize);
    description->PropTypeSet.Set = KSPROPTYPESETID_General;
    description->PropTypeSet.Id = Answer->Type;
    description->PropTypeSet.Flags = 0;
    // With ListedWithoutRoom, the description still reports one members list although the members
    // were not written. Without it, a short buffer gets 0.
    description->MembersListCount = (withMembers || (Answer->MembersFlags != 0 && Answer->ListedWithoutRoom)) ? 1 : 0;
    description->Reserved = 0;
    if (!withMembers) {
        PropertyRequest->ValueSize = sizeof(KSPROPERTY_DESCRIPTION);
        return STATUS_SUCCESS;
    }

    // The header sits directly after the 40-byte description, and the members sit directly after
    // the header.
    PKSPROPERTY_MEMBERSHEADER header = PKSPROPERTY_MEMBERSHEADER(description + 1);
    header->MembersFlags = Answer->MembersFlags;
    header->MembersSize = Answer->MemberSize;
    header->MembersCount = Answer->MemberCount;
    header->Flags = Answer->HeaderFlags;
    PUCHAR member = PUCHAR(header + 1);
    // The single Member is repeated MemberCount times. For stepped ranges that gives one identical
    // entry per channel.
    for (ULONG i = 0; i < Answer->MemberCount; i++) {
        RtlCopyMemory(member, Answer->Member, Answer->MemberSize);
        member += Answer->MemberSize;
    }
    PropertyRequest->ValueSize = ULONG(fullSize);
    return STATUS_SUCCESS;
}

NTSTATUS AnswerSteppedRanges(_In_ PPCPROPERTY_REQUEST PropertyRequest, ULONG Type, ULONG Channels,
                             ULONG SteppingDelta, LONG Minimum, LONG Maximum)
{
    PAGED_CODE();

    KSPROPERTY_STEPPING_LONG stepping;
    stepping.SteppingDelta = SteppingDelta;
    stepping.Reserved = 0;
    stepping.Bounds.SignedMinimum = Minimum;
    stepping.Bounds.SignedMaximum = Maximum;

    TOPOLOGY_BASIC_SUPPORT answer;
    answer.AccessFlags = TOPOLOGY_ACCESS_GET_SET;
    answer.Type = Type;
    answer.MembersFlags = KSPROPERTY_MEMBER_STEPPEDRANGES;
    // With two channels the full answer is 40 + 16 + 2 × 16 = 88 bytes: the description, the
    // members header and two KSPROPERTY_STEPPING_LONG entries.
    answer.HeaderFlags = KSPROPERTY_MEMBER_FLAG_BASICSUPPORT_MULTICHANNEL;
    answer.MemberSize = sizeof(KSPROPERTY_STEPPING_LONG);
    answer.MemberCount = Channels;
    answer.Member = &stepping;
    answer.ListedWithoutRoom = TRUE;
    return AnswerBasicSupport(PropertyRequest, &answer);
}

VOID WriteNodeCapsRecord(_Out_ PUCHAR Record, _In_ REFGUID NodeClass, _In_opt_ const VOID *Data, ULONG DataSize)
{
    PAGED_CODE();

    // The layout is the size at byte 0, the class GUID at bytes 4 to 19, the data size at bytes 20
    // to 23, then the data. A gain pad with 12 data bytes gives recordSize 36, matching
    // NODE_CAPS_GAIN_PAD_SIZE. Record must hold that many bytes.
    ULONG recordSize = NODE_CAPS_RECORD_HEADER + DataSize;
    RtlCopyMemory(Record, &recordSize, sizeof(ULONG));
    // REFGUID is a const reference, so &NodeClass is the address of the caller's GUID itself.
    RtlCopyMemory(Record + sizeof(ULONG), &NodeClass, sizeof(GUID));
    RtlCopyMemory(Record + sizeof(ULONG) + sizeof(GUID), &DataSize, sizeof(ULONG));
    if (DataSize != 0) {
        RtlCopyMemory(Record + NODE_CAPS_RECORD_HEADER, Data, DataSize);
    }
}

NTSTATUS AnswerNodeCapsRecord(_In_ PPCPROPERTY_REQUEST PropertyRequest, ULONG AccessFlags, ULONG Type,
                              _In_ const VOID *Record, ULONG RecordSize)
{
    PAGED_CODE();

    TOPOLOGY_BASIC_SUPPORT answer;
    answer.AccessFlags = AccessFlags;
    answer.Type = Type;
    answer.MembersFlags = KSPROPERTY_MEMBER_VALUES;
    answer.HeaderFlags = 0;
    answer.MemberSize = RecordSize;
    answer.MemberCount = 1;
    answer.Member = Record;
    // A buffer too short for the record gets a description that lists no members.
    answer.ListedWithoutRoom = FALSE;
    return AnswerBasicSupport(PropertyRequest, &answer);
}

NTSTATUS AnswerValuesRecord(_In_ PPCPROPERTY_REQUEST PropertyRequest, ULONG Type, _In_ REFGUID NodeClass)
{
    PAGED_CODE();

    // A header-only record: DataSize 0 and recordSize 24. The full answer is 40 + 16 + 24 = 80
    // bytes.
    UCHAR record[NODE_CAPS_RECORD_HEADER];
    WriteNodeCapsRecord(record, NodeClass, NULL, 0);
    return AnswerNodeCapsRecord(PropertyRequest, TOPOLOGY_ACCESS_SET, Type, record, sizeof(record));
}

NTSTATUS AnswerUnsignedRange(_In_ PPCPROPERTY_REQUEST PropertyRequest, ULONG AccessFlags,
                             ULONG Minimum, ULONG Maximum)
{
    PAGED_CODE();

    // KSPROPERTY_BOUNDS_LONG is a union, so the unsigned pair overlays the signed one. The full
    // answer is 40 + 16 + 8 = 64 bytes.
    KSPROPERTY_BOUNDS_LONG bounds;
    bounds.UnsignedMinimum = Minimum;
    bounds.UnsignedMaximum = Maximum;

    TOPOLOGY_BASIC_SUPPORT answer;
    answer.AccessFlags = AccessFlags;
    answer.Type = VT_UI4;
    answer.MembersFlags = KSPROPERTY_MEMBER_RANGES;
    answer.HeaderFlags = 0;
    answer.MemberSize = sizeof(bounds);
    answer.MemberCount = 1;
    answer.Member = &bounds;
    answer.ListedWithoutRoom = FALSE;
    return AnswerBasicSupport(PropertyRequest, &answer);
}
