//
// Ports.cpp: topology and WaveCyclic ports. A port is created uninitialised; Init takes the
// miniport's port-specific interface, initialises the miniport, caches its filter descriptor and
// keeps the miniport until the port's subdevice is unregistered (or the device removed) or the
// port is destroyed.
//
#include "KsInternal.h"

#include <host/Pool.h>
#include <host/Verifier.h>

#include <set>

namespace pcls {
namespace {

// Every live port, used to map an interface pointer back to its CPort. The constructor inserts the
// port and the destructor erases it.
std::mutex s_portsLock;
std::set<CPort *> s_ports;

// Shared by all ports. s_versionOffered decides whether QueryInterface hands out IPortClsVersion
// at all; the harness can change both from any thread.
std::atomic<DWORD> s_version{kVersionWinServer2003_UAAQFE};
std::atomic<bool> s_versionOffered{true};

} // namespace

// g_livePorts counts ports only; g_liveObjects counts ports and every CPortClsObject.
std::atomic<long> g_liveObjects{0};
std::atomic<long> g_livePorts{0};

// A port held through another interface has a different pointer, so the pointer is normalised
// through IID_IUnknown and compared with Identity(). The reference QueryInterface took is dropped
// before return, so the result carries no reference of its own.
CPort *PortFromUnknown(PUNKNOWN unknown)
{
    if (!unknown) {
        return nullptr;
    }
    PUNKNOWN identity = nullptr;
    if (!NT_SUCCESS(unknown->QueryInterface(IID_IUnknown, (PVOID *)&identity)) || !identity) {
        return nullptr;
    }
    CPort *found = nullptr;
    {
        std::lock_guard<std::mutex> guard(s_portsLock);
        for (CPort *port : s_ports) {
            if (port->Identity() == identity) {
                found = port;
                break;
            }
        }
    }
    identity->Release();
    return found;
}

// The mutex and spin lock are ready before the port becomes visible in s_ports. m_refs starts at
// 1, the reference PcNewPort hands out.
CPort::CPort(PortKind kind) : m_kind(kind)
{
    KeInitializeMutex(&m_control, 0);
    KeInitializeSpinLock(&m_eventLock);
    std::lock_guard<std::mutex> guard(s_portsLock);
    s_ports.insert(this);
    g_livePorts++;
    g_liveObjects++;
}

CPort::~CPort()
{
    // The miniport is let go before events and pin counters, and the port leaves s_ports last.
    ReleaseChildren();
    FreeEvents();
    ForgetPinCounters(this);
    std::lock_guard<std::mutex> guard(s_portsLock);
    s_ports.erase(this);
    g_livePorts--;
    g_liveObjects--;
}

void CPort::ReleaseChildren()
{
    PMINIPORT miniport;
    PPOWERNOTIFY powerNotify;
    PMINIPORTAUDIOSIGNALPROCESSING signalProcessing;
    {
        // The pointers are taken and cleared under m_lock, so a concurrent ReferenceMiniport
        // either gets its references first or finds NULL. A second call finds nothing to release.
        std::lock_guard<std::mutex> guard(m_lock);
        miniport = m_miniport;
        powerNotify = m_powerNotify;
        signalProcessing = m_signalProcessing;
        m_miniport = nullptr;
        m_powerNotify = nullptr;
        m_signalProcessing = nullptr;
        m_descriptor = nullptr;
    }
    // Outside every lock: the miniport's destructor may block.
    if (powerNotify) {
        // Power notify and signal processing are released before the miniport itself.
        powerNotify->Release();
    }
    if (signalProcessing) {
        signalProcessing->Release();
    }
    if (miniport) {
        miniport->Release();
    }
}

CPort::MiniportRef::~MiniportRef()
{
    // Drops the references ReferenceMiniport took; the descriptor pointer was not referenced.
    if (signalProcessing) {
        signalProcessing->Release();
    }
    if (miniport) {
        miniport->Release();
    }
}

bool CPort::ReferenceMiniport(MiniportRef *ref)
{
    std::lock_guard<std::mutex> guard(m_lock);
    // On false, `ref` is left as it was.
    if (!m_miniport) {
        return false;
    }
    ref->miniport = m_miniport;
    ref->miniport->AddRef();
    ref->descriptor = m_descriptor;
    ref->signalProcessing = m_signalProcessing;
    if (ref->signalProcessing) {
        ref->signalProcessing->AddRef();
    }
    return true;
}

void CPort::AcquireControl()
{
    host::verifier::CheckIrql(PASSIVE_LEVEL, "PortCls control mutex", PC_CALLER);
    // A non-alertable wait with no timeout.
    KeWaitForSingleObject(&m_control, Executive, KernelMode, FALSE, nullptr);
}

void CPort::ReleaseControl()
{
    KeReleaseMutex(&m_control, FALSE);
}

STDMETHODIMP_(NTSTATUS) CPort::QueryInterface(REFIID iid, PVOID *object)
{
    PVOID result = nullptr;
    // IUnknown and IPort both give Identity(), so PortFromUnknown matches whichever interface a
    // caller holds. The kind-specific interfaces are given only to a port of that kind.
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IPort)) {
        result = Identity();
    } else if (IsEqualGUID(iid, IID_IPortTopology) && m_kind == PortKind::Topology) {
        result = static_cast<IPortTopology *>(this);
    } else if (IsEqualGUID(iid, IID_IPortWaveCyclic) && m_kind == PortKind::WaveCyclic) {
        result = static_cast<IPortWaveCyclic *>(this);
    } else if (IsEqualGUID(iid, IID_IPortEvents)) {
        result = static_cast<IPortEvents *>(this);
    } else if (IsEqualGUID(iid, IID_IPortClsVersion) && s_versionOffered) {
        result = static_cast<IPortClsVersion *>(this);
    } else if (IsEqualGUID(iid, IID_IUnregisterSubdevice)) {
        result = static_cast<IUnregisterSubdevice *>(this);
    } else if (IsEqualGUID(iid, IID_IUnregisterPhysicalConnection)) {
        result = static_cast<IUnregisterPhysicalConnection *>(this);
    }
    *object = result;
    // An unknown id stores NULL and takes no reference.
    if (!result) {
        return STATUS_INVALID_PARAMETER;
    }
    AddRef();
    return STATUS_SUCCESS;
}

