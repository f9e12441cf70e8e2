//
// Isochronous transfers of the class 1.0 streams on simulated devices: render packet sizing and
// what the device receives, capture into the ring and what the clients receive, the outcomes of
// completions, and the start and end of a stream of transfers.
//
#include "TransferFixture.h"

#include <host/Pool.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <functional>

namespace {

namespace fx = usbsim::fixtures;


usbsim::Fixture HighSpeedHeadset()
{
    fx::Uac1HeadsetOptions options;
    options.highSpeed = true;
    options.dataInterval = 1;
    return fx::Uac1Headset(options);
}

// A list-A processor that logs its format and stop calls, may refuse them, and may negate what
// passes.
class RecordingProcessor : public IStreamProcessor {
public:
    RecordingProcessor(std::string name, std::vector<std::string> *log) : m_name(std::move(name)), m_log(log) {}

    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID, PVOID *Object) override
    {
        *Object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP_(NTSTATUS) Reserved1() override { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) Reserved2() override { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) SetFormat(PWAVEFORMATEXTENSIBLE Format) override
    {
        m_log->push_back(m_name + ".SetFormat " + std::to_string(Format->Format.nChannels));
        return setFormatResult;
    }
    STDMETHODIMP_(NTSTATUS) Reset() override { return STATUS_SUCCESS; }
    STDMETHODIMP_(NTSTATUS) Process(PWAVEFORMATEXTENSIBLE Format, PVOID Data, ULONG Frames) override
    {
        if (logProcess) {
            m_log->push_back("P:" + std::to_string(Frames));
        }
        if (negate) {
            PFLOAT *planes = static_cast<PFLOAT *>(Data);
            for (ULONG c = 0; c < Format->Format.nChannels; c++) {
                for (ULONG i = 0; i < Frames; i++) {
                    planes[c][i] = -planes[c][i];
                }
            }
        }
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) Stop(PWAVEFORMATEXTENSIBLE, PVOID, ULONG) override
    {
        m_log->push_back(m_name + ".Stop");
        return stopResult;
    }

    NTSTATUS setFormatResult = STATUS_SUCCESS;
    NTSTATUS stopResult = STATUS_SUCCESS;
    bool negate = false;
    bool logProcess = false;

private:
    std::string m_name;
    std::vector<std::string> *m_log;
};

// Frames the first n packets carry when packet sizing follows the rate exactly.
uint64_t ExactFrames(ULONG rate, ULONG packetsPerSecond, uint64_t n)
{
    return n * rate / packetsPerSecond;
}

size_t CountCode(const TestClient &client, ULONG code)
{
    size_t n = 0;
    for (const CyclicControlMessage &m : client.messages) {
        n += m.Code == code;
    }
    return n;
}

class RenderTest : public TransferTest {};

//
// Render packet sizing: the device receives exactly the client's pattern in packets that follow
// the rate, and the requests form one gap-free sequence of frames.
//
struct RenderRow {
    const char *name;
    bool highSpeed;
    WAVEFORMATEXTENSIBLE format;
    ULONG milliseconds;
    std::vector<ULONG> firstPackets;   // frames of the first packets
    std::vector<ULONG> framesPerMs;    // frames per millisecond, repeating; empty: one packet a ms
};

void PrintTo(const RenderRow &row, std::ostream *os)
{
    *os << row.name;
}

const RenderRow kRenderRows[] = {
    // 4 ms transfers: the tenth packet's extra frame falls inside later transfers.
    {"Render44k1FullSpeed", false, Pcm(2, 44100, 16), 4,
     {44, 44, 44, 44, 44, 44, 44, 44, 44, 45, 44, 44, 44, 44, 44, 44, 44, 44, 44, 45}, {}},
    {"Render48k16BitFullSpeed", false, Pcm(2, 48000, 16), 10, {48, 48, 48, 48, 48, 48, 48, 48, 48, 48}, {}},
    {"Render48k24BitFullSpeed", false, Pcm(2, 48000, 24), 10, {48, 48, 48, 48, 48, 48, 48, 48, 48, 48}, {}},
    {"Render44k1HighSpeed8PacketsPerMs", true, Pcm(2, 44100, 16), 10, {5, 6, 5, 6, 5, 6, 5, 6},
     {44, 44, 44, 44, 44, 44, 44, 44, 44, 45}},
};

class RenderSizingTest : public TransferTest, public ::testing::WithParamInterface<RenderRow> {};

TEST_P(RenderSizingTest, Row)
{
    const RenderRow &row = GetParam();
    Start(row.highSpeed ? HighSpeedHeadset() : fx::Uac1Headset());
    auto *stream = MakeStream<RenderStream>(0, kHeadsetRender, HeadsetRenderFormats());
    TestClient &client = NewClient("client");
    PatternRenderer renderer{SimFormat(row.format)};
    client.handler = std::ref(renderer);
    const ULONG first = StartStreaming(stream, client, row.format, row.milliseconds, 3);
    RunFor(host::Milliseconds(200));

    // Three transfers in flight: a fourth finds no free slot.
    EXPECT_EQ(stream->SubmitTransfer(), STATUS_BUFFER_TOO_SMALL);

    const usbsim::IsoSink &sink = Model().Sink(kRenderEndpoint);
    const ULONG blockAlign = row.format.Format.nBlockAlign;
    const ULONG pps = row.highSpeed ? 8 : 1;
    ASSERT_GT(sink.Packets().size(), size_t(150 * pps));
    EXPECT_EQ(sink.PatternMismatches(), 0u) << "first at byte " << sink.FirstMismatch();
    EXPECT_EQ(sink.BytesReceived() % blockAlign, 0u);
    EXPECT_LE(sink.BytesReceived(), renderer.bytes);
    EXPECT_EQ(sink.Breaks(), 0u);

    std::vector<ULONG> frames;
    for (const usbsim::IsoSink::Packet &p : sink.Packets()) {
        frames.push_back(p.bytes / blockAlign);
    }
    for (size_t k = 0; k < frames.size(); k++) {
        ASSERT_EQ(frames[k], ExactFrames(row.format.Format.nSamplesPerSec, pps * 1000, k + 1) -
                                 ExactFrames(row.format.Format.nSamplesPerSec, pps * 1000, k))
            << "packet " << k;
    }
    EXPECT_EQ(std::vector<ULONG>(frames.begin(), frames.begin() + row.firstPackets.size()), row.firstPackets);
    if (!row.framesPerMs.empty()) {
        for (size_t ms = 0; (ms + 1) * pps <= frames.size(); ms++) {
            ULONG sum = 0;
            for (size_t i = ms * pps; i < (ms + 1) * pps; i++) {
                sum += frames[i];
            }
            ASSERT_EQ(sum, row.framesPerMs[ms % row.framesPerMs.size()]) << "millisecond " << ms;
        }
    }

    std::vector<IsoRequest> requests = IsoRequests();
    ASSERT_GT(requests.size(), 3u);
    for (size_t i = 0; i < requests.size(); i++) {
        EXPECT_EQ(requests[i].startFrame, first + i * row.milliseconds) << "request " << i;
        EXPECT_EQ(requests[i].flags, 0u);
        EXPECT_EQ(requests[i].packets.size(), size_t(pps * row.milliseconds));
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, RenderSizingTest, ::testing::ValuesIn(kRenderRows),
                         [](const ::testing::TestParamInfo<RenderRow> &info) { return std::string(info.param.name); });

// The processing chain runs after the client's fill and before the request leaves.
TEST_F(RenderTest, ListAProcessorShapesWhatTheDeviceReceives)
{
    Start(fx::Uac1Headset());
    auto *stream = MakeStream<RenderStream>(0, kHeadsetRender, HeadsetRenderFormats());
    std::vector<std::string> log;
    RecordingProcessor negate("negate", &log);
    negate.negate = true;
    ASSERT_EQ(stream->AddProcessor(&negate), STATUS_SUCCESS);
    TestClient &client = NewClient("client");
    const WAVEFORMATEXTENSIBLE format = Pcm(2, 48000, 16);
    PatternRenderer renderer{SimFormat(format)};
    client.handler = std::ref(renderer);
    StartStreaming(stream, client, format, 10, 3);
    RunFor(host::Milliseconds(50));

    const usbsim::Bytes &data = Model().Sink(kRenderEndpoint).Data();
    ASSERT_GT(data.size(), 192u * 30);
    for (size_t i = 0; i + 1 < data.size(); i += 2) {
        int16_t sample = int16_t(usbsim::PatternByte(renderer.format, i) | usbsim::PatternByte(renderer.format, i + 1) << 8);
        int16_t expected = sample == SHRT_MIN ? SHRT_MAX : int16_t(-sample);
        ASSERT_EQ(int16_t(data[i] | data[i + 1] << 8), expected) << "byte " << i;
    }
    // The processor goes before it does.
    ReleaseStreams();
}

//
// Capture: the clients receive the device's pattern in code-4 blocks of whole frames, each
// transfer's blocks followed by one code 1 with their bytes.
//
struct CaptureRow {
    const char *name;
    std::function<usbsim::Fixture()> fixture;
    UCHAR interfaceNumber;
    std::vector<StreamFormat> formats;
    WAVEFORMATEXTENSIBLE format;
};

void PrintTo(const CaptureRow &row, std::ostream *os)
{
    *os << row.name;
}

const CaptureRow kCaptureRows[] = {
    {"Stereo49FramesOfRoom", [] { return CaptureOnlyDevice(2, 48000, 196, false); }, 1, {{Pcm(2, 48000, 16), 1}},
     Pcm(2, 48000, 16)},
    {"HeadsetMono", [] { return fx::Uac1Headset(); }, kHeadsetCapture, HeadsetCaptureFormats(), Pcm(1, 48000, 16)},
};

class CaptureDeliveryTest : public TransferTest, public ::testing::WithParamInterface<CaptureRow> {};

TEST_P(CaptureDeliveryTest, Row)
{
    const CaptureRow &row = GetParam();
    Start(row.fixture());
    auto *stream = MakeStream<CaptureStream>(1, row.interfaceNumber, row.formats);
    TestClient &client = NewClient("client");
    PatternCapturer capturer{SimFormat(row.format)};
    client.handler = std::ref(capturer);
    StartStreaming(stream, client, row.format, 10, 3);
    RunFor(host::Milliseconds(200));

    // 18 transfers of 10 ms have completed by now.
    EXPECT_GE(capturer.bytes, 180u * 48 * row.format.Format.nBlockAlign);
    EXPECT_EQ(capturer.mismatches, 0u) << "first at byte " << capturer.firstMismatch;
    EXPECT_EQ(capturer.positionErrors, 0u);
    EXPECT_EQ(capturer.positions, IsoRequests().size() - stream->BusyCount());
    for (size_t i = 0; i < capturer.events.size(); i++) {
        if (capturer.events[i][0] == '1') {
            ASSERT_GT(i, 0u);
            EXPECT_EQ(capturer.events[i - 1][0], '4') << "event " << i;
        }
    }
    for (const IsoRequest &request : IsoRequests()) {
        EXPECT_EQ(request.flags, ULONG(USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK));
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, CaptureDeliveryTest, ::testing::ValuesIn(kCaptureRows),
                         [](const ::testing::TestParamInfo<CaptureRow> &info) { return std::string(info.param.name); });

class CaptureTest : public TransferTest {
protected:
    // A capture stream on a fresh device, with its pattern client, running.
    CaptureStream *Capture(const usbsim::Fixture &fixture, UCHAR interfaceNumber, const WAVEFORMATEXTENSIBLE &format,
                           ULONG milliseconds, PatternCapturer &capturer,
                           const std::function<void(CaptureStream *)> &beforeStart = nullptr)
    {
        Start(fixture);
        auto *stream = MakeStream<CaptureStream>(1, interfaceNumber, {{format, 1}});
        if (beforeStart) {
            beforeStart(stream);
        }
        TestClient &client = NewClient("client");
        capturer.format = SimFormat(format);
        client.handler = std::ref(capturer);
        StartStreaming(stream, client, format, milliseconds, 3);
        return stream;
    }
};

// A packet the device did not fill stands for a packet interval of silence and a frame, never
// more than the packet's room; the device's samples go on after it.
TEST_F(CaptureTest, ZeroLengthPacketBecomesSilence)
{
    struct Case {
        const char *name;
        usbsim::Fixture fixture;
        UCHAR interfaceNumber;
        WAVEFORMATEXTENSIBLE format;
        UCHAR endpoint;
        ULONG silenceBytes;
        ULONG framesPerPacket;   // what the device produces per packet (lost with the packet)
    } cases[] = {
        {"full speed, 49 frames of room", CaptureOnlyDevice(2, 48000, 196, false), 1, Pcm(2, 48000, 16), 0x81, 196, 48},
        {"high speed, 7 frames", HighSpeedHeadset(), kHeadsetCapture, Pcm(1, 48000, 16), kCaptureEndpoint, 14, 6},
        {"high speed, 6 frames of room", CaptureOnlyDevice(2, 48000, 24, true), 1, Pcm(2, 48000, 16), 0x81, 24, 6},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        constexpr uint32_t kLostPacket = 5;
        PatternCapturer capturer;
        Capture(c.fixture, c.interfaceNumber, c.format, 10, capturer, [&](CaptureStream *) {
            Model().AddIsoFault(c.endpoint, {usbsim::IsoFault::Kind::ZeroLength}, kLostPacket, 1);
        });
        RunFor(host::Milliseconds(50));

        const ULONG blockAlign = c.format.Format.nBlockAlign;
        const uint64_t before = uint64_t(kLostPacket) * c.framesPerPacket * blockAlign;
        const uint64_t resume = before + uint64_t(c.framesPerPacket) * blockAlign;
        ASSERT_GT(capturer.data.size(), before + c.silenceBytes + 100);
        std::vector<uint8_t> expected;
        for (uint64_t i = 0; i < before; i++) {
            expected.push_back(usbsim::PatternByte(capturer.format, i));
        }
        expected.insert(expected.end(), c.silenceBytes, 0);
        for (uint64_t i = resume; expected.size() < capturer.data.size(); i++) {
            expected.push_back(usbsim::PatternByte(capturer.format, i));
        }
        EXPECT_EQ(capturer.data, expected);
        EXPECT_EQ(capturer.positionErrors, 0u);

        ReleaseStreams();
        Unplug();
    }
}

// A packet cut short (the last of the second transfer) leaves the bytes of its last frame in the
// ring: the delivery ends on whole frames and the next one begins with them, so the clients see
// every sample once, in order.
TEST_F(CaptureTest, PartialFrameWaitsInTheRing)
{
    for (uint32_t cut : {1u, 3u}) {
        SCOPED_TRACE("cut by " + std::to_string(cut));
        PatternCapturer capturer;
        Capture(CaptureOnlyDevice(2, 48000, 196, false), 1, Pcm(2, 48000, 16), 10, capturer, [&](CaptureStream *) {
            Model().AddIsoFault(0x81, {usbsim::IsoFault::Kind::Short, USBD_STATUS_SUCCESS, cut}, 19, 1);
        });
        RunFor(host::Milliseconds(60));

        EXPECT_EQ(capturer.mismatches, 0u) << "first at byte " << capturer.firstMismatch;
        EXPECT_EQ(capturer.positionErrors, 0u);
        std::vector<std::string> positions;
        for (const std::string &e : capturer.events) {
            if (e[0] == '1') {
                positions.push_back(e);
            }
        }
        ASSERT_GE(positions.size(), 4u);
        EXPECT_EQ(std::vector<std::string>(positions.begin(), positions.begin() + 4),
                  (std::vector<std::string>{"1:1920", "1:1916", "1:1924", "1:1920"}));

        ReleaseStreams();
        Unplug();
    }
}

// A delivery across the ring's end comes in two blocks, each through the chain before the
// clients see it, then one position with the total.
TEST_F(CaptureTest, DeliveryAcrossTheRingEndComesInTwoBlocks)
{
    // The processor's calls and the client's messages in one sequence.
    PatternCapturer capturer;
    RecordingProcessor recorder("recorder", &capturer.events);
    recorder.logProcess = true;
    // 3 ms transfers (576 bytes) in a ring of 7680 bytes: the 14th delivery wraps.
    Capture(CaptureOnlyDevice(2, 48000, 196, false), 1, Pcm(2, 48000, 16), 3, capturer,
            [&](CaptureStream *stream) { ASSERT_EQ(stream->AddProcessor(&recorder), STATUS_SUCCESS); });
    RunFor(host::Milliseconds(60));

    EXPECT_EQ(capturer.mismatches, 0u);
    EXPECT_EQ(capturer.positionErrors, 0u);
    const std::vector<std::string> &events = capturer.events;
    const std::vector<std::string> wrap = {"P:48", "4:192", "P:96", "4:384", "1:576"};
    auto at = std::search(events.begin(), events.end(), wrap.begin(), wrap.end());
    ASSERT_NE(at, events.end());
    // After 13 whole deliveries.
    EXPECT_EQ(std::count(events.begin(), at, std::string("1:576")), 13);
    EXPECT_EQ(std::count(events.begin(), at, std::string("4:576")), 13);
    ReleaseStreams();
}

// An overlong packet of a device whose packet room exceeds the ring writes nothing past the ring
// (its pages end at a guard page), and the stream goes on.
TEST_F(CaptureTest, PacketLargerThanTheRingStaysInside)
{
    host::pool::SetSpecialTags({ULONG(USB_STREAM_RING_TAG_UAC1)});
    PatternCapturer capturer;
    auto *stream = Capture(CaptureOnlyDevice(1, 8000, 1000, false), 1, Pcm(1, 8000, 16), 10, capturer,
                           [&](CaptureStream *) {
                               // At packet 25 the write position is 400 bytes into the ring.
                               Model().AddIsoFault(0x81, {usbsim::IsoFault::Kind::Overlong}, 25, 1);
                           });
    EXPECT_EQ(stream->RingSize(), 640u);
    RunFor(host::Milliseconds(100));
    EXPECT_GE(capturer.positions, 8u);
    EXPECT_EQ(stream->ErrorFlag(), 0);
}

//
// Completion outcomes.
//
class CompletionTest : public TransferTest {
protected:
    // The headset's render stream running three 10 ms transfers, 30 ms in.
    RenderStream *Running(TestClient **client)
    {
        Start(fx::Uac1Headset());
        auto *stream = MakeStream<RenderStream>(0, kHeadsetRender, HeadsetRenderFormats());
        *client = &NewClient("client");
        StartStreaming(stream, **client, Pcm(2, 48000, 16), 10, 3);
        RunFor(host::Milliseconds(30));
        EXPECT_EQ(stream->BusyCount(), 3u);
        return stream;
    }

    static void Cancel(RenderStream *stream, ULONG slot)
    {
        KIRQL oldIrql;
        KeRaiseIrql(DISPATCH_LEVEL, &oldIrql);
        IoCancelIrp(stream->BusyTransfer(slot)->Irp);
        KeLowerIrql(oldIrql);
    }
};

// A cancelled transfer reports its bytes and is only released: the stream runs on with one
// transfer fewer and the worker is not woken.
TEST_F(CompletionTest, CancelledTransferIsReleasedWithoutResubmission)
{
    TestClient *running = nullptr;
    RenderStream *stream = Running(&running);
    TestClient &client = *running;

    const size_t requests = IsoRequests().size();
    const size_t positions = CountCode(client, CYCLIC_NOTIFY_POSITION);
    Cancel(stream, 1);

    EXPECT_EQ(CountCode(client, CYCLIC_NOTIFY_POSITION), positions + 1);
    EXPECT_EQ(client.messages.back().Data.Position.Bytes, 1920u);
    EXPECT_EQ(IsoRequests().size(), requests);
    EXPECT_EQ(stream->BusyCount(), 2u);
    EXPECT_EQ(stream->ErrorFlag(), 0);
    EXPECT_EQ(KeReadStateEvent(stream->WakeEvent()), 0);

    RunFor(host::Milliseconds(50));
    EXPECT_EQ(stream->BusyCount(), 2u);
    EXPECT_GT(IsoRequests().size(), requests + 3);
    EXPECT_EQ(stream->ErrorFlag(), 0);
}

// The worker woken while a completion holds the resubmission flag takes the flag back and tops
// the stream up to its transfers in flight; the stream then runs on by its completions.
TEST_F(CompletionTest, TheWorkerTopsUpWhatACompletionLeftItToResubmit)
{
    TestClient *client = nullptr;
    RenderStream *stream = Running(&client);
    Cancel(stream, 1);
    ASSERT_EQ(stream->BusyCount(), 2u);

    const size_t requests = IsoRequests().size();
    stream->HoldResubmission();
    KeSetEvent(stream->WakeEvent(), IO_NO_INCREMENT, FALSE);
    host::clock::Settle();
    EXPECT_EQ(stream->ErrorFlag(), 0);
    EXPECT_EQ(stream->BusyCount(), 3u);
    EXPECT_EQ(IsoRequests().size(), requests + 1);

    // Every 10 ms transfer that completes goes again.
    RunFor(host::Milliseconds(50));
    EXPECT_EQ(stream->BusyCount(), 3u);
    EXPECT_GE(IsoRequests().size(), requests + 4);
    EXPECT_EQ(stream->ErrorFlag(), 0);
}

// A packet the device refused fails its whole render transfer: the worker is woken once for the
// burst, nothing is resubmitted and the stream drains while the worker recovers. A stream stopped
// after that runs again from a new start frame.
TEST_F(CompletionTest, FailedPacketsStopResubmission)
{
    Start(fx::Uac1Headset());
    host::debug::ClearOutput();
    auto *stream = MakeStream<RenderStream>(0, kHeadsetRender, HeadsetRenderFormats());
    for (uint32_t packet : {0u, 10u, 20u}) {   // one packet of each queued transfer
        Model().AddIsoFault(kRenderEndpoint, {usbsim::IsoFault::Kind::PacketError, USBD_STATUS_XACT_ERROR}, packet, 1);
    }
    TestClient &client = NewClient("client");
    StartStreaming(stream, client, Pcm(2, 48000, 16), 10, 3);
    RunFor(host::Milliseconds(100));

    // The worker waits out its pause: one wake so far, nothing resubmitted.
    std::vector<std::string> lines = DebugOutput();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Error_ErrorOccur, m_StreamState = 2\n"), 1);
    EXPECT_EQ(IsoRequests().size(), 3u);
    EXPECT_EQ(stream->Outstanding(), 0);
    EXPECT_EQ(stream->State(), USB_STREAM_STATE_RUNNING);
    EXPECT_EQ(CountCode(client, CYCLIC_NOTIFY_POSITION), 3u);
    RunFor(host::Milliseconds(100));

    ASSERT_EQ(stream->Stop(), STATUS_SUCCESS);
    const size_t before = IsoRequests().size();
    ULONG frame = 0;
    ASSERT_EQ(Device().QueryBusFrame(&frame), STATUS_SUCCESS);
    ASSERT_EQ(stream->Run(frame + 2), STATUS_SUCCESS);
    EXPECT_EQ(stream->ErrorFlag(), 0);
    RunFor(host::Milliseconds(50));
    std::vector<IsoRequest> requests = IsoRequests();
    ASSERT_GT(requests.size(), before + 3);
    for (size_t i = before; i < requests.size(); i++) {
        EXPECT_EQ(requests[i].startFrame, frame + 2 + (i - before) * 10);
    }
}

// An unplugged device fails the queued transfers and the stream drains; the worker's port check
// finds the device gone, prints its two lines and ends. Nothing reaches the bus afterwards, the
// client can still stop, and the stream goes without waiting.
TEST_F(CompletionTest, UnpluggedDeviceDrainsTheStreamAndEndsTheWorker)
{
    for (NTSTATUS gone : {STATUS_NO_SUCH_DEVICE, STATUS_DEVICE_NOT_CONNECTED}) {
        for (ULONG capture : {0u, 1u}) {
            SCOPED_TRACE(std::string(capture ? "capture " : "render ") + std::to_string(gone));
            Start(fx::Uac1Headset());
            host::debug::ClearOutput();
            CUsbAudioStream *stream;
            TestClient &client = NewClient("client");
            if (capture) {
                auto *s = MakeStream<CaptureStream>(1, kHeadsetCapture, HeadsetCaptureFormats());
                StartStreaming(s, client, Pcm(1, 48000, 16), 10, 3);
                stream = s;
            } else {
                auto *s = MakeStream<RenderStream>(0, kHeadsetRender, HeadsetRenderFormats());
                StartStreaming(s, client, Pcm(2, 48000, 16), 10, 3);
                stream = s;
            }
            auto *view = static_cast<RenderStream *>(stream);
            RunFor(host::Milliseconds(30));
            Controller().Unplug(gone);
            const size_t requests = IsoRequests().size();
            RunFor(host::Milliseconds(300));

            std::vector<std::string> lines = DebugOutput();
            EXPECT_EQ(std::count(lines.begin(), lines.end(), "Error_ErrorOccur, m_StreamState = 2\n"), 1);
            EXPECT_EQ(std::count(lines.begin(), lines.end(), "Error_ErrorOccur ntStatus = c000009d\n"), 1);
            EXPECT_EQ(view->Outstanding(), 0);
            EXPECT_TRUE(view->DeviceGone());
            LARGE_INTEGER now;
            now.QuadPart = 0;
            EXPECT_EQ(KeWaitForSingleObject(view->Thread(), Executive, KernelMode, FALSE, &now), STATUS_SUCCESS);

            BOOLEAN queued = TRUE;
            EXPECT_EQ(stream->SubmitTransferEx(&queued), STATUS_SUCCESS);
            EXPECT_FALSE(queued);
            EXPECT_EQ(stream->StopClient(client.Handle(), nullptr), STATUS_SUCCESS);
            EXPECT_EQ(IsoRequests().size(), requests);

            ReleaseStreams();
            Unplug();
        }
    }
}

//
// Run and Stop.
//
class RunStopTest : public TransferTest {};

// Stop returns once the last queued transfer has completed; no fill is asked for after it.
TEST_F(RunStopTest, StopWaitsForTheQueuedTransfers)
{
    Start(fx::Uac1Headset());
    auto *stream = MakeStream<RenderStream>(0, kHeadsetRender, HeadsetRenderFormats());
    TestClient &client = NewClient("client");
    StartStreaming(stream, client, Pcm(2, 48000, 16), 10, 3);
    RunFor(host::Milliseconds(25));
    ASSERT_EQ(Controller().PendingCount(), 3u);

    ASSERT_EQ(stream->StopClient(client.Handle(), nullptr), STATUS_SUCCESS);
    EXPECT_EQ(stream->State(), USB_STREAM_STATE_ALLOCATED);
    EXPECT_EQ(stream->Outstanding(), 0);
    EXPECT_EQ(Controller().PendingCount(), 0u);
    EXPECT_EQ(stream->BusyCount(), 0u);
    const size_t fills = CountCode(client, CYCLIC_NOTIFY_RENDER_FILL);
    const size_t requests = IsoRequests().size();
    EXPECT_EQ(fills, requests);

    RunFor(host::Milliseconds(50));
    EXPECT_EQ(CountCode(client, CYCLIC_NOTIFY_RENDER_FILL), fills);
    EXPECT_EQ(IsoRequests().size(), requests);
}

// The limiter takes the stream's format when it runs and is emptied when it stops; the list-A
// processors see the format and the stop in list order, a refused format ending that walk
// without failing the start and a failed stop being Stop's result.
TEST_F(RunStopTest, LimiterAndListAProcessorsFollowRunAndStop)
{
    struct Case {
        const char *name;
        NTSTATUS firstSetFormat, firstStop;
        std::vector<std::string> log;
        NTSTATUS stopResult;
    } cases[] = {
        {"in order", STATUS_SUCCESS, STATUS_SUCCESS, {"a.SetFormat 2", "b.SetFormat 2", "a.Stop", "b.Stop"}, STATUS_SUCCESS},
        {"refused format", STATUS_NOT_SUPPORTED, STATUS_SUCCESS, {"a.SetFormat 2", "a.Stop", "b.Stop"}, STATUS_SUCCESS},
        {"failed stop", STATUS_SUCCESS, STATUS_DEVICE_BUSY, {"a.SetFormat 2", "b.SetFormat 2", "a.Stop"}, STATUS_DEVICE_BUSY},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Start(fx::Uac1Headset());
        auto *stream = MakeStream<RenderStream>(0, kHeadsetRender, HeadsetRenderFormats());
        std::vector<std::string> log;
        RecordingProcessor a("a", &log), b("b", &log);
        a.setFormatResult = c.firstSetFormat;
        a.stopResult = c.firstStop;
        ASSERT_EQ(stream->AddProcessor(&a), STATUS_SUCCESS);
        ASSERT_EQ(stream->AddProcessor(&b), STATUS_SUCCESS);
        TestClient &client = NewClient("client");
        const ULONG first = StartStreaming(stream, client, Pcm(2, 48000, 16), 10, 3);
        EXPECT_EQ(stream->State(), USB_STREAM_STATE_RUNNING);
        EXPECT_EQ(IsoRequests().size(), 3u);
        EXPECT_EQ(IsoRequests()[0].startFrame, first);
        RunFor(host::Milliseconds(20));

        // Both channels pass the limiter's delay line: it took the stream's format.
        CPeakLimiter *limiter = stream->Limiter();
        ASSERT_NE(limiter, nullptr);
        std::vector<float> left(256, 0.25f), right(256, 0.25f);
        PFLOAT planes[2] = {left.data(), right.data()};
        limiter->Process(planes, 256);
        EXPECT_EQ(right, std::vector<float>(256, 0.0f));

        EXPECT_EQ(stream->Stop(), c.stopResult);
        EXPECT_EQ(log, c.log);
        // Stopping emptied the delay line: what went in before does not come out.
        std::fill(left.begin(), left.end(), 0.0f);
        std::fill(right.begin(), right.end(), 0.0f);
        limiter->Process(planes, 256);
        EXPECT_EQ(right, std::vector<float>(256, 0.0f));

        ReleaseStreams();
        Unplug();
    }
}

// Render and capture stream for seconds without a single allocation; every completion runs at
// DISPATCH_LEVEL (the fixture fails the test on any finding of the verifier).
TEST_F(RunStopTest, RunningStreamsAllocateNothing)
{
    Start(fx::Uac1Headset());
    auto *render = MakeStream<RenderStream>(0, kHeadsetRender, HeadsetRenderFormats());
    auto *capture = MakeStream<CaptureStream>(1, kHeadsetCapture, HeadsetCaptureFormats());
    std::atomic<int> belowDispatch{0};
    auto irql = [&](PCyclicControlMessage message) {
        if (message->Code == CYCLIC_NOTIFY_POSITION && KeGetCurrentIrql() != DISPATCH_LEVEL) {
            belowDispatch++;
        }
    };
    TestClient &player = NewClient("player");
    TestClient &recorder = NewClient("recorder");
    player.handler = irql;
    recorder.handler = irql;
    player.keepMessages = recorder.keepMessages = false;
    StartStreaming(render, player, Pcm(2, 48000, 16), 10, 3);
    StartStreaming(capture, recorder, Pcm(1, 48000, 16), 10, 3);

    const uint64_t attempts = host::pool::AttemptCount();
    RunFor(host::Seconds(3));
    EXPECT_EQ(host::pool::AttemptCount(), attempts);
    EXPECT_EQ(belowDispatch.load(), 0);
    EXPECT_GT(IsoRequests().size(), 590u);
}

} // namespace
