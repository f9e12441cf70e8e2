//
// Isochronous streaming on the device side: the OUT sink, the IN source driven by the device
// clock, and the explicit feedback the device reports.
//
#include <sim/usb/DescriptorBuilder.h>
#include <sim/usb/Fixtures.h>

#include <gtest/gtest.h>

using namespace usbsim;

namespace {

// Puts the device in configuration 1, then picks the alternate setting of one interface. The
// configuration comes first because USB accepts SET_INTERFACE only on a configured device. A
// failed ASSERT here ends only this helper, so callers carry on after a failure.
void Select(SimUacDevice &d, uint8_t interfaceNumber, uint8_t alt)
{
    ASSERT_EQ(d.Control({0x00, USB_REQUEST_SET_CONFIGURATION, 1, 0, 0}, {}).outcome,
              ControlOutcome::Ack);
    ASSERT_EQ(d.Control({0x01, USB_REQUEST_SET_INTERFACE, alt, interfaceNumber, 0}, {}).outcome,
              ControlOutcome::Ack);
}

// A capture-only class 1.0 device: one stereo 16-bit alternate at the given rate.
host::usb::IsoInPacket IsoIn(SimUacDevice &d, uint8_t ep, host::usb::BusTime when, size_t room)
{
    // Turns the device's out-parameter call into a value, so tests can read the status and data
    // straight from the result.
    host::usb::IsoInPacket packet;
    d.IsoIn(ep, when, room, packet);
    return packet;
}

// Builds a device with a control interface (input terminal 1 feeding streaming output terminal 2)
// and streaming interface 1. Alternate 0 of that interface has no format; alternate 1 carries the
// PCM format and the IN endpoint 0x81. That endpoint is isochronous and asynchronous (0x05), with
// wMaxPacketSize 200 and interval 1.
std::unique_ptr<SimUacDevice> CaptureDevice(uint32_t rate, bool highSpeed)
{
    ConfigBuilder c;
    c.Interface(0, 0, 1, 1, 0)
        .Uac1Header({1})
        .Uac1InputTerminal(1, USB_AUDIO_TERMINAL_MICROPHONE, 2, 0x0003)
        .Uac1OutputTerminal(2, USB_AUDIO_TERMINAL_USB_STREAMING, 1)
        .Interface(1, 0, 1, 2, 0)
        .Interface(1, 1, 1, 2, 0)
        .Uac1AsGeneral(2, USB_AUDIO_FORMAT_TAG_PCM)
        .Uac1FormatTypeI(2, 2, 16, {rate})
        .AudioEndpoint(0x81, 0x05, 200, 1)
        .Uac1CsEndpoint(0x01);
    return std::make_unique<SimUacDevice>(DeviceBuilder(0x1234, 0x0001).HighSpeed(highSpeed).Build(c));
}

} // namespace

TEST(IsoOut, DeliversEveryByteInOrderAtTheFramesSent)
{
    auto d = fixtures::Uac1Headset().Make();
    Select(*d, 1, 1);
    // Class request to endpoint 0x01 (0x22, SET_CUR, control selector 1 in the high byte). It sets
    // the sampling rate as three little-endian bytes: 0x00BB80 is 48000.
    ASSERT_EQ(d->Control({0x22, 0x01, 0x0100, 0x0001, 3}, {0x80, 0xBB, 0x00}).outcome,
              ControlOutcome::Ack);

    // 1000 frames of 48 stereo 16-bit frames, starting just below the frame counter's wrap.
    const uint32_t start = 0xFFFFFE00;
    Bytes sent;
    for (uint32_t i = 0; i < 1000; i++) {
        Bytes packet(192);
        for (size_t b = 0; b < packet.size(); b++) {
            // Each byte holds the low 8 bits of its offset in the stream, so a lost, repeated or
            // reordered byte breaks the comparison with sink.Data().
            packet[b] = uint8_t(sent.size() + b);
        }
        ASSERT_EQ(d->IsoOut(0x01, {start + i, 0}, packet.data(), packet.size()),
                  USBD_STATUS_SUCCESS);
        sent.insert(sent.end(), packet.begin(), packet.end());
    }

    const IsoSink &sink = d->Sink(0x01);
    EXPECT_EQ(sink.Data(), sent);
    ASSERT_EQ(sink.Packets().size(), 1000u);
    for (uint32_t i = 0; i < 1000; i++) {
        ASSERT_EQ(sink.Packets()[i].when.frame, start + i);
    }
    EXPECT_EQ(sink.PartialFrames(), 0u);
    // A device clock on nominal rate plays exactly what arrives.
    EXPECT_EQ(sink.FifoMin(), 48);
    EXPECT_EQ(sink.FifoMax(), 48);

    // Packets beyond wMaxPacketSize and partial audio frames are flagged.
    Bytes big(197), odd(190);
    EXPECT_EQ(d->IsoOut(0x01, {start + 1000, 0}, big.data(), big.size()),
              USBD_STATUS_BABBLE_DETECTED);
    EXPECT_EQ(d->IsoOut(0x01, {start + 1001, 0}, odd.data(), odd.size()), USBD_STATUS_SUCCESS);
    EXPECT_EQ(d->Sink(0x01).PartialFrames(), 1u);
    EXPECT_EQ(d->Sink(0x01).Oversized(), 1u);
}

