//
// The wave stream over a test engine that is also its USB stream: the buffer and its framing,
// the client calls of each state step and their failures, render fills and completions, the
// position between completions, the owner of another format, capture, formats, the content id,
// Init's failures and destruction.
//
#include "WaveStreamFixture.h"

#include <host/Pool.h>
#include <host/Time.h>

#include <ksmedia.h>

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

namespace {

const WAVEFORMATEXTENSIBLE k48 = MakeFormat(2, 48000, 16);
const WAVEFORMATEXTENSIBLE k44 = MakeFormat(2, 44100, 16);
const WAVEFORMATEXTENSIBLE k48x24 = MakeFormat(2, 48000, 24);
const WAVEFORMATEXTENSIBLE k44x24 = MakeFormat(2, 44100, 24);
const WAVEFORMATEXTENSIBLE k192x8 = MakeFormat(8, 192000, 32);
const WAVEFORMATEXTENSIBLE k96x24 = MakeFormat(2, 96000, 24);

ULONG TagOf(const char *Tag)
{
    return POOL_TAG(Tag[0], Tag[1], Tag[2], Tag[3]);
}

// A byte pattern that shows where every byte came from.
UCHAR PatternAt(ULONG64 Index)
{
    return UCHAR((Index * 7 + Index / 251) & 0xFF);
}

TEST_F(WaveStreamTest, TheBufferHoldsFiftyMillisecondsAndTheFramingTen)
{
    struct Case {
        WAVEFORMATEXTENSIBLE format;
        ULONG buffer, framing;
    } cases[] = {
        {k48, 9600, 1920}, {k44, 8820, 1764}, {k48x24, 14400, 2880}, {k44x24, 13230, 2646},
        {k192x8, 307200, 61440},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.buffer);
        StartMiniport(0, {c.format});
        ASSERT_EQ(Open(c.format), STATUS_SUCCESS);
        EXPECT_EQ(m_Dma->AllocatedBufferSize(), c.buffer);
        EXPECT_EQ(m_Dma->BufferSize(), c.buffer);
        EXPECT_EQ(m_Dma->TransferCount(), c.buffer);
        EXPECT_EQ(m_Dma->MaximumBufferSize(), 307200u);
        EXPECT_NE(m_Dma->SystemAddress(), nullptr);
        EXPECT_EQ(m_Dma->PhysicalAddress().QuadPart, 0);
        EXPECT_EQ(m_Dma->GetAdapterObject(), nullptr);
        ULONG framing = 0;
        EXPECT_EQ(m_Stream->SetNotificationFreq(1, &framing), 10u);
        EXPECT_EQ(framing, c.framing);
        // One second of bytes is 10^7 units of 100 ns.
        LONGLONG position = c.format.Format.nAvgBytesPerSec;
        EXPECT_EQ(m_Stream->NormalizePhysicalPosition(&position), STATUS_SUCCESS);
        EXPECT_NEAR(double(position), 1e7, 20.0);
        Close();
        StopMiniport();
    }
}

TEST_F(WaveStreamTest, SetBufferSizeChangesOnlyWhatBufferSizeReports)
{
    StartMiniport(0, {k48});
    ASSERT_EQ(Open(k48), STATUS_SUCCESS);
    m_Dma->SetBufferSize(9600);
    EXPECT_EQ(m_Dma->BufferSize(), 9600u);
    m_Dma->SetBufferSize(20000);
    EXPECT_EQ(m_Dma->BufferSize(), 9600u);
    m_Dma->SetBufferSize(7680);
    EXPECT_EQ(m_Dma->BufferSize(), 7680u);
    EXPECT_EQ(m_Dma->AllocatedBufferSize(), 9600u);

    // Positions still wrap at the allocated size.
    ASSERT_EQ(Step(KSSTATE_RUN), STATUS_SUCCESS);
    std::vector<UCHAR> transfer(960);
    for (int i = 0; i < 9; i++) {
        m_Engine->Fill(transfer.data(), 960);
        m_Engine->Complete(960);
    }
    EXPECT_EQ(Position(), 8640u);
}

