//
// FakeAdapter.h: test doubles of the objects the adapter's start and removal reach.
//
// FakeAdapter stands for the adapter object (IAudioFunction and IAsioPrivate) and owns
// FakeEngines. Everything they are asked is written into the log of a shared FakeWorld, which
// the test owns and inspects.
//
#pragma once

#include <portcls.h>

#include "asio/AsioPrivate.h"
#include "ks/SubdeviceInfo.h"
#include "model/AudioFunction.h"
#include "model/StreamEngine.h"
#include "support/FakeAudioFunction.h"

#include <memory>
#include <string>
#include <vector>

// Owned by the test and shared by every fake; it must outlive them all, since each fake's
// constructor and destructor update LiveObjects through the pointer.
struct FakeWorld
{
    // Lines in the order the fakes were called, such as "function Init" followed by "engine 0
    // SetTopology".
    std::vector<std::string> Log;
    // A value of 0 after a test means every fake it created has also been destroyed.
    int LiveObjects = 0;        // fakes created and not yet destroyed
};

// Engine steps of the start that a test can make fail.
enum class EngineStep { None, SetName, SetMiniportCreate, SetTopology, Install };

// One engine's behaviour, copied into the engine when Init builds it; FailStep picks the single
// start step that returns FailStatus.
struct EngineSetup
{
    bool Capture = false;
    ULONG Kind = 1;                                 // TerminalCategory
    ULONG InfoFlags = 0;                            // EngineInfo flags
    EngineStep FailStep = EngineStep::None;
    NTSTATUS FailStatus = STATUS_UNSUCCESSFUL;
    NTSTATUS RemoveStatus = STATUS_SUCCESS;
};

std::string Narrow(PCWSTR Text);

//
// Reference counting shared by the fakes: a fake is destroyed on its last Release.
//
class FakeObject
{
public:
    // Creation counts as one live object and one reference, the one its creator receives.
    explicit FakeObject(FakeWorld *World) : m_World(World) { m_World->LiveObjects++; }
    // Virtual so that the delete this in DoRelease runs the derived destructor, which for the
    // adapter releases its engines.
    virtual ~FakeObject() { m_World->LiveObjects--; }
    ULONG RefCount() const { return m_RefCount; }

protected:
    ULONG DoAddRef() { return ++m_RefCount; }
    ULONG DoRelease()
    {
        // The count is kept in a local before delete, so the return never reads the freed object.
        ULONG count = --m_RefCount;
        if (count == 0) {
            delete this;
        }
        return count;
    }
    void Log(const std::string &Line) { m_World->Log.push_back(Line); }

    FakeWorld *m_World;
    // Starts at 1: the creator's reference.
    ULONG m_RefCount = 1;
};