// A long run keeps no data: the sink checks the counter pattern and the packets' cadence as
// they pass.
TEST(IsoOut, WithoutRetentionChecksPatternAndCadence)
{
    auto d = fixtures::Uac1Headset().Make();
    d->Sink(0x01).KeepData(false);
    Select(*d, 1, 1);
    ASSERT_EQ(d->Control({0x22, 0x01, 0x0100, 0x0001, 3}, {0x80, 0xBB, 0x00}).outcome,
              ControlOutcome::Ack);
    const StreamFormat format = d->Sink(0x01).Format();
    ASSERT_EQ(format.blockAlign, 4u);

    // The pattern index is the running byte count, not the frame number. Skipping frame 13
    // therefore shows up only as a cadence break, not as pattern mismatches.
    uint64_t sent = 0;
    for (uint32_t frame : {10u, 11u, 12u, 14u, 15u}) {   // frame 13 carries nothing
        Bytes packet(192);
        for (size_t b = 0; b < packet.size(); b++) {
            packet[b] = PatternByte(format, sent + b);
        }
        // Frame 12 is the third packet, so the flipped byte is at stream offset 2 * 192 + 5 = 389,
        // which FirstMismatch must report.
        if (frame == 12) {
            packet[5] ^= 0x80;
        }
        ASSERT_EQ(d->IsoOut(0x01, {frame, 0}, packet.data(), packet.size()), USBD_STATUS_SUCCESS);
        sent += packet.size();
    }
    const IsoSink &sink = d->Sink(0x01);
    EXPECT_TRUE(sink.Data().empty());
    EXPECT_TRUE(sink.Packets().empty());
    EXPECT_EQ(sink.BytesReceived(), sent);
    EXPECT_EQ(sink.PacketsReceived(), 5u);
    EXPECT_EQ(sink.PatternMismatches(), 1u);
    EXPECT_EQ(sink.FirstMismatch(), 2u * 192 + 5);
    EXPECT_EQ(sink.Breaks(), 1u);
}

// The pattern worked out a run at a time is the one byte by byte, from any byte of any frame
// shape (a frame with bytes past its samples too), across frame and sample boundaries.
TEST(IsoPattern, RunsMatchTheBytes)
{
    struct Case {
        StreamFormat format;
        uint64_t index;
        size_t length;
    };
    // Each format gives blockAlign, then what the other cases suggest are channels and bytes per
    // sample. For example, {48000, 10, 3, 3} leaves one byte per block after its 9 sample bytes.
    // The index 0x1FFFFFFF3 needs more than 32 bits, and the all-zero format checks that both
    // paths still agree.
    const Case cases[] = {
        {{48000, 4, 2, 2}, 0, 1000},        {{48000, 4, 2, 2}, 1, 7},
        {{44100, 6, 2, 3}, 5, 1300},        {{96000, 8, 2, 4}, 0x1FFFFFFF3ull, 600},
        {{48000, 1, 1, 1}, 250, 300},       {{48000, 10, 3, 3}, 17, 500},  // one byte past the samples
        {{48000, 24, 6, 4}, 23, 97},        {{48000, 0, 0, 0}, 3, 16},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "blockAlign " << c.format.blockAlign << " from " << c.index);
        // Prefilled with 0xEE so that a byte FillPattern fails to write shows up as a difference.
        std::vector<uint8_t> run(c.length, 0xEE);
        FillPattern(c.format, c.index, run.data(), run.size());
        for (size_t i = 0; i < c.length; i++) {
            ASSERT_EQ(run[i], PatternByte(c.format, c.index + i)) << "byte " << i;
        }
    }
}

