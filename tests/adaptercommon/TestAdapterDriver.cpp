//
// TestAdapterDriver.cpp
//
#include "TestAdapterDriver.h"

#include "driver/AdapterExtension.h"
#include "support/FakeAudioFunction.h"
#include "util/PoolTag.h"

#include <host/Pool.h>

namespace {

// Pool tags for the test adapter and the fake audio function. The new operators below pass them,
// so the pool's statistics can count each kind of block by tag.
constexpr ULONG kAdapterTag = POOL_TAG('T', 'A', 'd', 'p');
constexpr ULONG kFunctionTag = POOL_TAG('T', 'F', 'u', 'n');

// The one state shared by the start routine, AddDevice, Current() and Release(). There is only one
// of it, so the driver serves one adapter device at a time, and Release() returns it to its
// defaults between devices.
testdriver::State s_state;

// PortCls start routine: it records the functional device, then builds the adapter from the
// options the test stored in s_state.fake. The Init result is kept in initStatus, so a test can
// read it even when the routine returns the power registration's status.
NTSTATUS TestStart(PDEVICE_OBJECT fdo, PIRP, PRESOURCELIST resources)
{
    testdriver::State &state = s_state;
    state.functionalDevice = fdo;

    CTestAdapter *adapter = new (NonPagedPoolNx, kAdapterTag) CTestAdapter(state.fake);
    if (adapter == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // This reference is the one state.adapter holds; testdriver::Release() drops it after stopping
    // the adapter.
    adapter->AddRef();
    state.adapter = adapter;
    state.initStatus = adapter->Init(resources, fdo, state.lowerDevice, state.physicalDevice);
    // The adapter registers for power changes only when the test asked for it and Init succeeded;
    // in every other case the start returns Init's own status.
    if (NT_SUCCESS(state.initStatus) && state.registerPower) {
        return PcRegisterAdapterPowerManagement(PUNKNOWN(static_cast<PAUDIOFUNCTION>(adapter)), fdo);
    }
    return state.initStatus;
}

// Records the physical device and takes a referenced pointer to the top of its stack, which
// Release() dereferences. It gives PortCls TestStart as the start routine, with room for 8
// subdevices.
NTSTATUS TestAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
{
    testdriver::State &state = s_state;
    state.physicalDevice = pdo;
    state.lowerDevice = IoGetAttachedDeviceReference(pdo);
    return PcAddAdapterDevice(driver, pdo, TestStart, 8, ADAPTER_DEVICE_EXTENSION_SIZE);
}

} // namespace

// parsed is set before anything else, so a test sees the call even when the parse fails. Without
// fake options, the base class parse runs, with the reference count read before and after it.
STDMETHODIMP_(NTSTATUS) CTestAdapter::ParseConfiguration()
{
    parsed = true;
    if (!m_fake) {
        referencesBeforeParse = References();
        NTSTATUS status = CAdapterCommon::ParseConfiguration();
        referencesAfterParse = References();
        return status;
    }

    // An audio function with engines that exist only as feature records.
    auto *function = new (NonPagedPoolNx, kFunctionTag) FakeAudioFunction(GetOuterUnknown());
    if (function == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // One EngineInfo for each configured flag word, in the same order, with every other field
    // zeroed.
    std::vector<EngineInfo> infos(m_fake->engineFlags.size(), EngineInfo{});
    for (size_t i = 0; i < infos.size(); i++) {
        infos[i].Flags = m_fake->engineFlags[i];
    }
    function->AnswerEngineInfos(infos);
    const NTSTATUS prepareStatus = m_fake->prepareStatus;
    // The status is copied into the lambda, so the fake's PrepareDevice does not read m_fake after
    // this call.
    function->On.PrepareDevice = [prepareStatus] { return prepareStatus; };
    m_FunctionUnknown = PUNKNOWN(static_cast<PNONDELEGATINGUNKNOWN>(function));
    m_FunctionUnknown->AddRef();
    // Aggregated: each interface taken from it holds this object, and is given back at once.
    m_FunctionUnknown->QueryInterface(IID_IAudioFunction, (PVOID *)&m_FunctionAudio);
    // Without these Release calls, the adapter would hold two references to itself through its own
    // function, and its count would never reach zero.
    Release();
    m_FunctionUnknown->QueryInterface(IID_IAdapterPowerManagement, (PVOID *)&m_FunctionPower);
    Release();
    return STATUS_SUCCESS;
}

namespace testdriver {

State &Current() { return s_state; }

NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath)
{
    return PcInitializeAdapterDriver(driver, registryPath, TestAddDevice);
}

// Stop runs before the last Release, so the function's threads end while the adapter is still
// alive. The reset afterwards clears fake, registerPower and the pointers for the next device.
void Release()
{
    if (s_state.adapter) {
        // As the driver's removal: the function stops before the adapter's last reference goes.
        s_state.adapter->Stop();
        s_state.adapter->Release();
    }
    if (s_state.lowerDevice) {
        ObDereferenceObject(s_state.lowerDevice);
    }
    s_state = State();
}

} // namespace testdriver
