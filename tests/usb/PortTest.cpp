//
// The USB device's physical device object: URBs in IRPs as the audio driver sends them, the
// bus interface, removal, cancellation, port requests and the idle request.
//
#include <sim/usb/Fixtures.h>
#include <sim/usb/PnpDescription.h>

#include <host/Io.h>
#include <host/UsbPort.h>
#include <support/KernelTest.h>
#include <usbbusif.h>
#include <usbdlib.h>

#include <gtest/gtest.h>

using namespace usbsim;
using host::usb::Port;

namespace {

class UsbPort : public KernelTest {};

// One request from an upper driver: an IRP with a completion routine that keeps it.
struct Request {
    // The IRP gets one stack location more than the PDO's stack needs, because Send first steps
    // into a location of its own, as an owning driver does. Without the extra one,
    // IoGetNextIrpStackLocation would have no location left to hand to the PDO.
    explicit Request(PDEVICE_OBJECT pdo) : pdo(pdo)
    {
        irp = IoAllocateIrp(CCHAR(pdo->StackSize + 1), FALSE);
        // The event is a notification event, so it stays signaled until Send clears it for the
        // next use of the IRP.
        KeInitializeEvent(&done, NotificationEvent, FALSE);
    }
    // The IRP belongs to this object for its whole life, because OnComplete stops the I/O manager
    // from finishing it. Any request still pending must therefore be completed or cancelled before
    // the Request goes out of scope.
    ~Request() { IoFreeIrp(irp); }

    // Records how and where the PDO completed the IRP, so tests can check the IRQL and the thread
    // as well as the status.
    static NTSTATUS OnComplete(PDEVICE_OBJECT, PIRP irp, PVOID context)
    {
        auto *self = static_cast<Request *>(context);
        self->status = irp->IoStatus.Status;
        self->irql = KeGetCurrentIrql();
        self->thread = host::threads::Current();
        // The counter is never reset, so it counts completions across every Send on this object.
        // The tests compare it with running totals.
        self->completions++;
        KeSetEvent(&self->done, IO_NO_INCREMENT, FALSE);
        // Halting completion keeps the IRP allocated, so it can be reused by the next Send and
        // freed only by the destructor.
        return STATUS_MORE_PROCESSING_REQUIRED;
    }

    // Returns whatever IoCallDriver returned: the final status when the PDO completes the IRP
    // inside the call, or STATUS_PENDING. The status field is not reset here and keeps the
    // previous result until OnComplete runs again.
    NTSTATUS Send(ULONG code, PVOID argument1, PVOID type3 = nullptr, ULONG inputLength = 0)
    {
        // Reuse puts the IRP back at its top stack location and presets the status to
        // STATUS_NOT_SUPPORTED. A PDO that ignores the request leaves that value in place.
        IoReuseIrp(irp, STATUS_NOT_SUPPORTED);
        KeClearEvent(&done);
        IoSetNextIrpStackLocation(irp);   // our own location, as a driver that owns the IRP
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        // In the driver's order: the control code, then Argument1 and Argument2 (URB and port
        // requests) or the input buffer (idle request).
        next->Parameters.DeviceIoControl.IoControlCode = code;
        // A non-null type3 marks the idle request, which passes its callback information in the
        // input buffer. In that case argument1 is not stored.
        if (type3 != nullptr) {
            next->Parameters.DeviceIoControl.Type3InputBuffer = type3;
            next->Parameters.DeviceIoControl.InputBufferLength = inputLength;
        } else {
            next->Parameters.Others.Argument1 = argument1;
            next->Parameters.Others.Argument2 = nullptr;
        }
        // The three TRUE flags make OnComplete run on success, on error and on cancel, so every
        // ending signals the event.
        IoSetCompletionRoutine(irp, OnComplete, this, TRUE, TRUE, TRUE);
        returned = IoCallDriver(pdo, irp);
        return returned;
    }

