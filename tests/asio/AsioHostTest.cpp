//
// The simulated ASIO host against the driver: a whole negotiation from 64-bit and 32-bit
// processes, a switch to DSD and back, the reset on a notify event; an allocation-failure sweep
// over open, queries and close; and a seeded fuzz run of the private codes.
//
#include "AsioTestDevice.h"

#include "asio/AsioIoctl.h"
#include "sim/asio/AsioHost.h"

#include <host/Pool.h>

#include <random>

namespace {

using usbaudio_sim::AsioHost;
using usbaudio_sim::AsioPreferences;

class AsioHosts : public AsioTest {};

const char kPcmSummary[] =
    "driver name: \"Tolvex Studio 4\"\n"
    "streams 3, outputs 8, inputs 2, format kind PCM\n"
    "  out 0: \"StreamOut00_00 ch\" type 16\n"
    "  out 1: \"StreamOut00_01 ch\" type 16\n"
    "  out 2: \"StreamOut01_00 ch\" type 16\n"
    "  out 3: \"StreamOut01_01 ch\" type 16\n"
    "  out 4: \"StreamOut01_02 ch\" type 16\n"
    "  out 5: \"StreamOut01_03 ch\" type 16\n"
    "  out 6: \"StreamOut01_04 ch\" type 16\n"
    "  out 7: \"StreamOut01_05 ch\" type 16\n"
    "  in 0: \"StreamIn00_00 ch\" type 16\n"
    "  in 1: \"StreamIn00_01 ch\" type 16\n"
    "sample types: current 16, offered 16, 17\n"
    "settable rates: 44100, 48000; rate 44100\n"
    "latency table (ms): 4, 6, 8, 10, 20, 30, 40, 50; index 4, latencies 880/1760\n"
    "buffer sizes: min 176, max 2200, preferred 880, granularity 1\n";

TEST_F(AsioHosts, NegotiatesPcmThenDsdAndBackFromEitherWidth)
{
    ASSERT_EQ(STATUS_SUCCESS, StartDevice(TwoRenderOneCapture()));
    std::string transcripts[2];
    for (bool is32 : {false, true}) {
        AsioHost host("asiohost.exe", is32);
        ASSERT_EQ(STATUS_SUCCESS, host.Open());
        ASSERT_EQ(STATUS_SUCCESS, host.Negotiate({}));
        EXPECT_EQ(kPcmSummary, host.Summary()) << (is32 ? "32-bit" : "64-bit");

        ASSERT_EQ(STATUS_SUCCESS, host.Negotiate({1, 5644800, 0}));
        const usbaudio_sim::AsioNegotiation &dsd = host.Result();
        EXPECT_EQ(1u, dsd.formatKind);
        EXPECT_EQ((std::vector<ULONG>{2822400, 5644800}), dsd.rates);
        EXPECT_EQ(5644800u, dsd.sampleRate);
        EXPECT_EQ(10u, dsd.channels.size());  // every stream carries DSD in its PCM width
        EXPECT_EQ(33, dsd.channels[0].type);
        EXPECT_EQ((std::vector<ULONG>{6 * 5632, 50 * 5632, 6 * 5632, 128}),
                  std::vector<ULONG>(dsd.bufferSizes, dsd.bufferSizes + 4));

        ASSERT_EQ(STATUS_SUCCESS, host.Negotiate({0, 44100, 4}));
        EXPECT_EQ(kPcmSummary, host.Summary());
        transcripts[is32] = host.TranscriptText();
    }
    // The handle of the notify event is the one request whose input differs in width.
    auto withoutFirstLine = [](const std::string &text) { return text.substr(text.find('\n') + 1); };
    EXPECT_EQ(withoutFirstLine(transcripts[0]), withoutFirstLine(transcripts[1]));
    EXPECT_EQ(0u, transcripts[0].rfind("0x001DA014 in 8 out 0 -> 0x00000000 info 0\n", 0));
    EXPECT_EQ(0u, transcripts[1].rfind("0x001DA014 in 4 out 0 -> 0x00000000 info 0\n", 0));
}

TEST_F(AsioHosts, ASampleTypeChangeResetsEveryHost)
{
    ASSERT_EQ(STATUS_SUCCESS, StartDevice(TwoRenderOneCapture()));
    AsioHost first("first.exe", false);
    AsioHost second("second.exe", true);
    for (AsioHost *host : {&first, &second}) {
        ASSERT_EQ(STATUS_SUCCESS, host->Open());
        ASSERT_EQ(STATUS_SUCCESS, host->Negotiate({}));
    }
    ULONG type = 17;
    ASSERT_EQ(STATUS_SUCCESS, first.Control(IOCTL_ASIO_SET_SAMPLE_TYPE, &type, 4, 0));
    for (AsioHost *host : {&first, &second}) {
        EXPECT_TRUE(host->ResetRequested(host::Milliseconds(10)));
        host->Close();
    }
    for (AsioHost *host : {&first, &second}) {
        ASSERT_EQ(STATUS_SUCCESS, host->Reset());
        EXPECT_EQ(17u, host->Result().currentSampleType);
        EXPECT_EQ(17, host->Result().channels.at(0).type);
    }
}

TEST_F(AsioHosts, AllocationFailuresReachTheCallerAndLeaveNothingBehind)
{
    ASSERT_EQ(STATUS_SUCCESS, StartDevice(TwoRenderOneCapture()));
    const ULONG clientTag = host::pool::Tag("USBd");
    uint64_t clientBlocks = host::pool::StatsOf(clientTag).liveBlocks;
    for (uint64_t k = 1;; k++) {
        NTSTATUS opened, named, info;
        {
            AsioHost host("asiohost.exe", k % 2 == 0);
            host::pool::FailNth(k);
            opened = host.Open();
            std::vector<uint8_t> reply;
            named = host.Control(IOCTL_ASIO_GET_DRIVER_NAME, nullptr, 0, 64, &reply);
            ASIOChannelInfo channel{};
            info = host.Control(IOCTL_ASIO_GET_CHANNEL_INFO, &channel, sizeof(channel), sizeof(channel));
            host.Control(IOCTL_ASIO_GET_SAMPLE_TYPES, nullptr, 0, 28);
            host.Close();
        }
        bool injected = host::pool::InjectedFailureCount() != 0;
        host::pool::ClearFailures();
        EXPECT_EQ(clientBlocks, host::pool::StatsOf(clientTag).liveBlocks) << "run " << k;
        if (!injected) {
            EXPECT_EQ(STATUS_SUCCESS, opened);
            EXPECT_EQ(STATUS_SUCCESS, named);
            EXPECT_EQ(STATUS_SUCCESS, info);
            break;
        }
        // Whatever failed said so.
        EXPECT_FALSE(NT_SUCCESS(opened) && NT_SUCCESS(named) && NT_SUCCESS(info)) << "run " << k;
        ASSERT_LT(k, 200u);
    }
}

//
// The fuzz run: random codes (the table's, their neighbours, other device types, methods and
// access bits), lengths and contents, from several hosts of both widths, with opens, closes and
// process exits in between, and buffers created, started, streamed, scribbled on, stopped and
// disposed on a device whose streams move audio. Replies are recorded; the same seed in a system with other fill bytes
// must give the same record, so no reply carries memory the driver did not write.
//
std::string FuzzRun(uint32_t seed, int steps)
{
    std::mt19937 random(seed);
    auto pick = [&random](uint32_t n) { return uint32_t(random() % n); };
    std::vector<std::unique_ptr<AsioHost>> hosts;
    std::string record;

    for (int step = 0; step < steps; step++) {
        uint32_t action = pick(100);
        if (hosts.size() < 2 || action < 3) {
            hosts.push_back(std::make_unique<AsioHost>("fuzz" + std::to_string(step), pick(2) == 1));
            record += "open " + std::to_string(hosts.back()->Open()) + "\n";
            continue;
        }
        AsioHost &host = *hosts[pick(uint32_t(hosts.size()))];
        if (action < 5) {
            hosts.erase(hosts.begin() + pick(uint32_t(hosts.size())));  // the process exits
            continue;
        }
        if (action < 7) {
            host.Close();
            record += "reopen " + std::to_string(host.Open()) + "\n";
            continue;
        }
        if (!host.File()) {
            continue;
        }
        if (action < 20) {
            // Buffers and streaming: create, start, stream a little, scribble on the headers,
            // stop, dispose. The addresses are not recorded: they differ from run to run.
            NTSTATUS status = STATUS_SUCCESS;
            uint32_t what = pick(6);
            if (what == 0) {
                if (pick(2)) {
                    // As a host does before it asks for buffers: open afresh and negotiate.
                    ULONG type = ASIO_ST_INT16_LSB;
                    host.Control(IOCTL_ASIO_SET_SAMPLE_TYPE, &type, sizeof(type), 0);
                    host.Close();
                    host.Open();
                    AsioPreferences preferences;
                    preferences.sampleRate = 48000;
                    host.Negotiate(preferences);
                }
                std::vector<std::pair<ULONG, ULONG>> channels;
                for (uint32_t n = pick(5); n > 0; n--) {
                    channels.push_back(pick(4) ? std::pair<ULONG, ULONG>{pick(2), pick(2)}
                                               : std::pair<ULONG, ULONG>{pick(3), pick(4)});
                }
                static const ULONG frames[] = {0, 1, 96, 192, 480, 2400, 100000};
                status = host.CreateBuffers(channels, frames[pick(std::size(frames))], pick(4) ? 2 : pick(4));
                if (NT_SUCCESS(status) && pick(2)) {
                    status = host.Start();
                }
            } else if (what == 1) {
                status = host.Start();
            } else if (what == 2) {
                status = host.Stop();
            } else if (what == 3) {
                status = host.DisposeBuffers();
            } else if (what == 4) {
                for (usbaudio_sim::AsioHostRing &ring : host.Rings()) {
                    ULONG value = pick(2) ? ULONG(random()) : pick(8000);
                    memcpy(ring.base + 4 * pick(10), &value, 4);
                }
            } else {
                status = ULONG(host.Stream(pick(4), host::Milliseconds(20), {}, {}).periods);
            }
            record += "buffers " + std::to_string(what) + " " + std::to_string(status) + "\n";
            continue;
        }

        ULONG function = 0x800 + pick(0x18);
        if (pick(10) == 0) {
            function = pick(0x1000);
        }
        ULONG deviceType = pick(10) == 0 ? pick(0x40) : FILE_DEVICE_SOUND;
        ULONG method = pick(8) == 0 ? METHOD_NEITHER : METHOD_BUFFERED;
        ULONG access = pick(4);
        ULONG code = CTL_CODE(deviceType, function, method, access);
        static const ULONG lengths[] = {0, 1, 2, 3, 4, 7, 8, 9, 12, 15, 16, 17, 20, 28, 40, 52, 64, 300};
        ULONG in = lengths[pick(std::size(lengths))];
        ULONG out = lengths[pick(std::size(lengths))];
        std::vector<uint8_t> input(in);
        for (uint8_t &byte : input) {
            byte = uint8_t(random());
        }
        if (in >= 4 && pick(2)) {
            // Small values: indices, kinds, sample types, rates the device knows.
            static const ULONG values[] = {0, 1, 2, 4, 7, 8, 9, 16, 17, 18, 33, 44100, 48000, 2822400, 5644800};
            ULONG value = values[pick(std::size(values))];
            memcpy(input.data(), &value, 4);
        }
        if (in >= 12 && function == 0x80E) {
            // A buffer request whose entry count fits the input, or does not.
            ULONG count = pick(2) ? (in - 12) / 8 : ULONG(random());
            memcpy(&input[4], &count, 4);
        }
        std::vector<uint8_t> reply;
        NTSTATUS status = host.Control(code, in ? input.data() : nullptr, in, out, &reply);
        const usbaudio_sim::AsioRequest &request = host.Transcript().back();
        EXPECT_TRUE(out == 0 || request.information <= out) << "seed " << seed << " step " << step;
        char line[64];
        snprintf(line, sizeof(line), "%08X %u %u -> %08X %u :", unsigned(code), unsigned(in), unsigned(out),
                 unsigned(status), unsigned(request.information));
        record += line;
        for (uint8_t byte : reply) {
            // Buffer addresses differ from run to run.
            snprintf(line, sizeof(line), function == 0x80E && NT_SUCCESS(status) ? " XX" : " %02X", byte);
            record += line;
        }
        record += "\n";
    }
    return record;
}

class AsioFuzz : public AsioTest {
protected:
    host::SystemOptions Options() override
    {
        host::SystemOptions options = AsioTest::Options();
        options.poolFill = m_fill;
        options.systemBufferFill = m_fill;
        return options;
    }

