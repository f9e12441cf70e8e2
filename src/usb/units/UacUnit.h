//
// UacUnit.h: CUacUnit, the base of every unit and terminal object of the AudioControl interface.
//
// A unit keeps a private copy of its class-specific descriptor, talks to the device with class
// and vendor control requests, and builds the chain of control nodes that represent it in the
// audio model. The unit itself is not an entity of the graph: the audio function keeps units in a
// list of their own and only the nodes join its entity list.
//
// The owner is the audio-function object that created the unit. It outlives its units and holds
// them in its unit list, so the unit keeps it without a reference. Every request asks the owner
// for IUsbAudioDevice for the duration of that one request.
//
// Units are built, initialised and asked at PASSIVE_LEVEL. They hold no lock; requests from
// several threads may be in flight together. The node list is written only while the unit is
// built.
//
#pragma once

#include <portcls.h>
#include <stdunk.h>

#include "model/AudioHal.h"
#include "model/TopoEntity.h"
#include "usb/units/UacUnitInterfaces.h"
#include "util/PoolTag.h"
#include "util/SimpleList.h"

// The descriptor copy and the node list.
#define UAC_UNIT_TAG            POOL_TAG('A', 'U', 'A', 'T')
// Unit and node objects of the class 1.0 and class 2.0 units.
#define UAC1_OBJECT_TAG         POOL_TAG('U', 'A', '1', '0')
#define UAC2_OBJECT_TAG         POOL_TAG('U', 'A', '2', '0')
// Unit and node objects of the family A, B, C and D units.
#define FAMILY_A_OBJECT_TAG     POOL_TAG('F', 'M', 'L', 'A')
#define FAMILY_B_OBJECT_TAG     POOL_TAG('F', 'M', 'L', 'B')
#define FAMILY_C_OBJECT_TAG     POOL_TAG('F', 'M', 'L', 'C')
#define FAMILY_D_OBJECT_TAG     POOL_TAG('F', 'M', 'L', 'D')

// The class version a unit class serves.
#define UAC_VERSION_1           1
#define UAC_VERSION_2           2

//
// A unit's kind is its descriptor subtype. Its nodes carry EntityKind, another numbering:
// a mixer unit is kind 4 and its node kind 5, a selector unit kind 5 and its node kind 4.
//
enum UacUnitKind : ULONG
{
    UacUnitKindNone = 0,            // until BuildNodes
    UacUnitKindInputTerminal = 2,
    UacUnitKindOutputTerminal = 3,
    UacUnitKindMixer = 4,
    UacUnitKindSelector = 5,
    UacUnitKindFeature = 6,
    UacUnitKindExtension = 9,       // class 2.0
    UacUnitKindClockSource = 10,    // class 2.0
};

// Request framing: class or vendor request, read or write.
#define UAC_REQUEST_CLASS       0
#define UAC_REQUEST_VENDOR      1

class CUacUnit;

//
// The two steps of building one node that differ per node class (CUacUnit::BuildNode): making
// the object with its id (zeroed, non-paged, under Tag; NULL without memory) and binding it.
// Both get the Context the unit class passed to BuildNode.
//
typedef ITopoEntity *(*PFN_NEW_UNIT_NODE)(_In_ ULONG Id, _In_ ULONG Tag, _In_opt_ PVOID Context);
typedef NTSTATUS (*PFN_BIND_UNIT_NODE)(_In_ ITopoEntity *Node, _In_ CUacUnit *Unit,
                                       _In_ PDEVICE_OBJECT DeviceObject, _In_opt_ PVOID Context);

// The maker of the node classes constructed from their id alone.
template <class TNode> ITopoEntity *NewUnitNode(_In_ ULONG Id, _In_ ULONG Tag, _In_opt_ PVOID Context)
{
    UNREFERENCED_PARAMETER(Context);

    TNode *node = new (NonPagedPoolNx, Tag) TNode(NULL, Id);
    return node ? static_cast<CTopoEntity *>(node) : NULL;
}

class CUacUnit : public CTopoEntity
{
public:
    DECLARE_STD_UNKNOWN();

    // Id: the parser's provisional id (the unit's position in the unit list). ClassVersion and
    // Subtype: the descriptors the class serves. NodeTag: the tag of the nodes it builds.
    CUacUnit(_In_opt_ PUNKNOWN UnknownOuter, _In_ ULONG Id, _In_ UCHAR ClassVersion,
             _In_ UCHAR Subtype, _In_ ULONG NodeTag);
    virtual ~CUacUnit();

    //
    // Operations after ITopoEntity's.
    //

    // Copies bLength bytes of the descriptor (checked by the caller) and keeps the owner.
    virtual NTSTATUS SetDescriptor(_In_ PVOID Descriptor, _In_ PUNKNOWN Owner);

    // The device reported a change on this unit. Default: with exactly one node, its id.
    virtual NTSTATUS OnControlChange(_In_ ULONG ControlSelector, _In_ ULONG Channel,
                                     _Out_ PULONG NodeId);

    // Sets the unit's id, kind and sources and builds its nodes into AudioFunction's entity
    // list. The base builds no node.
    virtual NTSTATUS BuildNodes(_In_ CAudioHal *AudioFunction);

    //
    // The initialisation of every unit class: the descriptor check, SetDescriptor, the class's
    // reads from the device, BuildNodes and, on success, ChainNodes. The parsers pass the
    // audio-function object as Owner and as AudioFunction.
    //
    virtual NTSTATUS InitFromDescriptor(_In_ PVOID Descriptor, _In_ PUNKNOWN Owner,
                                        _In_ CAudioHal *AudioFunction);