    // Because the event is cleared only in Send, this returns at once when the IRP already
    // completed inside the call.
    void Wait() { KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr); }

    PDEVICE_OBJECT pdo;
    PIRP irp;
    KEVENT done;
    NTSTATUS returned = STATUS_PENDING, status = STATUS_PENDING;
    KIRQL irql = PASSIVE_LEVEL;
    PKTHREAD thread = nullptr;
    int completions = 0;
};

// Fills a zeroed version 1 bus interface through IRP_MN_QUERY_INTERFACE and passes the PnP status
// back through status. When the query fails, the returned copy keeps its zero fields, including a
// null BusContext.
USB_BUS_INTERFACE_USBDI_V1 QueryBusInterface(PDEVICE_OBJECT pdo, NTSTATUS *status, USHORT version = 1)
{
    USB_BUS_INTERFACE_USBDI_V1 bus = {};
    IO_STATUS_BLOCK io = host::io::SendPnpIrp(pdo, IRP_MN_QUERY_INTERFACE, [&](PIO_STACK_LOCATION s) {
        s->Parameters.QueryInterface.InterfaceType = &USB_BUS_INTERFACE_USBDI_GUID;
        s->Parameters.QueryInterface.Size = sizeof(bus);
        s->Parameters.QueryInterface.Version = version;
        // The PDO writes into the local structure, and the returned copy carries any reference the
        // query took. One test releases it again with InterfaceDereference.
        s->Parameters.QueryInterface.Interface = reinterpret_cast<PINTERFACE>(&bus);
        s->Parameters.QueryInterface.InterfaceSpecificData = nullptr;
    });
    *status = io.Status;
    return bus;
}

} // namespace

TEST_F(UsbPort, ControlRequestsCompleteInsideTheCallWithTheStackStatuses)
{
    auto device = fixtures::Uac1Headset().Make();
    Port port(*device);
    Request request(port.Pdo());

    UCHAR data[2] = {};
    URB urb = {};
    // This is a class GET_CUR (0x81) for selector 2, channel 1 of entity 2 on interface 0, reading
    // 2 bytes. It builds bmRequestType 0xA1, which the fault keys below match.
    UsbBuildVendorRequest(&urb, URB_FUNCTION_CLASS_INTERFACE, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                          USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, 0, 0x81, 0x0201, 0x0200,
                          data, nullptr, 2, nullptr);
    EXPECT_EQ(request.Send(IOCTL_INTERNAL_USB_SUBMIT_URB, &urb), STATUS_SUCCESS);
    EXPECT_EQ(request.status, STATUS_SUCCESS);
    // The high byte 0xF6 makes the value 0xF600, which is -2560, or -10 dB in steps of 1/256 dB.
    EXPECT_EQ(data[1], 0xF6);

    // A count of 1 makes the stall apply to one request only, so the next submission reaches the
    // hang fault instead.
    device->AddControlFault({0xA1, 0x81, 0x0201, 0x0200}, ControlFault::Stalled(), 1);
    // The stall is reported inside the call, with no pending step.
    EXPECT_EQ(request.Send(IOCTL_INTERNAL_USB_SUBMIT_URB, &urb), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(request.status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_STALL_PID);

    // A request that hangs is pending until the caller cancels it.
    device->AddControlFault({0xA1, 0x81, 0x0201, 0x0200}, ControlFault::Hanging(), 1);
    EXPECT_EQ(request.Send(IOCTL_INTERNAL_USB_SUBMIT_URB, &urb), STATUS_PENDING);
    RunFor(host::Milliseconds(500));
    // Two completions come from the successful and the stalled submissions. Half a second of
    // simulated time has not completed the hanging one.
    EXPECT_EQ(request.completions, 2);
    // IoCancelIrp returns TRUE only when the IRP has a cancel routine, so this shows the port
    // holds the pending URB as cancelable.
    EXPECT_TRUE(IoCancelIrp(request.irp));
    request.Wait();
    EXPECT_EQ(request.status, STATUS_CANCELLED);
    EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_CANCELED);
}