    std::string RunSeed(uint32_t seed, int steps)
    {
        EXPECT_EQ(STATUS_SUCCESS, StartDevice(DuplexStreams(), DuplexDevice()));
        std::string record = FuzzRun(seed, steps);
        // The latency index is still one the table has.
        AsioHost probe("probe.exe", false);
        probe.Open();
        probe.Negotiate({});
        EXPECT_LT(probe.Result().latencyIndex, 8u) << "seed " << seed;
        return record;
    }

    unsigned char m_fill = 0xC5;
};

TEST_F(AsioFuzz, SeededRunsEndCleanAndDiscloseNothing)
{
    // ASIO_FUZZ_SEED and ASIO_FUZZ_STEPS replay a seed or run longer by hand.
    uint32_t seed = getenv("ASIO_FUZZ_SEED") ? uint32_t(strtoul(getenv("ASIO_FUZZ_SEED"), nullptr, 0)) : 0x5EED29;
    int steps = getenv("ASIO_FUZZ_STEPS") ? atoi(getenv("ASIO_FUZZ_STEPS")) : 400;
    SCOPED_TRACE("replay with ASIO_FUZZ_SEED=" + std::to_string(seed));

    std::string first = RunSeed(seed, steps);
    EndSession();
    m_fill = 0x3C;
    RestartSystem();
    std::string second = RunSeed(seed, steps);
    EXPECT_EQ(first, second);
}

} // namespace
