//
// The unit base: its descriptor check, its id, kind and sources, the building of its nodes and
// their chaining.
//
#include "UnitFixture.h"

#include <usbaudio.h>

namespace unit_test {
namespace {

using Kind = NodeSpec::Kind;

// Fixture for the unit base tests; units built through Scripted, or pushed into m_units by a test,
// are released in TearDown before the base fixture's own teardown runs.
class UnitBaseTest : public UnitTest {
protected:
    // Builds a scripted unit; the fixture releases it at the end.
    CScriptedUnit *Scripted(const std::vector<UCHAR> &descriptor, std::vector<NodeSpec> nodes,
                            NTSTATUS expected = STATUS_SUCCESS)
    {
        CScriptedUnit *unit = nullptr;
        // Byte 2 of the descriptor is its subtype, so the unit's class subtype matches the
        // descriptor and the subtype check passes; the unit's id starts at 0 until the descriptor
        // supplies one.
        EXPECT_EQ(Build(&unit, descriptor, 0u, descriptor[2], std::move(nodes)), expected);
        // Kept whatever the status, because failing cases still hand back a unit that the tests
        // inspect and that must be released.
        m_units.push_back(unit);
        return unit;
    }

    void TearDown() override
    {
        // Each unit drops its reference here, ahead of UnitTest::TearDown, so the device and
        // function are torn down only after every unit.
        for (CScriptedUnit *unit : m_units) {
            unit->Release();
        }
        m_units.clear();
        UnitTest::TearDown();
    }

