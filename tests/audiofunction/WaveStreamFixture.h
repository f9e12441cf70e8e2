//
// The wave stream's test world: a stream engine that is also the USB stream (it records the
// client calls, can fail each one and sends the messages a USB stream sends), a WaveCyclic port
// that counts Notify calls, and a miniport over both on a function of a PnP-added device.
//
#pragma once

#include "support/FakeAudioFunction.h"
#include "support/KernelTest.h"

#include "engine/EngineFakes.h"
#include "ks/MiniportWaveCyclic.h"
#include "ks/MiniportWaveCyclicStream.h"
#include "usb/stream/IUsbAudioStream.h"

#include "sim/pnp/PnpManager.h"
#include "sim/pnp/SimpleBus.h"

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

// A WaveCyclic port that counts Notify and may run a service of the test's own from it.
class CountingPort : public IPortWaveCyclic
{
public:
    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID Interface, PVOID *Object) override;
    STDMETHODIMP_(ULONG) AddRef() override { return ULONG(++refs); }
    STDMETHODIMP_(ULONG) Release() override { return ULONG(--refs); }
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
    STDMETHODIMP_(void) Notify(PSERVICEGROUP ServiceGroup) override;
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

    long refs = 1;
    ULONG notifies = 0;
    PSERVICEGROUP lastGroup = nullptr;
    KIRQL notifyIrql = PASSIVE_LEVEL;
};

// A data format of exactly FormatSize bytes holding Wave at offset 64.
std::unique_ptr<uint8_t[]> MakeWaveDataFormat(const WAVEFORMATEXTENSIBLE &Wave, ULONG FormatSize = 104);

class WaveStreamTest : public KernelTest
{
protected:
    void SetUp() override;
    void TearDown() override;

    // The engine (with these formats), the function and the miniport on the counting port.
    void StartMiniport(ULONG Capture, const std::vector<WAVEFORMATEXTENSIBLE> &Formats);
    // NewStream's status; on success Stream() and Dma() hold the port's references.
    NTSTATUS Open(const WAVEFORMATEXTENSIBLE &Format, ULONG FormatSize = 104);
    void Close();
    void StopMiniport();

    CMiniportWaveCyclicStream *Stream() { return static_cast<CMiniportWaveCyclicStream *>(m_Stream); }
    PMINIPORTWAVECYCLICSTREAM m_Stream = nullptr;
    PDMACHANNEL m_Dma = nullptr;
    PSERVICEGROUP m_Group = nullptr;
    PUCHAR Buffer() { return PUCHAR(m_Dma->SystemAddress()); }
    ULONG Position();
    NTSTATUS Step(KSSTATE State);   // one state at a time up or down to State

    std::unique_ptr<sim::pnp::SimpleBus> m_Bus;
    std::unique_ptr<sim::pnp::PnpManager> m_Pnp;
    PDEVICE_OBJECT m_Pdo = nullptr;
    PDEVICE_OBJECT m_Fdo = nullptr;
    TestUsbEngine *m_Engine = nullptr;
    FakeAudioFunction *m_Hal = nullptr;
    CountingPort m_Port;
    PMINIPORTWAVECYCLIC m_Miniport = nullptr;
    KSSTATE m_State = KSSTATE_STOP;
};
