//
// Long runs of the class 2.0 render stream against an asynchronous device in virtual time: the
// device plays from a FIFO at its own clock, whose offset steps at given times, and asks through
// its feedback endpoint for the rate it wants to be fed. The stream follows it: no underrun and no
// overrun after the device's start, every sample once and in order, one gap-free sequence, no
// failed transfer, and the measured rate takes each new rate within a few transfers.
//
// The spans of the table are run by the soak test ("ctest -L soak", USBAUDIO_SOAK_FULL=1); the
// ordinary run streams a short span of each row.
//
#include "Uac2StreamFixture.h"

#include <host/Pool.h>

#include <cmath>
#include <cstdlib>

namespace {

namespace fx = usbsim::fixtures;
using usbsim::FeedbackSource;

constexpr ULONG kDriftMilliseconds = 5, kDriftTransfers = 3;

#if defined(__SANITIZE_ADDRESS__)
constexpr int64_t kDriftSpanDivisor = 4;
#else
constexpr int64_t kDriftSpanDivisor = 1;
#endif

struct DriftRow {
    const char *name;
    bool highSpeed;
    WAVEFORMATEXTENSIBLE render;
    bool capture;                 // the DAC's 48 kHz capture runs beside the render stream
    int32_t ppm;
    int32_t stepPpm;              // the offset from half the span on (the same: no step)
    int64_t fullSeconds;          // device time of the soak
    int64_t shortSeconds;         // device time of the ordinary run
    // The device kind: FIFO-correcting feedback in the bus speed's format, unless given.
    FeedbackSource::Wire wire = FeedbackSource::Wire::BusSpeed;
    uint8_t feedbackPacketSize = 0;
    uint8_t feedbackInterval = 0;
    // A device whose true rate is this 16.16 value per microframe, which it reports as it is and
    // never corrects (0: none).
    uint32_t exactValue = 0;
};

void PrintTo(const DriftRow &row, std::ostream *os)
{
    *os << row.name;
}

const DriftRow kDriftRows[] = {
    {"HourHighSpeed48kWithCapture", true, Pcm(2, 48000, 16), true, 300, -300, 3600, 120},
    {"TenMinutesHighSpeed44k1In24Bits", true, Pcm24In32(2, 44100), false, -300, 300, 600, 60},
    {"TenMinutesFullSpeed44k1", false, Pcm(2, 44100, 16), false, 300, 300, 600, 60},
    // Devices whose feedback the stream must still follow.
    {"FullSpeedFourByteFeedback", false, Pcm(2, 48000, 16), false, 300, 300, 600, 10,
     FeedbackSource::Wire::FullSpeed16_16, 4},
    {"HighSpeedFeedbackEveryMicroframe", true, Pcm(2, 48000, 16), false, -300, -300, 600, 10,
     FeedbackSource::Wire::BusSpeed, 0, 1},
    {"ExactRateDeviceThatNeverCorrects", true, Pcm(2, 44100, 16), false, 0, 0, 3600, 60,
     FeedbackSource::Wire::BusSpeed, 0, 0, 0x58333},
};

bool FullDrift()
{
    const char *full = getenv("USBAUDIO_SOAK_FULL");
    return full && full[0] == '1';
}

class Uac2DriftTest : public Uac2StreamTest, public ::testing::WithParamInterface<DriftRow> {};

TEST_P(Uac2DriftTest, Row)
{
    const DriftRow &row = GetParam();
    fx::Uac2DacOptions options;
    options.highSpeed = row.highSpeed;
    options.feedbackPacketSize = row.feedbackPacketSize;
    options.feedbackInterval = row.feedbackInterval;
    StartDac(options);
    host::debug::ClearOutput();
    Controller().Policy().logIsochronous = false;

    const int64_t seconds = FullDrift() ? row.fullSeconds : std::max<int64_t>(row.shortSeconds / kDriftSpanDivisor, 4);
    const int64_t stepAt = seconds / 2;
    ULONG frame = 0;
    ASSERT_EQ(Device().QueryBusFrame(&frame), STATUS_SUCCESS);
    const uint64_t startMicroframe = uint64_t(frame) * 8;
    usbsim::ClockSchedule clock = row.exactValue ? usbsim::ClockSchedule::Exact16_16(row.exactValue)
                                                 : usbsim::ClockSchedule(row.ppm);
    if (row.stepPpm != row.ppm) {
        clock.Step(startMicroframe + uint64_t(stepAt) * 8000, row.stepPpm);
    }
    Model().SetClockSchedule(clock);
    usbsim::IsoSink &sink = Model().Sink(kDacRenderEndpoint);
    sink.KeepData(false);
    sink.PlayFromFifo(row.highSpeed ? 2000 : 4000, &Model().DeviceClock());
    FeedbackSource &feedback = Model().Feedback(kDacFeedbackEndpoint);
    feedback.SetWire(row.wire);
    if (row.exactValue) {
        feedback.Configure(FeedbackSource::Encoding::Sequence, 0, {row.exactValue});
    } else {
        feedback.Configure(FeedbackSource::Encoding::FifoCorrecting);
    }

    auto *render = MakeUac2Stream<Uac2Render>(0, kDacRender, DacRenderFormats());
    TestClient &player = NewClient("player");
    PatternRenderer renderer(SimFormat(row.render));
    player.handler = std::ref(renderer);
    player.keepMessages = false;
    StartStreaming(render, player, row.render, kDriftMilliseconds, kDriftTransfers);

    Uac2Capture *capture = nullptr;
    const WAVEFORMATEXTENSIBLE captureFormat = Pcm(1, 48000, 16);
    PatternCapturer capturer(SimFormat(captureFormat));
    capturer.keep = false;
    if (row.capture) {
        capture = MakeUac2Stream<Uac2Capture>(1, kDacCapture, DacCaptureFormats());
        TestClient &recorder = NewClient("recorder");
        recorder.handler = std::ref(capturer);
        recorder.keepMessages = false;
        StartStreaming(capture, recorder, captureFormat, kDriftMilliseconds, kDriftTransfers);
    }

    // The rate the device's clock runs at, as the stream measures it (whole Hz).
    auto deviceRate = [&](int32_t ppm) {
        return row.exactValue ? double(row.exactValue) * 8000 / 65536
                              : row.render.Format.nSamplesPerSec * (1 + ppm / 1e6);
    };
    const int64_t chunk = 2;
    for (int64_t done = 0; done < seconds; done += chunk) {
        RunFor(host::Seconds(std::min<int64_t>(chunk, seconds - done)));
        ASSERT_EQ(render->ErrorFlag(), 0) << "after " << done << " s";
        ASSERT_EQ(sink.PatternMismatches(), 0u) << "first at byte " << sink.FirstMismatch();
        ASSERT_EQ(sink.Underruns(), 0u) << "after " << done << " s";
        ASSERT_EQ(sink.Overruns(), 0u) << "after " << done << " s";
        ASSERT_EQ(capturer.mismatches, 0u) << "first at byte " << capturer.firstMismatch;
        if (done + chunk == stepAt && row.stepPpm != row.ppm) {
            // Just before the step the old rate; a few transfers after it the new one.
            EXPECT_NEAR(render->GetMeasuredRate(), deviceRate(row.ppm), 4.0);
            RunFor(host::Milliseconds(kDriftMilliseconds * 8));
            EXPECT_NEAR(render->GetMeasuredRate(), deviceRate(row.stepPpm), 4.0);
        }
    }
    EXPECT_NEAR(render->GetMeasuredRate(), deviceRate(row.stepPpm), 4.0);

    // Every sample the client wrote reached the device once and in order; only the transfers
    // still queued are missing.
    const ULONG blockAlign = row.render.Format.nBlockAlign;
    const uint64_t transferBytes = uint64_t(row.render.Format.nSamplesPerSec / 1000 + 1) * kDriftMilliseconds * blockAlign;
    EXPECT_TRUE(sink.Playing());
    EXPECT_EQ(sink.PatternMismatches(), 0u);
    EXPECT_LE(sink.BytesReceived(), renderer.bytes);
    EXPECT_GE(sink.BytesReceived() + kDriftTransfers * transferBytes, renderer.bytes);
    EXPECT_EQ(sink.Breaks(), 0u);
    EXPECT_EQ(sink.Oversized(), 0u);
    EXPECT_EQ(sink.PartialFrames(), 0u);
    EXPECT_EQ(render->ErrorFlag(), 0);
    EXPECT_EQ(render->BusyCount(), kDriftTransfers);
    EXPECT_TRUE(DebugOutput().empty());
    if (row.exactValue) {
        // Sized from the value with its fraction, the FIFO keeps its level within a frame.
        EXPECT_LE(sink.LevelMax() - sink.LevelMin(), 2) << sink.LevelMin() << " .. " << sink.LevelMax();
    }

    if (capture) {
        const usbsim::IsoSource &source = Model().Source(kDacCaptureEndpoint);
        const uint64_t produced = source.FramesDelivered() * captureFormat.Format.nBlockAlign;
        const uint64_t room = uint64_t(capture->FramesPerPacket()) * 8 * kDriftMilliseconds * captureFormat.Format.nBlockAlign;
        EXPECT_EQ(capturer.mismatches, 0u);
        EXPECT_EQ(capturer.positionErrors, 0u);
        EXPECT_LE(capturer.bytes, produced);
        EXPECT_GE(capturer.bytes + kDriftTransfers * room, produced);
        EXPECT_EQ(source.Breaks(), 0u);
        EXPECT_EQ(capture->ErrorFlag(), 0);
    }

    if (FullDrift()) {
        printf("%s: %llu packets, level %lld..%lld of %u, measured %ld\n", row.name,
               (unsigned long long)sink.PacketsReceived(), (long long)sink.LevelMin(), (long long)sink.LevelMax(),
               sink.FifoDepth(), (long)render->GetMeasuredRate());
    }
    // The stream stops, detaches and goes cleanly.
    ReleaseStreams();
    EXPECT_EQ(host::pool::StatsOf(USB_STREAM_URB_TAG).liveBlocks, 0u);
}

INSTANTIATE_TEST_SUITE_P(Rows, Uac2DriftTest, ::testing::ValuesIn(kDriftRows),
                         [](const ::testing::TestParamInfo<DriftRow> &info) { return std::string(info.param.name); });

} // namespace

