//
// TopologyDescriptor.cpp
//
// The topology filter descriptor, generated from the audio function's entity graph: the pins
// (terminals), the nodes (every other entity but clocks) and the connections found by walking
// the source ids back from every output terminal.
//
#include "ks/MiniportTopology.h"
#include "ks/TopologyGuids.h"
#include "ks/TopologyTables.h"
#include "config/Settings.h"
#include "driver/DeviceInterfaces.h"
#include "model/EntityKind.h"
#include "model/IDspSwitch.h"
#include "model/INodeEnable.h"
#include "model/ITerminal.h"
#include "model/TerminalCategory.h"

#include <ksmedia.h>

// Pin categories and names follow the newer scheme from this system version on.
#define TOPOLOGY_PIN_NAMES_NTDDI_VERSION    NTDDI_VISTA

// Longest pin-name value name, in characters, without the terminator.
#define PIN_NAME_VALUE_CHARS    63

//
// Every topology pin is an analog bridge.
//
static const KSDATARANGE PinDataRangeBridge = {{
    sizeof(KSDATARANGE),
    0,
    0,
    0,
    KSDATAFORMAT_TYPE_AUDIO,
    KSDATAFORMAT_SUBTYPE_ANALOG,
    KSDATAFORMAT_SPECIFIER_NONE,
}};

static const PKSDATARANGE PinDataRangePointersBridge[] = {
    PKSDATARANGE(&PinDataRangeBridge),
};

static const GUID TopologyCategories[] = {
    KSCATEGORY_AUDIO,
    KSCATEGORY_TOPOLOGY,
    GUID_TXEnumPrivateInterface,
};

//
// Pin category and name by TerminalCategory. A name comes from the registry value of the pin's
// direction when there is one and it can be read, else from the direction's default. From the
// newer system version on, NewCategory (when set) replaces Category, and NewName (when set) is
// the default of both directions, which older systems do without.
//
typedef struct _PinCategoryRow {
    const GUID *Category;
    PCWSTR OutputValue;
    BOOLEAN OutputIndexed;
    const GUID *OutputDefault;
    PCWSTR InputValue;
    BOOLEAN InputIndexed;
    const GUID *InputDefault;
    const GUID *NewCategory;
    const GUID *NewName;
} PinCategoryRow;

static const PinCategoryRow PinCategoryRows[] = {
    // Stream
    {&KSCATEGORY_AUDIO, NULL, FALSE, NULL, NULL, FALSE, NULL, NULL, NULL},
    // SPK
    {&KSNODETYPE_SPEAKER, NULL, FALSE, NULL, NULL, FALSE, NULL, NULL, NULL},
    // HP
    {&KSNODETYPE_HEADPHONES, TEXT("HeadPhoneOutName"), TRUE, NULL, NULL, FALSE, NULL, NULL, NULL},
    // SPDIF
    {&KSNODETYPE_SPDIF_INTERFACE, TEXT("SpdifOutName"), FALSE, &PINNAME_SpdifOut,
     TEXT("SpdifInName"), TRUE, &PINNAME_SpdifIn, NULL, NULL},
    // HDMI
    {&KSNODETYPE_HDMI_INTERFACE, NULL, FALSE, &PINNAME_Hdmi, NULL, FALSE, &PINNAME_Hdmi, NULL, NULL},
    // DisplayPort
    {&KSNODETYPE_DISPLAYPORT_INTERFACE, NULL, FALSE, &PINNAME_DisplayPort, NULL, FALSE,
     &PINNAME_DisplayPort, NULL, NULL},
    // Line
    {&KSNODETYPE_LINE_CONNECTOR, NULL, FALSE, NULL, TEXT("LineInName"), TRUE, NULL, NULL, NULL},
    // Mic
    {&KSNODETYPE_MICROPHONE, NULL, FALSE, NULL, TEXT("MicroPhoneInName"), TRUE, NULL, NULL, NULL},
    // Aux
    {&KSNODETYPE_ANALOG_CONNECTOR, NULL, FALSE, NULL, NULL, FALSE, NULL, NULL, &PINNAME_Aux},
    // CD
    {&KSNODETYPE_CD_PLAYER, NULL, FALSE, NULL, NULL, FALSE, NULL, NULL, NULL},
    // Video
    {&KSNODETYPE_VIDEO_DISC_AUDIO, NULL, FALSE, NULL, NULL, FALSE, NULL, NULL, NULL},
    // FMic
    {&KSNODETYPE_DESKTOP_MICROPHONE, NULL, FALSE, NULL, NULL, FALSE, NULL, NULL, NULL},
    // Telephone
    {&KSNODETYPE_PHONE_LINE, NULL, FALSE, NULL, NULL, FALSE, NULL, NULL, NULL},
    // HandSet
    {&KSNODETYPE_HANDSET, NULL, FALSE, NULL, NULL, FALSE, NULL, NULL, NULL},
    // HeadSet
    {&KSNODETYPE_HEADSET, TEXT("HeadSetOutName"), TRUE, NULL, TEXT("HeadSetInName"), TRUE, NULL,
     NULL, NULL},
    // Speakerphone
    {&KSNODETYPE_SPEAKERPHONE_NO_ECHO_REDUCTION, NULL, FALSE, NULL, NULL, FALSE, NULL, NULL, NULL},
    // StereoMix
    {&KSAUDFNAME_STEREO_MIX, NULL, FALSE, NULL, NULL, FALSE, NULL, &KSNODETYPE_ANALOG_CONNECTOR,
     &PINNAME_StereoMix},
    // FHP
    {&KSNODETYPE_HEADPHONES, NULL, FALSE, NULL, NULL, FALSE, NULL, NULL, NULL},
};

