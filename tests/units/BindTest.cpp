//
// Binding the USB-bound nodes: channels, ranges and values from a unit that answers from tables,
// and the values saved under "Settings".
//
#include "UnitFixture.h"
#include "NodeHolder.h"

#include "support/FakeUnit.h"
#include "usb/units/UacBind.h"
#include "usb/units/UacNodeSettings.h"
#include "model/TerminalCategory.h"

#include <cmath>
#include <cstring>

namespace unit_test {
namespace {


// Drives each Bind function against a FakeUnit whose tables SetUp fills: two volume levels, a
// volume range, two mute bytes, three inputs with selection 2, and a two-entry category list whose
// current entry is speaker. Each test makes a node with Node<>, binds it to Unit() and Settings(),
// then reads the node back through its own getters. Saved values go under SettingsKey() through
// Save before the bind. Looping cases clear the key, the unit's failures map or its calls log, so
// each case starts from the fixture's state. LiveBlocks checks which pool blocks of a tag are
// still held after binding.
class BindTest : public UnitTest {
protected:
    // Tests override these map entries before binding. The volume range is kept as {maximum,
    // minimum, step}, the order GetRange gives it back: 0, -60 dB and 1 dB.
    void SetUp() override
    {
        UnitTest::SetUp();
        // Made after the base SetUp, so the base fixture is ready before the unit exists.
        m_unit = FakeUnit::Create(1, {4, 5, 6});
        m_unit->levels[UAC_CONTROL_VOLUME] = {-10 * kDb, -12 * kDb};
        m_unit->ranges[UAC_CONTROL_VOLUME] = {0, -60 * kDb, kDb};
        m_unit->bools[UAC_CONTROL_MUTE] = {1, 0};
        m_unit->inputCount = 3;
        m_unit->selection = 2;
        m_unit->categories = {TerminalCategoryHeadphones, TerminalCategorySpeaker};
        m_unit->category = TerminalCategorySpeaker;
    }
    void TearDown() override
    {
        // Drops the fixture's one reference on the unit before the base fixture tears down.
        m_unit->Release();
        UnitTest::TearDown();
    }

    // Bind functions look for saved values under the settings key, by the names
    // FormatChannelPrefix and FormatNodeValueName build.
    void Save(const std::u16string &name, const std::vector<uint8_t> &bytes)
    {
        host::registry::SetValue(SettingsKey(), name, REG_BINARY, bytes);
    }

    // Handed to every Bind call, and compared with the node's m_Unit afterwards.
    PTOPOENTITY Unit() { return m_unit; }

    // Reads the channel count first, then each channel's level. Both checks are EXPECTs, so a
    // failing getter still leaves the vector at its size, with value-initialised zeros.
    std::vector<LONG> Levels(CLevelControl *node)
    {
        ULONG count = 0;
        EXPECT_EQ(node->GetChannelCount(&count), STATUS_SUCCESS);
        std::vector<LONG> levels(count);
        for (ULONG i = 0; i < count; i++) {
            EXPECT_EQ(node->GetLevel(i, &levels[i]), STATUS_SUCCESS);
        }
        return levels;
    }

