//
// The topology filter of a started driver, as the audio engine sees it through the client: an
// audio function of the test's own, with an entity graph of the test's own, takes the place of
// the device's, so that the start installs the driver's topology miniport on that graph.
//
#include <support/KernelTest.h>

#include "support/FakeAudioFunction.h"
#include "support/KsPropertyFuzz.h"
#include "support/TopologyGraph.h"
#include "support/seams/FunctionFactorySeam.h"

#include "tools/Report.h"
#include "tools/Session.h"

#include "ks/TopologyGuids.h"
#include "model/EntityKind.h"
#include "model/TerminalCategory.h"
#include "sim/ksclient/KsClient.h"
#include "sim/ksclient/TopologyReader.h"
#include "sim/usb/Fixtures.h"

#include <host/Pool.h>

#include <ksmedia.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>

namespace fx = usbsim::fixtures;

namespace {

// The audio function the start creates: its entities are the graph's.
class CGraphFunction : public FakeAudioFunction
{
public:
    // Takes only the outer unknown; everything else the function does comes from FakeAudioFunction
    // and the PrepareDevice hook set in Create.
    explicit CGraphFunction(PUNKNOWN outer) : FakeAudioFunction(outer) {}

    // The graph the next created function takes its entities from. Start sets it before the driver
    // runs, and TearDown clears it before the graph itself is reset.
    static inline TopologyGraph *s_graph = nullptr;
    // The function the last Create built, kept without a reference of its own so tests can post
    // control changes into the running driver's function.
    static inline CGraphFunction *s_created = nullptr;

