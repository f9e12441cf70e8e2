//
// UsbPort.h: a USB device on a port of the simulated bus, as the driver stack sees it.
//
// The port owns the bus (host controller and bus thread) and the physical device object of the
// device: the lower device object of the audio driver's stack. The PDO answers
// IRP_MJ_INTERNAL_DEVICE_CONTROL (submit URB, port status, reset, cycle, idle notification),
// IRP_MN_QUERY_INTERFACE for the USBDI bus interface version 1, and the Plug and Play and power
// requests a bus driver must handle.
//
// Create and destroy it on a simulated thread while the system runs.
//
#pragma once

#include <host/UsbBus.h>

#include <wdm.h>
#include <usbioctl.h>

#include <host/Threads.h>

#include <memory>
#include <mutex>
#include <vector>

namespace host::usb {

struct PortOptions {
    HcPolicy policy;
    uint32_t firstFrame = 0x00001000;
    // Faults of the bus interface.
    bool failInterfaceQuery = false;
    bool nullBusContext = false;
    bool failQueryBusTime = false;
    // Selective suspend: what the port does once it holds an idle request. Invoke calls the
    // driver's idle callback on a thread of the port, as a hub ready to suspend the device does;
    // Hold keeps the request until the test acts (InvokeIdleCallback, CompleteIdleRequest);
    // Complete completes it at once with idleStatus (a stack that cannot suspend the device).
    enum class IdleResponse { Invoke, Hold, Complete };
    IdleResponse idleResponse = IdleResponse::Invoke;
    NTSTATUS idleStatus = STATUS_NOT_SUPPORTED;
};

class Port {
public:
    explicit Port(UsbDeviceModel &device, PortOptions options = {});
    ~Port();
    Port(const Port &) = delete;
    Port &operator=(const Port &) = delete;

    PDEVICE_OBJECT Pdo() const { return m_pdo; }
    Bus &GetBus() { return *m_bus; }
    HostController &Controller() { return m_bus->Controller(); }
    PortOptions &Options() { return m_options; }

    // Selective suspend: the idle request the driver left pending.
    bool IdleRequestPending() const;
    // Idle requests the port has received, and idle callbacks it has made.
    unsigned IdleRequests() const;
    unsigned IdleCallbacks() const;
    // Calls the driver's idle callback on the calling thread (PASSIVE_LEVEL); false when no idle
    // request is pending. As a hub does, the port holds the request until the callback has
    // returned: a cancel or completion meanwhile takes effect then.
    bool InvokeIdleCallback();
    // Completes the pending idle request with status; false when none is pending.
    bool CompleteIdleRequest(NTSTATUS status);

    // References taken on the bus interface and not given back.
    LONG InterfaceReferences() const;
    // Minor functions of the Plug and Play requests and the device power states the PDO saw.
    std::vector<UCHAR> PnpRequests() const;
    std::vector<DEVICE_POWER_STATE> PowerRequests() const;

private:
    static NTSTATUS DispatchInternalControl(PDEVICE_OBJECT device, PIRP irp);
    static NTSTATUS DispatchPnp(PDEVICE_OBJECT device, PIRP irp);
    static NTSTATUS DispatchPower(PDEVICE_OBJECT device, PIRP irp);
    static VOID CancelUrb(PDEVICE_OBJECT device, PIRP irp);
    static VOID CancelIdle(PDEVICE_OBJECT device, PIRP irp);

    static VOID InterfaceReference(PVOID context);
    static VOID InterfaceDereference(PVOID context);
    static VOID GetUsbdiVersion(PVOID context, PUSBD_VERSION_INFORMATION version, PULONG capabilities);
    static NTSTATUS QueryBusTime(PVOID context, PULONG frame);
    static NTSTATUS SubmitIsoOutUrb(PVOID context, PURB urb);
    static NTSTATUS QueryBusInformation(PVOID context, ULONG level, PVOID buffer, PULONG length,
                                        PULONG actualLength);
    static BOOLEAN IsDeviceHighSpeed(PVOID context);

    static Port *From(PDEVICE_OBJECT device);
    NTSTATUS SubmitUrb(PIRP irp, PURB urb);
    NTSTATUS QueueIdleRequest(PIRP irp, PIO_STACK_LOCATION stack);
    NTSTATUS QueryInterface(PIO_STACK_LOCATION stack);
    void StartIdleWorker();
    void StopIdleWorker();

    UsbDeviceModel &m_device;
    PortOptions m_options;
    std::unique_ptr<Bus> m_bus;
    PDRIVER_OBJECT m_driver = nullptr;
    PDEVICE_OBJECT m_pdo = nullptr;

    mutable std::mutex m_lock;
    PIRP m_idleIrp = nullptr;
    USB_IDLE_CALLBACK_INFO m_idleInfo{};
    unsigned m_idleRequests = 0;
    unsigned m_idleCallbacks = 0;
    bool m_callbackRunning = false;
    bool m_idleEndDeferred = false;           // a cancel or completion came during the callback
    NTSTATUS m_deferredStatus = STATUS_CANCELLED;
    // The thread that makes the callbacks, started with the first idle request.
    PKTHREAD m_idleWorker = nullptr;
    KEVENT m_idleWake;
    bool m_idleStopping = false;
    LONG m_references = 0;
    std::vector<UCHAR> m_pnp;
    std::vector<DEVICE_POWER_STATE> m_power;
};

} // namespace host::usb
