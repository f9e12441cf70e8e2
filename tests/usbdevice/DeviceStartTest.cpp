//
// The USB steps of the device start: descriptors (nothing the device says is trusted), the
// configuration with every interface at alternate setting 0, and the bus interface.
//
#include "UsbDeviceFixture.h"

#include "usb/device/UsbDescriptors.h"

#include "ConfigurationWalk.h"

#include <cstring>

namespace {

using usbsim::Bytes;
using usbsim::ControlFault;
using usbsim::ControlMatch;

// Control reads that faults attach to. Both the 9-byte header read and the full configuration read
// match kConfigurationDescriptor, so a fault limited to one use hits only the header read.
const ControlMatch kDeviceDescriptor{0x80, USB_REQUEST_GET_DESCRIPTOR, 0x0100, std::nullopt};
const ControlMatch kConfigurationDescriptor{0x80, USB_REQUEST_GET_DESCRIPTOR, 0x0200, std::nullopt};

// Pool tag the device's allocations are counted under; a stored configuration shows as one live
// block.
constexpr ULONG kUsbDeviceTag = host::pool::Tag("USBd");

class DeviceStartTest : public UsbDeviceTest {};

// Copies wTotalLength bytes of the stored descriptor, which after a short read is the cut length.
// Returns empty when nothing is stored.
Bytes StoredConfiguration(CTestUsbDevice &device)
{
    PUSB_CONFIGURATION_DESCRIPTOR stored = device.GetConfigurationDescriptor();
    if (stored == nullptr) {
        return {};
    }
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(stored);
    return Bytes(bytes, bytes + stored->wTotalLength);
}

struct SelectedInterface {
    uint8_t number, alternate;
    ULONG pipes;
    std::vector<ULONG> maximumTransferSizes;
};

// The interfaces of the SELECT_CONFIGURATION URB as it was submitted.
std::vector<SelectedInterface> SelectedInterfaces(const Bytes &urb)
{
    // Walks the interface entries of the raw URB bytes from the Interface field on, advancing each
    // entry by its own Length.
    std::vector<SelectedInterface> selected;
    size_t at = FIELD_OFFSET(struct _URB_SELECT_CONFIGURATION, Interface);
    // An entry must fit at least without its built-in pipe, since USBD_INTERFACE_INFORMATION
    // already holds one USBD_PIPE_INFORMATION.
    while (at + sizeof(USBD_INTERFACE_INFORMATION) - sizeof(USBD_PIPE_INFORMATION) <= urb.size()) {
        USBD_INTERFACE_INFORMATION info;
        // Copies no more than what is left, so a last entry shorter than the full structure is
        // read without running off the vector.
        std::memcpy(&info, urb.data() + at, std::min(sizeof(info), urb.size() - at));
        SelectedInterface s{info.InterfaceNumber, info.AlternateSetting, info.NumberOfPipes, {}};
        for (ULONG pipe = 0; pipe < info.NumberOfPipes; pipe++) {
            USBD_PIPE_INFORMATION p;
            // Pipe n sits at the Pipes offset plus n pipe sizes within the entry.
            std::memcpy(&p, urb.data() + at + FIELD_OFFSET(USBD_INTERFACE_INFORMATION, Pipes) +
                                pipe * sizeof(USBD_PIPE_INFORMATION),
                        sizeof(p));
            s.maximumTransferSizes.push_back(p.MaximumTransferSize);
        }
        selected.push_back(s);
        // A zero Length would keep at on the same entry forever, so the walk ends there.
        if (info.Length == 0) {
            break;
        }
        at += info.Length;
    }
    return selected;
}

// Each real fixture is plugged fresh and taken through the three start steps in order:
// descriptors, configuration, bus interface.
TEST_F(DeviceStartTest, EveryRealDeviceIsReadAndSelectedWithItsInterfaces)
{
    for (const std::string &name : usbsim::fixtures::RealFixtureNames()) {
        SCOPED_TRACE(name);
        usbsim::Fixture fixture = usbsim::fixtures::Real(name);
        const Bytes &configuration = fixture.descriptors.configurations[0];
        Plug(fixture);

        ASSERT_EQ(Device().ReadDescriptors(), STATUS_SUCCESS);
        // With everything arriving, the stored copy must equal the fixture byte for byte,
        // wTotalLength included.
        EXPECT_EQ(StoredConfiguration(Device()), configuration);
        EXPECT_EQ(Device().VendorId(), fixture.descriptors.VendorId());
        EXPECT_EQ(Device().ProductId(), fixture.descriptors.ProductId());
        // Compared with byte 15 of the raw device descriptor.
        EXPECT_EQ(Device().ProductStringIndex(), fixture.descriptors.device[15]);

        ASSERT_EQ(Device().SelectConfiguration(), STATUS_SUCCESS);
        EXPECT_NE(Device().GetConfigurationHandle(), nullptr);

        // Exactly one select must have been sent.
        auto selections = UrbsOf(URB_FUNCTION_SELECT_CONFIGURATION);
        ASSERT_EQ(selections.size(), 1u);
        std::vector<SelectedInterface> selected = SelectedInterfaces(selections[0].urb);
        std::vector<size_t> expected = ExpectedInterfaceOffsets(configuration);
        ASSERT_EQ(selected.size(), expected.size());
        // Entries follow the search's order. Each carries alternate 0 and a pipe count equal to
        // byte 4 of its interface descriptor.
        for (size_t i = 0; i < expected.size(); i++) {
            const uint8_t *descriptor = configuration.data() + expected[i];
            EXPECT_EQ(selected[i].number, descriptor[2]) << "entry " << i;
            EXPECT_EQ(selected[i].alternate, 0) << "entry " << i;
            EXPECT_EQ(selected[i].pipes, descriptor[4]) << "entry " << i;
        }
        // Only the first interface's pipes are checked for an unlimited transfer size.
        for (ULONG size : selected[0].maximumTransferSizes) {
            EXPECT_EQ(size, 0xFFFFFFFFu) << "pipes of the first interface take any size";
        }

        ASSERT_EQ(Device().QueryBusInterface(), STATUS_SUCCESS);
        EXPECT_EQ(bool(Device().IsHighSpeed()), fixture.descriptors.speed == usbsim::Speed::High);

        Unplug();
    }
}

// Each case faults one control read. Whatever goes wrong, the start must fail and keep no
// descriptor and no block under the tag. SelectConfiguration must then refuse without sending a
// select URB.
TEST_F(DeviceStartTest, DescriptorsTheDeviceGetsWrongFailTheStartAndLeaveNothing)
{
    usbsim::Fixture fixture = usbsim::fixtures::Uac1Headset();
    const uint16_t total = uint16_t(fixture.descriptors.configurations[0].size());
    // Copies the real header and overwrites bytes 2 and 3, wTotalLength, low byte first.
    auto header = [&](uint16_t totalLength) {
        Bytes h(fixture.descriptors.configurations[0].begin(), fixture.descriptors.configurations[0].begin() + 9);
        h[2] = uint8_t(totalLength);
        h[3] = uint8_t(totalLength >> 8);
        return h;
    };

    struct Case {
        const char *what;
        ControlMatch match;
        ControlFault fault;
        int times;
        NTSTATUS expected;
    } cases[] = {
        {"short device descriptor", kDeviceDescriptor, ControlFault::Short(17), -1,
         STATUS_USB_DESCRIPTOR_UNUSABLE},
        {"empty device descriptor", kDeviceDescriptor, ControlFault::Short(0), -1,
         STATUS_USB_DESCRIPTOR_UNUSABLE},
        {"short configuration header", kConfigurationDescriptor, ControlFault::Short(8), -1,
         STATUS_USB_DESCRIPTOR_UNUSABLE},
        {"header shorter than itself", kConfigurationDescriptor, ControlFault::Replaced(header(8)), 1,
         STATUS_USB_DESCRIPTOR_UNUSABLE},
        {"grows between the reads", kConfigurationDescriptor,
         ControlFault::Replaced(header(uint16_t(total + 32))), 1, STATUS_USB_DESCRIPTOR_UNUSABLE},
        {"shrinks between the reads", kConfigurationDescriptor,
         ControlFault::Replaced(header(uint16_t(total - 32))), 1, STATUS_USB_DESCRIPTOR_UNUSABLE},
        {"device descriptor stalls", kDeviceDescriptor, ControlFault::Stalled(), -1, STATUS_UNSUCCESSFUL},
        {"configuration stalls", kConfigurationDescriptor, ControlFault::Stalled(), -1,
         STATUS_UNSUCCESSFUL},
    };

    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Plug(fixture);
        // A times of 1 hits only the first matching read, the header read, so the full read brings
        // the real header. Its wTotalLength then differs from the header read's by 32 either way,
        // and the check rejects it. header(8) is rejected already at the header check.
        Model().AddControlFault(c.match, c.fault, c.times);

        NTSTATUS status = Device().ReadDescriptors();

        // Stalls only need to fail; their exact status is not pinned.
        if (c.expected == STATUS_UNSUCCESSFUL) {
            EXPECT_FALSE(NT_SUCCESS(status));
        } else {
            EXPECT_EQ(status, c.expected);
        }
        EXPECT_EQ(Device().GetConfigurationDescriptor(), nullptr);
        EXPECT_EQ(host::pool::StatsOf(kUsbDeviceTag).liveBlocks, 0u);
        EXPECT_EQ(Device().SelectConfiguration(), STATUS_UNSUCCESSFUL);
        EXPECT_TRUE(UrbsOf(URB_FUNCTION_SELECT_CONFIGURATION).empty());

        Unplug();
    }
}

