//
// UsbBus.h: a host controller running in the simulated system.
//
// The bus numbers 1 ms frames from the virtual clock and runs a bus thread that wakes at every
// frame boundary while transfers are pending: it executes the frames that have passed and runs
// the completions at DISPATCH_LEVEL, outside every lock of the controller. It sleeps while only
// requests that no frame moves on are pending (a hung control request, interrupt transfers
// waiting for the device), and wakes when the device has data. A transfer therefore
// never completes successfully on the thread that submitted it.
//
// Create and destroy it on a simulated thread while the system runs.
//
#pragma once

#include <host/UsbHost.h>

#include <nt/kernel.h>

namespace host::usb {

class Bus {
public:
    Bus(UsbDeviceModel &device, HcPolicy policy = {}, uint32_t firstFrame = 0x00001000);
    ~Bus();
    Bus(const Bus &) = delete;
    Bus &operator=(const Bus &) = delete;

    HostController &Controller() { return m_hc; }

    // The current frame by the virtual clock (wraps modulo 2^32).
    uint32_t Frame() const;
    // Submits at PASSIVE_LEVEL or DISPATCH_LEVEL; a pending URB completes on the bus thread.
    NTSTATUS Submit(PURB urb, UrbCompletion completion,
                    const std::function<bool()> &onQueue = nullptr);
    // Ends the bus thread (also done by the destructor); pending transfers stay pending.
    void Stop();

    PKTHREAD Thread() const { return m_thread; }

private:
    void Run();

    UsbDeviceModel &m_device;
    HostController m_hc;
    uint32_t m_frameOrigin;
    ULONGLONG m_timeOrigin;
    KEVENT m_wake;
    KEVENT m_stop;
    PKTHREAD m_thread = nullptr;
};

} // namespace host::usb
