//
// PortClsInternal.h: what the parts of the PortCls stand-in share.
//
#pragma once

#include <portcls.h>

#include <host/PortCls.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#define PC_CALLER __builtin_return_address(0)

namespace pcls {

class CPort;

// A registered subdevice: a named port with one device interface per filter category.
struct Subdevice {
    std::u16string name;
    CPort *port = nullptr;  // referenced
    std::vector<UNICODE_STRING> links;
    bool enabled = false;
};

struct Connection {
    CPort *from = nullptr;  // referenced
    ULONG fromPin = 0;
    CPort *to = nullptr;    // referenced
    ULONG toPin = 0;
};

class CPin;
struct PcDevice;

// The kernel-streaming objects behind open files: their FsContext starts with a KsObject.
enum class KsKind { Filter, Pin };

struct KsObject {
    KsKind kind;
    PcDevice *device = nullptr;
    CPort *port = nullptr;        // referenced
    PFILE_OBJECT file = nullptr;
};

// An open filter.
struct Filter : KsObject {
    Filter() { kind = KsKind::Filter; }
};

// PortCls's state of one adapter device (the FDO it created); the first bytes of the device
// extension point to it.
struct PcDevice {
    PDEVICE_OBJECT fdo = nullptr;
    PDEVICE_OBJECT pdo = nullptr;
    PDEVICE_OBJECT lower = nullptr;
    PCPFNSTARTDEVICE startDevice = nullptr;
    ULONG maxObjects = 0;
    PADAPTERPOWERMANAGEMENT power = nullptr;  // referenced
    DEVICE_POWER_STATE powerState = PowerDeviceD0;
    bool started = false;
    bool removed = false;

    std::mutex lock;  // guards the tables below; never held while driver code runs
    std::vector<Subdevice> subdevices;
    std::vector<Connection> connections;
    std::vector<Filter *> filters;
    std::vector<CPin *> pins;
};

PcDevice *DeviceOf(PVOID deviceObject);  // NULL when not an adapter device of PortCls

// Failure injection: the status to fail `function` with now, or STATUS_SUCCESS.
NTSTATUS Injected(const char *function);
void Violation(const std::string &text);
std::string Narrow(const std::u16string &s);

//
// Ports.
//
enum class PortKind { Topology, WaveCyclic };

class CPort : public IPortWaveCyclic,
              public IPortTopology,
              public IPortEvents,
              public IPortClsVersion,
              public IUnregisterSubdevice,
              public IUnregisterPhysicalConnection
{
public:
    explicit CPort(PortKind kind);
    virtual ~CPort();

    // The port's COM identity (its IUnknown).
    PUNKNOWN Identity() { return static_cast<IPort *>(static_cast<IPortWaveCyclic *>(this)); }
    PortKind Kind() const { return m_kind; }
    bool Initialised() const { return m_initialised; }
    const PCFILTER_DESCRIPTOR *Descriptor() const { return m_descriptor; }
    PPOWERNOTIFY PowerNotify() { return m_powerNotify; }
    // Drops what the port holds of its miniport (at unregistration and removal).
    void ReleaseChildren();

    // IUnknown
    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID iid, PVOID *object) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;

    // IPort
    STDMETHODIMP_(NTSTATUS) Init(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN UnknownMiniport,
                                 PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList) override;
    STDMETHODIMP_(NTSTATUS) GetDeviceProperty(DEVICE_REGISTRY_PROPERTY DeviceProperty, ULONG BufferLength,
                                              PVOID PropertyBuffer, PULONG ResultLength) override;
    STDMETHODIMP_(NTSTATUS) NewRegistryKey(PREGISTRYKEY *OutRegistryKey, PUNKNOWN OuterUnknown,
                                           ULONG RegistryKeyType, ACCESS_MASK DesiredAccess,
                                           POBJECT_ATTRIBUTES ObjectAttributes, ULONG CreateOptions,
                                           PULONG Disposition) override;

    // IPortWaveCyclic
    STDMETHODIMP_(void) Notify(PSERVICEGROUP ServiceGroup) override;
    STDMETHODIMP_(NTSTATUS) NewSlaveDmaChannel(PDMACHANNELSLAVE *DmaChannel, PUNKNOWN OuterUnknown,
                                               PRESOURCELIST ResourceList, ULONG DmaIndex, ULONG MaximumLength,
                                               BOOLEAN DemandMode, DMA_SPEED DmaSpeed) override;
    STDMETHODIMP_(NTSTATUS) NewMasterDmaChannel(PDMACHANNEL *DmaChannel, PUNKNOWN OuterUnknown,
                                                PRESOURCELIST ResourceList, ULONG MaximumLength,
                                                BOOLEAN Dma32BitAddresses, BOOLEAN Dma64BitAddresses,
                                                DMA_WIDTH DmaWidth, DMA_SPEED DmaSpeed) override;

    // IPortEvents
    STDMETHODIMP_(void) AddEventToEventList(PKSEVENT_ENTRY EventEntry) override;
    STDMETHODIMP_(void) GenerateEventList(GUID *Set, ULONG EventId, BOOL PinEvent, ULONG PinId, BOOL NodeEvent,
                                          ULONG NodeId) override;

    // IPortClsVersion
    STDMETHODIMP_(DWORD) GetVersion() override;