STDMETHODIMP_(ULONG) CPort::AddRef()
{
    return (ULONG)++m_refs;
}

STDMETHODIMP_(ULONG) CPort::Release()
{
    LONG refs = --m_refs;
    // Dropping below zero bug checks. Reaching zero deletes the port, and the destructor releases
    // the miniport.
    if (refs < 0) {
        host::verifier::BugCheck("PORT_OVER_RELEASED", "a PortCls port was released more often than referenced",
                                 PC_CALLER);
    }
    if (refs == 0) {
        delete this;
    }
    return (ULONG)refs;
}

STDMETHODIMP_(NTSTATUS) CPort::Init(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN UnknownMiniport,
                                    PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList)
{
    host::verifier::CheckIrql(PASSIVE_LEVEL, "IPort::Init", PC_CALLER);
    // An injected failure returns before any state changes.
    NTSTATUS status = Injected("PortInit");
    if (!NT_SUCCESS(status)) {
        return status;
    }
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // A second Init is refused, also while a first one is still running. The miniport's Init
        // runs outside the lock, so m_initialising marks that window.
        if (m_initialised || m_initialising) {
            return STATUS_INVALID_DEVICE_REQUEST;
        }
        m_initialising = true;
    }
    PMINIPORT miniport = nullptr;
    if (m_kind == PortKind::Topology) {
        PMINIPORTTOPOLOGY topology = nullptr;
        status = UnknownMiniport->QueryInterface(IID_IMiniportTopology, (PVOID *)&topology);
        if (NT_SUCCESS(status)) {
            miniport = topology;
            // The miniport's Init gets the port interface that matches the port's kind.
            status = topology->Init(UnknownAdapter, ResourceList, static_cast<IPortTopology *>(this));
        }
    } else {
        PMINIPORTWAVECYCLIC wave = nullptr;
        status = UnknownMiniport->QueryInterface(IID_IMiniportWaveCyclic, (PVOID *)&wave);
        if (NT_SUCCESS(status)) {
            miniport = wave;
            status = wave->Init(UnknownAdapter, ResourceList, static_cast<IPortWaveCyclic *>(this));
        }
    }
    PPCFILTER_DESCRIPTOR descriptor = nullptr;
    if (NT_SUCCESS(status)) {
        status = miniport->GetDescription(&descriptor);
        // A successful GetDescription without a descriptor still fails Init.
        if (NT_SUCCESS(status) && !descriptor) {
            status = STATUS_INVALID_PARAMETER;
        }
    }
    // Failure releases the reference QueryInterface took and clears m_initialising, so Init may be
    // called again.
    if (!NT_SUCCESS(status)) {
        if (miniport) {
            miniport->Release();
        }
        std::lock_guard<std::mutex> guard(m_lock);
        m_initialising = false;
        return status;
    }
    PPOWERNOTIFY powerNotify = nullptr;
    // Optional interfaces: a failed query leaves the pointer NULL, and signal processing is
    // queried only on WaveCyclic ports.
    if (!NT_SUCCESS(UnknownMiniport->QueryInterface(IID_IPowerNotify, (PVOID *)&powerNotify))) {
        powerNotify = nullptr;
    }
    PMINIPORTAUDIOSIGNALPROCESSING signalProcessing = nullptr;
    if (m_kind == PortKind::WaveCyclic &&
        !NT_SUCCESS(UnknownMiniport->QueryInterface(IID_IMiniportAudioSignalProcessing, (PVOID *)&signalProcessing))) {
        signalProcessing = nullptr;
    }
    {
        // Everything is published together under m_lock, so ReferenceMiniport sees all of it or
        // none.
        std::lock_guard<std::mutex> guard(m_lock);
        m_deviceObject = DeviceObject;
        m_miniport = miniport;
        m_descriptor = descriptor;
        m_powerNotify = powerNotify;
        m_signalProcessing = signalProcessing;
        m_initialising = false;
        m_initialised = true;
    }
    // Descriptor faults are reported as violations but do not fail Init.
    ValidateDescriptor();
    return STATUS_SUCCESS;
}

