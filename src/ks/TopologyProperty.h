//
// TopologyProperty.h: what the topology filter's property handlers share: the node and the
// instance data of a request, checked value access, and the basic-support answers.
//
// Every request comes from user mode. Nothing is read from the instance or written to the value
// before its size is checked; sizes are computed in 64 bits so that no count wraps them.
//
#pragma once

#include <portcls.h>
#include <ks.h>

#include "ks/MiniportTopology.h"

#define TOPOLOGY_SCRATCH_TAG    POOL_TAG('T', 'e', 'm', 'p')

// Access flags of the basic-support answers.
#define TOPOLOGY_ACCESS_GET_SET     (KSPROPERTY_TYPE_BASICSUPPORT | KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET)
#define TOPOLOGY_ACCESS_SET         (KSPROPERTY_TYPE_BASICSUPPORT | KSPROPERTY_TYPE_SET)
#define TOPOLOGY_ACCESS_GET         (KSPROPERTY_TYPE_BASICSUPPORT | KSPROPERTY_TYPE_GET)

// The size of a NodeCapsRecord: {ULONG size, GUID class, ULONG data size} and the data.
#define NODE_CAPS_RECORD_HEADER     24

// The gain pad's data: maximum, minimum and resolution in 16.16 dB.
#define NODE_CAPS_GAIN_PAD_SIZE     (NODE_CAPS_RECORD_HEADER + 3 * sizeof(LONG))

PCMINIPORTTOPOLOGY TopologyMiniportOf(_In_ PPCPROPERTY_REQUEST PropertyRequest);

// The entity of the request's node; the node list keeps the reference. STATUS_INVALID_PARAMETER
// for a node id past the nodes or without an entry.
NTSTATUS GetNodeEntity(_In_ PPCPROPERTY_REQUEST PropertyRequest, _Out_ PTOPOENTITY *Entity);

BOOLEAN IsRequestFor(_In_ PPCPROPERTY_REQUEST PropertyRequest, _In_ REFGUID Set, ULONG Id);
BOOLEAN IsRequestSet(_In_ PPCPROPERTY_REQUEST PropertyRequest, _In_ REFGUID Set);

// The ULONG at Offset of the instance data; FALSE when the instance does not hold it.
BOOLEAN ReadInstanceUlong(_In_ PPCPROPERTY_REQUEST PropertyRequest, ULONG Offset, _Out_ PULONG Value);

// TRUE when the value buffer holds Size bytes.
BOOLEAN ValueHolds(_In_ PPCPROPERTY_REQUEST PropertyRequest, ULONGLONG Size);

// A variable-length answer of Needed bytes: STATUS_SUCCESS when the value holds it; otherwise
// the value size becomes Needed, with STATUS_BUFFER_OVERFLOW for a size query (no value) and
// STATUS_BUFFER_TOO_SMALL for a short value. STATUS_INVALID_PARAMETER when Needed does not fit
// a value size at all.
NTSTATUS CheckAnswerSize(_In_ PPCPROPERTY_REQUEST PropertyRequest, ULONGLONG Needed);

// A ULONG answer, the value size 4; the value must hold it.
VOID AnswerUlong(_In_ PPCPROPERTY_REQUEST PropertyRequest, ULONG Value);

//
// Basic support. Below 4 bytes the answer is the full size with STATUS_BUFFER_TOO_SMALL; from 4
// to 39 bytes the access flags alone; otherwise the KSPROPERTY_DESCRIPTION, and the members
// list after it when the value holds all of it.
//
typedef struct _TOPOLOGY_BASIC_SUPPORT {
    ULONG AccessFlags;
    ULONG Type;                 // VT_*
    ULONG MembersFlags;         // KSPROPERTY_MEMBER_*; 0: a description without members
    ULONG HeaderFlags;          // KSPROPERTY_MEMBER_FLAG_*
    ULONG MemberSize;           // bytes of one member
    ULONG MemberCount;
    const VOID *Member;         // one member, repeated MemberCount times
    BOOLEAN ListedWithoutRoom;  // MembersListCount stays 1 in a description without its members
} TOPOLOGY_BASIC_SUPPORT, *PTOPOLOGY_BASIC_SUPPORT;

NTSTATUS AnswerBasicSupport(_In_ PPCPROPERTY_REQUEST PropertyRequest,
                            _In_ const TOPOLOGY_BASIC_SUPPORT *Answer);

// One KSPROPERTY_STEPPING_LONG for each of Channels channels.
NTSTATUS AnswerSteppedRanges(_In_ PPCPROPERTY_REQUEST PropertyRequest, ULONG Type, ULONG Channels,
                             ULONG SteppingDelta, LONG Minimum, LONG Maximum);

// A NodeCapsRecord of NODE_CAPS_RECORD_HEADER + DataSize bytes at Record.
VOID WriteNodeCapsRecord(_Out_ PUCHAR Record, _In_ REFGUID NodeClass, _In_opt_ const VOID *Data, ULONG DataSize);

// One NodeCapsRecord as the only member.
NTSTATUS AnswerNodeCapsRecord(_In_ PPCPROPERTY_REQUEST PropertyRequest, ULONG AccessFlags, ULONG Type,
                              _In_ const VOID *Record, ULONG RecordSize);

// The values record: one 24-byte NodeCapsRecord naming the node's class.
NTSTATUS AnswerValuesRecord(_In_ PPCPROPERTY_REQUEST PropertyRequest, ULONG Type, _In_ REFGUID NodeClass);

// One unsigned range.
NTSTATUS AnswerUnsignedRange(_In_ PPCPROPERTY_REQUEST PropertyRequest, ULONG AccessFlags,
                             ULONG Minimum, ULONG Maximum);