// A stream engine whose start steps log and succeed unless its setup names one to fail; the
// remaining engine calls are stubs.
class FakeEngine : public IStreamEngine, public FakeObject
{
public:
    FakeEngine(FakeWorld *World, ULONG Index, const EngineSetup &Setup)
        : FakeObject(World), m_Index(Index), m_Setup(Setup)
    {
    }

    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID Iid, PVOID *Object) override;
    STDMETHODIMP_(ULONG) AddRef() override { return DoAddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return DoRelease(); }

    // IsCapture and GetKind answer from the setup; the format, terminal, callback and list calls
    // return STATUS_NOT_IMPLEMENTED, while SetPowerState and Init succeed.
    STDMETHODIMP_(ULONG) IsCapture() override { return m_Setup.Capture ? 1 : 0; }
    STDMETHODIMP_(ULONG) GetKind() override { return m_Setup.Kind; }
    STDMETHODIMP_(NTSTATUS) SetName(PCWSTR Name) override;
    STDMETHODIMP_(NTSTATUS) GetName(PWSTR, ULONG) override { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(ULONG) GetFormatCount() override { return 0; }
    STDMETHODIMP_(NTSTATUS) GetFormat(ULONG, PWAVEFORMATEXTENSIBLE) override { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(ULONG) GetTerminalCount() override { return 0; }
    STDMETHODIMP_(NTSTATUS) GetTerminal(ULONG, ITopoEntity **) override { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) SetMiniportCreate(PFNCREATEWAVEMINIPORT Create, REFCLSID ClassId) override;
    STDMETHODIMP_(NTSTATUS) SetTopology(PUNKNOWN TopologyPort, PUNKNOWN TopologyMiniport) override;
    STDMETHODIMP_(NTSTATUS) Install(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN AdapterUnknown) override;
    STDMETHODIMP_(NTSTATUS) RemoveMiniport(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN AdapterUnknown) override;
    STDMETHODIMP_(NTSTATUS) MatchFormat(PWAVEFORMATEX) override { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) RegisterCallback(PCALLBACK_FUNCTION, PVOID, PVOID *) override { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) UnregisterCallback(PVOID) override { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) SetPowerState(POWER_STATE) override { return STATUS_SUCCESS; }
    STDMETHODIMP_(NTSTATUS) ProcessBuffer(PVOID, ULONG) override { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) ProcessListA(PVOID, ULONG) override { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) RunListA(PVOID, ULONG, USHORT) override { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) ProcessListB(PVOID, ULONG) override { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) RunListB(ULONG) override { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) ProcessListC(PVOID, ULONG) override { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) RunListC(ULONG) override { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) Init(ULONG) override { return STATUS_SUCCESS; }

    // Name holds the narrowed SetName argument, and TopologyPort holds the port kept since
    // SetTopology, or NULL before it.
    const std::string &Name() const { return m_Name; }
    PUNKNOWN TopologyPort() const { return m_TopologyPort; }
    // Affects only RemoveMiniport calls made afterwards.
    void SetRemoveStatus(NTSTATUS Status) { m_Setup.RemoveStatus = Status; }

private:
    NTSTATUS Step(EngineStep Which, const std::string &Line);
    // Prefix of every log line from this engine, for example "engine 1".
    std::string Tag() const { return "engine " + std::to_string(m_Index); }

    // Position in the adapter's setup, fixed at creation.
    ULONG m_Index;
    EngineSetup m_Setup;
    std::string m_Name;
    PUNKNOWN m_TopologyPort = NULL;     // held with a reference, as the engine does
};

// Per-adapter behaviour, copied at creation; Engines sets both how many engines Init builds and
// how each one behaves.
struct AdapterSetup
{
    std::vector<EngineSetup> Engines;
    // InitStatus fails Init before any engine exists; StartStatus is returned by Start after it
    // logs.
    NTSTATUS InitStatus = STATUS_SUCCESS;
    NTSTATUS StartStatus = STATUS_SUCCESS;
    bool OffersAsio = true;             // answers IAsioPrivate
    NTSTATUS OpenStatus = STATUS_SUCCESS;
    NTSTATUS CloseStatus = STATUS_SUCCESS;
};

//
// The adapter object: the shared fake audio function with the engines of the setup, the ASIO
// interface, and a log line for each step the driver's start and removal take.
//
class FakeAdapter : public FakeAudioFunction,
                    public IAsioPrivate,
                    public FakeObject
{
public:
    DECLARE_STD_UNKNOWN();
    // The constructor fills FakeAudioFunction's On table with handlers that read m_Setup and
    // m_Engines; the engines themselves appear only when Init runs.
    FakeAdapter(FakeWorld *World, const AdapterSetup &Setup);
    ~FakeAdapter() override;

    // IAsioPrivate (its Reserved, Start and Stop beside the audio function's)
    using FakeAudioFunction::Reserved;
    using FakeAudioFunction::Start;
    using FakeAudioFunction::Stop;
    STDMETHODIMP_(NTSTATUS) Open(PFILE_OBJECT FileObject) override;
    // Reserved always fails for ASIO callers.
    STDMETHODIMP_(NTSTATUS) Reserved(PFILE_OBJECT) override { return STATUS_UNSUCCESSFUL; }
    STDMETHODIMP_(NTSTATUS) Close(PFILE_OBJECT FileObject) override;
    STDMETHODIMP_(NTSTATUS) GetDriverName(PFILE_OBJECT, PCHAR, PULONG) override { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) GetChannels(PFILE_OBJECT, PULONG, ULONG) override { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) GetChannelInfo(PFILE_OBJECT, ASIOChannelInfo *, ULONG) override { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) SetNotifyEvent(PFILE_OBJECT, PHANDLE) override { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) ClearNotifyEvent(PFILE_OBJECT) override { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) GetOwnerState(PFILE_OBJECT, PULONG) override { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) GetSampleTypes(PFILE_OBJECT, PULONG, PULONG) override { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) GetLatencyTable(PFILE_OBJECT, PULONG, PULONG) override { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) SetSampleType(PFILE_OBJECT, ULONG) override { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) SetLatencyIndex(PFILE_OBJECT, ULONG) override { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) GetLatencies(PFILE_OBJECT, PULONG) override { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) GetSampleRate(PFILE_OBJECT, PULONG) override { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) CanSampleRate(PFILE_OBJECT, PULONG) override { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) SetSampleRate(PFILE_OBJECT, PULONG) override { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) GetBufferSize(PFILE_OBJECT, PULONG) override { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) CreateBuffers(PFILE_OBJECT, AsioBufferRequest *, PVOID *, PULONG) override { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) DisposeBuffers(PFILE_OBJECT) override { return STATUS_NOT_IMPLEMENTED; }
    // These IAsioPrivate overloads sit beside the audio function's Start and Stop, which stay
    // visible through the using declarations above, since a member of the same name would
    // otherwise hide them.
    STDMETHODIMP_(NTSTATUS) Start(PFILE_OBJECT, PHANDLE) override { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) Stop(PFILE_OBJECT, PIRP) override { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) CanFormatKind(PFILE_OBJECT, PULONG) override { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) SetFormatKind(PFILE_OBJECT, PULONG) override { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) GetFormatKind(PFILE_OBJECT, PULONG) override { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) Cleanup(PFILE_OBJECT FileObject) override;
    // Every process may send controls (not logged).
    STDMETHODIMP_(NTSTATUS) CheckRequestor(PFILE_OBJECT FileObject) override;

    // Index must be below the engine count, which is 0 until Init succeeds; operator[] does not
    // check it, and the pointer carries no added reference.
    FakeEngine *Engine(size_t Index) const { return m_Engines[Index]; }
    // Takes effect at the next NonDelegatingQueryInterface.
    void SetOffersAsio(bool Offers) { m_Setup.OffersAsio = Offers; }

private:
    AdapterSetup m_Setup;
    std::vector<FakeEngine *> m_Engines;    // one reference each
    // Set by Init from its FDO argument and returned by GetDeviceObject.
    PDEVICE_OBJECT m_DeviceObject = NULL;
};

//
// The topology miniport that the driver's CreateMiniportTopology creates in these tests: enough
// of a miniport for a PortCls topology port, and the subdevice name.
//
class FakeTopologyMiniport : public IMiniportTopology, public ISubdeviceInfo, public FakeObject
{
public:
    // Starts with the single reference that CreateMiniportTopology hands out.
    explicit FakeTopologyMiniport(FakeWorld *World) : FakeObject(World) {}
    // Logging here lets a test see when the last reference went.
    ~FakeTopologyMiniport() override { Log("topology destroyed"); }

    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID Iid, PVOID *Object) override;
    STDMETHODIMP_(ULONG) AddRef() override { return DoAddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return DoRelease(); }

    STDMETHODIMP_(NTSTATUS) GetDescription(PPCFILTER_DESCRIPTOR *Description) override;
    STDMETHODIMP_(NTSTATUS) DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID, PULONG) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    STDMETHODIMP_(NTSTATUS) Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTTOPOLOGY Port) override;

    // ResolveTerminal always fails.
    STDMETHODIMP_(NTSTATUS) ResolveTerminal(PULONG) override { return STATUS_UNSUCCESSFUL; }
    STDMETHODIMP_(NTSTATUS) GetName(PWSTR *Name) override;
};

//
// What the driver's NewAdapterCommon creates in these tests.
//
struct AdapterFactory
{
    // Must be set before NewAdapterCommon or CreateMiniportTopology can succeed, as each fake
    // writes to it on construction.
    FakeWorld *World = NULL;
    AdapterSetup Setup;
    // A failing value makes NewAdapterCommon return it and create nothing.
    NTSTATUS Status = STATUS_SUCCESS;
    // Nothing here clears it when that adapter is destroyed.
    FakeAdapter *Created = NULL;      // the last one created, not referenced
    NTSTATUS TopologyStatus = STATUS_SUCCESS; // what CreateMiniportTopology returns
    // Read by GetDescription at each call.
    bool TopologyInterfaces = false;        // the topology filter has categories to publish
};
extern AdapterFactory g_AdapterFactory;
