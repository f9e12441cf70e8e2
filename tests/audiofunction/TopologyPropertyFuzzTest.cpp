//
// Mutated property requests straight to the topology filter's handlers, on a graph with a node
// of every kind that has a table: every request must get a clear answer, nothing may be read or
// written outside the exact-size instance and value buffers (the sanitizer sees those), and a
// well-formed request still answers afterwards. The run is seeded and bounded; a longer one
// can be started by hand with TOPOLOGY_FUZZ_SEED and TOPOLOGY_FUZZ_STEPS.
//
#include "TopologyFixture.h"

#include "support/HandlerEntity.h"

#include "ks/TopologyGuids.h"
#include "ks/TopologyHandlers.h"
#include "model/EntityKind.h"
#include "model/TerminalCategory.h"

#include <ksmedia.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

class TopologyPropertyFuzzTest : public TopologyFixture
{
protected:
    // Input 1 -> one node of each kind in a chain -> a two-source selector (with input 3) ->
    // output 2, which has two jacks.
    void BuildGraph()
    {
        const ULONG kinds[] = {EntityKindMute,       EntityKindVolume,    EntityKindSelector,  EntityKindAgc,
                               EntityKindLoudness,   EntityKindGainPad,   EntityKindBass,      EntityKindMid,
                               EntityKindTreble,     EntityKindOutputType, EntityKindKind15,   EntityKindMicBoost,
                               EntityKindKind17,     EntityKindVendorSwitch, EntityKindKind19, EntityKindParamNode,
                               EntityKindSoftSwitch, EntityKindDspSwitch, EntityKindNodeEnable};
        auto *input = m_Graph->Adopt(new HandlerEntity(1, EntityKindInputTerminal));
        input->Category = TerminalCategoryStream;
        auto *line = m_Graph->Adopt(new HandlerEntity(3, EntityKindInputTerminal));
        line->Category = TerminalCategoryLine;
        ULONG source = 1;
        ULONG id = 10;
        for (ULONG kind : kinds) {
            HandlerEntity *node = m_Graph->Adopt(new HandlerEntity(id, kind, {source}));
            node->Values = {1, 2, 3};
            node->Params = {5, 6};
            node->Current = kind == EntityKindDspSwitch ? 2 : 1;
            m_Nodes.push_back(node);
            source = id++;
        }
        m_Nodes.push_back(m_Graph->Adopt(new HandlerEntity(id, EntityKindSelector, {source, 3})));
        auto *output = m_Graph->Adopt(new HandlerEntity(2, EntityKindOutputTerminal, {id}));
        output->Category = TerminalCategorySpeaker;
        output->Jacks = {{0x3, 0xFF, 1, 2, 0, 0, 0, 1, 1}, {0x4, 0xFF00, 1, 2, 0, 0, 1, 0, 0}};
    }

    std::vector<HandlerEntity *> m_Nodes;
};

// Every item of the filter's and the nodes' tables.
std::vector<const PCPROPERTY_ITEM *> TableItems(const PCFILTER_DESCRIPTOR &filter)
{
    std::vector<const PCPROPERTY_ITEM *> items;
    auto add = [&items](const PCAUTOMATION_TABLE *table) {
        for (ULONG i = 0; table && i < table->PropertyCount; i++) {
            items.push_back(&table->Properties[i]);
        }
    };
    add(filter.AutomationTable);
    for (ULONG node = 0; node < filter.NodeCount; node++) {
        add(filter.Nodes[node].AutomationTable);
    }
    return items;
}

bool IsClearAnswer(NTSTATUS status)
{
    switch (status) {
    case STATUS_SUCCESS:
    case STATUS_BUFFER_OVERFLOW:
    case STATUS_BUFFER_TOO_SMALL:
    case STATUS_INVALID_PARAMETER:
    case STATUS_INVALID_DEVICE_REQUEST:
    case STATUS_UNSUCCESSFUL:
    case STATUS_INSUFFICIENT_RESOURCES:
        return true;
    default:
        return false;
    }
}

