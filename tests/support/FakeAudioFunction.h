//
// FakeAudioFunction: the one test double of IAudioFunction, shared by every test program.
//
// It is a CAudioHal, so that a slot the test leaves alone behaves as the driver's base
// implementation (entity and engine lists, callback object, power state) and the object can be
// aggregated as the audio-function classes are. Each slot can be given an answer of the test's
// own; each call is counted by slot name. A test that needs more (another interface, a log of
// its own) derives from it.
//
#pragma once

#include "model/AudioHal.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

class FakeAudioFunction : public CAudioHal
{
public:
    // What a slot answers; an empty one leaves the slot to CAudioHal, but for PrepareDevice,
    // which then succeeds (the base has no device start).
    struct Answers
    {
        std::function<NTSTATUS(ULONG Index, EngineInfo *Info)> GetEngineInfo;
        std::function<NTSTATUS(PKSCOMPONENTID ComponentId)> GetComponentId;
        std::function<ULONG()> GetEngineCount;
        std::function<NTSTATUS(ULONG Index, IStreamEngine **Engine)> GetEngine;
        std::function<ULONG()> GetEntityCount;
        std::function<NTSTATUS(ULONG Index, ITopoEntity **Entity)> GetEntity;
        std::function<PDEVICE_OBJECT()> GetDeviceObject;
        std::function<NTSTATUS(PRESOURCELIST, PDEVICE_OBJECT Fdo, PDEVICE_OBJECT Lower, PDEVICE_OBJECT Pdo)> Init;
        std::function<NTSTATUS()> Start;
        std::function<NTSTATUS()> Stop;
        std::function<NTSTATUS(PCALLBACK_FUNCTION, PVOID, PVOID *)> RegisterCallback;
        std::function<NTSTATUS(PVOID)> UnregisterCallback;
        std::function<NTSTATUS(PIRP)> OnIrp;
        std::function<NTSTATUS()> PrepareDevice;
        std::function<NTSTATUS()> Reserved;
        std::function<NTSTATUS()> BuildGraph;
        std::function<NTSTATUS(ULONG Capture, ULONG Category, EngineInfo *Info)> GetFeatureSet;
        std::function<void(POWER_STATE)> PowerChangeState;
    };

    explicit FakeAudioFunction(PUNKNOWN UnknownOuter = NULL) : CAudioHal(UnknownOuter) {}

    // A standalone fake from pool with one reference, which the caller releases. NULL: no memory.
    static FakeAudioFunction *Create();

    //
    // IAudioFunction
    //
    STDMETHODIMP_(NTSTATUS) GetEngineInfo(ULONG Index, EngineInfo *Info) override;
    STDMETHODIMP_(NTSTATUS) GetComponentId(PKSCOMPONENTID ComponentId) override;
    STDMETHODIMP_(ULONG) GetEngineCount() override;
    STDMETHODIMP_(NTSTATUS) GetEngine(ULONG Index, IStreamEngine **Engine) override;
    STDMETHODIMP_(ULONG) GetEntityCount() override;
    STDMETHODIMP_(NTSTATUS) GetEntity(ULONG Index, ITopoEntity **Entity) override;
    STDMETHODIMP_(PDEVICE_OBJECT) GetDeviceObject() override;
    STDMETHODIMP_(NTSTATUS) Init(PRESOURCELIST ResourceList, PDEVICE_OBJECT Fdo, PDEVICE_OBJECT Lower,
                                 PDEVICE_OBJECT Pdo) override;
    STDMETHODIMP_(NTSTATUS) Start() override;
    STDMETHODIMP_(NTSTATUS) Stop() override;
    STDMETHODIMP_(NTSTATUS) RegisterCallback(PCALLBACK_FUNCTION Callback, PVOID Context,
                                             PVOID *Registration) override;
    STDMETHODIMP_(NTSTATUS) UnregisterCallback(PVOID Registration) override;
    STDMETHODIMP_(NTSTATUS) OnIrp(PIRP Irp) override;
    STDMETHODIMP_(NTSTATUS) PrepareDevice() override;
    STDMETHODIMP_(NTSTATUS) Reserved() override;
    STDMETHODIMP_(NTSTATUS) BuildGraph() override;
    STDMETHODIMP_(NTSTATUS) GetFeatureSet(ULONG Capture, ULONG Category, EngineInfo *Info) override;

    //
    // IAdapterPowerManagement
    //
    STDMETHODIMP_(void) PowerChangeState(POWER_STATE NewState) override;

    //
    // Shorthands for the answers tests give most.
    //

    // An engine list of the test's own: counted and handed out without a reference.
    void AnswerEngines(const std::vector<IStreamEngine *> &Engines);
    // Feature records only: as many engines as records, GetEngine finds none.
    void AnswerEngineInfos(const std::vector<EngineInfo> &Infos);

    // Posts a control change on the function's callback object, as the status thread and the
    // control nodes do: ExNotifyCallback(object, Message, NULL). No callback object (Init not
    // run): STATUS_UNSUCCESSFUL.
    NTSTATUS PostControlChange(const ControlChangeMessage &Message);

    // The base's own state, for tests of CAudioHal.
    void SetDefaultEngineInfo(const EngineInfo &Info) { m_DefaultEngineInfo = Info; }
    ULONG PowerState() const { return m_PowerState; }

    // Calls made of a slot, by its name ("Start", "PrepareDevice", ...).
    ULONG Calls(const std::string &Slot) const;

    Answers On;

private:
    std::map<std::string, ULONG> m_Calls;
};