// A packet longer than the sink compares at once: differences on either side of its blocks are
// each counted, and the first is the one reported.
TEST(IsoOut, PatternCheckCountsEveryDifferenceOfALongPacket)
{
    const StreamFormat format{96000, 6, 2, 3};
    IsoSink sink;
    sink.KeepData(false);
    sink.Start(format, 1200, 0, 8);
    uint64_t sent = 0;
    // Row 0 is never used because frame 10 is sent clean. Packet 12's flips are listed out of
    // order, to show the count and the first reported offset do not depend on flip order. The
    // first difference is at 1200 + 511 = 1711.
    const size_t flipped[][3] = {{}, {511, 512, 1023}, {0, 1199, 700}};
    for (uint32_t frame = 10; frame < 13; frame++) {
        Bytes packet(1200);
        FillPattern(format, sent, packet.data(), packet.size());
        if (frame > 10) {
            for (size_t at : flipped[frame - 10]) {
                packet[at] ^= 0x01;
            }
        }
        ASSERT_EQ(sink.Receive({frame, 0}, packet.data(), packet.size()), USBD_STATUS_SUCCESS);
        sent += packet.size();
    }
    EXPECT_EQ(sink.PatternMismatches(), 6u);
    EXPECT_EQ(sink.FirstMismatch(), 1200u + 511);
    // Frames 10 to 12 are consecutive, so no cadence break is counted.
    EXPECT_EQ(sink.Breaks(), 0u);
}

TEST(IsoOut, FastDeviceClockDrainsTheFifoUnlessPacketsFollowFeedback)
{
    for (bool followFeedback : {false, true}) {
        SCOPED_TRACE(followFeedback ? "packets sized by feedback" : "nominal packets");
        auto d = fixtures::Uac2Dac({.highSpeed = false}).Make();
        d->SetClockOffsetPpm(300);
        Select(*d, 1, 1);   // 48 kHz, 16-bit stereo, feedback endpoint 0x81 (10.14, 3 bytes)

        // Holds the 14-bit fraction of the 10.14 feedback between frames; only the integer part
        // goes into each packet. At 300 ppm the feedback is 0x0C00EB, that is 48 frames plus
        // 235/16384. The fraction adds up to one extra audio frame about every 70 USB frames,
        // roughly 14 over the run.
        uint32_t accumulator = 0;
        for (uint32_t frame = 0; frame < 1000; frame++) {
            uint32_t frames = 48;
            if (followFeedback) {
                Bytes fb = IsoIn(*d, 0x81, {frame, 0}, 3).data;
                ASSERT_EQ(fb.size(), 3u);
                // The feedback arrives as a 3-byte little-endian value.
                accumulator += uint32_t(fb[0] | fb[1] << 8 | fb[2] << 16);
                frames = accumulator >> 14;
                accumulator &= 0x3FFF;
            }
            Bytes packet(frames * 4);
            ASSERT_EQ(d->IsoOut(0x01, {frame, 0}, packet.data(), packet.size()),
                      USBD_STATUS_SUCCESS);
        }
        const IsoSink &sink = d->Sink(0x01);
        if (followFeedback) {
            // When packets follow feedback, the FIFO level may drift by at most two frames over
            // 1000 ms.
            EXPECT_LE(sink.FifoMax() - sink.FifoMin(), 2);
        } else {
            // 300 ppm of 48 kHz over one second: the device plays 14.4 frames more.
            EXPECT_EQ(sink.FifoMax() - sink.FifoMin(), 14);
            // With nominal packets the FIFO only drains, so it ends at its lowest level: 14 below
            // the peak, since 14.4 truncates to 14.
            EXPECT_EQ(sink.FifoFrames(), sink.FifoMax() - 14);
        }
    }
}