    // IUnregisterSubdevice
    STDMETHODIMP_(NTSTATUS) UnregisterSubdevice(PDEVICE_OBJECT DeviceObject, PUNKNOWN Unknown) override;

    // IUnregisterPhysicalConnection
    STDMETHODIMP_(NTSTATUS) UnregisterPhysicalConnection(PDEVICE_OBJECT DeviceObject, PUNKNOWN FromUnknown,
                                                         ULONG FromPin, PUNKNOWN ToUnknown, ULONG ToPin) override;
    STDMETHODIMP_(NTSTATUS) UnregisterPhysicalConnectionToExternal(PDEVICE_OBJECT DeviceObject,
                                                                   PUNKNOWN FromUnknown, ULONG FromPin,
                                                                   PUNICODE_STRING ToString, ULONG ToPin) override;
    STDMETHODIMP_(NTSTATUS) UnregisterPhysicalConnectionFromExternal(PDEVICE_OBJECT DeviceObject,
                                                                     PUNICODE_STRING FromString, ULONG FromPin,
                                                                     PUNKNOWN ToUnknown, ULONG ToPin) override;

    ULONG NotifyCount() const { return m_notifyCount.load(); }

    // What a request needs of the miniport, referenced for the time of the request. False once
    // the port has let go of its miniport (its subdevice was unregistered).
    struct MiniportRef {
        PMINIPORT miniport = nullptr;
        const PCFILTER_DESCRIPTOR *descriptor = nullptr;
        PMINIPORTAUDIOSIGNALPROCESSING signalProcessing = nullptr;
        ~MiniportRef();
    };
    bool ReferenceMiniport(MiniportRef *ref);
    PDEVICE_OBJECT DeviceObject() const { return m_deviceObject; }

    // The control mutex: property and event handlers, intersections and NewStream run under it.
    void AcquireControl();
    void ReleaseControl();

    // Events (Events.cpp).
    struct EventEntry;
    void BeginAdd(EventEntry *entry);
    bool EndAdd(EventEntry *entry);  // whether the handler put the entry on the list
    // Takes every entry of `file` (all of them when NULL) off the list.
    std::vector<EventEntry *> TakeEvents(PFILE_OBJECT file);
    EventEntry *TakeEvent(PFILE_OBJECT file, PVOID userEventData);
    void FreeEvents();
    EventEntry *TakeLastOf(const PCEVENT_ITEM *item);  // the last entry of the item (harness)
    host::portcls::EventCounters EventCounters();

    // Pins of the port, found by their service group when the stream notifies.
    void AttachPin(CPin *pin);
    void DetachPin(CPin *pin);
    // Counts a Notify for the pin whose stream services through `group`.
    void CountNotify(PSERVICEGROUP group);

private:
    void ValidateDescriptor();

    PortKind m_kind;
    std::atomic<LONG> m_refs{1};
    std::mutex m_lock;
    bool m_initialising = false;
    bool m_initialised = false;
    PDEVICE_OBJECT m_deviceObject = nullptr;
    PMINIPORT m_miniport = nullptr;  // the miniport's IMiniportTopology / IMiniportWaveCyclic
    PPOWERNOTIFY m_powerNotify = nullptr;
    PMINIPORTAUDIOSIGNALPROCESSING m_signalProcessing = nullptr;
    PPCFILTER_DESCRIPTOR m_descriptor = nullptr;
    std::atomic<ULONG> m_notifyCount{0};
    KMUTEX m_control;
    KSPIN_LOCK m_eventLock = 0;           // the event list; pins
    std::vector<EventEntry *> m_events;
    EventEntry *m_adding = nullptr;       // the entry of the ADD in progress
    bool m_added = false;
    ULONG m_generateCalls = 0;
    ULONG m_entriesSignalled = 0;
    std::vector<CPin *> m_pins;
};

// The port whose identity is `unknown` (normalised with QueryInterface(IID_IUnknown)), or NULL.
CPort *PortFromUnknown(PUNKNOWN unknown);

// Unregisters every subdevice and connection of the device and releases what they hold
// (removal).
void ReleaseAllSubdevices(PcDevice *device);
// Disables the interfaces of every registered subdevice (surprise removal).
void DisableSubdeviceInterfaces(PcDevice *device);

// Records a registration (true) or unregistration (false) in the registration log.
void LogRegistration(PDEVICE_OBJECT deviceObject, const std::u16string &name, bool registered);

// Counters of live PortCls objects (leak report).
extern std::atomic<long> g_liveObjects;
extern std::atomic<long> g_livePorts;

// A PortCls object that exposes one interface (also under each of the further ids given), with
// its own reference count, counted among the live PortCls objects until it is deleted.
template <class Interface, const IID &... Ids>
class CPortClsObject : public Interface
{
public:
    CPortClsObject() { g_liveObjects++; }
    virtual ~CPortClsObject() { g_liveObjects--; }

    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID iid, PVOID *object) override
    {
        if (IsEqualGUID(iid, IID_IUnknown) || (IsEqualGUID(iid, Ids) || ...)) {
            *object = static_cast<Interface *>(this);
            this->AddRef();
            return STATUS_SUCCESS;
        }
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return (ULONG)++m_refs; }
    STDMETHODIMP_(ULONG) Release() override
    {
        LONG refs = --m_refs;
        if (refs == 0) {
            delete this;
        }
        return (ULONG)refs;
    }

private:
    std::atomic<LONG> m_refs{1};
};

} // namespace pcls
