//
// TestUsbEngine: a stream engine that is also the USB stream of its wave stream. It records the
// client calls, can fail each one, answers the content forwarding, and sends the messages a USB
// stream sends (the format owner before the start, render fills, captured data, positions).
//
#pragma once

#include "engine/EngineFakes.h"
#include "usb/stream/IUsbAudioStream.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

class TestUsbEngine : public CStreamEngine, public IUsbAudioStream, public IContentForwarding
{
public:
    explicit TestUsbEngine(ULONG Capture);

    STDMETHODIMP_(NTSTATUS) NonDelegatingQueryInterface(REFIID Interface, PVOID *Object) override;
    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID Interface, PVOID *Object) override
    {
        return CStreamEngine::QueryInterface(Interface, Object);
    }
    STDMETHODIMP_(ULONG) AddRef() override { return CStreamEngine::AddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return CStreamEngine::Release(); }

    // IUsbAudioStream: the six client calls; the rest answer STATUS_NOT_IMPLEMENTED.
    STDMETHODIMP_(NTSTATUS) RegisterClient(ULONG Priority, const WAVEFORMATEXTENSIBLE *Format, ULONG Ms,
                                           ULONG Transfers, PCALLBACK_FUNCTION Callback, PVOID Context,
                                           PCyclicClientRecord *Client) override;
    STDMETHODIMP_(NTSTATUS) UnregisterClient(PVOID ClientHandle) override;
    STDMETHODIMP_(NTSTATUS) StartClient(PVOID ClientHandle, ULONG StartFrame, PULONG Ms,
                                        PSTREAMPROCESSOR Processor) override;
    STDMETHODIMP_(NTSTATUS) StopClient(PVOID ClientHandle, PSTREAMPROCESSOR Processor) override;
    STDMETHODIMP_(NTSTATUS) AttachClient(PVOID ClientHandle, PULONG Ms, PULONG StartFrame) override;
    STDMETHODIMP_(NTSTATUS) DetachClient(PVOID ClientHandle) override;
    STDMETHODIMP_(NTSTATUS) SelectAlternateSetting(ULONG, PCyclicClientRecord) override { return Nope(); }
    STDMETHODIMP_(NTSTATUS) FreeTransfers() override { return Nope(); }
    STDMETHODIMP_(NTSTATUS) AbortPipe() override { return Nope(); }
    STDMETHODIMP_(NTSTATUS) Recover() override { return Nope(); }
    STDMETHODIMP_(NTSTATUS) SetIdle() override { return Nope(); }
    STDMETHODIMP_(NTSTATUS) Restart() override { return Nope(); }
    STDMETHODIMP_(NTSTATUS) SubmitTransfer() override { return Nope(); }
    STDMETHODIMP_(NTSTATUS) OnTransferComplete(PDEVICE_OBJECT, PIRP, struct _UsbTransfer *) override { return Nope(); }
    STDMETHODIMP_(NTSTATUS) WorkerThread() override { return Nope(); }
    STDMETHODIMP_(NTSTATUS) AllocateResources(PCyclicClientRecord, PULONG) override { return Nope(); }
    STDMETHODIMP_(NTSTATUS) FreeResources() override { return Nope(); }
    STDMETHODIMP_(NTSTATUS) Run(ULONG) override { return Nope(); }
    STDMETHODIMP_(NTSTATUS) Stop() override { return Nope(); }
    STDMETHODIMP_(BOOLEAN) IsAltSettingValid(ULONG, ULONG) override { return FALSE; }

    // IContentForwarding
    STDMETHODIMP_(NTSTATUS) ForwardContent(ULONG ContentId, PVOID Rights) override;

    // Messages. Owner NULL names the wave stream's own record. Codes 1, 3 and 4 come at
    // DISPATCH_LEVEL, code 2 at PASSIVE_LEVEL, as the USB stream sends them.
    void Announce(PCyclicClientRecord Owner, ULONG Ms, bool Changed, ULONG Transfers = 3);
    void Fill(PUCHAR Buffer, ULONG Length, PCyclicClientRecord Owner = nullptr);
    void Complete(ULONG Bytes, PCyclicClientRecord Owner = nullptr);
    void Captured(const UCHAR *Buffer, ULONG Length, PCyclicClientRecord Owner = nullptr);

    // Another client's record (not registered with the wave stream's callback).
    PCyclicClientRecord OtherClient(const WAVEFORMATEXTENSIBLE &Format, ULONG Priority = CLIENT_PRIORITY_ASIO);

    std::vector<std::string> calls;
    std::map<std::string, NTSTATUS> failures;       // call name -> status
    NTSTATUS forwardStatus = STATUS_SUCCESS;
    std::vector<ULONG> forwarded;
    bool answerUsbStream = true;
    bool answerForwarding = true;
    PCyclicClientRecord record = nullptr;            // the wave stream's, while registered
    ULONG registeredMs = 0, registeredTransfers = 0;
    WAVEFORMATEXTENSIBLE registeredFormat = {};

private:
    static NTSTATUS Nope() { return STATUS_NOT_IMPLEMENTED; }
    bool Fails(const std::string &Call, NTSTATUS *Status);
    void Send(CyclicControlMessage &Message, bool Dispatch);

    PCALLBACK_FUNCTION m_Callback = nullptr;
    PVOID m_Context = nullptr;
    std::vector<std::unique_ptr<CyclicClientRecord>> m_Records;
};