void CPort::ValidateDescriptor()
{
    const PCFILTER_DESCRIPTOR *d = m_descriptor;
    auto fail = [](const std::string &what) { Violation("filter descriptor: " + what); };
    // Each count needs a table, and pins and nodes need an entry size of at least their structure.
    if (d->PinCount && (!d->Pins || d->PinSize < sizeof(PCPIN_DESCRIPTOR))) {
        fail("pins without a pin table or with a PinSize below 112");
    }
    if (d->NodeCount && (!d->Nodes || d->NodeSize < sizeof(PCNODE_DESCRIPTOR))) {
        fail("nodes without a node table or with a NodeSize below 32");
    }
    if (d->ConnectionCount && !d->Connections) {
        fail("connections without a connection table");
    }
    if (d->CategoryCount && !d->Categories) {
        fail("categories without a category table");
    }
    for (ULONG i = 0; i < d->ConnectionCount && d->Connections; i++) {
        const PCCONNECTION_DESCRIPTOR &c = d->Connections[i];
        // Each end is a node below NodeCount, or PCFILTER_NODE with a pin below PinCount. For
        // example, FromNode PCFILTER_NODE with FromNodePin 3 on a two-pin filter fails.
        if ((c.FromNode != PCFILTER_NODE && c.FromNode >= d->NodeCount) ||
            (c.ToNode != PCFILTER_NODE && c.ToNode >= d->NodeCount) ||
            (c.FromNode == PCFILTER_NODE && c.FromNodePin >= d->PinCount) ||
            (c.ToNode == PCFILTER_NODE && c.ToNodePin >= d->PinCount)) {
            fail("connection " + std::to_string(i) + " names a node or pin that does not exist");
        }
    }
    auto checkTable = [&](const PCAUTOMATION_TABLE *table, const std::string &owner) {
        if (!table) {
            return;
        }
        if (table->PropertyCount && table->PropertyItemSize < sizeof(PCPROPERTY_ITEM)) {
            fail(owner + ": property item size below 24");
        }
        if (table->EventCount && table->EventItemSize < sizeof(PCEVENT_ITEM)) {
            fail(owner + ": event item size below 24");
        }
        // Any method item is reported, whatever its table.
        if (table->MethodCount) {
            fail(owner + ": methods are not supported");
        }
    };
    checkTable(d->AutomationTable, "filter");
    // The loop is skipped when the pin table or PinSize was already reported, so a bad table is
    // never walked.
    for (ULONG i = 0; i < d->PinCount && d->Pins && d->PinSize >= sizeof(PCPIN_DESCRIPTOR); i++) {
        auto pin = reinterpret_cast<const PCPIN_DESCRIPTOR *>(reinterpret_cast<const UCHAR *>(d->Pins) + i * d->PinSize);
        checkTable(pin->AutomationTable, "pin " + std::to_string(i));
        if (pin->KsPinDescriptor.DataRangesCount && !pin->KsPinDescriptor.DataRanges) {
            fail("pin " + std::to_string(i) + ": data ranges without a table");
        }
    }
    for (ULONG i = 0; i < d->NodeCount && d->Nodes && d->NodeSize >= sizeof(PCNODE_DESCRIPTOR); i++) {
        auto node = reinterpret_cast<const PCNODE_DESCRIPTOR *>(reinterpret_cast<const UCHAR *>(d->Nodes) + i * d->NodeSize);
        checkTable(node->AutomationTable, "node " + std::to_string(i));
    }
}

