//
// A stream engine installs and removes its wave subdevice on the PortCls of a started adapter:
// the port, the subdevice and the physical connection are PortCls's own, so its rules (names
// unique on the device, no more subdevices than the device was added for, connections between
// pins of registered filters, connections gone before their subdevice) judge the engine's calls.
//
#include "StartedAdapter.h"

#include "engine/EngineFakes.h"
#include "ks/SubdeviceInfo.h"
#include "support/FakeAudioFunction.h"

#include <deque>
#include <string>
#include <vector>

namespace {

const ULONG kInstallTag = 0x6E496B46;  // "FkIn"
const ULONG kStreamingTerminal = 2;
const WCHAR kTopologyName[] = u"InstallTopology";

// What the miniports of this file answer, and how many of them are alive.
struct InstallState {
    std::vector<std::u16string> names;  // a wave miniport's subdevice name, by engine index
    bool withoutBridgePin = false;      // wave filters have their streaming pin only
    ULONG topologyPinOffset = 0;        // topology pin = streaming terminal + offset
    bool topologyRefuses = false;       // the topology has no pin for the streaming terminal
    // Wave miniports keep their port from Init on, as the driver's own does: port and miniport
    // then keep each other until PortCls ends the subdevice's registration.
    bool wavesKeepTheirPort = false;
    int waveMiniports = 0;
};
InstallState s_install;

KSDATARANGE s_installAnalogRange = {{sizeof(KSDATARANGE), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_ANALOG,
                               KSDATAFORMAT_SPECIFIER_NONE}};
PKSDATARANGE s_installAnalogRanges[] = {&s_installAnalogRange};
KSDATARANGE_AUDIO s_installPcmRange = {{{sizeof(KSDATARANGE_AUDIO), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO,
                                  KSDATAFORMAT_SUBTYPE_PCM, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX}},
                                2, 16, 16, 48000, 48000};
PKSDATARANGE s_installPcmRanges[] = {&s_installPcmRange.DataRange};

// The wave filter: pin 0 streams, pin 1 is the bridge that the engine connects to the topology.
const PCPIN_DESCRIPTOR s_installWavePins[] = {
    {1, 1, 0, nullptr,
     {0, nullptr, 0, nullptr, 1, s_installPcmRanges, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK, &KSCATEGORY_AUDIO,
      nullptr, {0}}},
    {0, 0, 0, nullptr,
     {0, nullptr, 0, nullptr, 1, s_installAnalogRanges, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_NONE, &KSNODETYPE_SPEAKER,
      nullptr, {0}}},
};
const GUID s_installWaveCategories[] = {KSCATEGORY_AUDIO, KSCATEGORY_RENDER};
PCFILTER_DESCRIPTOR s_waveFilter = {0, nullptr, sizeof(PCPIN_DESCRIPTOR), 2, s_installWavePins, sizeof(PCNODE_DESCRIPTOR),
                                    0, nullptr, 0, nullptr, 2, s_installWaveCategories};
PCFILTER_DESCRIPTOR s_waveFilterWithoutBridge = {0, nullptr, sizeof(PCPIN_DESCRIPTOR), 1, s_installWavePins,
                                                 sizeof(PCNODE_DESCRIPTOR), 0, nullptr, 0, nullptr, 2,
                                                 s_installWaveCategories};

// The topology filter: four bridge pins.
const PCPIN_DESCRIPTOR s_installTopologyPins[] = {
    {0, 0, 0, nullptr,
     {0, nullptr, 0, nullptr, 1, s_installAnalogRanges, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_NONE, &KSNODETYPE_SPEAKER,
      nullptr, {0}}},
    {0, 0, 0, nullptr,
     {0, nullptr, 0, nullptr, 1, s_installAnalogRanges, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_NONE, &KSNODETYPE_SPEAKER,
      nullptr, {0}}},
    {0, 0, 0, nullptr,
     {0, nullptr, 0, nullptr, 1, s_installAnalogRanges, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_NONE, &KSNODETYPE_SPEAKER,
      nullptr, {0}}},
    {0, 0, 0, nullptr,
     {0, nullptr, 0, nullptr, 1, s_installAnalogRanges, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_NONE, &KSNODETYPE_SPEAKER,
      nullptr, {0}}},
};
const GUID s_installTopologyCategories[] = {KSCATEGORY_AUDIO, KSCATEGORY_TOPOLOGY};
PCFILTER_DESCRIPTOR s_topologyFilter = {0, nullptr, sizeof(PCPIN_DESCRIPTOR), 4, s_installTopologyPins,
                                        sizeof(PCNODE_DESCRIPTOR), 0, nullptr, 0, nullptr, 2, s_installTopologyCategories};

//
// The engine's wave miniport: named by its engine index, its bridge terminal the streaming one.
//
class CInstallWave : public IMiniportWaveCyclic, public ISubdeviceInfo, public CUnknown
{
public:
    DECLARE_STD_UNKNOWN();
    CInstallWave(PUNKNOWN outer, ULONG engineIndex) : CUnknown(outer), m_engineIndex(engineIndex) {}
    ~CInstallWave()
    {
        if (m_port) {
            m_port->Release();
        }
        s_install.waveMiniports--;
    }
    IMP_IMiniportWaveCyclic;