TEST_F(DeviceStartTest, ShortFullReadIsKeptAsFarAsItArrived)
{
    usbsim::Fixture fixture = usbsim::fixtures::Uac1Headset();
    const Bytes &configuration = fixture.descriptors.configurations[0];
    std::vector<size_t> interfaces = ExpectedInterfaceOffsets(configuration);
    ASSERT_GE(interfaces.size(), 2u);

    // The device stops sending just after the second interface descriptor: the header read
    // (9 bytes) is whole, the full read is cut.
    const size_t cut = interfaces[1] + 9;
    Plug(fixture);
    Model().AddControlFault(kConfigurationDescriptor, ControlFault::Short(cut));

    ASSERT_EQ(Device().ReadDescriptors(), STATUS_SUCCESS);

    Bytes stored = StoredConfiguration(Device());
    // The stored length is the cut, not the header's wTotalLength.
    ASSERT_EQ(stored.size(), cut);
    // The comparison starts at byte 4, past the rewritten length in bytes 2 and 3.
    EXPECT_TRUE(std::equal(stored.begin() + 4, stored.end(), configuration.begin() + 4));

    // Only the interfaces that arrived are selected.
    ASSERT_EQ(Device().SelectConfiguration(), STATUS_SUCCESS);
    auto selections = UrbsOf(URB_FUNCTION_SELECT_CONFIGURATION);
    ASSERT_EQ(selections.size(), 1u);
    std::vector<SelectedInterface> selected = SelectedInterfaces(selections[0].urb);
    // Two entries: the interfaces whose descriptors lie inside the cut.
    ASSERT_EQ(selected.size(), 2u);
    EXPECT_EQ(selected[1].number, configuration[interfaces[1] + 2]);
}

