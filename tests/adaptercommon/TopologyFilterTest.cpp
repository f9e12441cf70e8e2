//
// The topology filter of a started driver, as the audio engine sees it through the client: an
// audio function of the test's own, with an entity graph of the test's own, takes the place of
// the device's, so that the start installs the driver's topology miniport on that graph.
//
#include <support/KernelTest.h>

#include "support/FakeAudioFunction.h"
#include "support/TopologyGraph.h"
#include "support/seams/FunctionFactorySeam.h"

#include "tools/Report.h"
#include "tools/Session.h"

#include "model/EntityKind.h"
#include "model/TerminalCategory.h"
#include "sim/ksclient/KsClient.h"
#include "sim/ksclient/TopologyReader.h"
#include "sim/usb/Fixtures.h"

#include <host/Object.h>
#include <host/Pool.h>

#include <ksmedia.h>

#include <cstring>
#include <memory>

namespace fx = usbsim::fixtures;

namespace {

// The audio function the start creates: its entities are the graph's.
class CGraphFunction : public FakeAudioFunction
{
public:
    explicit CGraphFunction(PUNKNOWN outer) : FakeAudioFunction(outer) {}

    static inline TopologyGraph *s_graph = nullptr;
    static inline CGraphFunction *s_created = nullptr;

    static NTSTATUS Create(PUNKNOWN *unknown, PUNKNOWN outer, USHORT, USHORT)
    {
        auto *function = new (NonPagedPoolNx, host::pool::Tag("TGfn")) CGraphFunction(outer);
        if (function == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        function->On.PrepareDevice = [function]() { return s_graph->AddTo(function); };
        s_created = function;
        *unknown = PUNKNOWN(static_cast<PNONDELEGATINGUNKNOWN>(function));
        (*unknown)->AddRef();
        return STATUS_SUCCESS;
    }
};

// An event or semaphore of the client's process, as the engine's CreateEvent makes it.
HANDLE UserSemaphore(host::io::UserProcess &process, PKSEMAPHORE *body)
{
    *body = static_cast<PKSEMAPHORE>(host::ob::CreateObject(*ExSemaphoreObjectType, sizeof(KSEMAPHORE)));
    KeInitializeSemaphore(*body, 0, 100);
    HANDLE handle = host::ob::InsertHandle(*body, 0x1F0003, false, process.Process());
    ObDereferenceObject(*body);
    return handle;
}

sim::ks::Bytes NodeEvent(ULONG node)
{
    KSE_NODE event = {};
    event.Event.Set = KSEVENTSETID_AudioControlChange;
    event.Event.Id = KSEVENT_CONTROL_CHANGE;
    event.Event.Flags = KSEVENT_TYPE_ENABLE | KSEVENT_TYPE_TOPOLOGY;
    event.NodeId = node;
    sim::ks::Bytes bytes(sizeof(event));
    memcpy(bytes.data(), &event, sizeof(event));
    return bytes;
}

class TopologyFilterTest : public KernelTest
{
protected:
    void TearDown() override
    {
        m_client.reset();
        m_session.reset();
        m_factory.reset();
        CGraphFunction::s_graph = nullptr;
        CGraphFunction::s_created = nullptr;
        m_graph.reset();
        KernelTest::TearDown();
    }

    // Starts the driver on the default headset with the graph's function; opens the topology
    // filter when the start installed it.
    NTSTATUS Start()
    {
        CGraphFunction::s_graph = m_graph.get();
        m_factory = std::make_unique<testseam::ScopedFunctionFactory>(CGraphFunction::Create);
        m_session = std::make_unique<usbaudio_sim::Session>(fx::Uac1Headset());
        NTSTATUS status = m_session->Run();
        m_client = std::make_unique<sim::ks::Client>();
        std::vector<std::u16string> links = sim::ks::Client::Enumerate(KSCATEGORY_TOPOLOGY);
        if (links.size() == 1) {
            m_filter = m_client->Open(links[0]);
        }
        return status;
    }

    // Subscribes a new semaphore to control changes of `node`.
    NTSTATUS Subscribe(ULONG node, PKSEMAPHORE *semaphore, KSEVENTDATA *data)
    {
        *data = {};
        data->NotificationType = KSEVENTF_SEMAPHORE_HANDLE;
        data->SemaphoreHandle.Semaphore = UserSemaphore(m_client->Process(), semaphore);
        sim::ks::Bytes enable = NodeEvent(node);
        return m_client->Process().DeviceIoControl(m_filter, IOCTL_KS_ENABLE_EVENT, enable.data(),
                                                   ULONG(enable.size()), data, sizeof(*data));
    }

