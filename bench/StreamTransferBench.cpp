//
// The isochronous transfer path of the class 1.0 streams.
//
// StreamTransfer: the driver's cost of one transfer: a completion with its inline resubmission,
// the client's fill (code 3) or drain (code 4, then code 1) and the processing chain, empty or
// with one pass-through processor (so that the PCM and float conversions run). The stream's
// audio function is a bench object: its device interface forwards the setup to a real device
// object on a simulated bus, but hands the isochronous IRPs to a loopback device object that
// keeps them; the loop completes the oldest one at DISPATCH_LEVEL, a capture transfer with its
// packets filled as a device fills them. Reported as time per transfer and as a ratio to a plain
// memcpy of the transfer's bytes (the best of rounds of each, on a shared machine).
//
// StreamSimulation: the whole simulation (driver, bus thread, device) streaming ten seconds of
// 48 kHz stereo render and capture, as device seconds per wall second.
//
// WaveRenderPath: the whole render path of one 10 ms period at 48 kHz stereo: the client's write
// of the period into the wave stream's cyclic buffer (the port's CopyTo), then the completions of
// that period's two 5 ms transfers, each with the wave stream's position update and Notify
// (code 1), its refill from the cyclic buffer (code 3), the engine's ProcessBuffer, packet
// sizing and the URB built and submitted again, and the port's GetPosition. One thread at
// DISPATCH_LEVEL, the bus completing at once (the loopback). Reported as time per period and as
// a ratio to a plain memcpy of the period's bytes.
//

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include <host/Clock.h>
#include <host/Io.h>
#include <host/UsbPort.h>
#include <ksmedia.h>

#include "DspBenchSupport.h"
#include "StreamBenchSupport.h"
#include "sim/usb/DescriptorBuilder.h"
#include "sim/usb/Fixtures.h"
#include "driver/AdapterExtension.h"
#include "ks/MiniportCreate.h"
#include "ks/MiniportWaveCyclic.h"
#include "model/AudioFunction.h"
#include "usb/device/UsbAudioDevice.h"
#include "usb/stream/UsbAudioStream.h"