TEST_F(UsbPort, BusInterfaceVersion1)
{
    auto device = fixtures::Uac2Dac().Make();
    host::usb::PortOptions options;
    // The first frame starts 16 frames before the 32-bit counter wraps.
    options.firstFrame = 0xFFFFFFF0;
    Port port(*device, options);
    NTSTATUS status;
    USB_BUS_INTERFACE_USBDI_V1 bus = QueryBusInterface(port.Pdo(), &status);
    ASSERT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(bus.Size, 72);
    EXPECT_EQ(bus.Version, 1);
    ASSERT_NE(bus.BusContext, nullptr);
    // The single reference is the one taken by QueryBusInterface.
    EXPECT_EQ(port.InterfaceReferences(), 1);
    EXPECT_TRUE(bus.IsDeviceHighSpeed(bus.BusContext));
    ULONG frame = 0;
    EXPECT_EQ(bus.QueryBusTime(bus.BusContext, &frame), STATUS_SUCCESS);
    EXPECT_EQ(frame, 0xFFFFFFF0u);
    // Twenty frames pass, which is 4 more than the 16 left before the wrap, so 0xFFFFFFF0 plus 20
    // wraps to 4.
    RunFor(host::Milliseconds(20));
    EXPECT_EQ(bus.QueryBusTime(bus.BusContext, &frame), STATUS_SUCCESS);
    EXPECT_EQ(frame, 0x00000004u);   // 1 ms frames, also at high speed, wrapping

    // Options() returns the live options, so changes take effect on the existing port without
    // rebuilding it.
    port.Options().failQueryBusTime = true;
    EXPECT_EQ(bus.QueryBusTime(bus.BusContext, &frame), STATUS_UNSUCCESSFUL);
    port.Options().nullBusContext = true;
    EXPECT_EQ(QueryBusInterface(port.Pdo(), &status).BusContext, nullptr);
    port.Options().failInterfaceQuery = true;
    QueryBusInterface(port.Pdo(), &status);
    EXPECT_EQ(status, STATUS_NOT_SUPPORTED);
    // failInterfaceQuery is still set, so version 2 is refused here as well.
    QueryBusInterface(port.Pdo(), &status, 2);
    EXPECT_EQ(status, STATUS_NOT_SUPPORTED);
}

