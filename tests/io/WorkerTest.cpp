//
// Work items, power requests and device properties.
//
#include "TestDevice.h"

namespace {

// The fixture adds no members to KernelTest.
class Workers : public KernelTest {};

// What the work-item callback saw. Each field starts at a value the callback must overwrite, so
// HIGH_LEVEL or a null device means the callback never ran. done is the notification event the
// test blocks on.
struct WorkLog {
    int runs = 0;
    KIRQL irql = HIGH_LEVEL;
    PDEVICE_OBJECT device = nullptr;
    LONG_PTR referencesWhileQueued = 0;
    KEVENT done;
};

TEST_F(Workers, WorkItemRunsAtPassiveLevelOnAWorkerHoldingItsDevice)
{
    TestDevice device;
    WorkLog log;
    KeInitializeEvent(&log.done, NotificationEvent, FALSE);
    PIO_WORKITEM item = IoAllocateWorkItem(device.Device());
    ASSERT_NE(nullptr, item);
    // The device's reference count before queuing. It is the base for both the count seen inside
    // the callback and the count after the callback has finished.
    LONG_PTR before = host::ob::ReferenceCount(device.Device());

    KIRQL irql;
    KeRaiseIrql(DISPATCH_LEVEL, &irql);  // queued from a DPC, as drivers do
    IoQueueWorkItem(
        item,
        [](PDEVICE_OBJECT device, PVOID context) {
            auto *log = static_cast<WorkLog *>(context);
            log->runs++;
            log->irql = KeGetCurrentIrql();
            log->device = device;
            // Sampled while the item is still being serviced, so it includes any reference held
            // for the queued item; the test expects exactly one more than before.
            log->referencesWhileQueued = host::ob::ReferenceCount(device);
            KeSetEvent(&log->done, IO_NO_INCREMENT, FALSE);
        },
        DelayedWorkQueue, &log);
    KeLowerIrql(irql);

    // With a null timeout the wait returns only after the callback has set done, so every field of
    // log is written before the checks below.
    EXPECT_EQ(STATUS_SUCCESS, KeWaitForSingleObject(&log.done, Executive, KernelMode, FALSE, nullptr));
    Settle();
    EXPECT_EQ(1, log.runs);
    EXPECT_EQ(PASSIVE_LEVEL, log.irql);
    EXPECT_EQ(device.Device(), log.device);
    EXPECT_EQ(before + 1, log.referencesWhileQueued);
    // Back to the starting count: the extra reference is gone once the callback has returned.
    EXPECT_EQ(before, host::ob::ReferenceCount(device.Device()));
    IoFreeWorkItem(item);
}

// What the power request's handler and completion routine saw. completions counts completion
// calls, so a second call fails the check for 1. status starts at STATUS_PENDING, so a status that
// was never filled in stays visible.
struct PowerLog {
    int completions = 0;
    NTSTATUS status = STATUS_PENDING;
    DEVICE_POWER_STATE state = PowerDeviceUnspecified;
    KIRQL dispatchIrql = HIGH_LEVEL;
    KEVENT done;
};

TEST_F(Workers, PowerRequestFromDispatchLevelIsSentAtPassiveAndCompletesOnce)
{
    TestDevice device;
    PowerLog log;
    KeInitializeEvent(&log.done, NotificationEvent, FALSE);
    // Runs when the device receives the request. It checks for a device set-power IRP that still
    // carries STATUS_NOT_SUPPORTED as its initial status, records the IRQL and requested state,
    // and calls PoStartNextPowerIrp before completing with STATUS_SUCCESS.
    device.OnRequest([&log](PDEVICE_OBJECT, PIRP irp) {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        EXPECT_EQ(IRP_MJ_POWER, stack->MajorFunction);
        EXPECT_EQ(IRP_MN_SET_POWER, stack->MinorFunction);
        EXPECT_EQ(DevicePowerState, stack->Parameters.Power.Type);
        EXPECT_EQ(STATUS_NOT_SUPPORTED, irp->IoStatus.Status);
        log.dispatchIrql = KeGetCurrentIrql();
        log.state = stack->Parameters.Power.State.DeviceState;
        PoStartNextPowerIrp(irp);
        return TestDevice::Complete(irp, STATUS_SUCCESS);
    });
    POWER_STATE state;
    state.DeviceState = PowerDeviceD2;
    KIRQL irql;
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    // Requested at DISPATCH_LEVEL, the call returns STATUS_PENDING; the IRP reaches the handler
    // later at PASSIVE_LEVEL. The completion routine then gets the handler's status through
    // ioStatus. The last argument is null, so no IRP pointer comes back.
    NTSTATUS status = PoRequestPowerIrp(
        device.Device(), IRP_MN_SET_POWER, state,
        [](PDEVICE_OBJECT, UCHAR minor, POWER_STATE state, PVOID context, PIO_STATUS_BLOCK ioStatus) {
            auto *log = static_cast<PowerLog *>(context);
            log->completions++;
            log->status = ioStatus->Status;
            KeSetEvent(&log->done, IO_NO_INCREMENT, FALSE);
        },
        &log, nullptr);
    KeLowerIrql(irql);
    EXPECT_EQ(STATUS_PENDING, status);
    EXPECT_EQ(STATUS_SUCCESS, KeWaitForSingleObject(&log.done, Executive, KernelMode, FALSE, nullptr));
    Settle();
    EXPECT_EQ(1, log.completions);
    EXPECT_EQ(STATUS_SUCCESS, log.status);
    EXPECT_EQ(PowerDeviceD2, log.state);
    EXPECT_EQ(PASSIVE_LEVEL, log.dispatchIrql);

    // A minor code other than IRP_MN_SET_POWER is refused at once, with the status naming the
    // second parameter, the minor code.
    EXPECT_EQ(STATUS_INVALID_PARAMETER_2, PoRequestPowerIrp(device.Device(), (UCHAR)0x05, state, nullptr,
                                                            nullptr, nullptr));
}

TEST_F(Workers, DevicePropertiesOfAPhysicalDeviceAnswerSizeQueries)
{
    TestDevice device;
    device.MakePhysical();
    // The hardware ID is a multi-string: one 15-character ID and two terminating nulls, 17 UTF-16
    // units, so size is 34 bytes.
    const std::u16string expected(u"ROOT\\TESTDEVICE\0\0", 17);
    const ULONG size = (ULONG)(expected.size() * sizeof(WCHAR));

    ULONG needed = 0;
    // A size query with length 0 and a null buffer fails with STATUS_BUFFER_TOO_SMALL but still
    // reports the 34 bytes needed.
    EXPECT_EQ(STATUS_BUFFER_TOO_SMALL, IoGetDeviceProperty(device.Device(), DevicePropertyHardwareID, 0, nullptr,
                                                           &needed));
    EXPECT_EQ(size, needed);
    // Four spare units past the property, all 0xFFFF, so any cell the call leaves alone is
    // recognisable.
    std::vector<WCHAR> buffer(needed / sizeof(WCHAR) + 4, 0xFFFF);
    // 32 bytes, one unit short, is still refused, and buffer[0] keeping 0xFFFF shows nothing was
    // copied in part.
    EXPECT_EQ(STATUS_BUFFER_TOO_SMALL, IoGetDeviceProperty(device.Device(), DevicePropertyHardwareID, size - 2,
                                                           buffer.data(), &needed));
    EXPECT_EQ(0xFFFF, buffer[0]);
    // With the whole 42-byte buffer the call succeeds, and needed is still the property's 34 bytes
    // rather than the buffer's size.
    EXPECT_EQ(STATUS_SUCCESS, IoGetDeviceProperty(device.Device(), DevicePropertyHardwareID,
                                                  (ULONG)(buffer.size() * sizeof(WCHAR)), buffer.data(), &needed));
    EXPECT_EQ(size, needed);
    EXPECT_EQ(expected, std::u16string(buffer.data(), expected.size()));

    // Only a physical device object has properties.
    TestDevice other;
    EXPECT_EQ(STATUS_INVALID_DEVICE_REQUEST, IoGetDeviceProperty(other.Device(), DevicePropertyHardwareID, 0,
                                                                 nullptr, &needed));
}

} // namespace

