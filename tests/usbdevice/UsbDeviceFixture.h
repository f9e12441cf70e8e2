//
// UsbDeviceFixture: a USB device object under test on a simulated device.
//
// The device model sits on a port of the simulated bus (virtual frames, completions at
// DISPATCH_LEVEL on the bus thread); the port's physical device object is the lower device object.
// The device object under test is attached to it as the device start would attach it (functional
// device object one stack location above, present, in-flight counter at rest).
//
#pragma once

#include "support/KernelTest.h"

#include "usb/device/UsbAudioDevice.h"
#include "util/PoolTag.h"

#include "sim/usb/Fixtures.h"

#include <host/Io.h>
#include <host/Threads.h>
#include <host/UsbPort.h>

#include <memory>
#include <vector>

//
// The device object under test, with the steps of the device start within reach.
//
class CTestUsbDevice : public CUsbAudioDevice {
public:
    explicit CTestUsbDevice(PUNKNOWN outer) : CUsbAudioDevice(outer) {}

    // With RunUsbStart set, the device start is the USB part of the adapter's: the IRP stack size,
    // the descriptors, the configuration and the bus interface.
    STDMETHODIMP_(NTSTATUS) PrepareDevice() override
    {
        if (!runUsbStart) {
            return CUsbAudioDevice::PrepareDevice();
        }
        prepareCalls++;
        m_IrpStackSize = CCHAR(m_FunctionalDeviceObject->StackSize + 1);
        NTSTATUS status = ReadDescriptors();
        if (NT_SUCCESS(status)) {
            status = SelectConfiguration();
        }
        if (NT_SUCCESS(status)) {
            status = QueryBusInterface();
        }
        return status;
    }
    bool runUsbStart = false;
    int prepareCalls = 0;

    using CUsbAudioDevice::QueryBusInterface;
    using CUsbAudioDevice::SubmitIdleRequest;
    void SetPowerState(ULONG state) { m_PowerState = state; }
    using CUsbAudioDevice::ReadDescriptors;
    using CUsbAudioDevice::SelectConfiguration;

    // What Init and the start's first step leave behind: the device objects, the IRP stack size,
    // the present flag and the in-flight counter at rest.
    void Attach(PDEVICE_OBJECT functionalDevice, PDEVICE_OBJECT lowerDevice)
    {
        m_FunctionalDeviceObject = functionalDevice;
        m_LowerDeviceObject = lowerDevice;
        m_IrpStackSize = CCHAR(functionalDevice->StackSize + 1);
        SetPresent(TRUE);
        m_RequestsInFlight = 1;
    }

    // The audio function's interfaces as the configuration parse keeps them.
    void SetFunction(PAUDIOFUNCTION audio, PADAPTERPOWERMANAGEMENT power, PUNKNOWN builder)
    {
        m_FunctionAudio = audio;
        m_FunctionPower = power;
        m_FunctionBuilder = builder;
    }

    void SetDefaultEngineInfo(const EngineInfo &info) { m_DefaultEngineInfo = info; }
    USHORT VendorId() const { return m_VendorId; }
    USHORT ProductId() const { return m_ProductId; }
    UCHAR ProductStringIndex() const { return m_ProductStringIndex; }
};

class UsbDeviceTest : public KernelTest {
protected:
    void TearDown() override;

    // Plugs the fixture's device in and creates the device object on it.
    void Plug(const usbsim::Fixture &fixture, host::usb::PortOptions options = {});
    // Releases the device object and unplugs everything.
    void Unplug();

    usbsim::SimUacDevice &Model() { return *m_model; }
    host::usb::HostController &Controller() { return m_port->Controller(); }
    host::usb::Port &Port() { return *m_port; }
    PDEVICE_OBJECT LowerDevice() const { return m_port->Pdo(); }
    PDEVICE_OBJECT FunctionalDevice() const { return m_functionalDevice; }
    CTestUsbDevice &Device() { return *m_device; }
    // Releases the device object alone (the USB stack stays).
    void ReleaseDevice();

    // The records of the URBs of one function the bus has seen.
    std::vector<host::usb::UrbRecord> UrbsOf(USHORT function);

    // Runs body on a new simulated thread; Join waits for it.
    PKTHREAD Spawn(const std::string &name, std::function<void()> body)
    {
        return host::threads::Create(name, std::move(body));
    }
    void Join(PKTHREAD thread) { host::threads::Join(thread); }

private:
    std::unique_ptr<usbsim::SimUacDevice> m_model;
    std::unique_ptr<host::usb::Port> m_port;
    PDRIVER_OBJECT m_functionDriver = nullptr;
    PDEVICE_OBJECT m_functionalDevice = nullptr;
    CTestUsbDevice *m_device = nullptr;
};

// A GET_DESCRIPTOR URB for a string descriptor, in pool like the driver's own.
struct StringRequest {
    StringRequest();
    ~StringRequest();
    PURB urb;
    UCHAR buffer[64];
};