namespace {

//
// A real class 2.0 device's descriptors (the Topping D50s: clock source 41, render interface 1
// with 32-bit stereo and a four-byte feedback endpoint every millisecond): the render stream
// follows a device clock 200 ppm fast without a fault, every sample in order.
//
TEST_F(Uac2StreamTest, RealDeviceFollowsItsClock)
{
    usbsim::Fixture fixture = usbsim::fixtures::Real("21-topping-d50s");
    auto base = fixture.configure;
    fixture.configure = [base](usbsim::SimUacDevice &d) {
        if (base) {
            base(d);
        }
        d.Clock(kDacClock).rates = {44100, 48000, 96000};
        d.Clock(kDacClock).cur = 44100;
    };
    StartDac(fixture);
    host::debug::ClearOutput();
    Controller().Policy().logIsochronous = false;
    Model().SetClockSchedule(usbsim::ClockSchedule(200));
    usbsim::IsoSink &sink = Model().Sink(kDacRenderEndpoint);
    sink.KeepData(false);
    sink.PlayFromFifo(2000, &Model().DeviceClock());
    Model().Feedback(kDacFeedbackEndpoint).Configure(usbsim::FeedbackSource::Encoding::FifoCorrecting);

    const WAVEFORMATEXTENSIBLE format = Pcm(2, 96000, 32);
    auto *render = MakeUac2Stream<Uac2Render>(0, 1, {{Pcm(2, 44100, 32), 1}, {Pcm(2, 48000, 32), 1}, {format, 1}});
    TestClient &player = NewClient("player");
    PatternRenderer renderer(SimFormat(format));
    player.handler = std::ref(renderer);
    player.keepMessages = false;
    StartStreaming(render, player, format, 5, 3);
    EXPECT_EQ(render->FeedbackPacketBytes(), 4u);
    EXPECT_EQ(render->FeedbackPackets(), 5u);
    RunFor(host::Seconds(10));

    EXPECT_TRUE(sink.Playing());
    EXPECT_EQ(sink.Underruns(), 0u);
    EXPECT_EQ(sink.Overruns(), 0u);
    EXPECT_EQ(sink.PatternMismatches(), 0u);
    EXPECT_EQ(sink.Breaks(), 0u);
    EXPECT_GT(sink.BytesReceived(), 9u * 96000 * 8);
    EXPECT_NEAR(render->GetMeasuredRate(), 96000 * 1.0002, 3.0);
    EXPECT_TRUE(DebugOutput().empty());
}

} // namespace
