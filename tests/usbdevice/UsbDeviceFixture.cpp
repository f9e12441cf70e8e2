//
// UsbDeviceFixture: the device object under test on a port of the simulated bus.
//
#include "UsbDeviceFixture.h"

#include <usbdlib.h>

namespace {

// Pool tag for the fixture's own allocations.
constexpr ULONG kTestTag = POOL_TAG('T', 'u', 's', 'b');

} // namespace

//
// UsbDeviceTest
//

void UsbDeviceTest::Plug(const usbsim::Fixture &fixture, host::usb::PortOptions options)
{
    m_model = fixture.Make();
    // The port wraps the model, and its physical device object becomes the lower device.
    m_port = std::make_unique<host::usb::Port>(*m_model, options);

    m_functionDriver = host::io::CreateSystemDriver(u"TestUsbAudio", [](PDRIVER_OBJECT) {});
    ASSERT_EQ(IoCreateDevice(m_functionDriver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE,
                             &m_functionalDevice),
              STATUS_SUCCESS);
    // The functional device object sits one stack location above the port's device object.
    m_functionalDevice->StackSize = CCHAR(m_port->Pdo()->StackSize + 1);
    m_functionalDevice->Flags &= ~DO_DEVICE_INITIALIZING;

    m_device = new (NonPagedPoolNx, kTestTag) CTestUsbDevice(nullptr);
    ASSERT_NE(m_device, nullptr);
    // This is the fixture's reference; ReleaseDevice drops it.
    m_device->AddRef();
    m_device->Attach(m_functionalDevice, m_port->Pdo());
}

// Calling this more than once is harmless, because of the null check.
void UsbDeviceTest::ReleaseDevice()
{
    if (m_device != nullptr) {
        m_device->Release();
        m_device = nullptr;
    }
}

void UsbDeviceTest::Unplug()
{
    // The device object holds pointers to the functional and lower device objects, so it is
    // released first.
    ReleaseDevice();
    if (m_functionalDevice != nullptr) {
        IoDeleteDevice(m_functionalDevice);
        m_functionalDevice = nullptr;
        host::io::DeleteSystemDriver(m_functionDriver);
        m_functionDriver = nullptr;
    }
    // The port was built on the model, so it is reset before the model is.
    m_port.reset();
    m_model.reset();
}

void UsbDeviceTest::TearDown()
{
    Unplug();
    KernelTest::TearDown();
}

// Keeps the controller log's order.
std::vector<host::usb::UrbRecord> UsbDeviceTest::UrbsOf(USHORT function)
{
    std::vector<host::usb::UrbRecord> records;
    for (const host::usb::UrbRecord &r : Controller().Log()) {
        if (r.function == function) {
            records.push_back(r);
        }
    }
    return records;
}

//
// StringRequest
//

StringRequest::StringRequest()
{
    urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPoolNx,
                                                  sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST),
                                                  kTestTag));
    RtlZeroMemory(urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST));
    // Builds a GET_DESCRIPTOR for string index 0 with language ID 0x0409 into the struct's own
    // 64-byte buffer.
    UsbBuildGetDescriptorRequest(urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST),
                                 USB_STRING_DESCRIPTOR_TYPE, 0, 0x0409, buffer, nullptr,
                                 sizeof(buffer), nullptr);
}

StringRequest::~StringRequest()
{
    ExFreePool(urb);
}
