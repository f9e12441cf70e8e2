//
// The wave filters of the driver started on the default headset, end to end: the simulated
// audio engine plays and records through the kernel-streaming stand-in while the simulated
// device receives and sends, as the command-line tool does.
//
// Each format row streams a short span here; the soak ("ctest -L soak", USBAUDIO_SOAK_FULL=1)
// streams minutes of virtual time.
//
#include <support/KernelTest.h>

#include "sim/asio/AsioHost.h"

#include "tools/PlayRecord.h"
#include "tools/Session.h"
#include "tools/StreamFault.h"
#include "tools/StreamComparison.h"
#include "tools/StreamEndpoints.h"

#include "sim/usb/Fixtures.h"
#include "usb/device/AsioStreamEntry.h"
#include "sim/ksclient/KsClient.h"

#include <host/Pool.h>
#include <host/PortCls.h>

#include <cstdlib>

namespace fx = usbsim::fixtures;
using usbaudio_sim::AudioClip;
using usbaudio_sim::PlayRecordResult;

namespace {

constexpr uint8_t kRenderEndpoint = 0x01;

#if defined(__SANITIZE_ADDRESS__)
constexpr double kShortSeconds = 0.3;
#else
constexpr double kShortSeconds = 1.0;
#endif
constexpr double kSoakSeconds = 180;

double StreamSeconds()
{
    const char *full = getenv("USBAUDIO_SOAK_FULL");
    return full && full[0] == '1' ? kSoakSeconds : kShortSeconds;
}

struct FormatRow {
    const char *name;
    bool headset44k24;       // the headset whose 24-bit alternate also runs at 44100 Hz
    ULONG rate;
    USHORT bits;
    bool loopback;           // the capture (48000 Hz) runs at the render rate
};

void PrintTo(const FormatRow &row, std::ostream *os)
{
    *os << row.name;
}

const FormatRow kFormatRows[] = {
    {"Pcm48k16", false, 48000, 16, true},
    {"Pcm44k16", false, 44100, 16, false},
    {"Pcm48k24", false, 48000, 24, true},
    {"Pcm44k24", true, 44100, 24, false},
};

class WaveEndToEndTest : public KernelTest {
protected:
    void TearDown() override
    {
        m_session.reset();
        EXPECT_EQ(host::pool::StatsOf(host::pool::Tag("CCST")).liveBlocks, 0u);
        EXPECT_EQ(host::portcls::LiveObjectCount(), 0u);
        KernelTest::TearDown();
    }

    usbaudio_sim::Session &Start(const usbsim::Fixture &fixture)
    {
        m_session = std::make_unique<usbaudio_sim::Session>(fixture);
        EXPECT_EQ(m_session->Run(), STATUS_SUCCESS);
        return *m_session;
    }

