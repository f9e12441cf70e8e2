//
// The worker thread of the class 1.0 streams: recovery from failed transfers on a simulated
// device, and the end of the thread when the device goes away.
//
#include "TransferFixture.h"

#include <algorithm>

namespace {

namespace fx = usbsim::fixtures;

constexpr UCHAR kHeadsetRender = 1, kHeadsetCapture = 2;
constexpr UCHAR kRenderEndpoint = 0x01, kCaptureEndpoint = 0x82;

const char kFirstLine[] = "Error_ErrorOccur, m_StreamState = 2\n";

size_t CountLines(const std::vector<std::string> &lines, const std::string &line)
{
    return std::count(lines.begin(), lines.end(), line);
}

std::string StatusLine(NTSTATUS status)
{
    char text[64];
    snprintf(text, sizeof(text), "Error_ErrorOccur ntStatus = %x\n", (unsigned)status);
    return text;
}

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

// The frames of each packet of a render request, from its offsets.
std::vector<ULONG> PacketFrames(const IsoRequest &request, ULONG blockAlign)
{
    std::vector<ULONG> frames;
    for (size_t i = 0; i < request.packets.size(); i++) {
        ULONG end = i + 1 < request.packets.size() ? request.packets[i + 1].Offset : request.transferLength;
        frames.push_back((end - request.packets[i].Offset) / blockAlign);
    }
    return frames;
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
        RunFor(host::Milliseconds(400));

        std::vector<std::string> lines = DebugOutput();
        EXPECT_EQ(CountLines(lines, kFirstLine), 1u);
        EXPECT_EQ(CountLines(lines, StatusLine(STATUS_SUCCESS)), 1u);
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

    EXPECT_EQ(CountLines(DebugOutput(), kFirstLine), 2u);
    EXPECT_EQ(CountLines(DebugOutput(), StatusLine(STATUS_SUCCESS)), 2u);
    EXPECT_EQ(OwnerFormatMessages(client).size(), 3u);
    EXPECT_EQ(stream->ErrorFlag(), 0);
    EXPECT_EQ(stream->BusyCount(), 3u);
    EXPECT_EQ(Controller().CycleCount(), 0u);
}

//
// Capture: a request whose every packet failed is recovered, and the client's stream goes on.
//
TEST_F(RecoveryTest, FailedCaptureRequestRecovers)
{
    Start(fx::Uac1Headset());
    host::debug::ClearOutput();
    auto *stream = MakeStream<CaptureStream>(1, kHeadsetCapture, HeadsetCaptureFormats());
    Model().AddIsoFault(kCaptureEndpoint, {usbsim::IsoFault::Kind::PacketError, USBD_STATUS_CRC}, 30, 10);
    TestClient &client = NewClient("client");
    StartStreaming(stream, client, Pcm(1, 48000, 16), 10, 4);
    RunFor(host::Milliseconds(200));
    const size_t announced = OwnerFormatMessages(client).size();
    const size_t before = CountCodeBefore(client, CYCLIC_NOTIFY_CAPTURE_DATA, client.messages.size());
    RunFor(host::Milliseconds(200));

    EXPECT_EQ(CountLines(DebugOutput(), kFirstLine), 1u);
    EXPECT_EQ(CountLines(DebugOutput(), StatusLine(STATUS_SUCCESS)), 1u);
    EXPECT_EQ(announced, 2u);
    EXPECT_GT(CountCodeBefore(client, CYCLIC_NOTIFY_CAPTURE_DATA, client.messages.size()), before + 10);
    EXPECT_EQ(stream->ErrorFlag(), 0);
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
    usbsim::ControlMatch setIdle;
    setIdle.bmRequestType = 0x01;
    setIdle.bRequest = USB_REQUEST_SET_INTERFACE;
    setIdle.wValue = 0;
    setIdle.wIndex = kHeadsetRender;
    Model().AddControlFault(setIdle, usbsim::ControlFault::Stalled(), 1);
    TestClient &client = NewClient("client");
    StartStreaming(stream, client, Pcm(2, 48000, 16), 10, 3);
    RunFor(host::Milliseconds(300));

    EXPECT_EQ(CountLines(DebugOutput(), kFirstLine), 1u);
    EXPECT_EQ(Controller().CycleCount(), 1u);
    EXPECT_EQ(OwnerFormatMessages(client).size(), 1u);
    EXPECT_EQ(stream->State(), USB_STREAM_STATE_RUNNING);
    EXPECT_EQ(stream->Outstanding(), 0);
    EXPECT_EQ(stream->StopClient(client.Handle(), nullptr), STATUS_SUCCESS);
}

}  // namespace