TEST_F(UsbPort, PlugAndPlayAndPowerRequestsAsABusDriverAnswersThem)
{
    auto device = fixtures::Uac1Headset().Make();
    Port port(*device);

    DEVICE_CAPABILITIES caps = {};
    caps.Size = sizeof(caps);
    caps.Version = 1;
    IO_STATUS_BLOCK io = host::io::SendPnpIrp(port.Pdo(), IRP_MN_QUERY_CAPABILITIES, [&](PIO_STACK_LOCATION s) {
        s->Parameters.DeviceCapabilities.Capabilities = &caps;
    });
    EXPECT_EQ(io.Status, STATUS_SUCCESS);
    EXPECT_TRUE(caps.Removable);
    EXPECT_FALSE(caps.SurpriseRemovalOK);
    EXPECT_FALSE(caps.DeviceD1);
    EXPECT_TRUE(caps.DeviceD2);
    EXPECT_EQ(caps.DeviceState[PowerSystemWorking], PowerDeviceD0);
    // Every sleeping state from S1 up to shutdown, with PowerSystemMaximum excluded, must map to
    // D3.
    for (int s = PowerSystemSleeping1; s < PowerSystemMaximum; s++) {
        EXPECT_EQ(caps.DeviceState[s], PowerDeviceD3) << "system state " << s;
    }

    // A request a bus driver does not handle keeps the status it came with.
    EXPECT_EQ(host::io::SendPnpIrp(port.Pdo(), IRP_MN_QUERY_DEVICE_TEXT, nullptr).Status, STATUS_NOT_SUPPORTED);
    EXPECT_EQ(host::io::SendPnpIrp(port.Pdo(), IRP_MN_QUERY_STOP_DEVICE, nullptr).Status, STATUS_SUCCESS);
    // Minor codes are logged in the order they arrive, including the one that was left unhandled.
    EXPECT_EQ(port.PnpRequests(),
              (std::vector<UCHAR>{IRP_MN_QUERY_CAPABILITIES, IRP_MN_QUERY_DEVICE_TEXT, IRP_MN_QUERY_STOP_DEVICE}));

    // Device power states are set and recorded; system power and queries only succeed.
    POWER_STATE d2;
    d2.DeviceState = PowerDeviceD2;
    POWER_STATE s3;
    s3.SystemState = PowerSystemSleeping3;
    EXPECT_EQ(host::io::SendPowerIrp(port.Pdo(), IRP_MN_QUERY_POWER, DevicePowerState, d2).Status, STATUS_SUCCESS);
    EXPECT_EQ(host::io::SendPowerIrp(port.Pdo(), IRP_MN_SET_POWER, SystemPowerState, s3).Status, STATUS_SUCCESS);
    // Neither a power query nor a system power set is recorded; only device set-power requests
    // are.
    EXPECT_EQ(port.PowerRequests(), std::vector<DEVICE_POWER_STATE>{});
    EXPECT_EQ(host::io::SendPowerIrp(port.Pdo(), IRP_MN_SET_POWER, DevicePowerState, d2).Status, STATUS_SUCCESS);
    EXPECT_EQ(port.PowerRequests(), std::vector<DEVICE_POWER_STATE>{PowerDeviceD2});
    EXPECT_EQ(host::io::PowerStateOf(port.Pdo()), PowerDeviceD2);
    EXPECT_EQ(host::io::SendPowerIrp(port.Pdo(), IRP_MN_WAIT_WAKE, DevicePowerState, d2).Status, STATUS_NOT_SUPPORTED);
}

