//
// The class 2.0 render stream's transfer path at high speed: one transfer of 5 ms (40
// microframes) with its feedback transfer. Each round completes the oldest feedback transfer
// (the parse of its five values) and then the oldest data transfer (code 1 and the inline
// resubmission: the next feedback request, packet sizing from the measured rate, zeroing, the
// client's fill and the processing chain, empty). The isochronous IRPs go to the loopback device
// object, so the driver is measured, not the simulator. Reported per microframe and as a ratio to
// a memcpy of one microframe's bytes, measured in the same run (the best of rounds of each).
//

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include <ksmedia.h>

#include "DspBenchSupport.h"
#include "StreamBenchSupport.h"
#include "sim/usb/DescriptorBuilder.h"
#include "usb/units/Uac2ClockSource.h"

namespace {

using namespace streambench;

constexpr ULONG kMilliseconds = 5;
constexpr ULONG kTransfers = 3;
constexpr ULONG kMicroframes = kMilliseconds * 8;
constexpr UCHAR kClock = 41;

const UCHAR kClockDescriptor[] = {0x08, 0x24, 0x0A, kClock, 0x03, 0x07, 0x00, 0x00};

WAVEFORMATEXTENSIBLE Pcm(WORD channels, DWORD rate, WORD bits)
{
    WAVEFORMATEXTENSIBLE f = {};
    f.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    f.Format.nChannels = channels;
    f.Format.nSamplesPerSec = rate;
    f.Format.nBlockAlign = WORD(channels * bits / 8);
    f.Format.nAvgBytesPerSec = rate * f.Format.nBlockAlign;
    f.Format.wBitsPerSample = bits;
    f.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
    f.Samples.wValidBitsPerSample = bits;
    f.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    return f;
}

// A class 2.0 render device at high speed: clock source 41 at the one rate, one render interface
// (1) of the channels in containers of the given bytes, every microframe, with room for a frame
// more than the rate brings, and a four-byte feedback endpoint every millisecond.
usbsim::Fixture BenchDac(uint8_t channels, uint8_t subslot, uint32_t rate)
{
    const uint32_t mask = channels == 2 ? 0x3 : 0x63F;
    const uint16_t room = uint16_t((rate / 8000 + 1) * channels * subslot);
    usbsim::ConfigBuilder c;
    c.Iad(0, 2, 1, 0, 0x20)
        .Interface(0, 0, 1, 1, 0x20)
        .Uac2Header()
        .Uac2ClockSource(kClock, 0x03, 0x07)
        .Uac2InputTerminal(1, USB_AUDIO_TERMINAL_USB_STREAMING, kClock, channels, mask)
        .Uac2OutputTerminal(2, USB_AUDIO_TERMINAL_SPEAKER, 1, kClock)
        .Interface(1, 0, 1, 2, 0x20)
        .Interface(1, 1, 1, 2, 0x20)
        .Uac2AsGeneral(1, 0x04, 1, 0x00000001, channels, mask)
        .Uac2FormatTypeI(subslot, uint8_t(subslot * 8))
        .Endpoint(0x01, 0x05, room, 1)
        .Uac2CsEndpoint()
        .Endpoint(0x81, 0x11, 4, 4);
    usbsim::DeviceDescriptors descriptors = usbsim::DeviceBuilder(0x1234, 0x0BE2).HighSpeed().Build(c);
    return {"bench-uac2", descriptors,
            [rate](usbsim::SimUacDevice &d) {
                d.Clock(kClock).rates = {rate};
                d.Clock(kClock).cur = rate;
            },
            {}, nullptr};
}

// Completes the oldest transfer the loopback holds: a feedback one with every packet holding the
// value, a data one as the device took it.
VOID CompleteOldest(ULONG FeedbackValue)
{
    HeldIrp held = g_held.front();
    g_held.pop_front();
    struct _URB_ISOCH_TRANSFER *request = &held.urb->UrbIsochronousTransfer;
    if (USBD_TRANSFER_DIRECTION(request->TransferFlags) == USBD_TRANSFER_DIRECTION_IN) {
        for (ULONG i = 0; i < request->NumberOfPackets; i++) {
            memcpy((PUCHAR)request->TransferBuffer + request->IsoPacket[i].Offset, &FeedbackValue, 4);
            request->IsoPacket[i].Length = 4;
            request->IsoPacket[i].Status = USBD_STATUS_SUCCESS;
        }
    }
    request->Hdr.Status = USBD_STATUS_SUCCESS;
    held.irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(held.irp, IO_NO_INCREMENT);
}

void Uac2RenderTransfer(benchmark::State &state, WORD channels, DWORD rate, WORD bits)
{
    CBenchSystem system(state);
    {
        BenchDeviceStack stack;
        Loopback loopback;
        CUac2ClockSource *clock = NULL;
        CUsbAudioStream *stream = NULL;
        BenchClient client;
        const WAVEFORMATEXTENSIBLE format = Pcm(channels, rate, bits);
        const ULONG blockAlign = format.Format.nBlockAlign;
        const ULONG microframeBytes = rate / 8000 * blockAlign;
        client.block.resize((rate / 8000 + 1) * kMicroframes * blockAlign);
        std::vector<UCHAR> source(microframeBytes), copy(microframeBytes);
        for (size_t i = 0; i < client.block.size(); i++) {
            client.block[i] = UCHAR(i * 37 + 11);
        }
        // The device's clock 50 Hz fast, in 16.16 samples per microframe.
        const ULONG feedback = ULONG((ULONGLONG(rate + 50) * 65536) / 8000);

        bool ready = stack.Start(BenchDac(UCHAR(channels), UCHAR(bits / 8), rate)) && loopback.Create();
        CBenchFunction function(stack.device, loopback.device);
        if (ready) {
            clock = new (NonPagedPoolNx, kBenchTag) CUac2ClockSource(NULL, kClock);
            ready = clock != NULL;
        }
        if (ready) {
            clock->AddRef();
            const ULONG clockNode = stack.device->GetEntityCount();
            ready = NT_SUCCESS(clock->InitFromDescriptor(PVOID(kClockDescriptor),
                                                         PUNKNOWN(static_cast<IAudioFunction *>(stack.device)),
                                                         stack.device));
            CUac2RenderStream *render = ready ? new (NonPagedPoolNx, kBenchTag) CUac2RenderStream(NULL, 1, 1, clockNode) : NULL;
            if (render) {
                render->AddRef();
                stream = render;
                ready = NT_SUCCESS(render->InitializeStream(0, static_cast<PUSBAUDIODEVICE>(&function))) &&
                        NT_SUCCESS(render->AddStreamFormat(&format, 1)) && NT_SUCCESS(render->AllocateBuffers());
            }
            ready = ready && stream && StartClient(stream, client, format, kMilliseconds, kTransfers) &&
                    g_held.size() == 2 * kTransfers;
        }

        if (!ready) {
            state.SkipWithError("stream set-up failed");
        } else {
            KIRQL oldIrql;
            KeRaiseIrql(DISPATCH_LEVEL, &oldIrql);
            // One feedback completion and one data completion with its resubmission.
            auto transfer = [&] {
                CompleteOldest(feedback);
                CompleteOldest(feedback);
            };
            for (auto _ : state) {
                transfer();
            }

            enum { Path, Memcpy };
            CBestOfRounds rounds(2);
            for (int round = 0; round < BenchRounds(30); round++) {
                rounds.Run(Path, 50, transfer);
                rounds.Run(Memcpy, 50 * kMicroframes, [&] { memcpy(copy.data(), source.data(), microframeBytes); });
            }
            KeLowerIrql(oldIrql);

            const double perMicroframe = rounds.Best(Path) / kMicroframes;
            state.counters["ns/microframe"] = perMicroframe * 1e9;
            state.counters["x memcpy"] = perMicroframe / rounds.Best(Memcpy);
            state.counters["measured Hz"] = static_cast<CUac2RenderStream *>(stream)->GetMeasuredRate();
        }

        loopback.Drain();
        if (stream) {
            StopClient(stream, client);
            static_cast<IUsbAudioStream *>(stream)->Release();
        }
        if (clock) {
            clock->Release();
        }
    }
}

BENCHMARK_CAPTURE(Uac2RenderTransfer, hs_2ch_16bit_48k, 2, 48000, 16)->MinTime(BenchMinTime(0.1));
BENCHMARK_CAPTURE(Uac2RenderTransfer, hs_8ch_32bit_192k, 8, 192000, 32)->MinTime(BenchMinTime(0.1));

} // namespace
