//
// The family-A parsers on the simulated chip, through the device start: the unit class of every
// unit by id and product, the links between the units' nodes, terminal 3's modes, the selector's
// inputs and codes, what the device was asked, the engines and formats the descriptor rewrite
// leaves, and the render engines' processors.
//
#include "FamilyAFunctionTest.h"

#include "model/EntityKind.h"
#include "model/StreamEngine.h"
#include "model/TerminalCategory.h"
#include "usb/units/ChannelSwapProcessor.h"
#include "usb/units/FamilyAFeatureUnits.h"
#include "usb/units/FamilyAInputTerminal.h"
#include "usb/units/FamilyAOutputModeTerminal.h"
#include "usb/units/FamilyASelectorUnit.h"
#include "usb/units/Uac1MixerUnit.h"

#include <support/StreamFormats.h>
#include <usbaudio.h>

#include <map>
#include <set>

namespace fx = usbsim::fixtures;
using unit_test::Alternate;
using unit_test::Concat;
using unit_test::Format;
using unit_test::StreamPeek;

namespace {

// Whether an object is of class T exactly: its table of virtual functions is T's.
template <class T, class Base> bool IsA(Base *object)
{
    // A throwaway T is built with null arguments only to read its first pointer-sized word. The
    // check therefore needs a (nullptr, 0) constructor on T, and it matches only when T is the
    // most-derived class, so a subclass of T fails it.
    T probe(nullptr, 0);
    // The static_cast to Base adjusts the probe to its Base subobject, so both sides read the
    // table pointer of the same subobject. This matters when Base is not T's first base class.
    return *reinterpret_cast<void **>(object) == *reinterpret_cast<void **>(static_cast<Base *>(&probe));
}

// The same exact-class check for stream processors, whose probe is built with a single null
// argument.
template <class T> bool IsProcessor(IStreamProcessor *processor)
{
    T probe(nullptr);
    return *reinterpret_cast<void **>(processor) ==
           *reinterpret_cast<void **>(static_cast<IStreamProcessor *>(&probe));
}

// Derives from CStreamEngine only to name the protected m_ProcessorListA. No EnginePeek is ever
// constructed; a real engine is cast to this type instead.
struct EnginePeek : public CStreamEngine {
    static std::vector<IStreamProcessor *> ListA(IStreamEngine *engine)
    {
        std::vector<IStreamProcessor *> processors;
        // Assumes the IStreamEngine is a CStreamEngine. The further cast to EnginePeek exists only
        // to reach the protected list.
        CSimpleList *list = static_cast<EnginePeek *>(static_cast<CStreamEngine *>(engine))->m_ProcessorListA;
        PSIMPLE_LIST_NODE position = list->GetHeadPosition();
        PVOID data;
        // The loop stops when GetNext reports no further entry, so the vector holds the processors
        // in head-to-tail order and is empty for an empty list.
        while (list->GetNext(&position, &data)) {
            processors.push_back(static_cast<IStreamProcessor *>(data));
        }
        return processors;
    }
};

// Reaches the function's protected m_HeadsetProcessor by the same cast trick. Of returns the
// pointer as the function holds it, null included.
struct HeadsetHolder : public CUac1FamilyAFunction {
    static CHeadsetStateProcessor *Of(CUac1FamilyAFunction &f) { return static_cast<HeadsetHolder &>(f).m_HeadsetProcessor; }
};

// The exact unit classes the parser may create. IsOfUnitClass maps each one to an IsA check
// against CTopoEntity.
enum FamilyAUnitClass {
    FeatureInput, OutputMode, ClassOutput, Mixer, FixedMap, LedMute, GainNode, Scaled, OverrideMute, FineScaled,
    FineScaledSwitch, FineScaledRegister,
};

bool IsOfUnitClass(CTopoEntity *unit, FamilyAUnitClass c)
{
    switch (c) {
    case FeatureInput: return IsA<CFeatureInputTerminal>(unit);
    case OutputMode: return IsA<COutputModeTerminal>(unit);
    case ClassOutput: return IsA<CUac1OutputTerminal>(unit);
    case Mixer: return IsA<CUac1MixerUnit>(unit);
    case FixedMap: return IsA<CFixedMapSelectorUnit>(unit);
    case LedMute: return IsA<CLedMuteFeatureUnit>(unit);
    case GainNode: return IsA<CGainNodeFeatureUnit>(unit);
    case Scaled: return IsA<CScaledFeatureUnit>(unit);
    case OverrideMute: return IsA<COverrideMuteFeatureUnit>(unit);
    case FineScaled: return IsA<CFineScaledFeatureUnit>(unit);
    case FineScaledSwitch: return IsA<CFineScaledSwitchFeatureUnit>(unit);
    case FineScaledRegister: return IsA<CFineScaledRegisterFeatureUnit>(unit);
    }
    // Reached only for a value outside the enum, which then matches no class.
    return false;
}

class FamilyAParseTest : public FamilyAFunctionTest {
protected:
    // A failed lookup records a non-fatal failure and returns null, leaving the caller's ASSERT_NE
    // to stop the case.
    CUacUnit *Unit(ULONG id)
    {
        ITopoEntity *unit = nullptr;
        EXPECT_EQ(FamilyA().FindEntityById(id, &unit), STATUS_SUCCESS) << "unit " << id;
        // Every found entity is assumed to be a CUacUnit, reached through CTopoEntity.
        return unit ? static_cast<CUacUnit *>(static_cast<CTopoEntity *>(unit)) : nullptr;
    }

