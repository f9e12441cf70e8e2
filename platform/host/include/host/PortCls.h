//
// host/PortCls.h: controlling and observing the PortCls stand-in.
//
// Failures can be injected into the PortCls services by name; the requests that reach
// PcDispatchIrp are traced; registrations, forwarded content and the objects PortCls keeps alive
// can be inspected. Violations of PortCls's rules by a driver are soft faults of the category
// kViolation; objects of PortCls still alive when the system stops are kLeak.
//
#pragma once

#include <portcls.h>
#include <drmk.h>
#include <punknown.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace host::portcls {

inline constexpr const char *kLeak = "portcls-leak";
inline constexpr const char *kViolation = "portcls-violation";

// The version IPortClsVersion::GetVersion reports (default kVersionWinServer2003_UAAQFE), and
// whether ports offer IPortClsVersion at all.
void SetVersion(DWORD version);
void SetVersionInterfaceOffered(bool offered);

// Makes the nth call from now of `function` fail with `status`. Names: "PcInitializeAdapterDriver",
// "PcAddAdapterDevice", "PcNewPort", "PortInit", "PcRegisterSubdevice",
// "PcRegisterPhysicalConnection", "UnregisterSubdevice", "UnregisterPhysicalConnection",
// "PcNewServiceGroup", "PcNewRegistryKey", "PcRegisterAdapterPowerManagement",
// "PcGetDeviceProperty".
void FailCall(const std::string &function, NTSTATUS status, unsigned nth = 1);
void ClearFailures();

// The requests that reached PcDispatchIrp, in order: the latest kIrpTraceLength of them, so that
// a long run's memory and cost do not grow with its length.
constexpr size_t kIrpTraceLength = 4096;
struct IrpTraceEntry {
    PDEVICE_OBJECT device;
    UCHAR majorFunction;
    UCHAR minorFunction;
    std::u16string fileName;  // of the request's file object, if any
    NTSTATUS status;          // what PcDispatchIrp returned
};
std::vector<IrpTraceEntry> IrpTrace();
void ClearIrpTrace();

// Names of the subdevices registered on an adapter's device object, in registration order.
std::vector<std::u16string> Subdevices(PDEVICE_OBJECT deviceObject);
struct PhysicalConnection {
    std::u16string fromSubdevice;
    ULONG fromPin;
    std::u16string toSubdevice;
    ULONG toPin;
};
std::vector<PhysicalConnection> PhysicalConnections(PDEVICE_OBJECT deviceObject);
// Every registration and unregistration of a subdevice, in order, with the virtual time it
// happened at (interrupt time, 100 ns units).
struct RegistrationEvent {
    PDEVICE_OBJECT deviceObject;
    std::u16string name;
    bool registered;  // false: unregistered (by the driver, or by PortCls at removal)
    int64_t time;
};
std::vector<RegistrationEvent> RegistrationLog();
// How often IPortWaveCyclic::Notify was called on the port (any interface of it).
ULONG NotifyCount(PUNKNOWN port);
// Whether adapter power management is registered on the device object.
bool PowerManagementRegistered(PDEVICE_OBJECT deviceObject);
// The adapter's power-management interface as registered, with a reference the caller releases;
// null when none is registered. PortCls holds it until the device is removed.
PADAPTERPOWERMANAGEMENT AdapterPowerManagement(PDEVICE_OBJECT deviceObject);

// Content forwarded with PcForwardContentToDeviceObject, and the status it returns.
struct ContentForward {
    ULONG contentId;
    DRMFORWARD forward;
};
std::vector<ContentForward> ContentForwards();
void SetContentForwardStatus(NTSTATUS status);

//
// Kernel streaming.
//
// A property or event handler call: what the handler saw and answered. `own` marks the answers
// of PortCls itself (pin, topology and connection sets).
struct HandlerCall {
    GUID set;
    ULONG id;
    ULONG verb;           // KSPROPERTY_TYPE_* or PCEVENT_VERB_*
    ULONG node;           // 0xFFFFFFFF when not a node request
    ULONG instanceSize;
    ULONG valueSizeIn;    // the room (or the value) the handler was given
    ULONG valueSizeOut;   // what its answer reports
    NTSTATUS status;
    bool own;
    bool event;
};
std::vector<HandlerCall> HandlerCalls();
void ClearHandlerCalls();

// The last IOCTL_KS_* request that the calling thread sent, as PortCls completed it.
struct KsRequestRecord {
    ULONG ioControlCode = 0;
    NTSTATUS status = 0;
    ULONG_PTR information = 0;
    bool handlerRan = false;
    HandlerCall call{};   // when handlerRan
    ULONG valueSize = 0;  // what the answer reported (kept even when the client sees 0 bytes)
};
KsRequestRecord LastKsRequest();

