//
// A simulated USB device under a function driver loaded by the Plug and Play manager: the few
// lines that start a driver on any fixture, and a minimal function driver that does at start what
// a USB client driver does (descriptors, configuration, bus interface, bus time).
//
#include <sim/pnp/PnpManager.h>
#include <sim/usb/Fixtures.h>
#include <sim/usb/PnpDescription.h>

#include <host/UsbPort.h>
#include <support/KernelTest.h>
#include <usbbusif.h>
#include <usbdlib.h>

#include <gtest/gtest.h>

using namespace usbsim;

namespace {

// Pool tag of the configuration copy. StartClient allocates with it and the remove path frees with
// it, so both must use this same value.
constexpr ULONG kTag = (ULONG)'t' | (ULONG)'s' << 8 | (ULONG)'e' << 16 | (ULONG)'T' << 24;

// Device extension of the function device object. AddDevice zeroes it, StartClient fills it, and
// the test reads it back from the top of the PDO's stack.
struct ClientDevice {
    // Device object the attach landed on. Every request this driver sends or forwards goes here.
    PDEVICE_OBJECT lower;
    USB_DEVICE_DESCRIPTOR device;
    // Whole configuration descriptor, sized from wTotalLength. It stays null until allocated,
    // which is what the remove path checks before freeing it.
    PUSB_CONFIGURATION_DESCRIPTOR config;
    USBD_CONFIGURATION_HANDLE configHandle;
    // Bus interface written by the query-interface request. It is zero from AddDevice unless the
    // query filled it, so remove can test InterfaceDereference for null.
    USB_BUS_INTERFACE_USBDI_V1 bus;
    ULONG frame;
};

// Completion routine for the start forwarding and the interface query. It returns
// STATUS_MORE_PROCESSING_REQUIRED so the IRP stays with the sender, which reads its status and
// then completes or frees it.
NTSTATUS SignalEvent(PDEVICE_OBJECT, PIRP, PVOID event)
{
    KeSetEvent(static_cast<PKEVENT>(event), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends one URB down synchronously. For this built IRP the I/O manager sets the event and fills
// io, so no completion routine is needed.
NTSTATUS SendUrb(PDEVICE_OBJECT lower, PURB urb)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK io;
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, lower, NULL, 0, NULL, 0,
                                             TRUE, &event, &io);
    if (irp == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The URB pointer travels in Argument1 of the lower driver's stack location.
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = urb;
    NTSTATUS status = IoCallDriver(lower, irp);
    // io.Status is valid only after a pending call has finished. A synchronous return already
    // carries the final status.
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
        status = io.Status;
    }
    return status;
}

// Reads the descriptor of the given type at index 0 and language 0. length bounds the transfer, so
// a short buffer receives only the head of a longer descriptor.
NTSTATUS GetDescriptor(PDEVICE_OBJECT lower, UCHAR type, PVOID buffer, ULONG length)
{
    URB urb = {};
    UsbBuildGetDescriptorRequest(&urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), type, 0, 0,
                                 buffer, NULL, length, NULL);
    return SendUrb(lower, &urb);
}

