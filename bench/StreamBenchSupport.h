//
// StreamBenchSupport: what the stream benchmarks share. A device object started on a simulated
// bus (its USB part), a loopback device object that keeps the isochronous IRPs it is given so
// that a benchmark completes them itself, an audio function whose device interface forwards to
// the real device object but hands the isochronous IRPs to the loopback, and a client that fills
// and drains from a block of its own.
//
#pragma once

#include <deque>
#include <memory>
#include <vector>

#include <host/Io.h>
#include <host/UsbPort.h>

#include "sim/usb/Fixtures.h"
#include "usb/device/UsbAudioDevice.h"
#include "usb/stream/UsbAudioStream.h"

namespace streambench {

constexpr ULONG kBenchTag = POOL_TAG('B', 'n', 'c', 'h');

// The device object, started as the adapter's device start starts it (its USB part).
class CBenchUsbDevice : public CUsbAudioDevice {
public:
    CBenchUsbDevice() : CUsbAudioDevice(NULL) {}
    STDMETHODIMP_(NTSTATUS) PrepareDevice() override;
};

// The IRPs the loopback device object keeps, oldest first, with their requests. With g_refuse
// set, it completes each at once as cancelled.
struct HeldIrp {
    PIRP irp;
    PURB urb;
};
extern std::deque<HeldIrp> g_held;
extern bool g_refuse;
NTSTATUS LoopbackDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp);

// The stream's audio function: the real device object for everything but the isochronous
// transfers, which go to the loopback device object. Its IAudioFunction is the device object's
// (whose entity list holds what the benchmark put there).
class CBenchFunction : public IUsbAudioDevice {
public:
    CBenchFunction(CUsbAudioDevice *Device, PDEVICE_OBJECT Loopback) : m_Device(Device), m_Loopback(Loopback) {}

    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID Interface, PVOID *Object) override;
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }

    STDMETHODIMP_(PUSB_CONFIGURATION_DESCRIPTOR) GetConfigurationDescriptor() override;
    STDMETHODIMP_(USBD_CONFIGURATION_HANDLE) GetConfigurationHandle() override;
    STDMETHODIMP_(UCHAR) GetControlInterfaceNumber() override;
    STDMETHODIMP_(NTSTATUS) SetPresent(BOOLEAN Present) override;
    STDMETHODIMP_(NTSTATUS) CallLowerDriver(PIRP Irp) override;
    STDMETHODIMP_(NTSTATUS) SubmitUrb(PURB Urb) override;
    STDMETHODIMP_(NTSTATUS) QueryBusFrame(PULONG Frame) override;
    STDMETHODIMP_(PIRP) AllocateIrp() override;
    STDMETHODIMP_(NTSTATUS) FreeIrp(PIRP Irp) override;
    STDMETHODIMP_(BOOLEAN) IsHighSpeed() override;
    STDMETHODIMP_(BOOLEAN) CheckPortAndReset() override;
    STDMETHODIMP_(BOOLEAN) CyclePort() override;
    STDMETHODIMP_(PDEVICE_OBJECT) GetLowerDevice() override;
    STDMETHODIMP_(LONG) IncrementActiveStreams() override;
    STDMETHODIMP_(LONG) DecrementActiveStreams() override;
    STDMETHODIMP_(NTSTATUS) ParseConfiguration() override;

private:
    CUsbAudioDevice *m_Device;
    PDEVICE_OBJECT m_Loopback;
};

// A started device object on a simulated bus, and the driver objects it needs.
struct BenchDeviceStack {
    std::unique_ptr<usbsim::SimUacDevice> model;
    std::unique_ptr<host::usb::Port> port;
    PDRIVER_OBJECT driver = NULL;
    PDEVICE_OBJECT functional = NULL;
    CBenchUsbDevice *device = NULL;

    bool Start(const usbsim::Fixture &fixture);
    ~BenchDeviceStack();
};

// The loopback device object and its driver.
struct Loopback {
    PDRIVER_OBJECT driver = NULL;
    PDEVICE_OBJECT device = NULL;

    bool Create();
    // Completes every held IRP as cancelled (the stream then stops without waiting on them).
    void Drain();
    ~Loopback();
};

// A client that fills each render buffer from its block and drains each capture block into it.
struct BenchClient {
    std::vector<UCHAR> block;
    ULONG positions = 0;
    PCyclicClientRecord record = NULL;

    static VOID Callback(PVOID Context, PVOID Argument1, PVOID Argument2);
};

// Registers, attaches and starts the client on the stream; stops, detaches and unregisters it.
bool StartClient(CUsbAudioStream *stream, BenchClient &client, const WAVEFORMATEXTENSIBLE &format,
                 ULONG milliseconds, ULONG transfers);
VOID StopClient(CUsbAudioStream *stream, BenchClient &client);

} // namespace streambench
