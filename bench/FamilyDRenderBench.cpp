//
// The family-D render path per transfer: the completion with its inline resubmission, the
// client's fill (code 3), ProcessBuffer over an empty chain, the stream's limiter section and
// the packing to stereo. Eight channels at 48 kHz, 16- and 24-bit, 5 ms transfers, on the
// family-d device's two-channel alternate settings; list A empty, or holding the family's two
// effect nodes (the ZPR node, then the virtualizer) both off or both on; the isochronous IRPs go to a loopback device
// object and the loop completes the oldest one at DISPATCH_LEVEL, as in StreamTransfer.
// Reported:
// - us/transfer and "x memcpy": the whole transfer against a memcpy of its unpacked bytes;
// - us_limiter, share_limiter: the limiter section alone (conversions, limiter, conversions
//   back) over the transfer's block, and its share of the transfer;
// - us_pack, share_pack and "pack x memcpy moved": the packing alone (the pairs moved and the
//   sizes divided, less the benchmark's own putting back of the transfer's sizes before each
//   packing, timed beside it), its share, and its ratio to a memcpy of the bytes it moves (the
//   packed quarter). Aim: at most 2.
// - with both nodes on, us_reference and "x reference": the effect chain's physical-limit
//   reference for a 512-frame chunk, and the transfer against that reference scaled to the
//   transfer's frames (FamilyDChain reports the chain alone against the same reference).
// - with both nodes on, the driver time of every one of many transfers (the completion path,
//   thread time), not only the best: us_median, us_p99, us_p999 and "p999 x median" (goal: at
//   most 2); beside it "steady p999 x median", the same measure of a fixed computation as long as
//   the median transfer, timed the same way in the same run: what the machine itself (its
//   interrupts, its hypervisor) adds to the tail of any work of that length.
//
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include <ksmedia.h>

#include "DspBenchSupport.h"
#include "FamilyDBenchNodes.h"
#include "StreamBenchSupport.h"
#include "dsp/IppMemory.h"
#include "sim/usb/Fixtures.h"
#include "usb/stream/FamilyDRenderStream.h"