//
// Node type, name and automation table by EntityKind. A row without a type is a kind that makes
// no node. The selector (its type depends on its sources) and the kinds whose entity names the
// node are settled in MakeNodeDescriptor.
//
typedef enum _NodeNameSource {
    NodeNameFixed,
    NodeNameFromDspSwitch,      // IDspSwitch GetNodeType
    NodeNameFromNodeEnable,     // INodeEnable GetNodeType
} NodeNameSource;

typedef struct _NodeKindRow {
    const GUID *Type;
    const GUID *Name;
    const PCAUTOMATION_TABLE *AutomationTable;
    NodeNameSource NameSource;
} NodeKindRow;

static const NodeKindRow NodeKindRows[] = {
    /*  0 input terminal */ {NULL, NULL, NULL, NodeNameFixed},
    /*  1 output terminal */ {NULL, NULL, NULL, NodeNameFixed},
    /*  2 mute */ {&KSNODETYPE_MUTE, NULL, &AutomationMute, NodeNameFixed},
    /*  3 volume */ {&KSNODETYPE_VOLUME, NULL, &AutomationVolume, NodeNameFixed},
    /*  4 selector */ {&KSNODETYPE_MUX, NULL, &AutomationSelector, NodeNameFixed},
    /*  5 mixer */ {&KSNODETYPE_SUM, NULL, NULL, NodeNameFixed},
    /*  6 AGC */ {&KSNODETYPE_AGC, NULL, &AutomationAgc, NodeNameFixed},
    /*  7 loudness */ {&KSNODETYPE_LOUDNESS, NULL, &AutomationLoudness, NodeNameFixed},
    /*  8 gain pad */ {&KSNODETYPE_DEV_SPECIFIC, &NODENAME_GainPad, &AutomationSwitch, NodeNameFixed},
    /*  9 bass */ {&KSNODETYPE_TONE, &KSAUDFNAME_BASS, &AutomationTone, NodeNameFixed},
    /* 10 mid */ {&KSNODETYPE_TONE, &KSAUDFNAME_MIDRANGE, &AutomationTone, NodeNameFixed},
    /* 11 treble */ {&KSNODETYPE_TONE, &KSAUDFNAME_TREBLE, &AutomationTone, NodeNameFixed},
    /* 12 clock */ {NULL, NULL, NULL, NodeNameFixed},
    /* 13 output type */ {&KSNODETYPE_DEV_SPECIFIC, &NODENAME_OutputType, &AutomationOutputType,
                          NodeNameFixed},
    /* 14 */ {NULL, NULL, NULL, NodeNameFixed},
    /* 15 */ {&KSNODETYPE_DEV_SPECIFIC, &NODENAME_Kind15, &AutomationSwitch, NodeNameFixed},
    /* 16 */ {&KSNODETYPE_VOLUME, &KSAUDFNAME_MICROPHONE_BOOST, &AutomationVolume, NodeNameFixed},
    /* 17 */ {&KSNODETYPE_DEV_SPECIFIC, &NODENAME_Kind17, &AutomationSwitch, NodeNameFixed},
    /* 18 vendor switch */ {&KSNODETYPE_DEV_SPECIFIC, &NODENAME_VendorSwitch, &AutomationSwitch,
                            NodeNameFixed},
    /* 19 */ {&KSNODETYPE_DEV_SPECIFIC, &NODENAME_VendorSwitch, &AutomationSwitch, NodeNameFixed},
    /* 20 */ {&KSNODETYPE_DEV_SPECIFIC, &KSPROPSETID_ParamNode, &AutomationParamNode, NodeNameFixed},
    /* 21 */ {NULL, NULL, NULL, NodeNameFixed},
    /* 22 soft switch */ {&KSNODETYPE_DEV_SPECIFIC, &NODENAME_SoftSwitch, &AutomationSwitch,
                          NodeNameFixed},
    /* 23 DSP switch */ {&KSNODETYPE_DEV_SPECIFIC, NULL, &AutomationEffect, NodeNameFromDspSwitch},
    /* 24 */ {&KSNODETYPE_DEV_SPECIFIC, NULL, &AutomationEffect, NodeNameFromNodeEnable},
};

