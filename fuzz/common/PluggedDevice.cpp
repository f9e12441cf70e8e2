//
// PluggedDevice.cpp: a device on a port of its own, and a functional device object above it.
//
#include "PluggedDevice.h"

#include "driver/AdapterExtension.h"
#include "sim/usb/PnpDescription.h"

#include <host/Io.h>

namespace fuzzcase {

void KeepNoRecords(usbsim::SimUacDevice &device, host::usb::Port &port)
{
    device.KeepStreamData(false);
    device.KeepLog(false);
    port.Controller().Policy().logTransfers = false;
}

// Registers the port's physical device object with Plug and Play under a description built from
// the device's descriptors, then creates a system driver with an empty entry and a device object
// under it. When that creation fails, Fdo stays null and the destructor deletes only the driver.
PluggedDevice::PluggedDevice(usbsim::SimUacDevice &device) : m_port(device)
{
    KeepNoRecords(device, m_port);
    host::io::RegisterPhysicalDevice(m_port.Pdo(), usbsim::PnpDescription(device.Descriptors()));
    m_driver = host::io::CreateSystemDriver(u"usbaudio", [](PDRIVER_OBJECT) {});
    if (!NT_SUCCESS(IoCreateDevice(m_driver, ADAPTER_DEVICE_EXTENSION_SIZE, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE,
                                   &m_fdo))) {
        m_fdo = nullptr;
        return;
    }
    // One stack location more than the physical device object, so that a request sent to this
    // object can be passed down to it; clearing DO_DEVICE_INITIALIZING lets requests reach the
    // object.
    m_fdo->StackSize = CCHAR(m_port.Pdo()->StackSize + 1);
    m_fdo->Flags &= ~DO_DEVICE_INITIALIZING;
}

PluggedDevice::~PluggedDevice()
{
    if (m_fdo != nullptr) {
        IoDeleteDevice(m_fdo);
    }
    host::io::DeleteSystemDriver(m_driver);
}

} // namespace fuzzcase
