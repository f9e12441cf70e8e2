//
// The wave stream over a real USB stream on the simulated headset: a port that services the
// stream by DPC after each Notify writes (render) or reads (capture) the counter pattern behind
// the position, and the device receives (or sends) exactly that pattern from its first byte.
//
// The headset's streams are built as the AudioStreaming parser builds them; the wave miniport
// gets them from a test function.
//
#include "TransferFixture.h"

#include "support/FakeAudioFunction.h"

#include "driver/AdapterExtension.h"
#include "ks/MiniportCreate.h"
#include "ks/MiniportWaveCyclic.h"
#include "ks/MiniportWaveCyclicStream.h"

#include <host/Pool.h>

#include <functional>

namespace {

namespace fx = usbsim::fixtures;


//
// The port's part: Notify queues a DPC, and the DPC services the stream as the PortCls port does,
// moving the bytes between the old position and the new one.
//
class ServicingPort : public IPortWaveCyclic
{
public:
    ServicingPort() { KeInitializeDpc(&m_Dpc, DpcRoutine, this); }

    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID Interface, PVOID *Object) override
    {
        if (IsEqualGUID(Interface, IID_IUnknown) || IsEqualGUID(Interface, IID_IPortWaveCyclic)) {
            *Object = static_cast<IPortWaveCyclic *>(this);
            return STATUS_SUCCESS;
        }
        *Object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 1; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP_(NTSTATUS) Init(PDEVICE_OBJECT, PIRP, PUNKNOWN, PUNKNOWN, PRESOURCELIST) override
    {
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) GetDeviceProperty(DEVICE_REGISTRY_PROPERTY, ULONG, PVOID, PULONG) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    STDMETHODIMP_(NTSTATUS) NewRegistryKey(PREGISTRYKEY *, PUNKNOWN, ULONG, ACCESS_MASK, POBJECT_ATTRIBUTES, ULONG,
                                           PULONG) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    STDMETHODIMP_(void) Notify(PSERVICEGROUP) override
    {
        notifies++;
        KeInsertQueueDpc(&m_Dpc, nullptr, nullptr);
    }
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

    // Called at DISPATCH_LEVEL with the bytes [last, position) of the cyclic buffer.
    std::function<void(ULONG offset, ULONG length)> move;
    ULONGLONG moved = 0;        // bytes serviced so far
    PMINIPORTWAVECYCLICSTREAM stream = nullptr;
    ULONG size = 0;
    ULONG last = 0;
    ULONG notifies = 0;

private:
    static VOID DpcRoutine(PKDPC, PVOID Context, PVOID, PVOID)
    {
        auto *port = static_cast<ServicingPort *>(Context);
        ULONG position = 0;
        port->stream->GetPosition(&position);
        ULONG moved = (position + port->size - port->last) % port->size;
        port->moved += moved;
        ULONG first = moved < port->size - port->last ? moved : port->size - port->last;
        if (first) {
            port->move(port->last, first);
        }
        if (moved > first) {
            port->move(0, moved - first);
        }
        port->last = position;
    }

    KDPC m_Dpc;
};

class WaveStreamRunTest : public TransferTest
{
protected:
    void TearDown() override
    {
        if (m_Dma) {
            m_Dma->Release();
            m_Group->Release();
            m_Stream->Release();
        }
        if (m_Miniport) {
            m_Miniport->Release();
        }
        if (m_Hal) {
            m_Hal->Release();
        }
        ReleaseStreams();
        if (m_AdapterDevice) {
            IoDeleteDevice(m_AdapterDevice);
        }
        EXPECT_EQ(host::pool::StatsOf(WAVE_STREAM_TAG).liveBlocks, 0u);
        EXPECT_EQ(host::pool::StatsOf(WAVE_POOL_TAG).liveBlocks, 0u);
        TransferTest::TearDown();
    }