TEST(IsoIn, ProducesTheRateOfTheDeviceClockPerPacket)
{
    struct Case {
        const char *what;
        uint32_t rate;
        bool highSpeed;
        uint32_t packets;
        // For 44.1 kHz at full speed, 44.1 frames per ms gives nine packets of 44 and one of 45 in
        // every 10. Twenty packets therefore total 882.
        std::vector<uint32_t> pattern;   // frames per packet, repeating; empty: see below
    } cases[] = {
        {"44.1 kHz full speed", 44100, false, 20, {44, 44, 44, 44, 44, 44, 44, 44, 44, 45}},
        {"48 kHz full speed", 48000, false, 10, {48}},
        {"44.1 kHz high speed, 8 packets per ms", 44100, true, 160, {}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        auto d = CaptureDevice(k.rate, k.highSpeed);
        Select(*d, 1, 1);
        uint64_t sample = 0;
        uint32_t total = 0;
        for (uint32_t i = 0; i < k.packets; i++) {
            // At high speed, 8 packets share each frame number and are told apart by microframe 0
            // to 7. Both speeds therefore cover the same 20 ms.
            host::usb::BusTime when = k.highSpeed ? host::usb::BusTime{100 + i / 8, i % 8}
                                                  : host::usb::BusTime{100 + i, 0};
            host::usb::IsoInPacket packet = IsoIn(*d, 0x81, when, 200);
            ASSERT_EQ(packet.status, USBD_STATUS_SUCCESS);
            ASSERT_EQ(packet.data.size() % 4, 0u);
            uint32_t frames = uint32_t(packet.data.size() / 4);
            total += frames;
            if (k.pattern.empty()) {
                // 5.5125 frames per microframe: 5 or 6, 441 in every 80 packets.
                ASSERT_TRUE(frames == 5 || frames == 6) << "packet " << i;
            } else {
                ASSERT_EQ(frames, k.pattern[i % k.pattern.size()]) << "packet " << i;
            }
            if (k.highSpeed && (i + 1) % 80 == 0) {
                // Every 80 microframes are 10 ms, which must hold exactly 441 frames at 44.1 kHz,
                // with no rounding drift allowed.
                ASSERT_EQ(total, 441u * ((i + 1) / 80));
            }
            // Samples count up without gaps across packets, channel by channel.
            for (size_t s = 0; s < packet.data.size(); s += 2, sample++) {
                // Each 16-bit little-endian sample equals a running count modulo 65536, taken
                // across both channels in turn. A dropped or repeated sample anywhere in the
                // stream fails here.
                ASSERT_EQ(uint16_t(packet.data[s] | packet.data[s + 1] << 8), uint16_t(sample));
            }
        }
        uint32_t ms = k.highSpeed ? k.packets / 8 : k.packets;
        // For example, 44100 * 20 / 1000 = 882 for both 44.1 kHz cases.
        EXPECT_EQ(total, uint64_t(k.rate) * ms / 1000);
    }
}

TEST(IsoIn, InjectedPacketFaults)
{
    auto d = CaptureDevice(48000, false);
    Select(*d, 1, 1);
    d->AddIsoFault(0x81, {IsoFault::Kind::ZeroLength}, 2, 1);
    d->AddIsoFault(0x81, {IsoFault::Kind::Overlong}, 4, 1);
    d->AddIsoFault(0x81, {IsoFault::Kind::PacketError, USBD_STATUS_XACT_ERROR}, 6, 1);
    std::vector<size_t> sizes;
    std::vector<USBD_STATUS> statuses;
    for (uint32_t i = 0; i < 8; i++) {
        // Room is 196, so the overlong packet's 197 bytes exceed both the offered room and the
        // normal 192. The expected sizes show each fault affecting only packets 2, 4 and 6.
        host::usb::IsoInPacket p = IsoIn(*d, 0x81, {i, 0}, 196);
        sizes.push_back(p.data.size());
        statuses.push_back(p.status);
    }
    EXPECT_EQ(sizes, (std::vector<size_t>{192, 192, 0, 192, 197, 192, 0, 192}));
    EXPECT_EQ(statuses[6], USBD_STATUS_XACT_ERROR);
    EXPECT_EQ(statuses[7], USBD_STATUS_SUCCESS);
}

// A short packet keeps its last bytes for the next one: the samples stay whole and in order.
TEST(IsoIn, ShortPacketCarriesItsBytesIntoTheNext)
{
    auto d = CaptureDevice(48000, false);
    Select(*d, 1, 1);
    // Going by the sizes below, packet 1 withholds 3 bytes (192 - 3 = 189) and packet 2 carries
    // them (192 + 3 = 195). A 189-byte packet splits a 4-byte frame, so the check is on the joined
    // stream.
    d->AddIsoFault(0x81, {IsoFault::Kind::Short, USBD_STATUS_SUCCESS, 3}, 1, 1);
    Bytes stream;
    std::vector<size_t> sizes;
    for (uint32_t i = 0; i < 3; i++) {
        host::usb::IsoInPacket p = IsoIn(*d, 0x81, {i, 0}, 200);
        EXPECT_EQ(p.status, USBD_STATUS_SUCCESS);
        sizes.push_back(p.data.size());
        stream.insert(stream.end(), p.data.begin(), p.data.end());
    }
    // The three packets total 576 = 3 * 192, so no byte is lost or added overall.
    EXPECT_EQ(sizes, (std::vector<size_t>{192, 189, 195}));
    for (size_t b = 0; b < stream.size(); b++) {
        ASSERT_EQ(stream[b], PatternByte(d->Source(0x81).Format(), b)) << "byte " << b;
    }
}

TEST(Feedback, ValuesInTheFormatOfTheSpeed)
{
    using Encoding = FeedbackSource::Encoding;
    struct Case {
        const char *what;
        Speed speed;
        uint32_t rate;
        int32_t ppm;
        Encoding encoding;
        unsigned coarseBits;
        Bytes expected;
    } cases[] = {
        {"48 kHz full speed, 10.14", Speed::Full, 48000, 0, Encoding::Exact, 0, {0x00, 0x00, 0x0C}},
        {"48 kHz high speed, 16.16", Speed::High, 48000, 0, Encoding::Exact, 0, {0x00, 0x00, 0x06, 0x00}},
        {"44.1 kHz full speed, coarse", Speed::Full, 44100, 0, Encoding::Coarse, 6, {0x40, 0x06, 0x0B}},
        {"44.1 kHz high speed, exact", Speed::High, 44100, 0, Encoding::Exact, 0, {0x33, 0x83, 0x05, 0x00}},
        {"48 kHz 300 ppm fast", Speed::Full, 48000, 300, Encoding::Exact, 0, {0xEB, 0x00, 0x0C}},
        {"not ready", Speed::High, 48000, 0, Encoding::Zero, 0, {0, 0, 0, 0}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        FeedbackSource source;
        source.Configure(k.encoding, k.coarseBits);
        EXPECT_EQ(source.Produce(k.speed, k.rate, k.ppm), k.expected);
    }

    FeedbackSource sequence;
    // Sequence mode returns the listed values and ignores rate and ppm, since 0x058380 differs
    // from the exact 0x058333. The third call expects the output to stay zero after the last
    // listed value.
    sequence.Configure(Encoding::Sequence, 0, {0x58380, 0});
    EXPECT_EQ(sequence.Produce(Speed::High, 44100, 0), (Bytes{0x80, 0x83, 0x05, 0x00}));
    EXPECT_EQ(sequence.Produce(Speed::High, 44100, 0), (Bytes{0, 0, 0, 0}));
    EXPECT_EQ(sequence.Produce(Speed::High, 44100, 0), (Bytes{0, 0, 0, 0}));
}