TEST_F(WaveStreamTest, EachStateStepMakesItsClientCallsInOrder)
{
    StartMiniport(0, {k48});
    ASSERT_EQ(Open(k48), STATUS_SUCCESS);
    struct Case {
        KSSTATE state;
        std::vector<std::string> calls;
    } cases[] = {
        {KSSTATE_ACQUIRE, {}},
        {KSSTATE_PAUSE, {}},
        {KSSTATE_RUN, {"Register 3", "Attach", "Start 102"}},
        {KSSTATE_PAUSE, {"Stop", "Detach", "Unregister"}},
        {KSSTATE_ACQUIRE, {}},
        {KSSTATE_STOP, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.state);
        m_Engine->calls.clear();
        EXPECT_EQ(m_Stream->SetState(c.state), STATUS_SUCCESS);
        EXPECT_EQ(m_Engine->calls, c.calls);
        EXPECT_EQ(m_Stream->SetState(c.state), STATUS_SUCCESS);
        EXPECT_EQ(m_Engine->calls, c.calls);
    }
    EXPECT_EQ(m_Engine->registeredMs, 5u);
    EXPECT_EQ(m_Engine->registeredTransfers, 3u);
    EXPECT_EQ(std::memcmp(&m_Engine->registeredFormat, &k48, sizeof(k48)), 0);
    EXPECT_EQ(m_Engine->record, nullptr);
}