    std::unique_ptr<usbaudio_sim::Session> m_session;
};

class PlaysAndRecords : public WaveEndToEndTest, public ::testing::WithParamInterface<FormatRow> {};

// The device receives exactly the played PCM from its first byte, with silence only where the
// client ran dry (counted as underrun); the recording is exactly what the device sent; Notify
// comes once per completed transfer; where the rates agree, the device's loopback brings the
// played audio's first channel back bit-exactly after a fixed delay.
TEST_P(PlaysAndRecords, BitExactly)
{
    const FormatRow &row = GetParam();
    usbaudio_sim::Session &session = Start(row.headset44k24 ? fx::Uac1Headset44k24() : fx::Uac1Headset());
    usbaudio_sim::PlayRecordOptions options;
    options.play = usbaudio_sim::ToneClip(row.rate, 2, row.bits, StreamSeconds());
    PlayRecordResult r = usbaudio_sim::PlayAndRecord(session, options);
    std::string report = usbaudio_sim::FormatPlayRecord(r, "tone", "-");
    ASSERT_TRUE(r.ran) << report;

    const ULONGLONG frames = options.play.Frames();
    EXPECT_EQ(r.render.status, STATUS_SUCCESS) << report;
    EXPECT_EQ(r.render.clientFrames, frames);
    EXPECT_TRUE(r.render.comparison.Equal()) << report;
    EXPECT_GT(r.render.comparison.trailingFrames, 0u) << report;
    const host::portcls::PinCounters &counters = r.render.counters;
    EXPECT_GT(counters.underrunBytes, 0u);
    for (ULONGLONG played : counters.underrunsAt) {
        EXPECT_GE(played, frames * options.play.BlockAlign()) << "an underrun before the client ran dry";
    }
    EXPECT_GT(r.render.completedTransfers, 0u);
    EXPECT_EQ(counters.notifies, r.render.completedTransfers);

    EXPECT_EQ(r.capture.status, STATUS_SUCCESS) << report;
    EXPECT_TRUE(r.capture.comparison.Equal(true)) << report;
    EXPECT_GE(r.capture.clientFrames, ULONGLONG(StreamSeconds() * 48000)) << report;
    EXPECT_EQ(r.capture.counters.notifies, r.capture.completedTransfers);
    EXPECT_EQ(r.capture.counters.overrunBytes, 0u);

    ASSERT_EQ(r.loopback, row.loopback) << report;
    if (row.loopback) {
        ASSERT_TRUE(r.loopbackChecked) << report;
        EXPECT_TRUE(r.loopbackComparison.Equal()) << report;
        EXPECT_GE(r.loopbackComparison.expectedFrames, frames) << report;
        EXPECT_GE(r.loopbackDelayFrames, 0);
        RecordProperty("loopback_delay_frames", std::to_string(r.loopbackDelayFrames));
        printf("loopback delay: %lld frames\n", (long long)r.loopbackDelayFrames);
    }
    EXPECT_TRUE(usbaudio_sim::PlayRecordHolds(r)) << report;
}

INSTANTIATE_TEST_SUITE_P(Formats, PlaysAndRecords, ::testing::ValuesIn(kFormatRows),
                         [](const ::testing::TestParamInfo<FormatRow> &info) { return info.param.name; });

// A file in a format the render filter does not offer opens no pin; the report names the ranges.
TEST_F(WaveEndToEndTest, AFormatNotOfferedIsRefusedWithTheRangesOnOffer)
{
    usbaudio_sim::Session &session = Start(fx::Uac1Headset());
    for (AudioClip clip : {usbaudio_sim::ToneClip(44100, 2, 24, 0.1), usbaudio_sim::ToneClip(48000, 1, 16, 0.1),
                           usbaudio_sim::ToneClip(96000, 2, 16, 0.1)}) {
        usbaudio_sim::PlayRecordOptions options;
        options.play = clip;
        PlayRecordResult r = usbaudio_sim::PlayAndRecord(session, options);
        EXPECT_FALSE(r.ran) << clip.Describe();
        EXPECT_TRUE(r.formatRefused) << clip.Describe();
        std::string report = usbaudio_sim::FormatPlayRecord(r, "file", "-");
        EXPECT_NE(report.find("does not offer " + clip.Describe()), std::string::npos) << report;
        EXPECT_NE(report.find("offers exactly these formats:\n    2 channels, 16-bit: 44100, 48000 Hz\n"
                              "    2 channels, 24-bit: 48000 Hz\n"),
                  std::string::npos)
            << report;
    }
}

// A new format in STOP and PAUSE reallocates the cyclic buffer, and the port reads it again: the
// next run plays the new format bit-exactly from the new buffer. In RUN the change is refused.
TEST_F(WaveEndToEndTest, SetFormatReallocatesInStopAndPauseAndIsRefusedInRun)
{
    usbaudio_sim::Session &session = Start(fx::Uac1Headset());
    sim::ks::Client client;
    usbaudio_sim::OpenedPin opened = usbaudio_sim::OpenWavePin(client, KSCATEGORY_RENDER, usbaudio_sim::ToneClip(48000, 2, 16, 0), true);
    ASSERT_NE(opened.pin, nullptr) << opened.error;
    const sim::ks::Bytes setFormat =
        sim::ks::Property(KSPROPSETID_Connection, KSPROPERTY_CONNECTION_DATAFORMAT, KSPROPERTY_TYPE_SET);
    auto format = [&](ULONG rate, USHORT bits) {
        KSDATAFORMAT_WAVEFORMATEXTENSIBLE agreed;
        EXPECT_EQ(usbaudio_sim::IntersectFormat(client, opened.filter, usbaudio_sim::ToneClip(rate, 2, bits, 0), false,
                                                &agreed),
                  STATUS_SUCCESS);
        sim::ks::Bytes bytes(sizeof(agreed));
        memcpy(bytes.data(), &agreed, sizeof(agreed));
        return bytes;
    };
    auto bufferBytes = [&]() {
        KSAUDIO_POSITION position = {};
        EXPECT_EQ(client.GetPosition(opened.pin, &position), STATUS_SUCCESS);
        return position.WriteOffset - position.PlayOffset;
    };

    EXPECT_EQ(bufferBytes(), 9600u);
    EXPECT_EQ(client.Set(opened.pin, setFormat, format(48000, 24)).status, STATUS_SUCCESS);
    EXPECT_EQ(bufferBytes(), 14400u);
    ASSERT_EQ(client.SetState(opened.pin, KSSTATE_ACQUIRE), STATUS_SUCCESS);
    ASSERT_EQ(client.SetState(opened.pin, KSSTATE_PAUSE), STATUS_SUCCESS);
    EXPECT_EQ(client.Set(opened.pin, setFormat, format(44100, 16)).status, STATUS_SUCCESS);
    EXPECT_EQ(bufferBytes(), 8820u);
    ASSERT_EQ(client.SetState(opened.pin, KSSTATE_STOP), STATUS_SUCCESS);

    AudioClip tone = usbaudio_sim::ToneClip(44100, 2, 16, 0.3);
    sim::ks::DuplexOptions options;
    options.length = host::Milliseconds(300);
    options.onWake = [&](const sim::ks::DuplexProgress &progress) {
        if (progress.elapsed == host::Milliseconds(100)) {
            EXPECT_NE(client.Set(opened.pin, setFormat, format(48000, 16)).status, STATUS_SUCCESS);
        }
    };
    sim::ks::DuplexResult run = client.Duplex(opened.pin, tone.data, nullptr, nullptr, options);
    EXPECT_EQ(run.render.status, STATUS_SUCCESS);
    usbaudio_sim::StreamComparison played =
        usbaudio_sim::CompareStreams(tone.data, session.Device().Sink(kRenderEndpoint).Data(), tone.BlockAlign(), 2);
    EXPECT_TRUE(played.Equal()) << usbaudio_sim::DescribeComparison(played, 44100, false, "received", "played");
    EXPECT_EQ(session.Device().Sink(kRenderEndpoint).Format().rate, 44100u);
    EXPECT_EQ(client.Close(opened.pin), STATUS_SUCCESS);
    EXPECT_EQ(client.Close(opened.filter), STATUS_SUCCESS);
}

// The device unplugged and surprise-removed while both directions stream: the client's pins close
// with the removal, the run ends, and removal leaves no block of the stream and no PortCls object.
TEST_F(WaveEndToEndTest, SurpriseRemovalWhileStreamingLeavesNothing)
{
    usbaudio_sim::Session &session = Start(fx::Uac1Headset());
    usbaudio_sim::PlayRecordOptions options;
    options.play = usbaudio_sim::ToneClip(48000, 2, 16, 1.0);
    bool removed = false;
    options.atTime = [&](host::Ticks elapsed) {
        if (!removed && elapsed >= host::Milliseconds(250)) {
            removed = true;
            session.Port().Controller().Unplug();
            EXPECT_EQ(session.SurpriseRemove(), STATUS_SUCCESS);
        }
    };
    PlayRecordResult r = usbaudio_sim::PlayAndRecord(session, options);
    ASSERT_TRUE(removed);
    EXPECT_TRUE(r.ran);
    EXPECT_FALSE(NT_SUCCESS(r.render.status));
    EXPECT_LT(r.elapsed, host::Milliseconds(400));
    EXPECT_LT(r.render.deviceFrames, 48000u * 300 / 1000);
    session.Remove();
    EXPECT_EQ(host::pool::StatsOf(host::pool::Tag("CCST")).liveBlocks, 0u);
}

// A clip whose every frame is its own: frame k holds k + 1 in each 16-bit sample, so that where
// a frame of it reaches the device shows which frame it was.
AudioClip CountingClip(ULONG frames)
{
    AudioClip clip;
    clip.rate = 48000;
    clip.channels = 2;
    clip.bits = 16;
    for (ULONG k = 0; k < frames; k++) {
        const uint16_t value = uint16_t(k + 1);
        for (int channel = 0; channel < 2; channel++) {
            clip.data.push_back(uint8_t(value));
            clip.data.push_back(uint8_t(value >> 8));
        }
    }
    return clip;
}

// The clip frame a device frame holds (-1: none of the clip's).
long ClipFrameAt(const sim::ks::Bytes &received, size_t frame)
{
    const uint8_t *p = received.data() + frame * 4;
    const uint16_t left = uint16_t(p[0] | p[1] << 8), right = uint16_t(p[2] | p[3] << 8);
    return left != 0 && left == right ? long(left) - 1 : -1;
}

// An ASIO host takes the render stream over while the audio engine plays through the wave
// filter, and gives it back. Meanwhile the device plays the host's audio and none of the
// engine's, while the wave pin's position goes on at its own rate; afterwards the wave stream
// feeds the device the engine's audio again, in order, to the end of the clip. The host runs as
// its own thread would, serving each period event at the engine's next wake-up.
TEST_F(WaveEndToEndTest, AnAsioHostTakesTheRenderStreamOverAndGivesItBack)
{
    host::pool::SetSpecialTags({ASIO_BUFFER_TAG});  // the host maps the driver's buffers
    usbaudio_sim::Session &session = Start(fx::ChipQ0(std::make_pair(uint8_t(0x0E), uint8_t(0x00))));
    const usbsim::IsoSink &sink = session.Device().Sink(kRenderEndpoint);
    usbaudio_sim::PlayRecordOptions options;
    options.play = CountingClip(48000);
    options.record = false;

    const host::Ticks takeOver = host::Milliseconds(300), giveBack = host::Milliseconds(500);
    const usbsim::StreamFormat format{48000, 4, 2, 2};
    std::unique_ptr<usbaudio_sim::AsioHost> asio;
    std::vector<host::Ticks> wakeTimes;  // the elapsed time of each wake-up, as the positions are
    size_t tookOverAt = 0, gaveBackAt = 0;  // wake-ups counted from 1
    ULONG periods = 0;
    sim::ks::Bytes before, during;
    usbaudio_sim::AsioRampCheck ramp;
    options.atTime = [&](host::Ticks elapsed) {
        wakeTimes.push_back(elapsed);
        if (!asio && tookOverAt == 0 && elapsed >= takeOver) {
            tookOverAt = wakeTimes.size();
            before = sink.Data();
            asio = std::make_unique<usbaudio_sim::AsioHost>("asiohost.exe", false);
            ASSERT_EQ(asio->Open(), STATUS_SUCCESS);
            ASSERT_EQ(asio->Negotiate({}), STATUS_SUCCESS);
            const usbaudio_sim::AsioNegotiation &n = asio->Result();
            ASSERT_EQ(n.sampleRate, 48000u);
            std::vector<std::pair<ULONG, ULONG>> channels;
            for (const usbaudio_sim::AsioChannel &channel : n.channels) {
                if (!channel.input) {
                    channels.push_back({0u, ULONG(channel.channel)});
                }
            }
            ASSERT_EQ(asio->CreateBuffers(channels, n.bufferSizes[2]), STATUS_SUCCESS);
            ASSERT_EQ(asio->Start(), STATUS_SUCCESS);
        } else if (asio && elapsed < giveBack) {
            periods += asio->Stream(1, 0, format, format).periods;
        } else if (asio) {
            gaveBackAt = wakeTimes.size();
            during = sink.Data();
            ramp = usbaudio_sim::CheckRamp(during, format, 0, asio->Rings()[0].written);
            EXPECT_EQ(asio->Stop(), STATUS_SUCCESS);
            EXPECT_EQ(asio->DisposeBuffers(), STATUS_SUCCESS);
            asio.reset();
        }
    };
    PlayRecordResult r = usbaudio_sim::PlayAndRecord(session, options);
    ASSERT_TRUE(r.ran);
    ASSERT_NE(gaveBackAt, 0u);
    EXPECT_EQ(r.render.status, STATUS_SUCCESS);

    // The host's ramp reached the device whole, and none of the engine's frames did.
    EXPECT_GT(periods, 5u);
    EXPECT_GT(ramp.count, 0u);
    EXPECT_EQ(ramp.firstWrong, ramp.count);
    for (size_t f = 0; f < during.size() / 4; f++) {
        ASSERT_LT(ClipFrameAt(during, f), 0) << "an engine frame reached the device at frame " << f;
    }

    // While the host owned the stream, the wave pin's position went on at the stream's byte rate,
    // give or take a wake-up. (Each owner change restarts the wave stream's positions at the
    // buffer's start, which the port takes for a wrap, so the wake-ups at the changes jump.)
    ASSERT_LT(gaveBackAt, r.render.positions.size());
    const size_t from = tookOverAt, to = gaveBackAt - 1;
    const double moved = double(r.render.positions[to].PlayOffset - r.render.positions[from].PlayOffset);
    EXPECT_NEAR(moved, double(wakeTimes[to] - wakeTimes[from]) / host::Milliseconds(1) * 192, 192.0 * 10);

    // Before the takeover the device received the clip from its first frame, in order.
    for (size_t f = 0; f < before.size() / 4; f++) {
        ASSERT_EQ(ClipFrameAt(before, f), long(f));
    }
    // After it, the wave stream feeds the device the engine's frames again: once the first lap of
    // the cyclic buffer has played from its start (where older audio may still lie), in order and
    // without a gap to the clip's last frame.
    const sim::ks::Bytes &after = sink.Data();
    size_t first = 0, lastBreak = 0;
    long previous = -2;
    for (size_t f = 0; f < after.size() / 4; f++) {
        const long k = ClipFrameAt(after, f);
        if (k < 0) {
            continue;
        }
        if (previous == -2) {
            first = f;
        } else if (k != previous + 1 || (f > 0 && ClipFrameAt(after, f - 1) < 0)) {
            lastBreak = f;
        }
        previous = k;
    }
    ASSERT_NE(previous, -2) << "no frame of the engine's after the takeover";
    EXPECT_EQ(previous, 47999);
    EXPECT_LE(lastBreak, first + 2400 + 480);
    EXPECT_GT(ClipFrameAt(after, lastBreak), long(before.size() / 4));
}

// A capture packet the device sent empty stands for lost audio: the recording holds a packet's
// frames and one more of silence there (48 kHz at full speed: 49 frames), and what the device
// sent before and after it, whole.
TEST_F(WaveEndToEndTest, AnEmptyCapturePacketIsRecordedAsSilence)
{
    usbaudio_sim::Session &session = Start(fx::Uac1Headset());
    usbsim::SimUacDevice &device = session.Device();
    uint8_t outEp, inEp;
    usbaudio_sim::DataEndpoints(device, &outEp, &inEp);
    usbaudio_sim::PlayRecordOptions options;
    options.play = usbaudio_sim::ToneClip(48000, 2, 16, 0.5);
    options.loopback = false;  // the device sends its counting pattern
    uint32_t lostPacket = 0;
    options.atTime = [&](host::Ticks elapsed) {
        if (lostPacket == 0 && elapsed >= host::Milliseconds(200)) {
            lostPacket = device.IsoPacketCount(inEp) + 3;
            device.AddIsoFault(inEp, {usbsim::IsoFault::Kind::ZeroLength}, lostPacket, 1);
        }
    };
    PlayRecordResult r = usbaudio_sim::PlayAndRecord(session, options);
    ASSERT_TRUE(r.ran);
    ASSERT_EQ(device.FiredIsoFaults().size(), 1u);
    ASSERT_EQ(r.capture.pin.format.BlockAlign(), 2u);

    // Each packet carries a millisecond, 48 frames of 2 bytes.
    const sim::ks::Bytes &sent = device.Source(inEp).Data();
    const sim::ks::Bytes &recorded = r.recording;
    constexpr size_t kSilence = 49 * 2;
    const size_t at = size_t(lostPacket) * 48 * 2;
    ASSERT_GT(recorded.size(), at + kSilence + 48 * 2 * 10);
    sim::ks::Bytes expected(sent.begin(), sent.begin() + at);
    expected.insert(expected.end(), kSilence, 0);
    expected.insert(expected.end(), sent.begin() + at, sent.begin() + (recorded.size() - kSilence));
    EXPECT_TRUE(expected == recorded) << "the empty packet is not " << kSilence << " bytes of silence at byte " << at;
}

// The tool's injected faults, and what the report says the render stream did about each.
TEST_F(WaveEndToEndTest, TheToolsInjectedFaultsAreRecoveredFromOrStopTheStream)
{
    const struct {
        const char *fault;
        const char *says;
    } rows[] = {
        {"packet@0.3", "recovered after "},
        {"stall@0.3", "the recovery failed and the port was cycled"},
        {"bandwidth@0.3", "the recovery failed and the port was cycled"},
        {"unplug@0.3", "the stream stopped because the device is gone"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.fault);
        usbaudio_sim::StreamFault fault;
        ASSERT_TRUE(usbaudio_sim::ParseStreamFault(row.fault, &fault));
        usbaudio_sim::Session &session = Start(fx::Uac1Headset());
        usbaudio_sim::StreamFaultInjector injector(session, fault);
        usbaudio_sim::PlayRecordOptions options;
        options.play = usbaudio_sim::ToneClip(48000, 2, 16, 0.8);
        options.atTime = [&](host::Ticks elapsed) { injector.AtTime(elapsed); };
        PlayRecordResult r = usbaudio_sim::PlayAndRecord(session, options);
        std::string text = injector.Describe(r, options.play);
        EXPECT_NE(text.find(row.says), std::string::npos) << text;
        EXPECT_TRUE(injector.Expected()) << text;
        m_session.reset();
    }
    usbaudio_sim::StreamFault fault;
    EXPECT_FALSE(usbaudio_sim::ParseStreamFault("crc", &fault));
    EXPECT_FALSE(usbaudio_sim::ParseStreamFault("packet@", &fault));
    EXPECT_FALSE(usbaudio_sim::ParseStreamFault("packet@-1", &fault));
}

} // namespace
