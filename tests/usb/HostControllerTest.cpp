//
// The host controller at URB level: validation, selections and pipes, control transfers and
// their failures, isochronous scheduling by frame, interrupt transfers, removal and the port.
//
#include <sim/usb/DescriptorBuilder.h>
#include <sim/usb/Fixtures.h>

#include <host/UsbHost.h>
#include <usbdlib.h>

#include <gtest/gtest.h>

#include <support/KernelTest.h>
#include <cstring>

using namespace usbsim;
using host::usb::HostController;
using host::usb::UrbRecord;

namespace {

// Zeroed, suitably aligned storage for one URB.
struct UrbStorage {
    // Rounds up to whole 8-byte words and is never smaller than a URB, all zero. For example, 136
    // bytes gives 17 words.
    explicit UrbStorage(size_t bytes) : words((std::max(bytes, sizeof(URB)) + 7) / 8, 0) {}
    PURB get() { return reinterpret_cast<PURB>(words.data()); }
    std::vector<uint64_t> words;
};

// Status starts as STATUS_PENDING so a callback that never ran is visible alongside done.
struct Completion {
    bool done = false;
    NTSTATUS status = STATUS_PENDING;
    // The callback captures this, so the Completion must outlive every URB submitted with it.
    host::usb::UrbCompletion Callback()
    {
        return [this](PURB, NTSTATUS s) {
            done = true;
            status = s;
        };
    }
};

// A configured device on a controller, with the pipes of the selected alternates.
struct TestBus {
    // Members are initialised in declaration order: device comes before hc, which is built over
    // *device, and config is copied from the fixture.
    explicit TestBus(const Fixture &f, host::usb::HcPolicy policy = {})
        : device(f.Make()), hc(*device, policy), config(f.descriptors.configurations[0])
    {
    }

    // Selects the configuration with alternate 0 of every interface found. Numbers are tried up to
    // bNumInterfaces + 8 so that interfaces numbered beyond the count are found too, and absent
    // numbers are skipped.
    void Configure()
    {
        auto *c = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(config.data());
        std::vector<USBD_INTERFACE_LIST_ENTRY> list;
        for (LONG number = 0; number < c->bNumInterfaces + 8; number++) {
            PUSB_INTERFACE_DESCRIPTOR d =
                USBD_ParseConfigurationDescriptorEx(c, c, number, 0, -1, -1, -1);
            if (d != nullptr) {
                list.push_back({d, nullptr});
            }
        }
        // The zeroed entry ends the list for USBD_CreateConfigurationRequestEx.
        list.push_back({nullptr, nullptr});
        PURB urb = USBD_CreateConfigurationRequestEx(c, list.data());
        ASSERT_NE(urb, nullptr);
        ASSERT_EQ(hc.SubmitUrb(urb, nullptr), STATUS_SUCCESS);
        handle = urb->UrbSelectConfiguration.ConfigurationHandle;
        // Pipes are keyed by endpoint address, so a later selection replaces the entry of the same
        // endpoint.
        for (auto &entry : list) {
            if (entry.Interface != nullptr) {
                for (ULONG p = 0; p < entry.Interface->NumberOfPipes; p++) {
                    pipes[entry.Interface->Pipes[p].EndpointAddress] = entry.Interface->Pipes[p];
                }
            }
        }
        ExFreePool(urb);
    }

    // The storage always has room for at least one pipe. The URB's declared size comes from
    // pipeRoom, or from length when that is nonzero, so a test can claim less room than the
    // storage has.
    NTSTATUS Select(uint8_t number, uint8_t alt, ULONG pipeRoom, USHORT length = 0)
    {
        UrbStorage storage(GET_SELECT_INTERFACE_REQUEST_SIZE(std::max<ULONG>(pipeRoom, 1)));
        PURB urb = storage.get();
        USHORT size = length ? length : USHORT(GET_SELECT_INTERFACE_REQUEST_SIZE(pipeRoom));
        UsbBuildSelectInterfaceRequest(urb, size, handle, number, alt);
        NTSTATUS status = hc.SubmitUrb(urb, nullptr);
        // The USBD status is kept even on failure so tests can compare it with the expected code.
        lastUsbd = urb->UrbHeader.Status;
        // Pipes are taken only from a successful selection; a failed one leaves the previous
        // handles in place.
        if (NT_SUCCESS(status)) {
            for (ULONG p = 0; p < urb->UrbSelectInterface.Interface.NumberOfPipes; p++) {
                pipes[urb->UrbSelectInterface.Interface.Pipes[p].EndpointAddress] =
                    urb->UrbSelectInterface.Interface.Pipes[p];
            }
        }
        return status;
    }

    std::unique_ptr<SimUacDevice> device;
    HostController hc;
    Bytes config;
    USBD_CONFIGURATION_HANDLE handle = nullptr;
    std::map<uint8_t, USBD_PIPE_INFORMATION> pipes;
    USBD_STATUS lastUsbd = 0;
};

// An isochronous transfer of n packets of the given sizes.
struct IsoTransfer {
    // Storage is sized for one more packet than used. Offsets accumulate through sizes: {192, 192}
    // gives offsets 0 and 192 and a 384-byte buffer. IN packets start with Length 0 for the
    // controller to fill, and OUT packets carry their size.
    IsoTransfer(USBD_PIPE_HANDLE pipe, std::vector<ULONG> sizes, bool in, ULONG flags = 0)
        : storage(GET_ISO_URB_SIZE(sizes.size() + 1))
    {
        ULONG total = 0;
        for (ULONG s : sizes) {
            total += s;
        }
        buffer.assign(total, 0);
        PURB urb = storage.get();
        auto &r = urb->UrbIsochronousTransfer;
        urb->UrbHeader.Function = URB_FUNCTION_ISOCH_TRANSFER;
        urb->UrbHeader.Length = USHORT(GET_ISO_URB_SIZE(sizes.size() + 1));
        r.PipeHandle = pipe;
        // IN transfers add the direction and allow short packets, since a device may send less
        // than asked.
        r.TransferFlags = flags | (in ? USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK : 0);
        r.TransferBuffer = buffer.data();
        r.TransferBufferLength = total;
        r.NumberOfPackets = ULONG(sizes.size());
        ULONG offset = 0;
        for (size_t i = 0; i < sizes.size(); i++) {
            r.IsoPacket[i].Offset = offset;
            r.IsoPacket[i].Length = in ? 0 : sizes[i];
            offset += sizes[i];
        }
    }
    PURB urb() { return storage.get(); }
    _URB_ISOCH_TRANSFER &r() { return storage.get()->UrbIsochronousTransfer; }