    // Collects the engines of one direction in engine index order. Passing true picks the
    // recording engines.
    std::vector<IStreamEngine *> Engines(bool capture)
    {
        std::vector<IStreamEngine *> engines;
        for (ULONG i = 0; i < FamilyA().GetEngineCount(); i++) {
            IStreamEngine *engine = nullptr;
            EXPECT_EQ(FamilyA().GetEngine(i, &engine), STATUS_SUCCESS);
            // IsCapture yields a nonzero value rather than a bool, so it is compared with 0 before
            // being matched against the flag.
            if ((static_cast<CStreamEngine *>(engine)->IsCapture() != 0) == capture) {
                engines.push_back(engine);
            }
        }
        return engines;
    }
};

// Each case starts a fresh system with one product, checks the exact class of each listed id, then
// checks that every unit's pool block carries the "FMLA" tag.
TEST_F(FamilyAParseTest, UnitClassesByIdAndProduct)
{
    struct Case {
        uint16_t product;
        std::vector<std::pair<ULONG, FamilyAUnitClass>> units;
    };
    const std::vector<Case> cases = {
        {0x0700, {{1, FeatureInput}, {4, FeatureInput}, {5, FeatureInput}, {6, FeatureInput}, {3, OutputMode},
                  {7, ClassOutput}, {10, Mixer}, {14, FixedMap}, {13, LedMute}, {16, GainNode}, {9, Scaled},
                  {11, Scaled}, {8, FineScaled}, {15, FineScaled}}},
        {BuildConfig::ProductFamilyASwitch, {{15, FineScaledSwitch}, {11, Scaled}, {13, LedMute}, {16, GainNode}}},
        {BuildConfig::ProductFamilyARegister, {{8, FineScaledRegister}, {15, FineScaledRegister}, {9, Scaled},
                                               {11, Scaled}}},
        {BuildConfig::ProductFamilyAHeadset, {{11, OverrideMute}, {8, FineScaled}, {9, Scaled}, {13, LedMute}}},
        {BuildConfig::ProductFamilyAPlain8, {{11, Scaled}, {8, FineScaled}, {3, OutputMode}}},
    };
    for (const Case &c : cases) {
        // The product is shown in hex so a failing case names its row.
        SCOPED_TRACE(testing::Message() << std::hex << c.product);
        ASSERT_EQ(StartChip(fx::FamilyA(c.product, 0x03)), STATUS_SUCCESS);
        for (const auto &[id, unitClass] : c.units) {
            CUacUnit *unit = Unit(id);
            ASSERT_NE(unit, nullptr);
            EXPECT_TRUE(IsOfUnitClass(unit, unitClass)) << "unit " << id;
        }
        // Every unit object is the family's.
        for (ULONG i = 0; i < FamilyA().GetUnitCount(); i++) {
            ITopoEntity *unit = nullptr;
            ASSERT_EQ(FamilyA().GetUnit(i, &unit), STATUS_SUCCESS);
            host::pool::BlockInfo block;
            // FindBlock locates the pool allocation holding the unit object. Its tag shows which
            // allocator made it.
            ASSERT_TRUE(host::pool::FindBlock(static_cast<CTopoEntity *>(unit), &block));
            EXPECT_EQ(block.tag, host::pool::Tag("FMLA")) << unit->GetId();
        }
        // Ending the session and restarting the system keeps the next product from seeing this
        // one's units or allocations.
        EndSession();
        RestartSystem();
    }
}

// Each unit's first node takes the output nodes of the units the descriptor names as its sources.
TEST_F(FamilyAParseTest, NodesAreLinkedAsTheDescriptorSays)
{
    // Runs for the base product and for the headset product, whose units differ.
    for (uint16_t product : {uint16_t(0x0700), BuildConfig::ProductFamilyAHeadset}) {
        SCOPED_TRACE(product);
        ASSERT_EQ(StartChip(fx::FamilyA(product, 0x03)), STATUS_SUCCESS);
        ULONG linked = 0;
        for (ULONG i = 0; i < FamilyA().GetUnitCount(); i++) {
            ITopoEntity *entity = nullptr;
            ASSERT_EQ(FamilyA().GetUnit(i, &entity), STATUS_SUCCESS);
            CUacUnit *unit = static_cast<CUacUnit *>(static_cast<CTopoEntity *>(entity));
            ULONG count = entity->GetSourceCount();
            // The buffer is sized one past the count so it is non-empty even for a unit without
            // sources. It is then trimmed to the count GetSourceIds hands back.
            std::vector<ULONG> sources(count + 1);
            ASSERT_EQ(entity->GetSourceIds(&count, sources.data()), STATUS_SUCCESS);
            sources.resize(count);
            ULONG nodes = 0;
            ASSERT_EQ(unit->GetNodeCount(&nodes), STATUS_SUCCESS);
            // Every unit, including one without sources, must own at least one node.
            ASSERT_GT(nodes, 0u) << "unit " << entity->GetId();
            // A unit without sources has nothing to link, so it is skipped after the node check.
            if (sources.empty()) {
                continue;
            }
            // The expected list keeps the descriptor's source order, so nodes linked in another
            // order fail the comparison.
            std::vector<ULONG> expected;
            for (ULONG source : sources) {
                ULONG node = 0;
                EXPECT_EQ(Unit(source)->GetOutputNodeId(&node), STATUS_SUCCESS);
                expected.push_back(node);
            }
            ITopoEntity *first = nullptr;
            ASSERT_EQ(unit->GetNode(0, &first), STATUS_SUCCESS);
            ULONG firstCount = first->GetSourceCount();
            std::vector<ULONG> firstSources(firstCount + 1);
            ASSERT_EQ(first->GetSourceIds(&firstCount, firstSources.data()), STATUS_SUCCESS);
            firstSources.resize(firstCount);
            EXPECT_EQ(firstSources, expected) << "unit " << entity->GetId();
            linked++;
        }
        // Guards against a vacuous pass: more than five units must have had their links actually
        // compared.
        EXPECT_GT(linked, 5u);
        EndSession();
        RestartSystem();
    }
}

// Terminal 3's categories must equal the expected modes. Its nodes must be one output-terminal
// node per mode, plus an output-type node when there is more than one mode. For example, defaults
// give {1, 2, 3}, so the nodes are three output terminals and one output type; with 2-channel
// output off there is one mode and a single output-terminal node.
TEST_F(FamilyAParseTest, TerminalThreeOffersTheModesOfTheSwitches)
{
    struct Case {
        std::string name;
        uint16_t product;
        std::vector<SettingValue> settings;
        std::vector<ULONG> modes;
    };
    const std::vector<Case> cases = {
        {"defaults", 0x0700, {}, {1, 2, 3}},
        {"the switch row", BuildConfig::ProductFamilyASwitch, {}, {1, 2}},
        {"the headset row", BuildConfig::ProductFamilyAHeadset, {}, {1, 2}},
        {"S/PDIF off", 0x0700, {{u"SupportSpdifOut", Ulong(0)}}, {1, 2}},
        {"2-channel output off", 0x0700, {{u"Disable2ChOutSupported", Ulong(1)}}, {1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(StartChip(fx::FamilyA(c.product, 0x03), c.settings), STATUS_SUCCESS);
        CUacUnit *unit = Unit(3);
        ASSERT_NE(unit, nullptr);
        ITerminal *terminal = nullptr;
        // QueryInterface adds a reference, which the Release after the comparison gives back.
        ASSERT_EQ(unit->QueryInterface(IID_ITerminal, (PVOID *)&terminal), STATUS_SUCCESS);
        ULONG count = 0;
        EXPECT_EQ(terminal->GetCategoryCount(&count), STATUS_SUCCESS);
        // GetCategories takes no size, so the buffer is sized by GetCategoryCount first.
        std::vector<ULONG> modes(count);
        EXPECT_EQ(terminal->GetCategories(modes.data()), STATUS_SUCCESS);
        EXPECT_EQ(modes, c.modes);
        terminal->Release();

        ULONG nodes = 0;
        ASSERT_EQ(unit->GetNodeCount(&nodes), STATUS_SUCCESS);
        std::vector<ULONG> kinds;
        for (ULONG i = 0; i < nodes; i++) {
            ITopoEntity *node = nullptr;
            ASSERT_EQ(unit->GetNode(i, &node), STATUS_SUCCESS);
            kinds.push_back(node->GetKind());
        }
        std::vector<ULONG> expected(c.modes.size(), EntityKindOutputTerminal);
        if (c.modes.size() > 1) {
            expected.push_back(EntityKindOutputType);
        }
        EXPECT_EQ(kinds, expected);
        EndSession();
        RestartSystem();
    }
}

// The device is asked nothing about its terminals (no type list, no jack), and the selector
// never gets code 0, which names no input; each pin's code is its source's.
TEST_F(FamilyAParseTest, TerminalsAreNotAskedAndTheSelectorSendsChipCodes)
{
    ASSERT_EQ(StartChip(fx::FamilyA(0x0700, 0x03)), STATUS_SUCCESS);
    const std::set<int> terminals = {1, 3, 4, 5, 6, 7};
    for (const usbsim::RequestRecord &record : Chip().Log()) {
        // In a USB setup packet, nonzero bits 5–6 of bmRequestType mean a class or vendor request
        // and bits 0–4 equal to 1 mean an interface recipient. For such requests the high byte of
        // wIndex is the entity id, which must not be one of the terminals.
        if ((record.setup.bmRequestType & 0x60) != 0 && (record.setup.bmRequestType & 0x1F) == 1) {
            EXPECT_EQ(terminals.count(record.setup.wIndex >> 8), 0u)
                << "request " << int(record.setup.bRequest) << " to terminal " << (record.setup.wIndex >> 8);
        }
        // 0x21 is a host-to-device class request to an interface. Sent to entity 14, it must carry
        // exactly one byte.
        if (record.setup.bmRequestType == 0x21 && (record.setup.wIndex >> 8) == 14) {
            ASSERT_EQ(record.out.size(), 1u);
            EXPECT_NE(record.out[0], 0);
        }
    }

    CUacUnit *selector = Unit(14);
    ASSERT_NE(selector, nullptr);
    ULONG pins = selector->GetSourceCount();
    std::vector<ULONG> sources(pins);
    ASSERT_EQ(selector->GetSourceIds(&pins, sources.data()), STATUS_SUCCESS);
    // The chip code expected for each source id the selector may have as a pin.
    const std::map<ULONG, int32_t> codes = {{2, 4}, {8, 1}, {15, 2}, {16, 3}};
    ISelector *select = nullptr;
    ASSERT_EQ(selector->QueryInterface(IID_ISelector, (PVOID *)&select), STATUS_SUCCESS);
    // Pins count from 1, so pin p's source is sources[p - 1]. If pin 1's source is 8, the selector
    // cell must then hold 1.
    for (ULONG pin = 1; pin <= pins; pin++) {
        SCOPED_TRACE(pin);
        Chip().ClearLog();
        ASSERT_EQ(select->SetSelection(pin), STATUS_SUCCESS);
        // Cell(14, 0, 0).cur is the simulated chip's current value for the selector's control
        // after the write.
        EXPECT_EQ(Chip().Cell(14, 0, 0).cur, codes.at(sources[pin - 1]));
        // Reading the selection back must give the pin number, not the chip code.
        ULONG read = 0;
        EXPECT_EQ(select->GetSelection(&read), STATUS_SUCCESS);
        EXPECT_EQ(read, pin);
    }
    select->Release();
}

// The engines of the rewritten descriptor: the render engine offers exactly the playback
// alternates the switches leave (the last at 96000 Hz), the capture engine is there while a
// recording input is, and offers each format a second time without a channel mask.
TEST_F(FamilyAParseTest, EnginesOfferWhatTheRewriteLeaves)
{
    // Each name is one playback alternate. Every case concatenates the ones it expects in the
    // order the engine must list them.
    const std::vector<Format> eight = Alternate(1, 8, 2, 16, 0x63F, {44100, 48000});
    const std::vector<Format> two = Alternate(2, 2, 2, 16, 0x3, {44100, 48000});
    const std::vector<Format> four = Alternate(3, 4, 2, 16, 0x33, {44100, 48000});
    const std::vector<Format> six = Alternate(4, 6, 2, 16, 0x3F, {44100, 48000});
    const std::vector<Format> fast = Alternate(5, 2, 2, 16, 0x3, {96000});
    const std::vector<Format> capture =
        Concat({Alternate(1, 2, 2, 16, 0x3, {44100, 48000}), Alternate(1, 2, 2, 16, 0, {44100, 48000})});
    struct Case {
        std::string name;
        uint16_t product;
        uint8_t register8;
        std::vector<SettingValue> settings;
        std::vector<Format> render;
        bool capture;
    };
    // The second value of each row is passed to fx::FamilyA as register8.
    const std::vector<Case> cases = {
        {"8-channel chip", 0x0700, 0x00, {}, Concat({eight, two, four, six, fast}), true},
        {"6-channel chip", 0x0700, 0x03, {}, Concat({two, four, six, fast}), true},
        {"2 and 6 channels off", 0x0700, 0x00,
         {{u"Disable2ChOutSupported", Ulong(1)}, {u"Disable6ChOutSupported", Ulong(1)}},
         Concat({eight, four, fast}), true},
        {"no input terminal", 0x0700, 0x00,
         {{u"DisableMicInTerminal", Ulong(1)}, {u"DisableLineInTerminal", Ulong(1)},
          {u"DisableSpdifInTerminal", Ulong(1)}},
         Concat({eight, two, four, six, fast}), false},
        {"input terminals without a recording input", 0x0700, 0x00,
         {{u"DisableSpdifInTerminal", Ulong(1)}, {u"DisableMicInRecUnit", Ulong(1)},
          {u"DisableLineInRecUnit", Ulong(1)}},
         Concat({eight, two, four, six, fast}), false},
        {"the switch row", BuildConfig::ProductFamilyASwitch, 0x00, {}, Concat({two, four, six, fast}), true},
        {"the register row", BuildConfig::ProductFamilyARegister, 0x00, {}, Concat({eight, two, four, six, fast}),
         true},
        {"the headset row", BuildConfig::ProductFamilyAHeadset, 0x00, {}, Concat({two, six, fast}), true},
        // The row matches the 6-channel chip's identity and keeps eight channels.
        {"the plain 8-channel row", BuildConfig::ProductFamilyAPlain8, 0x03, {},
         Concat({eight, two, four, six, fast}), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(StartChip(fx::FamilyA(c.product, c.register8), c.settings), STATUS_SUCCESS);
        std::vector<IStreamEngine *> render = Engines(false);
        // There is exactly one render engine whatever the product or settings.
        ASSERT_EQ(render.size(), 1u);
        EXPECT_EQ(StreamPeek::Formats(unit_test::AsStream(render[0])), c.render);
        std::vector<IStreamEngine *> recording = Engines(true);
        // Asserted, not expected, so recording[0] is never read when no capture engine exists.
        ASSERT_EQ(recording.size(), c.capture ? 1u : 0u);
        if (c.capture) {
            EXPECT_EQ(StreamPeek::Formats(unit_test::AsStream(recording[0])), capture);
        }
        EndSession();
        RestartSystem();
    }
}

// The selector takes the recording inputs the switches leave, in the chip's order 8, 15, 16, 2,
// and each pin sends its input's chip code; with one input left there is no selector and the
// recording terminal takes that input.
TEST_F(FamilyAParseTest, SelectorInputsFollowTheSwitches)
{
    // The same source-to-code map as above; the order the selector's pins follow is set by each
    // case.
    const std::map<ULONG, int32_t> codes = {{8, 1}, {15, 2}, {16, 3}, {2, 4}};
    struct Case {
        std::string name;
        std::vector<SettingValue> settings;
        std::vector<ULONG> inputs;
    };
    const std::vector<Case> cases = {
        {"defaults", {}, {8, 15, 16}},
        {"stereo mix on", {{u"DisableStereoMixRecUnit", Ulong(0)}}, {8, 15, 16, 2}},
        {"microphone recording off", {{u"DisableMicInRecUnit", Ulong(1)}}, {15, 16}},
        {"line recording only", {{u"DisableMicInRecUnit", Ulong(1)}, {u"DisableSpdifInTerminal", Ulong(1)}}, {15}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(StartChip(fx::FamilyA(0x0700, 0x00), c.settings), STATUS_SUCCESS);
        ITopoEntity *found = nullptr;
        // With one input left, looking up id 14 must fail, and unit 7's single source must be that
        // input. For "line recording only" that source is 15.
        if (c.inputs.size() == 1) {
            EXPECT_NE(FamilyA().FindEntityById(14, &found), STATUS_SUCCESS);
            CUacUnit *terminal = Unit(7);
            ASSERT_NE(terminal, nullptr);
            // count enters as 1 with a one-element buffer, so only the first source is read.
            ULONG count = 1;
            ULONG source = 0;
            ASSERT_EQ(terminal->GetSourceIds(&count, &source), STATUS_SUCCESS);
            EXPECT_EQ(source, c.inputs[0]);
        } else {
            CUacUnit *selector = Unit(14);
            ASSERT_NE(selector, nullptr);
            ULONG pins = selector->GetSourceCount();
            std::vector<ULONG> sources(pins);
            ASSERT_EQ(selector->GetSourceIds(&pins, sources.data()), STATUS_SUCCESS);
            // Order matters: "stereo mix on" appends source 2 last, although its code is 4.
            EXPECT_EQ(sources, c.inputs);
            ISelector *select = nullptr;
            ASSERT_EQ(selector->QueryInterface(IID_ISelector, (PVOID *)&select), STATUS_SUCCESS);
            for (ULONG pin = 1; pin <= pins; pin++) {
                ASSERT_EQ(select->SetSelection(pin), STATUS_SUCCESS);
                // For "microphone recording off", pin 1's source is 15, so the cell must hold 2.
                EXPECT_EQ(Chip().Cell(14, 0, 0).cur, codes.at(sources[pin - 1])) << "pin " << pin;
            }
            select->Release();
        }
        EndSession();
        RestartSystem();
    }
}

// The headset processor on the headset's render engine only, held by the function for its poll
// thread; the channel swap last, unless on the register product or with eight channels off.
TEST_F(FamilyAParseTest, RenderEnginesGetTheFamilyProcessors)
{
    // headset: whether exactly one headset processor is expected. swap: whether the last processor
    // of list A is the channel swap.
    struct Case {
        uint16_t product;
        uint8_t register8;
        bool headset, swap;
    };
    const std::vector<Case> cases = {
        {0x0700, 0x00, false, true},
        {0x0700, 0x03, false, false},
        {BuildConfig::ProductFamilyARegister, 0x00, false, false},
        {BuildConfig::ProductFamilyAHeadset, 0x00, true, false},
        {BuildConfig::ProductFamilyAPlain8, 0x00, false, true},
        {BuildConfig::ProductFamilyASwitch, 0x00, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.product << " " << int(c.register8));
        ASSERT_EQ(StartChip(fx::FamilyA(c.product, c.register8)), STATUS_SUCCESS);
        std::vector<IStreamEngine *> render = Engines(false);
        ASSERT_EQ(render.size(), 1u);
        std::vector<IStreamProcessor *> listA = EnginePeek::ListA(render[0]);
        ASSERT_FALSE(listA.empty());
        // Only the final position is checked for the swap; a swap elsewhere in the list is not
        // looked for.
        EXPECT_EQ(IsProcessor<CChannelSwapProcessor>(listA.back()), c.swap);
        size_t headsets = 0;
        for (IStreamProcessor *p : listA) {
            // Counted over the whole list, so a duplicate headset processor is caught.
            headsets += IsProcessor<CHeadsetStateProcessor>(p) ? 1 : 0;
        }
        EXPECT_EQ(headsets, c.headset ? 1u : 0u);
        // The pointer the function holds must be the very processor in the list. It sits last, or
        // just before the swap when a swap is last; in the headset row swap is false, so it is the
        // element at size - 1.
        CHeadsetStateProcessor *held = HeadsetHolder::Of(FamilyA());
        if (c.headset) {
            EXPECT_EQ(static_cast<IStreamProcessor *>(held), listA[listA.size() - 1 - (c.swap ? 1 : 0)]);
        } else {
            EXPECT_EQ(held, nullptr);
        }
        // Recording engines must carry neither the swap nor the headset processor.
        for (IStreamEngine *engine : Engines(true)) {
            for (IStreamProcessor *p : EnginePeek::ListA(engine)) {
                EXPECT_FALSE(IsProcessor<CChannelSwapProcessor>(p) || IsProcessor<CHeadsetStateProcessor>(p));
            }
        }
        // Each case ends its session and restarts the system before the next product is started.
        EndSession();
        RestartSystem();
    }
}

} // namespace