static PVOID AllocateZeroed(SIZE_T Bytes)
{
    PAGED_CODE();

    PVOID memory = ExAllocatePoolWithTag(PagedPool, Bytes, TOPOLOGY_POOL_TAG);
    if (memory) {
        RtlZeroMemory(memory, Bytes);
    }
    return memory;
}

static VOID FreeAndClear(PVOID *Memory)
{
    PAGED_CODE();

    if (*Memory) {
        ExFreePoolWithTag(*Memory, TOPOLOGY_POOL_TAG);
        *Memory = NULL;
    }
}

VOID CMiniportTopology::FreeDescriptors()
{
    PAGED_CODE();

    FreeAndClear((PVOID *)&m_FilterDescriptor);
    FreeAndClear((PVOID *)&m_Connections);
    FreeAndClear((PVOID *)&m_NodeDescriptors);
    FreeAndClear((PVOID *)&m_PinDescriptors);
}

//
// Every input and output terminal that answers ITerminal becomes a pin. USB-streaming terminals
// go to the head of the list, the others to its tail, so the streaming terminals come first in
// reverse entity order and the others follow in entity order.
//
NTSTATUS CMiniportTopology::CollectTerminals()
{
    PAGED_CODE();

    NTSTATUS ntStatus = STATUS_SUCCESS;
    ULONG entityCount = m_AudioFunction->GetEntityCount();
    for (ULONG index = 0; index < entityCount && NT_SUCCESS(ntStatus); index++) {
        PTOPOENTITY entity = NULL;
        if (!NT_SUCCESS(m_AudioFunction->GetEntity(index, &entity)) || entity == NULL) {
            continue;
        }
        ULONG kind = entity->GetKind();
        if (kind != EntityKindInputTerminal && kind != EntityKindOutputTerminal) {
            continue;
        }
        PTERMINAL terminal = NULL;
        if (!NT_SUCCESS(entity->QueryInterface(IID_ITerminal, (PVOID *)&terminal))) {
            continue;
        }
        ULONG category = 0;
        ntStatus = terminal->GetCategory(&category);
        terminal->Release();
        if (!NT_SUCCESS(ntStatus)) {
            break;
        }

        PTOPOLOGY_PIN_ENTRY pin = PTOPOLOGY_PIN_ENTRY(AllocateZeroed(sizeof(TopologyPinEntry)));
        if (pin == NULL) {
            ntStatus = STATUS_INSUFFICIENT_RESOURCES;
            break;
        }
        pin->Entity = entity;
        pin->Category = category;
        PSIMPLE_LIST_NODE added = (category == TerminalCategoryStream) ? m_PinList.AddHead(pin)
                                                                       : m_PinList.AddTail(pin);
        if (added == NULL) {
            ExFreePoolWithTag(pin, TOPOLOGY_POOL_TAG);
            ntStatus = STATUS_INSUFFICIENT_RESOURCES;
            break;
        }
        entity->AddRef();
    }

    m_PinCount = ULONG(m_PinList.GetCount());
    return ntStatus;
}

