//
// PnpManager.cpp: the Plug and Play and power manager of the simulation.
//
#include "sim/pnp/PnpManager.h"

#include <host/System.h>
#include <host/Verifier.h>

#include <cstdio>

namespace sim::pnp {
namespace {

// Counts the systems started: a manager knows whether the system it was created in still runs.
uint64_t s_systems;
// Registered with the host so each system start increments s_systems. A manager compares this
// count with the one it saw when it was constructed.
host::SubsystemRegistration s_registration{{"pnp-manager", 200, [] { s_systems++; }, nullptr}};

} // namespace

// Captures the current count. If a later system starts, the counts differ and the destructor
// leaves the driver alone.
PnpManager::PnpManager()
    : m_system(s_systems)
{
}

PnpManager::~PnpManager()
{
    // A driver of a system that has stopped went with it (and was reported if never unloaded).
    if (m_driver && host::SystemRunning() && s_systems == m_system) {
        UnloadDriver();
    }
}

// The default image for LoadDriver: only forceIntegrity is set, and every other field keeps its
// default.
host::io::DriverImage PnpManager::DriverBuildImage()
{
    host::io::DriverImage image;
    image.forceIntegrity = true;
    return image;
}

NTSTATUS PnpManager::LoadDriver(PDRIVER_INITIALIZE entry, const std::u16string &serviceName,
                                const host::io::DriverImage &image)
{
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    // status starts as STATUS_UNSUCCESSFUL and ends as whatever host::io::LoadDriver stores in it.
    // m_driver takes the returned driver object.
    m_driver = host::io::LoadDriver(entry, serviceName, &status, image);
    return status;
}

void PnpManager::UnloadDriver()
{
    // Clearing m_driver makes a second call a no-op. It also makes the destructor skip a driver
    // that was already unloaded.
    if (m_driver) {
        host::io::UnloadDriver(m_driver);
        m_driver = nullptr;
    }
}

NTSTATUS PnpManager::AddDevice(PDEVICE_OBJECT pdo, const host::io::DeviceDescription &description)
{
    // The PDO is described to Plug and Play before the driver check. So it is registered even when
    // no AddDevice exists and the call fails with STATUS_INVALID_DEVICE_REQUEST.
    host::io::RegisterPhysicalDevice(pdo, description);
    PDRIVER_ADD_DEVICE addDevice = m_driver ? m_driver->DriverExtension->AddDevice : nullptr;
    if (!addDevice) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    // The top of the stack before the call, so afterwards the code can tell whether AddDevice
    // attached anything.
    PDEVICE_OBJECT topBefore = host::io::TopOfStack(pdo);
    // The boundary check brackets only the driver's AddDevice call and is verified right after it,
    // tagged with the routine's address.
    host::verifier::BoundaryCheck boundary;
    NTSTATUS status = addDevice(m_driver, pdo);
    boundary.Verify("AddDevice", (const void *)addDevice);
    if (!NT_SUCCESS(status)) {
        // No request will ever reach a device object of a failed add: it must take back what
        // it attached.
        PDEVICE_OBJECT top = host::io::TopOfStack(pdo);
        if (top != topBefore) {
            char text[160];
            snprintf(text, sizeof(text), "AddDevice failed with 0x%08X and left device object %p on the stack",
                     (unsigned)status, (void *)top);
            host::verifier::Report(host::verifier::kMisuse, text);
        }
    } else {
        // On success the top is whatever AddDevice attached, or the PDO itself if it attached
        // nothing. Either way its DO_DEVICE_INITIALIZING flag must already be clear.
        PDEVICE_OBJECT top = host::io::TopOfStack(pdo);
        if (top->Flags & DO_DEVICE_INITIALIZING) {
            host::verifier::Report(host::verifier::kMisuse,
                                   "AddDevice left DO_DEVICE_INITIALIZING set on the device it attached");
        }
    }
    return status;
}

NTSTATUS PnpManager::StartDevice(PDEVICE_OBJECT pdo)
{
    // The device is marked started only on success. A failed start goes straight to RemoveDevice,
    // which waits for files only after a surprise removal.
    NTSTATUS status = host::io::SendPnpIrp(pdo, IRP_MN_START_DEVICE).Status;
    if (NT_SUCCESS(status)) {
        host::io::SetDeviceStarted(pdo, true);
    } else {
        RemoveDevice(pdo);
    }
    return status;
}

NTSTATUS PnpManager::SetDevicePower(PDEVICE_OBJECT pdo, DEVICE_POWER_STATE state)
{
    return host::io::RequestDevicePower(pdo, state);
}

NTSTATUS PnpManager::QueryCapabilities(PDEVICE_OBJECT pdo, DEVICE_CAPABILITIES *capabilities)
{
    // The structure is zeroed, then given Size, Version 1, and all-bits-set Address and UINumber
    // before the stack fills it. Fields no driver sets keep these values.
    memset(capabilities, 0, sizeof(*capabilities));
    capabilities->Size = sizeof(*capabilities);
    capabilities->Version = 1;
    capabilities->Address = (ULONG)-1;
    capabilities->UINumber = (ULONG)-1;
    return host::io::SendPnpIrp(pdo, IRP_MN_QUERY_CAPABILITIES, [capabilities](PIO_STACK_LOCATION stack) {
               stack->Parameters.DeviceCapabilities.Capabilities = capabilities;
           }).Status;
}

NTSTATUS PnpManager::SurpriseRemove(PDEVICE_OBJECT pdo)
{
    // The device is marked removed whatever status the stack returns. It is also remembered, so a
    // later RemoveDevice knows to wait for its files.
    NTSTATUS status = host::io::SendPnpIrp(pdo, IRP_MN_SURPRISE_REMOVAL).Status;
    host::io::SetDeviceRemoved(pdo);
    m_surpriseRemoved.insert(pdo);
    return status;
}

NTSTATUS PnpManager::RemoveDevice(PDEVICE_OBJECT pdo, bool waitForFilesClosed)
{
    // erase both tests and clears the mark, so the wait happens at most once per surprise removal.
    // A timeout is reported, but the removal goes on.
    if (m_surpriseRemoved.erase(pdo) && waitForFilesClosed &&
        !host::io::WaitForFilesClosed(pdo, kCloseTimeout)) {
        host::verifier::Report(host::verifier::kMisuse,
                               "files of a surprise-removed device stayed open; it is removed regardless");
    }
    // The PDO may be deleted by its bus while the request travels; keep it until it is done.
    ObReferenceObject(pdo);
    NTSTATUS status = host::io::SendPnpIrp(pdo, IRP_MN_REMOVE_DEVICE).Status;
    host::io::SetDeviceRemoved(pdo);
    ObDereferenceObject(pdo);
    return status;
}

// Builds the device id as USB\VID_xxxx&PID_xxxx with four upper-case hex digits each; e.g. vendor
// 0x1234 and product 0xAB give USB\VID_1234&PID_00AB. Hardware ids list the &REV_0100 form before
// the bare id, and compatible ids run from most to least specific.
host::io::DeviceDescription UsbDeviceDescription(USHORT vendorId, USHORT productId, const std::u16string &instanceId)
{
    char text[64];
    snprintf(text, sizeof(text), "USB\\VID_%04X&PID_%04X", vendorId, productId);
    // Widens each ASCII byte to one UTF-16 unit.
    std::u16string deviceId(text, text + strlen(text));
    host::io::DeviceDescription d;
    d.deviceId = deviceId;
    d.instanceId = instanceId;
    d.hardwareIds = {deviceId + u"&REV_0100", deviceId};
    d.compatibleIds = {u"USB\\Class_01&SubClass_01&Prot_00", u"USB\\Class_01&SubClass_01", u"USB\\Class_01"};
    d.description = u"USB Audio Device";
    d.manufacturer = u"(Generic USB Audio)";
    d.locationInformation = u"Port_#0001.Hub_#0001";
    return d;
}

} // namespace sim::pnp
