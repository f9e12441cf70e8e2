//
// The class 2.0 streams where devices and timing go wrong: feedback that would outgrow the data
// buffer, capture packets larger than the ring, a stop racing the feedback completions, and the
// render recovery (failed transfers, an unplug, a port reset that brings the device's clock back
// to its power-on rate, a failed pipe reset).
//
#include "Uac2StreamFixture.h"

#include <host/Pool.h>
#include <host/Threads.h>

#include <algorithm>
#include <cstring>

namespace {

namespace fx = usbsim::fixtures;
using usbsim::FeedbackSource;


size_t FormatMessages(const TestClient &client)
{
    return std::count_if(client.messages.begin(), client.messages.end(),
                         [](const CyclicControlMessage &m) { return m.Code == CYCLIC_NOTIFY_FORMAT; });
}

PVOID PipeHandleOf(const host::usb::UrbRecord &record)
{
    PVOID handle = nullptr;
    memcpy(&handle, record.urb.data() + FIELD_OFFSET(struct _URB_PIPE_REQUEST, PipeHandle), sizeof(handle));
    return handle;
}

const host::usb::PortResult kNoDevice{STATUS_NO_SUCH_DEVICE, 0};
const host::usb::PortResult kConnected{STATUS_SUCCESS, USBD_PORT_ENABLED | USBD_PORT_CONNECTED};

class Uac2RecoveryTest : public Uac2StreamTest {};

//
// Feedback up to 1000 Hz above 44.1 kHz at full speed: the packets never carry more than the 45
// frames the buffer holds, whether the value itself lies 1000 Hz above or the deviation rule
// doubles 500 Hz at 1 ms per transfer. (Under special pool each buffer sits on a guard page.)
//
TEST_F(Uac2RecoveryTest, FeedbackNeverOutgrowsTheDataBuffer)
{
    struct Case {
        const char *name;
        uint32_t hz;
        ULONG milliseconds;
        LONG measured;
    } const cases[] = {
        {"1000 Hz above", 45100, 5, 45100},
        {"500 Hz above at 1 ms, doubled", 44600, 1, 45100},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fx::Uac2DacOptions options;
        options.highSpeed = false;
        StartDac(options);
        Model().Feedback(kDacFeedbackEndpoint).Configure(FeedbackSource::Encoding::Sequence, 0,
                                                         {FeedbackValueFor(false, c.hz)});
        auto *stream = MakeUac2Stream<Uac2Render>(0, kDacRender, DacRenderFormats());
        TestClient &client = NewClient("client");
        PatternRenderer renderer(SimFormat(Pcm(2, 44100, 16)));
        client.handler = std::ref(renderer);
        StartStreaming(stream, client, Pcm(2, 44100, 16), c.milliseconds, 3);
        RunFor(host::Milliseconds(100));

        EXPECT_EQ(stream->GetMeasuredRate(), c.measured);
        std::vector<IsoRequest> data = DataRequests();
        ASSERT_GT(data.size(), 20u / c.milliseconds);
        ULONG full = 0;
        for (const IsoRequest &r : data) {
            for (ULONG f : PacketFrames(r, 4)) {
                EXPECT_LE(f, 45u);
                full += f == 45;
            }
        }
        // Once the feedback is in, every packet is as full as the buffer allows.
        EXPECT_GT(full, 60u);
        EXPECT_EQ(Model().Sink(kDacRenderEndpoint).PatternMismatches(), 0u);
        EXPECT_EQ(stream->ErrorFlag(), 0);
        Finish();
    }
}

//
// Capture: every byte a transfer brings goes to the clients at once, in order, partial frames
// and all. A device that fills every packet to its room at 8 kHz mono (a 640-byte ring, a
// 1940-byte transfer) gets nothing written or delivered past the ring, and no message carries
// more than the ring holds.
//
TEST_F(Uac2RecoveryTest, CaptureDeliversEveryByteAndStaysInsideTheRing)
{
    fx::Uac2DacOptions options;
    options.highSpeed = false;
    StartDac(options);
    auto *stream = MakeUac2Stream<Uac2Capture>(1, kDacCapture, DacCaptureFormats());
    TestClient &client = NewClient("client");
    PatternCapturer capturer(SimFormat(Pcm(1, 44100, 16)));
    client.handler = std::ref(capturer);
    // Packets cut at odd bytes: the clients get the partial frames as they come.
    Model().AddIsoFault(kDacCaptureEndpoint, {usbsim::IsoFault::Kind::Short, 0, 3}, 7, 5);
    StartStreaming(stream, client, Pcm(1, 44100, 16), 10, 3);
    RunFor(host::Milliseconds(200));
    EXPECT_EQ(capturer.mismatches, 0u);
    EXPECT_EQ(capturer.positionErrors, 0u);
    EXPECT_GT(capturer.bytes, 150u * 88);
    bool odd = false;
    for (const std::string &e : capturer.events) {
        odd = odd || (e[0] == '4' && std::stoul(e.substr(2)) % 2 == 1);
    }
    EXPECT_TRUE(odd);
    Finish();

    StartDac(options);
    Model().Clock(kDacClock).rates.push_back(8000);
    auto *small = MakeUac2Stream<Uac2Capture>(1, kDacCapture, DacCaptureFormats());
    TestClient &recorder = NewClient("recorder");
    Model().AddIsoFault(kDacCaptureEndpoint, {usbsim::IsoFault::Kind::Fill}, 0, -1);
    ULONG overruns = 0, longest = 0;
    recorder.handler = [&](PCyclicControlMessage m) {
        if (m->Code == CYCLIC_NOTIFY_CAPTURE_DATA) {
            const UCHAR *begin = static_cast<const UCHAR *>(m->Data.Buffer.Buffer);
            if (begin < small->Ring() || begin + m->Data.Buffer.Length > small->Ring() + small->RingSize()) {
                overruns++;
            }
        }
        if (m->Code == CYCLIC_NOTIFY_CAPTURE_DATA || m->Code == CYCLIC_NOTIFY_POSITION) {
            longest = std::max<ULONG>(longest, m->Code == CYCLIC_NOTIFY_POSITION ? m->Data.Position.Bytes
                                                                                 : m->Data.Buffer.Length);
        }
    };
    StartStreaming(small, recorder, Pcm(1, 8000, 16), 10, 3);
    ASSERT_EQ(small->RingSize(), 640u);
    RunFor(host::Milliseconds(200));
    EXPECT_EQ(overruns, 0u);
    EXPECT_EQ(longest, 640u);
    EXPECT_EQ(small->ErrorFlag(), 0);
}

//
// Start and stop, again and again, with the stop landing anywhere in the feedback's cycle: every
// transfer is back in its slot after each stop, and nothing is left in the pool at the end.
//
TEST_F(Uac2RecoveryTest, StopAndStartLeaveEveryTransferInItsSlot)
{
    StartDac();
    auto *stream = MakeUac2Stream<Uac2Render>(0, kDacRender, DacRenderFormats());
    TestClient &client = NewClient("client");
    ASSERT_EQ(Register(stream, client, CLIENT_PRIORITY_WAVE, Pcm(2, 48000, 16), 1, 10), STATUS_SUCCESS);
    ULONG ms = 0, frame = 0;
    ASSERT_EQ(stream->AttachClient(client.Handle(), &ms, &frame), STATUS_SUCCESS);
    for (int cycle = 0; cycle < 200; cycle++) {
        ASSERT_EQ(stream->StartClient(client.Handle(), stream->GetCurrentFrame() + 2, &ms, nullptr), STATUS_SUCCESS);
        RunFor(host::Microseconds(125 * (1 + cycle % 37)));
        ASSERT_EQ(stream->StopClient(client.Handle(), nullptr), STATUS_SUCCESS);
        ASSERT_EQ(stream->Outstanding(), 0);
        ASSERT_EQ(stream->BusyCount(), 0u);
        ASSERT_EQ(stream->TransfersAllocated(), ULONG(USB_STREAM_TRANSFER_SLOTS));
        ASSERT_EQ(stream->FeedbackTransfersAllocated(), ULONG(UAC2_FEEDBACK_SLOTS));
    }
    EXPECT_GT(FeedbackRequests().size(), 200u);
    EXPECT_EQ(stream->DetachClient(client.Handle()), STATUS_SUCCESS);
    EXPECT_EQ(host::pool::StatsOf(USB_STREAM_URB_TAG).liveBlocks, 0u);
}

//
// A failed feedback transfer: one recovery, without a pause, alternate setting 0 or an
// announcement. The data pipe is reset, then the feedback pipe; the transfers in flight start two
// frames ahead of the bus, each behind its feedback transfer; the measured rate is kept.
//
TEST_F(Uac2RecoveryTest, AFailedFeedbackTransferRecoversByPipeResets)
{
    StartDac();
    host::debug::ClearOutput();
    // Ten good values, then "not ready" for ever: a rate reset by the recovery would stay nominal.
    std::vector<uint32_t> values(10, FeedbackValueFor(true, 48050));
    values.push_back(0);
    Model().Feedback(kDacFeedbackEndpoint).Configure(FeedbackSource::Encoding::Sequence, 0, values);
    // The third feedback transfer fails in every packet.
    Model().AddIsoFault(kDacFeedbackEndpoint, {usbsim::IsoFault::Kind::PacketError, USBD_STATUS_CRC}, 10, 5);
    auto *stream = MakeUac2Stream<Uac2Render>(0, kDacRender, DacRenderFormats());
    TestClient &client = NewClient("client");
    StartStreaming(stream, client, Pcm(2, 48000, 16), 5, 4);
    const size_t selects = UrbsOf(URB_FUNCTION_SELECT_INTERFACE).size();
    RunFor(host::Milliseconds(200));

    std::vector<std::string> lines = DebugOutput();
    EXPECT_EQ(CountLines(lines, kRecoveryFirstLine), 1u);
    EXPECT_EQ(CountLines(lines, RecoveryStatusLine(STATUS_SUCCESS)), 1u);
    EXPECT_EQ(UrbsOf(URB_FUNCTION_SELECT_INTERFACE).size(), selects);
    EXPECT_EQ(FormatMessages(client), 1u);
    EXPECT_EQ(Controller().ResetCount(), 0u);
    EXPECT_EQ(stream->GetMeasuredRate(), 48050);
    EXPECT_EQ(stream->ErrorFlag(), 0);
    EXPECT_EQ(stream->BusyCount(), 4u);

    std::vector<host::usb::UrbRecord> resets = UrbsOf(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL);
    ASSERT_EQ(resets.size(), 2u);
    EXPECT_EQ(PipeHandleOf(resets[0]), stream->Pipe()->PipeHandle);
    EXPECT_EQ(PipeHandleOf(resets[1]), stream->Feedback()->PipeHandle);

    // The restarted sequence: its first data transfer two frames after the bus frame of its
    // submission, gap-free from there, each behind a feedback transfer.
    std::vector<host::usb::UrbRecord> log = Controller().Log();
    size_t resetAt = 0;
    for (size_t i = 0; i < log.size(); i++) {
        if (log[i].function == URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL) {
            resetAt = i;
        }
    }
    std::string after;
    std::vector<IsoRequest> all = IsoRequests();
    std::vector<host::usb::UrbRecord> isoRecords = UrbsOf(URB_FUNCTION_ISOCH_TRANSFER);
    size_t firstAfter = 0;
    for (size_t i = 0, iso = 0; i < log.size(); i++) {
        if (log[i].function != URB_FUNCTION_ISOCH_TRANSFER) {
            continue;
        }
        if (i > resetAt) {
            if (after.empty()) {
                firstAfter = iso;
            }
            after += all[iso].flags == 0 ? 'D' : 'F';
        }
        iso++;
    }
    ASSERT_GE(after.size(), 8u);
    EXPECT_EQ(after.substr(0, 8), "FDFDFDFD");
    const IsoRequest &firstData = all[firstAfter + 1];
    EXPECT_EQ(firstData.startFrame, isoRecords[firstAfter + 1].frame + 2);
    std::vector<IsoRequest> data = DataRequests();
    size_t restart = 0;
    for (size_t i = 0; i < data.size(); i++) {
        if (data[i].startFrame == firstData.startFrame) {
            restart = i;
        }
    }
    for (size_t i = restart + 1; i < data.size(); i++) {
        EXPECT_EQ(data[i].startFrame, data[i - 1].startFrame + 5) << i;
    }
}

//
// The device vanishes as the render recovery checks the port: the recovery ends with
// STATUS_DEVICE_NOT_CONNECTED without a pipe request, the worker ends, and the client can still
// stop, detach and unregister.
//
TEST_F(Uac2RecoveryTest, AnUnplugEndsTheRenderRecovery)
{
    for (bool unplug : {false, true}) {
        SCOPED_TRACE(unplug ? "unplugged" : "no such device twice");
        StartDac();
        host::debug::ClearOutput();
        auto *stream = MakeUac2Stream<Uac2Render>(0, kDacRender, DacRenderFormats());
        TestClient &client = NewClient("client");
        if (unplug) {
            StartStreaming(stream, client, Pcm(2, 48000, 16), 5, 3);
            RunFor(host::Milliseconds(30));
            Controller().Unplug(STATUS_DEVICE_NOT_CONNECTED);
        } else {
            Controller().SetPortStatusScript({kNoDevice, kNoDevice});
            // The third data transfer fails in every packet.
            Model().AddIsoFault(kDacRenderEndpoint, {usbsim::IsoFault::Kind::PacketError, USBD_STATUS_CRC}, 80, 40);
            StartStreaming(stream, client, Pcm(2, 48000, 16), 5, 3);
        }
        RunFor(host::Milliseconds(300));

        std::vector<std::string> lines = DebugOutput();
        EXPECT_EQ(CountLines(lines, kRecoveryFirstLine), 1u);
        EXPECT_EQ(CountLines(lines, RecoveryStatusLine(STATUS_DEVICE_NOT_CONNECTED)), 1u);
        EXPECT_TRUE(UrbsOf(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL).empty());
        EXPECT_TRUE(stream->DeviceGone());
        LARGE_INTEGER now;
        now.QuadPart = 0;
        EXPECT_EQ(KeWaitForSingleObject(stream->Thread(), Executive, KernelMode, FALSE, &now), STATUS_SUCCESS);
        EXPECT_EQ(stream->Outstanding(), 0);

        EXPECT_EQ(stream->StopClient(client.Handle(), nullptr), STATUS_SUCCESS);
        EXPECT_EQ(stream->DetachClient(client.Handle()), STATUS_SUCCESS);
        EXPECT_EQ(stream->UnregisterClient(client.Handle()), STATUS_SUCCESS);
        client.handle = nullptr;
        Finish();
    }
}

//
// The port check resets the port (no such device, then connected), which brings the device's
// clock back to its power-on 48 kHz: the stream's 44.1 kHz goes to the clock before its first new
// transfer, render and capture alike.
//
TEST_F(Uac2RecoveryTest, APortResetGetsTheClockSetAgain)
{
    for (bool capture : {false, true}) {
        SCOPED_TRACE(capture ? "capture" : "render");
        StartDac();
        host::debug::ClearOutput();
        Controller().SetPortStatusScript({kNoDevice, kConnected});
        TestClient &client = NewClient("client");
        CUsbAudioStream *stream;
        if (capture) {
            auto *s = MakeUac2Stream<Uac2Capture>(1, kDacCapture, DacCaptureFormats());
            Model().AddIsoFault(kDacCaptureEndpoint, {usbsim::IsoFault::Kind::PacketError, USBD_STATUS_CRC}, 80, 40);
            StartStreaming(s, client, Pcm(1, 44100, 16), 5, 3);
            stream = s;
        } else {
            auto *s = MakeUac2Stream<Uac2Render>(0, kDacRender, DacRenderFormats());
            Model().AddIsoFault(kDacRenderEndpoint, {usbsim::IsoFault::Kind::PacketError, USBD_STATUS_CRC}, 80, 40);
            StartStreaming(s, client, Pcm(2, 44100, 16), 5, 3);
            stream = s;
        }
        ASSERT_EQ(Model().Clock(kDacClock).cur, 44100u);
        Model().ClearLog();
        const size_t isoBefore = UrbsOf(URB_FUNCTION_ISOCH_TRANSFER).size();
        RunFor(host::Milliseconds(400));

        EXPECT_EQ(Controller().ResetCount(), 1u);
        EXPECT_EQ(CountLines(DebugOutput(), RecoveryStatusLine(STATUS_SUCCESS)), 1u);
        EXPECT_EQ(Model().Clock(kDacClock).cur, 44100u);
        // The bus restores the interface's setting after the port reset; then the recovery's own.
        EXPECT_EQ(Requests(capture ? kDacCapture : kDacRender),
                  capture ? (std::vector<std::string>{"alt 1", "alt 0", "clock 44 AC 00 00", "alt 1"})
                          : (std::vector<std::string>{"alt 1", "clock 44 AC 00 00"}));
        // The clock request went out before the restarted sequence's first transfer.
        std::vector<host::usb::UrbRecord> log = Controller().Log();
        size_t clockAt = log.size(), firstAfter = log.size(), iso = 0;
        for (size_t i = 0; i < log.size(); i++) {
            const host::usb::UrbRecord &r = log[i];
            if (r.setup && r.setup->bmRequestType == 0x21 && r.setup->wIndex == (kDacClock << 8) && clockAt == log.size()) {
                clockAt = i;
            }
            if (r.function == URB_FUNCTION_ISOCH_TRANSFER && iso++ >= isoBefore && clockAt < log.size() &&
                firstAfter == log.size()) {
                firstAfter = i;
            }
        }
        ASSERT_LT(clockAt, log.size());
        ASSERT_LT(firstAfter, log.size());
        size_t betweenIso = 0;
        for (size_t i = 0, n = 0; i < clockAt; i++) {
            if (log[i].function == URB_FUNCTION_ISOCH_TRANSFER && n++ >= isoBefore) {
                betweenIso++;
            }
        }
        // Only the drained sequence's submissions lie before the clock request.
        EXPECT_LE(betweenIso, 2u * 3);
        EXPECT_EQ(static_cast<Uac2Render *>(stream)->ErrorFlag(), 0);
        Finish();
    }
}

//
// A pipe reset that fails leaves the stream in state 2 with nothing queued; the feedback pipe is
// not reset after the data pipe's failure, and the client can still stop, detach and unregister.
//
TEST_F(Uac2RecoveryTest, AFailedPipeResetLeavesNothingQueued)
{
    StartDac();
    host::debug::ClearOutput();
    Controller().FailNextPipeReset(STATUS_UNSUCCESSFUL);
    auto *stream = MakeUac2Stream<Uac2Render>(0, kDacRender, DacRenderFormats());
    Model().AddIsoFault(kDacRenderEndpoint, {usbsim::IsoFault::Kind::PacketError, USBD_STATUS_CRC}, 80, 40);
    TestClient &client = NewClient("client");
    StartStreaming(stream, client, Pcm(2, 48000, 16), 5, 3);
    RunFor(host::Milliseconds(200));
    const size_t requests = IsoRequests().size();
    RunFor(host::Milliseconds(100));

    EXPECT_EQ(CountLines(DebugOutput(), RecoveryStatusLine(STATUS_UNSUCCESSFUL)), 1u);
    EXPECT_EQ(UrbsOf(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL).size(), 1u);
    EXPECT_EQ(IsoRequests().size(), requests);
    EXPECT_EQ(stream->State(), USB_STREAM_STATE_RUNNING);
    EXPECT_EQ(stream->Outstanding(), 0);
    EXPECT_EQ(stream->StopClient(client.Handle(), nullptr), STATUS_SUCCESS);
    EXPECT_EQ(stream->DetachClient(client.Handle()), STATUS_SUCCESS);
    EXPECT_EQ(stream->UnregisterClient(client.Handle()), STATUS_SUCCESS);
    client.handle = nullptr;
}

} // namespace