//
// Every entity but terminals and clocks becomes a node, inserted at the head: node order is
// reverse entity order.
//
NTSTATUS CMiniportTopology::CollectNodes()
{
    PAGED_CODE();

    NTSTATUS ntStatus = STATUS_SUCCESS;
    ULONG entityCount = m_AudioFunction->GetEntityCount();
    for (ULONG index = 0; index < entityCount; index++) {
        PTOPOENTITY entity = NULL;
        if (!NT_SUCCESS(m_AudioFunction->GetEntity(index, &entity)) || entity == NULL) {
            continue;
        }
        ULONG kind = entity->GetKind();
        if (kind == EntityKindInputTerminal || kind == EntityKindOutputTerminal ||
            kind == EntityKindClock) {
            continue;
        }

        PTOPOLOGY_NODE_ENTRY node = PTOPOLOGY_NODE_ENTRY(AllocateZeroed(sizeof(TopologyNodeEntry)));
        if (node == NULL) {
            ntStatus = STATUS_INSUFFICIENT_RESOURCES;
            break;
        }
        node->Entity = entity;
        if (m_NodeList.AddHead(node) == NULL) {
            ExFreePoolWithTag(node, TOPOLOGY_POOL_TAG);
            ntStatus = STATUS_INSUFFICIENT_RESOURCES;
            break;
        }
        entity->AddRef();
    }

    m_NodeCount = ULONG(m_NodeList.GetCount());
    return ntStatus;
}

NTSTATUS CMiniportTopology::BuildFilterDescriptor()
{
    PAGED_CODE();

    NTSTATUS ntStatus = STATUS_SUCCESS;

    m_FilterDescriptor = PPCFILTER_DESCRIPTOR(AllocateZeroed(sizeof(PCFILTER_DESCRIPTOR)));
    if (m_FilterDescriptor == NULL) {
        ntStatus = STATUS_INSUFFICIENT_RESOURCES;
        goto Exit;
    }
    m_FilterDescriptor->Version = 0;
    m_FilterDescriptor->AutomationTable = &AutomationFilterTopology;

    // Pins.
    m_FilterDescriptor->PinSize = sizeof(PCPIN_DESCRIPTOR);
    m_FilterDescriptor->PinCount = m_PinCount;
    if (m_PinCount) {
        m_PinDescriptors = PPCPIN_DESCRIPTOR(AllocateZeroed(SIZE_T(m_PinCount) * sizeof(PCPIN_DESCRIPTOR)));
        if (m_PinDescriptors == NULL) {
            ntStatus = STATUS_INSUFFICIENT_RESOURCES;
            goto Exit;
        }
        ULONG pinIndex = 0;
        PSIMPLE_LIST_NODE position = m_PinList.GetHeadPosition();
        PVOID data;
        while (m_PinList.GetNext(&position, &data)) {
            PTOPOLOGY_PIN_ENTRY entry = PTOPOLOGY_PIN_ENTRY(data);
            PPCPIN_DESCRIPTOR pin = &m_PinDescriptors[pinIndex];
            ULONG kind = entry->Entity->GetKind();

            entry->PinIndex = pinIndex;
            pin->KsPinDescriptor.DataRangesCount = SIZEOF_ARRAY(PinDataRangePointersBridge);
            pin->KsPinDescriptor.DataRanges = PinDataRangePointersBridge;
            pin->KsPinDescriptor.DataFlow =
                (kind == EntityKindOutputTerminal) ? KSPIN_DATAFLOW_OUT : KSPIN_DATAFLOW_IN;
            pin->KsPinDescriptor.Communication = KSPIN_COMMUNICATION_NONE;
            ntStatus = SetPinCategoryAndName(pin, entry, kind, pinIndex);
            if (!NT_SUCCESS(ntStatus)) {
                goto Exit;
            }
            pinIndex++;
        }
    }
    m_FilterDescriptor->Pins = m_PinDescriptors;

    // Nodes.
    m_FilterDescriptor->NodeSize = sizeof(PCNODE_DESCRIPTOR);
    m_FilterDescriptor->NodeCount = m_NodeCount;
    if (m_NodeCount) {
        m_NodeDescriptors = PPCNODE_DESCRIPTOR(AllocateZeroed(SIZE_T(m_NodeCount) * sizeof(PCNODE_DESCRIPTOR)));
        if (m_NodeDescriptors == NULL) {
            ntStatus = STATUS_INSUFFICIENT_RESOURCES;
            goto Exit;
        }
        ULONG nodeIndex = 0;
        PSIMPLE_LIST_NODE position = m_NodeList.GetHeadPosition();
        PVOID data;
        while (m_NodeList.GetNext(&position, &data)) {
            PTOPOLOGY_NODE_ENTRY entry = PTOPOLOGY_NODE_ENTRY(data);
            entry->NodeIndex = nodeIndex;
            ntStatus = MakeNodeDescriptor(&m_NodeDescriptors[nodeIndex], entry);
            if (!NT_SUCCESS(ntStatus)) {
                goto Exit;
            }
            nodeIndex++;
        }
    }
    m_FilterDescriptor->Nodes = m_NodeDescriptors;

    // Connections, in list order.
    ntStatus = BuildConnections();
    if (!NT_SUCCESS(ntStatus)) {
        goto Exit;
    }
    m_ConnectionCount = ULONG(m_ConnectionList.GetCount());
    if (m_ConnectionCount) {
        m_Connections = PPCCONNECTION_DESCRIPTOR(
            AllocateZeroed(SIZE_T(m_ConnectionCount) * sizeof(PCCONNECTION_DESCRIPTOR)));
        if (m_Connections == NULL) {
            ntStatus = STATUS_INSUFFICIENT_RESOURCES;
            goto Exit;
        }
        ULONG connectionIndex = 0;
        PSIMPLE_LIST_NODE position = m_ConnectionList.GetHeadPosition();
        PVOID data;
        while (m_ConnectionList.GetNext(&position, &data)) {
            PTOPOLOGY_CONNECTION connection = PTOPOLOGY_CONNECTION(data);
            m_Connections[connectionIndex].FromNode = connection->FromNode;
            m_Connections[connectionIndex].FromNodePin = connection->FromNodePin;
            m_Connections[connectionIndex].ToNode = connection->ToNode;
            m_Connections[connectionIndex].ToNodePin = connection->ToNodePin;
            connectionIndex++;
        }
    }
    m_FilterDescriptor->ConnectionCount = m_ConnectionCount;
    m_FilterDescriptor->Connections = m_Connections;

    m_FilterDescriptor->CategoryCount = SIZEOF_ARRAY(TopologyCategories);
    m_FilterDescriptor->Categories = TopologyCategories;

Exit:
    if (!NT_SUCCESS(ntStatus)) {
        FreeDescriptors();
    }
    return ntStatus;
}