// Runs at full and high speed. The frame number counts simulated milliseconds, so running for 5 ms
// moves it by 5.
TEST_F(DeviceStartTest, BusInterfaceGivesSpeedAndFrameNumbers)
{
    for (bool highSpeed : {false, true}) {
        SCOPED_TRACE(highSpeed ? "high speed" : "full speed");
        usbsim::fixtures::Uac1HeadsetOptions options;
        options.highSpeed = highSpeed;
        Plug(usbsim::fixtures::Uac1Headset(options));

        // Before the bus interface is there the frame is 0.
        ULONG frame = 0xFFFFFFFF;
        Device().QueryBusFrame(&frame);
        EXPECT_EQ(frame, 0u);

        ASSERT_EQ(Device().QueryBusInterface(), STATUS_SUCCESS);
        EXPECT_EQ(bool(Device().IsHighSpeed()), highSpeed);
        // The device holds one reference on the port's interface from the query until it is
        // released.
        EXPECT_EQ(Port().InterfaceReferences(), 1);

        ULONG first = 0;
        EXPECT_EQ(Device().QueryBusFrame(&first), STATUS_SUCCESS);
        RunFor(host::Milliseconds(5));
        ULONG second = 0;
        EXPECT_EQ(Device().QueryBusFrame(&second), STATUS_SUCCESS);
        EXPECT_EQ(second - first, 5u);

        // A bus that cannot tell leaves 0.
        Port().Options().failQueryBusTime = true;
        frame = 0xFFFFFFFF;
        EXPECT_FALSE(NT_SUCCESS(Device().QueryBusFrame(&frame)));
        EXPECT_EQ(frame, 0u);

        // The device object gives the interface back when it goes.
        ReleaseDevice();
        EXPECT_EQ(Port().InterfaceReferences(), 0);
        Unplug();
    }
}

