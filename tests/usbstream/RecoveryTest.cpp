//
// The worker thread of the class 1.0 streams: recovery from failed transfers on a simulated
// device, and the end of the thread when the device goes away.
//
#include "TransferFixture.h"

#include "support/FakeAudioFunction.h"

#include <host/Threads.h>

#include <algorithm>

namespace {

namespace fx = usbsim::fixtures;



// Indexes of the client's format messages that announce a (new) start of the owner's stream.
std::vector<size_t> OwnerFormatMessages(const TestClient &client)
{
    std::vector<size_t> at;
    for (size_t i = 0; i < client.messages.size(); i++) {
        const CyclicControlMessage &m = client.messages[i];
        if (m.Code == CYCLIC_NOTIFY_FORMAT && (m.Data.Format.MillisecondsPerTransfer & CYCLIC_FORMAT_OWNER_CHANGED)) {
            at.push_back(i);
        }
    }
    return at;
}

size_t CountCodeBefore(const TestClient &client, ULONG code, size_t end)
{
    size_t n = 0;
    for (size_t i = 0; i < end && i < client.messages.size(); i++) {
        n += client.messages[i].Code == code;
    }
    return n;
}

// The first request of the sequence a recovery started: the first whose start frame does not
// follow its predecessor's.
size_t FirstRestartedRequest(const std::vector<IsoRequest> &requests, ULONG milliseconds)
{
    for (size_t i = 1; i < requests.size(); i++) {
        if (requests[i].startFrame != requests[i - 1].startFrame + milliseconds) {
            return i;
        }
    }
    return requests.size();
}

// The counter pattern of the format from byte `from` on, without the bytes [cut, cut + length).
std::vector<uint8_t> PatternLess(const usbsim::StreamFormat &format, size_t size, uint64_t cut, uint64_t length,
                                 uint64_t from = 0)
{
    std::vector<uint8_t> bytes;
    for (uint64_t i = from; bytes.size() < size; i++) {
        if (i < cut || i >= cut + length) {
            bytes.push_back(usbsim::PatternByte(format, i));
        }
    }
    return bytes;
}

// A capture client that keeps what it receives in segments, a new one at each announcement of a
// (new) start of the owner's stream.
struct SegmentCapturer {
    std::vector<std::vector<uint8_t>> segments;
    void operator()(PCyclicControlMessage message)
    {
        if (message->Code == CYCLIC_NOTIFY_FORMAT &&
            (message->Data.Format.MillisecondsPerTransfer & CYCLIC_FORMAT_OWNER_CHANGED)) {
            segments.emplace_back();
        } else if (message->Code == CYCLIC_NOTIFY_CAPTURE_DATA && !segments.empty()) {
            const auto *bytes = static_cast<const uint8_t *>(message->Data.Buffer.Buffer);
            segments.back().insert(segments.back().end(), bytes, bytes + message->Data.Buffer.Length);
        }
    }
};

usbsim::ControlMatch SetInterface(UCHAR interfaceNumber, USHORT alternate)
{
    usbsim::ControlMatch match;
    match.bmRequestType = 0x01;
    match.bRequest = USB_REQUEST_SET_INTERFACE;
    match.wValue = alternate;
    match.wIndex = interfaceNumber;
    return match;
}

usbsim::ControlMatch SetRate(UCHAR endpoint)
{
    usbsim::ControlMatch match;
    match.bmRequestType = 0x22;
    match.bRequest = USB_AUDIO_REQUEST_SET_CUR;
    match.wValue = 0x0100;
    match.wIndex = endpoint;
    return match;
}

class RecoveryTest : public TransferTest {};

//
// One failed OUT packet, whatever the device's error: one pair of lines, the queue drains, the
// port is looked at but neither reset nor cycled, at least 100 ms pass with nothing at the
// device, alternate setting 0 and the owner's again, the owner told before the first new fill,
// a new gap-free sequence two frames ahead of the bus with packet sizing started afresh.
//
TEST_F(RecoveryTest, FailedRenderPacketRecoversOnce)
{
    for (USBD_STATUS error : {USBD_STATUS_CRC, USBD_STATUS_BABBLE_DETECTED, USBD_STATUS_XACT_ERROR,
                              USBD_STATUS_STALL_PID}) {
        SCOPED_TRACE(error);
        Start(fx::Uac1Headset());
        host::debug::ClearOutput();
        auto *stream = MakeStream<RenderStream>(0, kHeadsetRender, HeadsetRenderFormats());
        // The 13th packet: inside the fourth transfer, after the first top-ups.
        Model().AddIsoFault(kRenderEndpoint, {usbsim::IsoFault::Kind::PacketError, error}, 13, 1);
        TestClient &client = NewClient("client");
        PatternRenderer renderer{SimFormat(Pcm(2, 44100, 16))};
        client.handler = std::ref(renderer);
        StartStreaming(stream, client, Pcm(2, 44100, 16), 4, 3);
        const size_t selectsBefore = UrbsOf(URB_FUNCTION_SELECT_INTERFACE).size();
        // Inside the pause: the old sequence has drained. The device's sink starts again with
        // the alternate setting, so what it has received so far is taken now.
        RunFor(host::Milliseconds(100));
        ASSERT_EQ(stream->Outstanding(), 0);
        const std::vector<uint8_t> before = Model().Sink(kRenderEndpoint).Data();
        RunFor(host::Milliseconds(300));

        std::vector<std::string> lines = DebugOutput();
        EXPECT_EQ(CountLines(lines, kRecoveryFirstLine), 1u);
        EXPECT_EQ(CountLines(lines, RecoveryStatusLine(STATUS_SUCCESS)), 1u);
        EXPECT_EQ(Controller().ResetCount(), 0u);
        EXPECT_EQ(Controller().CycleCount(), 0u);
        EXPECT_EQ(stream->State(), USB_STREAM_STATE_RUNNING);
        EXPECT_EQ(stream->ErrorFlag(), 0);
        EXPECT_FALSE(stream->DeviceGone());

        std::vector<IsoRequest> requests = IsoRequests();
        const size_t restart = FirstRestartedRequest(requests, 4);
        ASSERT_LT(restart + 10, requests.size());
        // The failed request is the fourth; the two queued behind it drain without successors.
        EXPECT_EQ(restart, 6u);
        std::vector<host::usb::UrbRecord> isoRecords = UrbsOf(URB_FUNCTION_ISOCH_TRANSFER);
        std::vector<host::usb::UrbRecord> selects = UrbsOf(URB_FUNCTION_SELECT_INTERFACE);
        ASSERT_EQ(selects.size(), selectsBefore + 2);
        const host::usb::UrbRecord &zero = selects[selectsBefore];
        const host::usb::UrbRecord &again = selects[selectsBefore + 1];
        EXPECT_EQ(zero.urb[FIELD_OFFSET(struct _URB_SELECT_INTERFACE, Interface) +
                           FIELD_OFFSET(USBD_INTERFACE_INFORMATION, AlternateSetting)], 0);
        EXPECT_EQ(again.urb[FIELD_OFFSET(struct _URB_SELECT_INTERFACE, Interface) +
                            FIELD_OFFSET(USBD_INTERFACE_INFORMATION, AlternateSetting)], 1);
        // The failure completes at the end of its transfer; 100 ms pass after that.
        EXPECT_GE(zero.frame, requests[3].startFrame + 4 + 100);
        EXPECT_GE(isoRecords[restart].frame, again.frame);
        EXPECT_EQ(requests[restart].startFrame, isoRecords[restart].frame + 2);
        for (size_t i = restart + 1; i < requests.size(); i++) {
            EXPECT_EQ(requests[i].startFrame, requests[i - 1].startFrame + 4) << i;
        }

        // Sizing afresh: nine packets of 44 frames, then 45.
        std::vector<ULONG> frames;
        for (size_t i = restart; i < restart + 3; i++) {
            std::vector<ULONG> f = PacketFrames(requests[i], 4);
            frames.insert(frames.end(), f.begin(), f.end());
        }
        EXPECT_EQ(frames, (std::vector<ULONG>{44, 44, 44, 44, 44, 44, 44, 44, 44, 45, 44, 44}));

        // The device's stream is the client's pattern less the failed packet's frames: nothing
        // sent twice, nothing else missing.
        uint64_t failedAt = 0;
        for (size_t i = 0; i < 3; i++) {
            failedAt += requests[i].transferLength;
        }
        failedAt += requests[3].packets[1].Offset;
        const uint64_t failedLength = PacketFrames(requests[3], 4)[1] * 4;
        uint64_t drained = 0;
        for (size_t i = 0; i < restart; i++) {
            drained += requests[i].transferLength;
        }
        EXPECT_EQ(before.size(), drained - failedLength);
        std::vector<uint8_t> device = before;
        const usbsim::Bytes &after = Model().Sink(kRenderEndpoint).Data();
        device.insert(device.end(), after.begin(), after.end());
        ASSERT_GT(after.size(), 200u * 176u);
        EXPECT_LE(device.size() + failedLength, renderer.bytes);
        EXPECT_TRUE(device == PatternLess(renderer.format, device.size(), failedAt, failedLength));

        // The start's announcement and the recovery's; every fill before the second went to the
        // old sequence.
        std::vector<size_t> announcements = OwnerFormatMessages(client);
        ASSERT_EQ(announcements.size(), 2u);
        EXPECT_EQ(client.messages[announcements[1]].Data.Format.TransfersInFlight, 3u);
        EXPECT_EQ(CountCodeBefore(client, CYCLIC_NOTIFY_RENDER_FILL, announcements[1]), restart);

        ReleaseStreams();
        Unplug();
    }
}

//
// Two completions of the render pipe run at once on two processors: the second, a good one,
// overtakes the first after each of the first's spin-lock releases in turn, whichever of the run's
// transfers failed. The good one resubmits at once and may take the failed transfer's slot for
// it; the failure is recovered all the same.
//
TEST_F(RecoveryTest, AFailedTransferOvertakenByAGoodCompletionIsStillRecovered)
{
    for (uint32_t failed = 1; failed <= 4; failed++) {
        for (uint32_t release = 1; release <= 6; release++) {
            SCOPED_TRACE(testing::Message() << "transfer " << failed << ", overtaken after release " << release);
            Start(fx::Uac1Headset());
            host::debug::ClearOutput();
            Controller().Policy().concurrentCompletions = true;
            Controller().Policy().overtakeAfterRelease = release;
            auto *stream = MakeStream<RenderStream>(0, kHeadsetRender, HeadsetRenderFormats());
            // The second packet of that transfer of four.
            Model().AddIsoFault(kRenderEndpoint, {usbsim::IsoFault::Kind::PacketError, USBD_STATUS_XACT_ERROR},
                                4 * (failed - 1) + 1, 1);
            TestClient &client = NewClient("client");
            PatternRenderer renderer{SimFormat(Pcm(2, 44100, 16))};
            client.handler = std::ref(renderer);
            StartStreaming(stream, client, Pcm(2, 44100, 16), 4, 3);
            RunFor(host::Milliseconds(400));

            EXPECT_EQ(CountLines(DebugOutput(), kRecoveryFirstLine), 1u);
            EXPECT_EQ(CountLines(DebugOutput(), RecoveryStatusLine(STATUS_SUCCESS)), 1u);
            EXPECT_EQ(stream->State(), USB_STREAM_STATE_RUNNING);
            EXPECT_EQ(stream->ErrorFlag(), 0);
            EXPECT_EQ(OwnerFormatMessages(client).size(), 2u);

            ReleaseStreams();
            Unplug();
        }
    }
}

//
// Several failures before the worker runs wake it once; a failure of the restarted sequence's
// first transfer recovers a second time.
//
TEST_F(RecoveryTest, FailureBurstsRecoverOncePerSequence)
{
    Start(fx::Uac1Headset());
    host::debug::ClearOutput();
    auto *stream = MakeStream<RenderStream>(0, kHeadsetRender, HeadsetRenderFormats());
    for (uint32_t packet : {0u, 10u, 20u}) {   // one packet of each queued transfer
        Model().AddIsoFault(kRenderEndpoint, {usbsim::IsoFault::Kind::PacketError, USBD_STATUS_XACT_ERROR}, packet, 1);
    }
    // The first transfer of the restarted sequence: its every packet dropped.
    Model().AddIsoFault(kRenderEndpoint, {usbsim::IsoFault::Kind::Drop, 0}, 30, 10);
    TestClient &client = NewClient("client");
    StartStreaming(stream, client, Pcm(2, 48000, 16), 10, 3);
    RunFor(host::Milliseconds(600));

    EXPECT_EQ(CountLines(DebugOutput(), kRecoveryFirstLine), 2u);
    EXPECT_EQ(CountLines(DebugOutput(), RecoveryStatusLine(STATUS_SUCCESS)), 2u);
    EXPECT_EQ(OwnerFormatMessages(client).size(), 3u);
    EXPECT_EQ(stream->ErrorFlag(), 0);
    EXPECT_EQ(stream->BusyCount(), 3u);
    EXPECT_EQ(Controller().CycleCount(), 0u);
}

//
// Capture: a request whose every packet failed is recovered. Before the recovery's announcement
// the client has the device's pattern less that request's frames; after it, the device's new
// stream from its start.
//
TEST_F(RecoveryTest, FailedCaptureRequestRecovers)
{
    Start(fx::Uac1Headset());
    host::debug::ClearOutput();
    auto *stream = MakeStream<CaptureStream>(1, kHeadsetCapture, HeadsetCaptureFormats());
    Model().AddIsoFault(kCaptureEndpoint, {usbsim::IsoFault::Kind::PacketError, USBD_STATUS_CRC}, 30, 10);
    TestClient &client = NewClient("client");
    SegmentCapturer capturer;
    client.handler = std::ref(capturer);
    StartStreaming(stream, client, Pcm(1, 48000, 16), 10, 4);
    RunFor(host::Milliseconds(400));

    EXPECT_EQ(CountLines(DebugOutput(), kRecoveryFirstLine), 1u);
    EXPECT_EQ(CountLines(DebugOutput(), RecoveryStatusLine(STATUS_SUCCESS)), 1u);
    EXPECT_EQ(stream->ErrorFlag(), 0);
    ASSERT_EQ(capturer.segments.size(), 2u);
    const usbsim::StreamFormat format = SimFormat(Pcm(1, 48000, 16));
    const std::vector<uint8_t> &first = capturer.segments[0], &second = capturer.segments[1];
    // The three requests queued behind the failed one drained with their data.
    EXPECT_EQ(first.size(), (30u + 30u) * 96u);
    EXPECT_TRUE(first == PatternLess(format, first.size(), 30 * 96, 10 * 96));
    ASSERT_GT(second.size(), 150u * 96u);
    EXPECT_TRUE(second == PatternLess(format, second.size(), 0, 0));
}

//
// Capture: a packet error inside an otherwise good request is no failure of the stream. The
// packet adds nothing to the ring, not even silence.
//
TEST_F(RecoveryTest, CapturePacketErrorInsideAGoodRequestCostsOnlyItsFrames)
{
    for (USBD_STATUS error : {USBD_STATUS_CRC, USBD_STATUS_BABBLE_DETECTED}) {
        SCOPED_TRACE(error);
        Start(fx::Uac1Headset());
        host::debug::ClearOutput();
        auto *stream = MakeStream<CaptureStream>(1, kHeadsetCapture, HeadsetCaptureFormats());
        Model().AddIsoFault(kCaptureEndpoint, {usbsim::IsoFault::Kind::PacketError, error}, 25, 1);
        TestClient &client = NewClient("client");
        SegmentCapturer capturer;
        client.handler = std::ref(capturer);
        StartStreaming(stream, client, Pcm(1, 48000, 16), 10, 4);
        RunFor(host::Milliseconds(300));

        EXPECT_TRUE(DebugOutput().empty());
        EXPECT_EQ(stream->ErrorFlag(), 0);
        ASSERT_EQ(capturer.segments.size(), 1u);
        const std::vector<uint8_t> &data = capturer.segments[0];
        ASSERT_GT(data.size(), 250u * 96u);
        EXPECT_EQ(data.size() % 96, 0u);
        EXPECT_TRUE(data == PatternLess(SimFormat(Pcm(1, 48000, 16)), data.size(), 25 * 96, 96));

        ReleaseStreams();
        Unplug();
    }
}

//
// The restart fails: the owner has been told, the port is cycled once and nothing more is
// queued; the client can still stop, detach and unregister. A render stream ignores a stalled
// sampling-frequency request and restarts; a capture stream fails on it.
//
TEST_F(RecoveryTest, AFailedRestartCyclesThePort)
{
    struct Case {
        const char *name;
        bool capture;
        std::function<void(host::usb::HostController &, usbsim::SimUacDevice &, RenderStream *)> fault;
        size_t selects;         // after the failure: alternate setting 0, then the restart's
        bool restarts;
    } const cases[] = {
        {"render: bandwidth refused for the owner's setting", false,
         [](host::usb::HostController &bus, usbsim::SimUacDevice &, RenderStream *) { bus.RefuseBandwidth(kHeadsetRender, 1); }, 2, false},
        {"capture: bandwidth refused for the owner's setting", true,
         [](host::usb::HostController &bus, usbsim::SimUacDevice &, RenderStream *) { bus.RefuseBandwidth(kHeadsetCapture, 1); }, 2, false},
        {"capture: the sampling-frequency request stalls", true,
         [](host::usb::HostController &, usbsim::SimUacDevice &device, RenderStream *) {
             device.AddControlFault(SetRate(kCaptureEndpoint), usbsim::ControlFault::Stalled(), 1);
         },
         2, false},
        {"render: the owner's format no longer offered", false,
         [](host::usb::HostController &, usbsim::SimUacDevice &, RenderStream *s) { s->WithdrawFormat(Pcm(2, 48000, 16)); }, 1, false},
        {"render: the sampling-frequency request stalls", false,
         [](host::usb::HostController &, usbsim::SimUacDevice &device, RenderStream *) {
             device.AddControlFault(SetRate(kRenderEndpoint), usbsim::ControlFault::Stalled(), 1);
         },
         2, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Start(fx::Uac1Headset());
        host::debug::ClearOutput();
        TestClient &client = NewClient("client");
        CUsbAudioStream *stream;
        RenderStream *view;
        if (c.capture) {
            auto *s = MakeStream<CaptureStream>(1, kHeadsetCapture, HeadsetCaptureFormats());
            Model().AddIsoFault(kCaptureEndpoint, {usbsim::IsoFault::Kind::PacketError, USBD_STATUS_CRC}, 20, 10);
            StartStreaming(s, client, Pcm(1, 48000, 16), 10, 3);
            stream = s;
        } else {
            auto *s = MakeStream<RenderStream>(0, kHeadsetRender, HeadsetRenderFormats());
            Model().AddIsoFault(kRenderEndpoint, {usbsim::IsoFault::Kind::PacketError, USBD_STATUS_XACT_ERROR}, 20, 1);
            StartStreaming(s, client, Pcm(2, 48000, 16), 10, 3);
            stream = s;
        }
        view = static_cast<RenderStream *>(stream);
        // The start's own requests are done: the fault meets the restart's.
        c.fault(Controller(), Model(), view);
        const size_t selects = UrbsOf(URB_FUNCTION_SELECT_INTERFACE).size();
        RunFor(host::Milliseconds(150));
        const size_t requests = IsoRequests().size();
        RunFor(host::Milliseconds(250));

        std::vector<std::string> lines = DebugOutput();
        EXPECT_EQ(CountLines(lines, kRecoveryFirstLine), 1u);
        EXPECT_EQ(CountLines(lines, RecoveryStatusLine(STATUS_SUCCESS)), c.restarts ? 1u : 0u);
        EXPECT_EQ(lines.size(), 2u);
        EXPECT_EQ(OwnerFormatMessages(client).size(), 2u);
        EXPECT_EQ(Controller().CycleCount(), c.restarts ? 0u : 1u);
        EXPECT_EQ(UrbsOf(URB_FUNCTION_SELECT_INTERFACE).size(), selects + c.selects);
        EXPECT_EQ(view->State(), USB_STREAM_STATE_RUNNING);
        if (c.restarts) {
            EXPECT_GT(IsoRequests().size(), requests + 20);
            EXPECT_EQ(view->BusyCount(), 3u);
        } else {
            EXPECT_EQ(IsoRequests().size(), requests);
            EXPECT_EQ(view->Outstanding(), 0);
        }
        EXPECT_EQ(stream->StopClient(client.Handle(), nullptr), STATUS_SUCCESS);
        EXPECT_EQ(stream->DetachClient(client.Handle()), STATUS_SUCCESS);
        EXPECT_EQ(stream->UnregisterClient(client.Handle()), STATUS_SUCCESS);
        client.handle = nullptr;

        ReleaseStreams();
        Unplug();
    }
}

//
// The port check's scripts: a port that answers STATUS_NO_SUCH_DEVICE and then "connected" is
// reset once and the stream runs again; one that fails twice is cycled, the device counts as
// gone and the worker ends.
//
TEST_F(RecoveryTest, ThePortCheckResetsOrGivesUpOnThePort)
{
    const host::usb::PortResult kNoDevice{STATUS_NO_SUCH_DEVICE, 0};
    const host::usb::PortResult kConnected{STATUS_SUCCESS, USBD_PORT_ENABLED | USBD_PORT_CONNECTED};
    struct Case {
        const char *name;
        std::vector<host::usb::PortResult> script;
        uint32_t resets, cycles;
        NTSTATUS status;
    } const cases[] = {
        {"no such device, then connected", {kNoDevice, kConnected}, 1, 0, STATUS_SUCCESS},
        {"no such device twice", {kNoDevice, kNoDevice}, 0, 1, STATUS_DEVICE_NOT_CONNECTED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Start(fx::Uac1Headset());
        host::debug::ClearOutput();
        auto *stream = MakeStream<RenderStream>(0, kHeadsetRender, HeadsetRenderFormats());
        Model().AddIsoFault(kRenderEndpoint, {usbsim::IsoFault::Kind::PacketError, USBD_STATUS_CRC}, 15, 1);
        Controller().SetPortStatusScript(c.script);
        TestClient &client = NewClient("client");
        StartStreaming(stream, client, Pcm(2, 48000, 16), 10, 3);
        RunFor(host::Milliseconds(300));
        const size_t requests = IsoRequests().size();
        RunFor(host::Milliseconds(100));

        std::vector<std::string> lines = DebugOutput();
        EXPECT_EQ(CountLines(lines, kRecoveryFirstLine), 1u);
        EXPECT_EQ(CountLines(lines, RecoveryStatusLine(c.status)), 1u);
        EXPECT_EQ(Controller().ResetCount(), c.resets);
        EXPECT_EQ(Controller().CycleCount(), c.cycles);
        const bool gone = c.status == STATUS_DEVICE_NOT_CONNECTED;
        EXPECT_EQ(stream->DeviceGone(), gone);
        if (gone) {
            LARGE_INTEGER now;
            now.QuadPart = 0;
            EXPECT_EQ(KeWaitForSingleObject(stream->Thread(), Executive, KernelMode, FALSE, &now), STATUS_SUCCESS);
            EXPECT_EQ(IsoRequests().size(), requests);
            EXPECT_EQ(OwnerFormatMessages(client).size(), 1u);
        } else {
            EXPECT_GT(IsoRequests().size(), requests + 5);
            EXPECT_EQ(OwnerFormatMessages(client).size(), 2u);
            EXPECT_EQ(stream->BusyCount(), 3u);
        }

        ReleaseStreams();
        Unplug();
    }
}

//
// The reset path's power cycle runs on the worker's thread, inside the recovery, with the stream
// mutex held: a function that stops a thread of its own at D3 and starts one at D0 returns, and
// the recovery goes on. The verifier would report a wait on the worker itself as a hang.
//
TEST_F(RecoveryTest, ThePortResetsPowerCycleRunsOnTheWorker)
{
    Start(fx::Uac1Headset());
    host::debug::ClearOutput();
    FakeAudioFunction *function = FakeAudioFunction::Create();
    ASSERT_NE(function, nullptr);
    KEVENT stop;
    KeInitializeEvent(&stop, NotificationEvent, FALSE);
    auto startOwnThread = [&] {
        KeClearEvent(&stop);
        return Spawn("function status", [&] { KeWaitForSingleObject(&stop, Executive, KernelMode, FALSE, NULL); });
    };
    PKTHREAD ownThread = startOwnThread();
    std::vector<std::pair<DEVICE_POWER_STATE, PKTHREAD>> calls;
    function->On.PowerChangeState = [&](POWER_STATE state) {
        calls.emplace_back(state.DeviceState, KeGetCurrentThread());
        if (state.DeviceState == PowerDeviceD3) {
            KeSetEvent(&stop, IO_NO_INCREMENT, FALSE);
            Join(ownThread);
            ownThread = nullptr;
        } else {
            ownThread = startOwnThread();
        }
    };
    Device().SetFunction(nullptr, function, nullptr);

    auto *stream = MakeStream<RenderStream>(0, kHeadsetRender, HeadsetRenderFormats());
    Model().AddIsoFault(kRenderEndpoint, {usbsim::IsoFault::Kind::PacketError, USBD_STATUS_CRC}, 15, 1);
    Controller().SetPortStatusScript({{STATUS_NO_SUCH_DEVICE, 0}, {STATUS_SUCCESS, USBD_PORT_ENABLED | USBD_PORT_CONNECTED}});
    TestClient &client = NewClient("client");
    StartStreaming(stream, client, Pcm(2, 48000, 16), 10, 3);
    RunFor(host::Milliseconds(400));

    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], std::make_pair(PowerDeviceD3, stream->Thread()));
    EXPECT_EQ(calls[1], std::make_pair(PowerDeviceD0, stream->Thread()));
    EXPECT_EQ(Controller().ResetCount(), 1u);
    EXPECT_EQ(CountLines(DebugOutput(), RecoveryStatusLine(STATUS_SUCCESS)), 1u);
    EXPECT_EQ(OwnerFormatMessages(client).size(), 2u);
    EXPECT_EQ(stream->BusyCount(), 3u);

    ReleaseStreams();
    Device().SetFunction(nullptr, nullptr, nullptr);
    KeSetEvent(&stop, IO_NO_INCREMENT, FALSE);
    if (ownThread) {
        Join(ownThread);
    }
    function->Release();
}

//
// An unplug during the recovery's pause: the port check has passed, so the return to alternate
// setting 0 meets a device that is gone. Nothing reaches the bus any more, the client still
// stops, detaches and unregisters, and the stream goes at once.
//
TEST_F(RecoveryTest, AnUnplugDuringThePauseEndsTheRecovery)
{
    for (NTSTATUS removal : {STATUS_NO_SUCH_DEVICE, STATUS_DEVICE_NOT_CONNECTED}) {
        for (bool capture : {false, true}) {
            SCOPED_TRACE(std::string(capture ? "capture " : "render ") + std::to_string(removal));
            Start(fx::Uac1Headset());
            host::debug::ClearOutput();
            TestClient &client = NewClient("client");
            CUsbAudioStream *stream;
            if (capture) {
                auto *s = MakeStream<CaptureStream>(1, kHeadsetCapture, HeadsetCaptureFormats());
                Model().AddIsoFault(kCaptureEndpoint, {usbsim::IsoFault::Kind::PacketError, USBD_STATUS_CRC}, 10, 10);
                StartStreaming(s, client, Pcm(1, 48000, 16), 10, 3);
                stream = s;
            } else {
                auto *s = MakeStream<RenderStream>(0, kHeadsetRender, HeadsetRenderFormats());
                Model().AddIsoFault(kRenderEndpoint, {usbsim::IsoFault::Kind::PacketError, USBD_STATUS_CRC}, 10, 1);
                StartStreaming(s, client, Pcm(2, 48000, 16), 10, 3);
                stream = s;
            }
            auto *view = static_cast<RenderStream *>(stream);
            RunFor(host::Milliseconds(80));
            ASSERT_EQ(CountLines(DebugOutput(), kRecoveryFirstLine), 1u);
            ASSERT_EQ(DebugOutput().size(), 1u);
            ASSERT_EQ(view->Outstanding(), 0);
            const size_t urbs = Controller().Log().size();
            Controller().Unplug(removal);
            RunFor(host::Milliseconds(300));

            std::vector<std::string> lines = DebugOutput();
            ASSERT_EQ(lines.size(), 2u);
            EXPECT_NE(lines[1], RecoveryStatusLine(STATUS_SUCCESS));
            EXPECT_EQ(OwnerFormatMessages(client).size(), 1u);
            EXPECT_FALSE(Device().IsPresent());
            std::vector<host::usb::UrbRecord> log = Controller().Log();
            for (size_t i = urbs; i < log.size(); i++) {
                EXPECT_FALSE(NT_SUCCESS(log[i].status)) << "URB function " << log[i].function;
            }
            EXPECT_EQ(view->Outstanding(), 0);

            EXPECT_EQ(stream->StopClient(client.Handle(), nullptr), STATUS_SUCCESS);
            EXPECT_EQ(stream->DetachClient(client.Handle()), STATUS_SUCCESS);
            EXPECT_EQ(stream->UnregisterClient(client.Handle()), STATUS_SUCCESS);
            client.handle = nullptr;
            const host::Ticks before = host::clock::Now();
            ReleaseStreams();
            EXPECT_EQ(host::clock::Now(), before);

            Unplug();
        }
    }
}

//
// A failure flagged while a client holds the stream mutex to stop the stream: the worker's wake
// then finds the stream stopped and does nothing; the next start clears the flag and streams.
//
TEST_F(RecoveryTest, AStreamStoppedBeforeTheWorkerRecoversStartsAfresh)
{
    Start(fx::Uac1Headset());
    host::debug::ClearOutput();
    auto *stream = MakeStream<RenderStream>(0, kHeadsetRender, HeadsetRenderFormats());
    Model().AddIsoFault(kRenderEndpoint, {usbsim::IsoFault::Kind::PacketError, USBD_STATUS_XACT_ERROR}, 5, 1);
    TestClient &client = NewClient("client");
    StartStreaming(stream, client, Pcm(2, 48000, 16), 10, 3);

    stream->EngineLock().Lock();
    RunFor(host::Milliseconds(60));
    EXPECT_EQ(stream->ErrorFlag(), 2);
    EXPECT_EQ(stream->Outstanding(), 0);
    EXPECT_EQ(stream->StopClient(client.Handle(), nullptr), STATUS_SUCCESS);
    stream->EngineLock().Unlock();
    const size_t selects = UrbsOf(URB_FUNCTION_SELECT_INTERFACE).size();
    RunFor(host::Milliseconds(200));

    EXPECT_TRUE(DebugOutput().empty());
    EXPECT_EQ(UrbsOf(URB_FUNCTION_SELECT_INTERFACE).size(), selects);
    EXPECT_NE(stream->State(), USB_STREAM_STATE_RUNNING);

    ULONG ms = 0, frame = 0;
    ASSERT_EQ(Device().QueryBusFrame(&frame), STATUS_SUCCESS);
    const size_t before = IsoRequests().size();
    ASSERT_EQ(stream->StartClient(client.Handle(), frame + 2, &ms, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(stream->ErrorFlag(), 0);
    RunFor(host::Milliseconds(100));
    std::vector<IsoRequest> requests = IsoRequests();
    ASSERT_GT(requests.size(), before + 8);
    for (size_t i = before; i < requests.size(); i++) {
        EXPECT_EQ(requests[i].startFrame, frame + 2 + (i - before) * 10);
    }
    EXPECT_TRUE(DebugOutput().empty());
}

//
// A device that refuses alternate setting 0 is cycled: no announcement, no restart, the stream
// stays running with nothing queued and its client can still stop it.
//
TEST_F(RecoveryTest, RefusedIdleSettingCyclesThePort)
{
    Start(fx::Uac1Headset());
    host::debug::ClearOutput();
    auto *stream = MakeStream<RenderStream>(0, kHeadsetRender, HeadsetRenderFormats());
    Model().AddIsoFault(kRenderEndpoint, {usbsim::IsoFault::Kind::PacketError, USBD_STATUS_XACT_ERROR}, 5, 1);
    Model().AddControlFault(SetInterface(kHeadsetRender, 0), usbsim::ControlFault::Stalled(), 1);
    TestClient &client = NewClient("client");
    StartStreaming(stream, client, Pcm(2, 48000, 16), 10, 3);
    RunFor(host::Milliseconds(300));

    EXPECT_EQ(CountLines(DebugOutput(), kRecoveryFirstLine), 1u);
    EXPECT_EQ(Controller().CycleCount(), 1u);
    EXPECT_EQ(OwnerFormatMessages(client).size(), 1u);
    EXPECT_EQ(stream->State(), USB_STREAM_STATE_RUNNING);
    EXPECT_EQ(stream->Outstanding(), 0);
    EXPECT_EQ(stream->StopClient(client.Handle(), nullptr), STATUS_SUCCESS);
}

}  // namespace