TEST_F(UsbPort, IsochronousTransfersCompleteOnTheBusThreadAndFailWhenTheDeviceIsGone)
{
    // Each removal status gets a fresh fixture, device and port, so the unplug from the first pass
    // does not carry over.
    for (NTSTATUS removal : {STATUS_NO_SUCH_DEVICE, STATUS_DEVICE_NOT_CONNECTED}) {
        SCOPED_TRACE(removal);
        Fixture f = fixtures::Uac1Headset();
        auto device = f.Make();
        Port port(*device);
        Request request(port.Pdo());

        // Configure through the PDO as the driver does.
        auto *c = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(f.descriptors.configurations[0].data());
        // The fourth entry stays zeroed and ends the list for USBD_CreateConfigurationRequestEx.
        USBD_INTERFACE_LIST_ENTRY list[4] = {};
        for (LONG i = 0; i < 3; i++) {
            // Takes alternate 0 of interfaces 0, 1 and 2, with no class, subclass or protocol
            // filter.
            list[i].InterfaceDescriptor = USBD_ParseConfigurationDescriptorEx(c, c, i, 0, -1, -1, -1);
        }
        PURB select = USBD_CreateConfigurationRequestEx(c, list);
        ASSERT_EQ(request.Send(IOCTL_INTERNAL_USB_SUBMIT_URB, select), STATUS_SUCCESS);
        USBD_CONFIGURATION_HANDLE handle = select->UrbSelectConfiguration.ConfigurationHandle;
        // The handle is copied out first, because the URB comes from
        // USBD_CreateConfigurationRequestEx and is freed here.
        ExFreePool(select);
        // The zeroed 64-bit words keep the URB aligned and at least as large as a URB.
        std::vector<uint64_t> altStorage(sizeof(URB) / 8 + 1, 0);
        PURB alt = reinterpret_cast<PURB>(altStorage.data());
        // Selects alternate 1 of interface 1, and its first pipe is used for streaming.
        UsbBuildSelectInterfaceRequest(alt, USHORT(GET_SELECT_INTERFACE_REQUEST_SIZE(1)), handle, 1, 1);
        ASSERT_EQ(request.Send(IOCTL_INTERNAL_USB_SUBMIT_URB, alt), STATUS_SUCCESS);
        USBD_PIPE_HANDLE pipe = alt->UrbSelectInterface.Interface.Pipes[0].PipeHandle;

        NTSTATUS status;
        USB_BUS_INTERFACE_USBDI_V1 bus = QueryBusInterface(port.Pdo(), &status);
        ULONG frame;
        bus.QueryBusTime(bus.BusContext, &frame);

        std::vector<uint64_t> isoStorage(GET_ISO_URB_SIZE(6) / 8 + 1, 0);
        PURB iso = reinterpret_cast<PURB>(isoStorage.data());
        // There are five packets of 192 bytes, 960 bytes in all, at offsets 0, 192, 384, 576 and
        // 768.
        Bytes buffer(5 * 192);
        auto build = [&](ULONG start) {
            iso->UrbHeader.Function = URB_FUNCTION_ISOCH_TRANSFER;
            iso->UrbHeader.Length = USHORT(GET_ISO_URB_SIZE(6));
            auto &r = iso->UrbIsochronousTransfer;
            r.PipeHandle = pipe;
            r.TransferFlags = 0;
            r.TransferBuffer = buffer.data();
            r.TransferBufferLength = ULONG(buffer.size());
            r.NumberOfPackets = 5;
            r.StartFrame = start;
            for (ULONG i = 0; i < 5; i++) {
                r.IsoPacket[i].Offset = 192 * i;
                r.IsoPacket[i].Length = 192;
            }
        };
        // Starting two frames past the current bus time leaves the transfer pending when the call
        // returns.
        build(frame + 2);
        EXPECT_EQ(request.Send(IOCTL_INTERNAL_USB_SUBMIT_URB, iso), STATUS_PENDING);
        // The two completions are the configuration and interface selections, both completed
        // inside their calls.
        EXPECT_EQ(request.completions, 2);   // not completed inside the call
        request.Wait();
        EXPECT_EQ(request.status, STATUS_SUCCESS);
        EXPECT_EQ(request.irql, DISPATCH_LEVEL);
        EXPECT_EQ(request.thread, port.GetBus().Thread());

        // Unplugged while a transfer is pending.
        bus.QueryBusTime(bus.BusContext, &frame);
        build(frame + 2);
        EXPECT_EQ(request.Send(IOCTL_INTERNAL_USB_SUBMIT_URB, iso), STATUS_PENDING);
        // Unplugging completes the pending transfer with the removal status chosen by the loop.
        port.Controller().Unplug(removal);
        request.Wait();
        EXPECT_EQ(request.status, removal);
        EXPECT_EQ(iso->UrbHeader.Status, USBD_STATUS_DEVICE_GONE);
        // New submissions fail inside the call with the same status.
        build(frame + 10);
        // After removal, the IRP completes inside the call, so the returned and completed statuses
        // match.
        EXPECT_EQ(request.Send(IOCTL_INTERNAL_USB_SUBMIT_URB, iso), removal);
        EXPECT_EQ(request.status, removal);

        // The bits start at 0xFF, so reading 0 shows the port wrote the value: neither the enabled
        // nor the connected bit is set.
        ULONG bits = 0xFF;
        EXPECT_EQ(request.Send(IOCTL_INTERNAL_USB_GET_PORT_STATUS, &bits), STATUS_SUCCESS);
        EXPECT_EQ(bits, 0u);
        // Releases the reference the query took before the port goes out of scope.
        bus.InterfaceDereference(bus.BusContext);
    }
}

