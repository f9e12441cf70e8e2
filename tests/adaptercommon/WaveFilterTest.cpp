//
// The wave filters of a started driver, as the audio engine sees them through the client: an
// audio function of the test's own gives an entity graph and one render and one capture engine
// (test engines that are also their USB streams), so that the start installs the driver's
// topology miniport and one wave miniport per engine.
//
#include <support/KernelTest.h>

#include "support/FakeAudioFunction.h"
#include "support/TestUsbEngine.h"
#include "support/TopologyGraph.h"
#include "support/seams/FunctionFactorySeam.h"

#include "tools/Session.h"
#include "tools/WaveFilterView.h"

#include "ks/MiniportWaveCyclic.h"
#include "model/EntityKind.h"
#include "model/TerminalCategory.h"
#include "sim/ksclient/KsClient.h"
#include "sim/usb/Fixtures.h"

#include <host/Pool.h>

#include <ksmedia.h>

#include <memory>

namespace fx = usbsim::fixtures;

namespace {

class CEngineFunction : public FakeAudioFunction
{
public:
    // The two USHORT arguments of the factory's signature are ignored, so every device the factory
    // serves gets this same function.
    explicit CEngineFunction(PUNKNOWN outer) : FakeAudioFunction(outer) {}

    // Shared between the fixture and Create: Start sets both before the session runs, and TearDown
    // clears both.
    static inline TopologyGraph *s_graph = nullptr;
    static inline std::vector<IStreamEngine *> s_engines;

    // Stands in for the driver's function creation through the factory seam. It returns
    // STATUS_INSUFFICIENT_RESOURCES when the pool allocation fails. It hands the caller one
    // reference through the non-delegating interface.
    static NTSTATUS Create(PUNKNOWN *unknown, PUNKNOWN outer, USHORT, USHORT)
    {
        auto *function = new (NonPagedPoolNx, host::pool::Tag("TGfn")) CEngineFunction(outer);
        if (function == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        // The lambda reads s_graph when the device is prepared, not when Create runs, so the graph
        // must stay set until the start has prepared the device.
        function->On.PrepareDevice = [function]() { return s_graph->AddTo(function); };
        // The function answers with the engines listed at the time Create runs, which is why Start
        // fills s_engines before the session starts.
        function->AnswerEngines(s_engines);
        *unknown = PUNKNOWN(static_cast<PNONDELEGATINGUNKNOWN>(function));
        (*unknown)->AddRef();
        return STATUS_SUCCESS;
    }
};

// Holds the state the tests share. m_graph is built in SetUp, the engines are built from it, and
// the factory, session and client exist only after Start.
class WaveFilterTest : public KernelTest
{
protected:
    void SetUp() override
    {
        KernelTest::SetUp();
        // The render path chains stream input 1 through mute 3 to speaker 5, and the capture path
        // goes from microphone 11 to stream output 15. In each call after the first, the second
        // number names the entity that feeds the new one.
        m_graph->InputTerminal(1, TerminalCategoryStream);
        m_graph->Control(3, EntityKindMute, 1);
        m_graph->OutputTerminal(5, 3, TerminalCategorySpeaker);
        m_graph->InputTerminal(11, TerminalCategoryMicrophone);
        m_graph->OutputTerminal(15, 11, TerminalCategoryStream);
        // The entities must exist before NewEngine runs, because it attaches terminals by
        // searching the graph for their ids.
        m_render = NewEngine(0, {1, 5});
        m_capture = NewEngine(1, {11, 15});
    }

    void TearDown() override
    {
        // The client goes first, so its handles close before the session removes the device. The
        // engines are released only after the session, which may still reach them, is gone.
        m_client.reset();
        m_session.reset();
        m_factory.reset();
        for (TestUsbEngine *engine : {m_render, m_capture}) {
            if (engine) {
                engine->Release();
            }
        }
        // The statics are cleared before m_graph is reset, so s_graph never points at a freed
        // graph.
        CEngineFunction::s_graph = nullptr;
        CEngineFunction::s_engines.clear();
        m_graph.reset();
        // After the session is gone, no block of the wave miniports may remain.
        EXPECT_EQ(host::pool::StatsOf(WAVE_POOL_TAG).liveBlocks, 0u);
        KernelTest::TearDown();
    }