//
// The pin's category and name from its terminal's category, its direction (Kind) and its index.
//
NTSTATUS CMiniportTopology::SetPinCategoryAndName(_Inout_ PPCPIN_DESCRIPTOR Pin,
                                                  _Inout_ PTOPOLOGY_PIN_ENTRY Entry,
                                                  ULONG Kind,
                                                  ULONG PinIndex)
{
    PAGED_CODE();

    if (Entry->Category >= SIZEOF_ARRAY(PinCategoryRows)) {
        return STATUS_INVALID_PARAMETER;
    }
    const PinCategoryRow *row = &PinCategoryRows[Entry->Category];
    BOOLEAN newerSystem = RtlIsNtDdiVersionAvailable(TOPOLOGY_PIN_NAMES_NTDDI_VERSION);
    BOOLEAN output = (Kind == EntityKindOutputTerminal);

    PCWSTR value = output ? row->OutputValue : row->InputValue;
    BOOLEAN indexed = output ? row->OutputIndexed : row->InputIndexed;
    const GUID *name = output ? row->OutputDefault : row->InputDefault;
    if (row->NewName) {
        name = newerSystem ? row->NewName : NULL;
    }

    PDEVICE_OBJECT deviceObject = m_AudioFunction->GetDeviceObject();
    if (value && deviceObject) {
        WCHAR valueName[PIN_NAME_VALUE_CHARS + 1];
        RtlZeroMemory(valueName, sizeof(valueName));
        if (indexed) {
            _snwprintf(valueName, PIN_NAME_VALUE_CHARS, TEXT("%s_%02d"), value, (LONG)PinIndex);
        } else {
            _snwprintf(valueName, PIN_NAME_VALUE_CHARS, TEXT("%s"), value);
        }
        if (NT_SUCCESS(AccessBinarySetting(deviceObject, SETTINGS_READ, &Entry->PinName,
                                           sizeof(Entry->PinName), valueName))) {
            name = &Entry->PinName;
        }
    }

    Pin->KsPinDescriptor.Category = (newerSystem && row->NewCategory) ? row->NewCategory : row->Category;
    Pin->KsPinDescriptor.Name = name;
    return STATUS_SUCCESS;
}

