//
// The wave stream's test world.
//
#include "WaveStreamFixture.h"

#include "driver/Adapter.h"
#include "ks/MiniportCreate.h"

#include <host/Io.h>
#include <host/Pool.h>

#include <cstring>

TestUsbEngine::TestUsbEngine(ULONG Capture) : CStreamEngine(NULL, 0)
{
    UNREFERENCED_PARAMETER(Capture);
}

STDMETHODIMP_(NTSTATUS) TestUsbEngine::NonDelegatingQueryInterface(REFIID Interface, PVOID *Object)
{
    if (answerUsbStream && IsEqualGUID(Interface, IID_IUsbAudioStream)) {
        *Object = static_cast<IUsbAudioStream *>(this);
    } else if (answerForwarding && IsEqualGUID(Interface, IID_IContentForwarding)) {
        *Object = static_cast<IContentForwarding *>(this);
    } else {
        return CStreamEngine::NonDelegatingQueryInterface(Interface, Object);
    }
    AddRef();
    return STATUS_SUCCESS;
}

bool TestUsbEngine::Fails(const std::string &Call, NTSTATUS *Status)
{
    calls.push_back(Call);
    auto it = failures.find(Call);
    if (it == failures.end()) {
        return false;
    }
    *Status = it->second;
    return true;
}

STDMETHODIMP_(NTSTATUS) TestUsbEngine::RegisterClient(ULONG Priority, const WAVEFORMATEXTENSIBLE *Format, ULONG Ms,
                                                      ULONG Transfers, PCALLBACK_FUNCTION Callback, PVOID Context,
                                                      PCyclicClientRecord *Client)
{
    NTSTATUS status;
    *Client = nullptr;
    if (Fails("Register " + std::to_string(Priority), &status)) {
        return status;
    }
    auto owned = std::make_unique<CyclicClientRecord>();
    std::memset(owned.get(), 0, sizeof(CyclicClientRecord));
    PCyclicClientRecord client = owned.get();
    client->Priority = Priority;
    client->Registration = client;
    client->MillisecondsPerTransfer = Ms;
    client->TransfersInFlight = Transfers;
    ULONG bytes = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX) < Format->Format.cbSize
                      ? sizeof(WAVEFORMATEXTENSIBLE)
                      : sizeof(WAVEFORMATEX) + Format->Format.cbSize;
    std::memcpy(&client->Format, Format, bytes);
    registeredFormat = client->Format;
    registeredMs = Ms;
    registeredTransfers = Transfers;
    m_Callback = Callback;
    m_Context = Context;
    record = client;
    m_Records.push_back(std::move(owned));
    *Client = client;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) TestUsbEngine::UnregisterClient(PVOID ClientHandle)
{
    NTSTATUS status;
    if (ClientHandle != record) {
        calls.push_back("Unregister ?");
        return STATUS_UNSUCCESSFUL;
    }
    if (Fails("Unregister", &status)) {
        return status;
    }
    // The record is gone: poison it so that a late look at it shows.
    std::memset(record, 0xDD, sizeof(*record));
    record = nullptr;
    m_Callback = nullptr;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) TestUsbEngine::AttachClient(PVOID ClientHandle, PULONG Ms, PULONG StartFrame)
{
    NTSTATUS status;
    if (Fails(ClientHandle == record ? "Attach" : "Attach ?", &status)) {
        return status;
    }
    *Ms = 5;
    *StartFrame = 100;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) TestUsbEngine::StartClient(PVOID ClientHandle, ULONG StartFrame, PULONG Ms,
                                                   PSTREAMPROCESSOR Processor)
{
    NTSTATUS status;
    if (Fails((ClientHandle == record ? "Start " : "Start ? ") + std::to_string(StartFrame) +
                  (Processor ? " processor" : ""),
              &status)) {
        return status;
    }
    // As the USB stream: the new owner is announced before the stream runs.
    Announce(nullptr, 5, true);
    record->Active = TRUE;
    *Ms = 5;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) TestUsbEngine::StopClient(PVOID ClientHandle, PSTREAMPROCESSOR Processor)
{
    NTSTATUS status;
    if (Fails(std::string(ClientHandle == record ? "Stop" : "Stop ?") + (Processor ? " processor" : ""), &status)) {
        return status;
    }
    record->Active = FALSE;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) TestUsbEngine::DetachClient(PVOID ClientHandle)
{
    NTSTATUS status;
    if (Fails(ClientHandle == record ? "Detach" : "Detach ?", &status)) {
        return status;
    }
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) TestUsbEngine::ForwardContent(ULONG ContentId, PVOID Rights)
{
    UNREFERENCED_PARAMETER(Rights);
    forwarded.push_back(ContentId);
    return forwardStatus;
}

PCyclicClientRecord TestUsbEngine::OtherClient(const WAVEFORMATEXTENSIBLE &Format, ULONG Priority)
{
    auto owned = std::make_unique<CyclicClientRecord>();
    std::memset(owned.get(), 0, sizeof(CyclicClientRecord));
    owned->Priority = Priority;
    owned->Registration = owned.get();
    owned->MillisecondsPerTransfer = 5;
    owned->TransfersInFlight = 3;
    owned->Format = Format;
    owned->Active = TRUE;
    m_Records.push_back(std::move(owned));
    return m_Records.back().get();
}