    // Returns an engine holding one reference for the fixture, which TearDown releases. A render
    // engine (capture 0) offers stereo at 48000 Hz and stereo at 44100 Hz. A capture engine offers
    // mono at 48000 Hz and stereo at 44100 Hz.
    TestUsbEngine *NewEngine(ULONG capture, const std::vector<ULONG> &terminals)
    {
        auto *engine = new (NonPagedPoolNx, STREAM_ENGINE_POOL_TAG) TestUsbEngine(capture);
        EXPECT_NE(engine, nullptr);
        engine->AddRef();
        EXPECT_EQ(engine->Init(capture), STATUS_SUCCESS);
        WAVEFORMATEXTENSIBLE formats[] = {MakeFormat(capture ? 1 : 2, 48000, 16), MakeFormat(2, 44100, 16)};
        for (const WAVEFORMATEXTENSIBLE &format : formats) {
            EXPECT_EQ(engine->AddFormat(&format), STATUS_SUCCESS);
        }
        // Each listed id attaches the graph entity that carries it. An id with no matching entity
        // is skipped without an error.
        for (ITopoEntity *entity : m_graph->Entities()) {
            for (ULONG id : terminals) {
                if (entity->GetId() == id) {
                    EXPECT_EQ(engine->AddTerminal(entity), STATUS_SUCCESS);
                }
            }
        }
        return engine;
    }

    // The factory seam is installed before Run, so the start's function creation goes to
    // CEngineFunction::Create. The client is made whatever status Run returns, and the test checks
    // that status.
    NTSTATUS Start()
    {
        CEngineFunction::s_graph = m_graph.get();
        CEngineFunction::s_engines = {m_render, m_capture};
        m_factory = std::make_unique<testseam::ScopedFunctionFactory>(CEngineFunction::Create);
        m_session = std::make_unique<usbaudio_sim::Session>(fx::Uac1Headset());
        NTSTATUS status = m_session->Run();
        m_client = std::make_unique<sim::ks::Client>();
        return status;
    }

    // Expects exactly one interface of the category. With none it returns nullptr instead of
    // indexing an empty list.
    HANDLE OpenFilter(const GUID &category)
    {
        std::vector<std::u16string> links = sim::ks::Client::Enumerate(category);
        EXPECT_EQ(links.size(), 1u);
        return links.empty() ? nullptr : m_client->Open(links[0]);
    }