    STDMETHODIMP_(NTSTATUS) ResolveTerminal(PULONG Terminal) override
    {
        *Terminal = kStreamingTerminal;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) GetName(PWSTR *Name) override
    {
        if (m_engineIndex >= s_install.names.size()) {
            return STATUS_NOT_FOUND;
        }
        *Name = const_cast<PWSTR>(s_install.names[m_engineIndex].c_str());
        return STATUS_SUCCESS;
    }

private:
    ULONG m_engineIndex;
    PPORTWAVECYCLIC m_port = nullptr;
};

STDMETHODIMP_(NTSTATUS) CInstallWave::NonDelegatingQueryInterface(REFIID iid, PVOID *object)
{
    if (IsEqualGUID(iid, IID_IUnknown)) {
        *object = PVOID(PUNKNOWN(PNONDELEGATINGUNKNOWN(this)));
    } else if (IsEqualGUID(iid, IID_IMiniport) || IsEqualGUID(iid, IID_IMiniportWaveCyclic)) {
        *object = PVOID(static_cast<IMiniportWaveCyclic *>(this));
    } else if (IsEqualGUID(iid, IID_ISubdeviceInfo)) {
        *object = PVOID(static_cast<ISubdeviceInfo *>(this));
    } else {
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    PUNKNOWN(*object)->AddRef();
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CInstallWave::GetDescription(PPCFILTER_DESCRIPTOR *Description)
{
    *Description = s_install.withoutBridgePin ? &s_waveFilterWithoutBridge : &s_waveFilter;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CInstallWave::DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID, PULONG)
{
    return STATUS_NOT_IMPLEMENTED;
}

STDMETHODIMP_(NTSTATUS) CInstallWave::Init(PUNKNOWN, PRESOURCELIST, PPORTWAVECYCLIC Port)
{
    if (s_install.wavesKeepTheirPort) {
        m_port = Port;
        m_port->AddRef();
    }
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CInstallWave::NewStream(PMINIPORTWAVECYCLICSTREAM *, PUNKNOWN, POOL_TYPE, ULONG, BOOLEAN,
                                               PKSDATAFORMAT, PDMACHANNEL *, PSERVICEGROUP *)
{
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS CreateInstallWave(PUNKNOWN *unknown, REFCLSID, PUNKNOWN outer, POOL_TYPE pool, ULONG engineIndex)
{
    auto *miniport = new (pool, kInstallTag) CInstallWave(outer, engineIndex);
    if (!miniport) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    s_install.waveMiniports++;
    *unknown = PUNKNOWN(PNONDELEGATINGUNKNOWN(miniport));
    (*unknown)->AddRef();
    return STATUS_SUCCESS;
}

//
// The topology miniport: turns a terminal into its pin.
//
class CInstallTopology : public IMiniportTopology, public ISubdeviceInfo, public CUnknown
{
public:
    DECLARE_STD_UNKNOWN();
    DEFINE_STD_CONSTRUCTOR(CInstallTopology);
    IMP_IMiniportTopology;

    STDMETHODIMP_(NTSTATUS) ResolveTerminal(PULONG Terminal) override
    {
        if (s_install.topologyRefuses) {
            *Terminal = 0;
            return STATUS_UNSUCCESSFUL;
        }
        *Terminal += s_install.topologyPinOffset;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) GetName(PWSTR *Name) override
    {
        *Name = const_cast<PWSTR>(kTopologyName);
        return STATUS_SUCCESS;
    }
};

STDMETHODIMP_(NTSTATUS) CInstallTopology::NonDelegatingQueryInterface(REFIID iid, PVOID *object)
{
    if (IsEqualGUID(iid, IID_IUnknown)) {
        *object = PVOID(PUNKNOWN(PNONDELEGATINGUNKNOWN(this)));
    } else if (IsEqualGUID(iid, IID_IMiniport) || IsEqualGUID(iid, IID_IMiniportTopology)) {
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

STDMETHODIMP_(NTSTATUS) CInstallTopology::GetDescription(PPCFILTER_DESCRIPTOR *Description)
{
    *Description = &s_topologyFilter;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CInstallTopology::DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID,
                                                               PULONG)
{
    return STATUS_NOT_IMPLEMENTED;
}

STDMETHODIMP_(NTSTATUS) CInstallTopology::Init(PUNKNOWN, PRESOURCELIST, PPORTTOPOLOGY)
{
    return STATUS_SUCCESS;
}

//
// The started fake adapter (which registered one subdevice of its own), a topology subdevice
// registered beside it, and engines listed by an audio function, each with a jack terminal.
//
class WaveInstall : public StartedAdapter
{
protected:
    struct Engine {
        CStreamEngine *engine;
        FakeTerminal *jack;
    };

    void SetUp() override
    {
        StartedAdapter::SetUp();
        s_install = InstallState();
        m_function = FakeAudioFunction::Create();
        ASSERT_NE(nullptr, m_function);

        PUNKNOWN miniport = nullptr;
        auto *topology = new (NonPagedPoolNx, kInstallTag) CInstallTopology(nullptr);
        ASSERT_NE(nullptr, topology);
        miniport = PUNKNOWN(PNONDELEGATINGUNKNOWN(topology));
        miniport->AddRef();
        ASSERT_EQ(STATUS_SUCCESS, PcNewPort(&m_topologyPort, CLSID_PortTopology));
        ASSERT_EQ(STATUS_SUCCESS, m_topologyPort->Init(m_fdo, nullptr, miniport, AdapterUnknown(), nullptr));
        ASSERT_EQ(STATUS_SUCCESS, Register(kTopologyName, m_topologyPort));
        m_topologyMiniport = miniport;  // the port keeps it; the test's reference goes at the end
    }

    void TearDown() override
    {
        for (Engine &entry : m_engines) {
            EXPECT_EQ(STATUS_SUCCESS, entry.engine->RemoveMiniport(m_fdo, nullptr, AdapterUnknown()));
            entry.engine->Release();
            EXPECT_EQ(1, entry.jack->m_Refs);
        }
        m_engines.clear();
        m_jacks.clear();
        EXPECT_EQ(0, s_install.waveMiniports);
        if (m_topologyMiniport) {
            m_topologyMiniport->Release();
        }
        if (m_topologyPort) {
            m_topologyPort->Release();
        }
        if (m_function) {
            m_function->Release();
        }
        StartedAdapter::TearDown();
    }

    PUNKNOWN AdapterUnknown() { return static_cast<IAudioFunction *>(m_function); }

    // A new engine, last in the audio function's list, named `name`, its jack plugged.
    CStreamEngine *AddEngine(ULONG capture, const std::u16string &name)
    {
        CStreamEngine *engine = NewTestEngine(capture);
        EXPECT_NE(nullptr, engine);
        if (!engine) {
            return nullptr;
        }
        FakeTerminal *jack = &m_jacks.emplace_back(5, capture ? EntityKindInputTerminal : EntityKindOutputTerminal,
                                                   capture ? TerminalCategoryMicrophone : TerminalCategoryHeadphones);
        jack->SetJacks({true});
        EXPECT_EQ(STATUS_SUCCESS, engine->AddTerminal(jack));
        EXPECT_EQ(STATUS_SUCCESS, engine->SetMiniportCreate(CreateInstallWave, CLSID_PortWaveCyclic));
        EXPECT_EQ(STATUS_SUCCESS, engine->SetTopology(m_topologyPort, m_topologyMiniport));
        m_engines.push_back({engine, jack});
        s_install.names.push_back(name);
        std::vector<IStreamEngine *> listed;
        for (const Engine &entry : m_engines) {
            listed.push_back(entry.engine);
        }
        m_function->AnswerEngines(listed);
        return engine;
    }

    NTSTATUS Install(CStreamEngine *engine) { return engine->Install(m_fdo, nullptr, AdapterUnknown()); }

    FakeTerminal *JackOf(CStreamEngine *engine)
    {
        for (const Engine &entry : m_engines) {
            if (entry.engine == engine) {
                return entry.jack;
            }
        }
        return nullptr;
    }

    static std::vector<std::u16string> Subdevices(PDEVICE_OBJECT fdo) { return host::portcls::Subdevices(fdo); }

    typedef std::vector<std::pair<std::u16string, bool>> RegistrationLog;
    static RegistrationLog Log()
    {
        RegistrationLog log;
        for (const auto &event : host::portcls::RegistrationLog()) {
            log.emplace_back(event.name, event.registered);
        }
        return log;
    }

    FakeAudioFunction *m_function = nullptr;
    PPORT m_topologyPort = nullptr;
    PUNKNOWN m_topologyMiniport = nullptr;
    std::vector<Engine> m_engines;
    std::deque<FakeTerminal> m_jacks;  // stay where they are while engines hold them
};

std::u16string Connection(const host::portcls::PhysicalConnection &c)
{
    return c.fromSubdevice + u":" + (char16_t)(u'0' + c.fromPin) + u"->" + c.toSubdevice + u":" +
           (char16_t)(u'0' + c.toPin);
}

std::vector<std::u16string> Connections(PDEVICE_OBJECT fdo)
{
    std::vector<std::u16string> out;
    for (const auto &c : host::portcls::PhysicalConnections(fdo)) {
        out.push_back(Connection(c));
    }
    return out;
}

TEST_F(WaveInstall, TheSubdeviceAndItsConnectionFollowTheJackAndGoConnectionFirst)
{
    struct Case {
        ULONG capture;
        const char16_t *name;
        const char16_t *connection;
    };
    const Case cases[] = {
        {0, u"SPKOut00Wave", u"SPKOut00Wave:1->InstallTopology:2"},
        {1, u"MICIn00Wave", u"InstallTopology:2->MICIn00Wave:1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.capture ? "capture" : "render");
        CStreamEngine *engine = AddEngine(c.capture, c.name);
        ASSERT_NE(nullptr, engine);
        size_t logBefore = Log().size();

        ASSERT_EQ(STATUS_SUCCESS, Install(engine));
        EXPECT_EQ((std::vector<std::u16string>{fake::kSubdeviceName, kTopologyName, c.name}), Subdevices(m_fdo));
        EXPECT_EQ(std::vector<std::u16string>{c.connection}, Connections(m_fdo));
        EXPECT_EQ(1, s_install.waveMiniports);
        EXPECT_EQ(STATUS_SUCCESS, Install(engine));  // installed already: nothing more
        EXPECT_EQ(1u, host::portcls::PhysicalConnections(m_fdo).size());

        // Unplugged: the connection goes first (PortCls reports a subdevice unregistered under a
        // connection that still names it), then the subdevice, and the port lets go of the
        // miniport.
        JackOf(engine)->SetJacks({false});
        ASSERT_EQ(STATUS_SUCCESS, Install(engine));
        EXPECT_TRUE(Connections(m_fdo).empty());
        EXPECT_EQ((std::vector<std::u16string>{fake::kSubdeviceName, kTopologyName}), Subdevices(m_fdo));
        EXPECT_EQ(0, s_install.waveMiniports);

        // Plugged again: the same name is free again; removal takes it away for good.
        JackOf(engine)->SetJacks({true});
        ASSERT_EQ(STATUS_SUCCESS, Install(engine));
        EXPECT_EQ(std::vector<std::u16string>{c.connection}, Connections(m_fdo));
        EXPECT_EQ(STATUS_SUCCESS, engine->RemoveMiniport(m_fdo, nullptr, AdapterUnknown()));
        EXPECT_EQ(STATUS_SUCCESS, engine->RemoveMiniport(m_fdo, nullptr, AdapterUnknown()));
        EXPECT_TRUE(Connections(m_fdo).empty());
        EXPECT_EQ(0, s_install.waveMiniports);
        RegistrationLog log = Log();
        EXPECT_EQ((RegistrationLog{{c.name, true}, {c.name, false}, {c.name, true}, {c.name, false}}),
                  RegistrationLog(log.begin() + logBefore, log.end()));
    }
}

TEST_F(WaveInstall, ANameTakenOnTheDeviceLeavesTheEngineUninstalled)
{
    CStreamEngine *first = AddEngine(0, u"SPKOut00Wave");
    CStreamEngine *sameName = AddEngine(0, u"spkout00wave");  // names compare without case
    CStreamEngine *topologyName = AddEngine(1, kTopologyName);
    ASSERT_EQ(STATUS_SUCCESS, Install(first));

    for (CStreamEngine *engine : {sameName, topologyName}) {
        EXPECT_EQ(STATUS_OBJECT_NAME_COLLISION, Install(engine));
        EXPECT_EQ(1, s_install.waveMiniports);  // the refused engine's port and miniport are gone
        EXPECT_EQ(STATUS_SUCCESS, engine->RemoveMiniport(m_fdo, nullptr, AdapterUnknown()));
    }
    EXPECT_EQ((std::vector<std::u16string>{fake::kSubdeviceName, kTopologyName, u"SPKOut00Wave"}),
              Subdevices(m_fdo));
    EXPECT_EQ(std::vector<std::u16string>{u"SPKOut00Wave:1->InstallTopology:2"}, Connections(m_fdo));

    // Once the first has gone, the name is free.
    JackOf(first)->SetJacks({false});
    ASSERT_EQ(STATUS_SUCCESS, Install(first));
    EXPECT_EQ(STATUS_SUCCESS, Install(sameName));
    EXPECT_EQ((std::vector<std::u16string>{fake::kSubdeviceName, kTopologyName, u"spkout00wave"}),
              Subdevices(m_fdo));
}

TEST_F(WaveInstall, NoMoreSubdevicesThanTheDeviceWasAddedFor)
{
    // The device was added for 20 subdevices; the adapter and the topology hold two.
    std::vector<CStreamEngine *> engines;
    for (int i = 0; i < 19; i++) {
        std::u16string name = u"Out00Wave";
        name[3] = (char16_t)(u'0' + i / 10);
        name[4] = (char16_t)(u'0' + i % 10);
        engines.push_back(AddEngine(0, name));
        ASSERT_NE(nullptr, engines.back());
    }
    for (int i = 0; i < 18; i++) {
        ASSERT_EQ(STATUS_SUCCESS, Install(engines[i])) << i;
    }
    CStreamEngine *extra = engines[18];
    EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, Install(extra));
    EXPECT_EQ(20u, Subdevices(m_fdo).size());
    EXPECT_EQ(18u, host::portcls::PhysicalConnections(m_fdo).size());
    EXPECT_EQ(18, s_install.waveMiniports);

    // The limit counts live subdevices: one unplugged makes room.
    JackOf(engines[3])->SetJacks({false});
    ASSERT_EQ(STATUS_SUCCESS, Install(engines[3]));
    EXPECT_EQ(STATUS_SUCCESS, Install(extra));
    EXPECT_EQ(u"Out18Wave", Subdevices(m_fdo).back());
    EXPECT_EQ(18u, host::portcls::PhysicalConnections(m_fdo).size());
}

// An engine that cannot be connected to the topology filter leaves no subdevice, port or miniport
// behind: neither when the connection is refused nor when the topology has no pin for its
// streaming terminal (the miniport, which holds its port, goes only with the registration).
TEST_F(WaveInstall, AnEngineThatCannotBeConnectedTakesItsSubdeviceBack)
{
    struct Case {
        const char *name;
        ULONG capture;
        bool withoutBridgePin;
        ULONG topologyPinOffset;
        bool topologyRefuses;
        NTSTATUS expected;
    };
    const Case cases[] = {
        {"render, topology pin past the topology's pins", 0, false, 2, false, STATUS_INVALID_PARAMETER},
        {"capture, topology pin past the topology's pins", 1, false, 2, false, STATUS_INVALID_PARAMETER},
        {"render, wave filter without its bridge pin", 0, true, 0, false, STATUS_INVALID_PARAMETER},
        {"capture, wave filter without its bridge pin", 1, true, 0, false, STATUS_INVALID_PARAMETER},
        {"render, no topology pin for the terminal", 0, false, 0, true, STATUS_UNSUCCESSFUL},
        {"capture, no topology pin for the terminal", 1, false, 0, true, STATUS_UNSUCCESSFUL},
    };
    s_install.wavesKeepTheirPort = true;
    int index = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        s_install.withoutBridgePin = c.withoutBridgePin;
        s_install.topologyPinOffset = c.topologyPinOffset;
        s_install.topologyRefuses = c.topologyRefuses;
        std::u16string name = u"Wave0";
        name[4] = (char16_t)(u'0' + index++);
        CStreamEngine *engine = AddEngine(c.capture, name);
        ASSERT_NE(nullptr, engine);

        EXPECT_EQ(c.expected, Install(engine));
        EXPECT_EQ((std::vector<std::u16string>{fake::kSubdeviceName, kTopologyName}), Subdevices(m_fdo));
        EXPECT_TRUE(Connections(m_fdo).empty());
        EXPECT_EQ(0, s_install.waveMiniports);
        EXPECT_EQ((std::pair<std::u16string, bool>{name, false}), Log().back());

        // With valid pins the next Install does the whole installation.
        s_install.withoutBridgePin = false;
        s_install.topologyPinOffset = 0;
        s_install.topologyRefuses = false;
        EXPECT_EQ(STATUS_SUCCESS, Install(engine));
        EXPECT_EQ(1u, Connections(m_fdo).size());
        EXPECT_EQ(STATUS_SUCCESS, engine->RemoveMiniport(m_fdo, nullptr, AdapterUnknown()));
    }
}

} // namespace