    std::unique_ptr<TopologyGraph> m_graph = std::make_unique<TopologyGraph>();
    std::unique_ptr<testseam::ScopedFunctionFactory> m_factory;
    std::unique_ptr<usbaudio_sim::Session> m_session;
    std::unique_ptr<sim::ks::Client> m_client;
    HANDLE m_filter = nullptr;
};

TEST_F(TopologyFilterTest, TheEngineReadsTheGeneratedFilter)
{
    m_graph->InputTerminal(1, TerminalCategoryStream);
    m_graph->Control(3, EntityKindMute, 1);
    m_graph->Control(4, EntityKindVolume, 3);
    m_graph->OutputTerminal(5, 4, TerminalCategorySpeaker);
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    ASSERT_NE(m_filter, nullptr);
    EXPECT_EQ(host::portcls::Subdevices(m_session->Fdo()), std::vector<std::u16string>{u"Ardelvane"});

    const std::string listing =
        "  categories: KSCATEGORY_AUDIO KSCATEGORY_TOPOLOGY {F498FBA8-529C-40B7-9195-301793DC2E48}\n"
        "  pin 0: in  KSCATEGORY_AUDIO, name none (0xC0000225)\n"
        "  pin 1: out KSNODETYPE_SPEAKER, name none (0xC0000225)\n"
        "  node 0: KSNODETYPE_VOLUME, name none (0xC0000225)\n"
        "  node 1: KSNODETYPE_MUTE, name none (0xC0000225)\n"
        "  connection: node 0 pin 0 -> filter pin 1\n"
        "  connection: node 1 pin 0 -> node 0 pin 1\n"
        "  connection: filter pin 0 -> node 1 pin 1\n";
    sim::ks::TopologyView view;
    ASSERT_EQ(sim::ks::ReadTopology(*m_client, m_filter, &view), STATUS_SUCCESS);
    EXPECT_EQ(sim::ks::FormatTopology(view), listing);

    // The tool's report lists the same.
    std::string report = usbaudio_sim::FormatReport("test", "graph", m_session->Observe(), {});
    EXPECT_NE(report.find("\nTopology filter, as the audio engine reads it\n" + listing), std::string::npos)
        << report;
}

TEST_F(TopologyFilterTest, ControlChangesSignalTheSubscriptionsOfTheirNodeUntilDisabledOrClosed)
{
    m_graph->InputTerminal(1, TerminalCategoryStream);
    m_graph->Control(3, EntityKindMute, 1);
    m_graph->Control(4, EntityKindVolume, 3);
    m_graph->OutputTerminal(5, 4, TerminalCategorySpeaker);
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    ASSERT_NE(m_filter, nullptr);
    CGraphFunction *function = CGraphFunction::s_created;

    // Node 0 is the volume, node 1 (n - 1) the mute.
    PKSEMAPHORE volume = nullptr;
    PKSEMAPHORE mute = nullptr;
    KSEVENTDATA volumeData;
    KSEVENTDATA muteData;
    ASSERT_EQ(Subscribe(0, &volume, &volumeData), STATUS_SUCCESS);
    ASSERT_EQ(Subscribe(1, &mute, &muteData), STATUS_SUCCESS);

    struct Case {
        ControlChangeMessage message;
        LONG volumeSignals, muteSignals;    // counts after the message
    } cases[] = {
        {{1, 1, 4, 0, 0}, 1, 0},    // the volume
        {{1, 2, 4, 0, 0}, 1, 0},    // another event
        {{1, 1, 5, 0, 0}, 1, 0},    // a terminal
        {{1, 1, 3, 0, 0}, 1, 1},    // the mute
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("entity " + std::to_string(c.message.EntityId) + " event " + std::to_string(c.message.Event));
        ASSERT_EQ(function->PostControlChange(c.message), STATUS_SUCCESS);
        EXPECT_EQ(KeReadStateSemaphore(volume), c.volumeSignals);
        EXPECT_EQ(KeReadStateSemaphore(mute), c.muteSignals);
    }

    // Disabled, the volume's subscription hears no more.
    EXPECT_EQ(m_client->Process().DeviceIoControl(m_filter, IOCTL_KS_DISABLE_EVENT, &volumeData,
                                                  sizeof(volumeData), nullptr, 0),
              STATUS_SUCCESS);
    ASSERT_EQ(function->PostControlChange({1, 1, 4, 0, 0}), STATUS_SUCCESS);
    EXPECT_EQ(KeReadStateSemaphore(volume), 1);

    // Closing the filter takes the mute's subscription away.
    EXPECT_EQ(m_client->Close(m_filter), STATUS_SUCCESS);
    m_filter = nullptr;
    ASSERT_EQ(function->PostControlChange({1, 1, 3, 0, 0}), STATUS_SUCCESS);
    EXPECT_EQ(KeReadStateSemaphore(mute), 1);
    m_client->Process().CloseHandle(volumeData.SemaphoreHandle.Semaphore);
    m_client->Process().CloseHandle(muteData.SemaphoreHandle.Semaphore);
}

TEST_F(TopologyFilterTest, AGraphWithoutOutputTerminalEndsTheStartAtTheTopology)
{
    m_graph->InputTerminal(1, TerminalCategoryStream);
    m_graph->Control(4, EntityKindVolume, 1);
    EXPECT_EQ(Start(), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(m_filter, nullptr);
    EXPECT_TRUE(host::portcls::Subdevices(m_session->Fdo()).empty());
    EXPECT_EQ(host::pool::StatsOf(host::pool::Tag("TOPO")).liveBlocks, 0u);

    std::string report = usbaudio_sim::FormatReport("test", "graph", m_session->Observe(), {});
    EXPECT_NE(report.find("VERDICT: start FAILED with STATUS_UNSUCCESSFUL (0xC0000001) at \"topology filter "
                          "installed\"; the topology miniport refused"),
              std::string::npos)
        << report;
    EXPECT_EQ(report.find("Topology filter, as"), std::string::npos);
}

} // namespace