// Notify calls per pin (by the stream's service group), pump runs and what they found.
struct PinCounters {
    ULONG notifies = 0;
    ULONG serviceRuns = 0;
    ULONGLONG underrunBytes = 0;
    ULONGLONG overrunBytes = 0;
    std::vector<std::pair<ULONG, ULONG>> underruns;  // offset in the cyclic buffer, length
    std::vector<ULONGLONG> underrunsAt;              // each: the byte of the played stream its silence
                                                     // starts at (render refills a buffer ahead)
};
// Counters of every pin created on the port since the system started, in creation order.
std::vector<PinCounters> PinCountersOf(PUNKNOWN port);
// The counters of an open pin (by its file object); false when it is no pin.
bool PinCountersOfPin(PFILE_OBJECT pinFile, PinCounters *counters);

// GenerateEventList calls on the port, and the entries they signalled.
struct EventCounters {
    ULONG generateCalls = 0;
    ULONG entriesSignalled = 0;
};
EventCounters EventCountersOf(PUNKNOWN port);

// Seeds the name the media-categories registry key gives `guid` (what an installation writes).
void SeedMediaCategoryName(const GUID &guid, const std::u16string &name);

// The content-protection id given to the stream of an open pin (its IDrmAudioStream); the
// client's direct call in place of an encoded content-id request.
NTSTATUS SetContentId(PFILE_OBJECT pinFile, ULONG contentId, const DRMRIGHTS &rights);

// Option: after NewStream the pin trims the cyclic buffer with SetBufferSize to the largest
// multiple of the framing not above the allocated size (off by default).
void SetTrimBufferToFraming(bool trim);

// A port hosting one miniport without a device: the create routine makes the miniport, a port
// of `portClass` is initialised with it, the adapter unknown and the device object the test
// gives. Its handlers can then be called directly with requests the test composes, without the
// routing checks of kernel streaming (a node id past the nodes, a verb the item does not offer);
// instance and value are given to the handler in buffers of exactly their sizes.
class PortHarness {
public:
    PortHarness(PFNCREATEINSTANCE create, REFCLSID miniportClass, REFCLSID portClass, PDEVICE_OBJECT deviceObject,
                PUNKNOWN adapter, PRESOURCELIST resources = nullptr);
    ~PortHarness();  // the port lets go of the miniport, and both are released
    PortHarness(const PortHarness &) = delete;
    PortHarness &operator=(const PortHarness &) = delete;

    NTSTATUS InitStatus() const { return m_status; }
    PPORT Port() const { return m_port; }
    // The miniport interface the port obtained at Init (a handler's MajorTarget).
    PUNKNOWN Miniport() const { return m_miniport; }
    const PCFILTER_DESCRIPTOR *Descriptor() const { return m_descriptor; }

    struct PropertyResult {
        NTSTATUS status;
        ULONG valueSize;              // what the handler reported
        std::vector<uint8_t> value;   // the value buffer afterwards
    };
    PropertyResult CallProperty(const PCPROPERTY_ITEM *item, ULONG verb, ULONG node,
                                const std::vector<uint8_t> &instance, const std::vector<uint8_t> &value,
                                PUNKNOWN minorTarget = nullptr);
    // ADD gives the handler an entry of PortCls (freed with the port); REMOVE the entry of the
    // last ADD of that item; SUPPORT none.
    NTSTATUS CallEvent(const PCEVENT_ITEM *item, ULONG verb, ULONG node, PUNKNOWN minorTarget = nullptr);

    NTSTATUS DataRangeIntersection(ULONG pinId, PKSDATARANGE clientRange, PKSDATARANGE pinRange,
                                   ULONG outputLength, PVOID result, PULONG resultLength);
    NTSTATUS NewStream(PMINIPORTWAVECYCLICSTREAM *stream, ULONG pinId, BOOLEAN capture, PKSDATAFORMAT format,
                       PDMACHANNEL *dma, PSERVICEGROUP *serviceGroup);
    NTSTATUS GetModes(ULONG pinId, GUID *modes, ULONG *count);

private:
    NTSTATUS m_status = STATUS_UNSUCCESSFUL;
    PUNKNOWN m_unknown = nullptr;
    PPORT m_port = nullptr;
    PUNKNOWN m_miniport = nullptr;
    const PCFILTER_DESCRIPTOR *m_descriptor = nullptr;
};

// Objects of PortCls alive now.
size_t LivePortCount();
size_t LiveObjectCount();  // ports, service groups, registry keys, resource lists

} // namespace host::portcls