// Registering a new description for a device that MakePhysical already described replaces the old
// one: the hardware ID and the instance path both come from d.
TEST_F(Workers, APhysicalDeviceDescribedAgainAnswersWithItsNewDescription)
{
    TestDevice device;
    device.MakePhysical();
    host::io::DeviceDescription d;
    d.deviceId = u"USB\\VID_0D8C&PID_0102";
    d.instanceId = u"5&1";
    d.hardwareIds = {u"USB\\VID_0D8C&PID_0102"};
    host::io::RegisterPhysicalDevice(device.Device(), d);

    // The new ID has 21 characters; with its two terminating nulls that is 23 units, or 46 bytes.
    const std::u16string expected(u"USB\\VID_0D8C&PID_0102\0\0", 23);
    std::vector<WCHAR> buffer(64, 0xFFFF);
    ULONG needed = 0;
    ASSERT_EQ(STATUS_SUCCESS, IoGetDeviceProperty(device.Device(), DevicePropertyHardwareID,
                                                  (ULONG)(buffer.size() * sizeof(WCHAR)), buffer.data(), &needed));
    EXPECT_EQ(expected.size() * sizeof(WCHAR), needed);
    EXPECT_EQ(expected, std::u16string(buffer.data(), expected.size()));
    // The instance path joins the device ID and the instance ID with a backslash.
    EXPECT_EQ(u"USB\\VID_0D8C&PID_0102\\5&1", host::io::InstancePath(device.Device()));
}