    // TearDown resets these members explicitly in dependency order instead of relying on reverse
    // declaration order.
    std::unique_ptr<TopologyGraph> m_graph = std::make_unique<TopologyGraph>();
    TestUsbEngine *m_render = nullptr;
    TestUsbEngine *m_capture = nullptr;
    std::unique_ptr<testseam::ScopedFunctionFactory> m_factory;
    std::unique_ptr<usbaudio_sim::Session> m_session;
    std::unique_ptr<sim::ks::Client> m_client;
};

TEST_F(WaveFilterTest, BothWaveFiltersArriveConnectedToTheTopology)
{
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    // The start registers three subdevices: the two wave filters below and the topology filter,
    // which the connections name Ardelvane.
    std::vector<std::u16string> subdevices = host::portcls::Subdevices(m_session->Fdo());
    EXPECT_EQ(subdevices.size(), 3u);
    EXPECT_NE(std::find(subdevices.begin(), subdevices.end(), u"SPKOut00Wave"), subdevices.end());
    EXPECT_NE(std::find(subdevices.begin(), subdevices.end(), u"MicIn00Wave"), subdevices.end());
    EXPECT_EQ(sim::ks::Client::Enumerate(KSCATEGORY_RENDER).size(), 1u);
    EXPECT_EQ(sim::ks::Client::Enumerate(KSCATEGORY_CAPTURE).size(), 1u);

    // Render: wave pin 1 to the topology pin of the streaming input terminal (1); capture: from
    // the topology pin of the streaming output terminal (15) to wave pin 1.
    std::vector<std::string> connections;
    // Each connection is flattened to "from:pin -> to:pin", so the whole list compares with one
    // expectation in registration order.
    for (const host::portcls::PhysicalConnection &c : host::portcls::PhysicalConnections(m_session->Fdo())) {
        connections.push_back(std::string(c.fromSubdevice.begin(), c.fromSubdevice.end()) + ":" +
                              std::to_string(c.fromPin) + " -> " +
                              std::string(c.toSubdevice.begin(), c.toSubdevice.end()) + ":" +
                              std::to_string(c.toPin));
    }
    EXPECT_EQ(connections, (std::vector<std::string>{"SPKOut00Wave:1 -> Ardelvane:1", "Ardelvane:0 -> MicIn00Wave:1"}));

    // Removal leaves no block of the wave miniports.
    m_client.reset();
    // Removal alone, with no fixture teardown, must free every wave miniport block.
    m_session->Remove();
    EXPECT_EQ(host::pool::StatsOf(WAVE_POOL_TAG).liveBlocks, 0u);
}

TEST_F(WaveFilterTest, APinOpensStepsToPauseAndBackAndIsTheFiltersOnly)
{
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    HANDLE filter = OpenFilter(KSCATEGORY_RENDER);
    ASSERT_NE(filter, nullptr);

    // The answer is a KSMULTIPLE_ITEM header followed by Count GUIDs. The size check before the
    // casts guarantees that at least one GUID lies after the header.
    sim::ks::Answer modes = m_client->Modes(filter, 0);
    ASSERT_EQ(modes.status, STATUS_SUCCESS);
    ASSERT_GE(modes.bytes, sizeof(KSMULTIPLE_ITEM) + sizeof(GUID));
    const KSMULTIPLE_ITEM *list = reinterpret_cast<const KSMULTIPLE_ITEM *>(modes.value.data());
    EXPECT_EQ(list->Count, 1u);
    // list + 1 points just past the header, where the first mode GUID lies.
    EXPECT_TRUE(IsEqualGUID(*reinterpret_cast<const GUID *>(list + 1), AUDIO_SIGNALPROCESSINGMODE_RAW));

    NTSTATUS status = STATUS_UNSUCCESSFUL;
    // As the engine opens a pin: the 88-byte format with the RAW mode attached.
    const sim::ks::Bytes connect = sim::ks::PinConnect(
        0, sim::ks::WithModeAttribute(sim::ks::WaveFormat(2, 16, 48000), AUDIO_SIGNALPROCESSINGMODE_RAW));
    HANDLE pin = m_client->CreatePin(filter, connect, GENERIC_WRITE, &status);
    ASSERT_EQ(status, STATUS_SUCCESS);
    ASSERT_NE(pin, nullptr);
    // Moving to PAUSE must not call into the render engine, so its call log stays empty.
    EXPECT_EQ(m_client->SetState(pin, KSSTATE_PAUSE), STATUS_SUCCESS);
    EXPECT_TRUE(m_render->calls.empty());
    EXPECT_EQ(m_client->SetState(pin, KSSTATE_STOP), STATUS_SUCCESS);

    // A second pin is refused by the pin's instance count; after the first closes, one opens.
    HANDLE second = m_client->CreatePin(filter, connect, GENERIC_WRITE, &status);
    // A refused creation returns a null handle and reports its status through the out parameter.
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(m_client->Close(pin), STATUS_SUCCESS);
    second = m_client->CreatePin(filter, connect, GENERIC_WRITE, &status);
    ASSERT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(m_client->Close(second), STATUS_SUCCESS);
    EXPECT_EQ(m_client->Close(filter), STATUS_SUCCESS);
}

} // namespace

// The capture engine runs stereo only at 44100 Hz, so its filter proposes nothing for 48000 Hz stereo.
TEST_F(WaveFilterTest, TheToolListsEachWaveFilterWithItsRangesAndTheStereoIntersection)
{
    // The stereo 48000 Hz intersection needs a stereo 48000 Hz format. The render engine has one,
    // so it yields mask 0x3 (front left and front right). The capture engine has stereo only at
    // 44100 Hz, so the intersection fails with STATUS_NO_MATCH.
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    EXPECT_EQ(usbaudio_sim::DescribeWaveFilters(),
              "  render filter SPKOut00Wave\n"
              "    range: PCM, up to 2 channels, 16-16 bits, 44100-48000 Hz\n"
              "    48000 Hz, 16 bits, stereo: PCM, 2 channels, 48000 Hz, 16 bits (16 valid), mask 0x3\n"
              "  capture filter MicIn00Wave\n"
              "    range: PCM, up to 2 channels, 16-16 bits, 44100-48000 Hz\n"
              "    48000 Hz, 16 bits, stereo: STATUS_NO_MATCH (0xC0000272)\n");
}

// Feeds FormatWaveRanges hand-built answers, each holding one KSDATARANGE_AUDIO behind a
// KSMULTIPLE_ITEM header. Only the count, the range's FormatSize, its flags and the number of
// bytes kept vary.
TEST(WaveFilterView, ARangeListIsReadOnlyAsFarAsItHoldsWholeItems)
{
    KSDATARANGE_AUDIO range = {};
    range.DataRange.FormatSize = sizeof(range);
    range.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    range.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    range.MaximumChannels = 2;
    range.MinimumBitsPerSample = range.MaximumBitsPerSample = 16;
    range.MinimumSampleFrequency = range.MaximumSampleFrequency = 48000;
    auto answerOf = [&](ULONG count, ULONG formatSize, ULONG flags, size_t keep) {
        KSDATARANGE_AUDIO r = range;
        r.DataRange.FormatSize = formatSize;
        r.DataRange.Flags = flags;
        // The header's Size always covers exactly one range, whatever Count claims, so a Count of
        // 3 describes more ranges than are present.
        KSMULTIPLE_ITEM header = {ULONG(sizeof(header) + sizeof(r)), count};
        sim::ks::Answer answer;
        answer.status = STATUS_SUCCESS;
        answer.value.resize(sizeof(header) + sizeof(r));
        memcpy(answer.value.data(), &header, sizeof(header));
        memcpy(answer.value.data() + sizeof(header), &r, sizeof(r));
        // Truncating to keep bytes cuts the answer short. With keep 4, fewer bytes remain than the
        // KSMULTIPLE_ITEM header needs, so even the header is incomplete.
        answer.value.resize(std::min(keep, answer.value.size()));
        answer.bytes = ULONG(answer.value.size());
        return answer;
    };
    const std::string whole = "    range: PCM, up to 2 channels, 16-16 bits, 48000-48000 Hz\n";
    const struct {
        const char *name;
        sim::ks::Answer answer;
        std::string text;
    } cases[] = {
        {"one whole range", answerOf(1, sizeof(range), 0, 1000), whole},
        {"header cut", answerOf(1, sizeof(range), 0, 4), "    data ranges: answer too short\n"},
        {"a count beyond the answer", answerOf(3, sizeof(range), 0, 1000), whole + "    data ranges: cut short\n"},
        {"a range larger than the answer", answerOf(1, 4096, 0, 1000), "    data ranges: a range of a bad size\n"},
        {"a range smaller than its header", answerOf(1, 8, 0, 1000), "    data ranges: a range of a bad size\n"},
        {"an attribute list that is missing", answerOf(1, sizeof(range), KSDATARANGE_ATTRIBUTES, 1000),
         whole + "    data ranges: attribute list cut short\n"},
    };
    // A range of FormatSize 8 is smaller than its own KSDATAFORMAT header, and 4096 exceeds the
    // answer. KSDATARANGE_ATTRIBUTES promises an attribute list that the answer does not contain.
    for (const auto &c : cases) {
        EXPECT_EQ(usbaudio_sim::FormatWaveRanges(c.answer), c.text) << c.name;
    }
}
