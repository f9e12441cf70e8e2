//
// The family-D render stream on the family-d device: eight-channel clients, the stream's limiter
// and the packing to the device's stereo, the sizes the bus sees and the position the clients
// hear, the formats it cannot pack, and the floating-point mode its submissions leave behind.
//
#include "TransferFixture.h"

#include "dsp/IppMemory.h"
#include "dsp/VirtualSurroundNode.h"
#include "dsp/ZprNode.h"
#include "support/FakeUnit.h"
#include "usb/stream/FamilyDRenderStream.h"

#include <host/Pool.h>
#include <host/Threads.h>

#include <xmmintrin.h>

namespace {

namespace fx = usbsim::fixtures;

constexpr UCHAR kFamilyDInterface = 1;
constexpr UCHAR kFamilyDEndpoint = 0x01;
constexpr ULONG kLimiterDelayFrames = 256;
// The stream's limiter and the bypass limiters of the two effect nodes.
constexpr ULONG kEffectNodesDelayFrames = 3 * kLimiterDelayFrames;
constexpr DWORD kSevenOneMask = 0x63F;

using FamilyDStream = TestStream<CFamilyDRenderStream>;

// An eight-channel (7.1) PCM format as the family-D parser offers it.
WAVEFORMATEXTENSIBLE EightChannel(DWORD rate, WORD bits)
{
    WAVEFORMATEXTENSIBLE f = Pcm(8, rate, bits);
    f.dwChannelMask = kSevenOneMask;
    return f;
}

// The eight-channel formats over the fixture's two-channel alternate settings.
std::vector<StreamFormat> FamilyDFormats()
{
    return {{EightChannel(44100, 16), 1}, {EightChannel(48000, 16), 1}, {EightChannel(48000, 24), 2}};
}

// What the device must receive: channels 0 and 1 of the client's counter pattern, after the
// given frames of silence.
std::vector<uint8_t> PackedPattern(const WAVEFORMATEXTENSIBLE &format, uint64_t silentFrames, uint64_t frames,
                                   uint64_t firstFrame = 0)
{
    const usbsim::StreamFormat client = SimFormat(format);
    const ULONG pair = 2u * client.subframe;
    std::vector<uint8_t> bytes(silentFrames * pair, 0);
    for (uint64_t k = firstFrame; k < firstFrame + frames; k++) {
        for (ULONG b = 0; b < pair; b++) {
            bytes.push_back(usbsim::PatternByte(client, k * client.blockAlign + b));
        }
    }
    return bytes;
}

// The first byte where the sink's data differs from the expected bytes, or -1.
int64_t FirstDifference(const usbsim::Bytes &data, const std::vector<uint8_t> &expected, size_t from = 0)
{
    for (size_t i = 0; i < expected.size(); i++) {
        if (from + i >= data.size()) {
            return int64_t(i);
        }
        if (data[from + i] != expected[i]) {
            return int64_t(i);
        }
    }
    return -1;
}

class FamilyDStreamTest : public TransferTest {
protected:
    FamilyDStream *MakeFamilyDStream()
    {
        return MakeStream<FamilyDStream>(0, kFamilyDInterface, FamilyDFormats());
    }
};

//
// Packing: the device receives stereo in packets a quarter of the clients' size, channels 0 and 1
// bit-exact after the limiter's delay, across transfers and across the limiter's chunks; code 1
// reports what the clients filled.
//
struct PackingRow {
    const char *name;
    WAVEFORMATEXTENSIBLE format;
    ULONG milliseconds;
    ULONG firstFill;                   // bytes the clients fill in the first transfer
    std::vector<ULONG> packetBytes;    // the first packets as the device receives them
};

void PrintTo(const PackingRow &row, std::ostream *os)
{
    *os << row.name;
}

const PackingRow kPackingRows[] = {
    {"Pcm16At48k", EightChannel(48000, 16), 5, 3840, {192, 192, 192, 192, 192}},
    {"Pcm24At48k", EightChannel(48000, 24), 5, 5760, {288, 288, 288, 288, 288}},
    {"Pcm16At44k1", EightChannel(44100, 16), 5, 5 * 44 * 16,
     {176, 176, 176, 176, 176, 176, 176, 176, 176, 180}},
    // 960 frames a transfer: the limiter runs over chunks of 512 and 448 frames.
    {"Pcm16At48kIn20msTransfers", EightChannel(48000, 16), 20, 15360, std::vector<ULONG>(20, 192)},
    {"Pcm24At48kIn20msTransfers", EightChannel(48000, 24), 20, 23040, std::vector<ULONG>(20, 288)},
};

class FamilyDPackingTest : public FamilyDStreamTest, public ::testing::WithParamInterface<PackingRow> {};

TEST_P(FamilyDPackingTest, Row)
{
    const PackingRow &row = GetParam();
    Start(fx::FamilyD());
    FamilyDStream *stream = MakeFamilyDStream();
    ASSERT_TRUE(stream->HasLimiter());
    TestClient &client = NewClient("client");
    PatternRenderer renderer{SimFormat(row.format)};
    client.handler = std::ref(renderer);
    StartStreaming(stream, client, row.format, row.milliseconds, 3);
    RunFor(host::Milliseconds(300));
    Settle();

    const ULONG blockAlign = row.format.Format.nBlockAlign;
    const ULONG divisor = row.format.Format.nChannels / 2;
    std::vector<IsoRequest> requests = IsoRequests();
    ASSERT_GT(requests.size(), 4u);
    for (size_t r = 0; r < requests.size(); r++) {
        const IsoRequest &request = requests[r];
        ASSERT_EQ(request.packets.size(), size_t(row.milliseconds)) << "request " << r;
        ULONG offset = 0;
        for (const USBD_ISO_PACKET_DESCRIPTOR &packet : request.packets) {
            EXPECT_EQ(packet.Offset, offset) << "request " << r;
            EXPECT_EQ(packet.Length % (blockAlign / divisor), 0u) << "request " << r;
            offset += packet.Length;
        }
        EXPECT_EQ(request.transferLength, offset) << "request " << r;
        EXPECT_EQ(request.dataOut.size(), size_t(offset)) << "request " << r;
    }
    std::vector<ULONG> first;
    for (size_t r = 0; first.size() < row.packetBytes.size(); r++) {
        for (const USBD_ISO_PACKET_DESCRIPTOR &packet : requests[r].packets) {
            first.push_back(packet.Length);
        }
    }
    first.resize(row.packetBytes.size());
    EXPECT_EQ(first, row.packetBytes);
    EXPECT_EQ(requests[0].transferLength * divisor, row.firstFill);

    // Every code 1 reports the bytes of the fill it completes, in the clients' terms.
    std::vector<ULONG> fills, positions;
    for (const CyclicControlMessage &m : client.messages) {
        if (m.Code == CYCLIC_NOTIFY_RENDER_FILL) {
            fills.push_back(m.Data.Buffer.Length);
        } else if (m.Code == CYCLIC_NOTIFY_POSITION) {
            positions.push_back(m.Data.Position.Bytes);
        }
    }
    ASSERT_GT(positions.size(), 4u);
    ASSERT_LE(positions.size(), fills.size());
    EXPECT_EQ(fills[0], row.firstFill);
    EXPECT_EQ(std::vector<ULONG>(fills.begin(), fills.begin() + positions.size()), positions);

    const usbsim::IsoSink &sink = Model().Sink(kFamilyDEndpoint);
    const uint64_t frames = sink.Data().size() / (blockAlign / divisor);
    ASSERT_GT(frames, 4 * kLimiterDelayFrames);
    std::vector<uint8_t> expected = PackedPattern(row.format, kLimiterDelayFrames, frames - kLimiterDelayFrames);
    EXPECT_EQ(FirstDifference(sink.Data(), expected), -1);
    EXPECT_EQ(sink.Breaks(), 0u);
    EXPECT_EQ(stream->ErrorFlag(), USB_STREAM_ERROR_NONE);
    EXPECT_TRUE(Controller().Notes().empty());
}

INSTANTIATE_TEST_SUITE_P(Rows, FamilyDPackingTest, ::testing::ValuesIn(kPackingRows),
                         [](const ::testing::TestParamInfo<PackingRow> &info) { return std::string(info.param.name); });

//
// The family's two effect nodes, both off, bound to a unit that keeps their switches; in list A
// ZPR first, as the path walk gives them.
//
struct EffectNodes {
    FakeUnit *unit = FakeUnit::Create(6);
    CZprNode *zpr = nullptr;
    CVirtualSurroundNode *virtualizer = nullptr;