    // Holds one reference from FakeUnit::Create, which TearDown releases.
    FakeUnit *m_unit = nullptr;
};

TEST_F(BindTest, SavedValueNamesFollowTheNodeIdAndControlMode)
{
    // Room for the longest prefix plus its terminating null.
    WCHAR name[UAC_CHANNEL_PREFIX_CHARS + 1];
    struct Case {
        ULONG id, mode;
        std::u16string prefix;
    } const prefixes[] = {
        {5, 0, u"Unit05_ 0_"},
        {5, 14, u"Unit05_14_"},
        {123, 0, u"Unit123_ 0_"},
    };
    // The mode is two characters wide, padded with a space (0 gives " 0", 14 gives "14"). The id
    // is zero-padded to two digits (5 gives "05"), but 123 keeps all three.
    for (const Case &c : prefixes) {
        FormatChannelPrefix(name, c.id, c.mode);
        EXPECT_EQ(std::u16string(name), c.prefix);
    }
    // A node value name has no mode part and no channel part, only the id.
    FormatNodeValueName(name, 7);
    EXPECT_EQ(std::u16string(name), u"Unit07_");
    FormatNodeValueName(name, 123);
    EXPECT_EQ(std::u16string(name), u"Unit123_");

    // A node of three digits finds its channel's value by that name.
    Save(u"Unit123_ 0_1", LongBytes(-3 * kDb));
    // "Unit123_ 0_1" is mode 0's prefix followed by channel 1. So only channel 1 takes the saved
    // -3 dB, and channel 0 keeps the unit's -10 dB.
    Node<CUacVolumeControl> volume(123);
    ASSERT_EQ(BindLevelControl(volume.get(), Unit(), UAC_CONTROL_VOLUME, Settings()), STATUS_SUCCESS);
    EXPECT_EQ(Levels(volume.get()), (std::vector<LONG>{-10 * kDb, -3 * kDb}));
}

TEST_F(BindTest, ALevelStartsWithTheDevicesValueUnlessOneIsSaved)
{
    // A saved LONG of 4 bytes replaces the channel's level, and 8 bytes are ignored. A single byte
    // overwrites only the low byte of the level read from the unit: channel 0 becomes (-10 dB &
    // ~0xFF) | 0x34. A value saved under mode 14 does not apply to mode 0.
    struct Case {
        const char *name;
        std::vector<std::pair<std::u16string, std::vector<uint8_t>>> saved;
        bool readFails;
        std::vector<LONG> levels;
    } const cases[] = {
        {"nothing saved", {}, false, {-10 * kDb, -12 * kDb}},
        {"4 bytes saved for channel 1", {{u"Unit05_ 0_1", LongBytes(-3 * kDb)}}, false, {-10 * kDb, -3 * kDb}},
        {"8 bytes are ignored", {{u"Unit05_ 0_1", std::vector<uint8_t>(8, 0x11)}}, false, {-10 * kDb, -12 * kDb}},
        {"1 byte replaces the low byte only", {{u"Unit05_ 0_0", {0x34}}}, false,
         {LONG((-10 * kDb & ~0xFF) | 0x34), -12 * kDb}},
        {"another mode's value is not this one's", {{u"Unit05_14_1", LongBytes(-3 * kDb)}}, false,
         {-10 * kDb, -12 * kDb}},
        {"failed reads leave 0", {}, true, {0, 0}},
        {"failed reads leave the saved value", {{u"Unit05_ 0_1", LongBytes(-3 * kDb)}}, true, {0, -3 * kDb}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the key so an earlier case's saved values cannot reach this bind.
        host::registry::DeleteKeyTree(SettingsKey());
        for (const auto &[name, bytes] : c.saved) {
            Save(name, bytes);
        }
        // Clears the failures so a previous readFails case does not carry over.
        m_unit->failures.clear();
        if (c.readFails) {
            // A failed GetCur still lets the bind succeed. A channel then reads 0, unless a saved
            // value exists for it.
            m_unit->failures["GetCur"] = STATUS_DEVICE_PROTOCOL_ERROR;
        }

        Node<CUacVolumeControl> volume(5);
        ASSERT_EQ(BindLevelControl(volume.get(), Unit(), UAC_CONTROL_VOLUME, Settings()), STATUS_SUCCESS);
        EXPECT_EQ(Levels(volume.get()), c.levels);
        // The range always comes from the unit, whatever was saved and whatever reads failed.
        LONG maximum, minimum, step;
        EXPECT_EQ(volume->GetRange(&maximum, &minimum, &step), STATUS_SUCCESS);
        EXPECT_EQ(std::vector<LONG>({maximum, minimum, step}), std::vector<LONG>({0, -60 * kDb, kDb}));
        // The node keeps the unit, the control selector and the settings object it was bound with.
        EXPECT_EQ(volume->m_Unit, Unit());
        EXPECT_EQ(volume->m_ControlSelector, ULONG(UAC_CONTROL_VOLUME));
        EXPECT_EQ(volume->m_DeviceObject, Settings());
        // A level control gets one source placeholder, 0.
        EXPECT_EQ(View(volume.get()).sources, std::vector<ULONG>{0});
    }
}

// Channel 0 takes the unit's byte 1. Channel 1 takes the saved byte 1 in place of the unit's 0, so
// both channels read 1. The values start at 9, so a getter that writes nothing fails the check.
TEST_F(BindTest, AnOnOffNodeTakesTheDevicesByteOrTheSavedOne)
{
    Save(u"Unit05_ 0_1", {1});
    for (bool agc : {false, true}) {
        SCOPED_TRACE(agc ? "automatic gain" : "mute");
        BYTE values[2] = {9, 9};
        NTSTATUS status;
        if (agc) {
            Node<CUacAgcControl> node(5);
            // Set before the bind, so AGC starts from the same bytes as mute.
            m_unit->bools[UAC_CONTROL_AGC] = {1, 0};
            status = BindBoolControl(node.get(), Unit(), UAC_CONTROL_AGC, Settings());
            node->GetValue(0, &values[0]);
            node->GetValue(1, &values[1]);
        } else {
            Node<CUacMuteControl> node(5);
            status = BindBoolControl(node.get(), Unit(), UAC_CONTROL_MUTE, Settings());
            node->GetValue(0, &values[0]);
            node->GetValue(1, &values[1]);
        }
        EXPECT_EQ(status, STATUS_SUCCESS);
        EXPECT_EQ(values[0], 1);
        EXPECT_EQ(values[1], 1);
    }

    // A switch of the driver alone asks nothing of the unit.
    m_unit->calls.clear();
    // With nothing saved, a soft switch reads 0, and its bind must not call the unit at all.
    Node<CUacSoftSwitchControl> soft(5);
    ASSERT_EQ(BindSingleBoolControl(soft.get(), Unit(), Settings()), STATUS_SUCCESS);
    BYTE value = 9;
    EXPECT_EQ(soft->GetValue(0, &value), STATUS_SUCCESS);
    EXPECT_EQ(value, 0);
    Node<CUacSoftSwitchControl> savedSoft(6);
    // Saved for node 6 only after node 5's soft switch was bound, under channel 0's full name.
    Save(u"Unit06_ 0_0", {1});
    ASSERT_EQ(BindSingleBoolControl(savedSoft.get(), Unit(), Settings()), STATUS_SUCCESS);
    EXPECT_EQ(savedSoft->GetValue(0, &value), STATUS_SUCCESS);
    EXPECT_EQ(value, 1);
    // The calls log was cleared before the two soft binds, so it shows that neither one reached
    // the unit.
    EXPECT_TRUE(m_unit->calls.empty());
}

TEST_F(BindTest, AControlTheUnitCannotDescribeIsNotBound)
{
    struct Case {
        const char *failing;
        NTSTATUS status;
    } const cases[] = {
        {"GetChannelCount", STATUS_INVALID_PARAMETER},
        {"GetRange", STATUS_DEVICE_PROTOCOL_ERROR},
    };
    // Either failure makes the bind return the unit's status unchanged. The node is then left
    // reporting 0 channels.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.failing);
        m_unit->failures = {{c.failing, c.status}};
        Node<CUacVolumeControl> volume(5);
        EXPECT_EQ(BindLevelControl(volume.get(), Unit(), UAC_CONTROL_VOLUME, Settings()), c.status);
        // Starts at 9 so that a getter which leaves the count alone fails the check.
        ULONG count = 9;
        EXPECT_EQ(volume->GetChannelCount(&count), STATUS_SUCCESS);
        EXPECT_EQ(count, 0u);
    }
    // A bool control passes a channel-count failure through the same way.
    m_unit->failures = {{"GetChannelCount", STATUS_NOT_SUPPORTED}};
    Node<CUacMuteControl> mute(5);
    EXPECT_EQ(BindBoolControl(mute.get(), Unit(), UAC_CONTROL_MUTE, Settings()), STATUS_NOT_SUPPORTED);
}

// The gain is the linear factor of each level: 0 dB gives 1.0, and -6 dB gives about 0.501. The
// levels themselves read back unchanged.
TEST_F(BindTest, SoftVolumeGainsFollowTheLevels)
{
    m_unit->levels[UAC_CONTROL_VOLUME] = {0, -6 * kDb};
    Node<CUacSoftVolumeControl> volume(5);
    ASSERT_EQ(BindSoftVolume(volume.get(), Unit(), UAC_CONTROL_VOLUME, Settings()), STATUS_SUCCESS);
    EXPECT_FLOAT_EQ(volume->GetGain(0), 1.0f);
    EXPECT_NEAR(volume->GetGain(1), 0.501f, 0.002f);
    EXPECT_EQ(Levels(volume.get()), (std::vector<LONG>{0, -6 * kDb}));

    // The level values come first ("VTag", paged), the gain table second.
    host::pool::FailNthOfTag(host::pool::Tag("VTag"), 2);
    // The second VTag allocation fails (per the comment above, the gain table). The bind then
    // returns STATUS_INSUFFICIENT_RESOURCES, and the node's gain reads 0.
    Node<CUacSoftVolumeControl> starved(6);
    EXPECT_EQ(BindSoftVolume(starved.get(), Unit(), UAC_CONTROL_VOLUME, Settings()), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(starved->GetGain(0), 0.0f);
}

TEST_F(BindTest, TheGainPadAnswersChannelMinusOneWithTheFirstChannel)
{
    m_unit->levels[UAC_CONTROL_GAIN_PAD] = {6 * kDb, 3 * kDb};
    m_unit->ranges[UAC_CONTROL_GAIN_PAD] = {20 * kDb, 0, kDb};
    Node<CUacGainPadControl> pad(5);
    ASSERT_EQ(BindLevelControl(pad.get(), Unit(), UAC_CONTROL_GAIN_PAD, Settings()), STATUS_SUCCESS);
    LONG level = 0;
    // ULONG(-1) is answered with channel 0's 6 dB; channel 1 is still read by its own index.
    EXPECT_EQ(pad->GetLevel(ULONG(-1), &level), STATUS_SUCCESS);
    EXPECT_EQ(level, 6 * kDb);
    EXPECT_EQ(pad->GetLevel(1, &level), STATUS_SUCCESS);
    EXPECT_EQ(level, 3 * kDb);
}

TEST_F(BindTest, ASelectorStartsWithinItsInputs)
{
    // The selection stays within 1 to the input count. With nothing saved it is the unit's 2. A
    // saved 0 becomes 1, a saved 9 of 3 inputs becomes 3, and a unit that does not answer gives 1.
    struct Case {
        const char *name;
        std::vector<uint8_t> saved;         // empty: none
        bool unitFails;
        ULONG selection;
    } const cases[] = {
        {"the unit's selection", {}, false, 2},
        {"saved 0", LongBytes(0), false, 1},
        {"saved 9 of 3 inputs", LongBytes(9), false, 3},
        {"saved 3", LongBytes(3), false, 3},
        {"the unit does not answer", {}, true, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        host::registry::DeleteKeyTree(SettingsKey());
        if (!c.saved.empty()) {
            // A selector's value is saved under the node value name, with no channel part.
            Save(u"Unit07_", c.saved);
        }
        m_unit->failures.clear();
        if (c.unitFails) {
            m_unit->failures["GetSelection"] = STATUS_UNSUCCESSFUL;
        }
        Node<CUacSelectorEntity> selector(7);
        ASSERT_EQ(BindSelector(selector.get(), Unit(), Settings()), STATUS_SUCCESS);
        ULONG selection = 0, inputs = 0;
        EXPECT_EQ(selector->GetSelection(&selection), STATUS_SUCCESS);
        EXPECT_EQ(selection, c.selection);
        EXPECT_EQ(selector->GetInputCount(&inputs), STATUS_SUCCESS);
        EXPECT_EQ(inputs, 3u);
        // One zero placeholder per input. Each case's node is destroyed at the end of its
        // iteration, so only the current node's SelT listener list is counted.
        EXPECT_EQ(View(selector.get()).sources, (std::vector<ULONG>{0, 0, 0}));
        // The placeholder ids are gone; the listener list stays.
        EXPECT_EQ(LiveBlocks("SelT"), 1u);
    }
}

// What the tests read of an output-type node.
struct OutputTypePeek : public CUacOutputTypeEntity {
    // Reads the protected m_Current through a struct that adds no members of its own.
    static ULONG Current(CUacOutputTypeEntity *node) { return static_cast<OutputTypePeek *>(node)->m_Current; }
};

TEST_F(BindTest, AnOutputTypeTakesASavedCategoryOnlyFromItsList)
{
    // A saved category is taken only if it is in the unit's list, {headphones, speaker}. Line is a
    // category but is not in the list, and 19 is not a category, so both fall back to the unit's
    // speaker. The value count is the length of the list.
    struct Case {
        const char *name;
        std::vector<uint8_t> saved;
        ULONG current;
    } const cases[] = {
        {"nothing saved: the unit's", {}, TerminalCategorySpeaker},
        {"saved from the list", LongBytes(TerminalCategoryHeadphones), TerminalCategoryHeadphones},
        {"saved, not in the list", LongBytes(TerminalCategoryLine), TerminalCategorySpeaker},
        {"saved, not a category", LongBytes(19), TerminalCategorySpeaker},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        host::registry::DeleteKeyTree(SettingsKey());
        if (!c.saved.empty()) {
            Save(u"Unit08_", c.saved);
        }
        Node<CUacOutputTypeEntity> type(8);
        ASSERT_EQ(BindOutputType(type.get(), Unit(), Settings(), &Function()), STATUS_SUCCESS);
        EXPECT_EQ(OutputTypePeek::Current(type.get()), c.current);
        ULONG count = 0;
        EXPECT_EQ(type->GetValueCount(&count), STATUS_SUCCESS);
        EXPECT_EQ(count, 2u);
    }
}

TEST_F(BindTest, AnOutputTypeAsksTheUnitForItsCurrentCategory)
{
    Node<CUacOutputTypeEntity> type(8);
    ASSERT_EQ(BindOutputType(type.get(), Unit(), Settings(), &Function()), STATUS_SUCCESS);
    // GetCurrent asks the unit on each call and stores the answer in m_Current.
    m_unit->category = TerminalCategoryHeadphones;
    ULONG current = 0;
    EXPECT_EQ(type->GetCurrent(&current), STATUS_SUCCESS);
    EXPECT_EQ(current, ULONG(TerminalCategoryHeadphones));
    EXPECT_EQ(OutputTypePeek::Current(type.get()), ULONG(TerminalCategoryHeadphones));

    // A failed read returns the unit's status and leaves m_Current at the last value read.
    m_unit->failures["GetCategory"] = STATUS_DEVICE_PROTOCOL_ERROR;
    EXPECT_EQ(type->GetCurrent(&current), STATUS_DEVICE_PROTOCOL_ERROR);
    EXPECT_EQ(OutputTypePeek::Current(type.get()), ULONG(TerminalCategoryHeadphones));
}

TEST_F(BindTest, TerminalsRefuseCategoryCountsOutsideOneToFive)
{
    // Zero or six categories fail with STATUS_INSUFFICIENT_RESOURCES, and so does an unreadable
    // count. An unreadable current category passes the protocol error through instead. The
    // output-type bind and the input-terminal bind keep the same rule, and neither leaves a Term
    // block behind.
    struct Case {
        const char *name;
        std::vector<ULONG> categories;
        std::string failing;
        NTSTATUS status;
    } const cases[] = {
        {"no category", {}, "", STATUS_INSUFFICIENT_RESOURCES},
        {"six categories", {1, 2, 3, 6, 7, 8}, "", STATUS_INSUFFICIENT_RESOURCES},
        {"count unreadable", {1, 2}, "GetCategoryCount", STATUS_INSUFFICIENT_RESOURCES},
        {"current category unreadable", {1, 2}, "GetCategory", STATUS_DEVICE_PROTOCOL_ERROR},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        m_unit->categories = c.categories;
        m_unit->failures.clear();
        if (!c.failing.empty()) {
            m_unit->failures[c.failing] = STATUS_DEVICE_PROTOCOL_ERROR;
        }
        Node<CUacOutputTypeEntity> type(8);
        EXPECT_EQ(BindOutputType(type.get(), Unit(), Settings(), &Function()), c.status);
        Node<CUacInputTerminalEntity> input(9);
        EXPECT_EQ(BindInputTerminal(input.get(), Unit(), &m_unit->featureRecord), c.status);
    }
    EXPECT_EQ(LiveBlocks("Term"), 0u);
}

JackDescriptionRecord Jack(ULONG mapping)
{
    // A connected jack whose channel mask is the given mapping.
    JackDescriptionRecord jack = {};
    jack.ChannelMapping = mapping;
    jack.IsConnected = 1;
    return jack;
}

TEST_F(BindTest, TerminalNodesTakeCategoriesJacksAndTheirFeatureRecord)
{
    // Type 0 gets one jack and type 1 gets three.
    m_unit->jacks[0] = {Jack(0x3)};
    m_unit->jacks[1] = {Jack(0x3), Jack(0xC), Jack(0x30)};
    EngineInfo info = {};
    info.FeatureMask = 0x1234;
    info.Flags = ENGINE_INFO_FLAG_ASIO;

    Node<CUacInputTerminalEntity> input(9);
    // An input terminal takes type 0: the unit's current category, the list's two categories and
    // type 0's single jack. It copies the feature record byte for byte and has no sources.
    ASSERT_EQ(BindInputTerminal(input.get(), Unit(), &info), STATUS_SUCCESS);
    ULONG category = 0, count = 0;
    EXPECT_EQ(input->GetCategory(&category), STATUS_SUCCESS);
    EXPECT_EQ(category, ULONG(TerminalCategorySpeaker));
    EXPECT_EQ(input->GetCategoryCount(&count), STATUS_SUCCESS);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(input->GetJackCount(&count, 0), STATUS_SUCCESS);
    EXPECT_EQ(count, 1u);
    EngineInfo kept = {};
    EXPECT_EQ(input->GetFeatureRecord(&kept), STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(&kept, &info, sizeof(info)), 0);
    EXPECT_TRUE(View(input.get()).sources.empty());

    // The second type of the list, with its three jacks.
    Node<CUacOutputTerminalEntity> output(10, 1u);
    // Output type index 1 gives one category (the list's second, speaker) and type 1's three
    // jacks, the third of which has mask 0x30.
    ASSERT_EQ(BindOutputTerminal(output.get(), Unit(), &info), STATUS_SUCCESS);
    EXPECT_EQ(output->GetCategoryCount(&count), STATUS_SUCCESS);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(output->GetCategory(&category), STATUS_SUCCESS);
    EXPECT_EQ(category, ULONG(TerminalCategorySpeaker));
    EXPECT_EQ(output->GetJackCount(&count, 0), STATUS_SUCCESS);
    EXPECT_EQ(count, 3u);
    JackDescriptionRecord jacks[3];
    EXPECT_EQ(output->GetJackDescriptions(sizeof(jacks), jacks, 0), STATUS_SUCCESS);
    EXPECT_EQ(jacks[2].ChannelMapping, 0x30u);
    // An output terminal takes one source placeholder, where an input terminal takes none.
    EXPECT_EQ(View(output.get()).sources, std::vector<ULONG>{0});
    EXPECT_EQ(LiveBlocks("Term"), 0u);
}

TEST_F(BindTest, AnOutputTerminalReturnsJackFailuresAsTheyAreAndRefusesAnIndexBeyondItsTypes)
{
    m_unit->jacks[0] = {Jack(0x3)};
    EngineInfo info = {};
    struct Case {
        const char *name;
        ULONG index;
        std::string failing;
        NTSTATUS status;
    } const cases[] = {
        {"jack records unreadable", 0, "GetJackDescriptions", STATUS_DEVICE_PROTOCOL_ERROR},
        {"jack count unreadable", 0, "GetJackCount", STATUS_INSUFFICIENT_RESOURCES},
        {"categories unreadable", 0, "GetCategories", STATUS_INSUFFICIENT_RESOURCES},
        {"index beyond the types", 2, "", STATUS_INVALID_PARAMETER},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        m_unit->failures.clear();
        if (!c.failing.empty()) {
            m_unit->failures[c.failing] = STATUS_DEVICE_PROTOCOL_ERROR;
        }
        Node<CUacOutputTerminalEntity> output(10, c.index);
        EXPECT_EQ(BindOutputTerminal(output.get(), Unit(), &info), c.status);
    }
    EXPECT_EQ(LiveBlocks("Term"), 0u);
}

TEST_F(BindTest, AMixerTakesOnePlaceholderPerUnitInput)
{
    Node<CUacMixerEntity> mixer(11);
    // One placeholder per unit input (inputCount is 3), and no TMix block is left once the bind
    // returns.
    ASSERT_EQ(BindMixer(mixer.get(), Unit()), STATUS_SUCCESS);
    EXPECT_EQ(View(mixer.get()).sources, (std::vector<ULONG>{0, 0, 0}));
    EXPECT_EQ(LiveBlocks("TMix"), 0u);
}

TEST_F(BindTest, AClockTakesTheUnitsRatesAndAsksItWhetherItIsValid)
{
    Node<CUacClockEntity> none(12);
    // A unit with no rates gives STATUS_UNSUCCESSFUL.
    EXPECT_EQ(BindClock(none.get(), Unit()), STATUS_UNSUCCESSFUL);

    m_unit->rates = {44100, 48000, 96000};
    Node<CUacClockEntity> clock(12);
    ASSERT_EQ(BindClock(clock.get(), Unit()), STATUS_SUCCESS);
    ULONG count = 0;
    EXPECT_EQ(clock->GetRateCount(&count), STATUS_SUCCESS);
    EXPECT_EQ(count, 3u);
    BOOLEAN valid = TRUE;
    // Validity is asked of the unit when IsClockValid is called, not when the node is bound.
    m_unit->clockValid = FALSE;
    EXPECT_EQ(clock->IsClockValid(&valid), STATUS_SUCCESS);
    EXPECT_FALSE(valid);

    // As many rates as the node keeps, and one more: refused before the list is asked for.
    m_unit->rates.clear();
    // Exactly CLOCK_MAX_RATES rates bind. With one more, the bind fails after asking only
    // GetRateCount.
    for (ULONG r = 0; r < CLOCK_MAX_RATES; r++) {
        m_unit->rates.push_back(8000 + r * 1000);
    }
    Node<CUacClockEntity> full(13);
    ASSERT_EQ(BindClock(full.get(), Unit()), STATUS_SUCCESS);
    EXPECT_EQ(full->GetRateCount(&count), STATUS_SUCCESS);
    EXPECT_EQ(count, ULONG(CLOCK_MAX_RATES));
    m_unit->rates.push_back(200000);
    m_unit->calls.clear();
    Node<CUacClockEntity> many(14);
    EXPECT_EQ(BindClock(many.get(), Unit()), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(m_unit->calls, std::vector<std::string>{"GetRateCount"});
    // Only the clock and full nodes keep a rate list; none and many failed and hold none.
    EXPECT_EQ(LiveBlocks("cloc"), 2u);   // the two bound nodes' rate lists
}

TEST_F(BindTest, TheDspSwitchTakesItsByteFromTheDeviceOrTheRegistry)
{
    // Control 0x81 answers 1, so the switch starts on, with fade state 1.
    m_unit->bools[0x81] = {1};
    Node<CUacDspSwitchEntity> fromDevice(14);
    ASSERT_EQ(BindDspSwitch(fromDevice.get(), Unit(), 0x81, Settings()), STATUS_SUCCESS);
    BOOLEAN on = FALSE;
    EXPECT_EQ(fromDevice->GetOn(&on), STATUS_SUCCESS);
    EXPECT_EQ(on, 1);
    EXPECT_EQ(fromDevice->GetFadeState(), 1);
    EXPECT_EQ(View(fromDevice.get()).sources, std::vector<ULONG>{0});

    // The saved 0 under node 15's value name wins over the unit's 1.
    Save(u"Unit15_", {0});
    Node<CUacDspSwitchEntity> saved(15);
    ASSERT_EQ(BindDspSwitch(saved.get(), Unit(), 0x81, Settings()), STATUS_SUCCESS);
    EXPECT_EQ(saved->GetOn(&on), STATUS_SUCCESS);
    EXPECT_EQ(on, 0);

    // Without a pointer the lock is given back: another thread gets the byte.
    EXPECT_EQ(saved->GetOn(nullptr), STATUS_INVALID_PARAMETER);
    // Starts at STATUS_PENDING, so a read that never ran shows. The null-pointer call must give
    // the lock back, or the spawned reader could not get the byte.
    NTSTATUS other = STATUS_PENDING;
    Join(Spawn("reader", [&] { other = saved->GetOn(&on); }));
    EXPECT_EQ(other, STATUS_SUCCESS);
}

TEST_F(BindTest, NodesAnswerTheInterfacesTheirRoleAdds)
{
    Node<CUacMuteControl> mute(1);
    Node<CUacMuteControlEx> muteEx(2);
    Node<CUacSoftVolumeControl> softVolume(3);
    Node<CUacDspSwitchEntity> dspSwitch(4);
    Node<CUacVolumeControl> volume(5);

    // Releases the reference a successful QueryInterface adds, and reports only whether the
    // interface was answered.
    auto answers = [](CTopoEntity *node, REFIID iid) {
        PVOID object = nullptr;
        NTSTATUS status = node->QueryInterface(iid, &object);
        if (NT_SUCCESS(status)) {
            PUNKNOWN(object)->Release();
        }
        return NT_SUCCESS(status);
    };
    EXPECT_TRUE(answers(muteEx.get(), IID_ISelectionListener));
    EXPECT_TRUE(answers(muteEx.get(), IID_IBoolControl));
    EXPECT_TRUE(answers(softVolume.get(), IID_ISelectionListener));
    EXPECT_TRUE(answers(softVolume.get(), IID_IStreamProcessor));
    EXPECT_TRUE(answers(softVolume.get(), IID_ILevelControl));
    EXPECT_TRUE(answers(dspSwitch.get(), IID_IStreamProcessor));
    EXPECT_TRUE(answers(dspSwitch.get(), IID_IDspSwitch));
    EXPECT_FALSE(answers(mute.get(), IID_ISelectionListener));
    EXPECT_FALSE(answers(volume.get(), IID_IStreamProcessor));

    // The follower keeps what the selector tells it.
    PSELECTIONLISTENER listener = nullptr;
    // Only the statuses of the listener's three calls are checked, not what the node keeps from
    // them.
    ASSERT_EQ(softVolume->QueryInterface(IID_ISelectionListener, (PVOID *)&listener), STATUS_SUCCESS);
    EXPECT_EQ(listener->SetInputIndex(2), STATUS_SUCCESS);
    EXPECT_EQ(listener->OnSelectionChanging(2, 1), STATUS_SUCCESS);
    EXPECT_EQ(listener->OnSelectionChanged(2), STATUS_SUCCESS);
    listener->Release();
}

} // namespace
} // namespace unit_test
