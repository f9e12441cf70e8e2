//
// Long runs of streaming in virtual time against a device clock off the host's: every sample
// crosses exactly once and in order, the frames form one gap-free sequence, no transfer fails,
// and the device's FIFO moves by the clock's drift alone, so packet sizing adds no error of its
// own over hundreds of millions of frames.
//
// The spans of the table are run by the soak test ("ctest -L soak", USBAUDIO_SOAK_FULL=1); the
// ordinary run streams a short span of each row.
//
#include "TransferFixture.h"

#include <cmath>
#include <cstdlib>

namespace {

namespace fx = usbsim::fixtures;

constexpr ULONG kSoakMilliseconds = 10, kSoakTransfers = 3;

#if defined(__SANITIZE_ADDRESS__)
constexpr int64_t kSoakSpanDivisor = 8;
#else
constexpr int64_t kSoakSpanDivisor = 1;
#endif

struct SoakRow {
    const char *name;
    bool highSpeed;
    WAVEFORMATEXTENSIBLE render;
    bool capture;                 // the headset's mono capture runs beside the render stream
    int32_t ppm;
    int64_t fullSeconds;          // device time of the soak
    int64_t shortSeconds;         // device time of the ordinary run
};

void PrintTo(const SoakRow &row, std::ostream *os)
{
    *os << row.name;
}

const SoakRow kSoakRows[] = {
    {"HourFullSpeedRenderAndCapture", false, Pcm(2, 48000, 16), true, 300, 3600, 300},
    {"TenMinutesHighSpeedRender", true, Pcm(2, 44100, 16), false, -300, 600, 120},
};

bool FullSoak()
{
    const char *full = getenv("USBAUDIO_SOAK_FULL");
    return full && full[0] == '1';
}

class SoakTest : public TransferTest, public ::testing::WithParamInterface<SoakRow> {};

TEST_P(SoakTest, Row)
{
    const SoakRow &row = GetParam();
    fx::Uac1HeadsetOptions options;
    options.highSpeed = row.highSpeed;
    Start(fx::Uac1Headset(options));
    Controller().Policy().logIsochronous = false;
    Model().SetClockOffsetPpm(row.ppm);
    Model().Sink(kRenderEndpoint).KeepData(false);

    auto *render = MakeStream<RenderStream>(0, kHeadsetRender, HeadsetRenderFormats());
    TestClient &player = NewClient("player");
    PatternRenderer renderer(SimFormat(row.render));
    player.handler = std::ref(renderer);
    player.keepMessages = false;
    StartStreaming(render, player, row.render, kSoakMilliseconds, kSoakTransfers);

    CaptureStream *capture = nullptr;
    const WAVEFORMATEXTENSIBLE captureFormat = Pcm(1, 48000, 16);
    PatternCapturer capturer(SimFormat(captureFormat));
    capturer.keep = false;
    if (row.capture) {
        capture = MakeStream<CaptureStream>(1, kHeadsetCapture, HeadsetCaptureFormats());
        TestClient &recorder = NewClient("recorder");
        recorder.handler = std::ref(capturer);
        recorder.keepMessages = false;
        StartStreaming(capture, recorder, captureFormat, kSoakMilliseconds, kSoakTransfers);
    }

    const int64_t seconds = FullSoak() ? row.fullSeconds : row.shortSeconds / kSoakSpanDivisor;
    const usbsim::IsoSink &sink = Model().Sink(kRenderEndpoint);
    for (int64_t done = 0; done < seconds; done += 10) {
        RunFor(host::Seconds(std::min<int64_t>(10, seconds - done)));
        ASSERT_EQ(render->ErrorFlag(), 0) << "after " << done << " s";
        ASSERT_EQ(sink.PatternMismatches(), 0u) << "first at byte " << sink.FirstMismatch();
        ASSERT_EQ(capturer.mismatches, 0u) << "first at byte " << capturer.firstMismatch;
    }

    // Every sample the client wrote reached the device once and in order; only the transfers
    // still queued are missing.
    const ULONG blockAlign = row.render.Format.nBlockAlign;
    const uint64_t transferBytes = uint64_t(row.render.Format.nSamplesPerSec / 1000 + 1) * kSoakMilliseconds * blockAlign;
    EXPECT_EQ(sink.PatternMismatches(), 0u);
    EXPECT_LE(sink.BytesReceived(), renderer.bytes);
    EXPECT_GE(sink.BytesReceived() + kSoakTransfers * transferBytes, renderer.bytes);
    EXPECT_EQ(sink.Breaks(), 0u);
    EXPECT_EQ(sink.Oversized(), 0u);
    EXPECT_EQ(sink.PartialFrames(), 0u);
    const uint64_t packetsPerMs = row.highSpeed ? 8 : 1;
    EXPECT_GE(sink.PacketsReceived(), uint64_t(seconds) * 1000 * packetsPerMs - 2 * kSoakMilliseconds * packetsPerMs);
    EXPECT_EQ(render->ErrorFlag(), 0);
    EXPECT_EQ(render->BusyCount(), kSoakTransfers);

    // The device's FIFO moves by the drift of its clock over the frames sent, within the frame the
    // sink counts in.
    const double sent = double(sink.BytesReceived() / blockAlign);
    const double firstPacket = double(row.render.Format.nSamplesPerSec / (packetsPerMs * 1000));
    const double drift = double(sink.FifoFrames()) - firstPacket;
    EXPECT_NEAR(drift, -double(row.ppm) * sent / 1e6, 1.5) << "frames sent " << sent;

    if (capture) {
        const usbsim::IsoSource &source = Model().Source(kCaptureEndpoint);
        const uint64_t produced = source.FramesDelivered() * captureFormat.Format.nBlockAlign;
        const uint64_t room = uint64_t(capture->FramesPerPacket()) * kSoakMilliseconds * captureFormat.Format.nBlockAlign;
        EXPECT_EQ(capturer.mismatches, 0u);
        EXPECT_EQ(capturer.positionErrors, 0u);
        EXPECT_LE(capturer.bytes, produced);
        EXPECT_GE(capturer.bytes + kSoakTransfers * room, produced);
        EXPECT_EQ(source.Breaks(), 0u);
        EXPECT_EQ(capture->ErrorFlag(), 0);
        EXPECT_EQ(capture->BusyCount(), kSoakTransfers);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, SoakTest, ::testing::ValuesIn(kSoakRows),
                         [](const ::testing::TestParamInfo<SoakRow> &info) { return std::string(info.param.name); });

} // namespace
