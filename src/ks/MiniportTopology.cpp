//
// MiniportTopology.cpp
//
// The topology miniport: creation, interfaces, Init and destruction, the subdevice name and the
// translation of terminals into pins. The descriptor is generated in TopologyDescriptor.cpp, the
// control-change events are raised in ControlChangeEvents.cpp.
//
#include "ks/MiniportCreate.h"
#include "ks/MiniportTopology.h"

static const WCHAR TopologyName[] = TEXT("Ardelvane");

NTSTATUS CreateMiniportTopology(_Out_ PUNKNOWN *Unknown,
                                _In_ REFCLSID ClassId,
                                _In_opt_ PUNKNOWN UnknownOuter,
                                _In_ POOL_TYPE PoolType)
{
    PAGED_CODE();
    UNREFERENCED_PARAMETER(ClassId);

    *Unknown = NULL;

    CMiniportTopology *miniport = new (PoolType, TOPOLOGY_POOL_TAG) CMiniportTopology(UnknownOuter);
    if (miniport == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    *Unknown = PUNKNOWN(PNONDELEGATINGUNKNOWN(miniport));
    (*Unknown)->AddRef();
    return STATUS_SUCCESS;
}

//
// The lists start empty and the device is in D0. The members are set here rather than left to
// the zero-filled allocation.
//
CMiniportTopology::CMiniportTopology(PUNKNOWN UnknownOuter)
    : CUnknown(UnknownOuter),
      m_FilterDescriptor(NULL),
      m_PinDescriptors(NULL),
      m_NodeDescriptors(NULL),
      m_Connections(NULL),
      m_Port(NULL),
      m_PortEvents(NULL),
      m_Name(NULL),
      m_CallbackRegistration(NULL),
      m_AudioFunction(NULL),
      m_DevicePowerState(PowerDeviceD0),
      m_PinCount(0),
      m_NodeCount(0),
      m_ConnectionCount(0)
{
    PAGED_CODE();
}

CMiniportTopology::~CMiniportTopology()
{
    PAGED_CODE();

    ReleaseResources();

    PVOID data;
    while (m_ConnectionList.RemoveHead(&data)) {
        ExFreePoolWithTag(data, TOPOLOGY_POOL_TAG);
    }
    while (m_NodeList.RemoveHead(&data)) {
        PTOPOLOGY_NODE_ENTRY node = PTOPOLOGY_NODE_ENTRY(data);
        node->Entity->Release();
        ExFreePoolWithTag(node, TOPOLOGY_POOL_TAG);
    }
    while (m_PinList.RemoveHead(&data)) {
        PTOPOLOGY_PIN_ENTRY pin = PTOPOLOGY_PIN_ENTRY(data);
        pin->Entity->Release();
        ExFreePoolWithTag(pin, TOPOLOGY_POOL_TAG);
    }
}

//
// Gives back what Init took but the list entries: the callback first, so that no control change
// arrives while the rest goes. Every pointer is cleared, so a second call does nothing.
//
VOID CMiniportTopology::ReleaseResources()
{
    PAGED_CODE();

    if (m_CallbackRegistration) {
        m_AudioFunction->UnregisterCallback(m_CallbackRegistration);
        m_CallbackRegistration = NULL;
    }
    if (m_Port) {
        m_Port->Release();
        m_Port = NULL;
    }
    if (m_PortEvents) {
        m_PortEvents->Release();
        m_PortEvents = NULL;
    }

    FreeDescriptors();

    if (m_Name) {
        ExFreePoolWithTag(m_Name, TOPOLOGY_POOL_TAG);
        m_Name = NULL;
    }
    if (m_AudioFunction) {
        m_AudioFunction->Release();
        m_AudioFunction = NULL;
    }
}

STDMETHODIMP_(NTSTATUS) CMiniportTopology::NonDelegatingQueryInterface(REFIID Interface, PVOID *Object)
{
    PAGED_CODE();

    if (IsEqualGUID(Interface, IID_IUnknown) || IsEqualGUID(Interface, IID_IMiniport) ||
        IsEqualGUID(Interface, IID_IMiniportTopology)) {
        *Object = PVOID(PMINIPORTTOPOLOGY(this));
    } else if (IsEqualGUID(Interface, IID_IPowerNotify)) {
        *Object = PVOID(PPOWERNOTIFY(this));
    } else if (IsEqualGUID(Interface, IID_ISubdeviceInfo)) {
        *Object = PVOID(PSUBDEVICEINFO(this));
    } else {
        *Object = NULL;
        return STATUS_INVALID_PARAMETER;
    }

    PUNKNOWN(*Object)->AddRef();
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CMiniportTopology::GetDescription(_Out_ PPCFILTER_DESCRIPTOR *Description)
{
    PAGED_CODE();

    *Description = m_FilterDescriptor;
    return m_FilterDescriptor ? STATUS_SUCCESS : STATUS_DEVICE_CONFIGURATION_ERROR;
}

//
// PortCls intersects the analog bridge ranges by itself.
//
STDMETHODIMP_(NTSTATUS) CMiniportTopology::DataRangeIntersection(_In_ ULONG PinId,
                                                                 _In_ PKSDATARANGE DataRange,
                                                                 _In_ PKSDATARANGE MatchingDataRange,
                                                                 _In_ ULONG OutputBufferLength,
                                                                 _Out_opt_ PVOID ResultantFormat,
                                                                 _Out_ PULONG ResultantFormatLength)
{
    PAGED_CODE();
    UNREFERENCED_PARAMETER(PinId);
    UNREFERENCED_PARAMETER(DataRange);
    UNREFERENCED_PARAMETER(MatchingDataRange);
    UNREFERENCED_PARAMETER(OutputBufferLength);
    UNREFERENCED_PARAMETER(ResultantFormat);
    UNREFERENCED_PARAMETER(ResultantFormatLength);

    return STATUS_NOT_IMPLEMENTED;
}

//
// Builds the filter descriptor from the adapter's entity graph and starts listening for control
// changes. A failure gives back everything Init took but the list entries, which the destructor
// frees; every pointer given back is cleared, so the destructor never releases it again.
//
STDMETHODIMP_(NTSTATUS) CMiniportTopology::Init(_In_ PUNKNOWN UnknownAdapter,
                                                _In_opt_ PRESOURCELIST ResourceList,
                                                _In_ PPORTTOPOLOGY Port)
{
    PAGED_CODE();
    UNREFERENCED_PARAMETER(ResourceList);

    if (Port == NULL || UnknownAdapter == NULL) {
        return STATUS_INVALID_PARAMETER;
    }

    m_Port = Port;
    m_Port->AddRef();

    NTSTATUS ntStatus = UnknownAdapter->QueryInterface(IID_IAudioFunction, (PVOID *)&m_AudioFunction);
    if (NT_SUCCESS(ntStatus)) {
        ntStatus = CollectTerminals();
    }
    if (NT_SUCCESS(ntStatus)) {
        ntStatus = CollectNodes();
    }
    if (NT_SUCCESS(ntStatus)) {
        ntStatus = BuildFilterDescriptor();
    }
    if (NT_SUCCESS(ntStatus)) {
        m_Name = PWSTR(ExAllocatePoolWithTag(PagedPool, TOPOLOGY_NAME_BYTES, TOPOLOGY_POOL_TAG));
        if (m_Name == NULL) {
            ntStatus = STATUS_INSUFFICIENT_RESOURCES;
        } else {
            RtlZeroMemory(m_Name, TOPOLOGY_NAME_BYTES);
            C_ASSERT(sizeof(TopologyName) <= TOPOLOGY_NAME_BYTES);
            RtlCopyMemory(m_Name, TopologyName, sizeof(TopologyName));
        }
    }
    if (NT_SUCCESS(ntStatus)) {
        ntStatus = m_Port->QueryInterface(IID_IPortEvents, (PVOID *)&m_PortEvents);
    }
    if (NT_SUCCESS(ntStatus)) {
        ntStatus = m_AudioFunction->RegisterCallback(OnControlChange, this, &m_CallbackRegistration);
    }

    if (!NT_SUCCESS(ntStatus)) {
        // A refused registration leaves nothing to unregister.
        m_CallbackRegistration = NULL;
        ReleaseResources();
    }
    return ntStatus;
}

STDMETHODIMP_(void) CMiniportTopology::PowerChangeNotify(_In_ POWER_STATE PowerState)
{
    PAGED_CODE();

    if (PowerState.DeviceState != m_DevicePowerState && PowerState.DeviceState >= PowerDeviceD0 &&
        PowerState.DeviceState <= PowerDeviceD3) {
        m_DevicePowerState = PowerState.DeviceState;
    }
}

//
// A terminal entity id in, its pin index out.
//
STDMETHODIMP_(NTSTATUS) CMiniportTopology::ResolveTerminal(_Inout_ PULONG Terminal)
{
    PAGED_CODE();

    if (Terminal == NULL || m_PinList.IsEmpty()) {
        return STATUS_UNSUCCESSFUL;
    }

    ULONG terminalId = *Terminal;
    *Terminal = 0;

    PTOPOLOGY_PIN_ENTRY pin = FindPinByEntityId(terminalId);
    if (pin == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    *Terminal = pin->PinIndex;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CMiniportTopology::GetName(_Out_ PWSTR *Name)
{
    PAGED_CODE();

    if (Name == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    *Name = m_Name;
    return STATUS_SUCCESS;
}

//
// The first pin or node entry in list order whose entity has the id.
//
template <typename Entry>
static Entry *FindByEntityId(const CSimpleList &List, ULONG EntityId)
{
    PAGED_CODE();

    PSIMPLE_LIST_NODE position = List.GetHeadPosition();
    PVOID data;
    while (List.GetNext(&position, &data)) {
        Entry *entry = static_cast<Entry *>(data);
        if (entry->Entity->GetId() == EntityId) {
            return entry;
        }
    }
    return NULL;
}

PTOPOLOGY_NODE_ENTRY CMiniportTopology::FindNodeByEntityId(ULONG EntityId)
{
    PAGED_CODE();

    return FindByEntityId<TopologyNodeEntry>(m_NodeList, EntityId);
}

PTOPOLOGY_PIN_ENTRY CMiniportTopology::FindPinByEntityId(ULONG EntityId)
{
    PAGED_CODE();

    return FindByEntityId<TopologyPinEntry>(m_PinList, EntityId);
}

//
// The entry at a position of a list: node and pin indices are list positions.
//
template <typename Entry>
static Entry *EntryAt(const CSimpleList &List, ULONG Count, ULONG Index)
{
    PAGED_CODE();

    PVOID data = NULL;
    if (Index >= Count || !List.GetAt(LONG(Index), &data)) {
        return NULL;
    }
    return static_cast<Entry *>(data);
}

PTOPOLOGY_NODE_ENTRY CMiniportTopology::GetNodeEntry(ULONG NodeIndex)
{
    PAGED_CODE();

    return EntryAt<TopologyNodeEntry>(m_NodeList, m_NodeCount, NodeIndex);
}

PTOPOLOGY_PIN_ENTRY CMiniportTopology::GetPinEntry(ULONG PinIndex)
{
    PAGED_CODE();

    return EntryAt<TopologyPinEntry>(m_PinList, m_PinCount, PinIndex);
}
