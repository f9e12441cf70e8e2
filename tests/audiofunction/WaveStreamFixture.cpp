//
// The wave stream's test world.
//
#include "WaveStreamFixture.h"

#include "driver/Adapter.h"
#include "ks/MiniportCreate.h"

#include <host/Io.h>
#include <host/Pool.h>

#include <cstring>

// QueryInterface returns the IPortWaveCyclic view for both IUnknown and IPortWaveCyclic and adds a
// reference the caller must release. Any other interface gets a null pointer and
// STATUS_INVALID_PARAMETER.
STDMETHODIMP_(NTSTATUS) CountingPort::QueryInterface(REFIID Interface, PVOID *Object)
{
    if (IsEqualGUID(Interface, IID_IUnknown) || IsEqualGUID(Interface, IID_IPortWaveCyclic)) {
        *Object = static_cast<IPortWaveCyclic *>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    *Object = nullptr;
    return STATUS_INVALID_PARAMETER;
}

// Each call bumps the counter and overwrites the group and IRQL, so only the most recent
// notification's group and IRQL are kept.
STDMETHODIMP_(void) CountingPort::Notify(PSERVICEGROUP ServiceGroup)
{
    notifies++;
    lastGroup = ServiceGroup;
    notifyIrql = KeGetCurrentIrql();
}

// Builds a zero-filled KSDATAFORMAT block of exactly FormatSize bytes, with the wave format placed
// right after the header. Tags other than WAVE_FORMAT_EXTENSIBLE are labelled PCM.
std::unique_ptr<uint8_t[]> MakeWaveDataFormat(const WAVEFORMATEXTENSIBLE &Wave, ULONG FormatSize)
{
    auto bytes = std::make_unique<uint8_t[]>(FormatSize);
    std::memset(bytes.get(), 0, FormatSize);
    PKSDATAFORMAT header = PKSDATAFORMAT(bytes.get());
    header->FormatSize = FormatSize;
    header->MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    header->SubFormat = Wave.Format.wFormatTag == WAVE_FORMAT_EXTENSIBLE ? Wave.SubFormat : KSDATAFORMAT_SUBTYPE_PCM;
    header->Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    ULONG waveBytes = Wave.Format.wFormatTag == WAVE_FORMAT_EXTENSIBLE ? sizeof(WAVEFORMATEXTENSIBLE)
                                                                      : sizeof(WAVEFORMATEX);
    // Copying only what fits lets a test pass a short FormatSize. For example,
    // sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEX) with an extensible wave keeps just its
    // WAVEFORMATEX part.
    ULONG room = FormatSize - sizeof(KSDATAFORMAT);
    std::memcpy(bytes.get() + sizeof(KSDATAFORMAT), &Wave, waveBytes < room ? waveBytes : room);
    return bytes;
}

void WaveStreamTest::SetUp()
{
    KernelTest::SetUp();
    m_Bus = std::make_unique<sim::pnp::SimpleBus>();
    m_Pnp = std::make_unique<sim::pnp::PnpManager>();
    // The driver must be loaded before AddDevice so that the device stack gets its FDO, which is
    // then taken from the top of the PDO's stack.
    ASSERT_EQ(m_Pnp->LoadDriver(DriverEntry, u"usbaudio"), STATUS_SUCCESS);
    m_Pdo = m_Bus->CreatePdo();
    ASSERT_EQ(m_Pnp->AddDevice(m_Pdo, sim::pnp::UsbDeviceDescription(0x1234, 0x5678)), STATUS_SUCCESS);
    m_Fdo = host::io::TopOfStack(m_Pdo);
}

void WaveStreamTest::TearDown()
{
    // Streams are released before the miniport, and both before the device is removed and the
    // driver unloaded. Only then can the pool checks expect zero live blocks.
    Close();
    StopMiniport();
    if (m_Pdo) {
        m_Pnp->RemoveDevice(m_Pdo);
    }
    m_Pnp->UnloadDriver();
    m_Pnp.reset();
    m_Bus.reset();
    EXPECT_EQ(host::pool::StatsOf(WAVE_POOL_TAG).liveBlocks, 0u);
    EXPECT_EQ(host::pool::StatsOf(WAVE_STREAM_TAG).liveBlocks, 0u);
    KernelTest::TearDown();
}

void WaveStreamTest::StartMiniport(ULONG Capture, const std::vector<WAVEFORMATEXTENSIBLE> &Formats)
{
    // The fixture holds one reference on the engine, dropped in StopMiniport. Formats and the name
    // are registered before the engine is handed to the fake audio function.
    m_Engine = new (NonPagedPoolNx, STREAM_ENGINE_POOL_TAG) TestUsbEngine(Capture);
    ASSERT_NE(m_Engine, nullptr);
    m_Engine->AddRef();
    ASSERT_EQ(m_Engine->Init(Capture), STATUS_SUCCESS);
    for (const WAVEFORMATEXTENSIBLE &format : Formats) {
        ASSERT_EQ(m_Engine->AddFormat(&format), STATUS_SUCCESS);
    }
    ASSERT_EQ(m_Engine->SetName(PCWSTR(u"SPKOut00")), STATUS_SUCCESS);
    m_Hal = FakeAudioFunction::Create();
    ASSERT_NE(m_Hal, nullptr);
    m_Hal->AnswerEngines({m_Engine});
    ASSERT_EQ(m_Hal->Init(NULL, m_Fdo, m_Pdo, m_Pdo), STATUS_SUCCESS);
    PUNKNOWN unknown = nullptr;
    ASSERT_EQ(CreateMiniportWaveCyclic(&unknown, GUID_NULL, NULL, NonPagedPoolNx, 0), STATUS_SUCCESS);
    ASSERT_EQ(unknown->QueryInterface(IID_IMiniportWaveCyclic, (PVOID *)&m_Miniport), STATUS_SUCCESS);
    // This drops the creation reference, since QueryInterface already took its own for m_Miniport.
    unknown->Release();
    ASSERT_EQ(m_Miniport->Init(PUNKNOWN(static_cast<IAudioFunction *>(m_Hal)), NULL, &m_Port), STATUS_SUCCESS);
}

NTSTATUS WaveStreamTest::Open(const WAVEFORMATEXTENSIBLE &Format, ULONG FormatSize)
{
    auto format = MakeWaveDataFormat(Format, FormatSize);
    // A new stream starts stopped, and Step walks the state from here.
    m_State = KSSTATE_STOP;
    NTSTATUS status = m_Miniport->NewStream(&m_Stream, NULL, NonPagedPoolNx, 0,
                                            BOOLEAN(m_Engine->IsCapture()), PKSDATAFORMAT(format.get()), &m_Dma,
                                            &m_Group);
    if (NT_SUCCESS(status)) {
        // Stream() must resolve to the same object the miniport returned.
        EXPECT_EQ(PVOID(m_Stream), PVOID(static_cast<PMINIPORTWAVECYCLICSTREAM>(Stream())));
    }
    return status;
}

void WaveStreamTest::Close()
{
    // Null checks let TearDown call this even when no stream was opened, or after a test already
    // closed it.
    if (m_Dma) {
        m_Dma->Release();
        m_Dma = nullptr;
    }
    if (m_Group) {
        m_Group->Release();
        m_Group = nullptr;
    }
    if (m_Stream) {
        m_Stream->Release();
        m_Stream = nullptr;
    }
}

void WaveStreamTest::StopMiniport()
{
    if (m_Miniport) {
        m_Miniport->Release();
        m_Miniport = nullptr;
    }
    if (m_Hal) {
        m_Hal->Release();
        m_Hal = nullptr;
    }
    if (m_Engine) {
        m_Engine->Release();
        m_Engine = nullptr;
    }
}

ULONG WaveStreamTest::Position()
{
    ULONG position = 0;
    KIRQL irql;
    // GetPosition is called at DISPATCH_LEVEL, and the caller's IRQL is restored afterwards.
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    EXPECT_EQ(m_Stream->GetPosition(&position), STATUS_SUCCESS);
    KeLowerIrql(irql);
    return position;
}

NTSTATUS WaveStreamTest::Step(KSSTATE State)
{
    while (m_State != State) {
        // Moves one KSSTATE at a time, so STOP to RUN goes through ACQUIRE and PAUSE. On the first
        // failure, m_State stays at the last state that succeeded.
        KSSTATE next = KSSTATE(State > m_State ? m_State + 1 : m_State - 1);
        NTSTATUS status = m_Stream->SetState(next);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        m_State = next;
    }
    return STATUS_SUCCESS;
}
