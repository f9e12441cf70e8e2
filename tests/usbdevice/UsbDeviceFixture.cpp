//
// UsbDeviceFixture: the simulated USB stack below the device object under test.
//
#include "UsbDeviceFixture.h"

#include <usbbusif.h>
#include <usbdlib.h>
#include <usbioctl.h>

namespace {

constexpr ULONG kTestTag = POOL_TAG('T', 'u', 's', 'b');

UsbLowerDevice *Self(PDEVICE_OBJECT device)
{
    return *static_cast<UsbLowerDevice **>(device->DeviceExtension);
}

NTSTATUS Complete(PIRP irp, NTSTATUS status)
{
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

} // namespace

//
// UsbLowerDevice
//

UsbLowerDevice::UsbLowerDevice(host::usb::Bus &bus) : m_bus(bus)
{
    m_driver = host::io::CreateSystemDriver(u"TestUsbHub", [](PDRIVER_OBJECT driver) {
        for (auto &entry : driver->MajorFunction) {
            entry = Dispatch;
        }
    });
    EXPECT_EQ(IoCreateDevice(m_driver, sizeof(UsbLowerDevice *), nullptr, FILE_DEVICE_UNKNOWN, 0,
                             FALSE, &m_device),
              STATUS_SUCCESS);
    *static_cast<UsbLowerDevice **>(m_device->DeviceExtension) = this;
    m_device->Flags &= ~DO_DEVICE_INITIALIZING;
}

UsbLowerDevice::~UsbLowerDevice()
{
    IoDeleteDevice(m_device);
    host::io::DeleteSystemDriver(m_driver);
}

NTSTATUS UsbLowerDevice::Dispatch(PDEVICE_OBJECT device, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MajorFunction) {
    case IRP_MJ_INTERNAL_DEVICE_CONTROL:
        return Self(device)->InternalDeviceControl(irp);
    case IRP_MJ_PNP:
        if (stack->MinorFunction == IRP_MN_QUERY_INTERFACE) {
            return Self(device)->QueryInterface(irp);
        }
        return Complete(irp, irp->IoStatus.Status);
    default:
        return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

NTSTATUS UsbLowerDevice::InternalDeviceControl(PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_INTERNAL_USB_SUBMIT_URB: {
        PURB urb = static_cast<PURB>(stack->Parameters.Others.Argument1);
        irp->Tail.Overlay.DriverContext[0] = this;
        irp->Tail.Overlay.DriverContext[1] = urb;
        IoMarkIrpPending(irp);
        IoSetCancelRoutine(irp, CancelUrb);
        auto finish = [irp](PURB, NTSTATUS status) {
            IoSetCancelRoutine(irp, nullptr);
            Complete(irp, status);
        };
        NTSTATUS status = m_bus.Submit(urb, finish);
        if (status != STATUS_PENDING) {
            finish(urb, status);
        }
        return STATUS_PENDING;
    }
    case IOCTL_INTERNAL_USB_GET_PORT_STATUS:
        return Complete(irp, m_bus.Controller().GetPortStatus(
                                 static_cast<PULONG>(stack->Parameters.Others.Argument1)));
    case IOCTL_INTERNAL_USB_RESET_PORT:
        return Complete(irp, m_bus.Controller().ResetPort());
    case IOCTL_INTERNAL_USB_CYCLE_PORT:
        return Complete(irp, m_bus.Controller().CyclePort());
    default:
        return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

VOID UsbLowerDevice::CancelUrb(PDEVICE_OBJECT device, PIRP irp)
{
    IoReleaseCancelSpinLock(irp->CancelIrql);
    UsbLowerDevice *self = static_cast<UsbLowerDevice *>(irp->Tail.Overlay.DriverContext[0]);
    // The controller finishes the URB at once with STATUS_CANCELLED, which completes the IRP.
    self->m_bus.Controller().Cancel(static_cast<PURB>(irp->Tail.Overlay.DriverContext[1]));
}

NTSTATUS UsbLowerDevice::QueryInterface(PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    auto &query = stack->Parameters.QueryInterface;
    if (!IsEqualGUID(*query.InterfaceType, USB_BUS_INTERFACE_USBDI_GUID) ||
        query.Version < USB_BUSIF_USBDI_VERSION_1 || query.Size < sizeof(USB_BUS_INTERFACE_USBDI_V1)) {
        return Complete(irp, irp->IoStatus.Status);
    }
    auto *bus = reinterpret_cast<PUSB_BUS_INTERFACE_USBDI_V1>(query.Interface);
    *bus = {};
    bus->Size = sizeof(USB_BUS_INTERFACE_USBDI_V1);
    bus->Version = USB_BUSIF_USBDI_VERSION_1;
    bus->BusContext = this;
    bus->InterfaceReference = Reference;
    bus->InterfaceDereference = Dereference;
    bus->QueryBusTime = QueryBusTime;
    bus->IsDeviceHighSpeed = IsDeviceHighSpeed;
    Reference(this);
    return Complete(irp, STATUS_SUCCESS);
}

NTSTATUS UsbLowerDevice::QueryBusTime(PVOID context, PULONG frame)
{
    UsbLowerDevice *self = static_cast<UsbLowerDevice *>(context);
    if (self->m_failBusTime) {
        return STATUS_UNSUCCESSFUL;
    }
    *frame = self->m_bus.Frame();
    return STATUS_SUCCESS;
}

BOOLEAN UsbLowerDevice::IsDeviceHighSpeed(PVOID context)
{
    return static_cast<UsbLowerDevice *>(context)->m_bus.Controller().IsHighSpeed();
}

VOID UsbLowerDevice::Reference(PVOID context)
{
    InterlockedIncrement(&static_cast<UsbLowerDevice *>(context)->m_interfaceReferences);
}

VOID UsbLowerDevice::Dereference(PVOID context)
{
    InterlockedDecrement(&static_cast<UsbLowerDevice *>(context)->m_interfaceReferences);
}

//
// UsbDeviceTest
//

void UsbDeviceTest::Plug(const usbsim::Fixture &fixture, host::usb::HcPolicy policy)
{
    m_model = fixture.Make();
    m_bus = std::make_unique<host::usb::Bus>(*m_model, policy);
    m_lower = std::make_unique<UsbLowerDevice>(*m_bus);

    m_functionDriver = host::io::CreateSystemDriver(u"TestUsbAudio", [](PDRIVER_OBJECT) {});
    ASSERT_EQ(IoCreateDevice(m_functionDriver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE,
                             &m_functionalDevice),
              STATUS_SUCCESS);
    m_functionalDevice->StackSize = CCHAR(m_lower->Device()->StackSize + 1);
    m_functionalDevice->Flags &= ~DO_DEVICE_INITIALIZING;

    m_device = new (NonPagedPoolNx, kTestTag) CTestUsbDevice(nullptr);
    ASSERT_NE(m_device, nullptr);
    m_device->AddRef();
    m_device->Attach(m_functionalDevice, m_lower->Device());
}

void UsbDeviceTest::ReleaseDevice()
{
    if (m_device != nullptr) {
        m_device->Release();
        m_device = nullptr;
    }
}

void UsbDeviceTest::Unplug()
{
    ReleaseDevice();
    if (m_functionalDevice != nullptr) {
        IoDeleteDevice(m_functionalDevice);
        m_functionalDevice = nullptr;
        host::io::DeleteSystemDriver(m_functionDriver);
        m_functionDriver = nullptr;
    }
    m_lower.reset();
    m_bus.reset();
    m_model.reset();
}

void UsbDeviceTest::TearDown()
{
    Unplug();
    KernelTest::TearDown();
}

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
    UsbBuildGetDescriptorRequest(urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST),
                                 USB_STRING_DESCRIPTOR_TYPE, 0, 0x0409, buffer, nullptr,
                                 sizeof(buffer), nullptr);
}

StringRequest::~StringRequest()
{
    ExFreePool(urb);
}