    //
    // The node list.
    //

    // Id of the last node, the one that feeds the next unit.
    NTSTATUS GetOutputNodeId(_Out_ PULONG Id);
    // Gives the first node its sources.
    NTSTATUS SetInputSources(_In_ ULONG Count, _In_reads_(Count) const ULONG *Ids);
    // Links the nodes in series.
    VOID ChainNodes();
    // Appends the node with one reference of the list's.
    NTSTATUS AddNode(_In_ CTopoEntity *Node);
    NTSTATUS GetNodeCount(_Out_ PULONG Count);
    // No reference added. An index at or beyond the count: STATUS_INVALID_PARAMETER, NULL.
    NTSTATUS GetNode(_In_ ULONG Index, _Out_ ITopoEntity **Node);

    // The id the device knows the unit by: bUnitID, bTerminalID or bClockID.
    UCHAR GetEntityId() const;

    //
    // One class or vendor request to this unit (wIndex = entity id << 8 | the AudioControl
    // interface), submitted synchronously; SubmitUrb's status is the result. Read buffers are
    // zeroed first. Transferred, when given, receives the bytes a read transferred; without it,
    // a read that transfers fewer than Length bytes fails with STATUS_DEVICE_PROTOCOL_ERROR.
    //
    NTSTATUS SendRequest(_In_ ULONG RequestType, _In_ BOOLEAN Read, _In_ UCHAR Request,
                         _In_ USHORT Value, _Inout_updates_bytes_(Length) PVOID Buffer,
                         _In_ ULONG Length, _Out_opt_ PULONG Transferred);

    //
    // A feature unit's control value of Width (1 or 2) bytes, little-endian on the wire: wValue
    // is the selector (one byte) and the USB channel. A read fills Wire only on success.
    //
    NTSTATUS ControlValueRequest(_In_ ULONG RequestType, _In_ BOOLEAN Read, _In_ UCHAR Request,
                                 _In_ ULONG ControlSelector, _In_ UCHAR Channel,
                                 _Inout_ PUSHORT Wire, _In_ ULONG Width);

    //
    // A feature unit control's range on one channel: GET_MAX, GET_MIN and GET_RES in that order,
    // each of Width bytes, into Wire[0..2]; the first failure ends the reads and is returned.
    //
    NTSTATUS ControlRangeRequests(_In_ ULONG RequestType, _In_ ULONG ControlSelector, _In_ UCHAR Channel,
                                  _In_ ULONG Width, _Out_writes_(3) PUSHORT Wire);

protected:
    // The class's reads from the device between SetDescriptor and BuildNodes. None here.
    virtual NTSTATUS ReadUnitState();

    //
    // Reads a feature unit's vendor control block with the class memory request Request: its
    // 2-byte length at offset 0x10, then that many bytes from offset 0 into a zeroed block
    // (NonPagedPoolNx, Tag). The block is kept only when its length and the bytes that arrived
    // both reach Minimum; *Length is the number that arrived. Otherwise *Block is NULL.
    //
    VOID ReadVendorBlock(_In_ UCHAR Request, _In_ ULONG Minimum, _In_ ULONG Tag,
                         _Out_ PUCHAR *Block, _Out_ PULONG Length);

    // BuildNodes's first steps: id, kind and sources from the descriptor, and the first node id.
    NTSTATUS BeginNodes(_In_ CAudioHal *AudioFunction);

    //
    // Builds one node: makes it with the next id, binds it with the unit and the audio
    // function's device object, appends it to the function's entity list and to the node list,
    // and advances the id. A node that cannot be made is skipped unless Required. The first
    // failure of the bind, AddEntity or AddNode is returned.
    //
    NTSTATUS BuildNode(_In_ CAudioHal *AudioFunction, _In_ PFN_NEW_UNIT_NODE NewNode,
                       _In_ PFN_BIND_UNIT_NODE Bind, _In_opt_ PVOID Context,
                       _In_ BOOLEAN Required);

    PUNKNOWN        m_Owner;            // no reference
    PUCHAR          m_Descriptor;       // bLength bytes, PagedPool
    CSimpleList    *m_NodeList;         // CTopoEntity *, one reference each
    UCHAR           m_ClassVersion;
    UCHAR           m_Subtype;
    ULONG           m_NodeTag;
    ULONG           m_NextNodeId;

private:
    CTopoEntity *NodeAt(_In_ LONG Index);
};

typedef CUacUnit *PUACUNIT;

//
// The bytes a unit descriptor must hold for its class to read it: the fixed part of its subtype
// and, for mixers and selectors, the source list bNrInPins announces. Descriptor holds at least
// 3 bytes. 0 for a subtype no unit class serves.
//
ULONG UacDescriptorMinimumLength(_In_ UCHAR ClassVersion, _In_reads_(3) const UCHAR *Descriptor);

//
// The bytes a class 1.0 AS_GENERAL or FORMAT_TYPE descriptor must hold before its fields are read;
// a FORMAT_TYPE's count grows with the rate list it announces. Descriptor holds at least 3 bytes.
// 0 for other subtypes.
//
ULONG Uac1StreamingDescriptorMinimumLength(_In_reads_(3) const UCHAR *Descriptor);
// The same for class 2.0: AS_GENERAL through bmChannelConfig, FORMAT_TYPE through bBitResolution.
ULONG Uac2StreamingDescriptorMinimumLength(_In_reads_(3) const UCHAR *Descriptor);
