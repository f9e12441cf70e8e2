//
// TestMiniports.cpp
//
#include "TestMiniports.h"

#include "ks/SubdeviceInfo.h"
#include "model/AudioFunction.h"
#include "util/PoolTag.h"

#include <stdunk.h>

#include <cstring>

namespace {

// Pool tag of the test miniports, so their blocks can be counted apart from the driver's.
constexpr ULONG kMiniportTag = POOL_TAG('T', 'M', 'i', 'n');

// Two pin descriptors, all fields zero.
const PCPIN_DESCRIPTOR kPins[2] = {};
// Positional fields: version 0, no automation table, the pin descriptor size, 2 pins, no nodes, no
// connections and no categories.
const PCFILTER_DESCRIPTOR kFilter = {0, nullptr, sizeof(PCPIN_DESCRIPTOR), 2, kPins, 0, 0, nullptr,
                                     0, nullptr, 0, nullptr};

// One class serves both roles. m_wave, fixed at construction, decides which miniport interface
// NonDelegatingQueryInterface hands out; ISubdeviceInfo is given in both roles.
class CTestMiniport : public IMiniportWaveCyclic, public IMiniportTopology, public ISubdeviceInfo,
                      public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    CTestMiniport(PUNKNOWN outer, bool wave, ULONG engineIndex)
        : CUnknown(outer), m_wave(wave), m_engineIndex(engineIndex)
    {
    }

    // Every instance, wave or topology, returns the same static descriptor; the caller must not
    // change it.
    STDMETHODIMP_(NTSTATUS) GetDescription(PPCFILTER_DESCRIPTOR *description) override
    {
        *description = PPCFILTER_DESCRIPTOR(&kFilter);
        return STATUS_SUCCESS;
    }
    // No format ever intersects, so no pin of these filters accepts a data format.
    STDMETHODIMP_(NTSTATUS) DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID,
                                                  PULONG) override
    {
        return STATUS_NO_MATCH;
    }
    // Wave role: the filter's name is copied from the engine at m_engineIndex of the adapter's
    // audio function. The function's reference is released on both the success path and the
    // failure path, and a failed GetEngine or GetName becomes Init's result.
    STDMETHODIMP_(NTSTATUS) Init(PUNKNOWN adapter, PRESOURCELIST, PPORTWAVECYCLIC) override
    {
        // The wave filter is named after its engine.
        PAUDIOFUNCTION function;
        NTSTATUS status = adapter->QueryInterface(IID_IAudioFunction, (PVOID *)&function);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        PSTREAMENGINE engine;
        status = function->GetEngine(m_engineIndex, &engine);
        if (NT_SUCCESS(status)) {
            status = engine->GetName(m_name, RTL_NUMBER_OF(m_name));
        }
        function->Release();
        return status;
    }
    // Topology role: the copy includes the terminator, because sizeof of the literal counts it.
    STDMETHODIMP_(NTSTATUS) Init(PUNKNOWN, PRESOURCELIST, PPORTTOPOLOGY) override
    {
        memcpy(m_name, u"Topology", sizeof(u"Topology"));
        return STATUS_SUCCESS;
    }
    // No stream can be opened on these filters.
    STDMETHODIMP_(NTSTATUS) NewStream(PMINIPORTWAVECYCLICSTREAM *, PUNKNOWN, POOL_TYPE, ULONG, BOOLEAN,
                                      PKSDATAFORMAT, PDMACHANNEL *, PSERVICEGROUP *) override
    {
        return STATUS_NOT_SUPPORTED;
    }
    STDMETHODIMP_(NTSTATUS) ResolveTerminal(PULONG terminal) override
    {
        *terminal = 0;
        return STATUS_SUCCESS;
    }
    // Returns a pointer into the object itself, so the name is valid only while the miniport
    // lives.
    STDMETHODIMP_(NTSTATUS) GetName(PWSTR *name) override
    {
        *name = m_name;
        return STATUS_SUCCESS;
    }

private:
    bool m_wave;
    ULONG m_engineIndex;
    WCHAR m_name[STREAM_ENGINE_MAX_NAME_CHARS + 1] = {};
};

// A successful query adds a reference to the interface it returns. An interface of the other role
// (for example IMiniportTopology on a wave instance) falls to the last branch: null and
// STATUS_INVALID_PARAMETER.
STDMETHODIMP_(NTSTATUS) CTestMiniport::NonDelegatingQueryInterface(REFIID iid, PVOID *object)
{
    if (IsEqualGUID(iid, IID_IUnknown)) {
        *object = PVOID(PUNKNOWN(static_cast<PNONDELEGATINGUNKNOWN>(this)));
    } else if (m_wave && (IsEqualGUID(iid, IID_IMiniportWaveCyclic) || IsEqualGUID(iid, IID_IMiniport))) {
        *object = PVOID(static_cast<IMiniportWaveCyclic *>(this));
    } else if (!m_wave && (IsEqualGUID(iid, IID_IMiniportTopology) || IsEqualGUID(iid, IID_IMiniport))) {
        *object = PVOID(static_cast<IMiniportTopology *>(this));
    } else if (IsEqualGUID(iid, IID_ISubdeviceInfo)) {
        *object = PVOID(static_cast<ISubdeviceInfo *>(this));
    } else {
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    PUNKNOWN(*object)->AddRef();
    return STATUS_SUCCESS;
}

// Creates a miniport with no outer unknown and gives the caller its only reference. *unknown is
// cleared first, so it is null whenever creation fails.
NTSTATUS NewMiniport(PUNKNOWN *unknown, bool wave, ULONG engineIndex)
{
    *unknown = nullptr;
    auto *miniport = new (NonPagedPoolNx, kMiniportTag) CTestMiniport(nullptr, wave, engineIndex);
    if (miniport == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *unknown = PUNKNOWN(static_cast<PNONDELEGATINGUNKNOWN>(miniport));
    (*unknown)->AddRef();
    return STATUS_SUCCESS;
}

} // namespace

namespace testminiports {

// The class id, outer unknown and pool type are ignored; only the engine index reaches the
// miniport.
NTSTATUS CreateWave(PUNKNOWN *unknown, REFCLSID, PUNKNOWN, POOL_TYPE, ULONG engineIndex)
{
    return NewMiniport(unknown, true, engineIndex);
}

// Each step runs only if the one before it succeeded. On failure *port stays null and the port is
// released, but *miniport keeps whatever NewMiniport gave it, so the caller still owns that
// reference.
NTSTATUS InstallTopology(PDEVICE_OBJECT fdo, PUNKNOWN *port, PUNKNOWN *miniport)
{
    *port = nullptr;
    PPORT topologyPort = nullptr;
    NTSTATUS status = NewMiniport(miniport, false, 0);
    if (NT_SUCCESS(status)) {
        status = PcNewPort(&topologyPort, CLSID_PortTopology);
    }
    if (NT_SUCCESS(status)) {
        status = topologyPort->Init(fdo, nullptr, *miniport, nullptr, nullptr);
    }
    if (NT_SUCCESS(status)) {
        status = PcRegisterSubdevice(fdo, const_cast<PWSTR>(u"Topology"), topologyPort);
    }
    // On success the port's creation reference passes to the caller through *port.
    if (NT_SUCCESS(status)) {
        *port = topologyPort;
    } else if (topologyPort) {
        topologyPort->Release();
    }
    return status;
}

} // namespace testminiports
