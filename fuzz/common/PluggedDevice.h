//
// PluggedDevice.h: a simulated device plugged into a port of its own and described to Plug and
// Play, with a functional device object of a system driver above it: what an adapter object's
// start needs, without a driver load or PortCls, for the harnesses that run one per input on the
// kept system.
//
#pragma once

#include "sim/usb/SimUacDevice.h"

#include <host/UsbPort.h>

namespace fuzzcase {

// Neither what the device's streams carry nor the bus's and the device's records of requests are
// kept: no harness looks at them, and over a process's inputs they would only grow.
void KeepNoRecords(usbsim::SimUacDevice &device, host::usb::Port &port);

class PluggedDevice {
public:
    explicit PluggedDevice(usbsim::SimUacDevice &device);
    ~PluggedDevice();
    PluggedDevice(const PluggedDevice &) = delete;
    PluggedDevice &operator=(const PluggedDevice &) = delete;

    PDEVICE_OBJECT Pdo() const { return m_port.Pdo(); }
    // Null when it could not be created. Its extension is as large as PortCls makes an adapter's
    // (the driver renames engines through it), and zeroed.
    PDEVICE_OBJECT Fdo() const { return m_fdo; }

private:
    host::usb::Port m_port;
    PDRIVER_OBJECT m_driver = nullptr;
    PDEVICE_OBJECT m_fdo = nullptr;
};

} // namespace fuzzcase