    UrbStorage storage;
    Bytes buffer;
    Completion completion;
};

// Builds a class-interface control request. IN requests accept short replies, and the request goes
// to the default pipe.
void ClassRequest(PURB urb, bool in, UCHAR request, USHORT value, USHORT index, PVOID buffer,
                  ULONG length)
{
    UsbBuildVendorRequest(urb, URB_FUNCTION_CLASS_INTERFACE,
                          sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                          in ? USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK : 0, 0, request,
                          value, index, buffer, nullptr, length, nullptr);
}

} // namespace

// The requests of the library come from the kernel's pool, so the bus runs in a system.
class UsbBus : public KernelTest {};

TEST_F(UsbBus, LogsEachUrbExactlyAsSent)
{
    TestBus bus(fixtures::Uac1Headset());
    bus.Configure();
    UrbStorage storage(sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST));
    UCHAR volume[2] = {0x00, 0xEC};
    // SET_CUR (0x01). wValue 0x0201 puts control selector 2 in the high byte and channel 1 in the
    // low; wIndex 0x0200 puts entity 2 in the high byte and interface 0 in the low.
    ClassRequest(storage.get(), false, 0x01, 0x0201, 0x0200, volume, 2);
    // Snapshots 136 bytes of the URB before submission, so the log is checked against the URB as
    // sent rather than as returned.
    Bytes sent(reinterpret_cast<uint8_t *>(storage.get()),
               reinterpret_cast<uint8_t *>(storage.get()) + 136);

    ASSERT_EQ(bus.hc.SubmitUrb(storage.get(), nullptr), STATUS_SUCCESS);
    const UrbRecord r = bus.hc.Log().back();
    EXPECT_EQ(r.function, URB_FUNCTION_CLASS_INTERFACE);
    EXPECT_EQ(r.urb, sent);
    EXPECT_EQ(r.dataOut, (Bytes{0x00, 0xEC}));
    ASSERT_TRUE(r.setup.has_value());
    EXPECT_EQ(r.setup->bmRequestType, 0x21);
    EXPECT_EQ(r.setup->bRequest, 0x01);
    EXPECT_EQ(r.setup->wValue, 0x0201);
    EXPECT_EQ(r.setup->wIndex, 0x0200);
    EXPECT_EQ(r.setup->wLength, 2);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    // The bytes 0x00 0xEC are little-endian 0xEC00 = -5120 = -20 * 256, so the device's cell now
    // holds -20 dB.
    EXPECT_EQ(bus.device->Cell(2, 2, 1).cur, -20 * 256);

    // The request type the stack forms for every kind of control URB.
    struct Case {
        USHORT function;
        bool in;
        uint8_t bmRequestType;
    } cases[] = {
        {URB_FUNCTION_CLASS_INTERFACE, true, 0xA1}, {URB_FUNCTION_VENDOR_INTERFACE, true, 0xC1},
        {URB_FUNCTION_VENDOR_INTERFACE, false, 0x41}, {URB_FUNCTION_CLASS_ENDPOINT, false, 0x22},
        {URB_FUNCTION_VENDOR_DEVICE, false, 0x40}, {URB_FUNCTION_VENDOR_OTHER, true, 0xC3},
    };
    // bmRequestType packs direction in bit 7, type in bits 5 and 6 (class 1, vendor 2) and
    // recipient in bits 0 to 4 (device 0, interface 1, endpoint 2, other 3). For example, vendor,
    // other, IN gives 0x80 | 0x40 | 0x03 = 0xC3.
    for (const Case &k : cases) {
        UrbStorage s(136);
        UCHAR data[4] = {};
        UsbBuildVendorRequest(s.get(), k.function, 136, k.in ? USBD_TRANSFER_DIRECTION_IN : 0, 0,
                              0x81, 0, 0, data, nullptr, 1, nullptr);
        // The status is not checked; only the setup packet the controller formed matters here.
        bus.hc.SubmitUrb(s.get(), nullptr);
        EXPECT_EQ(bus.hc.Log().back().setup->bmRequestType, k.bmRequestType);
    }
}

