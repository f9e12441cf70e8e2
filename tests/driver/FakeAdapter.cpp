//
// FakeAdapter.cpp: the test doubles behind the adapter's start and removal.
//
#include "FakeAdapter.h"

#include "ks/MiniportCreate.h"
#include "usb/device/AdapterCommon.h"
#include "util/PoolTag.h"

// Pool tag for the adapter's nonpaged allocation in NewAdapterCommon; the engines and the topology
// miniport use plain new.
#define FAKE_ADAPTER_TAG POOL_TAG('T', 'A', 'd', 'p')

// The one factory that both creation hooks read; a test fills it before the driver's start runs,
// and its fields are read at each call rather than cached.
AdapterFactory g_AdapterFactory;

//
// The driver's adapter object is replaced by the fake in these tests.
//
NTSTATUS NewAdapterCommon(PAUDIOFUNCTION *AdapterCommon)
{
    *AdapterCommon = NULL;
    // A failing Status makes creation fail before any adapter is built, so *AdapterCommon stays
    // NULL and no fake is counted in the World.
    if (!NT_SUCCESS(g_AdapterFactory.Status)) {
        return g_AdapterFactory.Status;
    }
    // The setup is copied into the adapter here, so later changes to g_AdapterFactory.Setup reach
    // only adapters created after them; World must already be set, because the FakeObject
    // constructor writes through it.
    FakeAdapter *adapter = new (NonPagedPoolNx, FAKE_ADAPTER_TAG) FakeAdapter(g_AdapterFactory.World,
                                                                              g_AdapterFactory.Setup);
    if (adapter == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The count starts at 1, so the adapter leaves here with a count of 2; Created keeps the
    // pointer without a reference of its own.
    adapter->AddRef();
    g_AdapterFactory.Created = adapter;
    *AdapterCommon = adapter;
    return STATUS_SUCCESS;
}

//
// So is the topology miniport.
//
NTSTATUS CreateMiniportTopology(PUNKNOWN *Unknown, REFCLSID, PUNKNOWN, POOL_TYPE)
{
    *Unknown = NULL;
    // A failing TopologyStatus returns before any miniport exists, leaving *Unknown NULL.
    if (!NT_SUCCESS(g_AdapterFactory.TopologyStatus)) {
        return g_AdapterFactory.TopologyStatus;
    }
    *Unknown = static_cast<IMiniportTopology *>(new FakeTopologyMiniport(g_AdapterFactory.World));
    // The reference from construction is the one handed to the caller; no AddRef is taken.
    return STATUS_SUCCESS;
}

// Each wide character is cast to char one at a time, so only text whose characters fit in a char
// comes through unchanged; a NULL pointer gives an empty string.
std::string Narrow(PCWSTR Text)
{
    std::string narrow;
    for (; Text && *Text; Text++) {
        narrow.push_back(char(*Text));
    }
    return narrow;
}

//
// FakeEngine
//

STDMETHODIMP_(NTSTATUS) FakeEngine::QueryInterface(REFIID Iid, PVOID *Object)
{
    // IUnknown and IStreamEngine both map to the one IStreamEngine base; any other interface fails
    // with STATUS_INVALID_PARAMETER and a NULL result.
    if (IsEqualGUID(Iid, IID_IUnknown) || IsEqualGUID(Iid, IID_IStreamEngine)) {
        *Object = static_cast<IStreamEngine *>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    *Object = NULL;
    return STATUS_INVALID_PARAMETER;
}

// Every step logs "engine <index> <line>" and fails only when it is the setup's FailStep; for
// example, with FailStep set to Install on engine 1, Install logs "engine 1 Install" and returns
// FailStatus, STATUS_UNSUCCESSFUL unless changed. No caller passes EngineStep::None, so the
// default setup fails no step.
NTSTATUS FakeEngine::Step(EngineStep Which, const std::string &Line)
{
    Log(Tag() + " " + Line);
    return m_Setup.FailStep == Which ? m_Setup.FailStatus : STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) FakeEngine::SetName(PCWSTR Name)
{
    // The name is stored before the step runs, so Name() reflects it even when SetName is the
    // failing step.
    m_Name = Narrow(Name);
    return Step(EngineStep::SetName, "SetName " + m_Name);
}

STDMETHODIMP_(NTSTATUS) FakeEngine::SetMiniportCreate(PFNCREATEWAVEMINIPORT Create, REFCLSID ClassId)
{
    // Create and ClassId are ignored; only the log line and the step's status matter.
    return Step(EngineStep::SetMiniportCreate, "SetMiniportCreate");
}

STDMETHODIMP_(NTSTATUS) FakeEngine::SetTopology(PUNKNOWN TopologyPort, PUNKNOWN TopologyMiniport)
{
    // Without both objects it logs and fails with STATUS_NO_SUCH_DEVICE before Step, so FailStep
    // has no effect on this path and nothing is stored.
    if (!TopologyPort || !TopologyMiniport) {
        Log(Tag() + " SetTopology without topology");
        return STATUS_NO_SUCH_DEVICE;
    }
    // A port held from an earlier call loses its reference before the new one is taken; the
    // miniport is never kept.
    if (m_TopologyPort) {
        m_TopologyPort->Release();
    }
    m_TopologyPort = TopologyPort;
    m_TopologyPort->AddRef();
    // Step runs after the port is stored, so a failing SetTopology still leaves the engine holding
    // a reference, which the adapter's destructor drops.
    return Step(EngineStep::SetTopology, "SetTopology");
}

STDMETHODIMP_(NTSTATUS) FakeEngine::Install(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN AdapterUnknown)
{
    return Step(EngineStep::Install, "Install");
}

STDMETHODIMP_(NTSTATUS) FakeEngine::RemoveMiniport(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN AdapterUnknown)
{
    Log(Tag() + " RemoveMiniport");
    // Removal bypasses Step: its status comes only from RemoveStatus, which SetRemoveStatus can
    // change after creation, and FailStep never applies to it.
    return m_Setup.RemoveStatus;
}

//
// FakeAdapter
//

FakeAdapter::FakeAdapter(FakeWorld *World, const AdapterSetup &Setup)
    : FakeAudioFunction(NULL), FakeObject(World), m_Setup(Setup)
{
    // The index is checked against the engines built by Init, but the flags come from the setup,
    // whose entries line up with them one for one; before Init every index fails.
    On.GetEngineInfo = [this](ULONG Index, EngineInfo *Info) {
        if (!Info || Index >= m_Engines.size()) {
            return NTSTATUS(STATUS_INVALID_PARAMETER);
        }
        Info->Flags = m_Setup.Engines[Index].InfoFlags;
        return NTSTATUS(STATUS_SUCCESS);
    };
    On.GetComponentId = [](PKSCOMPONENTID) { return NTSTATUS(STATUS_INVALID_DEVICE_REQUEST); };
    On.GetEngineCount = [this] { return ULONG(m_Engines.size()); };
    // The stored pointer is handed out without an added reference; the adapter keeps the only one
    // from Init.
    On.GetEngine = [this](ULONG Index, IStreamEngine **Engine) {
        *Engine = NULL;
        if (Index >= m_Engines.size()) {
            return NTSTATUS(STATUS_INVALID_PARAMETER);
        }
        *Engine = m_Engines[Index];
        return NTSTATUS(STATUS_SUCCESS);
    };
    On.GetDeviceObject = [this] { return m_DeviceObject; };
    // The FDO is kept before the status check, so GetDeviceObject returns it even when Init fails;
    // a failing InitStatus builds no engines, leaving the count at 0.
    On.Init = [this](PRESOURCELIST, PDEVICE_OBJECT Fdo, PDEVICE_OBJECT, PDEVICE_OBJECT) {
        Log("function Init");
        m_DeviceObject = Fdo;
        if (!NT_SUCCESS(m_Setup.InitStatus)) {
            return m_Setup.InitStatus;
        }
        for (size_t i = 0; i < m_Setup.Engines.size(); i++) {
            // Engine i gets index i and a copy of setup entry i, and starts with the one reference
            // that m_Engines owns.
            m_Engines.push_back(new FakeEngine(m_World, ULONG(i), m_Setup.Engines[i]));
        }
        return NTSTATUS(STATUS_SUCCESS);
    };
    On.Start = [this] {
        Log("function Start");
        // Start is logged even when StartStatus is a failure.
        return m_Setup.StartStatus;
    };
    On.Stop = [this] {
        Log("function Stop");
        return NTSTATUS(STATUS_SUCCESS);
    };
    On.OnIrp = [this](PIRP) {
        Log("function OnIrp");
        return NTSTATUS(STATUS_SUCCESS);
    };
    On.PowerChangeState = [this](POWER_STATE NewState) {
        // The device power state is logged with 1 subtracted, so PowerDeviceD0 (value 1) logs "D0"
        // and PowerDeviceD3 (value 4) logs "D3".
        Log("function PowerChangeState D" + std::to_string(int(NewState.DeviceState) - 1));
    };
}

FakeAdapter::~FakeAdapter()
{
    // Each engine's topology port reference is dropped first, then the engine's own reference from
    // Init, which destroys the engine when nothing else holds it.
    for (FakeEngine *engine : m_Engines) {
        // The engine's topology port reference goes with the engine's destruction in the driver;
        // the fake drops it here.
        if (engine->TopologyPort()) {
            engine->TopologyPort()->Release();
        }
        engine->Release();
    }
    // This line is logged while the FakeObject base and its World pointer are still alive; the
    // base destructor then lowers LiveObjects.
    Log("function destroyed");
}

STDMETHODIMP_(NTSTATUS) FakeAdapter::NonDelegatingQueryInterface(REFIID Iid, PVOID *Object)
{
    // IAsioPrivate is answered only while OffersAsio is set, checked at each call, so
    // SetOffersAsio can withdraw it; every other interface goes to FakeAudioFunction.
    if (m_Setup.OffersAsio && IsEqualGUID(Iid, IID_IAsioPrivate)) {
        *Object = static_cast<IAsioPrivate *>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    return FakeAudioFunction::NonDelegatingQueryInterface(Iid, Object);
}

STDMETHODIMP_(NTSTATUS) FakeAdapter::Open(PFILE_OBJECT FileObject)
{
    Log("asio Open");
    // Open and Close log and return the setup's statuses, while Cleanup logs and always succeeds.
    return m_Setup.OpenStatus;
}

STDMETHODIMP_(NTSTATUS) FakeAdapter::Cleanup(PFILE_OBJECT FileObject)
{
    UNREFERENCED_PARAMETER(FileObject);
    Log("asio Cleanup");
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) FakeAdapter::CheckRequestor(PFILE_OBJECT FileObject)
{
    UNREFERENCED_PARAMETER(FileObject);
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) FakeAdapter::Close(PFILE_OBJECT FileObject)
{
    Log("asio Close");
    return m_Setup.CloseStatus;
}

//
// FakeTopologyMiniport
//

static PCFILTER_DESCRIPTOR s_TopologyDescriptor = {};

// A filter that PortCls publishes as a device interface per category, as a real one is.
static const GUID s_TopologyCategories[] = {KSCATEGORY_AUDIO, KSCATEGORY_TOPOLOGY};
// Used only when TopologyInterfaces is set: every field is zero or NULL except the category count
// and array at the end.
static PCFILTER_DESCRIPTOR s_PublishedTopologyDescriptor = {
    0, NULL, 0, 0, NULL, 0, 0, NULL, 0, NULL, ARRAYSIZE(s_TopologyCategories), s_TopologyCategories};
// GetName returns a pointer into this static array rather than a copy, so the name stays valid
// after the miniport is destroyed.
static WCHAR s_TopologyName[] = TEXT("Ardelvane");

STDMETHODIMP_(NTSTATUS) FakeTopologyMiniport::QueryInterface(REFIID Iid, PVOID *Object)
{
    // IUnknown, IMiniport and IMiniportTopology all map to the IMiniportTopology base and
    // ISubdeviceInfo to its own base; every success adds a reference.
    if (IsEqualGUID(Iid, IID_IUnknown) || IsEqualGUID(Iid, IID_IMiniport) ||
        IsEqualGUID(Iid, IID_IMiniportTopology)) {
        *Object = static_cast<IMiniportTopology *>(this);
    } else if (IsEqualGUID(Iid, IID_ISubdeviceInfo)) {
        *Object = static_cast<ISubdeviceInfo *>(this);
    } else {
        *Object = NULL;
        return STATUS_INVALID_PARAMETER;
    }
    AddRef();
    return STATUS_SUCCESS;
}

// The descriptor is chosen from g_AdapterFactory.TopologyInterfaces at each call, not when the
// miniport was created.
STDMETHODIMP_(NTSTATUS) FakeTopologyMiniport::GetDescription(PPCFILTER_DESCRIPTOR *Description)
{
    *Description = g_AdapterFactory.TopologyInterfaces ? &s_PublishedTopologyDescriptor : &s_TopologyDescriptor;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) FakeTopologyMiniport::Init(PUNKNOWN, PRESOURCELIST, PPORTTOPOLOGY)
{
    // Init only logs and succeeds; the port and resources are ignored.
    Log("topology Init");
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) FakeTopologyMiniport::GetName(PWSTR *Name)
{
    *Name = s_TopologyName;
    return STATUS_SUCCESS;
}