    EffectNodes()
    {
        unit->bools[0x8B] = {0};
        unit->bools[0x8C] = {0};
        zpr = new (NonPagedPoolNx, FAMILY_D_OBJECT_TAG) CZprNode(nullptr, 1);
        zpr->AddRef();
        zpr->SetFollowed(TRUE);
        EXPECT_EQ(zpr->Init(unit, 0x8C, nullptr), STATUS_SUCCESS);
        virtualizer = new (NonPagedPoolNx, FAMILY_D_OBJECT_TAG) CVirtualSurroundNode(nullptr, 0);
        virtualizer->AddRef();
        EXPECT_EQ(virtualizer->Init(unit, 0x8B, nullptr), STATUS_SUCCESS);
    }
    ~EffectNodes()
    {
        zpr->Release();
        virtualizer->Release();
        unit->Release();
    }
    bool AddTo(CUsbAudioStream *stream)
    {
        return NT_SUCCESS(stream->AddProcessor(static_cast<PSTREAMPROCESSOR>(zpr))) &&
               NT_SUCCESS(stream->AddProcessor(static_cast<PSTREAMPROCESSOR>(virtualizer)));
    }
    void Switch(bool on)
    {
        static_cast<IDspSwitch *>(zpr)->SetOn(BOOLEAN(on));
        static_cast<IDspSwitch *>(virtualizer)->SetOn(BOOLEAN(on));
    }
};

//
// The family's two effect nodes in list A, ZPR first as the path walk gives them, both off, and a
// client whose audio is zero but for the front pair: the device receives the front pair
// bit-exact after three limiter delays, each node's bypass limiter and the stream's own.
//
class FamilyDEffectNodesTest : public FamilyDStreamTest, public ::testing::WithParamInterface<WORD> {};

TEST_P(FamilyDEffectNodesTest, OffTheyDelayTheFrontPairByThreeLimiters)
{
    const WORD bits = GetParam();
    // The ZPR engine's transforms take their memory from the driver's callbacks.
    IppMemoryInstall();
    {
        Start(fx::FamilyD());
        EffectNodes nodes;
        FamilyDStream *stream = MakeFamilyDStream();
        ASSERT_TRUE(nodes.AddTo(stream));
        const WAVEFORMATEXTENSIBLE format = EightChannel(48000, bits);
        const usbsim::StreamFormat client = SimFormat(format);
        TestClient &owner = NewClient("client");
        uint64_t filled = 0;
        owner.handler = [&](PCyclicControlMessage message) {
            if (message->Code != CYCLIC_NOTIFY_RENDER_FILL) {
                return;
            }
            auto *buffer = static_cast<uint8_t *>(message->Data.Buffer.Buffer);
            for (ULONG i = 0; i < message->Data.Buffer.Length; i++, filled++) {
                const bool front = filled % client.blockAlign < 2u * client.subframe;
                buffer[i] = front ? usbsim::PatternByte(client, filled) : 0;
            }
        };
        StartStreaming(stream, owner, format, 5, 3);
        RunFor(host::Milliseconds(200));
        Settle();

        const usbsim::IsoSink &sink = Model().Sink(kFamilyDEndpoint);
        const uint64_t frames = sink.Data().size() / (2u * client.subframe);
        ASSERT_GT(frames, 2 * kEffectNodesDelayFrames);
        EXPECT_EQ(FirstDifference(sink.Data(), PackedPattern(format, kEffectNodesDelayFrames,
                                                             frames - kEffectNodesDelayFrames)),
                  -1);
        EXPECT_EQ(sink.Breaks(), 0u);
        EXPECT_EQ(stream->ErrorFlag(), USB_STREAM_ERROR_NONE);

        DropClients(stream);
        ReleaseStreams();
    }
}

INSTANTIATE_TEST_SUITE_P(Bits, FamilyDEffectNodesTest, ::testing::Values(WORD(16), WORD(24)),
                         [](const ::testing::TestParamInfo<WORD> &info) { return "Pcm" + std::to_string(info.param); });

//
// The stream keeps streaming while another thread starts and stops a second client and switches
// the effect nodes on and off: no break, no error, no strict-controller note, and (under the
// sanitizers) no race and no use of freed memory.
//
TEST_F(FamilyDStreamTest, StreamingBesideASecondClientAndNodeSwitches)
{
    IppMemoryInstall();
    Start(fx::FamilyD());
    EffectNodes nodes;
    FamilyDStream *stream = MakeFamilyDStream();
    ASSERT_TRUE(nodes.AddTo(stream));
    const WAVEFORMATEXTENSIBLE format = EightChannel(48000, 16);
    TestClient &owner = NewClient("owner");
    PatternRenderer renderer{SimFormat(format)};
    owner.handler = std::ref(renderer);
    StartStreaming(stream, owner, format, 5, 3, CLIENT_PRIORITY_ASIO);

    TestClient &second = NewClient("second");
    ASSERT_EQ(Register(stream, second, CLIENT_PRIORITY_WAVE, format, 5, 3), STATUS_SUCCESS);
    std::vector<NTSTATUS> failures;
    PKTHREAD thread = host::threads::Create("second client", [&] {
        LARGE_INTEGER delay;
        delay.QuadPart = -7 * 10000;   // 7 ms
        for (int round = 0; round < 12; round++) {
            ULONG ms = 0, frame = 0;
            NTSTATUS status = stream->AttachClient(second.Handle(), &ms, &frame);
            if (NT_SUCCESS(status)) {
                status = stream->StartClient(second.Handle(), frame + 2, &ms, nullptr);
            }
            if (!NT_SUCCESS(status)) {
                failures.push_back(status);
            }
            nodes.Switch(round % 2 == 0);
            KeDelayExecutionThread(KernelMode, FALSE, &delay);
            stream->StopClient(second.Handle(), nullptr);
            stream->DetachClient(second.Handle());
            KeDelayExecutionThread(KernelMode, FALSE, &delay);
        }
    });
    host::threads::Join(thread);
    RunFor(host::Milliseconds(50));
    Settle();

    EXPECT_EQ(failures, std::vector<NTSTATUS>{});
    EXPECT_EQ(stream->State(), USB_STREAM_STATE_RUNNING);
    EXPECT_EQ(stream->ErrorFlag(), USB_STREAM_ERROR_NONE);
    EXPECT_EQ(Model().Sink(kFamilyDEndpoint).Breaks(), 0u);
    EXPECT_GT(renderer.fills, 30u);
    EXPECT_TRUE(Controller().Notes().empty());
    DropClients(stream);
    ReleaseStreams();
}

// A stream whose limiter could not be had sends the packed pattern at once; after Stop and Run,
// a stream with a limiter starts with its delay of silence again.
TEST_F(FamilyDStreamTest, WithoutALimiterThePatternComesAtOnce)
{
    Start(fx::FamilyD());
    host::pool::FailNthOfTag(USB_STREAM_TAG, 1);
    FamilyDStream *stream = MakeFamilyDStream();
    host::pool::ClearFailures();
    ASSERT_FALSE(stream->HasLimiter());

    const WAVEFORMATEXTENSIBLE format = EightChannel(48000, 16);
    TestClient &client = NewClient("client");
    PatternRenderer renderer{SimFormat(format)};
    client.handler = std::ref(renderer);
    StartStreaming(stream, client, format, 5, 3);
    RunFor(host::Milliseconds(100));
    Settle();

    const usbsim::Bytes &data = Model().Sink(kFamilyDEndpoint).Data();
    ASSERT_GT(data.size(), 4u * 480);
    EXPECT_EQ(FirstDifference(data, PackedPattern(format, 0, data.size() / 4)), -1);
}

TEST_F(FamilyDStreamTest, RunAfterStopStartsWithTheLimiterDelayAgain)
{
    Start(fx::FamilyD());
    FamilyDStream *stream = MakeFamilyDStream();
    const WAVEFORMATEXTENSIBLE format = EightChannel(48000, 16);
    TestClient &client = NewClient("client");
    PatternRenderer renderer{SimFormat(format)};
    client.handler = std::ref(renderer);
    StartStreaming(stream, client, format, 5, 3);
    RunFor(host::Milliseconds(60));

    ASSERT_EQ(stream->Stop(), STATUS_SUCCESS);
    Settle();
    const usbsim::IsoSink &sink = Model().Sink(kFamilyDEndpoint);
    const size_t before = sink.Data().size();
    const uint64_t nextFrame = renderer.bytes / format.Format.nBlockAlign;
    ULONG frame = 0;
    ASSERT_EQ(Device().QueryBusFrame(&frame), STATUS_SUCCESS);
    ASSERT_EQ(stream->Run(frame + 5), STATUS_SUCCESS);
    RunFor(host::Milliseconds(60));
    Settle();

    const size_t after = sink.Data().size() - before;
    ASSERT_GT(after, 4u * 2 * kLimiterDelayFrames);
    std::vector<uint8_t> expected = PackedPattern(format, kLimiterDelayFrames, after / 4 - kLimiterDelayFrames, nextFrame);
    EXPECT_EQ(FirstDifference(sink.Data(), expected, before), -1);
}

//
// Formats that cannot be packed are refused at the attach, before any alternate setting is
// selected, even when the engine offers them; the client stays registered and nothing leaks.
//
WAVEFORMATEXTENSIBLE WithBlockAlign(WAVEFORMATEXTENSIBLE format, WORD blockAlign)
{
    format.Format.nBlockAlign = blockAlign;
    format.Format.nAvgBytesPerSec = format.Format.nSamplesPerSec * blockAlign;
    return format;
}

WAVEFORMATEXTENSIBLE Ac3InEightChannels()
{
    WAVEFORMATEXTENSIBLE format = EightChannel(48000, 16);
    format.SubFormat.Data1 = 0x0092;
    return format;
}

//
// The packing on its own, over every layout it accepts and frame counts that end inside and
// after its groups of frames: each frame's first two samples, in order, with nothing written past
// the transfer's bytes; the request's sizes are divided by half the channel count.
//
class PackingStream : public FamilyDStream {
public:
    using FamilyDStream::FamilyDStream;
    using CFamilyDRenderStream::PackTransfer;
    void SetResourceFormat(const WAVEFORMATEXTENSIBLE &format) { m_ResourceFormat = format; }
};

TEST_F(FamilyDStreamTest, PackingKeepsTheFirstPairOfEveryLayout)
{
    Start(fx::FamilyD());
    PackingStream *stream = MakeStream<PackingStream>(0, kFamilyDInterface, FamilyDFormats());
    constexpr ULONG kPackets = 3;
    constexpr size_t kGuard = 64;
    for (ULONG channels : {4u, 6u, 8u}) {
        for (ULONG sampleBytes : {2u, 3u, 4u}) {
            for (ULONG frames : {1u, 3u, 7u, 8u, 9u, 15u, 243u}) {
                SCOPED_TRACE(testing::Message() << channels << " channels of " << sampleBytes << " bytes, "
                                                << frames << " frames");
                WAVEFORMATEXTENSIBLE format = Pcm(WORD(channels), 48000, WORD(8 * sampleBytes));
                format.Format.nBlockAlign = WORD(channels * sampleBytes);
                stream->SetResourceFormat(format);
                const ULONG blockAlign = channels * sampleBytes;
                const ULONG bytes = frames * blockAlign;

                std::vector<uint8_t> data(bytes + kGuard);
                for (size_t i = 0; i < data.size(); i++) {
                    data[i] = uint8_t(i * 131 + 7);
                }
                const std::vector<uint8_t> original = data;
                std::vector<uint8_t> urb(ISOCH_URB_BYTES(kPackets));
                UsbTransfer transfer = {};
                transfer.Urb = reinterpret_cast<PURB>(urb.data());
                transfer.Data = data.data();
                transfer.Bytes = bytes;
                struct _URB_ISOCH_TRANSFER *request = &transfer.Urb->UrbIsochronousTransfer;
                request->NumberOfPackets = kPackets;
                request->TransferBufferLength = bytes;
                ULONG packetFrames[kPackets] = {frames / 3, frames / 3, frames - 2 * (frames / 3)};
                for (ULONG i = 0, offset = 0; i < kPackets; offset += packetFrames[i] * blockAlign, i++) {
                    request->IsoPacket[i].Offset = offset;
                    request->IsoPacket[i].Length = packetFrames[i] * blockAlign;
                }

                stream->PackTransfer(&transfer);

                const ULONG pair = 2 * sampleBytes, half = channels / 2;
                std::vector<uint8_t> expected;
                for (ULONG k = 0; k < frames; k++) {
                    expected.insert(expected.end(), original.begin() + k * blockAlign,
                                    original.begin() + k * blockAlign + pair);
                }
                EXPECT_EQ(std::vector<uint8_t>(data.begin(), data.begin() + frames * pair), expected);
                EXPECT_TRUE(std::equal(data.begin() + bytes, data.end(), original.begin() + bytes));
                EXPECT_EQ(transfer.Bytes, frames * pair);
                EXPECT_EQ(request->TransferBufferLength, frames * pair);
                for (ULONG i = 0, offset = 0; i < kPackets; offset += packetFrames[i] * pair, i++) {
                    EXPECT_EQ(request->IsoPacket[i].Offset, offset);
                    EXPECT_EQ(request->IsoPacket[i].Length, packetFrames[i] * blockAlign / half);
                }
            }
        }
    }
}

struct RefusedRow {
    const char *name;
    WAVEFORMATEXTENSIBLE format;
};

const RefusedRow kRefusedRows[] = {
    {"Ac3", Ac3InEightChannels()},
    {"OneChannel", Pcm(1, 48000, 16)},
    {"ThreeChannels", Pcm(3, 48000, 16)},
    {"SevenChannels", Pcm(7, 48000, 16)},
    {"TenChannels", Pcm(10, 48000, 16)},
    {"EightChannelsBlockAlign20", WithBlockAlign(EightChannel(48000, 16), 20)},
};

TEST_F(FamilyDStreamTest, FormatsThatCannotBePackedAreRefusedBeforeTheSelection)
{
    Start(fx::FamilyD());
    for (const RefusedRow &row : kRefusedRows) {
        SCOPED_TRACE(row.name);
        FamilyDStream *stream = MakeStream<FamilyDStream>(0, kFamilyDInterface, {{row.format, 1}});
        Model().ClearLog();
        TestClient &client = NewClient(row.name);
        ASSERT_EQ(Register(stream, client, CLIENT_PRIORITY_WAVE, row.format, 5, 3), STATUS_SUCCESS);
        ULONG ms = 0, frame = 0;
        EXPECT_EQ(stream->AttachClient(client.Handle(), &ms, &frame), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(StreamRequests(kFamilyDInterface), std::vector<std::string>{});
        EXPECT_EQ(stream->State(), USB_STREAM_STATE_IDLE);
        EXPECT_NE(stream->FindRegisteredClient(client.Handle()), nullptr);
        EXPECT_EQ(host::pool::StatsOf(USB_STREAM_URB_TAG).liveBlocks, 0u);
    }
}

//
// The floating-point mode: the submissions of Run leave the caller's MXCSR as it was, whatever
// the limiter section set for itself.
//
TEST_F(FamilyDStreamTest, RunLeavesTheCallersFloatingPointModeAlone)
{
    Start(fx::FamilyD());
    FamilyDStream *stream = MakeFamilyDStream();
    const WAVEFORMATEXTENSIBLE format = EightChannel(48000, 24);
    TestClient &client = NewClient("client");
    PatternRenderer renderer{SimFormat(format)};
    client.handler = std::ref(renderer);

    const unsigned saved = _mm_getcsr();
    const unsigned callers = (saved & ~(MXCSR_ROUNDING_MASK | MXCSR_FLUSH_TO_ZERO | 0x3Fu)) | _MM_ROUND_TOWARD_ZERO |
                             _MM_FLUSH_ZERO_OFF;
    _mm_setcsr(callers);
    StartStreaming(stream, client, format, 5, 3);
    const unsigned after = _mm_getcsr();
    _mm_setcsr(saved);
    EXPECT_EQ(after & ~0x3Fu, callers);
    EXPECT_GE(renderer.fills, 3u);
}

// One failed packet: the worker restarts the stream, which packs again; the device's stream is
// the packed (delayed) pattern less the failed packet's frames.
TEST_F(FamilyDStreamTest, RecoveryFromAFailedPacketPacksAgain)
{
    Start(fx::FamilyD());
    FamilyDStream *stream = MakeFamilyDStream();
    Model().AddIsoFault(kFamilyDEndpoint, {usbsim::IsoFault::Kind::PacketError, USBD_STATUS_CRC}, 13, 1);
    const WAVEFORMATEXTENSIBLE format = EightChannel(48000, 16);
    TestClient &client = NewClient("client");
    PatternRenderer renderer{SimFormat(format)};
    client.handler = std::ref(renderer);
    StartStreaming(stream, client, format, 4, 3);
    RunFor(host::Milliseconds(100));
    ASSERT_EQ(stream->Outstanding(), 0);
    const std::vector<uint8_t> before = Model().Sink(kFamilyDEndpoint).Data();
    RunFor(host::Milliseconds(300));
    Settle();
    EXPECT_EQ(stream->State(), USB_STREAM_STATE_RUNNING);
    EXPECT_EQ(stream->ErrorFlag(), USB_STREAM_ERROR_NONE);

    std::vector<IsoRequest> requests = IsoRequests();
    ASSERT_GT(requests.size(), 20u);
    for (const IsoRequest &request : requests) {
        EXPECT_EQ(request.transferLength, 4u * 192);
        for (const USBD_ISO_PACKET_DESCRIPTOR &packet : request.packets) {
            EXPECT_EQ(packet.Length, 192u);
        }
    }
    const uint64_t failedAt = 3 * 4 * 192 + requests[3].packets[1].Offset;
    const uint64_t failedLength = 192;

    std::vector<uint8_t> device = before;
    const usbsim::Bytes &after = Model().Sink(kFamilyDEndpoint).Data();
    device.insert(device.end(), after.begin(), after.end());
    ASSERT_GT(after.size(), 200u * 192u);
    std::vector<uint8_t> expected =
        PackedPattern(format, kLimiterDelayFrames, (device.size() + failedLength) / 4 - kLimiterDelayFrames);
    expected.erase(expected.begin() + failedAt, expected.begin() + failedAt + failedLength);
    EXPECT_EQ(FirstDifference(device, expected), -1);
}

} // namespace
