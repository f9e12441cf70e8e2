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

#include <cstdint>
#include <string>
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

// Every request that reached PcDispatchIrp, in order.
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

// Content forwarded with PcForwardContentToDeviceObject, and the status it returns.
struct ContentForward {
    ULONG contentId;
    DRMFORWARD forward;
};
std::vector<ContentForward> ContentForwards();
void SetContentForwardStatus(NTSTATUS status);

// Objects of PortCls alive now.
size_t LivePortCount();
size_t LiveObjectCount();  // ports, service groups, registry keys, resource lists

} // namespace host::portcls
