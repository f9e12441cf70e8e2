//
// TestAdapterDriver: a PortCls adapter driver of the tests' own around the adapter object.
//
// Its start routine creates a CTestAdapter, runs the adapter's Init on the device stack the Plug
// and Play harness built, and keeps the object for the test to look at. The adapter may run the
// real configuration parse, or have a fake audio function with chosen engines aggregated in its
// place.
//
#pragma once

#include <portcls.h>

#include "model/AudioHal.h"
#include "usb/device/AdapterCommon.h"

#include <atomic>
#include <optional>
#include <vector>

// The audio function a test puts in place of the parsed one.
struct FakeFunctionOptions {
    std::vector<ULONG> engineFlags;         // the EngineInfo Flags of each engine
    NTSTATUS prepareStatus = STATUS_SUCCESS;
};

class CTestAdapter : public CAdapterCommon {
public:
    explicit CTestAdapter(const std::optional<FakeFunctionOptions> &fake)
        : CAdapterCommon(nullptr), m_fake(fake)
    {
    }

    // The real parse (its reference counts around it kept), or the fake function.
    STDMETHODIMP_(NTSTATUS) ParseConfiguration() override;

    // Queries for IUsbAudioDevice made on this thread are refused.
    STDMETHODIMP_(NTSTATUS) NonDelegatingQueryInterface(REFIID iid, PVOID *object) override
    {
        if (refuseDeviceQueriesOn.load() == KeGetCurrentThread() && IsEqualGUID(iid, IID_IUsbAudioDevice)) {
            *object = nullptr;
            return STATUS_INVALID_PARAMETER;
        }
        return CAdapterCommon::NonDelegatingQueryInterface(iid, object);
    }
    std::atomic<PKTHREAD> refuseDeviceQueriesOn{nullptr};

    ULONG References()
    {
        AddRef();
        return Release();
    }

    PAUDIOFUNCTION FunctionAudio() const { return m_FunctionAudio; }
    PUNKNOWN FunctionUnknown() const { return m_FunctionUnknown; }
    PUNKNOWN FunctionBuilder() const { return m_FunctionBuilder; }
    PADAPTERPOWERMANAGEMENT FunctionPower() const { return m_FunctionPower; }
    UCHAR ControlInterfaceNumber() const { return m_ControlInterfaceNumber; }
    CCHAR IrpStackSize() const { return m_IrpStackSize; }

    bool parsed = false;
    ULONG referencesBeforeParse = 0;
    ULONG referencesAfterParse = 0;

private:
    std::optional<FakeFunctionOptions> m_fake;
};

namespace testdriver {

struct State {
    std::optional<FakeFunctionOptions> fake;   // set by the test before the start
    // After a successful Init the adapter is registered for device power changes, as the
    // driver's own start does (set by the test before the start).
    bool registerPower = false;
    CTestAdapter *adapter = nullptr;           // one reference, kept until Release()
    NTSTATUS initStatus = STATUS_PENDING;
    PDEVICE_OBJECT functionalDevice = nullptr;
    PDEVICE_OBJECT lowerDevice = nullptr;      // referenced by AddDevice
    PDEVICE_OBJECT physicalDevice = nullptr;
};

State &Current();

NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);

// Stops the adapter, drops it and the lower device's reference; call before the device is removed.
void Release();

} // namespace testdriver