//
// The node's type, name and automation table from its entity's kind.
//
NTSTATUS CMiniportTopology::MakeNodeDescriptor(_Out_ PPCNODE_DESCRIPTOR Node,
                                               _Inout_ PTOPOLOGY_NODE_ENTRY Entry)
{
    PAGED_CODE();

    ULONG kind = Entry->Entity->GetKind();
    if (kind >= SIZEOF_ARRAY(NodeKindRows) || NodeKindRows[kind].Type == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    const NodeKindRow *row = &NodeKindRows[kind];

    Node->Flags = 0;
    Node->Type = row->Type;
    Node->Name = row->Name;
    Node->AutomationTable = row->AutomationTable;

    // A selector with fewer than two inputs selects nothing.
    if (kind == EntityKindSelector && Entry->Entity->GetSourceCount() < 2) {
        Node->Type = &KSNODETYPE_DEV_SPECIFIC;
        Node->Name = &KSNODETYPE_DEV_SPECIFIC;
        Node->AutomationTable = &AutomationDevSpecific;
    }

    NTSTATUS ntStatus = STATUS_SUCCESS;
    if (row->NameSource == NodeNameFromDspSwitch) {
        PDSPSWITCH dspSwitch = NULL;
        ntStatus = Entry->Entity->QueryInterface(IID_IDspSwitch, (PVOID *)&dspSwitch);
        if (NT_SUCCESS(ntStatus)) {
            ntStatus = dspSwitch->GetNodeType(&Entry->NodeName);
            dspSwitch->Release();
        }
        Node->Name = &Entry->NodeName;
    } else if (row->NameSource == NodeNameFromNodeEnable) {
        PNODEENABLE nodeEnable = NULL;
        ntStatus = Entry->Entity->QueryInterface(IID_INodeEnable, (PVOID *)&nodeEnable);
        if (NT_SUCCESS(ntStatus)) {
            ntStatus = nodeEnable->GetNodeType(&Entry->NodeName);
            nodeEnable->Release();
        }
        Node->Name = &Entry->NodeName;
    }
    return ntStatus;
}

//
// Follows the source ids back from every output terminal. Connections are listed newest first.
//
NTSTATUS CMiniportTopology::BuildConnections()
{
    PAGED_CODE();

    NTSTATUS ntStatus = STATUS_UNSUCCESSFUL;     // no output terminal: no topology
    PSIMPLE_LIST_NODE position = m_PinList.GetHeadPosition();
    PVOID data;
    while (m_PinList.GetNext(&position, &data)) {
        PTOPOLOGY_PIN_ENTRY pin = PTOPOLOGY_PIN_ENTRY(data);
        if (pin->Entity->GetKind() != EntityKindOutputTerminal) {
            continue;
        }

        // The id is read only when one was copied.
        ULONG sourceId = 0;
        ULONG count = 1;
        if (!NT_SUCCESS(pin->Entity->GetSourceIds(&count, &sourceId)) || count == 0) {
            return STATUS_UNSUCCESSFUL;
        }

        PTOPOLOGY_NODE_ENTRY sourceNode = FindNodeByEntityId(sourceId);
        PTOPOLOGY_PIN_ENTRY sourcePin = NULL;
        if (sourceNode) {
            ntStatus = WalkNode(sourceNode);
            if (NT_SUCCESS(ntStatus)) {
                ntStatus = AddConnection(sourceNode->NodeIndex, 0, KSFILTER_NODE, pin->PinIndex);
            }
        } else if ((sourcePin = FindPinByEntityId(sourceId)) != NULL) {
            ntStatus = AddConnection(KSFILTER_NODE, sourcePin->PinIndex, KSFILTER_NODE, pin->PinIndex);
        } else {
            ntStatus = STATUS_UNSUCCESSFUL;
        }
        if (!NT_SUCCESS(ntStatus)) {
            return ntStatus;
        }
    }
    return ntStatus;
}

//
// Walks a node once per build. A node met again while its own walk is under way closes a cycle:
// that inner walk ends at once. A node walked before keeps the status of its walk; walking it
// again would add only connections the list already holds.
//
NTSTATUS CMiniportTopology::WalkNode(_Inout_ PTOPOLOGY_NODE_ENTRY Node)
{
    PAGED_CODE();

    if (Node->WalkState == TopologyWalkWalking) {
        return STATUS_UNSUCCESSFUL;
    }
    if (Node->WalkState == TopologyWalkWalked) {
        return Node->WalkStatus;
    }

    Node->WalkState = TopologyWalkWalking;
    NTSTATUS ntStatus = WalkNodeSources(Node);
    Node->WalkState = TopologyWalkWalked;
    Node->WalkStatus = ntStatus;
    return ntStatus;
}

//
// Connects every source of a node to the node's input of the same rank (inputs count from 1).
// A node without sources is fed by the pin of its own id. A source node is walked first; its
// failure does not stop this walk, but for a lack of memory, which fails the whole build.
//
NTSTATUS CMiniportTopology::WalkNodeSources(_In_ PTOPOLOGY_NODE_ENTRY Node)
{
    PAGED_CODE();

    ULONG sourceCount = Node->Entity->GetSourceCount();
    if (sourceCount == 0) {
        PTOPOLOGY_PIN_ENTRY pin = FindPinByEntityId(Node->Entity->GetId());
        if (pin == NULL) {
            return STATUS_UNSUCCESSFUL;
        }
        return AddConnection(KSFILTER_NODE, pin->PinIndex, Node->NodeIndex, 1);
    }

    PULONG sourceIds = PULONG(AllocateZeroed(SIZE_T(sourceCount) * sizeof(ULONG)));
    if (sourceIds == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    // Only the ids copied are read.
    ULONG copied = sourceCount;
    NTSTATUS ntStatus = Node->Entity->GetSourceIds(&copied, sourceIds);
    if (copied > sourceCount) {
        copied = sourceCount;
    }
    for (ULONG index = 0; index < copied && NT_SUCCESS(ntStatus); index++) {
        PTOPOLOGY_NODE_ENTRY sourceNode = FindNodeByEntityId(sourceIds[index]);
        PTOPOLOGY_PIN_ENTRY sourcePin = NULL;
        if (sourceNode) {
            if (WalkNode(sourceNode) == STATUS_INSUFFICIENT_RESOURCES) {
                ntStatus = STATUS_INSUFFICIENT_RESOURCES;
            } else {
                ntStatus = AddConnection(sourceNode->NodeIndex, 0, Node->NodeIndex, index + 1);
            }
        } else if ((sourcePin = FindPinByEntityId(sourceIds[index])) != NULL) {
            ntStatus = AddConnection(KSFILTER_NODE, sourcePin->PinIndex, Node->NodeIndex, index + 1);
        } else {
            ntStatus = STATUS_UNSUCCESSFUL;
        }
    }

    ExFreePoolWithTag(sourceIds, TOPOLOGY_POOL_TAG);
    return ntStatus;
}

//
// A connection already listed is dropped; a new one goes to the head of the list.
//
NTSTATUS CMiniportTopology::AddConnection(ULONG FromNode, ULONG FromNodePin, ULONG ToNode, ULONG ToNodePin)
{
    PAGED_CODE();

    PSIMPLE_LIST_NODE position = m_ConnectionList.GetHeadPosition();
    PVOID data;
    while (m_ConnectionList.GetNext(&position, &data)) {
        PTOPOLOGY_CONNECTION connection = PTOPOLOGY_CONNECTION(data);
        if (connection->FromNode == FromNode && connection->FromNodePin == FromNodePin &&
            connection->ToNode == ToNode && connection->ToNodePin == ToNodePin) {
            return STATUS_SUCCESS;
        }
    }

    PTOPOLOGY_CONNECTION connection = PTOPOLOGY_CONNECTION(AllocateZeroed(sizeof(TopologyConnection)));
    if (connection == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    connection->FromNode = FromNode;
    connection->FromNodePin = FromNodePin;
    connection->ToNode = ToNode;
    connection->ToNodePin = ToNodePin;
    if (m_ConnectionList.AddHead(connection) == NULL) {
        ExFreePoolWithTag(connection, TOPOLOGY_POOL_TAG);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return STATUS_SUCCESS;
}
