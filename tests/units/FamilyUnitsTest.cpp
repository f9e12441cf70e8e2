//
// The units of family B and family C devices as a whole: their terminals, the class each
// descriptor gets, and every unit of the two simulated devices built and linked.
//
#include "FamilyUnitFixture.h"

#include "model/EntityKind.h"
#include "model/IBoolControl.h"
#include "model/ILevelControl.h"
#include "model/ITerminal.h"
#include "model/TerminalCategory.h"
#include "usb/units/FamilyBFeatureUnits.h"
#include "usb/units/FamilyCFeatureUnits.h"
#include "usb/units/FamilyTerminals.h"
#include "usb/units/FamilyUnitChoice.h"
#include "usb/units/Uac1FeatureUnit.h"
#include "usb/units/Uac1MixerUnit.h"
#include "usb/units/Uac1SelectorUnit.h"

#include <usb.h>

namespace unit_test {
namespace {

// Family unit factory: takes a descriptor and a provisional id and returns the unit of the class
// the descriptor's subtype and id choose, or null.
typedef CUacUnit *(*NewFamilyUnitFn)(const UCHAR *, ULONG);
typedef bool (*IsClassFn)(CUacUnit *);

CUacUnit *UnitOf(ITopoEntity *entity)
{
    // Casts through CTopoEntity down to CUacUnit; holds only for entities that are CUacUnit
    // objects, as every unit added by BuildAll is.
    return static_cast<CUacUnit *>(static_cast<CTopoEntity *>(entity));
}

//
// Terminals
//

struct TerminalCase {
    const char *name;
    std::vector<UCHAR> descriptor;
    ULONG nodeKind;
    ULONG category;
    // For the streaming input of family B this is Line while the terminal itself reports Stream.
    ULONG featureCategory;      // the category the node's feature set is asked for
};

template <class TInput, class TOutput, class TTest> void CheckTerminals(TTest &test, const std::vector<TerminalCase> &cases)
{
    for (const TerminalCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared per case so the feature-set and URB checks see only this case's requests.
        test.StandIn().featureSets.clear();
        test.Controller().ClearLog();
        bool input = c.nodeKind == EntityKindInputTerminal;
        TInput *inputTerminal = nullptr;
        TOutput *outputTerminal = nullptr;
        NTSTATUS status = input ? test.Build(&inputTerminal, c.descriptor, 0u)
                                : test.Build(&outputTerminal, c.descriptor, 0u);
        CUacUnit *unit = input ? static_cast<CUacUnit *>(inputTerminal) : static_cast<CUacUnit *>(outputTerminal);
        ASSERT_EQ(status, STATUS_SUCCESS);

        // Neither jacks nor output types are asked for.
        EXPECT_TRUE(test.UnitUrbs().empty());
        std::vector<NodeView> nodes = Nodes(unit);
        ASSERT_EQ(nodes.size(), 1u);
        EXPECT_EQ(nodes[0].kind, c.nodeKind);
        EXPECT_EQ(test.StandIn().featureSets,
                  (std::vector<CStandInFunction::FeatureSet>{{input ? 1u : 0u, c.featureCategory}}));

        // The unit reports one category and no jacks, and its node carries the category: a
        // streaming output terminal is what the wave miniport looks for on a capture engine.
        PTERMINAL terminal = nullptr;
        ASSERT_EQ(unit->QueryInterface(IID_ITerminal, (PVOID *)&terminal), STATUS_SUCCESS);
        // A sentinel, so a call that succeeds without writing its output fails the comparison.
        ULONG value = 99;
        EXPECT_EQ(terminal->GetCategory(&value), STATUS_SUCCESS);
        EXPECT_EQ(value, c.category);
        EXPECT_EQ(terminal->GetCategoryCount(&value), STATUS_SUCCESS);
        EXPECT_EQ(value, 1u);
        EXPECT_EQ(terminal->GetJackCount(&value, 0), STATUS_SUCCESS);
        EXPECT_EQ(value, 0u);
        terminal->Release();

        // The node answers ITerminal too and must report the same category as the unit.
        ITopoEntity *node = nullptr;
        ASSERT_EQ(unit->GetNode(0, &node), STATUS_SUCCESS);
        ASSERT_EQ(node->QueryInterface(IID_ITerminal, (PVOID *)&terminal), STATUS_SUCCESS);
        EXPECT_EQ(terminal->GetCategory(&value), STATUS_SUCCESS);
        EXPECT_EQ(value, c.category);
        terminal->Release();
        unit->Release();
    }
}

// Makes the fixture's protected members public so the free function CheckTerminals can reach them
// through the test reference.
template <class TBase> class FamilyTerminalTest : public TBase {
public:
    using TBase::Build;
    using TBase::Controller;
    using TBase::StandIn;
    using TBase::UnitUrbs;
};

using FamilyBTerminalTest = FamilyTerminalTest<FamilyBUnitTest>;
using FamilyCTerminalTest = FamilyTerminalTest<FamilyCUnitTest>;

TEST_F(FamilyBTerminalTest, TerminalsHaveOneCategoryOneNodeAndNoRequest)
{
    // The line and speaker outputs are built from a terminal-type descriptor rather than the
    // device's own, so their category follows the terminal type given.
    CheckTerminals<CFamilyBInputTerminal, CFamilyBOutputTerminal>(*this, {
        {"microphone", DeviceDescriptor(USB_AUDIO_AC_INPUT_TERMINAL, 4), EntityKindInputTerminal,
         TerminalCategoryMicrophone, TerminalCategoryMicrophone},
        {"streaming input", DeviceDescriptor(USB_AUDIO_AC_INPUT_TERMINAL, 1), EntityKindInputTerminal,
         TerminalCategoryStream, TerminalCategoryLine},
        {"headphones", DeviceDescriptor(USB_AUDIO_AC_OUTPUT_TERMINAL, 3), EntityKindOutputTerminal,
         TerminalCategoryHeadphones, TerminalCategoryHeadphones},
        {"streaming output: the stream category", DeviceDescriptor(USB_AUDIO_AC_OUTPUT_TERMINAL, 5),
         EntityKindOutputTerminal, TerminalCategoryStream, TerminalCategoryStream},
        {"line output", OutputTerminal(3, USB_AUDIO_TERMINAL_LINE_CONNECTOR, 14), EntityKindOutputTerminal,
         TerminalCategoryLine, TerminalCategoryLine},
        {"another output type: speakers", OutputTerminal(3, USB_AUDIO_TERMINAL_SPEAKER, 14),
         EntityKindOutputTerminal, TerminalCategorySpeaker, TerminalCategorySpeaker},
    });
}

TEST_F(FamilyCTerminalTest, TerminalsHaveOneCategoryOneNodeAndNoRequest)
{
    CheckTerminals<CFamilyCInputTerminal, CFamilyCOutputTerminal>(*this, {
        {"microphone", DeviceDescriptor(USB_AUDIO_AC_INPUT_TERMINAL, 4), EntityKindInputTerminal,
         TerminalCategoryMicrophone, TerminalCategoryMicrophone},
        {"headphones", DeviceDescriptor(USB_AUDIO_AC_OUTPUT_TERMINAL, 3), EntityKindOutputTerminal,
         TerminalCategoryHeadphones, TerminalCategoryHeadphones},
        {"streaming output: the stream category", DeviceDescriptor(USB_AUDIO_AC_OUTPUT_TERMINAL, 5),
         EntityKindOutputTerminal, TerminalCategoryStream, TerminalCategoryStream},
    });
}

//
// The class of each descriptor
//

struct Choice {
    UCHAR subtype;
    UCHAR id;
    IsClassFn isClass;
    const char *className;
};

// The parameter type admits only a four-character literal, which names the pool tag whose live
// blocks are counted.
uint64_t LiveBlocksOf(const char (&tag)[5])
{
    return host::pool::StatsOf(host::pool::Tag(tag)).liveBlocks;
}

// For each choice, builds a one-byte descriptor holding only the unit id under the subtype,
// creates the unit with provisional id 3, and checks its class, that the id is still 3 and that
// exactly one block was added under the family's tag.
void CheckChoices(NewFamilyUnitFn newUnit, const char (&tag)[5], const std::vector<Choice> &choices)
{
    for (const Choice &c : choices) {
        SCOPED_TRACE(testing::Message() << "subtype " << int(c.subtype) << ", id " << int(c.id) << ": " << c.className);
        const std::vector<UCHAR> descriptor = Descriptor(c.subtype, {c.id});
        uint64_t objects = LiveBlocksOf(tag);
        // Three is the descriptor length handed to the factory, enough for its bytes up to the id.
        CUacUnit *unit = newUnit(descriptor.data(), 3);
        ASSERT_NE(unit, nullptr);
        unit->AddRef();
        EXPECT_TRUE(c.isClass(unit));
        // The provisional id until the unit is built, and the family's tag.
        EXPECT_EQ(unit->GetId(), 3u);
        EXPECT_EQ(LiveBlocksOf(tag), objects + 1);
        unit->Release();
    }
    // Processing and extension units are served by no class.
    EXPECT_EQ(newUnit(Descriptor(USB_AUDIO_AC_PROCESSING_UNIT, {9}).data(), 0), nullptr);
    // A descriptor without an id is a class 1.0 feature unit, which will refuse it.
    CUacUnit *unit = newUnit(Descriptor(USB_AUDIO_AC_FEATURE_UNIT, {}).data(), 0);
    ASSERT_NE(unit, nullptr);
    unit->AddRef();
    EXPECT_TRUE(IsOfClass<CUac1FeatureUnit>(unit));
    // The Release balances the AddRef above, so the unit is not left behind.
    unit->Release();
}

// Expands to two initializers: the class check and the class name as text, filling both the
// isClass and className fields.
#define CLASS(C) IsOfClass<C>, #C

TEST_F(FamilyBUnitTest, TheUnitIdChoosesTheFeatureUnitsClass)
{
    // Ids 11 and 12 share the id-10 class and 14 the id-13 class; ids outside 9 to 14 fall back to
    // the class 1.0 feature unit, and terminals, mixers and selectors get their class by subtype
    // whatever the id.
    CheckChoices(NewFamilyBUnit, "FMLB", {
        {USB_AUDIO_AC_FEATURE_UNIT, 9, CLASS(CFamilyBFeatureUnitId9)},
        {USB_AUDIO_AC_FEATURE_UNIT, 10, CLASS(CFamilyBFeatureUnitId10)},
        {USB_AUDIO_AC_FEATURE_UNIT, 11, CLASS(CFamilyBFeatureUnitId10)},
        {USB_AUDIO_AC_FEATURE_UNIT, 12, CLASS(CFamilyBFeatureUnitId10)},
        {USB_AUDIO_AC_FEATURE_UNIT, 13, CLASS(CFamilyBFeatureUnitId13)},
        {USB_AUDIO_AC_FEATURE_UNIT, 14, CLASS(CFamilyBFeatureUnitId13)},
        {USB_AUDIO_AC_FEATURE_UNIT, 8, CLASS(CUac1FeatureUnit)},
        {USB_AUDIO_AC_FEATURE_UNIT, 15, CLASS(CUac1FeatureUnit)},
        {USB_AUDIO_AC_INPUT_TERMINAL, 9, CLASS(CFamilyBInputTerminal)},
        {USB_AUDIO_AC_OUTPUT_TERMINAL, 3, CLASS(CFamilyBOutputTerminal)},
        {USB_AUDIO_AC_MIXER_UNIT, 10, CLASS(CUac1MixerUnit)},
        {USB_AUDIO_AC_SELECTOR_UNIT, 9, CLASS(CUac1SelectorUnit)},
    });
}

TEST_F(FamilyCUnitTest, TheUnitIdChoosesTheFeatureUnitsClass)
{
    // Family C has its own classes only for ids 9, 10 and 13; 11, 12, 14 and 15 fall back to the
    // class 1.0 feature unit.
    CheckChoices(NewFamilyCUnit, "FMLC", {
        {USB_AUDIO_AC_FEATURE_UNIT, 9, CLASS(CFamilyCFeatureUnitId9)},
        {USB_AUDIO_AC_FEATURE_UNIT, 10, CLASS(CFamilyCFeatureUnitId10)},
        {USB_AUDIO_AC_FEATURE_UNIT, 13, CLASS(CFamilyCFeatureUnitId13)},
        {USB_AUDIO_AC_FEATURE_UNIT, 11, CLASS(CUac1FeatureUnit)},
        {USB_AUDIO_AC_FEATURE_UNIT, 12, CLASS(CUac1FeatureUnit)},
        {USB_AUDIO_AC_FEATURE_UNIT, 14, CLASS(CUac1FeatureUnit)},
        {USB_AUDIO_AC_FEATURE_UNIT, 15, CLASS(CUac1FeatureUnit)},
        {USB_AUDIO_AC_INPUT_TERMINAL, 4, CLASS(CFamilyCInputTerminal)},
        {USB_AUDIO_AC_OUTPUT_TERMINAL, 9, CLASS(CFamilyCOutputTerminal)},
        {USB_AUDIO_AC_MIXER_UNIT, 13, CLASS(CUac1MixerUnit)},
        {USB_AUDIO_AC_SELECTOR_UNIT, 10, CLASS(CUac1SelectorUnit)},
    });
}

//
// The devices whole
//

struct NodeExpect {
    ULONG kind;
    ULONG channels = 1;
    // Left at zero for nodes that are not levels; compared only when the node answers
    // ILevelControl.
    LONG maximum = 0, minimum = 0, resolution = 0;      // levels
};

struct UnitExpect {
    UCHAR id;
    IsClassFn isClass;
    const char *className;
    std::vector<NodeExpect> nodes;
};

const NodeExpect kMute{EntityKindMute};
const NodeExpect kInput{EntityKindInputTerminal, 0};
// Zero channels for terminal nodes; the channel count is compared only for nodes answering a
// control interface.
const NodeExpect kOutput{EntityKindOutputTerminal, 0};
// The device's own volume (-60 to 0 dB in 1/256 dB) and bass (-12 to +12 dB in 1 dB).
const NodeExpect kDeviceVolume{EntityKindVolume, 1, 0, -60 * kDb, 256};
const NodeExpect kDeviceBass{EntityKindBass, 1, 12 * kDb, -12 * kDb, kDb};

class FamilyDeviceTest {
public:
    // Every unit of the AudioControl interface, built in descriptor order as the family parser
    // builds them, then linked as the class parser links them.
    static void BuildAll(usbsim::SimUacDevice &model, CStandInFunction &function, PUNKNOWN owner,
                         NewFamilyUnitFn newUnit)
    {
        const std::vector<uint8_t> &configuration = model.Descriptors().configurations[0];
        bool control = false;
        // Walks the configuration by each descriptor's length byte; stops on a zero length, which
        // would never advance, or when fewer than three bytes remain to read length, type and
        // subtype.
        for (size_t at = 0; at + 3 <= configuration.size() && configuration[at]; at += configuration[at]) {
            const uint8_t *d = &configuration[at];
            if (d[1] == USB_INTERFACE_DESCRIPTOR_TYPE) {
                // The flag holds until the next interface descriptor, so class-specific
                // descriptors of streaming interfaces are skipped.
                control = d[5] == USB_DEVICE_CLASS_AUDIO && d[6] == USB_AUDIO_SUBCLASS_AUDIOCONTROL;
                continue;
            }
            if (!control || d[1] != USB_AUDIO_CS_INTERFACE || d[2] == USB_AUDIO_AC_HEADER) {
                continue;
            }
            // The current unit count is the provisional id, so units get 0, 1, 2 and so on before
            // InitFromDescriptor.
            CUacUnit *unit = newUnit(d, function.GetUnitCount());
            ASSERT_NE(unit, nullptr);
            unit->AddRef();
            EXPECT_EQ(unit->InitFromDescriptor(PVOID(d), owner, &function), STATUS_SUCCESS) << "unit " << int(d[3]);
            EXPECT_EQ(function.AddEntity(static_cast<ITopoEntity *>(unit)), STATUS_SUCCESS);
            unit->Release();
        }
        // Linking runs only after every unit has been added, so each source id can be found among
        // them.
        function.LinkUnits();
    }

