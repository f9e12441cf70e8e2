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

#include <host/Pool.h>

#include <ksmedia.h>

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

    // Subscribes a semaphore to control changes of `node`: the client's event id, 0 on failure.
    int Subscribe(ULONG node)
    {
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        int event = m_client->EnableEvent(m_filter, KSEVENTSETID_AudioControlChange, KSEVENT_CONTROL_CHANGE, node,
                                          true, &status);
        EXPECT_EQ(status, STATUS_SUCCESS) << node;
        return event;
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

    // Node 0 is the volume, node 1 (n - 1) the mute; node 2 is refused before any handler.
    int volume = Subscribe(0);
    int mute = Subscribe(1);
    ASSERT_NE(volume, 0);
    ASSERT_NE(mute, 0);
    NTSTATUS status = STATUS_SUCCESS;
    EXPECT_EQ(m_client->EnableEvent(m_filter, KSEVENTSETID_AudioControlChange, KSEVENT_CONTROL_CHANGE, 2, true,
                                    &status),
              0);
    EXPECT_EQ(status, STATUS_NOT_FOUND);

    struct Case {
        ControlChangeMessage message;
        ULONG volumeSignals, muteSignals;   // counts after the message
    } cases[] = {
        {{1, 1, 4, 0, 0}, 1, 0},    // the volume
        {{1, 2, 4, 0, 0}, 1, 0},    // another event
        {{1, 1, 5, 0, 0}, 1, 0},    // a terminal
        {{1, 1, 3, 0, 0}, 1, 1},    // the mute
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("entity " + std::to_string(c.message.EntityId) + " event " + std::to_string(c.message.Event));
        ASSERT_EQ(function->PostControlChange(c.message), STATUS_SUCCESS);
        EXPECT_EQ(m_client->Signals(volume), c.volumeSignals);
        EXPECT_EQ(m_client->Signals(mute), c.muteSignals);
    }

    // Disabling and closing: PortCls takes the entry off after the handler's REMOVE, which succeeds;
    // the other subscription still hears its node.
    auto removals = []() {
        std::vector<std::pair<ULONG, NTSTATUS>> seen;
        for (const host::portcls::HandlerCall &call : host::portcls::HandlerCalls()) {
            if (call.event && call.verb == PCEVENT_VERB_REMOVE) {
                seen.push_back({call.node, call.status});
            }
        }
        host::portcls::ClearHandlerCalls();
        return seen;
    };
    host::portcls::ClearHandlerCalls();
    EXPECT_EQ(m_client->DisableEvent(volume), STATUS_SUCCESS);
    EXPECT_EQ(removals(), (std::vector<std::pair<ULONG, NTSTATUS>>{{0, STATUS_SUCCESS}}));
    ASSERT_EQ(function->PostControlChange({1, 1, 3, 0, 0}), STATUS_SUCCESS);
    EXPECT_EQ(m_client->Signals(mute), 2u);

    EXPECT_EQ(m_client->Close(m_filter), STATUS_SUCCESS);
    m_filter = nullptr;
    EXPECT_EQ(removals(), (std::vector<std::pair<ULONG, NTSTATUS>>{{1, STATUS_SUCCESS}}));
    ASSERT_EQ(function->PostControlChange({1, 1, 3, 0, 0}), STATUS_SUCCESS);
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
