//
// TestAdapterDriver.cpp
//
#include "TestAdapterDriver.h"

#include "driver/AdapterExtension.h"
#include "util/PoolTag.h"

#include <host/Pool.h>

namespace {

constexpr ULONG kAdapterTag = POOL_TAG('T', 'A', 'd', 'p');
constexpr ULONG kFunctionTag = POOL_TAG('T', 'F', 'u', 'n');

// An audio function with engines that exist only as feature records.
class CFakeFunction : public CAudioHal {
public:
    CFakeFunction(PUNKNOWN outer, const FakeFunctionOptions &options)
        : CAudioHal(outer), m_options(options)
    {
    }

    STDMETHODIMP_(ULONG) GetEngineCount() override { return ULONG(m_options.engineFlags.size()); }

    STDMETHODIMP_(NTSTATUS) GetEngineInfo(ULONG index, EngineInfo *info) override
    {
        if (info == nullptr || index >= m_options.engineFlags.size()) {
            return STATUS_INVALID_PARAMETER;
        }
        RtlZeroMemory(info, sizeof(*info));
        info->Flags = m_options.engineFlags[index];
        return STATUS_SUCCESS;
    }

    STDMETHODIMP_(NTSTATUS) PrepareDevice() override { return m_options.prepareStatus; }

private:
    FakeFunctionOptions m_options;
};

testdriver::State s_state;

NTSTATUS TestStart(PDEVICE_OBJECT fdo, PIRP, PRESOURCELIST resources)
{
    testdriver::State &state = s_state;
    state.functionalDevice = fdo;

    CTestAdapter *adapter = new (NonPagedPoolNx, kAdapterTag) CTestAdapter(state.fake);
    if (adapter == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    adapter->AddRef();
    state.adapter = adapter;
    state.initStatus = adapter->Init(resources, fdo, state.lowerDevice, state.physicalDevice);
    return state.initStatus;
}

NTSTATUS TestAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
{
    testdriver::State &state = s_state;
    state.physicalDevice = pdo;
    state.lowerDevice = IoGetAttachedDeviceReference(pdo);
    return PcAddAdapterDevice(driver, pdo, TestStart, 8, ADAPTER_DEVICE_EXTENSION_SIZE);
}

} // namespace

STDMETHODIMP_(NTSTATUS) CTestAdapter::ParseConfiguration()
{
    parsed = true;
    if (!m_fake) {
        referencesBeforeParse = References();
        NTSTATUS status = CAdapterCommon::ParseConfiguration();
        referencesAfterParse = References();
        return status;
    }

    auto *function = new (NonPagedPoolNx, kFunctionTag) CFakeFunction(GetOuterUnknown(), *m_fake);
    if (function == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    m_FunctionUnknown = PUNKNOWN(static_cast<PNONDELEGATINGUNKNOWN>(function));
    m_FunctionUnknown->AddRef();
    // Aggregated: each interface taken from it holds this object, and is given back at once.
    m_FunctionUnknown->QueryInterface(IID_IAudioFunction, (PVOID *)&m_FunctionAudio);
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

void Release()
{
    if (s_state.adapter) {
        s_state.adapter->Release();
    }
    if (s_state.lowerDevice) {
        ObDereferenceObject(s_state.lowerDevice);
    }
    s_state = State();
}

} // namespace testdriver