TEST_F(UsbBus, ControlFailuresCarryTheStatusesOfARealStack)
{
    TestBus bus(fixtures::Uac1Headset());
    bus.Configure();
    UCHAR data[2] = {};

    // A stalled request: the IRP fails with STATUS_UNSUCCESSFUL and the URB with STALL_PID.
    bus.device->AddControlFault({0xA1, 0x81, 0x0201, 0x0200}, ControlFault::Stalled(), 1);
    UrbStorage stalled(136);
    ClassRequest(stalled.get(), true, 0x81, 0x0201, 0x0200, data, 2);
    // The failure is returned synchronously with no completion callback. The URB's own status
    // tells a stall from a silent device.
    EXPECT_EQ(bus.hc.SubmitUrb(stalled.get(), nullptr), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(stalled.get()->UrbHeader.Status, USBD_STATUS_STALL_PID);
    // Nothing was transferred, so the controller sets the buffer length to 0.
    EXPECT_EQ(stalled.get()->UrbControlVendorClassRequest.TransferBufferLength, 0u);

    // A device that does not answer.
    bus.device->AddControlFault({0xA1, 0x81, 0x0201, 0x0200}, ControlFault::Unanswered(), 1);
    UrbStorage silent(136);
    ClassRequest(silent.get(), true, 0x81, 0x0201, 0x0200, data, 2);
    EXPECT_EQ(bus.hc.SubmitUrb(silent.get(), nullptr), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(silent.get()->UrbHeader.Status, USBD_STATUS_DEV_NOT_RESPONDING);

    // A request that never completes stays pending until cancelled.
    bus.device->AddControlFault({0xA1, 0x81, 0x0201, 0x0200}, ControlFault::Hanging(), 1);
    UrbStorage hung(136);
    ClassRequest(hung.get(), true, 0x81, 0x0201, 0x0200, data, 2);
    Completion done;
    EXPECT_EQ(bus.hc.SubmitUrb(hung.get(), done.Callback()), STATUS_PENDING);
    // Even 1000 frames do not complete a hanging request.
    bus.hc.Advance(1000);
    EXPECT_FALSE(done.done);
    // The first Cancel finds the request pending and completes it with STATUS_CANCELLED. The
    // second returns false because nothing is pending any more.
    EXPECT_TRUE(bus.hc.Cancel(hung.get()));
    EXPECT_TRUE(done.done);
    EXPECT_EQ(done.status, STATUS_CANCELLED);
    EXPECT_EQ(hung.get()->UrbHeader.Status, USBD_STATUS_CANCELED);
    EXPECT_EQ(hung.get()->UrbControlVendorClassRequest.TransferBufferLength, 0u);
    EXPECT_FALSE(bus.hc.Cancel(hung.get()));

    // A request answered after some frames.
    bus.hc.Policy().controlDelayFrames = 3;
    UrbStorage slow(136);
    ClassRequest(slow.get(), true, 0x81, 0x0201, 0x0200, data, 2);
    Completion late;
    // With a three-frame delay the request is still open after two frames and answered by four.
    EXPECT_EQ(bus.hc.SubmitUrb(slow.get(), late.Callback()), STATUS_PENDING);
    bus.hc.Advance(2);
    EXPECT_FALSE(late.done);
    bus.hc.Advance(2);
    EXPECT_EQ(late.status, STATUS_SUCCESS);
    // The answer is the cell's -10 * 256 = -2560 = 0xF600, so the high byte, the second
    // little-endian byte, is 0xF6.
    EXPECT_EQ(data[1], 0xF6);

    // Malformed URBs.
    UrbStorage unknown(136);
    // A function code outside the known set is refused with INVALID_URB_FUNCTION in the URB.
    unknown.get()->UrbHeader.Function = URB_FUNCTION_GET_STATUS_FROM_DEVICE + 0x40;
    unknown.get()->UrbHeader.Length = 136;
    EXPECT_EQ(bus.hc.SubmitUrb(unknown.get(), nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(unknown.get()->UrbHeader.Status, USBD_STATUS_INVALID_URB_FUNCTION);
    UrbStorage shortUrb(136);
    ClassRequest(shortUrb.get(), true, 0x81, 0x0201, 0x0200, data, 2);
    // A header Length of 100 is smaller than the control request structure, so the URB is refused
    // before anything is sent.
    shortUrb.get()->UrbHeader.Length = 100;
    EXPECT_EQ(bus.hc.SubmitUrb(shortUrb.get(), nullptr), STATUS_INVALID_PARAMETER);
}

TEST_F(UsbBus, SelectionsOpenPipesAndRetireOldHandles)
{
    TestBus bus(fixtures::Uac1Headset());
    bus.Configure();
    ASSERT_NE(bus.handle, nullptr);
    // 0x83 is the interrupt status endpoint opened by Configure, with two-byte packets.
    ASSERT_EQ(bus.pipes.count(0x83), 1u);
    EXPECT_EQ(bus.pipes[0x83].PipeType, UsbdPipeTypeInterrupt);
    EXPECT_EQ(bus.pipes[0x83].MaximumPacketSize, 2);

    struct Case {
        const char *what;
        uint8_t number, alt;
        ULONG room;
        USHORT length;
        NTSTATUS status;
        USBD_STATUS usbd;
    } cases[] = {
        {"alternate 1 with room for its pipe", 1, 1, 1, 0, STATUS_SUCCESS, USBD_STATUS_SUCCESS},
        {"alternate 0 in 56 bytes", 1, 0, 0, 0, STATUS_SUCCESS, USBD_STATUS_SUCCESS},
        {"alternate 2 without room for its pipe", 1, 2, 0, 56, STATUS_INVALID_PARAMETER,
         USBD_STATUS_INVALID_PARAMETER},
        {"no such alternate", 1, 7, 1, 0, STATUS_INVALID_PARAMETER,
         USBD_STATUS_INTERFACE_NOT_FOUND},
    };
    // A room of 0 and length of 0 make the URB GET_SELECT_INTERFACE_REQUEST_SIZE(0), which the
    // cases name 56 bytes. That is enough for alternate 0, which has no pipes, but too small for
    // alternate 2, which has one.
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        EXPECT_EQ(bus.Select(k.number, k.alt, k.room, k.length), k.status);
        EXPECT_EQ(bus.lastUsbd, k.usbd);
    }

    // Reselects alternate 1, because the last case failed, to record the handle the next selection
    // must retire.
    ASSERT_EQ(bus.Select(1, 1, 1), STATUS_SUCCESS);
    USBD_PIPE_INFORMATION first = bus.pipes[0x01];
    EXPECT_EQ(first.PipeType, UsbdPipeTypeIsochronous);
    EXPECT_EQ(first.MaximumPacketSize, 196);
    // Switching to alternate 2 must issue a new handle for endpoint 0x01 with that alternate's
    // larger 294-byte packets.
    ASSERT_EQ(bus.Select(1, 2, 1), STATUS_SUCCESS);
    EXPECT_NE(bus.pipes[0x01].PipeHandle, first.PipeHandle);
    EXPECT_EQ(bus.pipes[0x01].MaximumPacketSize, 294);
    EXPECT_EQ(bus.device->CurrentAlternate(1), 2);

    // The handle of the replaced alternate is refused.
    IsoTransfer stale(first.PipeHandle, {192}, false, USBD_START_ISO_TRANSFER_ASAP);
    // The handle of the retired alternate is refused even with an ASAP start.
    EXPECT_EQ(bus.hc.SubmitUrb(stale.urb(), nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(stale.urb()->UrbHeader.Status, USBD_STATUS_INVALID_PIPE_HANDLE);

    // No bandwidth for an alternate.
    bus.hc.RefuseBandwidth(2, 1);
    // Bandwidth is refused for the interface and alternate this Select asks for, so the selection
    // fails and the device stays on alternate 0.
    EXPECT_EQ(bus.Select(2, 1, 1), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(bus.lastUsbd, USBD_STATUS_NO_BANDWIDTH);
    EXPECT_EQ(bus.device->CurrentAlternate(2), 0);
}

TEST_F(UsbBus, IsochronousOutStreamDeliversEveryByteAtTheStartFramesAsked)
{
    TestBus bus(fixtures::Uac1Headset());
    bus.Configure();
    ASSERT_EQ(bus.Select(1, 1, 1), STATUS_SUCCESS);
    const USBD_PIPE_HANDLE pipe = bus.pipes[0x01].PipeHandle;
    UrbStorage rate(136);
    UCHAR hz[3] = {0x80, 0xBB, 0x00};
    // A class endpoint SET_CUR of 48000 Hz (little-endian 0xBB80) to endpoint 0x01.
    UsbBuildVendorRequest(rate.get(), URB_FUNCTION_CLASS_ENDPOINT, 136, 0, 0, 0x01, 0x0100, 0x01,
                          hz, nullptr, 3, nullptr);
    ASSERT_EQ(bus.hc.SubmitUrb(rate.get(), nullptr), STATUS_SUCCESS);
    // 0xFFFFFE00 is 512 frames before the counter wraps, and the stream runs about 1000 frames.
    bus.hc.SetFrame(0xFFFFFE00);   // the stream crosses the frame counter's wrap

    // Five 1 ms packets of 48 stereo 16-bit frames per transfer, four transfers in flight,
    // each resubmitted from its completion with the next start frame.
    constexpr uint32_t kTransfers = 200, kInFlight = 4, kMs = 5;
    // Two frames ahead, so the first packet goes out at 0xFFFFFE02, as checked at the end.
    uint32_t nextStart = bus.hc.CurrentFrame() + 2;
    uint32_t submitted = 0, completed = 0;
    uint8_t counter = 0;
    // insideSubmit is true only during SubmitUrb, so a completion that sees it set ran inline.
    bool insideSubmit = false, completedInline = false;
    Bytes sent;
    std::vector<uint32_t> starts;
    std::vector<std::unique_ptr<IsoTransfer>> slots;

    // A std::function lets the lambda call itself from the completions it installs.
    std::function<void(IsoTransfer &)> submit = [&](IsoTransfer &t) {
        for (uint8_t &b : t.buffer) {
            b = counter++;
        }
        sent.insert(sent.end(), t.buffer.begin(), t.buffer.end());
        t.r().StartFrame = nextStart;
        starts.push_back(nextStart);
        nextStart += kMs;
        submitted++;
        insideSubmit = true;
        // The slot's address is captured by value, because the completion runs after this call
        // returns and resubmits that same slot.
        NTSTATUS status = bus.hc.SubmitUrb(t.urb(), [&, pt = &t](PURB urb, NTSTATUS s) {
            completedInline |= insideSubmit;
            // ASSERT inside the lambda returns only from the callback; the missing completed count
            // then fails the test.
            ASSERT_EQ(s, STATUS_SUCCESS);
            ASSERT_EQ(urb->UrbHeader.Status, USBD_STATUS_SUCCESS);
            ASSERT_EQ(urb->UrbIsochronousTransfer.ErrorCount, 0u);
            completed++;
            if (submitted < kTransfers) {
                submit(*pt);
            }
        });
        insideSubmit = false;
        ASSERT_EQ(status, STATUS_PENDING);
    };
    for (uint32_t i = 0; i < kInFlight; i++) {
        // unique_ptr keeps each IsoTransfer at a fixed address while slots grows, since
        // completions and the URB point into it.
        slots.push_back(std::make_unique<IsoTransfer>(pipe, std::vector<ULONG>(kMs, 192), false));
        submit(*slots.back());
    }
    // 200 transfers of 5 frames, plus 10 frames for the lead and the last completions.
    bus.hc.Advance(kTransfers * kMs + 10);

    EXPECT_EQ(completed, kTransfers);
    EXPECT_FALSE(completedInline);
    const IsoSink &sink = bus.device->Sink(0x01);
    EXPECT_EQ(sink.Data(), sent);
    ASSERT_EQ(sink.Packets().size(), kTransfers * kMs);
    // Packet i belongs to transfer i / kMs and must land at that transfer's start frame plus i %
    // kMs.
    for (uint32_t i = 0; i < kTransfers * kMs; i++) {
        ASSERT_EQ(sink.Packets()[i].when.frame, starts[i / kMs] + i % kMs);
    }
    EXPECT_EQ(sink.Packets()[0].when.frame, 0xFFFFFE02);
    EXPECT_EQ(sink.FifoMin(), 48);
    EXPECT_EQ(sink.FifoMax(), 48);
}

TEST_F(UsbBus, IsochronousInDeliversThePacketPatternOfTheRate)
{
    ConfigBuilder c;
    c.Interface(0, 0, 1, 1, 0)
        .Uac1Header({1})
        .Uac1InputTerminal(1, USB_AUDIO_TERMINAL_MICROPHONE, 2, 0x0003)
        .Uac1OutputTerminal(2, USB_AUDIO_TERMINAL_USB_STREAMING, 1)
        .Interface(1, 0, 1, 2, 0)
        .Interface(1, 1, 1, 2, 0)
        .Uac1AsGeneral(2, USB_AUDIO_FORMAT_TAG_PCM)
        .Uac1FormatTypeI(2, 2, 16, {44100})
        .AudioEndpoint(0x81, 0x05, 196, 1)
        .Uac1CsEndpoint(0x01);
    // A capture device whose streaming alternate runs 16-bit stereo at 44.1 kHz, four bytes per
    // frame.
    Fixture f{"capture-44k1", DeviceBuilder(0x1234, 0x0002).Build(c), nullptr, {}, nullptr};
    TestBus bus(f);
    bus.Configure();
    ASSERT_EQ(bus.Select(1, 1, 1), STATUS_SUCCESS);

    IsoTransfer t(bus.pipes[0x81].PipeHandle, std::vector<ULONG>(20, 196), true);
    t.r().StartFrame = bus.hc.CurrentFrame() + 1;
    ASSERT_EQ(bus.hc.SubmitUrb(t.urb(), t.completion.Callback()), STATUS_PENDING);
    // 21 frames cover the start at current + 1 through the twentieth packet.
    bus.hc.Advance(21);
    ASSERT_TRUE(t.completion.done);
    EXPECT_EQ(t.completion.status, STATUS_SUCCESS);
    for (ULONG i = 0; i < 20; i++) {
        EXPECT_EQ(t.r().IsoPacket[i].Status, USBD_STATUS_SUCCESS);
        // 44100 Hz is 44.1 frames per millisecond, so each ten packets carry nine of 44 frames and
        // one of 45 (9 × 44 + 45 = 441). Packets 9 and 19 hold 180 bytes and the others 176.
        EXPECT_EQ(t.r().IsoPacket[i].Length, (i % 10 == 9 ? 45u : 44u) * 4) << "packet " << i;
    }
}

TEST_F(UsbBus, IsochronousSchedulingRules)
{
    // At high speed each 1 ms frame holds eight microframe packets, so transfers are counted in
    // whole frames of eight.
    TestBus bus(fixtures::Uac2Dac());   // high speed: data bInterval 1 (8 packets per ms)
    bus.Configure();
    ASSERT_EQ(bus.Select(1, 1, 2), STATUS_SUCCESS);
    const USBD_PIPE_HANDLE data = bus.pipes[0x01].PipeHandle;
    const USBD_PIPE_HANDLE feedback = bus.pipes[0x81].PipeHandle;
    const uint32_t now = bus.hc.CurrentFrame();

    struct Case {
        const char *what;
        std::vector<ULONG> sizes;
        uint32_t start;
        NTSTATUS status;
        USBD_STATUS usbd;
    } refused[] = {
        {"start more than 1024 frames ahead", std::vector<ULONG>(8, 24), now + 1025,
         STATUS_UNSUCCESSFUL, USBD_STATUS_BAD_START_FRAME},
        {"not a whole frame of packets", std::vector<ULONG>(5, 24), now + 2,
         STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER},
        {"packet above wMaxPacketSize", std::vector<ULONG>(8, 128), now + 2,
         STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER},
    };
    // Each refused transfer fails synchronously and never calls its completion. 1025 frames ahead
    // exceeds the 1024-frame window, five packets is not a whole frame of eight, and 128 bytes
    // exceeds the pipe's packet size.
    for (const Case &k : refused) {
        SCOPED_TRACE(k.what);
        IsoTransfer t(data, k.sizes, false);
        t.r().StartFrame = k.start;
        EXPECT_EQ(bus.hc.SubmitUrb(t.urb(), t.completion.Callback()), k.status);
        EXPECT_EQ(t.urb()->UrbHeader.Status, k.usbd);
        EXPECT_FALSE(t.completion.done);
    }
    {
        // An OUT packet whose Length disagrees with its offsets.
        IsoTransfer t(data, std::vector<ULONG>(8, 24), false);
        t.r().StartFrame = now + 2;
        // The offsets still space packets 24 bytes apart, so a Length of 20 contradicts them.
        t.r().IsoPacket[3].Length = 20;
        EXPECT_EQ(bus.hc.SubmitUrb(t.urb(), nullptr), STATUS_INVALID_PARAMETER);
    }

    // A transfer whose frames have passed: every packet late, the transfer fails.
    IsoTransfer late(data, std::vector<ULONG>(16, 24), false);
    // Sixteen packets are two frames. Starting ten frames back, both frames have passed, so every
    // packet is late.
    late.r().StartFrame = now - 10;
    ASSERT_EQ(bus.hc.SubmitUrb(late.urb(), late.completion.Callback()), STATUS_PENDING);
    // Half late: the second millisecond is still ahead.
    IsoTransfer half(data, std::vector<ULONG>(16, 24), false);
    // Starting at the current frame, the first frame's eight packets are late and the second
    // frame's eight go out. The transfer succeeds with ErrorCount 8.
    half.r().StartFrame = now;
    ASSERT_EQ(bus.hc.SubmitUrb(half.urb(), half.completion.Callback()), STATUS_PENDING);

    // Feedback transfers ASAP follow each other on their pipe.
    IsoTransfer fb1(feedback, {4, 4, 4, 4, 4}, true, USBD_START_ISO_TRANSFER_ASAP);
    IsoTransfer fb2(feedback, {4, 4, 4, 4, 4}, true, USBD_START_ISO_TRANSFER_ASAP);
    ASSERT_EQ(bus.hc.SubmitUrb(fb1.urb(), fb1.completion.Callback()), STATUS_PENDING);
    ASSERT_EQ(bus.hc.SubmitUrb(fb2.urb(), fb2.completion.Callback()), STATUS_PENDING);
    // fb1 takes five feedback packets, one per frame, from now + 1, so fb2 continues at now + 6.
    EXPECT_EQ(fb1.r().StartFrame, now + 1);
    EXPECT_EQ(fb2.r().StartFrame, now + 6);

    // Twelve frames reach past fb2's last frame at now + 10.
    bus.hc.Advance(12);
    ASSERT_TRUE(late.completion.done);
    EXPECT_EQ(late.completion.status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(late.urb()->UrbHeader.Status, USBD_STATUS_ISOCH_REQUEST_FAILED);
    EXPECT_EQ(late.r().ErrorCount, 16u);
    EXPECT_EQ(late.r().IsoPacket[0].Status, USBD_STATUS_ISO_NOT_ACCESSED_LATE);
    ASSERT_TRUE(half.completion.done);
    EXPECT_EQ(half.completion.status, STATUS_SUCCESS);
    EXPECT_EQ(half.r().ErrorCount, 8u);
    EXPECT_EQ(half.r().IsoPacket[7].Status, USBD_STATUS_ISO_NOT_ACCESSED_LATE);
    EXPECT_EQ(half.r().IsoPacket[8].Status, USBD_STATUS_SUCCESS);

    // Feedback values of a 48 kHz high-speed device, one per millisecond, in 16.16.
    ASSERT_TRUE(fb2.completion.done);
    for (ULONG i = 0; i < 5; i++) {
        EXPECT_EQ(fb2.r().IsoPacket[i].Length, 4u);
        uint32_t value;
        std::memcpy(&value, fb2.buffer.data() + 4 * i, 4);
        // 0x00060000 is 6.0 in 16.16: 48000 samples per second over 8000 microframes.
        EXPECT_EQ(value, 0x00060000u);
    }

    // After a pipe reset an ASAP transfer starts fresh.
    UrbStorage reset(sizeof(struct _URB_PIPE_REQUEST));
    // Resetting the pipe ends the ASAP chain, so fb3 starts at current + 1 instead of following
    // fb2.
    reset.get()->UrbHeader.Function = URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL;
    reset.get()->UrbHeader.Length = sizeof(struct _URB_PIPE_REQUEST);
    reset.get()->UrbPipeRequest.PipeHandle = feedback;
    ASSERT_EQ(bus.hc.SubmitUrb(reset.get(), nullptr), STATUS_SUCCESS);
    IsoTransfer fb3(feedback, {4}, true, USBD_START_ISO_TRANSFER_ASAP);
    ASSERT_EQ(bus.hc.SubmitUrb(fb3.urb(), nullptr), STATUS_PENDING);
    EXPECT_EQ(fb3.r().StartFrame, bus.hc.CurrentFrame() + 1);
    // Lets fb3 complete while its storage still exists at the end of the scope.
    bus.hc.Advance(2);
}

TEST_F(UsbBus, InterruptTransfersWaitForTheDeviceAndEndOnAbort)
{
    TestBus bus(fixtures::Uac1Headset());
    bus.Configure();
    const USBD_PIPE_HANDLE status = bus.pipes[0x83].PipeHandle;

    // Builds a two-byte IN read on the status pipe and submits it with the given completion.
    auto read = [&](UrbStorage &s, UCHAR *buffer, Completion &c) {
        UsbBuildInterruptOrBulkTransferRequest(s.get(), sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER),
                                               status, buffer, nullptr, 2,
                                               USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK,
                                               nullptr);
        return bus.hc.SubmitUrb(s.get(), c.Callback());
    };
    UrbStorage first(128);
    UCHAR word[2] = {};
    Completion firstDone;
    ASSERT_EQ(read(first, word, firstDone), STATUS_PENDING);
    // Fifty frames with no device change leave the read pending.
    bus.hc.Advance(50);
    EXPECT_FALSE(firstDone.done);
    // After the change, one frame delivers the status word: bit 7 pending, originator entity 2.
    bus.device->ChangeAndNotify(2, 2, 1, -5 * 256);
    bus.hc.Advance(1);
    ASSERT_TRUE(firstDone.done);
    EXPECT_EQ(firstDone.status, STATUS_SUCCESS);
    EXPECT_EQ(word[0], 0x80);
    EXPECT_EQ(word[1], 2);

    UrbStorage second(128);
    Completion secondDone;
    ASSERT_EQ(read(second, word, secondDone), STATUS_PENDING);
    UrbStorage abort(sizeof(struct _URB_PIPE_REQUEST));
    abort.get()->UrbHeader.Function = URB_FUNCTION_ABORT_PIPE;
    abort.get()->UrbHeader.Length = sizeof(struct _URB_PIPE_REQUEST);
    abort.get()->UrbPipeRequest.PipeHandle = status;
    // ABORT_PIPE completes the pending read before returning, with STATUS_CANCELLED and
    // USBD_STATUS_CANCELED.
    EXPECT_EQ(bus.hc.SubmitUrb(abort.get(), nullptr), STATUS_SUCCESS);
    ASSERT_TRUE(secondDone.done);
    EXPECT_EQ(secondDone.status, STATUS_CANCELLED);
    EXPECT_EQ(second.get()->UrbHeader.Status, USBD_STATUS_CANCELED);
}

TEST_F(UsbBus, RemovalFailsPendingAndNewTransfers)
{
    // Each removal status must come back as the status of both pending and new transfers.
    for (NTSTATUS removal : {STATUS_NO_SUCH_DEVICE, STATUS_DEVICE_NOT_CONNECTED}) {
        SCOPED_TRACE(removal);
        TestBus bus(fixtures::Uac1Headset());
        bus.Configure();
        ASSERT_EQ(bus.Select(1, 1, 1), STATUS_SUCCESS);
        IsoTransfer pending(bus.pipes[0x01].PipeHandle, std::vector<ULONG>(5, 192), false);
        pending.r().StartFrame = bus.hc.CurrentFrame() + 2;
        ASSERT_EQ(bus.hc.SubmitUrb(pending.urb(), pending.completion.Callback()), STATUS_PENDING);
        // The transfer covers frames current + 2 to current + 6, so after three frames it is still
        // pending.
        bus.hc.Advance(3);
        EXPECT_FALSE(pending.completion.done);

        // The unplug fails the pending transfer, and the completion is delivered by
        // DeliverCompletions.
        bus.hc.Unplug(removal);
        bus.hc.DeliverCompletions();
        ASSERT_TRUE(pending.completion.done);
        EXPECT_EQ(pending.completion.status, removal);
        EXPECT_EQ(pending.urb()->UrbHeader.Status, USBD_STATUS_DEVICE_GONE);

        IsoTransfer next(bus.pipes[0x01].PipeHandle, std::vector<ULONG>(5, 192), false);
        next.r().StartFrame = bus.hc.CurrentFrame() + 2;
        // A new submission fails synchronously with the removal status and never calls its
        // completion.
        EXPECT_EQ(bus.hc.SubmitUrb(next.urb(), next.completion.Callback()), removal);
        EXPECT_FALSE(next.completion.done);

        // Presetting 0xFFFF shows the call really wrote 0, meaning no port bits are set after
        // removal.
        ULONG bits = 0xFFFF;
        EXPECT_EQ(bus.hc.GetPortStatus(&bits), STATUS_SUCCESS);
        EXPECT_EQ(bits, 0u);
    }
}

// A long stream is counted, not logged: the transfers that completed with success count for
// their endpoint alone, a transfer the removal failed counts for none.
TEST_F(UsbBus, CompletedIsochronousTransfersAreCountedWithoutTheLog)
{
    TestBus bus(fixtures::Uac1Headset());
    bus.Configure();
    ASSERT_EQ(bus.Select(1, 1, 1), STATUS_SUCCESS);
    // Logging is turned off after the selection, so logged includes the configuration and
    // selection records and must not grow.
    bus.hc.Policy().logIsochronous = false;
    const size_t logged = bus.hc.Log().size();
    uint32_t start = bus.hc.CurrentFrame() + 2;
    for (int i = 0; i < 2; i++) {
        IsoTransfer t(bus.pipes[0x01].PipeHandle, std::vector<ULONG>(5, 192), false);
        t.r().StartFrame = start;
        start += 5;
        ASSERT_EQ(bus.hc.SubmitUrb(t.urb(), t.completion.Callback()), STATUS_PENDING);
        bus.hc.Advance(8);
        ASSERT_TRUE(t.completion.done);
        ASSERT_EQ(t.completion.status, STATUS_SUCCESS);
    }
    IsoTransfer failed(bus.pipes[0x01].PipeHandle, std::vector<ULONG>(5, 192), false);
    failed.r().StartFrame = bus.hc.CurrentFrame() + 2;
    ASSERT_EQ(bus.hc.SubmitUrb(failed.urb(), failed.completion.Callback()), STATUS_PENDING);
    bus.hc.Unplug(STATUS_NO_SUCH_DEVICE);
    bus.hc.DeliverCompletions();
    ASSERT_TRUE(failed.completion.done);

    // Only the two successful transfers count, and only for endpoint 0x01. The one failed by the
    // removal and the endpoints with no traffic count 0.
    EXPECT_EQ(bus.hc.CompletedIsochronousTransfers(0x01), 2u);
    EXPECT_EQ(bus.hc.CompletedIsochronousTransfers(0x81), 0u);
    EXPECT_EQ(bus.hc.CompletedIsochronousTransfers(0x02), 0u);
    EXPECT_EQ(bus.hc.Log().size(), logged);
}

// A bus and a device kept for a long run keep no records: every request is still served, the
// stream's bytes still counted and checked against the pattern.
TEST_F(UsbBus, WithoutRecordsEveryRequestIsStillServed)
{
    TestBus bus(fixtures::Uac1Headset());
    // Records are turned off before Configure, so even the selection leaves no log entries.
    bus.hc.Policy().logTransfers = false;
    bus.device->KeepLog(false);
    bus.device->KeepStreamData(false);
    bus.Configure();
    ASSERT_EQ(bus.Select(1, 1, 1), STATUS_SUCCESS);

    UrbStorage storage(sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST));
    UCHAR volume[2] = {0x00, 0xEC};
    ClassRequest(storage.get(), false, 0x01, 0x0201, 0x0200, volume, 2);
    ASSERT_EQ(bus.hc.SubmitUrb(storage.get(), nullptr), STATUS_SUCCESS);
    EXPECT_EQ(bus.device->Cell(2, 2, 1).cur, -20 * 256);

    IsoTransfer t(bus.pipes[0x01].PipeHandle, std::vector<ULONG>(5, 192), false);
    // The buffer is filled with the format's pattern from position 0, so the sink can check the
    // bytes without storing them.
    FillPattern(bus.device->Sink(0x01).Format(), 0, t.buffer.data(), t.buffer.size());
    t.r().StartFrame = bus.hc.CurrentFrame() + 2;
    ASSERT_EQ(bus.hc.SubmitUrb(t.urb(), t.completion.Callback()), STATUS_PENDING);
    bus.hc.Advance(8);
    ASSERT_TRUE(t.completion.done);
    EXPECT_EQ(t.completion.status, STATUS_SUCCESS);

    EXPECT_TRUE(bus.hc.Log().empty());
    EXPECT_TRUE(bus.device->Log().empty());
    const IsoSink &sink = bus.device->Sink(0x01);
    // Five packets of 192 bytes give 960 bytes counted, while Data and Packets stay empty.
    EXPECT_EQ(sink.BytesReceived(), 5u * 192);
    EXPECT_EQ(sink.PatternMismatches(), 0u);
    EXPECT_TRUE(sink.Data().empty());
    EXPECT_TRUE(sink.Packets().empty());
}

TEST_F(UsbBus, PortScriptResetAndCycle)
{
    TestBus bus(fixtures::Uac1Headset());
    bus.Configure();
    ASSERT_EQ(bus.Select(1, 1, 1), STATUS_SUCCESS);
    ULONG bits = 0;
    EXPECT_EQ(bus.hc.GetPortStatus(&bits), STATUS_SUCCESS);
    // A configured device reports its port as both enabled and connected.
    EXPECT_EQ(bits, ULONG(USBD_PORT_ENABLED | USBD_PORT_CONNECTED));

    // The script's entries answer successive calls in order: first a failure, then success with
    // only the connected bit.
    bus.hc.SetPortStatusScript({{STATUS_NO_SUCH_DEVICE, 0}, {STATUS_SUCCESS, USBD_PORT_CONNECTED}});
    EXPECT_EQ(bus.hc.GetPortStatus(&bits), STATUS_NO_SUCH_DEVICE);
    EXPECT_EQ(bus.hc.GetPortStatus(&bits), STATUS_SUCCESS);
    EXPECT_EQ(bits, ULONG(USBD_PORT_CONNECTED));

    // A reset with the status transfer pending: the transfer is cancelled, noted, and the
    // device keeps its configuration, so the pipes stay usable.
    UrbStorage read(128);
    UCHAR word[2];
    UsbBuildInterruptOrBulkTransferRequest(read.get(), 128, bus.pipes[0x83].PipeHandle, word, nullptr,
                                           2, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK,
                                           nullptr);
    Completion readDone;
    ASSERT_EQ(bus.hc.SubmitUrb(read.get(), readDone.Callback()), STATUS_PENDING);
    // Zeroing the cell makes the reset's restore of the power-on value visible.
    bus.device->Cell(2, 2, 1).cur = 0;
    // The reset cancels the pending status read and counts it. The device's values return to
    // power-on, but its configuration and alternate are kept.
    EXPECT_EQ(bus.hc.ResetPort(), STATUS_SUCCESS);
    EXPECT_EQ(readDone.status, STATUS_CANCELLED);
    EXPECT_EQ(bus.hc.TransfersPendingAtReset(), 1u);
    EXPECT_EQ(bus.device->Cell(2, 2, 1).cur, -10 * 256);   // power-on value
    EXPECT_EQ(bus.device->CurrentAlternate(1), 1);
    // The pipe handle from before the reset is still accepted.
    IsoTransfer after(bus.pipes[0x01].PipeHandle, {192}, false, USBD_START_ISO_TRANSFER_ASAP);
    EXPECT_EQ(bus.hc.SubmitUrb(after.urb(), nullptr), STATUS_PENDING);

    // Cycling detaches the device. DeliverCompletions then finishes the transfer still queued,
    // leaving nothing pending.
    EXPECT_EQ(bus.hc.CyclePort(), STATUS_SUCCESS);
    EXPECT_EQ(bus.hc.CycleCount(), 1u);
    EXPECT_FALSE(bus.hc.IsAttached());
    bus.hc.DeliverCompletions();
    EXPECT_EQ(bus.hc.PendingCount(), 0u);
}

TEST_F(UsbBus, QueueHookRunsOnlyForRequestsThatGoPending)
{
    TestBus bus(fixtures::Uac1Headset());
    bus.Configure();
    ASSERT_EQ(bus.Select(1, 1, 1), STATUS_SUCCESS);
    const USBD_PIPE_HANDLE pipe = bus.pipes[0x01].PipeHandle;
    int hooks = 0;

    // A synchronous failure never calls the hook.
    IsoTransfer bad(pipe, std::vector<ULONG>(5, 192), false);
    // 2000 frames ahead is beyond the 1024-frame window, so the submit fails synchronously and the
    // hook never runs.
    bad.r().StartFrame = bus.hc.CurrentFrame() + 2000;
    EXPECT_EQ(bus.hc.SubmitUrb(bad.urb(), bad.completion.Callback(), [&] { return ++hooks, true; }),
              STATUS_UNSUCCESSFUL);
    EXPECT_EQ(hooks, 0);

    // A request that goes pending calls it once, before it can complete.
    IsoTransfer good(pipe, std::vector<ULONG>(5, 192), false);
    good.r().StartFrame = bus.hc.CurrentFrame() + 2;
    // The hook returns true only while the completion has not run, so success shows it ran before
    // any completion.
    EXPECT_EQ(bus.hc.SubmitUrb(good.urb(), good.completion.Callback(),
                               [&] { return ++hooks, !good.completion.done; }),
              STATUS_PENDING);
    EXPECT_EQ(hooks, 1);
    bus.hc.Advance(8);
    EXPECT_EQ(good.completion.status, STATUS_SUCCESS);

    // A hook that refuses (the request was cancelled meanwhile): cancelled before SubmitUrb returns.
    IsoTransfer refused(pipe, std::vector<ULONG>(5, 192), false);
    refused.r().StartFrame = bus.hc.CurrentFrame() + 2;
    // A refusing hook still gets STATUS_PENDING, but the request is completed as cancelled before
    // SubmitUrb returns.
    EXPECT_EQ(bus.hc.SubmitUrb(refused.urb(), refused.completion.Callback(), [] { return false; }),
              STATUS_PENDING);
    EXPECT_TRUE(refused.completion.done);
    EXPECT_EQ(refused.completion.status, STATUS_CANCELLED);
    EXPECT_EQ(bus.hc.PendingCount(), 0u);
}

TEST_F(UsbBus, FeedbackTransfersLetTheHostFollowAFastDeviceClock)
{
    for (bool followFeedback : {false, true}) {
        SCOPED_TRACE(followFeedback ? "packets sized by feedback" : "nominal packets");
        // At full speed there is one packet per 1 ms frame, and feedback is three bytes of 10.14.
        // The device clock runs 300 ppm fast.
        TestBus bus(fixtures::Uac2Dac({.highSpeed = false}));
        bus.device->SetClockOffsetPpm(300);
        bus.Configure();
        ASSERT_EQ(bus.Select(1, 1, 2), STATUS_SUCCESS);   // 48 kHz, 16-bit stereo
        const USBD_PIPE_HANDLE data = bus.pipes[0x01].PipeHandle;
        const USBD_PIPE_HANDLE feedback = bus.pipes[0x81].PipeHandle;

        // Every millisecond: one feedback packet (ASAP) and one data packet of the frames the
        // latest feedback value calls for (10.14 samples per frame, accumulated).
        uint32_t value = 48u << 14, accumulator = 0, start = bus.hc.CurrentFrame() + 2;
        std::deque<std::unique_ptr<IsoTransfer>> inFlight;
        for (uint32_t ms = 0; ms < 1000; ms++) {
            auto fb = std::make_unique<IsoTransfer>(feedback, std::vector<ULONG>{3}, true,
                                                    USBD_START_ISO_TRANSFER_ASAP);
            IsoTransfer *fbRaw = fb.get();
            // The callback reads through fbRaw. The transfer is kept alive in inFlight until its
            // completion has run.
            ASSERT_EQ(bus.hc.SubmitUrb(fb->urb(), [&value, fbRaw](PURB, NTSTATUS s) {
                          if (NT_SUCCESS(s) && fbRaw->r().IsoPacket[0].Length == 3) {
                              const Bytes &b = fbRaw->buffer;
                              // The three feedback bytes are assembled little-endian into the
                              // 10.14 value.
                              value = uint32_t(b[0] | b[1] << 8 | b[2] << 16);
                          }
                      }),
                      STATUS_PENDING);
            // Fractional frames accumulate. If feedback said 48.0144, the fraction adds about 236
            // of 16384 per millisecond, so roughly every 70 ms one packet carries 49 frames.
            accumulator += followFeedback ? value : 48u << 14;
            ULONG frames = accumulator >> 14;
            accumulator &= 0x3FFF;
            // Four bytes per 16-bit stereo frame: 48 frames make a 192-byte packet.
            auto out = std::make_unique<IsoTransfer>(data, std::vector<ULONG>{frames * 4}, false);
            out->r().StartFrame = start++;
            ASSERT_EQ(bus.hc.SubmitUrb(out->urb(), out->completion.Callback()), STATUS_PENDING);
            inFlight.push_back(std::move(fb));
            inFlight.push_back(std::move(out));
            bus.hc.Advance(1);
            // Keeps the newest eight transfers, four milliseconds of pairs, which outlast the
            // two-frame lead of the pending ones.
            while (inFlight.size() > 8) {
                inFlight.pop_front();
            }
        }
        bus.hc.Advance(4);

        const IsoSink &sink = bus.device->Sink(0x01);
        ASSERT_EQ(sink.Packets().size(), 1000u);
        if (followFeedback) {
            EXPECT_LE(sink.FifoMax() - sink.FifoMin(), 2);
        } else {
            // Over the 1000 ms run, 300 ppm of 48000 Hz is 14.4 frames, so nominal packets let the
            // fill level drift by 14. Following feedback holds it within 2.
            EXPECT_EQ(sink.FifoMax() - sink.FifoMin(), 14);
        }
    }
}