TEST_F(TopologyPropertyFuzzTest, MutatedRequestsGetClearAnswersWithinTheirBuffers)
{
    BuildGraph();
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    const PCFILTER_DESCRIPTOR &filter = Filter();
    const std::vector<const PCPROPERTY_ITEM *> items = TableItems(filter);
    ASSERT_FALSE(items.empty());

    const uint32_t seed =
        getenv("TOPOLOGY_FUZZ_SEED") ? uint32_t(strtoul(getenv("TOPOLOGY_FUZZ_SEED"), nullptr, 0)) : 0x70B0102;
    const int steps = getenv("TOPOLOGY_FUZZ_STEPS") ? atoi(getenv("TOPOLOGY_FUZZ_STEPS")) : 20000;
    std::mt19937 random(seed);
    auto pick = [&random](size_t count) { return size_t(random() % count); };

    const GUID *sets[] = {&KSPROPSETID_Audio,       &KSPROPSETID_Jack,      &KSPROPSETID_DriverPrivate,
                          &KSPROPSETID_PinFeatureRecord, &KSPROPSETID_NodeClass, &KSPROPSETID_OutputType,
                          &KSPROPSETID_EffectNode,  &KSPROPSETID_NodeEnable, &KSPROPSETID_ParamNode,
                          &NODENAME_Kind15,         &NODENAME_VendorSwitch, &GUID_NULL};
    const ULONG extremes[] = {0, 1, 2, 3, 4, 7, 0x40000000, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFE, 0xFFFFFFFF};
    // The sizes the answers need, so that each is tried exactly, one short and one over.
    const ULONG needed[] = {4, 8, 12, 16, 20, 24, 32, 36, 40, 56, 64, 72, 80, 88, 92};
    const ULONG nodeCount = filter.NodeCount;
    const ULONG pinCount = filter.PinCount;

    for (int step = 0; step < steps && !HasFailure(); step++) {
        SCOPED_TRACE("seed " + std::to_string(seed) + " step " + std::to_string(step));

        // The item, with its set or id mutated now and then; the handler stays the item's.
        PCPROPERTY_ITEM item = *items[pick(items.size())];
        switch (pick(6)) {
        case 0:
            item.Set = sets[pick(SIZEOF_ARRAY(sets))];
            break;
        case 1:
            item.Id += ULONG(pick(5)) - 2;
            break;
        case 2:
            item.Id = extremes[pick(SIZEOF_ARRAY(extremes))];
            break;
        default:
            break;
        }
        ULONG verb = ULONG(pick(8)) << 0;   // every combination of GET, SET and BASICSUPPORT
        verb = (verb & 1 ? KSPROPERTY_TYPE_GET : 0) | (verb & 2 ? KSPROPERTY_TYPE_SET : 0) |
               (verb & 4 ? KSPROPERTY_TYPE_BASICSUPPORT : 0);
        ULONG nodeChoices[] = {ULONG(pick(nodeCount)), ULONG(pick(nodeCount)), ULONG(pick(nodeCount)), nodeCount,
                               0xFFFFFFFF, ULONG(random())};
        ULONG node = nodeChoices[pick(SIZEOF_ARRAY(nodeChoices))];

        // The instance: up to 64 bytes of channels, pin ids, indices, counts and values.
        Bytes instance(pick(65));
        for (size_t offset = 0; offset < instance.size(); offset += sizeof(ULONG)) {
            ULONG choices[] = {extremes[pick(SIZEOF_ARRAY(extremes))], ULONG(pick(pinCount + 1)), ULONG(random())};
            ULONG value = choices[pick(SIZEOF_ARRAY(choices))];
            memcpy(instance.data() + offset, &value, std::min(sizeof(ULONG), instance.size() - offset));
        }
        // A well-formed parameter set now and then: {index, count, count values}.
        if (pick(4) == 0) {
            ULONG count = ULONG(pick(3));
            Bytes header(8 + 4 * count, 0);
            ULONG index = ULONG(pick(3));
            memcpy(header.data(), &index, 4);
            memcpy(header.data() + 4, &count, 4);
            instance = header;
        }

        ULONG valueSize;
        switch (pick(3)) {
        case 0:
            valueSize = ULONG(pick(257));
            break;
        default:
            valueSize = needed[pick(SIZEOF_ARRAY(needed))] + ULONG(pick(3)) - 1;
            break;
        }
        Bytes value(valueSize);
        for (size_t offset = 0; offset < value.size(); offset += sizeof(ULONG)) {
            ULONG v = extremes[pick(SIZEOF_ARRAY(extremes))];
            memcpy(value.data() + offset, &v, std::min(sizeof(ULONG), value.size() - offset));
        }

        auto result = m_Harness->CallProperty(&item, verb, node, instance, value);
        std::string request = "verb " + std::to_string(verb) + " id " + std::to_string(item.Id) + " node " +
                              std::to_string(node) + " instance " + std::to_string(instance.size()) + " value " +
                              std::to_string(valueSize);
        EXPECT_TRUE(IsClearAnswer(result.status)) << std::hex << result.status << " " << request;
        if (result.status == STATUS_SUCCESS) {
            EXPECT_LE(result.valueSize, valueSize) << request;
        }
        if (result.status == STATUS_BUFFER_OVERFLOW) {
            EXPECT_GT(result.valueSize, valueSize) << request;
        }
        bool oneVerb = verb == KSPROPERTY_TYPE_GET || verb == KSPROPERTY_TYPE_SET ||
                       verb == KSPROPERTY_TYPE_BASICSUPPORT;
        if (!oneVerb) {
            EXPECT_NE(result.status, STATUS_SUCCESS) << request;
        }
        if (step % 1000 == 0) {
            for (HandlerEntity *entity : m_Nodes) {
                entity->Calls.clear();
            }
        }
    }
    EXPECT_EQ(host::pool::StatsOf(host::pool::Tag("Temp")).liveBlocks, 0u);

    // A well-formed request still answers: the volume (node of entity 11) and the jacks.
    HandlerEntity *volume = m_Nodes[1];
    volume->Levels = {-(7 << 16), 0};
    PTOPOLOGY_NODE_ENTRY entry = Miniport()->FindNodeByEntityId(volume->GetId());
    ASSERT_NE(entry, nullptr);
    PCPROPERTY_ITEM level = {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, 0, LevelHandler};
    Bytes channel(8, 0);
    auto result = m_Harness->CallProperty(&level, KSPROPERTY_TYPE_GET, entry->NodeIndex, channel, Bytes(4));
    ASSERT_EQ(result.status, STATUS_SUCCESS);
    LONG answer;
    memcpy(&answer, result.value.data(), 4);
    EXPECT_EQ(answer, -(7 << 16));

    ULONG outputPin = 2;
    ASSERT_EQ(Miniport()->ResolveTerminal(&outputPin), STATUS_SUCCESS);
    PCPROPERTY_ITEM jacks = {&KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION2, 0, JackHandler};
    Bytes pin(4);
    memcpy(pin.data(), &outputPin, 4);
    result = m_Harness->CallProperty(&jacks, KSPROPERTY_TYPE_GET, 0xFFFFFFFF, pin, Bytes(24));
    ASSERT_EQ(result.status, STATUS_SUCCESS);
    const ULONG expected[] = {24, 2, 0, 1, 0, 0};
    EXPECT_EQ(memcmp(result.value.data(), expected, sizeof(expected)), 0);
}

} // namespace