// Does a client's start-time work after the lower stack has started. It returns the first failure,
// and anything already stored in c is left for the remove path to release.
NTSTATUS StartClient(ClientDevice *c)
{
    NTSTATUS status = GetDescriptor(c->lower, USB_DEVICE_DESCRIPTOR_TYPE, &c->device, sizeof(c->device));
    USB_CONFIGURATION_DESCRIPTOR head;
    if (NT_SUCCESS(status)) {
        // The 9-byte head is read only to learn wTotalLength, the size of the configuration with
        // all its descriptors.
        status = GetDescriptor(c->lower, USB_CONFIGURATION_DESCRIPTOR_TYPE, &head, sizeof(head));
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    c->config = static_cast<PUSB_CONFIGURATION_DESCRIPTOR>(
        ExAllocatePoolWithTag(NonPagedPoolNx, head.wTotalLength, kTag));
    if (c->config == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    status = GetDescriptor(c->lower, USB_CONFIGURATION_DESCRIPTOR_TYPE, c->config, head.wTotalLength);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    // The select request needs a list ended by an entry whose InterfaceDescriptor is null. At most
    // seven entries are filled, so the eighth always stays zeroed.
    USBD_INTERFACE_LIST_ENTRY list[8] = {};
    ULONG count = 0;
    // Tries interface numbers 0 to 6 at alternate 0 until bNumInterfaces are found, skipping
    // numbers that have no descriptor. Example: with interfaces 0, 2 and 3 and bNumInterfaces 3,
    // the loop stops after number 3.
    for (LONG number = 0; count < c->config->bNumInterfaces && number < 7; number++) {
        PUSB_INTERFACE_DESCRIPTOR d =
            USBD_ParseConfigurationDescriptorEx(c->config, c->config, number, 0, -1, -1, -1);
        if (d != NULL) {
            list[count++].InterfaceDescriptor = d;
        }
    }
    PURB select = USBD_CreateConfigurationRequestEx(c->config, list);
    if (select == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    status = SendUrb(c->lower, select);
    // The handle lives inside the URB, so it must be copied before ExFreePool.
    c->configHandle = select->UrbSelectConfiguration.ConfigurationHandle;
    ExFreePool(select);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    // The bus interface, then the bus time through it.
    PIRP irp = IoAllocateIrp(c->lower->StackSize, FALSE);
    if (irp == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    // A PnP IRP must start as STATUS_NOT_SUPPORTED, so that an unanswered query reads back as a
    // failure.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_PNP;
    next->MinorFunction = IRP_MN_QUERY_INTERFACE;
    next->Parameters.QueryInterface.InterfaceType = &USB_BUS_INTERFACE_USBDI_GUID;
    next->Parameters.QueryInterface.Size = sizeof(c->bus);
    next->Parameters.QueryInterface.Version = USB_BUSIF_USBDI_VERSION_1;
    next->Parameters.QueryInterface.Interface = reinterpret_cast<PINTERFACE>(&c->bus);
    IoSetCompletionRoutine(irp, SignalEvent, &event, TRUE, TRUE, TRUE);
    // The completion routine keeps the IRP, so its status can be read and the IRP freed here
    // whether or not the call pended.
    if (IoCallDriver(c->lower, irp) == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
    }
    status = irp->IoStatus.Status;
    IoFreeIrp(irp);
    if (NT_SUCCESS(status)) {
        // Bus time comes through the interface rather than a URB, so it adds no entry to the
        // controller log.
        status = c->bus.QueryBusTime(c->bus.BusContext, &c->frame);
    }
    return status;
}

NTSTATUS DispatchPnp(PDEVICE_OBJECT fdo, PIRP irp)
{
    auto *c = static_cast<ClientDevice *>(fdo->DeviceExtension);
    UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
    if (minor == IRP_MN_START_DEVICE) {
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        // Start goes down first and is waited on. The device cannot be addressed until the lower
        // drivers have started it.
        IoCopyCurrentIrpStackLocationToNext(irp);
        IoSetCompletionRoutine(irp, SignalEvent, &event, TRUE, TRUE, TRUE);
        if (IoCallDriver(c->lower, irp) == STATUS_PENDING) {
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
        }
        NTSTATUS status = irp->IoStatus.Status;
        // Client work runs only after a successful lower start, and its status becomes the start's
        // result.
        if (NT_SUCCESS(status)) {
            status = StartClient(c);
        }
        irp->IoStatus.Status = status;
        // The completion routine kept the IRP, so it must be completed here.
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    }
    IoSkipCurrentIrpStackLocation(irp);
    NTSTATUS status = IoCallDriver(c->lower, irp);
    // Cleanup follows forwarding, so the lower drivers see the remove first. c lives in the device
    // object, so IoDeleteDevice must come last.
    if (minor == IRP_MN_REMOVE_DEVICE) {
        if (c->bus.InterfaceDereference != NULL) {
            c->bus.InterfaceDereference(c->bus.BusContext);
        }
        if (c->config != NULL) {
            ExFreePoolWithTag(c->config, kTag);
        }
        IoDetachDevice(c->lower);
        IoDeleteDevice(fdo);
    }
    return status;
}

NTSTATUS DispatchPower(PDEVICE_OBJECT fdo, PIRP irp)
{
    // PoStartNextPowerIrp is called before the request is passed on.
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(static_cast<ClientDevice *>(fdo->DeviceExtension)->lower, irp);
}

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
{
    PDEVICE_OBJECT fdo;
    NTSTATUS status = IoCreateDevice(driver, sizeof(ClientDevice), NULL, FILE_DEVICE_UNKNOWN,
                                     FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &fdo);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    auto *c = static_cast<ClientDevice *>(fdo->DeviceExtension);
    *c = {};
    c->lower = IoAttachDeviceToDeviceStack(fdo, pdo);
    // Clearing DO_DEVICE_INITIALIZING lets requests reach the new device.
    fdo->Flags |= DO_POWER_PAGABLE;
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

// Nothing to free here; each device releases its resources at remove.
VOID Unload(PDRIVER_OBJECT) {}

NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    driver->DriverExtension->AddDevice = AddDevice;
    driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    driver->MajorFunction[IRP_MJ_POWER] = DispatchPower;
    driver->DriverUnload = Unload;
    return STATUS_SUCCESS;
}

class UsbStack : public KernelTest {};

} // namespace

TEST_F(UsbStack, AClientDriverStartsOnEveryHandMadeFixture)
{
    // Each fixture gets its own device, port, PnP manager and driver load, so no state carries
    // between iterations.
    for (const Fixture &f : {fixtures::Uac1Headset(), fixtures::Uac2Dac(), fixtures::FamilyA()}) {
        SCOPED_TRACE(f.name);
        auto device = f.Make();
        host::usb::PortOptions options;
        options.firstFrame = 0xFFFFFFF8;
        host::usb::Port port(*device, options);
        sim::pnp::PnpManager pnp;
        ASSERT_EQ(pnp.LoadDriver(DriverEntry, u"UsbClient"), STATUS_SUCCESS);
        ASSERT_EQ(pnp.AddDevice(port.Pdo(), PnpDescription(f.descriptors)), STATUS_SUCCESS);
        ASSERT_EQ(pnp.StartDevice(port.Pdo()), STATUS_SUCCESS);

        // The function device is the top of the PDO's stack, so its extension is the ClientDevice
        // the driver filled.
        auto *client = static_cast<ClientDevice *>(host::io::TopOfStack(port.Pdo())->DeviceExtension);
        EXPECT_EQ(client->device.idVendor, f.descriptors.VendorId());
        EXPECT_EQ(client->device.idProduct, f.descriptors.ProductId());
        EXPECT_NE(client->configHandle, nullptr);
        EXPECT_EQ(client->frame, 0xFFFFFFF8u);
        // The query's reference is held while the device runs. After remove releases it, the count
        // drops to 0.
        EXPECT_EQ(port.InterfaceReferences(), 1);
        // Byte 5 of a configuration descriptor is bConfigurationValue, so the device must be in
        // the configuration the client selected.
        EXPECT_EQ(device->Configuration(), f.descriptors.configurations[0][5]);

        // The URBs the client sent, in order: three descriptor reads and the configuration.
        std::vector<uint16_t> functions;
        for (const auto &record : port.Controller().Log()) {
            functions.push_back(record.function);
        }
        EXPECT_EQ(functions, (std::vector<uint16_t>{
                                 URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE,
                                 URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE,
                                 URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE,
                                 URB_FUNCTION_SELECT_CONFIGURATION}));

        // After the unplug, transfers fail with device not connected, and the surprise removal and
        // removal then run the driver's remove path.
        port.Controller().Unplug(STATUS_DEVICE_NOT_CONNECTED);
        EXPECT_EQ(pnp.SurpriseRemove(port.Pdo()), STATUS_SUCCESS);
        EXPECT_EQ(pnp.RemoveDevice(port.Pdo()), STATUS_SUCCESS);
        EXPECT_EQ(port.InterfaceReferences(), 0);
        pnp.UnloadDriver();
    }
}