TEST_F(WaveStreamTest, AFailedClientCallIsUndoneInOrderAndTheStateKept)
{
    struct Case {
        const char *call;
        std::vector<std::string> calls;
    } cases[] = {
        {"Register 3", {"Register 3"}},
        {"Attach", {"Register 3", "Attach", "Unregister"}},
        {"Start 102", {"Register 3", "Attach", "Start 102", "Detach", "Unregister"}},
    };
    StartMiniport(0, {k48});
    ASSERT_EQ(Open(k48), STATUS_SUCCESS);
    ASSERT_EQ(Step(KSSTATE_PAUSE), STATUS_SUCCESS);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.call);
        m_Engine->failures = {{c.call, STATUS_DEVICE_BUSY}};
        m_Engine->calls.clear();
        EXPECT_EQ(m_Stream->SetState(KSSTATE_RUN), STATUS_DEVICE_BUSY);
        EXPECT_EQ(m_Engine->calls, c.calls);
        EXPECT_EQ(m_Engine->record, nullptr);
        // Still in PAUSE: leaving for ACQUIRE touches no client, and RUN works once nothing fails.
        m_Engine->failures.clear();
        m_Engine->calls.clear();
        EXPECT_EQ(m_Stream->SetState(KSSTATE_ACQUIRE), STATUS_SUCCESS);
        EXPECT_EQ(m_Stream->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
        EXPECT_TRUE(m_Engine->calls.empty());
    }
    EXPECT_EQ(m_Stream->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    // Without a USB stream interface no step is possible.
    m_Engine->answerUsbStream = false;
    EXPECT_EQ(m_Stream->SetState(KSSTATE_PAUSE), STATUS_INVALID_PARAMETER);
    m_Engine->answerUsbStream = true;
    EXPECT_EQ(m_Stream->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    m_State = KSSTATE_PAUSE;
}

TEST_F(WaveStreamTest, RunNeedsABufferAndSetFormatIsRefusedInRun)
{
    StartMiniport(0, {k48, k44});
    ASSERT_EQ(Open(k48), STATUS_SUCCESS);
    ASSERT_EQ(Step(KSSTATE_PAUSE), STATUS_SUCCESS);
    m_Dma->FreeBuffer();
    EXPECT_EQ(m_Dma->BufferSize(), 0u);
    m_Engine->calls.clear();
    EXPECT_EQ(m_Stream->SetState(KSSTATE_RUN), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(m_Engine->calls.empty());
    // Nothing is copied into or out of a buffer that is not there.
    UCHAR bytes[16] = {};
    m_Dma->CopyTo(bytes, bytes + 8, 8);
    m_Stream->Silence(bytes, 8);

    auto other = MakeWaveDataFormat(k44);
    ASSERT_EQ(m_Stream->SetFormat(PKSDATAFORMAT(other.get())), STATUS_SUCCESS);
    EXPECT_EQ(m_Dma->AllocatedBufferSize(), 8820u);
    ASSERT_EQ(Step(KSSTATE_RUN), STATUS_SUCCESS);
    auto back = MakeWaveDataFormat(k48);
    EXPECT_EQ(m_Stream->SetFormat(PKSDATAFORMAT(back.get())), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(m_Dma->AllocatedBufferSize(), 8820u);
    // An unlisted format is refused by the checks.
    ASSERT_EQ(Step(KSSTATE_PAUSE), STATUS_SUCCESS);
    auto unlisted = MakeWaveDataFormat(k96x24);
    EXPECT_EQ(m_Stream->SetFormat(PKSDATAFORMAT(unlisted.get())), STATUS_INVALID_PARAMETER);
}

TEST_F(WaveStreamTest, APcmToAc3SwitchTakesTheNewSubformatOver)
{
    const WAVEFORMATEXTENSIBLE ac3 = MakeFormat(2, 48000, 16, KSDATAFORMAT_SUBTYPE_IEC61937_DOLBY_DIGITAL);
    StartMiniport(0, {k48, ac3});
    ASSERT_EQ(Open(k48), STATUS_SUCCESS);
    PVOID address = m_Dma->SystemAddress();
    auto format = MakeWaveDataFormat(ac3);
    ASSERT_EQ(m_Stream->SetFormat(PKSDATAFORMAT(format.get())), STATUS_SUCCESS);
    EXPECT_EQ(m_Dma->SystemAddress(), address);
    ASSERT_EQ(Step(KSSTATE_RUN), STATUS_SUCCESS);
    EXPECT_TRUE(IsEqualGUID(m_Engine->registeredFormat.SubFormat, KSDATAFORMAT_SUBTYPE_IEC61937_DOLBY_DIGITAL));
}

TEST_F(WaveStreamTest, AnExtensibleFormatCutShortIsNeverReadPastItsEnd)
{
    StartMiniport(0, {k48});
    // 82 bytes with tag 0xFFFE and cbSize 22, in a block of exactly 82 bytes.
    EXPECT_EQ(Open(k48, 82), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(m_Stream, nullptr);
    EXPECT_EQ(m_Dma, nullptr);
}

TEST_F(WaveStreamTest, RenderFillsCopyFromTheCopyPositionAndWrap)
{
    StartMiniport(0, {k48});
    ASSERT_EQ(Open(k48), STATUS_SUCCESS);
    for (ULONG i = 0; i < 9600; i++) {
        Buffer()[i] = PatternAt(i);
    }
    ASSERT_EQ(Step(KSSTATE_RUN), STATUS_SUCCESS);
    EXPECT_EQ(m_Port.notifies, 0u);
    std::vector<UCHAR> transfer(960);
    // Nine transfers of 960 bytes and one of 560 take the copy position to 400 before the end:
    // the next 960 bytes are 400 from the end and 560 from the start.
    ULONG copied = 0;
    for (int i = 0; i < 9; i++) {
        m_Engine->Fill(transfer.data(), 960);
        m_Engine->Complete(960);
        copied += 960;
    }
    m_Engine->Fill(transfer.data(), 560);
    m_Engine->Complete(560);
    copied += 560;
    ASSERT_EQ(copied, 9600u - 400u);
    m_Engine->Fill(transfer.data(), 960);
    for (ULONG i = 0; i < 960; i++) {
        ASSERT_EQ(transfer[i], PatternAt((9200 + i) % 9600)) << i;
    }
    // A transfer as long as the buffer is neither copied nor counted.
    std::vector<UCHAR> whole(9600, 0x11);
    m_Engine->Fill(whole.data(), 9600);
    EXPECT_EQ(whole, std::vector<UCHAR>(9600, 0x11));
    m_Engine->Complete(960);
    EXPECT_EQ(Position(), 560u);
    EXPECT_EQ(m_Port.notifies, 11u);
    EXPECT_EQ(m_Port.notifyIrql, DISPATCH_LEVEL);
    EXPECT_EQ(m_Port.lastGroup, m_Group);
}

TEST_F(WaveStreamTest, ThePositionMovesWithTimeUpToTheTransferInFlight)
{
    StartMiniport(0, {MakeFormat(1, 48000, 32)});  // 192000 bytes per second
    ASSERT_EQ(Open(MakeFormat(1, 48000, 32)), STATUS_SUCCESS);
    ASSERT_EQ(Step(KSSTATE_RUN), STATUS_SUCCESS);
    std::vector<UCHAR> transfer(960);
    for (int i = 0; i < 3; i++) {
        m_Engine->Fill(transfer.data(), 960);
    }
    m_Engine->Complete(960);
    EXPECT_EQ(Position(), 960u);
    RunFor(host::Microseconds(2500));
    EXPECT_EQ(Position(), 960u + 480u);
    RunFor(host::Milliseconds(20));
    EXPECT_EQ(Position(), 960u + 960u);
    // PAUSE freezes the position; STOP clears it.
    ASSERT_EQ(Step(KSSTATE_PAUSE), STATUS_SUCCESS);
    EXPECT_EQ(Position(), 960u);
    RunFor(host::Milliseconds(20));
    EXPECT_EQ(Position(), 960u);
    ASSERT_EQ(Step(KSSTATE_STOP), STATUS_SUCCESS);
    EXPECT_EQ(Position(), 0u);
}

//
// A service of the port that runs late refills behind the position it reads; every byte that
// reaches the device is the port's, in order, and the reported position never passes what the
// USB stream was handed.
//
TEST_F(WaveStreamTest, APortServicedOneTransferLateKeepsTheAudioIntact)
{
    StartMiniport(0, {k48});
    ASSERT_EQ(Open(k48), STATUS_SUCCESS);
    ULONG size = m_Dma->AllocatedBufferSize();
    ULONG64 written = 0;
    for (; written < size; written++) {
        Buffer()[written] = PatternAt(written);
    }
    ULONG last = 0;
    auto service = [&]() {
        ULONG position = Position();
        ULONG moved = (position + size - last) % size;
        for (ULONG i = 0; i < moved; i++) {
            Buffer()[(last + i) % size] = PatternAt(written++);
        }
        last = position;
    };
    ASSERT_EQ(Step(KSSTATE_RUN), STATUS_SUCCESS);
    std::vector<UCHAR> device;
    std::vector<std::vector<UCHAR>> inFlight;
    ULONG64 handed = 0;
    // Transfers alternate in length as packet sizing makes them.
    const ULONG lengths[] = {960, 964, 956};
    for (int i = 0; i < 3; i++) {
        inFlight.emplace_back(lengths[i % 3]);
        m_Engine->Fill(inFlight.back().data(), ULONG(inFlight.back().size()));
        handed += inFlight.back().size();
    }
    ULONG64 played = 0;
    for (int n = 0; n < 200; n++) {
        RunFor(host::Milliseconds(5));
        device.insert(device.end(), inFlight.front().begin(), inFlight.front().end());
        played += inFlight.front().size();
        m_Engine->Complete(ULONG(inFlight.front().size()));
        inFlight.erase(inFlight.begin());
        inFlight.emplace_back(lengths[(n + 3) % 3]);
        m_Engine->Fill(inFlight.back().data(), ULONG(inFlight.back().size()));
        handed += inFlight.back().size();
        // The position, read at any time, stays between what was played and what was handed.
        for (int late = 0; late < 2; late++) {
            ULONG64 position = Position();
            ULONG64 base = played - played % size;
            position += base;
            if (position < played) {
                position += size;
            }
            EXPECT_LE(position, handed);
            EXPECT_GE(position, played);
            if (n % 2 == late) {
                service();
            }
            RunFor(host::Microseconds(2000));
        }
    }
    ASSERT_GT(device.size(), 100000u);
    for (size_t i = 0; i < device.size(); i++) {
        ASSERT_EQ(device[i], PatternAt(i)) << "byte " << i;
    }
    EXPECT_EQ(m_Port.notifies, 200u);
}

TEST_F(WaveStreamTest, UnderAnOwnerOfAnotherByteRateRenderPlaysSilenceAndTheClockGoesOn)
{
    StartMiniport(0, {k48, k96x24});
    ASSERT_EQ(Open(k48), STATUS_SUCCESS);
    std::memset(Buffer(), 0x5A, 9600);
    ASSERT_EQ(Step(KSSTATE_RUN), STATUS_SUCCESS);
    PCyclicClientRecord asio = m_Engine->OtherClient(k96x24);
    m_Engine->Announce(asio, 5, true);
    // 2880 owner bytes are 5 ms: 960 stream bytes.
    for (int i = 0; i < 12; i++) {
        std::vector<UCHAR> transfer(2880, 0);
        m_Engine->Fill(transfer.data(), 2880, asio);
        EXPECT_EQ(transfer, std::vector<UCHAR>(2880, 0));
        m_Engine->Complete(2880, asio);
    }
    EXPECT_EQ(Position(), (12u * 960u) % 9600u);
    EXPECT_EQ(m_Port.notifies, 12u);
    // Transfers of the owner that hold no whole milliseconds (44.1 kHz packet sizing) are carried
    // over, and the position keeps the stream's rate.
    const WAVEFORMATEXTENSIBLE k44Owner = MakeFormat(2, 44100, 16);
    PCyclicClientRecord other = m_Engine->OtherClient(k44Owner);
    m_Engine->Announce(other, 5, true);
    ULONG64 owner = 0;
    ULONG64 stream = 0;
    ULONG previous = Position();
    for (int i = 0; i < 400; i++) {
        ULONG length = (i % 5 == 4) ? 884 : 880;
        std::vector<UCHAR> transfer(length, 0);
        m_Engine->Fill(transfer.data(), length, other);
        m_Engine->Complete(length, other);
        owner += length;
        ULONG now = Position();
        stream += (now + 9600 - previous) % 9600;
        previous = now;
    }
    // 2 s of owner audio; the stream moved 2 s of its own bytes within a millisecond.
    EXPECT_NEAR(double(owner) / 176400.0, 2.0, 0.003);
    EXPECT_NEAR(double(stream) / 192000.0, double(owner) / 176400.0, 0.0011);
}

TEST_F(WaveStreamTest, CaptureTakesTheDevicesBytesOrSilenceInStepWithThePosition)
{
    const WAVEFORMATEXTENSIBLE k48x8 = MakeFormat(2, 48000, 8);
    StartMiniport(1, {k48, k48x8});
    ASSERT_EQ(Open(k48), STATUS_SUCCESS);
    ASSERT_EQ(Step(KSSTATE_RUN), STATUS_SUCCESS);
    std::vector<UCHAR> packet(960);
    for (ULONG i = 0; i < 960; i++) {
        packet[i] = PatternAt(i);
    }
    m_Engine->Captured(packet.data(), 960);
    m_Engine->Complete(960);
    EXPECT_EQ(std::memcmp(Buffer(), packet.data(), 960), 0);
    // Right after the completion the position trails it by the transfer, then catches up by frames.
    EXPECT_EQ(Position(), 0u);
    RunFor(host::Microseconds(2500));
    EXPECT_EQ(Position(), 480u);
    RunFor(host::Milliseconds(5));
    EXPECT_EQ(Position(), 960u);

    // An owner of another subformat at the same byte rate.
    std::memset(Buffer() + 960, 0x77, 9600 - 960);
    WAVEFORMATEXTENSIBLE iec = MakeFormat(2, 48000, 16, KSDATAFORMAT_SUBTYPE_IEC61937_DOLBY_DIGITAL);
    PCyclicClientRecord other = m_Engine->OtherClient(iec);
    m_Engine->Announce(other, 5, true);
    std::vector<UCHAR> foreign(960, 0x33);
    for (int i = 0; i < 3; i++) {
        m_Engine->Captured(foreign.data(), 960, other);
        m_Engine->Complete(960, other);
    }
    // The owner change started the positions over: silence at 0..2880, the rest untouched.
    EXPECT_EQ(std::vector<UCHAR>(Buffer(), Buffer() + 2880), std::vector<UCHAR>(2880, 0));
    EXPECT_EQ(Buffer()[2880], 0x77);
    RunFor(host::Milliseconds(10));
    EXPECT_EQ(Position(), 2880u);
}

//
// 24-bit stereo capture in 3 ms transfers of 864 bytes: the 14400-byte buffer holds sixteen and
// two thirds of them, so transfers cross its end. Every byte lands where the stream's bytes
// count to, and a position read between completions, at times that are no whole frame, is one.
//
TEST_F(WaveStreamTest, CaptureWrapsTransfersAcrossTheBufferEndAndReportsWholeFrames)
{
    StartMiniport(1, {k48x24});
    ASSERT_EQ(Open(k48x24), STATUS_SUCCESS);
    ASSERT_EQ(Step(KSSTATE_RUN), STATUS_SUCCESS);
    const ULONG size = m_Dma->AllocatedBufferSize();
    ASSERT_EQ(size, 14400u);
    const ULONG kTransfer = 864;
    ULONG64 total = 0;
    for (int n = 0; n < 20; n++) {
        std::vector<UCHAR> packet(kTransfer);
        for (ULONG i = 0; i < kTransfer; i++) {
            packet[i] = PatternAt(total + i);
        }
        m_Engine->Captured(packet.data(), kTransfer);
        m_Engine->Complete(kTransfer);
        total += kTransfer;
        // Reads 10, 35, 1035 and 2990 us after the completion.
        for (LONGLONG step : {10, 25, 1000, 1955}) {
            RunFor(host::Microseconds(step));
            ULONG position = Position();
            EXPECT_EQ(position % 6, 0u) << n << " after " << step << " us more: " << position;
        }
    }
    // The last byte written at each place of the buffer.
    for (ULONG i = 0; i < size; i++) {
        ULONG64 written = i + ULONG64(size) * ((total - 1 - i) / size);
        ASSERT_EQ(Buffer()[i], PatternAt(written)) << i;
    }
}

TEST_F(WaveStreamTest, AnEightBitStreamIsSilencedWith0x80)
{
    const WAVEFORMATEXTENSIBLE k48x8 = MakeFormat(2, 48000, 8);
    StartMiniport(0, {k48, k48x8});
    ASSERT_EQ(Open(k48x8), STATUS_SUCCESS);
    ULONG size = m_Dma->AllocatedBufferSize();
    m_Stream->Silence(Buffer() + 100, 50);
    EXPECT_EQ(Buffer()[99], 0);
    EXPECT_EQ(Buffer()[100], 0x80);
    EXPECT_EQ(Buffer()[149], 0x80);
    EXPECT_EQ(Buffer()[150], 0);
    // Past the end: nothing at all.
    m_Stream->Silence(Buffer() + size - 10, 11);
    EXPECT_EQ(Buffer()[size - 10], 0);
    UCHAR outside[4] = {};
    m_Dma->CopyTo(Buffer() + size - 2, outside, 4);
    m_Dma->CopyFrom(outside, Buffer() + size, 1);
    m_Dma->CopyTo(Buffer() + size, outside, 0);
}

//
// About 200 days up with a 3 GHz counter, 50 ms before the counter times 100000 passes a multiple
// of 2^64 (every 614891469123.65 ticks of interrupt time; the 282nd): a time taken as counter x
// 100000 / frequency would wrap within the test.
//
class WaveStreamLongUptimeTest : public WaveStreamTest
{
protected:
    host::SystemOptions Options() override
    {
        host::SystemOptions options = WaveStreamTest::Options();
        options.bootTime = host::Ticks(173'399'394'292'869LL) - host::Milliseconds(50);
        options.performanceFrequency = 3'000'000'000LL;
        return options;
    }
};

TEST_F(WaveStreamLongUptimeTest, ThePositionStaysMonotonicAtHighRatesAndLongUptimes)
{
    const WAVEFORMATEXTENSIBLE fast = MakeFormat(8, 192000, 32);  // 6,144,000 bytes per second
    StartMiniport(0, {fast});
    ASSERT_EQ(Open(fast), STATUS_SUCCESS);
    ASSERT_EQ(Step(KSSTATE_RUN), STATUS_SUCCESS);
    std::vector<UCHAR> transfer(30720);
    for (int i = 0; i < 3; i++) {
        m_Engine->Fill(transfer.data(), 30720);
    }
    ULONG64 total = 0;
    ULONG previous = 0;
    for (int n = 0; n < 20; n++) {
        m_Engine->Complete(30720);
        m_Engine->Fill(transfer.data(), 30720);
        for (int step = 0; step < 8; step++) {
            ULONG now = Position();
            ULONG moved = (now + 307200 - previous) % 307200;
            EXPECT_LE(moved, 30720u) << n << " " << step;
            // A millisecond moves 6144 bytes until the 5 ms transfer in flight is reached.
            if (step >= 1 && step <= 5) {
                EXPECT_EQ(moved, 6144u) << n << " " << step;
            }
            total += moved;
            previous = now;
            RunFor(host::Milliseconds(1));
        }
    }
    // Twenty completions, and the transfer in flight after the last.
    EXPECT_EQ(total, 21u * 30720u);
}

TEST_F(WaveStreamTest, TheContentIdGoesToTheEnginesForwarding)
{
    StartMiniport(0, {k48});
    ASSERT_EQ(Open(k48), STATUS_SUCCESS);
    PDRMAUDIOSTREAM drm = nullptr;
    ASSERT_EQ(m_Stream->QueryInterface(IID_IDrmAudioStream, (PVOID *)&drm), STATUS_SUCCESS);
    DRMRIGHTS rights = {};
    EXPECT_EQ(drm->SetContentId(7, &rights), STATUS_SUCCESS);
    m_Engine->forwardStatus = STATUS_NOT_SUPPORTED;
    EXPECT_EQ(drm->SetContentId(8, &rights), STATUS_NOT_SUPPORTED);
    m_Engine->answerForwarding = false;
    EXPECT_EQ(drm->SetContentId(9, &rights), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(m_Engine->forwarded, (std::vector<ULONG>{7, 8}));
    drm->Release();
    PVOID object = this;
    EXPECT_EQ(m_Stream->QueryInterface(IID_IMiniportWaveCyclic, &object), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(object, nullptr);
}

TEST_F(WaveStreamTest, InitFailuresReturnTheirStatusAndLeaveNoBlock)
{
    StartMiniport(0, {k48});
    const ULONG miniportBlocks = ULONG(host::pool::StatsOf(WAVE_POOL_TAG).liveBlocks);
    struct Case {
        const char *tag;
        uint64_t nth;
        NTSTATUS status;
    } cases[] = {
        {"WAVC", 1, STATUS_INSUFFICIENT_RESOURCES},   // the stream object
        {"PcSg", 1, STATUS_INSUFFICIENT_RESOURCES},   // the service group
        {"CCST", 1, STATUS_INSUFFICIENT_RESOURCES},   // the format stage object
        {"DSPS", 1, STATUS_INSUFFICIENT_RESOURCES},   // a stage
        {"SRCX", 30, STATUS_INSUFFICIENT_RESOURCES},  // a stage's buffer
        {"DSPS", 6, STATUS_INSUFFICIENT_RESOURCES},   // the work buffer
        {"CCST", 2, STATUS_INSUFFICIENT_RESOURCES},   // the cyclic buffer
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.tag) + " " + std::to_string(c.nth));
        host::pool::FailNthOfTag(TagOf(c.tag), c.nth);
        EXPECT_EQ(Open(k48), c.status);
        EXPECT_GT(host::pool::InjectedFailureCount(), 0u);
        host::pool::ClearFailures();
        EXPECT_EQ(m_Stream, nullptr);
        EXPECT_EQ(m_Dma, nullptr);
        EXPECT_EQ(m_Group, nullptr);
        for (const char *tag : {"WAVC", "CCST", "DSPS", "SRCX"}) {
            EXPECT_EQ(host::pool::StatsOf(TagOf(tag)).liveBlocks, std::string(tag) == "WAVC" ? miniportBlocks : 0u)
                << tag;
        }
    }
    // Nothing was counted: a stream opens now.
    EXPECT_EQ(Open(k48), STATUS_SUCCESS);
}

TEST_F(WaveStreamTest, AStreamReleasedInRunStepsDownAndLeavesNothing)
{
    StartMiniport(0, {k48});
    ASSERT_EQ(Open(k48), STATUS_SUCCESS);
    ASSERT_EQ(Step(KSSTATE_RUN), STATUS_SUCCESS);
    m_Engine->failures = {{"Unregister", STATUS_UNSUCCESSFUL}};
    m_Engine->calls.clear();
    Close();
    EXPECT_EQ(m_Engine->calls, (std::vector<std::string>{"Stop", "Detach", "Unregister"}));
    EXPECT_EQ(host::pool::StatsOf(WAVE_STREAM_TAG).liveBlocks, 0u);
    EXPECT_EQ(host::pool::StatsOf(DSP_STAGE_TAG).liveBlocks, 0u);
    EXPECT_EQ(host::pool::StatsOf(SRC_BUFFER_TAG).liveBlocks, 0u);
    // The filter's one stream is closed: another opens.
    m_Engine->failures.clear();
    ASSERT_EQ(Open(k48), STATUS_SUCCESS);
}

TEST_F(WaveStreamTest, AFilterHasOneStreamAtATime)
{
    StartMiniport(0, {k48});
    ASSERT_EQ(Open(k48), STATUS_SUCCESS);
    auto format = MakeWaveDataFormat(k48);
    PMINIPORTWAVECYCLICSTREAM second = nullptr;
    PDMACHANNEL dma = nullptr;
    PSERVICEGROUP group = nullptr;
    EXPECT_EQ(m_Miniport->NewStream(&second, NULL, NonPagedPoolNx, 0, FALSE, PKSDATAFORMAT(format.get()), &dma,
                                    &group),
              STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(second, nullptr);
    Close();
    ASSERT_EQ(Open(k48), STATUS_SUCCESS);
}

//
// The miniport's release waits, holding the device-extension mutex, until the stream is gone.
//
TEST_F(WaveStreamTest, ReleasingTheMiniportWaitsForItsStream)
{
    StartMiniport(0, {k48});
    // With no stream it returns at once.
    m_Miniport->Release();
    m_Miniport = nullptr;
    StopMiniport();

    StartMiniport(0, {k48});
    ASSERT_EQ(Open(k48), STATUS_SUCCESS);
    PMINIPORTWAVECYCLIC miniport = m_Miniport;
    m_Miniport = nullptr;
    bool released = false;
    HANDLE thread = nullptr;
    struct Context {
        PMINIPORTWAVECYCLIC miniport;
        bool *released;
    } context = {miniport, &released};
    ASSERT_EQ(PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, NULL, NULL, NULL,
                                   [](PVOID p) {
                                       auto *c = static_cast<Context *>(p);
                                       c->miniport->Release();
                                       *c->released = true;
                                       PsTerminateSystemThread(STATUS_SUCCESS);
                                   },
                                   &context),
              STATUS_SUCCESS);
    RunFor(host::Milliseconds(100));
    EXPECT_FALSE(released);
    Close();
    RunFor(host::Milliseconds(1));
    PVOID object = nullptr;
    ASSERT_EQ(ObReferenceObjectByHandle(thread, SYNCHRONIZE, NULL, KernelMode, &object, NULL), STATUS_SUCCESS);
    KeWaitForSingleObject(object, Executive, KernelMode, FALSE, NULL);
    ObDereferenceObject(object);
    ZwClose(thread);
    EXPECT_TRUE(released);
}

TEST_F(WaveStreamTest, PowerChangeNotifyKeepsOnlyDeviceStates)
{
    StartMiniport(0, {k48});
    CMiniportWaveCyclic *miniport = static_cast<CMiniportWaveCyclic *>(m_Miniport);
    PPOWERNOTIFY power = nullptr;
    ASSERT_EQ(m_Miniport->QueryInterface(IID_IPowerNotify, (PVOID *)&power), STATUS_SUCCESS);
    struct Case {
        ULONG state, stored;
    } cases[] = {{3, 3}, {0, 3}, {5, 3}, {4, 4}, {1, 1}, {2, 2}};
    for (const Case &c : cases) {
        POWER_STATE state;
        state.DeviceState = DEVICE_POWER_STATE(c.state);
        power->PowerChangeNotify(state);
        EXPECT_EQ(miniport->GetDevicePowerState(), c.stored) << c.state;
    }
    power->Release();
}

} // namespace