STDMETHODIMP_(NTSTATUS) CPort::GetDeviceProperty(DEVICE_REGISTRY_PROPERTY DeviceProperty, ULONG BufferLength,
                                                 PVOID PropertyBuffer, PULONG ResultLength)
{
    // m_deviceObject is set by a successful Init, so an uninitialised port refuses.
    if (!m_deviceObject) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    return PcGetDeviceProperty(m_deviceObject, DeviceProperty, BufferLength, PropertyBuffer, ResultLength);
}

STDMETHODIMP_(NTSTATUS) CPort::NewRegistryKey(PREGISTRYKEY *OutRegistryKey, PUNKNOWN OuterUnknown,
                                              ULONG RegistryKeyType, ACCESS_MASK DesiredAccess,
                                              POBJECT_ATTRIBUTES ObjectAttributes, ULONG CreateOptions,
                                              PULONG Disposition)
{
    // Same rule as GetDeviceProperty; the key is opened on the device object stored by Init.
    if (!m_deviceObject) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    return PcNewRegistryKey(OutRegistryKey, OuterUnknown, RegistryKeyType, DesiredAccess, m_deviceObject, nullptr,
                            ObjectAttributes, CreateOptions, Disposition);
}

STDMETHODIMP_(void) CPort::Notify(PSERVICEGROUP ServiceGroup)
{
    // Counted for the port and, through the group, for the pin, even when the group is NULL.
    m_notifyCount++;
    CountNotify(ServiceGroup);
    // The group queues its members' DPCs; nothing is serviced inside this call.
    if (ServiceGroup) {
        ServiceGroup->RequestService();
    }
}

