//
// MiniportTopology.h
//
// CMiniportTopology: the topology miniport of the adapter. Its filter descriptor is generated in
// Init from the audio function's entity graph: every terminal is a pin, every other entity but a
// clock is a node, and the connections follow the source ids back from every output terminal.
// The descriptor is built once and never changes. The miniport also listens on the audio
// function's callback object and raises KSEVENT_CONTROL_CHANGE on the node of a changed control.
//
#pragma once

#include <portcls.h>
#include <stdunk.h>

#include "ks/SubdeviceInfo.h"
#include "model/AudioFunction.h"
#include "model/ITopoEntity.h"
#include "util/PoolTag.h"
#include "util/SimpleList.h"

#define TOPOLOGY_POOL_TAG       POOL_TAG('T', 'O', 'P', 'O')

// The name buffer: 51 wide characters.
#define TOPOLOGY_NAME_BYTES     102

// A pin of the filter: one terminal entity.
typedef struct _TopologyPinEntry {
    PTOPOENTITY Entity;         // one reference
    ULONG PinIndex;
    ULONG Category;             // the terminal's TerminalCategory when the pin was collected
    GUID PinName;               // read from the registry for this pin
} TopologyPinEntry, *PTOPOLOGY_PIN_ENTRY;

// Where the graph walk stands with a node during one build.
enum TopologyWalkState : ULONG
{
    TopologyWalkNotWalked = 0,
    TopologyWalkWalking,
    TopologyWalkWalked,
};

// A node of the filter: one entity.
typedef struct _TopologyNodeEntry {
    PTOPOENTITY Entity;         // one reference
    ULONG NodeIndex;
    GUID NodeName;              // kinds 23 and 24
    ULONG WalkState;            // TopologyWalkState
    NTSTATUS WalkStatus;        // when walked
} TopologyNodeEntry, *PTOPOLOGY_NODE_ENTRY;

// One connection, as in PCCONNECTION_DESCRIPTOR.
typedef struct _TopologyConnection {
    ULONG FromNode;
    ULONG FromNodePin;
    ULONG ToNode;
    ULONG ToNodePin;
} TopologyConnection, *PTOPOLOGY_CONNECTION;

class CMiniportTopology : public IMiniportTopology,
                          public IPowerNotify,
                          public ISubdeviceInfo,
                          public CUnknown
{
public:
    DECLARE_STD_UNKNOWN();
    explicit CMiniportTopology(PUNKNOWN UnknownOuter);
    virtual ~CMiniportTopology();

    // IMiniportTopology
    IMP_IMiniportTopology;

    // IPowerNotify
    IMP_IPowerNotify;

    // ISubdeviceInfo
    STDMETHODIMP_(NTSTATUS) ResolveTerminal(_Inout_ PULONG Terminal);
    STDMETHODIMP_(NTSTATUS) GetName(_Out_ PWSTR *Name);

    // The callback registered on the audio function's callback object (non-paged).
    static VOID OnControlChange(_In_opt_ PVOID CallbackContext, _In_opt_ PVOID Argument1,
                                _In_opt_ PVOID Argument2);

    // Used by the property and event handlers.
    ULONG GetNodeCount() const { return m_NodeCount; }
    ULONG GetPinCount() const { return m_PinCount; }
    PPORTEVENTS GetPortEvents() const { return m_PortEvents; }
    // The first node or pin entry in list order whose entity has EntityId; NULL when none.
    PTOPOLOGY_NODE_ENTRY FindNodeByEntityId(ULONG EntityId);
    PTOPOLOGY_PIN_ENTRY FindPinByEntityId(ULONG EntityId);
    // The node or pin entry at a position in the filter's lists; NULL when there is none.
    PTOPOLOGY_NODE_ENTRY GetNodeEntry(ULONG NodeIndex);
    PTOPOLOGY_PIN_ENTRY GetPinEntry(ULONG PinIndex);

private:
    PPCFILTER_DESCRIPTOR m_FilterDescriptor;    // PagedPool, NULL until Init succeeds
    PPCPIN_DESCRIPTOR m_PinDescriptors;
    PPCNODE_DESCRIPTOR m_NodeDescriptors;       // NULL when there are no nodes
    PPCCONNECTION_DESCRIPTOR m_Connections;
    PPORTTOPOLOGY m_Port;
    PPORTEVENTS m_PortEvents;
    PWSTR m_Name;                               // TOPOLOGY_NAME_BYTES, PagedPool
    PVOID m_CallbackRegistration;
    PAUDIOFUNCTION m_AudioFunction;
    ULONG m_DevicePowerState;
    CSimpleList m_PinList;                      // PTOPOLOGY_PIN_ENTRY, pin order
    CSimpleList m_NodeList;                     // PTOPOLOGY_NODE_ENTRY, node order
    CSimpleList m_ConnectionList;               // PTOPOLOGY_CONNECTION
    ULONG m_PinCount;
    ULONG m_NodeCount;
    ULONG m_ConnectionCount;

    // The descriptor (TopologyDescriptor.cpp).
    NTSTATUS CollectTerminals();
    NTSTATUS CollectNodes();
    NTSTATUS BuildFilterDescriptor();
    NTSTATUS SetPinCategoryAndName(_Inout_ PPCPIN_DESCRIPTOR Pin, _Inout_ PTOPOLOGY_PIN_ENTRY Entry,
                                   ULONG Kind, ULONG PinIndex);
    NTSTATUS MakeNodeDescriptor(_Out_ PPCNODE_DESCRIPTOR Node, _Inout_ PTOPOLOGY_NODE_ENTRY Entry);
    NTSTATUS BuildConnections();
    NTSTATUS WalkNode(_Inout_ PTOPOLOGY_NODE_ENTRY Node);
    NTSTATUS WalkNodeSources(_In_ PTOPOLOGY_NODE_ENTRY Node);
    NTSTATUS AddConnection(ULONG FromNode, ULONG FromNodePin, ULONG ToNode, ULONG ToNodePin);
    VOID FreeDescriptors();
    VOID ReleaseResources();

    // Control-change events (ControlChangeEvents.cpp).
    VOID GenerateControlChangeEvent(_In_ const ControlChangeMessage *Message);
};

typedef CMiniportTopology *PCMINIPORTTOPOLOGY;