TEST_F(UsbPort, PortRequestsAndTheIdleRequest)
{
    auto device = fixtures::Uac1Headset().Make();
    host::usb::PortOptions options;
    // With Hold, the port keeps the idle request and calls back only when the test asks. The next
    // test shows that the default calls back on its own.
    options.idleResponse = host::usb::PortOptions::IdleResponse::Hold;
    Port port(*device, options);
    Request request(port.Pdo());

    // A port request built by the I/O manager, its argument written afterwards.
    ULONG bits = 0;
    KEVENT built;
    KeInitializeEvent(&built, NotificationEvent, FALSE);
    IO_STATUS_BLOCK io;
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_GET_PORT_STATUS, port.Pdo(), nullptr, 0,
                                             nullptr, 0, TRUE, &built, &io);
    ASSERT_NE(irp, nullptr);
    // Argument1 is filled in after building, because IoBuildDeviceIoControlRequest takes no
    // parameter for it.
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = &bits;
    // The IRP completes inside the call, so the built event never needs a wait.
    EXPECT_EQ(IoCallDriver(port.Pdo(), irp), STATUS_SUCCESS);
    EXPECT_EQ(io.Status, STATUS_SUCCESS);
    EXPECT_EQ(bits, ULONG(USBD_PORT_ENABLED | USBD_PORT_CONNECTED));

    // The scripted entry is used by the next port status request only. The one after that gets the
    // normal answer again.
    port.Controller().SetPortStatusScript({{STATUS_NO_SUCH_DEVICE, 0}});
    EXPECT_EQ(request.Send(IOCTL_INTERNAL_USB_GET_PORT_STATUS, &bits), STATUS_NO_SUCH_DEVICE);
    EXPECT_EQ(request.Send(IOCTL_INTERNAL_USB_GET_PORT_STATUS, &bits), STATUS_SUCCESS);
    EXPECT_EQ(bits, ULONG(USBD_PORT_ENABLED | USBD_PORT_CONNECTED));
    EXPECT_EQ(request.Send(IOCTL_INTERNAL_USB_RESET_PORT, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(port.Controller().ResetCount(), 1u);

    // Idle: one request at a time; the callback runs when the bus decides; cancel ends it.
    struct IdleContext {
        int calls = 0;
    } context;
    // A lambda without captures converts to the plain function pointer the callback field needs.
    // The context counts the calls.
    USB_IDLE_CALLBACK_INFO info = {[](PVOID c) { static_cast<IdleContext *>(c)->calls++; }, &context};
    Request idle(port.Pdo());
    EXPECT_EQ(idle.Send(IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION, nullptr, &info, sizeof(info)),
              STATUS_PENDING);
    EXPECT_TRUE(port.IdleRequestPending());
    Request second(port.Pdo());
    EXPECT_EQ(second.Send(IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION, nullptr, &info, sizeof(info)),
              STATUS_DEVICE_BUSY);
    // The first idle request is still held, yet this answer is STATUS_INVALID_PARAMETER rather
    // than busy. So the length is checked before the busy check.
    EXPECT_EQ(second.Send(IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION, nullptr, &info, 8),
              STATUS_INVALID_PARAMETER);
    // The callback runs inside this call and leaves the idle IRP pending, so it can still be
    // cancelled below.
    EXPECT_TRUE(port.InvokeIdleCallback());
    EXPECT_EQ(context.calls, 1);
    EXPECT_TRUE(IoCancelIrp(idle.irp));
    idle.Wait();
    EXPECT_EQ(idle.status, STATUS_CANCELLED);
    EXPECT_FALSE(port.IdleRequestPending());

    // The same Request is reused after its cancelled completion. CompleteIdleRequest then ends it
    // with the status given.
    EXPECT_EQ(idle.Send(IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION, nullptr, &info, sizeof(info)),
              STATUS_PENDING);
    EXPECT_TRUE(port.CompleteIdleRequest(STATUS_NOT_SUPPORTED));
    idle.Wait();
    EXPECT_EQ(idle.status, STATUS_NOT_SUPPORTED);

    EXPECT_EQ(request.Send(IOCTL_INTERNAL_USB_CYCLE_PORT, nullptr), STATUS_SUCCESS);
    // Cycling the port leaves the device detached from the controller.
    EXPECT_FALSE(port.Controller().IsAttached());
}

// As a hub ready to suspend the device: the port calls back on its own once it holds the idle
// request, and a cancel that arrives while the callback runs ends the request only afterwards.
TEST_F(UsbPort, IdleCallbackComesOnItsOwnAndCancelWaitsForIt)
{
    auto device = fixtures::Uac1Headset().Make();
    Port port(*device);
    struct IdleContext {
        Request *idle = nullptr;
        int calls = 0;
        bool pendingDuringCallback = false;
    } context;
    Request idle(port.Pdo());
    context.idle = &idle;
    // The callback cancels its own idle IRP and then checks whether the IRP has completed yet. A
    // true flag shows the cancel is held back until the callback returns.
    USB_IDLE_CALLBACK_INFO info = {[](PVOID c) {
                                       auto *context = static_cast<IdleContext *>(c);
                                       context->calls++;
                                       IoCancelIrp(context->idle->irp);
                                       context->pendingDuringCallback = context->idle->completions == 0;
                                   },
                                   &context};
    EXPECT_EQ(idle.Send(IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION, nullptr, &info, sizeof(info)),
              STATUS_PENDING);
    idle.Wait();
    EXPECT_EQ(context.calls, 1);
    EXPECT_TRUE(context.pendingDuringCallback);
    EXPECT_EQ(idle.status, STATUS_CANCELLED);
    // One request and one callback were counted, even though the callback also cancelled the
    // request.
    EXPECT_EQ(port.IdleRequests(), 1u);
    EXPECT_EQ(port.IdleCallbacks(), 1u);

    // A stack that cannot suspend the device answers at once.
    host::usb::PortOptions &options = port.Options();
    options.idleResponse = host::usb::PortOptions::IdleResponse::Complete;
    options.idleStatus = STATUS_NOT_SUPPORTED;
    // The return value is ignored, because Wait covers both completion inside the call and later
    // completion.
    idle.Send(IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION, nullptr, &info, sizeof(info));
    idle.Wait();
    EXPECT_EQ(idle.status, STATUS_NOT_SUPPORTED);
    // The count stays at 1, because a Complete response finishes the request without running the
    // callback.
    EXPECT_EQ(port.IdleCallbacks(), 1u);
}

TEST(UsbPnpDescription, IdsAndNamesComeFromTheDescriptors)
{
    // The 3 passed here ends the expected instance ID, as "&3".
    host::io::DeviceDescription d = usbsim::PnpDescription(fixtures::Uac1Headset().descriptors, 3);
    EXPECT_EQ(d.deviceId, u"USB\\VID_2F4C&PID_1001");
    EXPECT_EQ(d.instanceId, u"5&1A2B3C&0&3");
    EXPECT_EQ(d.hardwareIds, (std::vector<std::u16string>{u"USB\\VID_2F4C&PID_1001&REV_0100",
                                                          u"USB\\VID_2F4C&PID_1001"}));
    EXPECT_EQ(d.compatibleIds,
              (std::vector<std::u16string>{u"USB\\Class_01&SubClass_01&Prot_00",
                                           u"USB\\Class_01&SubClass_01", u"USB\\Class_01"}));
    // The description keeps the two trailing spaces of the product string descriptor.
    EXPECT_EQ(d.description, u"USB Headset  ");
    EXPECT_EQ(d.manufacturer, u"Maker");
    EXPECT_EQ(usbsim::PnpDescription(fixtures::NoIdString(false).descriptors).compatibleIds.size(), 3u);
}