// Both ways of not getting the interface fail the step. The headset is high speed, so a false
// IsHighSpeed shows no speed was taken, and frame queries fail and leave 0.
TEST_F(DeviceStartTest, BusWithoutAUsableInterfaceFailsTheStep)
{
    struct Case {
        const char *what;
        bool failQuery, nullContext;
    } cases[] = {
        {"query refused", true, false},
        {"no bus context", false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        host::usb::PortOptions options;
        options.failInterfaceQuery = c.failQuery;
        options.nullBusContext = c.nullContext;
        usbsim::fixtures::Uac1HeadsetOptions headset;
        headset.highSpeed = true;
        Plug(usbsim::fixtures::Uac1Headset(headset), options);

        EXPECT_EQ(Device().QueryBusInterface(), STATUS_UNSUCCESSFUL);
        EXPECT_FALSE(Device().IsHighSpeed());
        ULONG frame = 0xFFFFFFFF;
        EXPECT_FALSE(NT_SUCCESS(Device().QueryBusFrame(&frame)));
        EXPECT_EQ(frame, 0u);

        Unplug();
    }
}

// Fails the 1st, 2nd, 3rd and later allocations in turn, until a run makes fewer allocations than
// the one set to fail, which shows as no injected failure. Every allocation on the path has then
// failed once, with 99 attempts as the bound.
TEST_F(DeviceStartTest, EveryFailedAllocationFailsTheStartCleanly)
{
    usbsim::Fixture fixture = usbsim::fixtures::Uac1Headset();
    bool completed = false;

    for (uint64_t attempt = 1; !completed && attempt < 100; attempt++) {
        SCOPED_TRACE(testing::Message() << "allocation " << attempt << " fails");
        Plug(fixture);

        host::pool::FailNth(attempt);
        NTSTATUS status = Device().ReadDescriptors();
        const bool descriptorsRead = NT_SUCCESS(status);
        // Later steps run only after earlier ones succeed, so the status is that of the step that
        // made the failed allocation.
        if (NT_SUCCESS(status)) {
            status = Device().SelectConfiguration();
        }
        if (NT_SUCCESS(status)) {
            status = Device().QueryBusInterface();
        }
        completed = host::pool::InjectedFailureCount() == 0;
        // Cleared before the checks, so the release and unplug below allocate normally.
        host::pool::ClearFailures();

        if (completed) {
            EXPECT_EQ(status, STATUS_SUCCESS);
        } else {
            EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
        }
        // A descriptor is kept exactly when ReadDescriptors succeeded, as one live block. A later
        // failing step must not free it, and ReleaseDevice must.
        EXPECT_EQ(Device().GetConfigurationDescriptor() != nullptr, descriptorsRead);
        EXPECT_EQ(host::pool::StatsOf(kUsbDeviceTag).liveBlocks, descriptorsRead ? 1u : 0u);
        EXPECT_EQ(Device().GetRequestsInFlight(), 1);

        ReleaseDevice();
        EXPECT_EQ(host::pool::StatsOf(kUsbDeviceTag).liveBlocks, 0u);
        Unplug();
    }
    EXPECT_TRUE(completed);
}

TEST_F(DeviceStartTest, InitRunsTheStartOnAPresentDeviceAndLeavesItsCountersAtRest)
{
    struct Case {
        const char *what;
        bool deviceDescriptorHangs;
        NTSTATUS expected;
        host::Ticks elapsed;
    } cases[] = {
        {"answering device", false, STATUS_SUCCESS, 0},
        {"device descriptor never answered", true, STATUS_CANCELLED, host::Milliseconds(500)},
    };

    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Plug(usbsim::fixtures::Uac1Headset());
        if (c.deviceDescriptorHangs) {
            Model().AddControlFault(kDeviceDescriptor, ControlFault::Hanging());
        }
        Device().SetPresent(FALSE);
        // Turns on the USB start steps that Init runs in this test object.
        Device().runUsbStart = true;
        host::Ticks start = Now();

        EXPECT_EQ(Device().Init(nullptr, FunctionalDevice(), LowerDevice(), LowerDevice()),
                  c.expected);
        // A hanging device descriptor read is given up after exactly 500 ms of simulated time, and
        // Init returns cancelled. An answering device takes no simulated time.
        EXPECT_EQ(Now() - start, c.elapsed);
        EXPECT_EQ(Device().prepareCalls, 1);
        EXPECT_TRUE(Device().IsPresent());
        EXPECT_EQ(Device().GetRequestsInFlight(), 1);
        // Whether the start succeeds or times out, Init leaves the device present, with one
        // request in flight and no active streams.
        EXPECT_EQ(Device().GetActiveStreams(), 0);
        EXPECT_EQ(Device().GetConfigurationDescriptor() != nullptr, NT_SUCCESS(c.expected));
        EXPECT_EQ(Device().GetConfigurationHandle() != nullptr, NT_SUCCESS(c.expected));

        Unplug();
    }
}

} // namespace