    std::vector<CScriptedUnit *> m_units;
};

TEST_F(UnitBaseTest, TheUnitTakesIdKindAndSourcesFromItsDescriptor)
{
    struct Case {
        const char *name;
        std::vector<UCHAR> descriptor;
        // node is the kind of the single scripted node; unitKind and nodeKind are the values the
        // unit and that node must report after InitFromDescriptor.
        NodeSpec::Kind node;
        ULONG unitKind, nodeKind;
        std::vector<ULONG> sources;
    } const cases[] = {
        {"feature unit", FeatureUnit(9, 4), Kind::Mute, 6, EntityKindMute, {4}},
        {"output terminal", OutputTerminal(12, 0x0302, 9), Kind::OutputTerminal, 3, EntityKindOutputTerminal, {9}},
        {"input terminal", InputTerminal(1, 0x0201), Kind::InputTerminal, 2, EntityKindInputTerminal, {}},
        // The two numberings cross: a mixer unit is kind 4 and its node kind 5, a selector unit
        // kind 5 and its node kind 4.
        {"mixer", MixerUnit(7, {5, 6}), Kind::Mixer, 4, EntityKindMixer, {5, 6}},
        {"selector", SelectorUnit(8, {5, 6, 7}), Kind::Selector, 5, EntityKindSelector, {5, 6, 7}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Built with id 3 and the descriptor's subtype; before the descriptor is read, GetId
        // reports that constructor id and the kind is still UacUnitKindNone.
        CScriptedUnit *unit = NewUnit<CScriptedUnit>(ULONG(3), c.descriptor[2], std::vector<NodeSpec>{{c.node, 2}});
        m_units.push_back(unit);
        EXPECT_EQ(unit->GetId(), 3u);
        EXPECT_EQ(unit->GetKind(), ULONG(UacUnitKindNone));

        // After init, id and entity id both come from byte 3, and the expected unit kinds 2 to 6
        // are the subtype codes of these descriptors.
        ASSERT_EQ(unit->InitFromDescriptor(PVOID(c.descriptor.data()), Owner(), &Function()), STATUS_SUCCESS);
        EXPECT_EQ(unit->GetId(), c.descriptor[3]);
        EXPECT_EQ(unit->GetEntityId(), c.descriptor[3]);
        EXPECT_EQ(unit->GetKind(), c.unitKind);
        // Sources come from the descriptor: byte 4 of a feature unit, byte 7 of an output
        // terminal, the listed ids of a mixer or selector, and none for an input terminal.
        EXPECT_EQ(View(unit).sources, c.sources);
        ASSERT_EQ(Nodes(unit).size(), 1u);
        EXPECT_EQ(Nodes(unit)[0].kind, c.nodeKind);
    }
}

TEST_F(UnitBaseTest, NodesAreChainedByKind)
{
    // Expected nodes, given the id of the first.
    using Views = std::function<std::vector<NodeView>(ULONG n)>;
    // expected is a function of the first node's id, because ids continue from however many
    // entities the function already holds.
    struct Case {
        const char *name;
        std::vector<UCHAR> descriptor;
        std::vector<NodeSpec> nodes;
        Views expected;
    } const cases[] = {
        {"mute then volume", FeatureUnit(2, 1), {{Kind::Mute}, {Kind::Volume}},
         [](ULONG n) { return std::vector<NodeView>{{n, EntityKindMute, {0}}, {n + 1, EntityKindVolume, {n}}}; }},
        {"two output types and their output-type node", OutputTerminal(3, 0x0301, 2),
         {{Kind::OutputTerminal}, {Kind::OutputTerminal}, {Kind::OutputType}},
         [](ULONG n) {
             // Both output terminals and the output-type node take n as their source: an output
             // terminal never becomes the source of the node after it.
             return std::vector<NodeView>{{n, EntityKindOutputTerminal, {0}},
                                          {n + 1, EntityKindOutputTerminal, {n}},
                                          {n + 2, EntityKindOutputType, {n}}};
         }},
        {"an output terminal does not feed the next node", FeatureUnit(2, 1),
         {{Kind::Mute}, {Kind::OutputTerminal}, {Kind::Volume}},
         [](ULONG n) {
             return std::vector<NodeView>{{n, EntityKindMute, {0}}, {n + 1, EntityKindOutputTerminal, {n}},
                                          {n + 2, EntityKindVolume, {n}}};
         }},
        {"selectors, mixers, input terminals and clocks keep their sources", FeatureUnit(2, 1),
         {{Kind::Mute}, {Kind::Selector, 2}, {Kind::Mixer, 2}, {Kind::InputTerminal}, {Kind::Clock}, {Kind::Volume}},
         [](ULONG n) {
             // Selectors and mixers keep their placeholder zeros and input terminals and clocks
             // have no sources, yet each still becomes the source of the next node, so the volume
             // takes the clock's id n + 4.
             return std::vector<NodeView>{{n, EntityKindMute, {0}},           {n + 1, EntityKindSelector, {0, 0}},
                                          {n + 2, EntityKindMixer, {0, 0}},   {n + 3, EntityKindInputTerminal, {}},
                                          {n + 4, EntityKindClock, {}},       {n + 5, EntityKindVolume, {n + 4}}};
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // On a fresh function first is 0, so for "mute then volume" the mute gets id 0 with source
        // {0} and the volume id 1 with source {0}.
        ULONG first = Function().GetEntityCount();
        CScriptedUnit *unit = Scripted(c.descriptor, c.nodes);
        std::vector<NodeView> expected = c.expected(first);
        EXPECT_EQ(Nodes(unit), expected);

        // The nodes joined the function's entity list, the unit did not.
        std::vector<ULONG> ids = EntityIds(&Function());
        // The list grows by the node count alone; the unit itself is never added as an entity.
        ASSERT_EQ(ids.size(), first + expected.size());
        for (size_t i = 0; i < expected.size(); i++) {
            EXPECT_EQ(ids[first + i], expected[i].id);
        }

        ULONG output = 0;
        // In every case the output node is the last node built, whatever its kind.
        EXPECT_EQ(unit->GetOutputNodeId(&output), STATUS_SUCCESS);
        EXPECT_EQ(output, expected.back().id);
        ULONG changed = 0;
        // With more than one node, OnControlChange answers STATUS_UNSUCCESSFUL even for mute;
        // compare the single-node test below.
        EXPECT_EQ(unit->OnControlChange(UAC_CONTROL_MUTE, 0, &changed), STATUS_UNSUCCESSFUL);
    }
}

TEST_F(UnitBaseTest, AUnitWithoutNodesHasNoOutputAndTakesNoSources)
{
    CScriptedUnit *unit = Scripted(FeatureUnit(2, 1), {});
    // Preset to 77 so the test can see that the failing call leaves its out parameter untouched.
    ULONG id = 77;
    EXPECT_EQ(unit->GetOutputNodeId(&id), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(id, 77u);
    const ULONG sources[] = {5};
    EXPECT_EQ(unit->SetInputSources(1, sources), STATUS_UNSUCCESSFUL);
    // ChainNodes on an empty node list must return without effect.
    unit->ChainNodes();
    ULONG count = 9;
    EXPECT_EQ(unit->GetNodeCount(&count), STATUS_SUCCESS);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(unit->OnControlChange(UAC_CONTROL_MUTE, 0, &id), STATUS_UNSUCCESSFUL);
    // This is the only unit built in the test, so the function's list stays empty: no nodes, and
    // no entry for the unit.
    EXPECT_EQ(Function().GetEntityCount(), 0u);
}

TEST_F(UnitBaseTest, TheFirstNodeTakesTheSourcesItsKindHas)
{
    // The candidate source ids; count decides how many of them the first node is offered.
    const ULONG ids[] = {5, 6, 7};
    struct Case {
        const char *name;
        NodeSpec first;
        ULONG count;
        std::vector<ULONG> sources;
    } const cases[] = {
        {"mute: the first id", {Kind::Mute}, 3, {5}},
        {"selector: every id", {Kind::Selector, 3}, 3, {5, 6, 7}},
        {"selector with another input count: none", {Kind::Selector, 3}, 2, {0, 0, 0}},
        {"mixer: every id", {Kind::Mixer, 2}, 2, {5, 6}},
        {"input terminal: none", {Kind::InputTerminal}, 1, {}},
        {"clock: none", {Kind::Clock}, 1, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CScriptedUnit *unit = Scripted(FeatureUnit(2, 1), {c.first, {Kind::Volume}});
        // A mute takes only ids[0]; a selector or mixer takes all of them only when count equals
        // its input count, otherwise it keeps its placeholder zeros; input terminals and clocks
        // take none.
        EXPECT_EQ(unit->SetInputSources(c.count, ids), STATUS_SUCCESS);
        EXPECT_EQ(Nodes(unit)[0].sources, c.sources);
        // A null id array is refused whatever the count.
        EXPECT_EQ(unit->SetInputSources(c.count, nullptr), STATUS_UNSUCCESSFUL);
    }
}

TEST_F(UnitBaseTest, ASingleNodeAnswersControlChangesAndNodesAreReachedByIndex)
{
    CScriptedUnit *unit = Scripted(FeatureUnit(2, 1), {{Kind::Volume}});
    ULONG id = 0;
    // With a single node, a control change reports that node's id.
    EXPECT_EQ(unit->OnControlChange(UAC_CONTROL_VOLUME, 1, &id), STATUS_SUCCESS);
    EXPECT_EQ(id, Nodes(unit)[0].id);
    EXPECT_EQ(unit->OnControlChange(UAC_CONTROL_VOLUME, 1, nullptr), STATUS_UNSUCCESSFUL);

    // A non-null sentinel, so the test can see GetNode clear the out pointer when index 1 is out
    // of range for a one-node unit.
    ITopoEntity *node = reinterpret_cast<ITopoEntity *>(0x1);
    EXPECT_EQ(unit->GetNode(1, &node), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(node, nullptr);
    EXPECT_EQ(unit->GetNode(0, nullptr), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(unit->GetNodeCount(nullptr), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(unit->GetOutputNodeId(nullptr), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(unit->AddNode(nullptr), STATUS_INVALID_PARAMETER);
}

TEST_F(UnitBaseTest, NodeIdsContinueTheEntityListAndAdvanceOnlyForNodesAdded)
{
    // The first unit's nodes take ids 0 and 1.
    CScriptedUnit *first = Scripted(FeatureUnit(2, 1), {{Kind::Mute}, {Kind::Volume}});
    EXPECT_EQ(Nodes(first)[1].id, 1u);

    // The mute node cannot be allocated: skipped, and the volume node takes its id.
    host::pool::FailNthOfTag(UAC1_OBJECT_TAG, 1);
    // FailNthOfTag arms the first allocation under UAC1_OBJECT_TAG, which is the mute node; not
    // being required, it is skipped, and the volume takes the next free id, 2.
    CScriptedUnit *second = Scripted(FeatureUnit(5, 4), {{Kind::Mute}, {Kind::Volume}});
    ASSERT_EQ(Nodes(second).size(), 1u);
    EXPECT_EQ(Nodes(second)[0].id, 2u);
    EXPECT_EQ(Nodes(second)[0].kind, ULONG(EntityKindVolume));

    // A required node that cannot be allocated fails the unit.
    host::pool::FailNthOfTag(UAC1_OBJECT_TAG, 1);
    // The fourth NodeSpec field marks the mute as required, so its failed allocation ends the
    // build with STATUS_INSUFFICIENT_RESOURCES.
    Scripted(FeatureUnit(6, 5), {{Kind::Mute, 1, STATUS_SUCCESS, true}, {Kind::Volume}},
             STATUS_INSUFFICIENT_RESOURCES);
    // The failed unit added nothing, and its volume node was never built, so the list still holds
    // ids 0, 1 and 2.
    EXPECT_EQ(EntityIds(&Function()), (std::vector<ULONG>{0, 1, 2}));
}

TEST_F(UnitBaseTest, TheFirstFailingBindAddEntityOrAddNodeEndsTheBuild)
{
    const ULONG kListNodes = host::pool::Tag("Lis\0");
    struct Case {
        const char *name;
        NTSTATUS bindStatus;
        // Which allocation under kListNodes to fail: the first is taken by the function's
        // AddEntity, the second by the unit's AddNode.
        ULONG failListNode;         // 0: none
        NTSTATUS status;
        ULONG entitiesAdded, nodesKept;
    } const cases[] = {
        {"bind", STATUS_DATA_ERROR, 0, STATUS_DATA_ERROR, 0, 0},
        {"AddEntity", STATUS_SUCCESS, 1, STATUS_INSUFFICIENT_RESOURCES, 0, 0},
        // The node the unit could not keep leaves the function's list again.
        {"AddNode", STATUS_SUCCESS, 2, STATUS_UNSUCCESSFUL, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ULONG entities = Function().GetEntityCount();
        // Baseline of every object allocation made so far, used to show below that only the mute
        // node was created.
        uint64_t made = host::pool::StatsOf(UAC1_OBJECT_TAG).totalBlocks;
        if (c.failListNode) {
            host::pool::FailNthOfTag(kListNodes, c.failListNode);
        }
        // For the "bind" case, the mute spec's bindStatus is returned by its bind, and that status
        // becomes the unit's result.
        CScriptedUnit *unit = Scripted(FeatureUnit(2, 1), {{Kind::Mute, 1, c.bindStatus}, {Kind::Volume}}, c.status);
        // Disarms any failure left over, so it cannot carry into the next case.
        host::pool::ClearFailures();

        // The volume node was never made.
        EXPECT_EQ(host::pool::StatsOf(UAC1_OBJECT_TAG).totalBlocks, made + 1);
        EXPECT_EQ(Function().GetEntityCount(), entities + c.entitiesAdded);
        ULONG count = 9;
        EXPECT_EQ(unit->GetNodeCount(&count), STATUS_SUCCESS);
        // In all three cases the unit keeps no nodes, but still answers GetNodeCount successfully
        // with zero.
        EXPECT_EQ(count, c.nodesKept);
    }
}

TEST_F(UnitBaseTest, TheContractRefusesWhatTheClassCannotReadWithNothingAllocated)
{
    std::vector<UCHAR> feature = FeatureUnit(2, 1);
    std::vector<UCHAR> otherType = feature;
    // Byte 1 is the descriptor type; replacing it with the endpoint type must be refused.
    otherType[1] = USB_AUDIO_CS_ENDPOINT;
    std::vector<UCHAR> selector = SelectorUnit(8, {5, 6, 7});
    std::vector<UCHAR> selectorShort = selector;
    selectorShort[0] = UCHAR(5 + 2);    // room for two of the three sources announced
    std::vector<UCHAR> mixer = MixerUnit(7, {5, 6});
    std::vector<UCHAR> mixerShort = mixer;
    mixerShort[0] = UCHAR(5 + 1);       // room for one of the two sources
    // Six bytes that stop after the control-size byte, leaving no room for any control bitmap.
    std::vector<UCHAR> featureShort = Descriptor(USB_AUDIO_AC_FEATURE_UNIT, {2, 1, 1});
    // Length 2, so not even the subtype byte is present.
    std::vector<UCHAR> twoBytes{2, USB_AUDIO_CS_INTERFACE};
    // Four bytes ending at the id, before the selector's pin-count byte.
    std::vector<UCHAR> pinCountMissing = Descriptor(USB_AUDIO_AC_SELECTOR_UNIT, {8});

    struct Case {
        const char *name;
        const std::vector<UCHAR> *descriptor;   // null: none given
        UCHAR subtype;                          // of the unit class
        bool owner, function;
    } const cases[] = {
        {"no descriptor", nullptr, USB_AUDIO_AC_FEATURE_UNIT, true, true},
        {"no owner", &feature, USB_AUDIO_AC_FEATURE_UNIT, false, true},
        {"no audio function", &feature, USB_AUDIO_AC_FEATURE_UNIT, true, false},
        {"another descriptor type", &otherType, USB_AUDIO_AC_FEATURE_UNIT, true, true},
        {"another subtype", &feature, USB_AUDIO_AC_SELECTOR_UNIT, true, true},
        {"shorter than 3 bytes", &twoBytes, USB_AUDIO_AC_FEATURE_UNIT, true, true},
        {"feature unit short of its fixed part", &featureShort, USB_AUDIO_AC_FEATURE_UNIT, true, true},
        {"selector without its pin count", &pinCountMissing, USB_AUDIO_AC_SELECTOR_UNIT, true, true},
        {"selector short of its sources", &selectorShort, USB_AUDIO_AC_SELECTOR_UNIT, true, true},
        {"mixer short of its sources", &mixerShort, USB_AUDIO_AC_MIXER_UNIT, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The unit's subtype comes from the case and can differ from the descriptor's, as in
        // "another subtype".
        CScriptedUnit *unit = NewUnit<CScriptedUnit>(0u, c.subtype, std::vector<NodeSpec>{{Kind::Mute}});
        EXPECT_EQ(unit->InitFromDescriptor(c.descriptor ? PVOID(c.descriptor->data()) : nullptr,
                                           c.owner ? Owner() : nullptr, c.function ? &Function() : nullptr),
                  STATUS_INVALID_PARAMETER);
        EXPECT_EQ(LiveBlocks("AUAT"), 0u);
        EXPECT_EQ(LiveBlocks("Topo"), 0u);
        // totalBlocks counts every allocation ever made, not only live ones, so zero shows that no
        // node was even created and then freed.
        EXPECT_EQ(host::pool::StatsOf(UAC1_OBJECT_TAG).totalBlocks, 0u);
        // Released here because these units are not recorded in m_units.
        unit->Release();
    }

    // The full forms of the same descriptors are taken.
    for (const std::vector<UCHAR> *d : {&feature, &selector, &mixer}) {
        // Scripted expects STATUS_SUCCESS, so each full descriptor must pass the same checks.
        Scripted(*d, {});
    }
}

TEST_F(UnitBaseTest, TheMinimumLengthReadsAPinCountOnlyInsideTheUnit)
{
    // Each unit is followed by the first byte of the next descriptor, a large one: a unit that
    // ends at or before its pin-count byte gets the fixed length alone.
    struct Case {
        const char *name;
        UCHAR version;
        std::vector<UCHAR> bytes;
        ULONG minimum;
    } const cases[] = {
        {"selector ending before its pin count", UAC_VERSION_1, {4, 0x24, USB_AUDIO_AC_SELECTOR_UNIT, 8, 0xF0}, 5},
        {"selector ending at its pin count", UAC_VERSION_1, {5, 0x24, USB_AUDIO_AC_SELECTOR_UNIT, 8, 3, 0xF0}, 8},
        {"mixer ending before its pin count", UAC_VERSION_1, {4, 0x24, USB_AUDIO_AC_MIXER_UNIT, 7, 0xF0}, 5},
        {"class 2.0 selector ending before its pin count", UAC_VERSION_2,
         {4, 0x24, USB_AUDIO_AC_SELECTOR_UNIT, 8, 0xF0}, 5},
        {"extension unit ending before its pin count", UAC_VERSION_2,
         {6, 0x24, USB_AUDIO2_AC_EXTENSION_UNIT, 9, 0, 0, 0xF0}, 7},
        {"extension unit ending at its pin count", UAC_VERSION_2,
         {7, 0x24, USB_AUDIO2_AC_EXTENSION_UNIT, 9, 0, 0, 2, 0xF0}, 9},
    };
    // The trailing 0xF0 is read as a pin count only if it lies inside bLength: a selector of
    // length 5 with count 3 gives 5 + 3 = 8, while at length 4 the count byte lies outside and the
    // fixed 5 stands; the class 2.0 extension unit keeps its count at byte 6, giving 7 or 7 + 2 =
    // 9.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(UacDescriptorMinimumLength(c.version, c.bytes.data()), c.minimum);
    }
}

TEST_F(UnitBaseTest, SetDescriptorLeavesNothingBehindWhenAnAllocationFails)
{
    std::vector<UCHAR> feature = FeatureUnit(2, 1);
    // SetDescriptor allocates at least twice under UAC_UNIT_TAG; each pass fails one of the first
    // two allocations.
    for (uint64_t n : {1, 2}) {
        SCOPED_TRACE(n);
        CScriptedUnit *unit = NewUnit<CScriptedUnit>(0u, feature[2], std::vector<NodeSpec>{});
        host::pool::FailNthOfTag(UAC_UNIT_TAG, n);
        EXPECT_EQ(unit->SetDescriptor(PVOID(feature.data()), Owner()), STATUS_INSUFFICIENT_RESOURCES);
        host::pool::ClearFailures();
        EXPECT_EQ(LiveBlocks("AUAT"), 0u);
        ULONG count;
        // After a failed SetDescriptor the unit has no node list, so GetNodeCount fails rather
        // than reporting zero.
        EXPECT_EQ(unit->GetNodeCount(&count), STATUS_UNSUCCESSFUL);
        unit->Release();
    }

    CScriptedUnit *unit = NewUnit<CScriptedUnit>(0u, feature[2], std::vector<NodeSpec>{});
    EXPECT_EQ(unit->SetDescriptor(nullptr, Owner()), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(unit->SetDescriptor(PVOID(feature.data()), nullptr), STATUS_INVALID_PARAMETER);
    // A successful call keeps a copy of the descriptor together with a CSimpleList, both under
    // UAC_UNIT_TAG.
    EXPECT_EQ(unit->SetDescriptor(PVOID(feature.data()), Owner()), STATUS_SUCCESS);
    // Exactly bLength bytes are kept.
    EXPECT_EQ(host::pool::StatsOf(UAC_UNIT_TAG).liveBytes, feature.size() + sizeof(CSimpleList));
    unit->Release();
    // Releasing the unit frees both blocks.
    EXPECT_EQ(LiveBlocks("AUAT"), 0u);
}

} // namespace
} // namespace unit_test
