//
// The wave stream's test world: a test engine that is also the USB stream (TestUsbEngine), a
// WaveCyclic port that counts Notify calls, and a miniport over both on a function of a
// PnP-added device.
//
#pragma once

#include "support/FakeAudioFunction.h"
#include "support/KernelTest.h"
#include "support/TestUsbEngine.h"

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