STDMETHODIMP_(NTSTATUS) CPort::NewSlaveDmaChannel(PDMACHANNELSLAVE *DmaChannel, PUNKNOWN OuterUnknown,
                                                  PRESOURCELIST ResourceList, ULONG DmaIndex, ULONG MaximumLength,
                                                  BOOLEAN DemandMode, DMA_SPEED DmaSpeed)
{
    *DmaChannel = nullptr;
    // The out pointer is cleared, so the caller holds NULL after this status.
    return STATUS_NOT_IMPLEMENTED;
}

STDMETHODIMP_(NTSTATUS) CPort::NewMasterDmaChannel(PDMACHANNEL *DmaChannel, PUNKNOWN OuterUnknown,
                                                   PRESOURCELIST ResourceList, ULONG MaximumLength,
                                                   BOOLEAN Dma32BitAddresses, BOOLEAN Dma64BitAddresses,
                                                   DMA_WIDTH DmaWidth, DMA_SPEED DmaSpeed)
{
    *DmaChannel = nullptr;
    // As with the slave channel, the out pointer is cleared before returning.
    return STATUS_NOT_IMPLEMENTED;
}

STDMETHODIMP_(DWORD) CPort::GetVersion()
{
    // The same value for every port, as last set by SetVersion.
    return s_version;
}

STDMETHODIMP_(NTSTATUS) CPort::UnregisterPhysicalConnectionToExternal(PDEVICE_OBJECT DeviceObject,
                                                                      PUNKNOWN FromUnknown, ULONG FromPin,
                                                                      PUNICODE_STRING ToString, ULONG ToPin)
{
    return STATUS_NOT_IMPLEMENTED;
}

STDMETHODIMP_(NTSTATUS) CPort::UnregisterPhysicalConnectionFromExternal(PDEVICE_OBJECT DeviceObject,
                                                                        PUNICODE_STRING FromString, ULONG FromPin,
                                                                        PUNKNOWN ToUnknown, ULONG ToPin)
{
    return STATUS_NOT_IMPLEMENTED;
}

} // namespace pcls

using namespace pcls;

NTSTATUS PcNewPort(PPORT *OutPort, REFCLSID ClassId)
{
    // *OutPort is cleared first, so every failure leaves NULL.
    host::verifier::CheckIrql(PASSIVE_LEVEL, "PcNewPort", PC_CALLER);
    *OutPort = nullptr;
    NTSTATUS status = Injected("PcNewPort");
    if (!NT_SUCCESS(status)) {
        return status;
    }
    PortKind kind;
    if (IsEqualGUID(ClassId, CLSID_PortTopology)) {
        kind = PortKind::Topology;
    } else if (IsEqualGUID(ClassId, CLSID_PortWaveCyclic)) {
        kind = PortKind::WaveCyclic;
    } else {
        // Only topology and WaveCyclic class ids make a port.
        return STATUS_NOT_SUPPORTED;
    }
    if (host::pool::ShouldFail(host::pool::Tag("PcPt"))) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    CPort *port = new CPort(kind);
    *OutPort = static_cast<IPortWaveCyclic *>(port);
    return STATUS_SUCCESS;
}

namespace host::portcls {

void SetVersion(DWORD version)
{
    // Takes effect at once for every port, existing ones included.
    s_version = version;
}

void SetVersionInterfaceOffered(bool offered)
{
    // Affects only later QueryInterface calls; interfaces already handed out stay valid.
    s_versionOffered = offered;
}

ULONG NotifyCount(PUNKNOWN port)
{
    CPort *found = PortFromUnknown(port);
    // Accepts any interface of a port; anything that is not a port gives 0.
    return found ? found->NotifyCount() : 0;
}

size_t LivePortCount()
{
    // Ports created and not yet destroyed, whether initialised or not.
    return (size_t)g_livePorts.load();
}

size_t LiveObjectCount()
{
    // Ports plus every CPortClsObject not yet deleted.
    return (size_t)g_liveObjects.load();
}

} // namespace host::portcls