    static void Check(CStandInFunction &function, const std::vector<UnitExpect> &expected)
    {
        // The expected list follows descriptor order: the render path, then the capture path.
        ASSERT_EQ(function.GetUnitCount(), expected.size());
        for (ULONG i = 0; i < expected.size(); i++) {
            const UnitExpect &e = expected[i];
            SCOPED_TRACE(testing::Message() << "unit " << int(e.id) << ", " << e.className);
            ITopoEntity *entity = nullptr;
            ASSERT_EQ(function.GetUnit(i, &entity), STATUS_SUCCESS);
            CUacUnit *unit = UnitOf(entity);
            EXPECT_EQ(unit->GetId(), e.id);
            EXPECT_TRUE(e.isClass(unit));

            // The first node is fed by the output node of the unit's source.
            std::vector<NodeView> nodes = Nodes(unit);
            ASSERT_EQ(nodes.size(), e.nodes.size());
            // Units with no source, such as input terminals, skip this check and so do units with
            // several.
            if (unit->GetSourceCount() == 1) {
                // count gives the capacity of the id buffer, here one id.
                ULONG count = 1, source = 0;
                ASSERT_EQ(unit->GetSourceIds(&count, &source), STATUS_SUCCESS);
                ITopoEntity *feeding = nullptr;
                ASSERT_EQ(function.FindEntityById(source, &feeding), STATUS_SUCCESS);
                ULONG output = 0;
                ASSERT_EQ(UnitOf(feeding)->GetOutputNodeId(&output), STATUS_SUCCESS);
                EXPECT_EQ(nodes[0].sources, std::vector<ULONG>{output});
            }

            for (size_t n = 0; n < nodes.size(); n++) {
                SCOPED_TRACE(testing::Message() << "node " << n);
                const NodeExpect &x = e.nodes[n];
                EXPECT_EQ(nodes[n].kind, x.kind);
                ITopoEntity *node = nullptr;
                ASSERT_EQ(unit->GetNode(ULONG(n), &node), STATUS_SUCCESS);
                ULONG channels = 0;
                IBoolControl *onOff = nullptr;
                ILevelControl *level = nullptr;
                // A node answering neither control interface is checked for its kind alone.
                if (NT_SUCCESS(node->QueryInterface(IID_IBoolControl, (PVOID *)&onOff))) {
                    EXPECT_EQ(onOff->GetChannelCount(&channels), STATUS_SUCCESS);
                    EXPECT_EQ(channels, x.channels);
                    onOff->Release();
                } else if (NT_SUCCESS(node->QueryInterface(IID_ILevelControl, (PVOID *)&level))) {
                    EXPECT_EQ(level->GetChannelCount(&channels), STATUS_SUCCESS);
                    EXPECT_EQ(channels, x.channels);
                    LONG maximum, minimum, resolution;
                    EXPECT_EQ(level->GetRange(&maximum, &minimum, &resolution), STATUS_SUCCESS);
                    EXPECT_EQ(maximum, x.maximum);
                    EXPECT_EQ(minimum, x.minimum);
                    EXPECT_EQ(resolution, x.resolution);
                    level->Release();
                }
            }
        }
    }
};

TEST_F(FamilyBUnitTest, TheDevicesUnitsBuildAndLinkAndLeaveNothingBehind)
{
    FamilyDeviceTest::BuildAll(Model(), StandIn(), Owner(), NewFamilyBUnit);
    const NodeExpect volume{EntityKindVolume, 1, 33 * kDb, -6 * kDb, 0x18000};
    // Unit 9 has a two-channel volume, unit 14 takes the unit-13 class but gets only a mute node,
    // and unit 15 falls back to the class 1.0 unit with the device's own volume range.
    FamilyDeviceTest::Check(StandIn(), {
        {1, CLASS(CFamilyBInputTerminal), {kInput}},
        {9, CLASS(CFamilyBFeatureUnitId9), {kMute, {EntityKindVolume, 2, 0, -33 * kDb, 0x2000}}},
        {13, CLASS(CFamilyBFeatureUnitId13), {kMute, kDeviceBass}},
        {14, CLASS(CFamilyBFeatureUnitId13), {kMute}},
        {3, CLASS(CFamilyBOutputTerminal), {kOutput}},
        {4, CLASS(CFamilyBInputTerminal), {kInput}},
        {10, CLASS(CFamilyBFeatureUnitId10), {kMute, volume, kDeviceBass}},
        {11, CLASS(CFamilyBFeatureUnitId10), {kMute, volume}},
        {12, CLASS(CFamilyBFeatureUnitId10), {kMute, volume}},
        {15, CLASS(CUac1FeatureUnit), {kMute, kDeviceVolume}},
        {5, CLASS(CFamilyBOutputTerminal), {kOutput}},
    });
    // Blocks under the family's tag are live while the units exist, and none remain once the
    // device is released, so every unit built here is freed.
    EXPECT_GT(LiveBlocks("FMLB"), 0u);
    ReleaseDevice();
    EXPECT_EQ(LiveBlocks("FMLB"), 0u);
}

TEST_F(FamilyCUnitTest, TheDevicesUnitsBuildAndLinkAndLeaveNothingBehind)
{
    FamilyDeviceTest::BuildAll(Model(), StandIn(), Owner(), NewFamilyCUnit);
    // The bass node of unit 10 reuses this maximum, so the two stay equal if it changes.
    const NodeExpect unit10{EntityKindVolume, 1, LONG(22.5 * kDb), 0, 0x18000};
    // Units 14, 11, 12 and 15 fall back to the class 1.0 unit; only 9, 10 and 13 have family C
    // classes with their own ranges.
    FamilyDeviceTest::Check(StandIn(), {
        {1, CLASS(CFamilyCInputTerminal), {kInput}},
        {9, CLASS(CFamilyCFeatureUnitId9), {kMute, {EntityKindVolume, 2, 0, -37 * kDb, kDb}}},
        {13, CLASS(CFamilyCFeatureUnitId13), {kMute, {EntityKindBass, 1, 0x00090001, LONG(-13.5 * kDb), 0x18000}}},
        {14, CLASS(CUac1FeatureUnit), {kMute}},
        {3, CLASS(CFamilyCOutputTerminal), {kOutput}},
        {4, CLASS(CFamilyCInputTerminal), {kInput}},
        {10, CLASS(CFamilyCFeatureUnitId10), {kMute, unit10, {EntityKindBass, 1, unit10.maximum, 0, 0x18000}}},
        {11, CLASS(CUac1FeatureUnit), {kMute, kDeviceVolume}},
        {12, CLASS(CUac1FeatureUnit), {kMute, kDeviceVolume}},
        {15, CLASS(CUac1FeatureUnit), {kMute, kDeviceVolume}},
        {5, CLASS(CFamilyCOutputTerminal), {kOutput}},
    });
    EXPECT_GT(LiveBlocks("FMLC"), 0u);
    ReleaseDevice();
    EXPECT_EQ(LiveBlocks("FMLC"), 0u);
}

} // namespace
} // namespace unit_test