namespace {

using namespace streambench;

// The chain here runs 48 frames per millisecond.
constexpr ULONG kRate = 48000;
constexpr ULONG kMilliseconds = 5;
// This many transfers stay outstanding. Set-up checks that g_held holds exactly this many.
constexpr ULONG kTransfers = 3;
// 48000 / 1000 * 5 = 240 frames per transfer.
constexpr ULONG kFramesPerTransfer = kRate / 1000 * kMilliseconds;

WAVEFORMATEXTENSIBLE Pcm(WORD channels, WORD bits)
{
    WAVEFORMATEXTENSIBLE f = {};
    f.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    f.Format.nChannels = channels;
    f.Format.nSamplesPerSec = kRate;
    // For 2 channels at 24 bits this gives 6 bytes per frame, and then 288000 bytes per second.
    f.Format.nBlockAlign = WORD(channels * bits / 8);
    f.Format.nAvgBytesPerSec = kRate * f.Format.nBlockAlign;
    f.Format.wBitsPerSample = bits;
    // The extensible part's size, 22 bytes.
    f.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
    f.Samples.wValidBitsPerSample = bits;
    f.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    return f;
}

// Fixed reference counts let instances on the stack be added to a stream without being freed by
// it. Process does nothing, so only the engine's work around it is timed.
class PassThrough : public IStreamProcessor {
public:
    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID, PVOID *Object) override
    {
        *Object = NULL;
        return STATUS_INVALID_PARAMETER;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP_(NTSTATUS) Reserved1() override { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) Reserved2() override { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) SetFormat(PWAVEFORMATEXTENSIBLE) override { return STATUS_SUCCESS; }
    STDMETHODIMP_(NTSTATUS) Reset() override { return STATUS_SUCCESS; }
    STDMETHODIMP_(NTSTATUS) Process(PWAVEFORMATEXTENSIBLE, PVOID, ULONG) override { return STATUS_SUCCESS; }
    STDMETHODIMP_(NTSTATUS) Stop(PWAVEFORMATEXTENSIBLE, PVOID, ULONG) override { return STATUS_SUCCESS; }
};

// A class 1.0 device at full speed with one render and one capture interface of the given
// channels: alternate setting 1 at 16 bits, 2 at 24 bits, 48 kHz, room for 49 frames.
usbsim::Fixture BenchDevice(uint8_t channels)
{
    // Only the 2-channel device takes 0x0003; every other count takes 0x063F.
    const uint16_t mask = channels == 2 ? 0x0003 : 0x063F;
    usbsim::ConfigBuilder c;
    // Interface 0 carries the terminals: 1 (USB streaming) feeds output 2, and input 3 feeds
    // output 4 (USB streaming).
    c.Interface(0, 0, 1, 1, 0)
        .Uac1Header({1, 2})
        .Uac1InputTerminal(1, USB_AUDIO_TERMINAL_USB_STREAMING, channels, mask)
        .Uac1OutputTerminal(2, USB_AUDIO_TERMINAL_SPEAKER, 1)
        .Uac1InputTerminal(3, USB_AUDIO_TERMINAL_MICROPHONE, channels, mask)
        .Uac1OutputTerminal(4, USB_AUDIO_TERMINAL_USB_STREAMING, 3);
    // Interface 1 is render and interface 2 is capture. Alternate setting 0 of each has no
    // endpoint.
    for (uint8_t iface : {1, 2}) {
        const bool in = iface == 2;
        c.Interface(iface, 0, 1, 2, 0);
        // 2 bytes gives setting 1 and 3 bytes gives setting 2. The packet limit is 49 frames, so 2
        // channels at 16 bits allow 196 bytes.
        for (uint8_t bytes : {2, 3}) {
            c.Interface(iface, uint8_t(bytes - 1), 1, 2, 0)
                .Uac1AsGeneral(in ? 4 : 1, USB_AUDIO_FORMAT_TAG_PCM)
                .Uac1FormatTypeI(channels, bytes, uint8_t(bytes * 8), {kRate})
                .AudioEndpoint(in ? 0x82 : 0x01, in ? 0x05 : 0x09, uint16_t(49 * channels * bytes), 1)
                .Uac1CsEndpoint(0x01);
        }
    }
    return {"bench", usbsim::DeviceBuilder(0x1234, 0x0BE0).Build(c), nullptr, {}, nullptr};
}

template <class S>
S *MakeStream(ULONG capture, ULONG interfaceNumber, PUNKNOWN function, WORD channels, PassThrough *processor)
{
    // The trailing 1 in the constructor is not explained in the shown code.
    S *stream = new (NonPagedPoolNx, kBenchTag) S(NULL, interfaceNumber, 1);
    if (!stream) {
        return NULL;
    }
    stream->AddRef();
    // These formats are registered at settings 1 and 2, matching the ones BenchDevice builds.
    WAVEFORMATEXTENSIBLE f16 = Pcm(channels, 16), f24 = Pcm(channels, 24);
    if (!NT_SUCCESS(stream->InitializeStream(capture, function)) || !NT_SUCCESS(stream->AddStreamFormat(&f16, 1)) ||
        !NT_SUCCESS(stream->AddStreamFormat(&f24, 2)) || !NT_SUCCESS(stream->AllocateBuffers()) ||
        (processor && !NT_SUCCESS(stream->AddProcessor(processor)))) {
        // On any failed step the half-built stream is released and NULL is returned, so callers
        // only need a null check.
        static_cast<IUsbAudioStream *>(stream)->Release();
        return NULL;
    }
    return stream;
}

// Completes the oldest transfer the loopback holds, a capture one with its packets filled as the
// device fills them.
VOID CompleteOldest(bool capture, const std::vector<UCHAR> &deviceData, ULONG blockAlign)
{
    // The caller must make sure a transfer is held. The loops rely on each completion sending a
    // transfer back down, which keeps g_held at kTransfers.
    HeldIrp held = g_held.front();
    g_held.pop_front();
    struct _URB_ISOCH_TRANSFER *request = &held.urb->UrbIsochronousTransfer;
    if (capture) {
        // One millisecond per packet. With 2 channels at 16 bits that is 48 * 4 = 192 bytes. Five
        // packets read bytes 0 to 959 of deviceData, exactly the 960 bytes of one transfer.
        const ULONG bytes = kRate / 1000 * blockAlign;
        for (ULONG i = 0; i < request->NumberOfPackets; i++) {
            memcpy((PUCHAR)request->TransferBuffer + request->IsoPacket[i].Offset, deviceData.data() + i * bytes, bytes);
            request->IsoPacket[i].Length = bytes;
            request->IsoPacket[i].Status = USBD_STATUS_SUCCESS;
        }
    }
    // Both the URB header and the IRP report success, so the completion sees a good transfer.
    request->Hdr.Status = USBD_STATUS_SUCCESS;
    held.irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(held.irp, IO_NO_INCREMENT);
}

void StreamTransfer(benchmark::State &state, bool capture, WORD channels, WORD bits, bool chain)
{
    // The inner block ends the stream, client, loopback and device stack before system, which is
    // declared first.
    CBenchSystem system(state);
    {
        BenchDeviceStack stack;
        Loopback loopback;
        PassThrough processor;
        CUsbAudioStream *stream = NULL;
        BenchClient client;
        const WAVEFORMATEXTENSIBLE format = Pcm(channels, bits);
        const ULONG blockAlign = format.Format.nBlockAlign;
        // For example, 240 frames * 4 bytes = 960 bytes.
        const ULONG bytes = kFramesPerTransfer * blockAlign;
        client.block.resize(bytes);
        std::vector<UCHAR> deviceData(bytes), copy(bytes);
        // The two patterns differ, so render data and captured data are never the same bytes.
        for (ULONG i = 0; i < bytes; i++) {
            client.block[i] = UCHAR(i * 37 + 11);
            deviceData[i] = UCHAR(i * 53 + 7);
        }

        bool ready = stack.Start(BenchDevice(UCHAR(channels))) && loopback.Create();
        // The function is built even when set-up failed, but it is used only when ready is set.
        CBenchFunction function(stack.device, loopback.device);
        if (ready) {
            PUNKNOWN unknown = static_cast<PUSBAUDIODEVICE>(&function);
            // Capture uses interface 2 and render uses interface 1, as BenchDevice lays them out.
            // The processor is added only when chain is set.
            stream = capture ? (CUsbAudioStream *)MakeStream<CUac1CaptureStream>(1, 2, unknown, channels, chain ? &processor : NULL)
                             : (CUsbAudioStream *)MakeStream<CUac1RenderStream>(0, 1, unknown, channels, chain ? &processor : NULL);
            // Starting must leave exactly kTransfers IRPs held. Otherwise the timing loop would
            // pop a different set of transfers.
            ready = stream && StartClient(stream, client, format, kMilliseconds, kTransfers) && g_held.size() == kTransfers;
        }

        if (!ready) {
            state.SkipWithError("stream set-up failed");
        } else {
            KIRQL oldIrql;
            KeRaiseIrql(DISPATCH_LEVEL, &oldIrql);
            // Each iteration completes one transfer. Its inline resubmission keeps the queue full
            // for the next one.
            for (auto _ : state) {
                CompleteOldest(capture, deviceData, blockAlign);
            }

            enum { Path, Memcpy };
            CBestOfRounds rounds(2);
            // The path and memcpy rounds alternate, so both run under the same load. Only the best
            // round of each is kept.
            for (int round = 0; round < BenchRounds(30); round++) {
                rounds.Run(Path, 50, [&] { CompleteOldest(capture, deviceData, blockAlign); });
                rounds.Run(Memcpy, 50, [&] { memcpy(copy.data(), client.block.data(), bytes); });
            }
            KeLowerIrql(oldIrql);

            // Seconds are converted to microseconds.
            state.counters["us/transfer"] = rounds.Best(Path) * 1e6;
            state.counters["x memcpy"] = rounds.Ratio(Path, Memcpy);
            state.SetBytesProcessed((int64_t)state.iterations() * bytes);
        }

        // Draining comes before StopClient, so the stop finds no transfer still held.
        loopback.Drain();
        if (stream) {
            StopClient(stream, client);
            static_cast<IUsbAudioStream *>(stream)->Release();
        }
    }
}

void StreamSimulation(benchmark::State &state)
{
    constexpr int64_t kDeviceSeconds = 10;
    CBenchSystem system(state);
    {
        BenchDeviceStack stack;
        BenchClient player, recorder;
        // 240 frames * 4 bytes * 2 = 1920 bytes, one 10 ms stereo 16-bit period. The recorder's
        // 240 * 2 * 2 = 960 bytes is the same span in mono.
        player.block.resize(kFramesPerTransfer * 4 * 2);
        recorder.block.resize(kFramesPerTransfer * 2 * 2);
        CUsbAudioStream *render = NULL, *capture = NULL;
        bool ready = stack.Start(usbsim::fixtures::Uac1Headset());
        if (ready) {
            stack.model->Sink(0x01).KeepData(false);
            stack.port->Controller().Policy().logIsochronous = false;
            // No loopback is used here: both streams talk to the real device object and the
            // simulated bus.
            PUNKNOWN unknown = static_cast<PUSBAUDIODEVICE>(stack.device);
            render = MakeStream<CUac1RenderStream>(0, 1, unknown, 2, NULL);
            // Capture is built by hand because it gets only a mono 16-bit format at setting 1,
            // while MakeStream would add stereo formats.
            capture = new (NonPagedPoolNx, kBenchTag) CUac1CaptureStream(NULL, 2, 1);
            WAVEFORMATEXTENSIBLE mono = Pcm(1, 16);
            if (capture) {
                capture->AddRef();
                ready = NT_SUCCESS(capture->InitializeStream(1, unknown)) && NT_SUCCESS(capture->AddStreamFormat(&mono, 1)) &&
                        NT_SUCCESS(capture->AllocateBuffers());
            }
            // Both clients run 10 ms periods. Render is stereo 16-bit and capture is mono.
            ready = ready && render && capture && StartClient(render, player, Pcm(2, 16), 10, kTransfers) &&
                    StartClient(capture, recorder, mono, 10, kTransfers);
        }
        if (!ready) {
            state.SkipWithError("stream set-up failed");
        } else {
            // Wall time spans the whole loop. Each iteration advances the simulated clock by
            // kDeviceSeconds.
            auto start = std::chrono::steady_clock::now();
            for (auto _ : state) {
                host::clock::RunFor(host::Seconds(kDeviceSeconds));
            }
            std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
            // Ten device seconds in 2 wall seconds gives 5.
            state.counters["device s per wall s"] = (double)kDeviceSeconds * (double)state.iterations() / wall.count();
        }
        // Nothing is drained here because no loopback holds the transfers.
        if (render) {
            StopClient(render, player);
            static_cast<IUsbAudioStream *>(render)->Release();
        }
        if (capture) {
            StopClient(capture, recorder);
            static_cast<IUsbAudioStream *>(capture)->Release();
        }
    }
}

// The audio function the wave miniport asks for its engine: the render stream, on a device
// object with the adapter's extension.
class CBenchAudioFunction : public IAudioFunction {
public:
    CBenchAudioFunction(PSTREAMENGINE Engine, PDEVICE_OBJECT Device) : m_Engine(Engine), m_Device(Device) {}

    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID Interface, PVOID *Object) override
    {
        if (IsEqualGUID(Interface, IID_IAudioFunction) || IsEqualGUID(Interface, IID_IUnknown)) {
            *Object = PVOID(static_cast<IAudioFunction *>(this));
            return STATUS_SUCCESS;
        }
        *Object = NULL;
        return STATUS_INVALID_PARAMETER;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP_(NTSTATUS) GetEngineInfo(ULONG, EngineInfo *) override { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) GetComponentId(PKSCOMPONENTID) override { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(ULONG) GetEngineCount() override { return 1; }
    // Only index 0 exists, and it returns the engine passed in. Every other index gives NULL and
    // an error.
    STDMETHODIMP_(NTSTATUS) GetEngine(ULONG Index, IStreamEngine **Engine) override
    {
        *Engine = Index == 0 ? m_Engine : NULL;
        return Index == 0 ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
    }
    // It reports no entities, so the miniport finds no topology through this object.
    STDMETHODIMP_(ULONG) GetEntityCount() override { return 0; }
    STDMETHODIMP_(NTSTATUS) GetEntity(ULONG, ITopoEntity **Entity) override
    {
        *Entity = NULL;
        return STATUS_INVALID_PARAMETER;
    }
    STDMETHODIMP_(PDEVICE_OBJECT) GetDeviceObject() override { return m_Device; }
    STDMETHODIMP_(NTSTATUS) Init(PRESOURCELIST, PDEVICE_OBJECT, PDEVICE_OBJECT, PDEVICE_OBJECT) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    STDMETHODIMP_(NTSTATUS) Start() override { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) Stop() override { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) RegisterCallback(PCALLBACK_FUNCTION, PVOID, PVOID *) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    STDMETHODIMP_(NTSTATUS) UnregisterCallback(PVOID) override { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) OnIrp(PIRP) override { return STATUS_SUCCESS; }
    STDMETHODIMP_(NTSTATUS) PrepareDevice() override { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) Reserved() override { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) BuildGraph() override { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) GetFeatureSet(ULONG, ULONG, EngineInfo *) override { return STATUS_NOT_IMPLEMENTED; }

private:
    PSTREAMENGINE m_Engine;
    PDEVICE_OBJECT m_Device;
};

// The port's part: Notify is counted; the benchmark itself moves the data as the port's service
// would.
class CBenchPort : public IPortWaveCyclic {
public:
    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID Interface, PVOID *Object) override
    {
        if (IsEqualGUID(Interface, IID_IUnknown) || IsEqualGUID(Interface, IID_IPortWaveCyclic)) {
            *Object = static_cast<IPortWaveCyclic *>(this);
            return STATUS_SUCCESS;
        }
        *Object = NULL;
        return STATUS_INVALID_PARAMETER;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP_(NTSTATUS) Init(PDEVICE_OBJECT, PIRP, PUNKNOWN, PUNKNOWN, PRESOURCELIST) override { return STATUS_SUCCESS; }
    STDMETHODIMP_(NTSTATUS) GetDeviceProperty(DEVICE_REGISTRY_PROPERTY, ULONG, PVOID, PULONG) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    STDMETHODIMP_(NTSTATUS) NewRegistryKey(PREGISTRYKEY *, PUNKNOWN, ULONG, ACCESS_MASK, POBJECT_ATTRIBUTES, ULONG,
                                           PULONG) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    // The count is read at the end and divided by the number of transfers completed.
    STDMETHODIMP_(void) Notify(PSERVICEGROUP) override { notifies++; }
    STDMETHODIMP_(NTSTATUS) NewSlaveDmaChannel(PDMACHANNELSLAVE *, PUNKNOWN, PRESOURCELIST, ULONG, ULONG, BOOLEAN,
                                               DMA_SPEED) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    STDMETHODIMP_(NTSTATUS) NewMasterDmaChannel(PDMACHANNEL *, PUNKNOWN, PRESOURCELIST, ULONG, BOOLEAN, BOOLEAN,
                                                DMA_WIDTH, DMA_SPEED) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }

    ULONG notifies = 0;
};

void WaveRenderPath(benchmark::State &state, WORD bits)
{
    CBenchSystem system(state);
    // The loopback is built here without Loopback::Create, so the shared state is reset here
    // instead.
    g_held.clear();
    g_refuse = false;
    {
        BenchDeviceStack stack;
        PDRIVER_OBJECT loopbackDriver = host::io::CreateSystemDriver(u"BenchLoopback", [](PDRIVER_OBJECT driver) {
            driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = LoopbackDispatch;
        });
        PDEVICE_OBJECT loopback = NULL, adapterDevice = NULL;
        CUsbAudioStream *engine = NULL;
        PMINIPORTWAVECYCLIC miniport = NULL;
        PMINIPORTWAVECYCLICSTREAM stream = NULL;
        PDMACHANNEL dma = NULL;
        PSERVICEGROUP group = NULL;
        CBenchPort port;
        const WAVEFORMATEXTENSIBLE format = Pcm(2, bits);
        // One period is 10 ms: 192000 / 100 = 1920 bytes at 16 bits, and 288000 / 100 = 2880 bytes
        // at 24 bits.
        const ULONG period = format.Format.nAvgBytesPerSec / 100;
        std::vector<UCHAR> client(period), copy(period);
        for (ULONG i = 0; i < period; i++) {
            client[i] = UCHAR(i * 37 + 11);
        }

        // The adapter device object is created on the device stack's driver with room for the
        // adapter extension.
        bool ready = stack.Start(BenchDevice(2)) &&
                     NT_SUCCESS(IoCreateDevice(loopbackDriver, 0, NULL, FILE_DEVICE_UNKNOWN, 0, FALSE, &loopback)) &&
                     NT_SUCCESS(IoCreateDevice(stack.driver, ADAPTER_DEVICE_EXTENSION_SIZE, NULL, FILE_DEVICE_UNKNOWN,
                                               0, FALSE, &adapterDevice));
        CBenchFunction function(stack.device, loopback);
        if (ready) {
            loopback->StackSize = 1;
            loopback->Flags &= ~DO_DEVICE_INITIALIZING;
            // The mutex is the only part of the adapter extension initialized here.
            KeInitializeMutex(&GetAdapterExtension(adapterDevice)->Mutex, 0);
            // The engine is a render stream on the bench function, so its transfers end up held by
            // the loopback.
            engine = MakeStream<CUac1RenderStream>(0, 1, static_cast<PUSBAUDIODEVICE>(&function), 2, NULL);
            ready = engine != NULL;
        }
        CBenchAudioFunction audioFunction(static_cast<CStreamEngine *>(engine), adapterDevice);
        if (ready) {
            PUNKNOWN unknown = NULL;
            // The IUnknown is released after the query whether or not the query succeeded. If the
            // query fails, miniport stays NULL and teardown skips it.
            ready = NT_SUCCESS(CreateMiniportWaveCyclic(&unknown, GUID_NULL, NULL, NonPagedPoolNx, 0));
            if (ready) {
                ready = NT_SUCCESS(unknown->QueryInterface(IID_IMiniportWaveCyclic, (PVOID *)&miniport));
                unknown->Release();
            }
            // The miniport gets the bench audio function, whose only engine is the render stream,
            // and the counting port.
            ready = ready && NT_SUCCESS(miniport->Init(static_cast<IAudioFunction *>(&audioFunction), NULL, &port));
        }
        if (ready) {
            KSDATAFORMAT_WAVEFORMATEXTENSIBLE data = {};
            data.DataFormat.FormatSize = sizeof(data);
            data.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
            data.DataFormat.SubFormat = format.SubFormat;
            data.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
            data.WaveFormatExt = format;
            ready = NT_SUCCESS(miniport->NewStream(&stream, NULL, NonPagedPoolNx, 0, FALSE, PKSDATAFORMAT(&data), &dma,
                                                   &group));
            // The states go up one step at a time, and ready short-circuits past the first
            // failure.
            for (KSSTATE next : {KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN}) {
                ready = ready && NT_SUCCESS(stream->SetState(next));
            }
            // Running must have submitted all kTransfers transfers to the loopback.
            ready = ready && g_held.size() == kTransfers;
        }

        if (!ready) {
            state.SkipWithError("wave stream set-up failed");
        } else {
            const ULONG size = dma->AllocatedBufferSize();
            PUCHAR buffer = PUCHAR(dma->SystemAddress());
            ULONG write = 0;
            auto onePeriod = [&]() {
                // The write wraps at the end of the cyclic buffer. With size 4800, write 3840 and
                // period 1920, 960 bytes go at the end and 960 at the start, and write becomes
                // 960.
                ULONG first = period < size - write ? period : size - write;
                dma->CopyTo(buffer + write, client.data(), first);
                if (first < period) {
                    dma->CopyTo(buffer, client.data() + first, period - first);
                }
                write = (write + period) % size;
                // Two 5 ms transfers make up one 10 ms period. client is passed only to fill the
                // argument, since render completions read no device data.
                CompleteOldest(false, client, format.Format.nBlockAlign);
                CompleteOldest(false, client, format.Format.nBlockAlign);
                ULONG position = 0;
                stream->GetPosition(&position);
            };
            KIRQL oldIrql;
            KeRaiseIrql(DISPATCH_LEVEL, &oldIrql);
            for (auto _ : state) {
                onePeriod();
            }

            enum { Path, Memcpy };
            CBestOfRounds rounds(2);
            for (int round = 0; round < BenchRounds(30); round++) {
                // 25 periods per round means 50 transfers, as many as a round of StreamTransfer
                // completes.
                rounds.Run(Path, 25, onePeriod);
                rounds.Run(Memcpy, 25, [&] { memcpy(copy.data(), client.data(), period); });
            }
            KeLowerIrql(oldIrql);

            state.counters["us/period"] = rounds.Best(Path) * 1e6;
            state.counters["x memcpy"] = rounds.Ratio(Path, Memcpy);
            // Each period completes two transfers. With 1000 iterations and 30 rounds of 25, the
            // divisor is 2 * (1000 + 750) = 3500.
            state.counters["Notify/transfer"] =
                double(port.notifies) / double(2 * (state.iterations() + 25 * BenchRounds(30)));
            state.SetBytesProcessed((int64_t)state.iterations() * period);
        }

        // The held transfers end cancelled, and the stream steps down without waiting on them.
        g_refuse = true;
        // Same draining as Loopback::Drain, done inline on the hand-built loopback.
        KIRQL oldIrql;
        KeRaiseIrql(DISPATCH_LEVEL, &oldIrql);
        while (!g_held.empty()) {
            HeldIrp held = g_held.front();
            g_held.pop_front();
            held.irp->IoStatus.Status = STATUS_CANCELLED;
            IoCompleteRequest(held.irp, IO_NO_INCREMENT);
        }
        KeLowerIrql(oldIrql);
        if (stream) {
            // The states step back down in reverse. dma, group and the stream are released only
            // when NewStream produced a stream.
            for (KSSTATE next : {KSSTATE_PAUSE, KSSTATE_ACQUIRE, KSSTATE_STOP}) {
                stream->SetState(next);
            }
            dma->Release();
            group->Release();
            stream->Release();
        }
        if (miniport) {
            miniport->Release();
        }
        if (engine) {
            static_cast<IUsbAudioStream *>(engine)->Release();
        }
        if (adapterDevice) {
            IoDeleteDevice(adapterDevice);
        }
        if (loopback) {
            IoDeleteDevice(loopback);
        }
        // The loopback driver goes last, after its device object has been deleted.
        host::io::DeleteSystemDriver(loopbackDriver);
    }
}

// Sixteen variants cover direction × channels × bits × (empty chain or one pass-through
// processor).
BENCHMARK_CAPTURE(StreamTransfer, render_2ch_16bit_empty, false, 2, 16, false)->MinTime(BenchMinTime(0.1));
BENCHMARK_CAPTURE(StreamTransfer, render_2ch_16bit_passthrough, false, 2, 16, true)->MinTime(BenchMinTime(0.1));
BENCHMARK_CAPTURE(StreamTransfer, render_2ch_24bit_empty, false, 2, 24, false)->MinTime(BenchMinTime(0.1));
BENCHMARK_CAPTURE(StreamTransfer, render_2ch_24bit_passthrough, false, 2, 24, true)->MinTime(BenchMinTime(0.1));
BENCHMARK_CAPTURE(StreamTransfer, render_8ch_16bit_empty, false, 8, 16, false)->MinTime(BenchMinTime(0.1));
BENCHMARK_CAPTURE(StreamTransfer, render_8ch_16bit_passthrough, false, 8, 16, true)->MinTime(BenchMinTime(0.1));
BENCHMARK_CAPTURE(StreamTransfer, render_8ch_24bit_empty, false, 8, 24, false)->MinTime(BenchMinTime(0.1));
BENCHMARK_CAPTURE(StreamTransfer, render_8ch_24bit_passthrough, false, 8, 24, true)->MinTime(BenchMinTime(0.1));
BENCHMARK_CAPTURE(StreamTransfer, capture_2ch_16bit_empty, true, 2, 16, false)->MinTime(BenchMinTime(0.1));
BENCHMARK_CAPTURE(StreamTransfer, capture_2ch_16bit_passthrough, true, 2, 16, true)->MinTime(BenchMinTime(0.1));
BENCHMARK_CAPTURE(StreamTransfer, capture_2ch_24bit_empty, true, 2, 24, false)->MinTime(BenchMinTime(0.1));
BENCHMARK_CAPTURE(StreamTransfer, capture_2ch_24bit_passthrough, true, 2, 24, true)->MinTime(BenchMinTime(0.1));
BENCHMARK_CAPTURE(StreamTransfer, capture_8ch_16bit_empty, true, 8, 16, false)->MinTime(BenchMinTime(0.1));
BENCHMARK_CAPTURE(StreamTransfer, capture_8ch_16bit_passthrough, true, 8, 16, true)->MinTime(BenchMinTime(0.1));
BENCHMARK_CAPTURE(StreamTransfer, capture_8ch_24bit_empty, true, 8, 24, false)->MinTime(BenchMinTime(0.1));
BENCHMARK_CAPTURE(StreamTransfer, capture_8ch_24bit_passthrough, true, 8, 24, true)->MinTime(BenchMinTime(0.1));
// A single iteration: ten device seconds is long enough for one reading.
BENCHMARK(StreamSimulation)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(WaveRenderPath, 2ch_16bit, 16)->MinTime(BenchMinTime(0.1));
BENCHMARK_CAPTURE(WaveRenderPath, 2ch_24bit, 24)->MinTime(BenchMinTime(0.1));

}  // namespace