    // Start installs this as the function factory. The two USHORT arguments are ignored, so every
    // device gets this function. It hands back the nondelegating IUnknown with one reference
    // added, or STATUS_INSUFFICIENT_RESOURCES when the pool allocation returns null.
    static NTSTATUS Create(PUNKNOWN *unknown, PUNKNOWN outer, USHORT, USHORT)
    {
        auto *function = new (NonPagedPoolNx, host::pool::Tag("TGfn")) CGraphFunction(outer);
        if (function == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        // The entities are added only when the function prepares the device, reading s_graph at
        // that moment, so each test fills the graph before Start.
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
    // The client goes first, then the session, then the factory seam; the static pointers are
    // cleared before m_graph is reset.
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
        // While m_factory lives, the driver's start creates its audio function through
        // CGraphFunction::Create.
        m_factory = std::make_unique<testseam::ScopedFunctionFactory>(CGraphFunction::Create);
        m_session = std::make_unique<usbaudio_sim::Session>(fx::Uac1Headset());
        // The run's status is returned as it is. The client is still created and the topology
        // category enumerated, so a failed start can be checked for an unopened filter.
        NTSTATUS status = m_session->Run();
        m_client = std::make_unique<sim::ks::Client>();
        std::vector<std::u16string> links = sim::ks::Client::Enumerate(KSCATEGORY_TOPOLOGY);
        // The filter is opened only when exactly one topology link exists; none, as after a failed
        // start, leaves m_filter null.
        if (links.size() == 1) {
            m_filter = m_client->Open(links[0]);
        }
        return status;
    }

    // Subscribes a semaphore to control changes of `node`: the client's event id, 0 on failure.
    int Subscribe(ULONG node)
    {
        // Preset to a failure, so a call that leaves the status unwritten still fails the
        // expectation.
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        int event = m_client->EnableEvent(m_filter, KSEVENTSETID_AudioControlChange, KSEVENT_CONTROL_CHANGE, node,
                                          true, &status);
        EXPECT_EQ(status, STATUS_SUCCESS) << node;
        return event;
    }

    // Input 1, mute 3, volume 4, output 5: the volume is node 0, the mute node 1.
    void ExampleGraph()
    {
        m_graph->InputTerminal(1, TerminalCategoryStream);
        // The third argument is the source entity, so the chain runs 1, 3, 4, 5. The first test's
        // listing numbers the volume node 0 and the mute node 1, the reverse of the chain.
        m_graph->Control(3, EntityKindMute, 1);
        m_graph->Control(4, EntityKindVolume, 3);
        m_graph->OutputTerminal(5, 4, TerminalCategorySpeaker);
    }

    // Appends instance data of two ULONGs, the channel then 0, after the property header: channel
    // 1 adds the bytes 01 00 00 00 00 00 00 00 on a little-endian host. The header is taken by
    // value, so the caller's copy is unchanged.
    static sim::ks::Bytes Channel(sim::ks::Bytes property, ULONG channel)
    {
        const ULONG instance[2] = {channel, 0};
        const uint8_t *bytes = reinterpret_cast<const uint8_t *>(instance);
        property.insert(property.end(), bytes, bytes + sizeof(instance));
        return property;
    }

    // Reads the ULONG at a byte offset of the answer's value, or 0 when the value is too short:
    // offset 48 needs at least 52 bytes.
    static ULONG UlongOf(const sim::ks::Answer &answer, size_t offset = 0)
    {
        ULONG value = 0;
        if (answer.value.size() >= offset + sizeof(ULONG)) {
            memcpy(&value, answer.value.data() + offset, sizeof(value));
        }
        return value;
    }

    std::unique_ptr<TopologyGraph> m_graph = std::make_unique<TopologyGraph>();
    std::unique_ptr<testseam::ScopedFunctionFactory> m_factory;
    std::unique_ptr<usbaudio_sim::Session> m_session;
    std::unique_ptr<sim::ks::Client> m_client;
    HANDLE m_filter = nullptr;
};

TEST_F(TopologyFilterTest, TheEngineReadsTheGeneratedFilter)
{
    ExampleGraph();
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    ASSERT_NE(m_filter, nullptr);
    // Exactly one subdevice is registered, under this name.
    EXPECT_EQ(host::portcls::Subdevices(m_session->Fdo()), std::vector<std::u16string>{u"Ardelvane"});

    // Pin 0 comes from the stream input terminal and pin 1 from the speaker output terminal. Every
    // pin and node name query answers STATUS_NOT_FOUND (0xC0000225). The connections run from
    // filter pin 0 through the mute (node 1) and the volume (node 0) to filter pin 1.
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
    // The report must hold the listing right after its heading line, so the two renderings have to
    // agree character for character.
    EXPECT_NE(report.find("\nTopology filter, as the audio engine reads it\n" + listing), std::string::npos)
        << report;
}

TEST_F(TopologyFilterTest, ControlChangesSignalTheSubscriptionsOfTheirNodeUntilDisabledOrClosed)
{
    ExampleGraph();
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    ASSERT_NE(m_filter, nullptr);
    // Read after the start, when Create has run; the pointer holds no reference and is used only
    // while the session lives.
    CGraphFunction *function = CGraphFunction::s_created;

    // Node 0 is the volume, node 1 (n - 1) the mute; node 2 is refused before any handler.
    int volume = Subscribe(0);
    int mute = Subscribe(1);
    ASSERT_NE(volume, 0);
    ASSERT_NE(mute, 0);
    NTSTATUS status = STATUS_SUCCESS;
    // With two nodes, node 2 is one past the last: the enable returns id 0 with STATUS_NOT_FOUND.
    EXPECT_EQ(m_client->EnableEvent(m_filter, KSEVENTSETID_AudioControlChange, KSEVENT_CONTROL_CHANGE, 2, true,
                                    &status),
              0);
    EXPECT_EQ(status, STATUS_NOT_FOUND);

    // Only event 1 on entity 4 (the volume) or entity 3 (the mute) signals. Another event, or the
    // output terminal's entity, signals nobody. Counts are cumulative, so the volume stays at 1
    // after the first case and the mute reaches 1 only in the last.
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
        // Posting succeeds whether or not any subscription matches the message.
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
    // Clears the calls the two enables left, so the first check counts only what disabling causes.
    host::portcls::ClearHandlerCalls();
    EXPECT_EQ(m_client->DisableEvent(volume), STATUS_SUCCESS);
    EXPECT_EQ(removals(), (std::vector<std::pair<ULONG, NTSTATUS>>{{0, STATUS_SUCCESS}}));
    ASSERT_EQ(function->PostControlChange({1, 1, 3, 0, 0}), STATUS_SUCCESS);
    // The mute subscription still hears its node: its count goes from 1 to 2.
    EXPECT_EQ(m_client->Signals(mute), 2u);

    EXPECT_EQ(m_client->Close(m_filter), STATUS_SUCCESS);
    m_filter = nullptr;
    // Closing the filter removes the subscription that was left, node 1's.
    EXPECT_EQ(removals(), (std::vector<std::pair<ULONG, NTSTATUS>>{{1, STATUS_SUCCESS}}));
    // Posting still succeeds once the filter is closed and no subscription remains.
    ASSERT_EQ(function->PostControlChange({1, 1, 3, 0, 0}), STATUS_SUCCESS);
}

TEST_F(TopologyFilterTest, AGraphWithoutOutputTerminalEndsTheStartAtTheTopology)
{
    // The volume is fed from the input terminal and nothing consumes it, so the graph has no
    // output terminal.
    m_graph->InputTerminal(1, TerminalCategoryStream);
    m_graph->Control(4, EntityKindVolume, 1);
    // The topology miniport refuses this graph, and that fails the whole start with
    // STATUS_UNSUCCESSFUL.
    EXPECT_EQ(Start(), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(m_filter, nullptr);
    EXPECT_TRUE(host::portcls::Subdevices(m_session->Fdo()).empty());
    // No block tagged "TOPO" stays live after the refused start.
    EXPECT_EQ(host::pool::StatsOf(host::pool::Tag("TOPO")).liveBlocks, 0u);

    std::string report = usbaudio_sim::FormatReport("test", "graph", m_session->Observe(), {});
    EXPECT_NE(report.find("VERDICT: start FAILED with STATUS_UNSUCCESSFUL (0xC0000001) at \"topology filter "
                          "installed\"; the topology miniport refused"),
              std::string::npos)
        << report;
    // With no filter, the report leaves out the topology section entirely.
    EXPECT_EQ(report.find("Topology filter, as"), std::string::npos);
}

//
// The controls as the audio engine reads and sets them: basic support in two steps, each
// channel got and set, the private level set signalling every listener of its node.
//
TEST_F(TopologyFilterTest, ControlsAreReadAndSetPerChannelThroughKernelStreaming)
{
    ExampleGraph();
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    ASSERT_NE(m_filter, nullptr);

    // Each node's property id, the VT type its basic support reports, and two channel values.
    // Volume levels are in 1/65536 dB, so -(12 << 16) is -12 dB and -(3 << 16) is -3 dB. Mute is 1
    // then 0, reported later as on, off.
    struct Node {
        ULONG node;
        ULONG id;
        ULONG type;
        LONG values[2];
    } nodes[] = {
        {0, KSPROPERTY_AUDIO_VOLUMELEVEL, VT_I4, {-(12 << 16), -(3 << 16)}},
        {1, KSPROPERTY_AUDIO_MUTE, VT_BOOL, {1, 0}},
    };
    for (const Node &n : nodes) {
        SCOPED_TRACE("node " + std::to_string(n.node));
        sim::ks::Answer support = m_client->BasicSupport(
            m_filter, sim::ks::NodeProperty(KSPROPSETID_Audio, n.id, KSPROPERTY_TYPE_BASICSUPPORT, n.node));
        ASSERT_EQ(support.status, STATUS_SUCCESS);
        // The description is 88 bytes, per both the answer's byte count and the
        // KSPROPERTY_DESCRIPTION size field at offset 4. Offset 24 is its PropTypeSet Id, holding
        // the VT type; offset 40 is the members header's flags and offset 48 its member count.
        EXPECT_EQ(support.bytes, 88u);
        EXPECT_EQ(UlongOf(support, 0), 0x203u);
        EXPECT_EQ(UlongOf(support, 4), 88u);
        EXPECT_EQ(UlongOf(support, 24), n.type);
        EXPECT_EQ(UlongOf(support, 40), ULONG(KSPROPERTY_MEMBER_STEPPEDRANGES));
        EXPECT_EQ(UlongOf(support, 48), 2u);

        // Both channels are set before either is read, so a set on one channel that overwrote the
        // other would show in the reads.
        for (ULONG channel = 0; channel < 2; channel++) {
            sim::ks::Bytes value(4);
            memcpy(value.data(), &n.values[channel], 4);
            sim::ks::Answer set = m_client->Set(
                m_filter, Channel(sim::ks::NodeProperty(KSPROPSETID_Audio, n.id, KSPROPERTY_TYPE_SET, n.node), channel),
                value);
            EXPECT_EQ(set.status, STATUS_SUCCESS) << channel;
        }
        for (ULONG channel = 0; channel < 2; channel++) {
            sim::ks::Answer get = m_client->Get(
                m_filter, Channel(sim::ks::NodeProperty(KSPROPSETID_Audio, n.id, KSPROPERTY_TYPE_GET, n.node), channel),
                4);
            ASSERT_EQ(get.status, STATUS_SUCCESS) << channel;
            EXPECT_EQ(get.bytes, 4u);
            EXPECT_EQ(LONG(UlongOf(get)), n.values[channel]) << channel;
        }
    }

    // The interface version.
    sim::ks::Answer version =
        m_client->Get(m_filter, sim::ks::Property(KSPROPSETID_DriverPrivate, 2, KSPROPERTY_TYPE_GET), 4);
    ASSERT_EQ(version.status, STATUS_SUCCESS);
    EXPECT_EQ(UlongOf(version), 0x00030000u);

    // A listener on the volume hears the private level set, not the Audio set.
    int listener = Subscribe(0);
    ASSERT_NE(listener, 0);
    // -10 dB in the same 1/65536 dB form, -655360.
    const LONG minus10 = -(10 << 16);
    sim::ks::Bytes value(4);
    memcpy(value.data(), &minus10, 4);
    EXPECT_EQ(m_client->Set(m_filter,
                            Channel(sim::ks::NodeProperty(KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL,
                                                          KSPROPERTY_TYPE_SET, 0), 0),
                            value).status,
              STATUS_SUCCESS);
    // A set through the Audio property set signals no listener.
    EXPECT_EQ(m_client->Signals(listener), 0u);
    // Id 3 of the private set on node 0, channel 0, with the same value, signals the node's
    // listener once.
    EXPECT_EQ(m_client->Set(m_filter,
                            Channel(sim::ks::NodeProperty(KSPROPSETID_DriverPrivate, 3, KSPROPERTY_TYPE_SET, 0), 0),
                            value).status,
              STATUS_SUCCESS);
    EXPECT_EQ(m_client->Signals(listener), 1u);

    // The tool's report lists the controls as they now stand.
    std::string report = usbaudio_sim::FormatReport("test", "graph", m_session->Observe(), {});
    // Channel 0 now stands at -10 dB from the private set, and channel 1 still at -3 dB from the
    // loop above.
    EXPECT_NE(report.find("  node 0 volume: 2 channels"), std::string::npos) << report;
    EXPECT_NE(report.find("now -10.00 dB, -3.00 dB\n"), std::string::npos) << report;
    EXPECT_NE(report.find("  node 1 mute: 2 channels, on/off; now on, off\n"), std::string::npos) << report;

    // The tool's option sets a control by node; this graph's entities send no class request and
    // store nothing.
    EXPECT_EQ(m_session->SetControl(0, 1, "-6.5"), STATUS_SUCCESS);
    report = usbaudio_sim::FormatReport("test", "graph", m_session->Observe(), {});
    EXPECT_NE(report.find("\nControl set through kernel streaming: node 0 channel 1 to -6.5\n"
                          "  volume, value sent -425984: STATUS_SUCCESS"),
              std::string::npos)
        << report;
    EXPECT_NE(report.find("  the device received no class request\n  nothing was stored under \"Settings\"\n"),
              std::string::npos);
    // Node 7 is not a node of this filter, so the tool's set fails with STATUS_NOT_FOUND.
    EXPECT_EQ(m_session->SetControl(7, 0, "on"), STATUS_NOT_FOUND);

    // The terminals of this graph have no jacks.
    sim::ks::Answer jacks = m_client->GetSized(
        m_filter, sim::ks::PinProperty(KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION, KSPROPERTY_TYPE_GET, 1));
    // The jack description of pin 1, the speaker terminal's pin, is refused with
    // STATUS_INVALID_DEVICE_REQUEST.
    EXPECT_EQ(jacks.status, STATUS_INVALID_DEVICE_REQUEST);
}

//
// Mutated property requests through IOCTL_KS_PROPERTY: every answer is clear, no byte outside
// the caller's buffers changes, and the filter still answers afterwards. TOPOLOGY_FUZZ_SEED and
// TOPOLOGY_FUZZ_STEPS start a longer run by hand.
//
TEST_F(TopologyFilterTest, MutatedPropertyRequestsThroughKernelStreamingGetClearAnswers)
{
    ExampleGraph();
    // A gain pad fed from the volume, and a headphone terminal fed from the pad, make the graph
    // branch after the volume.
    m_graph->Control(6, EntityKindGainPad, 4);
    m_graph->OutputTerminal(7, 6, TerminalCategoryHeadphones);
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    ASSERT_NE(m_filter, nullptr);

    // strtoul with base 0 takes decimal or 0x-prefixed hex, so the decimal seed the trace prints
    // can be passed back as is.
    const uint32_t seed =
        getenv("TOPOLOGY_FUZZ_SEED") ? uint32_t(strtoul(getenv("TOPOLOGY_FUZZ_SEED"), nullptr, 0)) : 0x70B0103;
    int steps = getenv("TOPOLOGY_FUZZ_STEPS") ? atoi(getenv("TOPOLOGY_FUZZ_STEPS")) : 20000;
    // The step count is divided by ten: the default 20000 makes 2000 steps, and
    // TOPOLOGY_FUZZ_STEPS=100000 makes 10000.
    steps /= 10;
    std::mt19937 random(seed);
    // A number in [0, count), taken as the engine's output modulo count.
    auto pick = [&random](size_t count) { return size_t(random() % count); };
    const GUID *sets[] = {&KSPROPSETID_Audio,     &KSPROPSETID_Jack,       &KSPROPSETID_DriverPrivate,
                          &KSPROPSETID_PinFeatureRecord, &KSPROPSETID_NodeClass, &KSPROPSETID_OutputType,
                          &KSPROPSETID_EffectNode, &KSPROPSETID_ParamNode, &GUID_NULL};
    const ULONG ids[] = {0, 1, 2, 3, 4, 5, 12, 13, 14, 21, 23, 28, 29, 0xFFFFFFFF};
    const ULONG extremes[] = {0, 1, 2, 3, 0x40000000, 0x80000000, 0xFFFFFFFF};
    const ULONG sizes[] = {0, 1, 3, 4, 5, 8, 16, 20, 24, 32, 36, 39, 40, 41, 63, 64, 87, 88, 89, 91, 92, 93};

    // Stops at the first failing step, so one failure is not buried under the steps after it.
    for (int step = 0; step < steps && !HasFailure(); step++) {
        SCOPED_TRACE("seed " + std::to_string(seed) + " step " + std::to_string(step));
        // Any of the eight combinations of GET, SET and BASICSUPPORT, including none and all
        // three: 5 gives GET | BASICSUPPORT.
        ULONG verbs = ULONG(pick(8));
        ULONG flags = (verbs & 1 ? KSPROPERTY_TYPE_GET : 0) | (verbs & 2 ? KSPROPERTY_TYPE_SET : 0) |
                      (verbs & 4 ? KSPROPERTY_TYPE_BASICSUPPORT : 0);
        const ULONG nodes[] = {0, 1, 2, 3, 0xFFFFFFFF};
        const GUID &set = *sets[pick(SIZEOF_ARRAY(sets))];
        ULONG id = ids[pick(SIZEOF_ARRAY(ids))];
        // Half the requests carry a node id; the other half are plain properties.
        sim::ks::Bytes input = pick(2) ? sim::ks::NodeProperty(set, id, flags, nodes[pick(SIZEOF_ARRAY(nodes))])
                                       : sim::ks::Property(set, id, flags);
        // Instance data of 0 to 64 bytes, odd sizes included; now and then a header cut short.
        size_t instance = pick(65);
        // Four bytes go in at a time and the last piece is cut short: 7 bytes of instance data
        // take one whole word and three bytes of a second. Each word is either an extreme or a
        // value from 0 to 3.
        for (size_t i = 0; i < instance; i += 4) {
            ULONG choices[] = {extremes[pick(SIZEOF_ARRAY(extremes))], ULONG(pick(4))};
            ULONG v = choices[pick(2)];
            const uint8_t *bytes = reinterpret_cast<const uint8_t *>(&v);
            input.insert(input.end(), bytes, bytes + std::min<size_t>(4, instance - i));
        }
        if (pick(10) == 0) {
            // One request in ten is cut to a random length from 0 to its full size, which can end
            // inside the property header.
            input.resize(pick(input.size() + 1));
        }
        // Two output sizes in three come from the list, which sits just below, at and above 88,
        // the size of a basic support answer. Otherwise the size is anything from 0 to 256.
        ULONG outputSize = pick(3) ? sizes[pick(SIZEOF_ARRAY(sizes))] : ULONG(pick(257));
        sim::ks::Bytes output(outputSize);
        // Only whole four-byte words are filled with extremes; a tail shorter than four bytes is
        // not written here.
        for (size_t i = 0; i + 4 <= output.size(); i += 4) {
            ULONG v = extremes[pick(SIZEOF_ARRAY(extremes))];
            memcpy(output.data() + i, &v, 4);
        }

        sim::ks::Answer answer = m_client->Raw(m_filter, IOCTL_KS_PROPERTY, input, output);
        ksfuzz::Request request;
        request.flags = flags;
        request.output = output;
        // Unclear returns the reason an answer is not clear for these verbs and this output
        // buffer, or an empty string when it is.
        std::string why = ksfuzz::Unclear(request, answer);
        EXPECT_TRUE(why.empty()) << why;
    }
    // No block tagged "Temp" is live after the run.
    EXPECT_EQ(host::pool::StatsOf(host::pool::Tag("Temp")).liveBlocks, 0u);

    // A well-formed request still answers.
    sim::ks::Answer version =
        m_client->Get(m_filter, sim::ks::Property(KSPROPSETID_DriverPrivate, 2, KSPROPERTY_TYPE_GET), 4);
    ASSERT_EQ(version.status, STATUS_SUCCESS);
    EXPECT_EQ(UlongOf(version), 0x00030000u);
    // After the run, volume-level basic support succeeds on exactly one of nodes 0 to 2, with the
    // same 88-byte description as before.
    int volumes = 0;
    for (ULONG node = 0; node < 3; node++) {
        sim::ks::Answer support = m_client->BasicSupport(
            m_filter,
            sim::ks::NodeProperty(KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_TYPE_BASICSUPPORT, node));
        if (support.status == STATUS_SUCCESS) {
            EXPECT_EQ(support.bytes, 88u);
            volumes++;
        }
    }
    EXPECT_EQ(volumes, 1);
}

} // namespace