    // The wave miniport over the engine, on the servicing port, and its stream in this format.
    void OpenWave(CUsbAudioStream *Engine, const WAVEFORMATEXTENSIBLE &Format)
    {
        ASSERT_EQ(IoCreateDevice(FunctionalDevice()->DriverObject, ADAPTER_DEVICE_EXTENSION_SIZE, nullptr,
                                 FILE_DEVICE_UNKNOWN, 0, FALSE, &m_AdapterDevice),
                  STATUS_SUCCESS);
        KeInitializeMutex(&GetAdapterExtension(m_AdapterDevice)->Mutex, 0);
        m_Hal = FakeAudioFunction::Create();
        ASSERT_NE(m_Hal, nullptr);
        m_Hal->AnswerEngines({static_cast<CStreamEngine *>(Engine)});
        PDEVICE_OBJECT adapterDevice = m_AdapterDevice;
        m_Hal->On.GetDeviceObject = [adapterDevice]() { return adapterDevice; };
        PUNKNOWN unknown = nullptr;
        ASSERT_EQ(CreateMiniportWaveCyclic(&unknown, GUID_NULL, NULL, NonPagedPoolNx, 0), STATUS_SUCCESS);
        ASSERT_EQ(unknown->QueryInterface(IID_IMiniportWaveCyclic, (PVOID *)&m_Miniport), STATUS_SUCCESS);
        unknown->Release();
        ASSERT_EQ(m_Miniport->Init(PUNKNOWN(static_cast<IAudioFunction *>(m_Hal)), NULL, &m_Port), STATUS_SUCCESS);

        auto format = MakeDataFormat(Format);
        ASSERT_EQ(m_Miniport->NewStream(&m_Stream, NULL, NonPagedPoolNx, 0, BOOLEAN(Engine->IsCapture()),
                                        PKSDATAFORMAT(format.data()), &m_Dma, &m_Group),
                  STATUS_SUCCESS);
        m_Port.stream = m_Stream;
        m_Port.size = m_Dma->AllocatedBufferSize();
    }

    static std::vector<uint8_t> MakeDataFormat(const WAVEFORMATEXTENSIBLE &Format)
    {
        std::vector<uint8_t> bytes(sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE));
        auto *data = reinterpret_cast<KSDATAFORMAT_WAVEFORMATEXTENSIBLE *>(bytes.data());
        data->DataFormat.FormatSize = sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE);
        data->DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
        data->DataFormat.SubFormat = Format.SubFormat;
        data->DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
        data->WaveFormatExt = Format;
        return bytes;
    }

    NTSTATUS Step(KSSTATE State)
    {
        for (ULONG next = KSSTATE_ACQUIRE; next <= ULONG(State); next++) {
            NTSTATUS status = m_Stream->SetState(KSSTATE(next));
            if (!NT_SUCCESS(status)) {
                return status;
            }
        }
        return STATUS_SUCCESS;
    }

    PDEVICE_OBJECT m_AdapterDevice = nullptr;
    FakeAudioFunction *m_Hal = nullptr;
    PMINIPORTWAVECYCLIC m_Miniport = nullptr;
    ServicingPort m_Port;
    PMINIPORTWAVECYCLICSTREAM m_Stream = nullptr;
    PDMACHANNEL m_Dma = nullptr;
    PSERVICEGROUP m_Group = nullptr;
};

class WaveRenderRunTest : public WaveStreamRunTest, public ::testing::WithParamInterface<WAVEFORMATEXTENSIBLE> {};

