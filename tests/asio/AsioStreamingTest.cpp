//
// Streaming through the owner's mapped rings: the simulated ASIO host plays its ramp and records
// through a full-duplex class 1.0 device, from 64-bit and 32-bit processes.
//
#include "AsioTestDevice.h"

#include "asio/AsioIoctl.h"
#include "sim/asio/AsioHost.h"

#include <host/Clock.h>
#include <host/Pool.h>

#include <cstdlib>

namespace {

using usbaudio_sim::AsioHost;
using usbaudio_sim::AsioHostRing;
using usbaudio_sim::AsioPreferences;
using usbaudio_sim::AsioStreamRun;


usbsim::StreamFormat Stereo(uint8_t subframe, uint32_t rate = 48000)
{
    return {rate, uint32_t(2 * subframe), 2, subframe};
}

class AsioStreaming : public AsioTest {
protected:
    void StartDuplex(bool withDsd = false, uint16_t productId = 0x1001)
    {
        ASSERT_EQ(STATUS_SUCCESS, StartDevice(DuplexStreams(withDsd), DuplexDevice(productId)));
    }

    usbsim::IsoSink &RenderSink() { return m_session->Device().Sink(kDuplexRenderEndpoint); }
};

// One streaming case: the host's sample type and kind, its buffer, what the device's alternate
// setting carries.
struct DuplexCase {
    const char *name;
    ULONG sampleType;             // 0: DSD
    ULONG bufferFrames;
    ULONG milliseconds;           // per transfer, by the plan
    usbsim::StreamFormat wire;    // what the endpoints carry
    bool is32Bit;
};

void PrintTo(const DuplexCase &c, std::ostream *os) { *os << c.name; }

// Seconds of virtual time each case streams: a few in CI, minutes in the soak.
int64_t StreamSeconds() { return getenv("USBAUDIO_SOAK_FULL") ? 180 : 1; }

const DuplexCase kDuplexCases[] = {
    // The plan's floor: 1 ms transfers, two in flight, the render ring starting one transfer
    // before its end.
    {"Floor96Frames64", ASIO_ST_INT16_LSB, 96, 1, Stereo(2), false},
    {"Floor96Frames32", ASIO_ST_INT16_LSB, 96, 1, Stereo(2), true},
    // GetBufferSize's minimum at 48 kHz (4 ms): 1 ms transfers, three in flight.
    {"Minimum192Frames", ASIO_ST_INT16_LSB, 192, 1, Stereo(2), true},
    {"Int16Buffer480", ASIO_ST_INT16_LSB, 480, 2, Stereo(2), false},
    {"Int24Buffer480", ASIO_ST_INT24_LSB, 480, 2, Stereo(3), true},
    {"Int32Buffer768", ASIO_ST_INT32_LSB, 768, 4, Stereo(4), false},
    {"Int32Lsb24Buffer2400", ASIO_ST_INT32_LSB24, 2400, 5, Stereo(4), true},
    // Two 64-bit DSD channels at 2.8224 MHz: 16 bytes a frame at 44.1 kHz, as four 32-bit
    // channels on the wire.
    {"Dsd64", 0, 2048, 5, {44100, 16, 4, 4}, false},
};

class AsioDuplex : public AsioStreaming, public ::testing::WithParamInterface<DuplexCase> {};

TEST_P(AsioDuplex, HostRampAndDeviceCountArriveBitExact)
{
    const DuplexCase &c = GetParam();
    bool dsd = c.sampleType == 0;
    std::vector<AsioEngineSetup> engines = DuplexStreams(dsd);
    if (dsd) {
        engines.pop_back();  // the capture stream has no one-bit format
    }
    ASSERT_EQ(STATUS_SUCCESS, StartDevice(engines, DuplexDevice()));

    AsioHost host("asiohost.exe", c.is32Bit);
    ASSERT_EQ(STATUS_SUCCESS, host.Open());
    AsioPreferences preferences;
    preferences.formatKind = dsd ? ASIO_FORMAT_KIND_DSD : ASIO_FORMAT_KIND_PCM;
    preferences.sampleRate = dsd ? 2822400 : 48000;
    ASSERT_EQ(STATUS_SUCCESS, host.Negotiate(preferences));
    if (!dsd && c.sampleType != host.Result().currentSampleType) {
        // A new type is committed when the client opens again.
        ULONG type = c.sampleType;
        ASSERT_EQ(STATUS_SUCCESS, host.Control(IOCTL_ASIO_SET_SAMPLE_TYPE, &type, sizeof(type), 0));
        ASSERT_EQ(STATUS_SUCCESS, host.Reset());
        ASSERT_EQ(c.sampleType, host.Result().currentSampleType);
    }

    std::vector<std::pair<ULONG, ULONG>> channels = {{0, 0}, {0, 1}};
    if (!dsd) {
        channels.insert(channels.end(), {{1, 0}, {1, 1}});
    }
    ASSERT_EQ(STATUS_SUCCESS, host.CreateBuffers(channels, c.bufferFrames));
    ASSERT_EQ(dsd ? 1u : 2u, host.Rings().size());
    ASSERT_EQ(STATUS_SUCCESS, host.Start());

    host.KeepCapture(false);
    RenderSink().KeepData(true);
    ULONG periods = ULONG(StreamSeconds() * 1000 / c.milliseconds);
    AsioStreamRun run = host.Stream(periods, kPeriodTimeout, c.wire, c.wire);
    EXPECT_EQ(periods, run.periods);
    // One event per completed transfer of the clock stream, and none for the other stream's.
    EXPECT_EQ(periods, run.counterSteps);
    EXPECT_EQ(STATUS_SUCCESS, host.Stop());

    const AsioHostRing &render = host.Rings()[0];
    if (!dsd) {
        const AsioHostRing &capture = host.Rings()[1];
        EXPECT_TRUE(capture.clock);
        EXPECT_FALSE(render.clock);
        EXPECT_EQ(0u, capture.captureMismatches);
        EXPECT_EQ(uint64_t(periods) * c.milliseconds * 48 * c.wire.blockAlign, capture.written);
    }
    // After the first stretch the host wrote, every frame of its ramp reached the device in order.
    const std::vector<uint8_t> &data = RenderSink().Data();
    usbaudio_sim::AsioRampCheck ramp = usbaudio_sim::CheckRamp(data, c.wire, dsd ? 0x69 : 0, render.written);
    ASSERT_LT(ramp.start, data.size());
    uint64_t count = ramp.count;
    EXPECT_EQ(count, ramp.firstWrong);
    // All but the lead the host keeps over the driver arrived.
    EXPECT_GE(count + 3 * render.periodBytes, render.written);
    EXPECT_GE(count, uint64_t(periods - 2 * 10) * c.milliseconds * c.wire.blockAlign * c.wire.rate / 1000);

    EXPECT_EQ(STATUS_SUCCESS, host.DisposeBuffers());
}

// The first transfers a Start sends already take data from the render ring: they begin at the
// ring's start offset, and the next ones continue where they ended (positions are set up before
// the streams start, so none is moved and then reset). The ring holds frame numbers the host
// wrote once; nothing else writes it.
TEST_F(AsioStreaming, StartPlaysTheRingOnceFromItsStartOffset)
{
    struct StartCase {
        ULONG bufferFrames;
        ULONG transferMilliseconds;
    };
    // Four 2 ms transfers in flight from offset 0; two 1 ms transfers starting one before the end.
    const StartCase cases[] = {{480, 2}, {96, 1}};
    StartDuplex();
    for (const StartCase &c : cases) {
        SCOPED_TRACE(c.bufferFrames);
        AsioHost host("asiohost.exe", false);
        ASSERT_EQ(STATUS_SUCCESS, host.Open());
        AsioPreferences preferences;
        preferences.sampleRate = 48000;
        ASSERT_EQ(STATUS_SUCCESS, host.Negotiate(preferences));
        ASSERT_EQ(STATUS_SUCCESS, host.CreateBuffers({{0, 0}, {0, 1}}, c.bufferFrames));
        const AsioHostRing &render = host.Rings()[0];
        ASSERT_FALSE(render.input);

        // Frame f of the ring carries the number f + 1 in both channels.
        const ULONG frames = render.dataBytes / 4;
        ASSERT_LT(frames, 0xFFFFu);
        uint8_t *ring = render.base + 40;
        for (ULONG frame = 0; frame < frames; frame++) {
            const uint16_t number = uint16_t(frame + 1);
            memcpy(ring + 4 * frame, &number, 2);
            memcpy(ring + 4 * frame + 2, &number, 2);
        }

        RenderSink().KeepData(true);
        ASSERT_EQ(STATUS_SUCCESS, host.Start());
        // Less than one trip round the ring.
        host::clock::RunFor(host::Milliseconds(frames / 48 / 2));
        EXPECT_EQ(STATUS_SUCCESS, host.Stop());

        const std::vector<uint8_t> &data = RenderSink().Data();
        ASSERT_GE(data.size(), 4u * 48 * 4 * c.transferMilliseconds);
        ULONG expected = render.startOffset / 4;
        for (size_t offset = 0; offset + 4 <= data.size(); offset += 4) {
            uint16_t left, right;
            memcpy(&left, &data[offset], 2);
            memcpy(&right, &data[offset + 2], 2);
            ASSERT_EQ(expected + 1, left) << "frame " << offset / 4 << " of the device";
            ASSERT_EQ(expected + 1, right) << "frame " << offset / 4 << " of the device";
            expected = (expected + 1) % frames;
        }
        EXPECT_EQ(STATUS_SUCCESS, host.DisposeBuffers());
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, AsioDuplex, ::testing::ValuesIn(kDuplexCases),
                         [](const ::testing::TestParamInfo<DuplexCase> &info) { return std::string(info.param.name); });

} // namespace