namespace {

using namespace streambench;

constexpr ULONG kRate = 48000;
constexpr ULONG kMilliseconds = 5;
constexpr ULONG kTransfers = 3;
constexpr ULONG kFramesPerTransfer = kRate / 1000 * kMilliseconds;

WAVEFORMATEXTENSIBLE EightChannel(WORD bits)
{
    WAVEFORMATEXTENSIBLE f = {};
    f.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    f.Format.nChannels = 8;
    f.Format.nSamplesPerSec = kRate;
    f.Format.nBlockAlign = WORD(8 * bits / 8);
    f.Format.nAvgBytesPerSec = kRate * f.Format.nBlockAlign;
    f.Format.wBitsPerSample = bits;
    f.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
    f.Samples.wValidBitsPerSample = bits;
    f.dwChannelMask = 0x63F;
    f.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    return f;
}

// The stream's sections within reach of the benchmark.
class CBenchFamilyDStream : public CFamilyDRenderStream {
public:
    CBenchFamilyDStream() : CFamilyDRenderStream(NULL, 1, 1) {}
    using CFamilyDRenderStream::LimitBlock;
    using CFamilyDRenderStream::PackTransfer;
};

VOID CompleteOldest()
{
    HeldIrp held = g_held.front();
    g_held.pop_front();
    held.urb->UrbIsochronousTransfer.Hdr.Status = USBD_STATUS_SUCCESS;
    held.irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(held.irp, IO_NO_INCREMENT);
}

enum class Nodes { None, Off, On };

// A fixed chain of dependent float operations: the same instructions every time it runs.
float SteadyWork(int Steps)
{
    float x = 1.0f;
    for (int i = 0; i < Steps; i++) {
        x = x * 0.999999f + 1e-7f;
    }
    return x;
}

// The sorted thread times of Count runs of a fixed computation lasting about Seconds.
std::vector<double> SteadyTimes(double Seconds, size_t Count)
{
    const int calibration = 1 << 16;
    double fastest = 1.0;
    for (int k = 0; k < 20; k++) {
        const double start = ThreadClock::now();
        benchmark::DoNotOptimize(SteadyWork(calibration));
        fastest = std::min(fastest, SecondsSince(start));
    }
    const int steps = std::max(1, int(double(calibration) * Seconds / std::max(fastest, 1e-9)));
    std::vector<double> times(Count);
    for (double &seconds : times) {
        const double start = ThreadClock::now();
        benchmark::DoNotOptimize(SteadyWork(steps));
        seconds = SecondsSince(start);
    }
    std::sort(times.begin(), times.end());
    return times;
}

double AtFraction(const std::vector<double> &Sorted, double Fraction)
{
    return Sorted[size_t(Fraction * double(Sorted.size() - 1))];
}

void FamilyDRenderTransfer(benchmark::State &state, WORD bits, Nodes nodes)
{
    CBenchSystem system(state);
    IppMemoryInstall();
    {
        CFamilyDNodes effects;
        effects.Switch(nodes == Nodes::On, nodes == Nodes::On);
        BenchDeviceStack stack;
        Loopback loopback;
        CBenchFamilyDStream *stream = NULL;
        BenchClient client;
        const WAVEFORMATEXTENSIBLE format = EightChannel(bits);
        const ULONG blockAlign = format.Format.nBlockAlign;
        const ULONG bytes = kFramesPerTransfer * blockAlign;
        client.block.resize(bytes);
        for (ULONG i = 0; i < bytes; i++) {
            client.block[i] = UCHAR(i * 37 + 11);
        }
        std::vector<UCHAR> copy(bytes), block(client.block);
        std::vector<UCHAR> urb(ISOCH_URB_BYTES(kMilliseconds)), data(bytes + 4096);

        bool ready = stack.Start(usbsim::fixtures::FamilyD()) && loopback.Create();
        CBenchFunction function(stack.device, loopback.device);
        if (ready) {
            stream = new (NonPagedPoolNx, kBenchTag) CBenchFamilyDStream();
            ready = stream != NULL;
        }
        if (ready) {
            stream->AddRef();
            ready = NT_SUCCESS(stream->InitializeStream(0, static_cast<PUSBAUDIODEVICE>(&function))) &&
                    NT_SUCCESS(stream->AddStreamFormat(&format, bits == 16 ? 1 : 2)) &&
                    NT_SUCCESS(stream->AllocateBuffers()) &&
                    (nodes == Nodes::None ||
                     (NT_SUCCESS(stream->AddProcessor(static_cast<PSTREAMPROCESSOR>(effects.Zpr()))) &&
                      NT_SUCCESS(stream->AddProcessor(static_cast<PSTREAMPROCESSOR>(effects.Virtualizer()))))) &&
                    StartClient(stream, client, format, kMilliseconds, kTransfers) && g_held.size() == kTransfers;
        }

        if (!ready) {
            state.SkipWithError("stream set-up failed");
        } else {
            // A transfer of its own for the packing alone: five packets of 48 frames, its data on
            // a page of its own as nonpaged pool gives a block of a page or more on Windows.
            UsbTransfer transfer = {};
            transfer.Urb = (PURB)urb.data();
            transfer.Data = reinterpret_cast<PUCHAR>((reinterpret_cast<uintptr_t>(data.data()) + 4095) & ~uintptr_t(4095));
            struct _URB_ISOCH_TRANSFER *request = &transfer.Urb->UrbIsochronousTransfer;
            auto resetTransfer = [&] {
                request->NumberOfPackets = kMilliseconds;
                for (ULONG i = 0; i < kMilliseconds; i++) {
                    request->IsoPacket[i].Offset = i * (bytes / kMilliseconds);
                    request->IsoPacket[i].Length = bytes / kMilliseconds;
                }
                request->TransferBufferLength = bytes;
                transfer.Bytes = bytes;
            };

            KIRQL oldIrql;
            KeRaiseIrql(DISPATCH_LEVEL, &oldIrql);
            for (auto _ : state) {
                CompleteOldest();
            }

            enum { Path, Limiter, Pack, Reset, Memcpy, MemcpyMoved };
            CBestOfRounds rounds(6);
            for (int round = 0; round < BenchRounds(30); round++) {
                rounds.Run(Path, 50, [&] { CompleteOldest(); });
                rounds.Run(Limiter, 50, [&] { stream->LimitBlock(block.data(), bytes); });
                rounds.Run(Pack, 50, [&] {
                    resetTransfer();
                    stream->PackTransfer(&transfer);
                });
                // What the benchmark adds to every packing: the transfer's sizes put back.
                rounds.Run(Reset, 50, [&] {
                    resetTransfer();
                    benchmark::ClobberMemory();
                });
                rounds.Run(Memcpy, 50, [&] { memcpy(copy.data(), client.block.data(), bytes); });
                rounds.Run(MemcpyMoved, 50, [&] { memcpy(copy.data(), client.block.data(), bytes / 4); });
            }
            std::vector<double> each;
            if (nodes == Nodes::On) {
                each.resize(SmokeRun() ? 1 : 20000);
                for (double &seconds : each) {
                    const double start = ThreadClock::now();
                    CompleteOldest();
                    seconds = SecondsSince(start);
                }
            }
            KeLowerIrql(oldIrql);

            if (!each.empty()) {
                std::sort(each.begin(), each.end());
                const double median = AtFraction(each, 0.5);
                state.counters["us_median"] = median * 1e6;
                state.counters["us_p99"] = AtFraction(each, 0.99) * 1e6;
                state.counters["us_p999"] = AtFraction(each, 0.999) * 1e6;
                state.counters["p999 x median"] = AtFraction(each, 0.999) / median;
                const std::vector<double> steady = SteadyTimes(median, each.size());
                state.counters["steady p999 x median"] = AtFraction(steady, 0.999) / AtFraction(steady, 0.5);
            }
            state.counters["us/transfer"] = rounds.Best(Path) * 1e6;
            state.counters["x memcpy"] = rounds.Ratio(Path, Memcpy);
            state.counters["us_limiter"] = rounds.Best(Limiter) * 1e6;
            state.counters["share_limiter"] = rounds.Ratio(Limiter, Path);
            const double pack = std::max(rounds.Best(Pack) - rounds.Best(Reset), 0.0);
            state.counters["us_pack"] = pack * 1e6;
            state.counters["share_pack"] = pack / rounds.Best(Path);
            state.counters["pack x memcpy moved"] = pack / rounds.Best(MemcpyMoved);
            if (nodes == Nodes::On) {
                const double reference = FamilyDChainReference();
                state.counters["us_reference"] = reference * 1e6;
                state.counters["x reference"] = rounds.Best(Path) / (reference * kFramesPerTransfer / 512.0);
            }
            state.SetBytesProcessed((int64_t)state.iterations() * bytes);
        }

        loopback.Drain();
        if (stream) {
            StopClient(stream, client);
            static_cast<IUsbAudioStream *>(stream)->Release();
        }
    }
}

} // namespace

BENCHMARK_CAPTURE(FamilyDRenderTransfer, 8ch_16bit, 16, Nodes::None)->MinTime(BenchMinTime(0.1));
BENCHMARK_CAPTURE(FamilyDRenderTransfer, 8ch_24bit, 24, Nodes::None)->MinTime(BenchMinTime(0.1));
BENCHMARK_CAPTURE(FamilyDRenderTransfer, 8ch_16bit_nodes_off, 16, Nodes::Off)->MinTime(BenchMinTime(0.1));
BENCHMARK_CAPTURE(FamilyDRenderTransfer, 8ch_24bit_nodes_off, 24, Nodes::Off)->MinTime(BenchMinTime(0.1));
BENCHMARK_CAPTURE(FamilyDRenderTransfer, 8ch_16bit_nodes_on, 16, Nodes::On)->MinTime(BenchMinTime(0.1));
BENCHMARK_CAPTURE(FamilyDRenderTransfer, 8ch_24bit_nodes_on, 24, Nodes::On)->MinTime(BenchMinTime(0.1));
