//
// The class 2.0 streams on the simulated DAC: the clock set before the selection, the valid
// alternate settings, the feedback values and what goes on the bus.
//
#include "Uac2StreamFixture.h"

#include "support/ScriptedEntity.h"

#include <host/Pool.h>

#include <functional>

namespace {

namespace fx = usbsim::fixtures;
using usbsim::FeedbackSource;

// Pool tag of the class 2.0 capture ring. The tests count its live blocks to show that only
// capture takes a ring and that freeing returns it.
constexpr ULONG kRing20Tag = USB_STREAM_RING_TAG_UAC2;

// Matches the same SET CUR of clock 41's frequency that Requests prints as "clock". It is used to
// make that request stall.
usbsim::ControlMatch ClockRate()
{
    usbsim::ControlMatch match;
    match.bmRequestType = 0x21;
    match.bRequest = USB_AUDIO2_REQUEST_CUR;
    match.wValue = 0x0100;
    match.wIndex = kDacClock << 8;
    return match;
}

// Matches a class GET CUR (0xA1, device to host, interface recipient) with control selector 2,
// addressed to the interface given in wIndex.
usbsim::ControlMatch ValidAlternates(UCHAR interfaceNumber)
{
    usbsim::ControlMatch match;
    match.bmRequestType = 0xA1;
    match.bRequest = USB_AUDIO2_REQUEST_CUR;
    match.wValue = 0x0200;
    match.wIndex = interfaceNumber;
    return match;
}

class Uac2AllocationTest : public Uac2StreamTest {
protected:
    // Registers the client and builds the resources for it.
    template <class S>
    NTSTATUS Allocate(S *stream, TestClient &client, const WAVEFORMATEXTENSIBLE &format)
    {
        EXPECT_EQ(Register(stream, client, CLIENT_PRIORITY_WAVE, format, 10, 3), STATUS_SUCCESS);
        ULONG frame;
        // Returns the AllocateResources status so that failure cases can compare it. The start
        // frame it writes is not used.
        return stream->AllocateResources(client.record, &frame);
    }
};

//
// The clock gets the format's rate before the selection; a refusal or a clock that cannot be had
// fails the allocation with its status and leaves nothing behind.
//
TEST_F(Uac2AllocationTest, TheClockIsSetBeforeTheSelection)
{
    StartDac();
    auto *stream = MakeUac2Stream<Uac2Render>(0, kDacRender, DacRenderFormats());
    TestClient &client = NewClient("client");
    ASSERT_EQ(Allocate(stream, client, Pcm(2, 48000, 16)), STATUS_SUCCESS);
    // The clock request comes before SET_INTERFACE. Its bytes are 48000 in little-endian order,
    // 0x0000BB80.
    EXPECT_EQ(Requests(kDacRender), (std::vector<std::string>{"clock 80 BB 00 00", "alt 1"}));
    EXPECT_EQ(stream->GetMeasuredRate(), 48000);
    EXPECT_EQ(stream->TransfersAllocated(), ULONG(USB_STREAM_TRANSFER_SLOTS));
    EXPECT_EQ(stream->FeedbackTransfersAllocated(), ULONG(UAC2_FEEDBACK_SLOTS));
    // Each transfer's record, buffer and request, and the interface information.
    EXPECT_EQ(host::pool::StatsOf(kUrbTag).liveBlocks, 20u * 3 + 1);
    // Render allocates nothing under the capture ring tag.
    EXPECT_EQ(host::pool::StatsOf(kRing20Tag).liveBlocks, 0u);

    // A second allocation on a stream with resources changes nothing.
    Model().ClearLog();
    ULONG frame;
    // A second allocation is refused with STATUS_INSUFFICIENT_RESOURCES before any request goes to
    // the device.
    EXPECT_EQ(stream->AllocateResources(client.record, &frame), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_TRUE(Requests(kDacRender).empty());
    EXPECT_EQ(stream->State(), USB_STREAM_STATE_ALLOCATED);
    EXPECT_EQ(host::pool::StatsOf(kUrbTag).liveBlocks, 20u * 3 + 1);

    // Freeing returns every URB block and puts the interface back on alternate 0.
    EXPECT_EQ(stream->FreeResources(), STATUS_SUCCESS);
    EXPECT_EQ(host::pool::StatsOf(kUrbTag).liveBlocks, 0u);
    EXPECT_EQ(Model().CurrentAlternate(kDacRender), 0);
}

TEST_F(Uac2AllocationTest, AClockThatCannotBeSetFailsTheAllocation)
{
    enum class Clock { Stalled, Missing, NotAClock };
    struct Case {
        const char *name;
        Clock clock;
        NTSTATUS status;
    } const cases[] = {
        {"the rate stalled", Clock::Stalled, STATUS_UNSUCCESSFUL},
        {"no entity with the id", Clock::Missing, STATUS_UNSUCCESSFUL},
        {"an entity that is no clock", Clock::NotAClock, STATUS_NOT_SUPPORTED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        StartDac();
        // Entity 78 is added in every case, but only NotAClock points the streams at it.
        ScriptedEntity *notAClock = new ScriptedEntity(78, 3, {});
        ASSERT_EQ(Device().AddEntity(notAClock), STATUS_SUCCESS);
        notAClock->Release();
        // No entity has id 77. Stalled uses the real clock node and only makes its frequency
        // request fail.
        ULONG clock = c.clock == Clock::Missing ? 77 : c.clock == Clock::NotAClock ? 78 : ClockNode();
        if (c.clock == Clock::Stalled) {
            // The stall is installed once per case, so it hits both the render stream and the
            // capture stream that follow.
            Model().AddControlFault(ClockRate(), usbsim::ControlFault::Stalled());
        }
        for (bool capture : {false, true}) {
            SCOPED_TRACE(capture ? "capture" : "render");
            Model().ClearLog();
            TestClient &client = NewClient("client");
            if (capture) {
                auto *s = MakeUac2Stream<Uac2Capture>(1, kDacCapture, DacCaptureFormats(), clock);
                EXPECT_EQ(Allocate(s, client, Pcm(1, 48000, 16)), c.status);
                EXPECT_EQ(s->State(), USB_STREAM_STATE_IDLE);
                EXPECT_EQ(s->TransfersAllocated(), 0u);
            } else {
                auto *s = MakeUac2Stream<Uac2Render>(0, kDacRender, DacRenderFormats(), clock);
                EXPECT_EQ(Allocate(s, client, Pcm(2, 44100, 16)), c.status);
                EXPECT_EQ(s->State(), USB_STREAM_STATE_IDLE);
                EXPECT_EQ(s->TransfersAllocated(), 0u);
                EXPECT_EQ(s->FeedbackTransfersAllocated(), 0u);
            }
            // A failed allocation must never send SET_INTERFACE. A clock request alone is allowed.
            for (const std::string &r : Requests(capture ? kDacCapture : kDacRender)) {
                EXPECT_EQ(r.rfind("alt", 0), std::string::npos) << r;
            }
            // Nothing is left behind: alternate 0, no URB or ring blocks, no active stream.
            EXPECT_EQ(Model().CurrentAlternate(capture ? kDacCapture : kDacRender), 0);
            EXPECT_EQ(host::pool::StatsOf(kUrbTag).liveBlocks, 0u);
            EXPECT_EQ(host::pool::StatsOf(kRing20Tag).liveBlocks, 0u);
            EXPECT_EQ(Device().GetActiveStreams(), 0);
        }
        Finish();
    }
}

//
// Capture: the ring from "US20", the clock set, no endpoint request.
//
TEST_F(Uac2AllocationTest, CaptureTakesItsRingFromItsOwnTag)
{
    StartDac();
    auto *stream = MakeUac2Stream<Uac2Capture>(1, kDacCapture, DacCaptureFormats());
    TestClient &client = NewClient("client");
    ASSERT_EQ(Allocate(stream, client, Pcm(1, 44100, 16)), STATUS_SUCCESS);
    // 44100 is 0x0000AC44, hence "44 AC 00 00". Unlike render, capture sends no endpoint rate
    // request.
    EXPECT_EQ(Requests(kDacCapture), (std::vector<std::string>{"clock 44 AC 00 00", "alt 1"}));
    EXPECT_EQ(host::pool::StatsOf(kRing20Tag).liveBlocks, 1u);
    // There is one ring block, and it is exactly RingSize bytes.
    EXPECT_EQ(host::pool::StatsOf(kRing20Tag).liveBytes, stream->RingSize());
    EXPECT_EQ(stream->FreeResources(), STATUS_SUCCESS);
    EXPECT_EQ(host::pool::StatsOf(kRing20Tag).liveBlocks, 0u);
}

//
// The valid-alternates control: the device's bitmap for its current clock, only the bytes it
// sent, never a request for alternate setting 0.
//
TEST_F(Uac2StreamTest, ValidAlternateSettings)
{
    // In a replaced reply the first byte is bControlSize and the rest is the bitmap. For {1, 0xA5}
    // the bits 0, 2, 5 and 7 are set, so those alternates are valid. Bytes beyond bControlSize,
    // and bits of bytes the device never sent, read as invalid. Alternate 0 is valid in every
    // case, even on a stall. The DSD cases use the device's own answer for its clock rate and bus
    // speed.
    struct Case {
        const char *name;
        bool highSpeed;
        uint32_t clockRate;
        std::optional<usbsim::Bytes> reply;    // none: the device's own answer
        bool stall;
        std::vector<ULONG> valid, invalid;
    } const cases[] = {
        {"bControlSize 1", true, 48000, usbsim::Bytes{1, 0xA5}, false, {0, 2, 5, 7}, {1, 3, 4, 6, 8, 9, 16, 31}},
        {"bControlSize 1 with bits beyond it", true, 48000, usbsim::Bytes{1, 0x01, 0xFF, 0xFF, 0xFF}, false, {0},
         {1, 8, 9, 31}},
        {"DSD at 44.1 kHz", true, 44100, std::nullopt, false, {0, 1, 2, 3}, {4}},
        {"no DSD at 48 kHz", true, 48000, std::nullopt, false, {0, 1, 2}, {3}},
        {"DSD at 88.2 kHz at high speed", true, 88200, std::nullopt, false, {1, 2, 3}, {}},
        {"no DSD at 88.2 kHz at full speed", false, 88200, std::nullopt, false, {1, 2}, {3}},
        {"a two-byte reply", true, 48000, usbsim::Bytes{4, 0x0E}, false, {0, 1, 2, 3}, {4, 8, 9, 16}},
        {"nothing but bControlSize", true, 48000, usbsim::Bytes{4}, false, {0}, {1, 2}},
        {"a stalled request", true, 48000, std::nullopt, true, {0}, {1, 2, 3}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fx::Uac2DacOptions options;
        options.highSpeed = c.highSpeed;
        StartDac(options);
        // Sets the device's current clock rate, which the device's own answer depends on. The same
        // rate is passed to every query.
        Model().Clock(kDacClock).cur = c.clockRate;
        if (c.reply) {
            Model().AddControlFault(ValidAlternates(kDacRender), usbsim::ControlFault::Replaced(*c.reply));
        }
        if (c.stall) {
            Model().AddControlFault(ValidAlternates(kDacRender), usbsim::ControlFault::Stalled());
        }
        auto *render = MakeUac2Stream<Uac2Render>(0, kDacRender, DacRenderFormats());
        for (ULONG a : c.valid) {
            EXPECT_TRUE(render->IsAltSettingValid(a, c.clockRate)) << a;
        }
        for (ULONG a : c.invalid) {
            EXPECT_FALSE(render->IsAltSettingValid(a, c.clockRate)) << a;
        }
        // Alternate setting 0 never asks; every other question is one request.
        Model().ClearLog();
        // Alternate 0 is answered without any bus traffic.
        EXPECT_TRUE(render->IsAltSettingValid(0, c.clockRate));
        EXPECT_TRUE(Model().Log().empty());
        render->IsAltSettingValid(1, c.clockRate);
        ASSERT_EQ(Model().Log().size(), 1u);
        // One request asks for five bytes: bControlSize plus a four-byte bitmap, enough for
        // alternates up to 31.
        EXPECT_EQ(Model().Log()[0].setup.wLength, 5);
        // Querying allocates no ring.
        EXPECT_EQ(host::pool::StatsOf(kRing20Tag).liveBlocks, 0u);
        Finish();
    }

    // The capture stream asks its own interface.
    StartDac();
    auto *capture = MakeUac2Stream<Uac2Capture>(1, kDacCapture, DacCaptureFormats());
    // Bitmap 0x1 sets only bit 0, so alternate 1 is invalid. 0x3 adds bit 1 and makes it valid.
    Model().SetValidAlternates(kDacCapture, 48000, 0x1);
    EXPECT_FALSE(capture->IsAltSettingValid(1, 48000));
    Model().SetValidAlternates(kDacCapture, 48000, 0x3);
    EXPECT_TRUE(capture->IsAltSettingValid(1, 48000));
}

//
// Feedback values through the device's feedback endpoint: (speed, nominal rate, milliseconds,
// values sent) to the measured rate.
//
struct FeedbackRow {
    std::string name;
    bool highSpeed;
    uint32_t rate;
    ULONG milliseconds;
    FeedbackSource::Encoding encoding;
    std::vector<uint32_t> values;      // Sequence: sent in turn, then the last again
    // The rate GetMeasuredRate must report after 100 ms of streaming.
    LONG measured;
    // How the device encodes values on the wire. BusSpeed means 16.16 at high speed and 10.14 at
    // full speed.
    FeedbackSource::Wire wire = FeedbackSource::Wire::BusSpeed;
    // These three fields are handed to the DAC options as they stand. A row overrides them only
    // where it tests a packet size or polling interval.
    uint8_t feedbackPacketSize = 0;
    uint8_t feedbackInterval = 0;
    uint8_t dataInterval = 1;
    // Installs a ZeroLength fault from packet 0 with count -1. The one row that sets this expects
    // the nominal rate.
    bool zeroLength = false;
};

// Lets gtest print a row by its name alone, instead of dumping the struct's bytes.
void PrintTo(const FeedbackRow &row, std::ostream *os)
{
    *os << row.name;
}

// Interleaves starting with a, so count 3 gives {a, b, a}.
std::vector<uint32_t> Alternating(uint32_t a, uint32_t b, size_t count)
{
    std::vector<uint32_t> values;
    for (size_t i = 0; i < count; i++) {
        values.push_back(i % 2 ? b : a);
    }
    return values;
}

std::vector<FeedbackRow> FeedbackRows()
{
    using E = FeedbackSource::Encoding;
    using W = FeedbackSource::Wire;
    auto hs = [](uint32_t hz) { return FeedbackValueFor(true, hz); };
    auto fs = [](uint32_t hz) { return FeedbackValueFor(false, hz); };
    // The rows show the limits the stream keeps. A deviation of 1000 Hz is taken and 1001 Hz is
    // ignored. A mean exactly 100 Hz off at 5 ms counts twice (48100 reads 48200), while 101 Hz
    // off reads as is. 48010 and 48031 alternating over 2 ms transfers read 48020. A 10.14 value
    // in four bytes at high speed is ignored. dataInterval 4 at high speed means data every
    // millisecond. A feedbackPacketSize of 4 at full speed carries 16.16 per frame.
    std::vector<FeedbackRow> rows = {
        {"FullSpeed0x0B0640At44k1", false, 44100, 5, E::Sequence, {0x0B0640}, 44100},
        {"HighSpeed0x58380At44k1", true, 44100, 5, E::Sequence, {0x58380}, 44100},
        {"HighSpeed0x58381At44k1", true, 44100, 5, E::Sequence, {0x58381}, 44109},
        {"AllZeros", true, 48000, 5, E::Zero, {}, 48000},
        {"ZeroLengthPackets", true, 48000, 5, E::Sequence, {hs(48300)}, 48000, W::BusSpeed, 0, 0, 1, true},
        {"1001HzAboveIgnored", true, 48000, 5, E::Sequence, {hs(49001)}, 48000},
        {"1001HzBelowIgnored", false, 48000, 5, E::Sequence, {fs(46999)}, 48000},
        {"1000HzAboveTaken", true, 48000, 5, E::Sequence, {hs(49000)}, 49000},
        {"1000HzBelowTaken", false, 48000, 5, E::Sequence, {fs(47000)}, 47000},
        {"MeanExactly100AboveAt5msCountsTwice", true, 48000, 5, E::Sequence, {hs(48100)}, 48200},
        {"MeanExactly100BelowAt5msCountsTwice", false, 48000, 5, E::Sequence, {fs(47900)}, 47800},
        {"Mean101AboveAt5ms", true, 48000, 5, E::Sequence, {hs(48101)}, 48101},
        {"MeanOfMixedValues", true, 48000, 2, E::Sequence, Alternating(hs(48010), hs(48031), 400), 48020},
        {"HighSpeed10_14InFourBytesIsIgnored", true, 48000, 5, E::Exact, {}, 48000, W::HighSpeed10_14},
        {"HighSpeedDataEveryMillisecondReadsPerMicroframe", true, 44100, 5, E::Sequence, {hs(44150)}, 44150,
         W::BusSpeed, 0, 0, 4},
        {"FullSpeed16_16InFourBytes", false, 48000, 5, E::Sequence, {uint32_t((48050ull * 65536 + 999) / 1000)}, 48050,
         W::FullSpeed16_16, 4},
        {"HighSpeedFeedbackEveryMicroframe", true, 48000, 5, E::Sequence, {hs(48050)}, 48050, W::BusSpeed, 0, 1},
    };
    // Every row of the correction table: the coarse value is read as the exact one.
    struct Correction {
        bool highSpeed;
        // Full-speed entries hold the value as the stream sees it after its shift, so the device
        // is given them shifted right by two.
        uint32_t received;    // full speed: after the shift
        LONG hz;
        uint32_t nominal;
    } const table[] = {
        {false, 0x2B9900, 43600, 44100},  {false, 0x2C1900, 44100, 44100},  {false, 0x2C9900, 44600, 44100},
        {false, 0x57B300, 87700, 88200},  {false, 0x583300, 88200, 88200},  {false, 0x58B300, 88700, 88200},
        {false, 0xAFE600, 175900, 176400}, {false, 0xB06600, 176400, 176400}, {false, 0xB0E600, 176900, 176400},
        {true, 0x57380, 43600, 44100},    {true, 0x58380, 44100, 44100},    {true, 0x59380, 44600, 44100},
        {true, 0xAF640, 87700, 88200},    {true, 0xB0640, 88200, 88200},    {true, 0xB1640, 88700, 88200},
        {true, 0x15FC60, 175900, 176400}, {true, 0x160C60, 176400, 176400}, {true, 0x161C60, 176900, 176400},
    };
    for (const Correction &t : table) {
        char name[64];
        // The row name joins the speed and the received value in hex, which keeps the generated
        // test names unique.
        snprintf(name, sizeof(name), "Correction%s%X", t.highSpeed ? "HighSpeed" : "FullSpeed", t.received);
        // Ten milliseconds: no deviation lies at 50 Hz.
        rows.push_back({name, t.highSpeed, t.nominal, 10, E::Sequence,
                        {t.highSpeed ? t.received : t.received >> 2}, t.hz});
    }
    return rows;
}

class FeedbackValueTest : public Uac2StreamTest, public ::testing::WithParamInterface<FeedbackRow> {};

TEST_P(FeedbackValueTest, Row)
{
    const FeedbackRow &row = GetParam();
    fx::Uac2DacOptions options;
    options.highSpeed = row.highSpeed;
    options.feedbackPacketSize = row.feedbackPacketSize;
    options.feedbackInterval = row.feedbackInterval;
    options.dataInterval = row.dataInterval;
    // Raises the DAC's top rate to 192000 so that every rate in the correction table can be
    // selected.
    options.maxRate = 192000;
    StartDac(options);
    // The clock offers the same six rates that DacRenderFormats uses by default.
    Model().Clock(kDacClock).rates = {44100, 48000, 88200, 96000, 176400, 192000};
    Model().Feedback(kDacFeedbackEndpoint).Configure(row.encoding, 0, row.values);
    Model().Feedback(kDacFeedbackEndpoint).SetWire(row.wire);
    if (row.zeroLength) {
        Model().AddIsoFault(kDacFeedbackEndpoint, {usbsim::IsoFault::Kind::ZeroLength}, 0, -1);
    }
    // Clears the debug output so the empty check below covers only this row's run.
    host::debug::ClearOutput();

    auto *stream = MakeUac2Stream<Uac2Render>(0, kDacRender, DacRenderFormats());
    TestClient &client = NewClient("client");
    StartStreaming(stream, client, Pcm(2, row.rate, 16), row.milliseconds, 3);
    // At least one feedback packet per transfer must be planned, otherwise the row would measure
    // nothing.
    ASSERT_GT(stream->FeedbackPackets(), 0u);
    RunFor(host::Milliseconds(100));

    EXPECT_EQ(stream->GetMeasuredRate(), row.measured);
    EXPECT_EQ(stream->ErrorFlag(), 0);
    EXPECT_TRUE(DebugOutput().empty());
    // Expects about one feedback request per transfer over 100 ms, less 3. For example, 5 ms gives
    // at least 17 and 10 ms gives at least 7.
    EXPECT_GE(FeedbackRequests().size(), 100u / row.milliseconds - 3);
}

INSTANTIATE_TEST_SUITE_P(Rows, FeedbackValueTest, ::testing::ValuesIn(FeedbackRows()),
                         [](const ::testing::TestParamInfo<FeedbackRow> &info) { return info.param.name; });

//
// A packet the device leaves out reads as no value, not as what the transfer's buffer held when it
// was used before: every slot first carries 48600 Hz, then 48000 Hz with the third packet of each
// transfer left out.
//
TEST_F(Uac2StreamTest, AnOmittedFeedbackPacketLetsNoStaleValueIn)
{
    // At full speed each 5 ms feedback transfer holds five packets, one per frame.
    const ULONG packets = 5;     // full speed, a value a frame, 5 ms transfers
    const uint32_t first = 60;   // packets at 48600 Hz, more than every slot takes
    fx::Uac2DacOptions options;
    options.highSpeed = false;
    StartDac(options);
    // Sixty values at 48600 Hz, then 48000 Hz, which Sequence repeats once the list runs out.
    std::vector<uint32_t> values(first, FeedbackValueFor(false, 48600));
    values.push_back(FeedbackValueFor(false, 48000));
    Model().Feedback(kDacFeedbackEndpoint).Configure(FeedbackSource::Encoding::Sequence, 0, values);
    // From packet 62 on, every fifth packet is left out, which is the third packet of each
    // transfer. Each fault fires once, up to packet 459.
    for (uint32_t packet = first + 2; packet < first + 400; packet += packets) {
        Model().AddIsoFault(kDacFeedbackEndpoint, {usbsim::IsoFault::Kind::ZeroLength}, packet, 1);
    }

    auto *stream = MakeUac2Stream<Uac2Render>(0, kDacRender, DacRenderFormats());
    TestClient &client = NewClient("client");
    StartStreaming(stream, client, Pcm(2, 48000, 16), 5, 3);
    // Five packets per transfer is what makes the fault positions land on the same slot of each
    // transfer.
    ASSERT_EQ(stream->FeedbackPackets(), packets);
    RunFor(host::Milliseconds(100));

    EXPECT_GE(Model().FiredIsoFaults().size(), 5u);
    // If a stale 48600 Hz value came back from a reused buffer, the mean would move away from
    // 48000.
    EXPECT_EQ(stream->GetMeasuredRate(), 48000);
    EXPECT_EQ(stream->ErrorFlag(), 0);
    Finish();
}

//
// On the bus: a feedback transfer ahead of each data transfer where the interface has a feedback
// endpoint, none where it has not.
//
TEST_F(Uac2StreamTest, EachDataTransferFollowsAFeedbackTransfer)
{
    for (bool highSpeed : {false, true}) {
        SCOPED_TRACE(highSpeed ? "high speed" : "full speed");
        fx::Uac2DacOptions options;
        options.highSpeed = highSpeed;
        StartDac(options);
        auto *stream = MakeUac2Stream<Uac2Render>(0, kDacRender, DacRenderFormats());
        TestClient &client = NewClient("client");
        StartStreaming(stream, client, Pcm(2, 48000, 16), 5, 3);
        RunFor(host::Milliseconds(60));

        const std::string order = RequestOrder();
        ASSERT_GE(order.size(), 20u);
        // The requests must alternate strictly in pairs, each pair a feedback request followed by
        // its data request.
        for (size_t i = 0; i + 1 < order.size(); i += 2) {
            ASSERT_EQ(order.substr(i, 2), "FD") << order;
        }
        // One 16.16 value takes four bytes at high speed and one 10.14 value takes three at full
        // speed. So a 5 ms transfer is 20 or 15 bytes long, with packets packed at offsets 0,
        // bytes, 2 * bytes, and so on.
        const ULONG bytes = highSpeed ? 4 : 3;
        for (const IsoRequest &r : FeedbackRequests()) {
            // A start frame of 0 goes with the ASAP flag in kFeedbackFlags.
            EXPECT_EQ(r.startFrame, 0u);
            ASSERT_EQ(r.packets.size(), 5u);
            EXPECT_EQ(r.transferLength, 5 * bytes);
            for (size_t i = 0; i < r.packets.size(); i++) {
                EXPECT_EQ(r.packets[i].Offset, i * bytes);
            }
        }
        // The exact clock: 48000 whatever the format's resolution.
        EXPECT_EQ(stream->GetMeasuredRate(), 48000);
        EXPECT_EQ(stream->ErrorFlag(), 0);
        Finish();
    }
}

//
// Without feedback the packets follow the nominal rate: an interface without a feedback
// endpoint, and one whose feedback endpoint is polled every microframe while a request has room
// for fewer packets than one frame of it (data every millisecond, 5 ms per transfer). The latter
// never recovers for it.
//
TEST_F(Uac2StreamTest, WithoutFeedbackPacketsFollowTheNominalRate)
{
    struct Case {
        const char *name;
        bool highSpeed, feedbackEndpoint;
        uint8_t feedbackInterval, dataInterval;
        ULONG milliseconds;
        // Three transfers at 44.1 frames per millisecond: 3 * 10 * 44.1 = 1323, and 3 * 5 * 44.1 =
        // 661.5, counted as 661.
        ULONG frames;     // in the first three transfers: 44.1 a millisecond
    } const cases[] = {
        {"no feedback endpoint", false, false, 0, 1, 10, 1323},
        {"feedback polled faster than a request can hold", true, true, 1, 4, 5, 661},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fx::Uac2DacOptions options;
        options.highSpeed = c.highSpeed;
        options.feedbackEndpoint = c.feedbackEndpoint;
        options.feedbackInterval = c.feedbackInterval;
        options.dataInterval = c.dataInterval;
        StartDac(options);
        host::debug::ClearOutput();
        // The device clock runs 500 ppm off nominal. With no usable feedback the packets must
        // still follow 44100 Hz.
        Model().SetClockOffsetPpm(500);
        auto *stream = MakeUac2Stream<Uac2Render>(0, kDacRender, DacRenderFormats());
        TestClient &client = NewClient("client");
        StartStreaming(stream, client, Pcm(2, 44100, 16), c.milliseconds, 3);
        RunFor(host::Milliseconds(60));

        EXPECT_TRUE(FeedbackRequests().empty());
        std::vector<IsoRequest> data = DataRequests();
        ASSERT_GE(data.size(), 3u);
        ULONG frames = 0;
        for (size_t i = 0; i < 3; i++) {
            // 16-bit stereo is four bytes per frame, so each 1 ms packet carries 44 or 45 frames.
            for (ULONG f : PacketFrames(data[i], 4)) {
                EXPECT_TRUE(f == 44 || f == 45) << f;
                frames += f;
            }
        }
        EXPECT_EQ(frames, c.frames);
        // The measured rate stays at the nominal rate instead of following the 500 ppm offset.
        EXPECT_EQ(stream->GetMeasuredRate(), 44100);
        EXPECT_EQ(stream->ErrorFlag(), 0);
        EXPECT_TRUE(DebugOutput().empty());
        Finish();
    }
}

//
// Every feedback slot busy: the data transfers go alone. A device whose clock runs slow gets a
// packet of one frame less now and then.
//
TEST_F(Uac2StreamTest, DataGoesAloneWhenNoFeedbackSlotIsFree)
{
    StartDac();
    auto *stream = MakeUac2Stream<Uac2Render>(0, kDacRender, DacRenderFormats());
    TestClient &client = NewClient("client");
    ASSERT_EQ(Register(stream, client, CLIENT_PRIORITY_WAVE, Pcm(2, 48000, 16), 5, 3), STATUS_SUCCESS);
    ULONG ms = 0, frame = 0;
    // Attaching before the start creates the feedback slots, so the test can take all of them
    // before any transfer runs.
    ASSERT_EQ(stream->AttachClient(client.Handle(), &ms, &frame), STATUS_SUCCESS);
    std::vector<PUsbTransfer> held;
    // Takes feedback transfers until none is left, so every data transfer that follows has no
    // feedback slot.
    for (PUsbTransfer t; (t = stream->AcquireFeedbackTransfer()) != nullptr;) {
        held.push_back(t);
    }
    EXPECT_EQ(held.size(), 3u);
    ASSERT_EQ(stream->StartClient(client.Handle(), frame + 2, &ms, nullptr), STATUS_SUCCESS);
    RunFor(host::Milliseconds(40));
    EXPECT_TRUE(FeedbackRequests().empty());
    // Data keeps flowing alone: 40 ms of 5 ms transfers allows for eight, and at least six are
    // required.
    EXPECT_GE(DataRequests().size(), 6u);
    EXPECT_EQ(stream->ErrorFlag(), 0);

    // Free again: feedback resumes with the next data transfers; a device running 400 Hz slow
    // gets packets of five frames among those of six, about one in twenty.
    EXPECT_EQ(stream->StopClient(client.Handle(), nullptr), STATUS_SUCCESS);
    for (PUsbTransfer t : held) {
        stream->ReleaseFeedbackTransfer(t);
    }
    // Clears the controller log so that RequestOrder and DataRequests start with the restarted
    // stream.
    Controller().ClearLog();
    // Uses the high-speed encoding because StartDac was called with default options.
    Model().Feedback(kDacFeedbackEndpoint).Configure(FeedbackSource::Encoding::Sequence, 0,
                                                     {FeedbackValueFor(true, 47600)});
    ASSERT_EQ(stream->StartClient(client.Handle(), stream->GetCurrentFrame() + 2, &ms, nullptr), STATUS_SUCCESS);
    RunFor(host::Milliseconds(100));
    EXPECT_EQ(RequestOrder().substr(0, 6), "FDFDFD");
    EXPECT_EQ(stream->GetMeasuredRate(), 47600);
    std::vector<IsoRequest> data = DataRequests();
    ASSERT_GT(data.size(), 15u);
    ULONG total = 0, fives = 0, packets = 0;
    // Counts from the sixth data request on.
    for (size_t i = 5; i < data.size(); i++) {
        for (ULONG f : PacketFrames(data[i], 4)) {
            // At 47600 Hz a microframe carries 47600 / 8000 = 5.95 frames. So each packet holds 5
            // or 6 frames, with fives about one packet in twenty.
            EXPECT_TRUE(f == 5 || f == 6) << f;
            fives += f == 5;
            total += f;
            packets++;
        }
    }
    // The total must stay within one frame of packets * 5.95, and the count of fives within one of
    // packets / 20.
    EXPECT_NEAR(double(total), packets * 47600.0 / 8000, 1.0);
    EXPECT_NEAR(double(fives), packets / 20.0, 1.0);
}

} // namespace
