//
// PnpManager: the Plug and Play and power manager of the simulation.
//
// It loads a driver (DriverEntry with its registry path), plugs devices in (a physical device
// object from any bus, described to Plug and Play, then the driver's AddDevice), starts them,
// changes their power state, removes them (surprise removal, removal) and unloads the driver, in
// the order and at the IRQL the Windows managers use. Plug and Play requests of one device never
// overlap. After removal and unload, the verifier's leak report covers what the driver left.
//
#pragma once

#include <wdm.h>

#include <host/Io.h>

#include <cstdint>
#include <set>
#include <string>

namespace sim::pnp {

class PnpManager {
public:
    PnpManager();
    // Unloads the driver, unless the system the manager was created in has stopped meanwhile.
    ~PnpManager();
    PnpManager(const PnpManager &) = delete;
    PnpManager &operator=(const PnpManager &) = delete;

    // DriverEntry. The status of DriverEntry is returned; on failure no driver is loaded.
    // The image is loaded as the driver's build links it, with /INTEGRITYCHECK, unless `image`
    // says otherwise.
    NTSTATUS LoadDriver(PDRIVER_INITIALIZE entry, const std::u16string &serviceName,
                        const host::io::DriverImage &image = DriverBuildImage());
    static host::io::DriverImage DriverBuildImage();
    PDRIVER_OBJECT Driver() const { return m_driver; }
    // The driver's unload routine, then the driver object goes.
    void UnloadDriver();

    // Describes `pdo` to Plug and Play and calls the driver's AddDevice for it. A failed AddDevice
    // that leaves a device object on the stack is reported.
    NTSTATUS AddDevice(PDEVICE_OBJECT pdo, const host::io::DeviceDescription &description);
    // IRP_MN_START_DEVICE. A failed start is followed by IRP_MN_REMOVE_DEVICE, as Windows does.
    NTSTATUS StartDevice(PDEVICE_OBJECT pdo);
    // A device power change requested from the power manager (PoRequestPowerIrp), awaited.
    NTSTATUS SetDevicePower(PDEVICE_OBJECT pdo, DEVICE_POWER_STATE state);
    NTSTATUS QueryCapabilities(PDEVICE_OBJECT pdo, DEVICE_CAPABILITIES *capabilities);
    // IRP_MN_SURPRISE_REMOVAL (the device is gone); afterwards its interfaces are disabled.
    NTSTATUS SurpriseRemove(PDEVICE_OBJECT pdo);
    // IRP_MN_REMOVE_DEVICE; afterwards interfaces the driver left enabled are disabled. After a
    // surprise removal, Windows sends it only once every file of the device is closed: the
    // manager waits for that (up to kCloseTimeout of virtual time; longer is reported) unless
    // told not to.
    NTSTATUS RemoveDevice(PDEVICE_OBJECT pdo, bool waitForFilesClosed = true);

    static constexpr host::Ticks kCloseTimeout = host::Seconds(30);

private:
    uint64_t m_system;  // the system the manager was created in
    PDRIVER_OBJECT m_driver = nullptr;
    std::set<PDEVICE_OBJECT> m_surpriseRemoved;
};

// A description with the usual fields filled from a vendor and product id.
host::io::DeviceDescription UsbDeviceDescription(USHORT vendorId, USHORT productId,
                                                 const std::u16string &instanceId = u"5&1A2B3C4D&0&1");

} // namespace sim::pnp