void TestUsbEngine::Send(CyclicControlMessage &Message, bool Dispatch)
{
    if (!m_Callback) {
        return;
    }
    KIRQL irql = PASSIVE_LEVEL;
    if (Dispatch) {
        KeRaiseIrql(DISPATCH_LEVEL, &irql);
    }
    m_Callback(m_Context, &Message, NULL);
    if (Dispatch) {
        KeLowerIrql(irql);
    }
}

void TestUsbEngine::Announce(PCyclicClientRecord Owner, ULONG Ms, bool Changed, ULONG Transfers)
{
    CyclicControlMessage message = {};
    message.Owner = Owner ? Owner : record;
    message.Code = CYCLIC_NOTIFY_FORMAT;
    message.Data.Format.MillisecondsPerTransfer = Ms | (Changed ? CYCLIC_FORMAT_OWNER_CHANGED : 0);
    message.Data.Format.TransfersInFlight = Transfers;
    Send(message, false);
}

void TestUsbEngine::Fill(PUCHAR Buffer, ULONG Length, PCyclicClientRecord Owner)
{
    CyclicControlMessage message = {};
    message.Owner = Owner ? Owner : record;
    message.Code = CYCLIC_NOTIFY_RENDER_FILL;
    message.Data.Buffer.Buffer = Buffer;
    message.Data.Buffer.Length = Length;
    Send(message, true);
}

void TestUsbEngine::Complete(ULONG Bytes, PCyclicClientRecord Owner)
{
    CyclicControlMessage message = {};
    message.Owner = Owner ? Owner : record;
    message.Code = CYCLIC_NOTIFY_POSITION;
    message.Data.Position.Bytes = Bytes;
    Send(message, true);
}

void TestUsbEngine::Captured(const UCHAR *Buffer, ULONG Length, PCyclicClientRecord Owner)
{
    CyclicControlMessage message = {};
    message.Owner = Owner ? Owner : record;
    message.Code = CYCLIC_NOTIFY_CAPTURE_DATA;
    message.Data.Buffer.Buffer = PVOID(Buffer);
    message.Data.Buffer.Length = Length;
    Send(message, true);
}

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

STDMETHODIMP_(void) CountingPort::Notify(PSERVICEGROUP ServiceGroup)
{
    notifies++;
    lastGroup = ServiceGroup;
    notifyIrql = KeGetCurrentIrql();
}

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
    ULONG room = FormatSize - sizeof(KSDATAFORMAT);
    std::memcpy(bytes.get() + sizeof(KSDATAFORMAT), &Wave, waveBytes < room ? waveBytes : room);
    return bytes;
}

void WaveStreamTest::SetUp()
{
    KernelTest::SetUp();
    m_Bus = std::make_unique<sim::pnp::SimpleBus>();
    m_Pnp = std::make_unique<sim::pnp::PnpManager>();
    ASSERT_EQ(m_Pnp->LoadDriver(DriverEntry, u"usbaudio"), STATUS_SUCCESS);
    m_Pdo = m_Bus->CreatePdo();
    ASSERT_EQ(m_Pnp->AddDevice(m_Pdo, sim::pnp::UsbDeviceDescription(0x1234, 0x5678)), STATUS_SUCCESS);
    m_Fdo = host::io::TopOfStack(m_Pdo);
}

void WaveStreamTest::TearDown()
{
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
    unknown->Release();
    ASSERT_EQ(m_Miniport->Init(PUNKNOWN(static_cast<IAudioFunction *>(m_Hal)), NULL, &m_Port), STATUS_SUCCESS);
}

NTSTATUS WaveStreamTest::Open(const WAVEFORMATEXTENSIBLE &Format, ULONG FormatSize)
{
    auto format = MakeWaveDataFormat(Format, FormatSize);
    m_State = KSSTATE_STOP;
    NTSTATUS status = m_Miniport->NewStream(&m_Stream, NULL, NonPagedPoolNx, 0,
                                            BOOLEAN(m_Engine->IsCapture()), PKSDATAFORMAT(format.get()), &m_Dma,
                                            &m_Group);
    if (NT_SUCCESS(status)) {
        EXPECT_EQ(PVOID(m_Stream), PVOID(static_cast<PMINIPORTWAVECYCLICSTREAM>(Stream())));
    }
    return status;
}

void WaveStreamTest::Close()
{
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
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    EXPECT_EQ(m_Stream->GetPosition(&position), STATUS_SUCCESS);
    KeLowerIrql(irql);
    return position;
}

NTSTATUS WaveStreamTest::Step(KSSTATE State)
{
    while (m_State != State) {
        KSSTATE next = KSSTATE(State > m_State ? m_State + 1 : m_State - 1);
        NTSTATUS status = m_Stream->SetState(next);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        m_State = next;
    }
    return STATUS_SUCCESS;
}