TEST_P(WaveRenderRunTest, TheDeviceReceivesThePortsBytesExactlyFromTheFirst)
{
    const WAVEFORMATEXTENSIBLE format = GetParam();
    Start(fx::Uac1Headset());
    auto *engine = MakeStream<RenderStream>(0, kHeadsetRender, HeadsetRenderFormats());
    OpenWave(engine, format);
    const usbsim::StreamFormat simFormat = SimFormat(format);
    uint64_t written = 0;
    auto write = [&](ULONG offset, ULONG length) {
        std::vector<UCHAR> bytes(length);
        for (ULONG i = 0; i < length; i++) {
            bytes[i] = usbsim::PatternByte(simFormat, written++);
        }
        if (PUCHAR buffer = PUCHAR(m_Dma->SystemAddress())) {     // none once the stream let it go
            m_Dma->CopyTo(buffer + offset, bytes.data(), length);
        }
    };
    m_Port.move = write;
    // The port fills the whole buffer before it runs the stream.
    write(0, m_Port.size);
    ASSERT_EQ(Step(KSSTATE_RUN), STATUS_SUCCESS);
    RunFor(host::Milliseconds(400));
    ASSERT_EQ(m_Stream->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    Settle();

    const usbsim::IsoSink &sink = Model().Sink(kRenderEndpoint);
    EXPECT_GT(sink.BytesReceived(), uint64_t(format.Format.nAvgBytesPerSec) * 39 / 100);
    EXPECT_EQ(sink.PatternMismatches(), 0u) << "first at byte " << sink.FirstMismatch();
    EXPECT_EQ(sink.Breaks(), 0u);
    EXPECT_LE(sink.BytesReceived(), written);
    // One Notify per completed transfer of 5 ms; none is left in flight after the pause.
    const uint64_t transferBytes = 5ULL * format.Format.nAvgBytesPerSec / 1000;
    EXPECT_NEAR(double(m_Port.notifies), double(sink.BytesReceived()) / double(transferBytes), 1.0);
}

INSTANTIATE_TEST_SUITE_P(Formats, WaveRenderRunTest,
                         ::testing::Values(Pcm(2, 48000, 16), Pcm(2, 44100, 16), Pcm(2, 48000, 24)),
                         [](const ::testing::TestParamInfo<WAVEFORMATEXTENSIBLE> &info) {
                             return std::to_string(info.param.Format.nSamplesPerSec) + "Hz" +
                                    std::to_string(info.param.Format.wBitsPerSample) + "bit";
                         });

TEST_F(WaveStreamRunTest, CaptureReadsWhatTheDeviceSentInWholeFrames)
{
    Start(fx::Uac1Headset());
    auto *engine = MakeStream<CaptureStream>(1, kHeadsetCapture, HeadsetCaptureFormats());
    const WAVEFORMATEXTENSIBLE format = HeadsetCaptureFormats()[0].format;
    OpenWave(engine, format);
    const usbsim::StreamFormat simFormat = SimFormat(format);
    uint64_t read = 0, mismatches = 0, firstMismatch = 0;
    m_Port.move = [&](ULONG offset, ULONG length) {
        std::vector<UCHAR> bytes(length);
        if (PUCHAR buffer = PUCHAR(m_Dma->SystemAddress())) {     // none once the stream let it go
            m_Dma->CopyFrom(bytes.data(), buffer + offset, length);
        }
        for (ULONG i = 0; i < length; i++, read++) {
            if (bytes[i] != usbsim::PatternByte(simFormat, read) && mismatches++ == 0) {
                firstMismatch = read;
            }
        }
    };
    ASSERT_EQ(Step(KSSTATE_RUN), STATUS_SUCCESS);
    RunFor(host::Milliseconds(400));
    ASSERT_EQ(m_Stream->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    Settle();
    EXPECT_GT(read, uint64_t(format.Format.nAvgBytesPerSec) * 35 / 100);
    EXPECT_EQ(read % format.Format.nBlockAlign, 0u);
    EXPECT_EQ(mismatches, 0u) << "first at byte " << firstMismatch;
}

//
// A client of priority 5 takes the USB stream over in another format and gives it back: the
// device plays that client's audio meanwhile, the wave stream's position keeps its own rate, and
// afterwards the wave stream feeds the device again.
//
TEST_F(WaveStreamRunTest, AStrongerClientTakesTheStreamOverAndGivesItBack)
{
    Start(fx::Uac1Headset());
    auto *engine = MakeStream<RenderStream>(0, kHeadsetRender, HeadsetRenderFormats());
    const WAVEFORMATEXTENSIBLE format = Pcm(2, 48000, 16);
    OpenWave(engine, format);
    const usbsim::StreamFormat simFormat = SimFormat(format);
    uint64_t written = 0;
    m_Port.move = [&](ULONG offset, ULONG length) {
        std::vector<UCHAR> bytes(length);
        for (ULONG i = 0; i < length; i++) {
            bytes[i] = usbsim::PatternByte(simFormat, written++);
        }
        if (PUCHAR buffer = PUCHAR(m_Dma->SystemAddress())) {     // none once the stream let it go
            m_Dma->CopyTo(buffer + offset, bytes.data(), length);
        }
    };
    m_Port.move(0, m_Port.size);
    ASSERT_EQ(Step(KSSTATE_RUN), STATUS_SUCCESS);
    RunFor(host::Milliseconds(100));

    const WAVEFORMATEXTENSIBLE strong = Pcm(2, 48000, 24);
    TestClient &asio = NewClient("asio");
    PatternRenderer renderer{SimFormat(strong)};
    asio.handler = std::ref(renderer);
    asio.keepMessages = false;
    StartStreaming(engine, asio, strong, 5, 3, CLIENT_PRIORITY_ASIO);
    RunFor(host::Milliseconds(20));
    const ULONG notifies = m_Port.notifies;
    const ULONGLONG moved = m_Port.moved;
    RunFor(host::Milliseconds(200));
    const usbsim::IsoSink &sink = Model().Sink(kRenderEndpoint);
    EXPECT_EQ(sink.Format().subframe, 3u);
    EXPECT_GT(sink.BytesReceived(), 288u * 150);
    EXPECT_EQ(sink.PatternMismatches(), 0u) << "first at byte " << sink.FirstMismatch();
    // 200 ms at the wave stream's own rate, give or take a transfer.
    EXPECT_NEAR(double(m_Port.notifies - notifies), 40.0, 1.0);
    EXPECT_NEAR(double(m_Port.moved - moved), 200.0 * 192, 960.0);

    // Back to the wave stream: from now on its buffer holds 0x5A only.
    KIRQL irql;
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    m_Port.move = [&](ULONG offset, ULONG length) {
        std::vector<UCHAR> bytes(length, 0x5A);
        if (PUCHAR buffer = PUCHAR(m_Dma->SystemAddress())) {     // none once the stream let it go
            m_Dma->CopyTo(buffer + offset, bytes.data(), length);
        }
    };
    m_Port.move(0, m_Port.size);
    KeLowerIrql(irql);
    DropClients(engine);
    RunFor(host::Milliseconds(100));
    EXPECT_EQ(sink.Format().subframe, 2u);
    ASSERT_GT(sink.Data().size(), 192u * 80);
    EXPECT_EQ(std::vector<uint8_t>(sink.Data().begin(), sink.Data().end()),
              std::vector<uint8_t>(sink.Data().size(), 0x5A));
}

//
// The device goes while the wave stream runs: the transfers drain, the position stands, and the
// stream, the miniport and the USB stream go without leaving anything behind.
//
TEST_F(WaveStreamRunTest, AnUnpluggedDeviceLeavesNothingBehind)
{
    for (ULONG capture : {0u, 1u}) {
        SCOPED_TRACE(capture ? "capture" : "render");
        Start(fx::Uac1Headset());
        CUsbAudioStream *engine;
        WAVEFORMATEXTENSIBLE format;
        if (capture) {
            engine = MakeStream<CaptureStream>(1, kHeadsetCapture, HeadsetCaptureFormats());
            format = HeadsetCaptureFormats()[0].format;
        } else {
            engine = MakeStream<RenderStream>(0, kHeadsetRender, HeadsetRenderFormats());
            format = Pcm(2, 48000, 16);
        }
        OpenWave(engine, format);
        m_Port.move = [](ULONG, ULONG) {};
        ASSERT_EQ(Step(KSSTATE_RUN), STATUS_SUCCESS);
        RunFor(host::Milliseconds(50));
        Controller().Unplug(STATUS_NO_SUCH_DEVICE);
        RunFor(host::Milliseconds(100));
        const ULONG notifies = m_Port.notifies;
        RunFor(host::Milliseconds(100));
        EXPECT_EQ(m_Port.notifies, notifies);
        EXPECT_GT(notifies, 5u);

        // The port lets go of the stream in RUN; it steps down by itself.
        m_Dma->Release();
        m_Group->Release();
        m_Stream->Release();
        m_Dma = nullptr;
        m_Miniport->Release();
        m_Miniport = nullptr;
        m_Hal->Release();
        m_Hal = nullptr;
        ReleaseStreams();
        IoDeleteDevice(m_AdapterDevice);
        m_AdapterDevice = nullptr;
        EXPECT_EQ(host::pool::StatsOf(WAVE_STREAM_TAG).liveBlocks, 0u);
        EXPECT_EQ(host::pool::StatsOf(WAVE_POOL_TAG).liveBlocks, 0u);
        EXPECT_EQ(host::pool::StatsOf(DSP_STAGE_TAG).liveBlocks, 0u);
        EXPECT_EQ(host::pool::StatsOf(SRC_BUFFER_TAG).liveBlocks, 0u);
        Unplug();
        m_Port.notifies = 0;
        m_Port.last = 0;
    }
}

} // namespace
