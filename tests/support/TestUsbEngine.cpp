//
// TestUsbEngine: the client calls and the messages.
//
#include "support/TestUsbEngine.h"

#include <cstring>

TestUsbEngine::TestUsbEngine(ULONG Capture) : CStreamEngine(NULL, 0)
{
    // Capture is not used; the engine behaves the same in both directions.
    UNREFERENCED_PARAMETER(Capture);
}

STDMETHODIMP_(NTSTATUS) TestUsbEngine::NonDelegatingQueryInterface(REFIID Interface, PVOID *Object)
{
    // Each of the two interfaces can be switched off through its answer flag so a test can see the
    // stream work without it; all other queries go to CStreamEngine.
    if (answerUsbStream && IsEqualGUID(Interface, IID_IUsbAudioStream)) {
        *Object = static_cast<IUsbAudioStream *>(this);
    } else if (answerForwarding && IsEqualGUID(Interface, IID_IContentForwarding)) {
        *Object = static_cast<IContentForwarding *>(this);
    } else {
        return CStreamEngine::NonDelegatingQueryInterface(Interface, Object);
    }
    // Only the two answers above take their reference here; the base call takes its own.
    AddRef();
    return STATUS_SUCCESS;
}

bool TestUsbEngine::Fails(const std::string &Call, NTSTATUS *Status)
{
    // Every call name is recorded, failing or not. Entries in failures are never removed, so every
    // later call of that name fails too.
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
    // The name carries the priority, so a test fails one priority by its key, such as "Register
    // 0".
    if (Fails("Register " + std::to_string(Priority), &status)) {
        return status;
    }
    // The record stays owned by m_Records until the engine is destroyed, even after
    // UnregisterClient poisons it.
    auto owned = std::make_unique<CyclicClientRecord>();
    std::memset(owned.get(), 0, sizeof(CyclicClientRecord));
    PCyclicClientRecord client = owned.get();
    client->Priority = Priority;
    client->Registration = client;
    client->MillisecondsPerTransfer = Ms;
    client->TransfersInFlight = Transfers;
    // Copies 18 bytes plus cbSize, capped at the full 40: cbSize 0 copies 18 and leaves the zeroed
    // tail, cbSize 22 copies 40 and cbSize 30 still copies 40.
    ULONG bytes = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX) < Format->Format.cbSize
                      ? sizeof(WAVEFORMATEXTENSIBLE)
                      : sizeof(WAVEFORMATEX) + Format->Format.cbSize;
    std::memcpy(&client->Format, Format, bytes);
    // Copies kept for tests to inspect after the record is poisoned.
    registeredFormat = client->Format;
    registeredMs = Ms;
    registeredTransfers = Transfers;
    // Send uses this callback and context; a later RegisterClient replaces them and the current
    // record.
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
    // A handle other than the current record fails before the failures map is consulted.
    if (ClientHandle != record) {
        calls.push_back("Unregister ?");
        return STATUS_UNSUCCESSFUL;
    }
    // A scripted failure leaves the record registered and the callback in place.
    if (Fails("Unregister", &status)) {
        return status;
    }
    // The record is gone: poison it so that a late look at it shows.
    std::memset(record, 0xDD, sizeof(*record));
    // With record and callback cleared, later messages are dropped and later calls are logged with
    // "?".
    record = nullptr;
    m_Callback = nullptr;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) TestUsbEngine::AttachClient(PVOID ClientHandle, PULONG Ms, PULONG StartFrame)
{
    NTSTATUS status;
    // A foreign handle is logged as "Attach ?", so a test can fail that case alone. Success gives
    // a fixed 5 ms and start frame 100.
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
    // The logged name carries the start frame and whether a processor was given, such as "Start
    // 100 processor" or "Start ? 100".
    if (Fails((ClientHandle == record ? "Start " : "Start ? ") + std::to_string(StartFrame) +
                  (Processor ? " processor" : ""),
              &status)) {
        return status;
    }
    // As the USB stream: the new owner is announced before the stream runs.
    Announce(nullptr, 5, true);
    // Marked active only after the announcement, so the callback sees the owner change while the
    // record is still inactive.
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
    // The content id is recorded even when forwardStatus is a failure.
    forwarded.push_back(ContentId);
    return forwardStatus;
}

PCyclicClientRecord TestUsbEngine::OtherClient(const WAVEFORMATEXTENSIBLE &Format, ULONG Priority)
{
    // A record the wave stream's callback was never given; it is active with 5 ms and 3 transfers,
    // lets tests send messages that name another owner, and lives as long as the engine.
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
    // Nothing is sent before RegisterClient or after UnregisterClient.
    if (!m_Callback) {
        return;
    }
    KIRQL irql = PASSIVE_LEVEL;
    if (Dispatch) {
        // Raised only around the callback and lowered to the saved level straight after it.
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
    // A null owner names the current record.
    message.Owner = Owner ? Owner : record;
    message.Code = CYCLIC_NOTIFY_FORMAT;
    // The owner change rides as a flag in the milliseconds field, so the callback must mask it off
    // to read the period.
    message.Data.Format.MillisecondsPerTransfer = Ms | (Changed ? CYCLIC_FORMAT_OWNER_CHANGED : 0);
    message.Data.Format.TransfersInFlight = Transfers;
    // Format notices go at PASSIVE_LEVEL; fills, positions and captured data go at DISPATCH_LEVEL.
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
    // The const is cast away only to fit the message field.
    message.Data.Buffer.Buffer = PVOID(Buffer);
    message.Data.Buffer.Length = Length;
    Send(message, true);
}

