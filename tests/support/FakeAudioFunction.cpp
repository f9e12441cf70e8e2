//
// FakeAudioFunction.cpp
//
#include "support/FakeAudioFunction.h"

#include "util/PoolTag.h"

// Tag for the pool allocation made in Create.
#define FAKE_FUNCTION_TAG POOL_TAG('T', 'F', 'u', 'n')

// Counts the call and answers with the test's answer when there is one, else with the base's.
#define FAKE_SLOT(Slot, ...)                        \
    m_Calls[#Slot]++;                               \
    if (On.Slot) {                                  \
        return On.Slot(__VA_ARGS__);                \
    }                                               \
    return CAudioHal::Slot(__VA_ARGS__)

// The reference is added only when the allocation succeeded; a NULL result is returned as is. The
// object is built with no outer unknown, so it stands alone.
FakeAudioFunction *FakeAudioFunction::Create()
{
    FakeAudioFunction *function = new (NonPagedPoolNx, FAKE_FUNCTION_TAG) FakeAudioFunction();
    if (function) {
        function->AddRef();
    }
    return function;
}

NTSTATUS FakeAudioFunction::PostControlChange(const ControlChangeMessage &Message)
{
    if (m_CallbackObject == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    // The message is copied to a local, so callbacks get a non-const pointer without changing the
    // caller's message. The pointer is valid only during the notify call.
    ControlChangeMessage copy = Message;
    ExNotifyCallback(m_CallbackObject, &copy, NULL);
    return STATUS_SUCCESS;
}

// Every slot below follows the same pattern: it bumps its count under the slot's own name, then
// runs the test's answer if one is set, otherwise CAudioHal's.
STDMETHODIMP_(NTSTATUS) FakeAudioFunction::GetEngineInfo(ULONG Index, EngineInfo *Info)
{
    FAKE_SLOT(GetEngineInfo, Index, Info);
}

STDMETHODIMP_(NTSTATUS) FakeAudioFunction::GetComponentId(PKSCOMPONENTID ComponentId)
{
    FAKE_SLOT(GetComponentId, ComponentId);
}

STDMETHODIMP_(ULONG) FakeAudioFunction::GetEngineCount()
{
    FAKE_SLOT(GetEngineCount);
}

STDMETHODIMP_(NTSTATUS) FakeAudioFunction::GetEngine(ULONG Index, IStreamEngine **Engine)
{
    FAKE_SLOT(GetEngine, Index, Engine);
}

STDMETHODIMP_(ULONG) FakeAudioFunction::GetEntityCount()
{
    FAKE_SLOT(GetEntityCount);
}

STDMETHODIMP_(NTSTATUS) FakeAudioFunction::GetEntity(ULONG Index, ITopoEntity **Entity)
{
    FAKE_SLOT(GetEntity, Index, Entity);
}

STDMETHODIMP_(PDEVICE_OBJECT) FakeAudioFunction::GetDeviceObject()
{
    FAKE_SLOT(GetDeviceObject);
}

STDMETHODIMP_(NTSTATUS) FakeAudioFunction::Init(PRESOURCELIST ResourceList, PDEVICE_OBJECT Fdo,
                                                PDEVICE_OBJECT Lower, PDEVICE_OBJECT Pdo)
{
    FAKE_SLOT(Init, ResourceList, Fdo, Lower, Pdo);
}

STDMETHODIMP_(NTSTATUS) FakeAudioFunction::Start()
{
    FAKE_SLOT(Start);
}

STDMETHODIMP_(NTSTATUS) FakeAudioFunction::Stop()
{
    FAKE_SLOT(Stop);
}

STDMETHODIMP_(NTSTATUS) FakeAudioFunction::RegisterCallback(PCALLBACK_FUNCTION Callback, PVOID Context,
                                                            PVOID *Registration)
{
    FAKE_SLOT(RegisterCallback, Callback, Context, Registration);
}

STDMETHODIMP_(NTSTATUS) FakeAudioFunction::UnregisterCallback(PVOID Registration)
{
    FAKE_SLOT(UnregisterCallback, Registration);
}

STDMETHODIMP_(NTSTATUS) FakeAudioFunction::OnIrp(PIRP Irp)
{
    FAKE_SLOT(OnIrp, Irp);
}

STDMETHODIMP_(NTSTATUS) FakeAudioFunction::PrepareDevice()
{
    // The base has no device start; the fake's starts nothing and succeeds.
    m_Calls["PrepareDevice"]++;
    // Unlike the other slots, an empty answer returns success without reaching CAudioHal.
    return On.PrepareDevice ? On.PrepareDevice() : STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) FakeAudioFunction::Reserved()
{
    FAKE_SLOT(Reserved);
}

STDMETHODIMP_(NTSTATUS) FakeAudioFunction::BuildGraph()
{
    FAKE_SLOT(BuildGraph);
}

STDMETHODIMP_(NTSTATUS) FakeAudioFunction::GetFeatureSet(ULONG Capture, ULONG Category, EngineInfo *Info)
{
    FAKE_SLOT(GetFeatureSet, Capture, Category, Info);
}

STDMETHODIMP_(void) FakeAudioFunction::PowerChangeState(POWER_STATE NewState)
{
    // FAKE_SLOT returns a void expression here, which C++ allows in a void function.
    FAKE_SLOT(PowerChangeState, NewState);
}

void FakeAudioFunction::AnswerEngines(const std::vector<IStreamEngine *> &Engines)
{
    // Both answers capture their own copy of the list, so later changes to the caller's vector
    // have no effect. Setting them again replaces both.
    On.GetEngineCount = [Engines]() { return ULONG(Engines.size()); };
    On.GetEngine = [Engines](ULONG Index, IStreamEngine **Engine) {
        *Engine = NULL;
        // The out pointer is cleared first, so an out-of-range index leaves *Engine NULL with
        // STATUS_INVALID_PARAMETER.
        if (Index >= Engines.size()) {
            return NTSTATUS(STATUS_INVALID_PARAMETER);
        }
        *Engine = Engines[Index];
        return NTSTATUS(STATUS_SUCCESS);
    };
}

void FakeAudioFunction::AnswerEngineInfos(const std::vector<EngineInfo> &Infos)
{
    // This also replaces GetEngineCount. When combined with AnswerEngines, whichever runs last
    // decides the count.
    On.GetEngineCount = [Infos]() { return ULONG(Infos.size()); };
    On.GetEngineInfo = [Infos](ULONG Index, EngineInfo *Info) {
        if (Info == NULL || Index >= Infos.size()) {
            return NTSTATUS(STATUS_INVALID_PARAMETER);
        }
        *Info = Infos[Index];
        return NTSTATUS(STATUS_SUCCESS);
    };
}

// Uses find rather than operator[], so asking about a slot never called returns 0 without adding
// an entry.
ULONG FakeAudioFunction::Calls(const std::string &Slot) const
{
    auto found = m_Calls.find(Slot);
    return found == m_Calls.end() ? 0 : found->second;
}
