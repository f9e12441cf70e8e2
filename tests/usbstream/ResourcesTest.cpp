//
// Resources of the class 1.0 streams: their sizes from the format, the client's record and the
// alternate setting's endpoint; the format search; and what a device's odd descriptors and
// refusals leave behind.
//
#include "StreamFixture.h"

#include <host/Pool.h>

#include <functional>

namespace {

namespace fx = usbsim::fixtures;

// Ring allocations of these streams are counted under this tag, so the pool statistics show
// whether a ring is live.
constexpr ULONG kRingTag = USB_STREAM_RING_TAG_UAC1;

// A headset that reports high speed with the given data endpoint interval. The size rows and the
// refusal test vary only this interval.
usbsim::Fixture HighSpeedHeadset(uint8_t interval)
{
    fx::Uac1HeadsetOptions options;
    options.highSpeed = true;
    options.dataInterval = interval;
    return fx::Uac1Headset(options);
}

// One row of the sizing table: the device to build, the stream and format its client asks for, and
// the sizes the allocation must arrive at.
struct SizeRow {
    const char *name;
    std::function<usbsim::Fixture()> fixture;
    // Nonzero builds a capture stream and zero a render stream.
    ULONG capture;
    UCHAR interfaceNumber;
    std::vector<StreamFormat> formats;
    WAVEFORMATEXTENSIBLE format;
    // Milliseconds per transfer and the transfers the client asks for. The stream may run a
    // different count, as the expected transfersInFlight shows.
    ULONG milliseconds, transfers;
    // Expected.
    ULONG packetsPerMillisecond, framesPerPacket, dataBytes, urbBytes, ringBytes, transfersInFlight;
};

// Lets the test framework print a row by its name instead of its bytes.
void PrintTo(const SizeRow &row, std::ostream *os)
{
    *os << row.name;
}

// Adds one format to a copy of a list, so a row can offer a rate the headset list lacks.
std::vector<StreamFormat> With(std::vector<StreamFormat> formats, StreamFormat extra)
{
    formats.push_back(extra);
    return formats;
}

// Full speed, 48 kHz stereo 16-bit over 5 ms: one packet per millisecond of 48 frames, with room
// for one more, gives (48 + 1) * 4 * 5 = 980 data bytes. The transfer entry is 152 bytes plus 12
// per packet, and render has no ring. High speed interval 1 gives 8 packets per millisecond of 44
// / 8 = 5 frames, and interval 4 gives one. Capture rings hold 40 ms: 48 * 4 * 40 = 7680 for
// stereo, 48 * 2 * 40 = 3840 for mono, and 47999 Hz mono rounds 3839.92 up to 3840. A 1 ms capture
// runs 10 transfers, and a 4 ms capture asking for 2 runs 3.
const SizeRow kSizeRows[] = {
    {"Render48kFullSpeed5ms", [] { return fx::Uac1Headset(); }, 0, kHeadsetRender, HeadsetRenderFormats(),
     Pcm(2, 48000, 16), 5, 3, 1, 48, (48 + 1) * 4 * 5, 12 * 5 + 152, 0, 3},
    {"Render44kHighSpeedInterval1", [] { return HighSpeedHeadset(1); }, 0, kHeadsetRender,
     HeadsetRenderFormats(), Pcm(2, 44100, 16), 10, 2, 8, 5, (44 / 8 + 1) * 4 * 10 * 8, 12 * 80 + 152, 0, 2},
    {"Render48kHighSpeedInterval4", [] { return HighSpeedHeadset(4); }, 0, kHeadsetRender,
     HeadsetRenderFormats(), Pcm(2, 48000, 24), 10, 3, 1, 48, (48 + 1) * 6 * 10, 12 * 10 + 152, 0, 3},
    {"Capture48kStereoRingHolds40ms", [] { return fx::Uac1MixSel71(); }, 1, 2, {{Pcm(2, 48000, 16), 1}},
     Pcm(2, 48000, 16), 10, 3, 1, 196 / 4, 4 * 10 * 49, 12 * 10 + 152, 7680, 3},
    {"CaptureOneMillisecondRunsTenTransfers", [] { return fx::Uac1Headset(); }, 1, kHeadsetCapture,
     HeadsetCaptureFormats(), Pcm(1, 48000, 16), 1, 3, 1, 98 / 2, 2 * 1 * 49, 12 * 1 + 152, 3840, 10},
    {"CaptureFourMillisecondsRunsThreeTransfers", [] { return fx::Uac1Headset(); }, 1, kHeadsetCapture,
     HeadsetCaptureFormats(), Pcm(1, 48000, 16), 4, 2, 1, 49, 2 * 4 * 49, 12 * 4 + 152, 3840, 3},
    {"CaptureRingRoundedUpToAWholeFrame", [] { return fx::Uac1Headset(); }, 1, kHeadsetCapture,
     With(HeadsetCaptureFormats(), {Pcm(1, 47999, 16), 1}), Pcm(1, 47999, 16), 10, 3, 1, 49, 2 * 10 * 49,
     12 * 10 + 152, 3840, 3},
};

// Runs the test body once for each row of kSizeRows.
class ResourceSizeTest : public StreamTest, public ::testing::WithParamInterface<SizeRow> {};

TEST_P(ResourceSizeTest, Row)
{
    const SizeRow &row = GetParam();
    // Each row builds a fresh device model.
    Start(row.fixture());
    CUsbAudioStream *base;
    // Generic over the stream type, so one body reaches the accessors of both TestStream
    // instantiations.
    auto check = [&](auto *stream) {
        base = stream;
        TestClient &client = NewClient("client");
        ASSERT_EQ(Register(stream, client, 3, row.format, row.milliseconds, row.transfers), STATUS_SUCCESS);
        ULONG frame;
        // Only the status is checked here, not the frame value written through the out parameter.
        ASSERT_EQ(stream->AllocateResources(client.record, &frame), STATUS_SUCCESS);
        // State 1 is what a successful allocation leaves, and FreeResources returns it to 0.
        EXPECT_EQ(stream->State(), 1);
        EXPECT_EQ(stream->PacketsPerMillisecond(), row.packetsPerMillisecond);
        EXPECT_EQ(stream->FramesPerPacket(), row.framesPerPacket);
        EXPECT_EQ(stream->DataEntryBytes(), row.dataBytes);
        EXPECT_EQ(stream->UrbEntryBytes(), row.urbBytes);
        EXPECT_EQ(stream->RingSize(), row.ringBytes);
        EXPECT_EQ(stream->Milliseconds(), row.milliseconds);
        EXPECT_EQ(stream->TransfersInFlight(), row.transfersInFlight);
        // The client learns how many transfers run for it.
        EXPECT_EQ(client.record->TransfersInFlight, row.transfersInFlight);
        // The whole pool, whatever the number in flight.
        EXPECT_EQ(stream->TransfersAllocated(), ULONG(USB_STREAM_TRANSFER_SLOTS));
        // Only a capture ring is allocated under this tag, so live bytes equal ringBytes, which is
        // zero for render rows.
        EXPECT_EQ(host::pool::StatsOf(kRingTag).liveBytes, row.ringBytes);
        // Allocation counts the stream as active on the device, and freeing uncounts it.
        EXPECT_EQ(Device().GetActiveStreams(), 1);
        EXPECT_EQ(stream->FreeResources(), STATUS_SUCCESS);
        EXPECT_EQ(stream->State(), 0);
        // Freeing must return every transfer block and ring block, judged by the pool's per-tag
        // block counts.
        EXPECT_EQ(host::pool::StatsOf(kUrbTag).liveBlocks, 0u);
        EXPECT_EQ(host::pool::StatsOf(kRingTag).liveBlocks, 0u);
        EXPECT_EQ(Device().GetActiveStreams(), 0);
    };
    // Capture rows build with capture flag 1 on the row's interface, and render rows with 0.
    if (row.capture) {
        check(MakeStream<CaptureStream>(1, row.interfaceNumber, row.formats));
    } else {
        check(MakeStream<RenderStream>(0, row.interfaceNumber, row.formats));
    }
}

// Each instance is named after its row, so a failure names the row.
INSTANTIATE_TEST_SUITE_P(Rows, ResourceSizeTest, ::testing::ValuesIn(kSizeRows),
                         [](const ::testing::TestParamInfo<SizeRow> &info) { return std::string(info.param.name); });

class ResourceTest : public StreamTest {
protected:
    // Everything a failed or refused allocation must leave as it found it.
    void ExpectNothingBuilt(CUsbAudioStream *stream, LONG state)
    {
        // State 0 means nothing is allocated. The transfer and ring block counts and the
        // active-stream count must be zero as well.
        EXPECT_EQ(static_cast<RenderStream *>(stream)->State(), state);
        EXPECT_EQ(host::pool::StatsOf(kUrbTag).liveBlocks, 0u);
        EXPECT_EQ(host::pool::StatsOf(kRingTag).liveBlocks, 0u);
        EXPECT_EQ(Device().GetActiveStreams(), 0);
    }
};

TEST_F(ResourceTest, FormatSearchFindsTheFirstMatchingNode)
{
    Start(fx::Uac1Headset());
    // A 32-bit 48 kHz format whose subformat's first field carries the float tag, so it differs
    // from every PCM node.
    WAVEFORMATEXTENSIBLE float48k = Pcm(2, 48000, 32);
    float48k.SubFormat.Data1 = WAVE_FORMAT_IEEE_FLOAT;
    // The first two nodes have equal formats but alternate settings 2 and 1, in that order, so the
    // search order decides which one is found.
    auto *stream = MakeStream<RenderStream>(0, kHeadsetRender,
                                            {{Pcm(2, 48000, 16), 2}, {Pcm(2, 48000, 16), 1},
                                             {Pcm(2, 44100, 16), 1}, {float48k, 3}});

    // Turns an extensible format into a plain one of the same shape: only the tag changes, and no
    // extension bytes follow.
    auto plain = [](WAVEFORMATEXTENSIBLE f, WORD tag) {
        f.Format.wFormatTag = tag;
        f.Format.cbSize = 0;
        return f;
    };
    WAVEFORMATEXTENSIBLE otherMask = Pcm(2, 48000, 16);
    otherMask.dwChannelMask = SPEAKER_FRONT_CENTER | SPEAKER_LOW_FREQUENCY;
    WAVEFORMATEXTENSIBLE otherSubFormat = Pcm(2, 48000, 16);
    // One flipped bit in the subformat's last byte, so this format differs from the PCM node
    // nowhere else.
    otherSubFormat.SubFormat.Data4[7] ^= 1;

    struct Case {
        const char *name;
        WAVEFORMATEXTENSIBLE format;
        NTSTATUS expected;
        ULONG alternateSetting;
    };
    // Each failing case expects the out value to stay 77, so a failed search must not write it.
    const Case cases[] = {
        {"equal formats: the first added wins", Pcm(2, 48000, 16), STATUS_SUCCESS, 2},
        {"plain PCM finds the extensible node", plain(Pcm(2, 44100, 16), WAVE_FORMAT_PCM), STATUS_SUCCESS, 1},
        {"plain float finds the float node", plain(float48k, WAVE_FORMAT_IEEE_FLOAT), STATUS_SUCCESS, 3},
        {"plain PCM of the float node's shape", plain(float48k, WAVE_FORMAT_PCM), STATUS_INVALID_PARAMETER, 77},
        {"extensible: the channel mask counts", otherMask, STATUS_INVALID_PARAMETER, 77},
        {"extensible: the subformat counts", otherSubFormat, STATUS_INVALID_PARAMETER, 77},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Reset before each call, so a write on failure would show.
        ULONG alternateSetting = 77;
        EXPECT_EQ(stream->FindAlternateSetting(&c.format, &alternateSetting), c.expected);
        EXPECT_EQ(alternateSetting, c.alternateSetting);
    }
    // A null out pointer is refused even for a format that would match.
    EXPECT_EQ(stream->FindAlternateSetting(&cases[0].format, nullptr), STATUS_INVALID_PARAMETER);
}

// Intervals the stream cannot serve at high speed: refused before anything is divided, selected
// or allocated, the client's record as it was.
TEST_F(ResourceTest, HighSpeedIntervalOutsideOneToFourIsRefused)
{
    // Intervals 0 and 5 both lie outside 1 to 4. Each gets its own device, which is torn down at
    // the end of the iteration.
    for (uint8_t interval : {0, 5}) {
        SCOPED_TRACE(int(interval));
        Start(HighSpeedHeadset(interval));
        auto *stream = MakeStream<RenderStream>(0, kHeadsetRender, HeadsetRenderFormats());
        TestClient &client = NewClient("client");
        ASSERT_EQ(Register(stream, client, 3, Pcm(2, 48000, 16), 10, 3), STATUS_SUCCESS);
        // A copy of the record, compared byte for byte after the refused allocation.
        const CyclicClientRecord before = *client.record;
        // A marker value that shows the out parameter is left unwritten.
        ULONG frame = 1234;

        EXPECT_EQ(stream->AllocateResources(client.record, &frame), STATUS_INVALID_PARAMETER);

        EXPECT_EQ(frame, 1234u);
        EXPECT_EQ(memcmp(&before, client.record, sizeof(before)), 0);
        EXPECT_EQ(stream->Milliseconds(), 10u);
        // No SET_INTERFACE or rate request reaches the device, so the refusal comes before any
        // selection.
        EXPECT_TRUE(StreamRequests(kHeadsetRender).empty());
        ExpectNothingBuilt(stream, 0);
        // Releasing the stream and unplugging lets the next iteration start a new device.
        ReleaseStreams();
        Unplug();
    }
}

// The endpoint's SET_CUR stalled: a capture stream cannot record and leaves nothing selected,
// counted or allocated; a render stream plays.
TEST_F(ResourceTest, StalledSamplingFrequencyFailsCaptureAndNotRender)
{
    fx::Uac1HeadsetOptions options;
    options.captureRateControl = false;
    Start(fx::Uac1Headset(options));
    // The model stalls the class SET_CUR request that this key matches instead of answering it.
    Model().AddControlFault({0x22, USB_AUDIO_REQUEST_SET_CUR, 0x0100, 0x01}, usbsim::ControlFault::Stalled());

    auto *capture = MakeStream<CaptureStream>(1, kHeadsetCapture, HeadsetCaptureFormats());
    TestClient &recorder = NewClient("recorder");
    ASSERT_EQ(Register(capture, recorder, 3, Pcm(1, 48000, 16), 10, 3), STATUS_SUCCESS);
    ULONG frame;
    // Only failure is checked here, not which status is returned.
    EXPECT_FALSE(NT_SUCCESS(capture->AllocateResources(recorder.record, &frame)));
    // The stream selects alternate setting 1 and sends the rate; after the stall it goes back to
    // alternate setting 0 before failing.
    EXPECT_EQ(StreamRequests(kHeadsetCapture),
              (std::vector<std::string>{"alt 1", "rate 82 80 BB 00", "alt 0"}));
    ExpectNothingBuilt(capture, 0);

    auto *render = MakeStream<RenderStream>(0, kHeadsetRender, HeadsetRenderFormats());
    TestClient &player = NewClient("player");
    ASSERT_EQ(Register(render, player, 3, Pcm(2, 48000, 16), 10, 3), STATUS_SUCCESS);
    // The render stream allocates under the same fault.
    EXPECT_EQ(render->AllocateResources(player.record, &frame), STATUS_SUCCESS);
    EXPECT_EQ(render->State(), 1);
    EXPECT_EQ(Device().GetActiveStreams(), 1);
    // Freeing what it built leaves state 0 for teardown.
    EXPECT_EQ(render->FreeResources(), STATUS_SUCCESS);
}

TEST_F(ResourceTest, RefusedBandwidthFailsTheSelectionWithItsStatus)
{
    Start(fx::Uac1Headset());
    // The simulated controller refuses bandwidth when the render interface selects alternate
    // setting 1.
    Controller().RefuseBandwidth(kHeadsetRender, 1);
    auto *stream = MakeStream<RenderStream>(0, kHeadsetRender, HeadsetRenderFormats());
    TestClient &client = NewClient("client");
    ASSERT_EQ(Register(stream, client, 3, Pcm(2, 48000, 16), 10, 3), STATUS_SUCCESS);
    ULONG frame;

    // The controller's refusal status comes back unchanged.
    EXPECT_EQ(stream->AllocateResources(client.record, &frame), STATUS_INSUFFICIENT_RESOURCES);

    // The refused selection never reaches the device as a request.
    EXPECT_TRUE(StreamRequests(kHeadsetRender).empty());
    ExpectNothingBuilt(stream, 0);
}

// An alternate setting without a pipe of the stream's direction is not used: the interface goes
// back to alternate setting 0 and no transfer can name a stale pipe.
TEST_F(ResourceTest, AlternateSettingWithoutAPipeOfTheDirectionIsRefused)
{
    Start(fx::Uac1Headset());
    // A capture stream on the render interface, whose alternate settings carry the headset's
    // render formats and no pipe of the capture direction.
    auto *stream = MakeStream<CaptureStream>(1, kHeadsetRender, HeadsetRenderFormats());
    TestClient &client = NewClient("client");
    ASSERT_EQ(Register(stream, client, 3, Pcm(2, 48000, 16), 10, 3), STATUS_SUCCESS);
    ULONG frame;

    EXPECT_EQ(stream->AllocateResources(client.record, &frame), STATUS_INVALID_PARAMETER);

    // The setting is selected, found to have no matching pipe, and undone.
    EXPECT_EQ(StreamRequests(kHeadsetRender), (std::vector<std::string>{"alt 1", "alt 0"}));
    // No pipe is kept from the refused setting.
    EXPECT_EQ(stream->Pipe(), nullptr);
    ExpectNothingBuilt(stream, 0);
    // An alternate setting the interface does not have: nothing is sent.
    Model().ClearLog();
    // Alternate setting 7 is not among the interface's settings, and it is refused before any
    // request is logged.
    EXPECT_EQ(stream->SelectAlternateSetting(7, client.record), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(StreamRequests(kHeadsetRender).empty());
}

TEST_F(ResourceTest, SecondAllocationLeavesTheFirstResourcesAndTheRecordUntouched)
{
    Start(fx::Uac1Headset());
    auto *stream = MakeStream<CaptureStream>(1, kHeadsetCapture, HeadsetCaptureFormats());
    TestClient &first = NewClient("first");
    TestClient &second = NewClient("second");
    ASSERT_EQ(Register(stream, first, 3, Pcm(1, 48000, 16), 10, 3), STATUS_SUCCESS);
    // The second client asks for 1 ms per transfer at priority 5, which would size differently
    // from the first client's 10 ms.
    ASSERT_EQ(Register(stream, second, 5, Pcm(1, 48000, 16), 1, 3), STATUS_SUCCESS);
    ULONG frame;
    ASSERT_EQ(stream->AllocateResources(first.record, &frame), STATUS_SUCCESS);
    // Cleared so that any request the second allocation sent would show.
    Model().ClearLog();

    // A stream that already holds resources refuses another allocation.
    EXPECT_EQ(stream->AllocateResources(second.record, &frame), STATUS_INSUFFICIENT_RESOURCES);

    // The second record is not rewritten; a 1 ms capture allocation would have set 10 transfers in
    // flight.
    EXPECT_EQ(second.record->TransfersInFlight, 3u);
    EXPECT_EQ(stream->State(), 1);
    EXPECT_EQ(stream->Milliseconds(), 10u);
    EXPECT_EQ(stream->TransfersInFlight(), 3u);
    // These are the first client's 10 ms sizes: a 3840-byte ring and 2 * 10 * 49 = 980 data bytes
    // per entry.
    EXPECT_EQ(stream->RingSize(), 3840u);
    EXPECT_EQ(stream->DataEntryBytes(), 2u * 10 * 49);
    EXPECT_EQ(stream->TransfersAllocated(), ULONG(USB_STREAM_TRANSFER_SLOTS));
    EXPECT_NE(stream->Pipe(), nullptr);
    EXPECT_TRUE(StreamRequests(kHeadsetCapture).empty());
    EXPECT_EQ(stream->FreeResources(), STATUS_SUCCESS);
}

// The return to alternate setting 0 fails on a vanished device; that is reported only while the
// device is believed present.
TEST_F(ResourceTest, FreeResourcesOnAVanishedDevice)
{
    // Runs once with the stream told that the device is gone and once without.
    for (bool gone : {true, false}) {
        SCOPED_TRACE(gone ? "device gone" : "device believed present");
        Start(fx::Uac1Headset());
        auto *stream = MakeStream<RenderStream>(0, kHeadsetRender, HeadsetRenderFormats());
        TestClient &client = NewClient("client");
        ASSERT_EQ(Register(stream, client, 3, Pcm(2, 48000, 16), 10, 3), STATUS_SUCCESS);
        ULONG frame;
        ASSERT_EQ(stream->AllocateResources(client.record, &frame), STATUS_SUCCESS);
        // The device leaves the bus, so the return to alternate setting 0 fails.
        Controller().Unplug();
        if (gone) {
            stream->MarkDeviceGone();
        }

        NTSTATUS status = stream->FreeResources();

        // The status is success only when the stream already knew the device was gone.
        EXPECT_EQ(NT_SUCCESS(status), gone) << std::hex << status;
        // The state and the transfer blocks are released whatever the status.
        EXPECT_EQ(stream->State(), 0);
        EXPECT_EQ(host::pool::StatsOf(kUrbTag).liveBlocks, 0u);
        ReleaseStreams();
        Unplug();
    }
}

} // namespace
