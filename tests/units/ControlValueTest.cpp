//
// The road of one control change: what a set sends to the unit, what the node caches and what it
// saves under "Settings"; control modes, Restore and Refresh of the on/off and level nodes.
//
#include "UnitFixture.h"
#include "NodeHolder.h"

#include "support/FakeUnit.h"
#include "usb/units/UacBind.h"
#include "model/ControlChangeMessage.h"
#include "model/TerminalCategory.h"

#include <host/Registry.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <optional>

namespace unit_test {
namespace {

const LONG kMin = LONG(0x80000000);
// A range whose ends are not multiples of the 1/256 dB resolution.
const LONG kMaximum = 6 * kDb + 100;
const LONG kMinimum = -60 * kDb - 100;

// Fixture around a FakeUnit whose tables answer the nodes' reads and whose log records each call
// as "Name selector channel value". A test can then compare three things after one operation: the
// logged SetCur lines, the node cache and the registry value.
class ControlValueTest : public UnitTest {
protected:
    void SetUp() override
    {
        UnitTest::SetUp();
        m_unit = FakeUnit::Create(1, {4});
        // Each level control starts with two channels at -10 dB and -12 dB. Its range triple is
        // maximum, minimum and resolution; the level cases below overwrite the third entry.
        for (ULONG selector : {UAC_CONTROL_VOLUME, UAC_CONTROL_BASS, UAC_CONTROL_GAIN_PAD}) {
            m_unit->levels[selector] = {-10 * kDb, -12 * kDb};
            m_unit->ranges[selector] = {kMaximum, kMinimum, 256};
        }
        // Each on/off control starts with two channels, both off.
        for (ULONG selector : {UAC_CONTROL_MUTE, UAC_CONTROL_AGC, UAC_CONTROL_LOUDNESS, UAC_CONTROL_VENDOR}) {
            m_unit->bools[selector] = {0, 0};
        }
    }
    void TearDown() override
    {
        // The test owns the reference from Create and drops it here, before the base fixture tears
        // down.
        m_unit->Release();
        UnitTest::TearDown();
    }


    // Reads a saved level back from the settings key. A value that is missing, or not exactly four
    // bytes, gives nullopt, so a test can tell "not saved" from "saved as zero".
    std::optional<LONG> SavedLong(const std::u16string &name)
    {
        auto bytes = Saved(name);
        if (!bytes || bytes->size() != 4) {
            return std::nullopt;
        }
        LONG value;
        // memcpy rather than a pointer cast, since the byte buffer carries no LONG alignment.
        std::memcpy(&value, bytes->data(), 4);
        return value;
    }
    // The same for on/off values, which are saved as a single byte.
    std::optional<BYTE> SavedByte(const std::u16string &name)
    {
        auto bytes = Saved(name);
        if (!bytes || bytes->size() != 1) {
            return std::nullopt;
        }
        return (*bytes)[0];
    }

    // The cache of every channel of the node, whatever its mode.
    static std::vector<LONG> Levels(CLevelControl *node)
    {
        std::vector<LONG> levels(node->GetAllChannelCount());
        for (ULONG i = 0; i < levels.size(); i++) {
            // The qualified call skips virtual dispatch, so the base class cache is read as stored
            // and any override in the derived node is bypassed.
            node->CLevelControl::GetLevel(i, &levels[i]);
        }
        return levels;
    }
    static std::vector<BYTE> Values(CBoolControl *node)
    {
        std::vector<BYTE> values(node->GetAllChannelCount());
        for (ULONG i = 0; i < values.size(); i++) {
            // Qualified for the same reason as in Levels: the base class value is read without
            // virtual dispatch.
            node->CBoolControl::GetValue(i, &values[i]);
        }
        return values;
    }

    // The unit calls of one name, as logged.
    std::vector<std::string> Calls(const std::string &name)
    {
        std::vector<std::string> found;
        for (const std::string &call : m_unit->calls) {
            // Matches the exact name or the name followed by a space, so "SetCur" does not pick up
            // a call whose name only begins with it.
            if (call.rfind(name + " ", 0) == 0 || call == name) {
                found.push_back(call);
            }
        }
        return found;
    }

    // Created in SetUp and released in TearDown; tests overwrite its tables between cases.
    FakeUnit *m_unit = nullptr;
};

// Builds a SetCur line in the form the fake unit logs, so expected calls compare as plain strings.
std::string SetCur(ULONG selector, ULONG channel, LONG value)
{
    return "SetCur " + std::to_string(selector) + " " + std::to_string(channel) + " " + std::to_string(value);
}

// Each case binds fresh nodes and sets one value. Worked example: -675021 with resolution 256 is
// sent as -674816, which is -2636 × 256, truncated toward zero from -2636.8; the cache and the
// saved value keep -675021. A refused or cancelled SetCur still returns STATUS_SUCCESS but leaves
// the cache and the registry untouched. An index equal to the channel count is rejected before
// anything is sent.
TEST_F(ControlValueTest, ALevelSetSendsTheTruncatedValueAndKeepsTheOldOneWhenRefused)
{
    enum Kind { Volume, Bass, GainPad };
    struct Case {
        const char *name;
        Kind kind;
        LONG resolution;
        // ULONG(-1) addresses every channel at once.
        ULONG index;
        LONG value;
        const char *failure;                    // a failing call, or ""
        // Status the fake unit returns for the failing call.
        NTSTATUS refusal;
        std::vector<std::string> sent;          // SetCur calls
        // The node's cache for channels 0 and 1 after the set.
        std::vector<LONG> cache;
        // Values saved for channels 0 and 1 under mode 0, or nullopt where nothing may be written.
        std::optional<LONG> saved0, saved1;
        NTSTATUS result;
    } const cases[] = {
        {"volume -10.3 dB", Volume, 256, 0, -675021, "", 0, {SetCur(2, 0, -674816)}, {-675021, -12 * kDb},
         -675021, std::nullopt, STATUS_SUCCESS},
        {"volume above the maximum", Volume, 256, 1, 20 * kDb, "", 0, {SetCur(2, 1, 1536 * 256)},
         {-10 * kDb, kMaximum}, std::nullopt, kMaximum, STATUS_SUCCESS},
        {"volume below the minimum", Volume, 256, 0, -90 * kDb, "", 0, {SetCur(2, 0, -15360 * 256)},
         {kMinimum, -12 * kDb}, kMinimum, std::nullopt, STATUS_SUCCESS},
        {"volume 0x80000000", Volume, 256, 0, kMin, "", 0, {SetCur(2, 0, kMin)}, {kMin, -12 * kDb}, kMin,
         std::nullopt, STATUS_SUCCESS},
        {"volume, resolution 0", Volume, 0, 0, -675021, "", 0, {SetCur(2, 0, -675021)}, {-675021, -12 * kDb},
         -675021, std::nullopt, STATUS_SUCCESS},
        {"volume, resolution -1", Volume, -1, 0, kMinimum, "", 0, {SetCur(2, 0, kMinimum)},
         {kMinimum, -12 * kDb}, kMinimum, std::nullopt, STATUS_SUCCESS},
        {"volume stalled", Volume, 256, 0, -675021, "SetCur", STATUS_UNSUCCESSFUL, {SetCur(2, 0, -674816)},
         {-10 * kDb, -12 * kDb}, std::nullopt, std::nullopt, STATUS_SUCCESS},
        {"volume cancelled after no answer", Volume, 256, 0, -675021, "SetCur", STATUS_CANCELLED,
         {SetCur(2, 0, -674816)}, {-10 * kDb, -12 * kDb}, std::nullopt, std::nullopt, STATUS_SUCCESS},
        {"volume index at the count", Volume, 256, 2, 0, "", 0, {}, {-10 * kDb, -12 * kDb}, std::nullopt,
         std::nullopt, STATUS_INVALID_PARAMETER},
        {"bass 0x80000000", Bass, 256, 0, kMin, "", 0, {SetCur(3, 0, -15360 * 256)}, {kMin, -12 * kDb}, kMin,
         std::nullopt, STATUS_SUCCESS},
        {"bass refused", Bass, 256, 0, 0, "SetCur", STATUS_UNSUCCESSFUL, {SetCur(3, 0, 0)},
         {-10 * kDb, -12 * kDb}, std::nullopt, std::nullopt, STATUS_SUCCESS},
        {"gain pad 0x80000000", GainPad, 256, 1, kMin, "", 0, {SetCur(12, 1, -15360 * 256)},
         {-10 * kDb, kMinimum}, std::nullopt, kMinimum, STATUS_SUCCESS},
        {"gain pad, every channel, channel 1 refused", GainPad, 256, ULONG(-1), -5 * kDb, "SetCur 12 1",
         STATUS_UNSUCCESSFUL, {SetCur(12, 0, -5 * kDb), SetCur(12, 1, -5 * kDb)}, {-5 * kDb, -12 * kDb},
         -5 * kDb, std::nullopt, STATUS_SUCCESS},
        {"gain pad index at the count", GainPad, 256, 2, 0, "", 0, {}, {-10 * kDb, -12 * kDb}, std::nullopt,
         std::nullopt, STATUS_INVALID_PARAMETER},
    };
    const ULONG selectors[] = {UAC_CONTROL_VOLUME, UAC_CONTROL_BASS, UAC_CONTROL_GAIN_PAD};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the previous case saved, so a nullopt expectation holds only if this case
        // wrote nothing.
        host::registry::DeleteKeyTree(SettingsKey());
        ULONG selector = selectors[c.kind];
        // Overrides the resolution for this case only; 256 is put back at the end of the loop body
        // because the fixture's tables outlive each case.
        m_unit->ranges[selector][2] = c.resolution;
        // Resets the device values, since an accepted set in the previous case changed them.
        m_unit->levels[selector] = {-10 * kDb, -12 * kDb};

        // All three nodes are built each round, but only the one chosen by kind is bound and set.
        // Entity id 5 gives the "Unit05" prefix of the saved names.
        Node<CUacVolumeControl> volume(5);
        Node<CUacBassControl> bass(5);
        Node<CUacGainPadControl> pad(5);
        CLevelControl *nodes[] = {volume.get(), bass.get(), pad.get()};
        CLevelControl *node = nodes[c.kind];
        // The chain calls the bind with the node's concrete type.
        NTSTATUS bound = c.kind == Volume ? BindLevelControl(volume.get(), m_unit, selector, Settings())
                       : c.kind == Bass   ? BindLevelControl(bass.get(), m_unit, selector, Settings())
                                          : BindLevelControl(pad.get(), m_unit, selector, Settings());
        ASSERT_EQ(bound, STATUS_SUCCESS);

        // Drops the bind's own calls so that only the set's SetCur lines are compared.
        m_unit->calls.clear();
        m_unit->failures.clear();
        if (*c.failure) {
            // A key may be a bare call name, which refuses every SetCur. It may also be name,
            // selector and channel, which refuses only that channel, as in the every-channel case.
            m_unit->failures[c.failure] = c.refusal;
        }
        EXPECT_EQ(node->SetLevel(c.index, c.value), c.result);
        EXPECT_EQ(Calls("SetCur"), c.sent);
        EXPECT_EQ(Levels(node), c.cache);
        // Saved names read Unit<id>_<mode>_<channel>, with the mode padded to two places by a
        // space; here the mode is 0.
        EXPECT_EQ(SavedLong(u"Unit05_ 0_0"), c.saved0);
        EXPECT_EQ(SavedLong(u"Unit05_ 0_1"), c.saved1);
        m_unit->ranges[selector][2] = 256;
    }
}

// A set of every channel writes channel 0, then channel 1, then channel 0 again. The device ends
// with both channels at -3 dB, and a read with the all-channel index returns that level.
TEST_F(ControlValueTest, AGainPadSetOfEveryChannelSavesChannelZeroOnceMoreAtTheEnd)
{
    Node<CUacGainPadControl> pad(5);
    ASSERT_EQ(BindLevelControl(pad.get(), m_unit, UAC_CONTROL_GAIN_PAD, Settings()), STATUS_SUCCESS);
    // Forgets the writes made while binding, so only the set's writes are listed.
    host::registry::ClearWrites();

    EXPECT_EQ(pad->SetLevel(ULONG(-1), -3 * kDb), STATUS_SUCCESS);

    std::vector<std::u16string> names;
    for (const auto &write : host::registry::Writes()) {
        names.push_back(write.name);
    }
    EXPECT_EQ(names, (std::vector<std::u16string>{u"Unit05_ 0_0", u"Unit05_ 0_1", u"Unit05_ 0_0"}));
    EXPECT_EQ(m_unit->levels[UAC_CONTROL_GAIN_PAD], (std::vector<LONG>{-3 * kDb, -3 * kDb}));
    LONG level = 0;
    EXPECT_EQ(pad->GetLevel(ULONG(-1), &level), STATUS_SUCCESS);
    EXPECT_EQ(level, -3 * kDb);
}

// When the unit refuses a set, mute, AGC and loudness still cache and save the new value. The
// vendor switch keeps its old 0 and saves nothing. The soft switch sends nothing to the unit yet
// caches and saves. Every case returns STATUS_SUCCESS, and an index equal to the channel count is
// rejected.
TEST_F(ControlValueTest, AnOnOffSetCachesARefusedValueOnlyForMuteAgcAndLoudness)
{
    enum Kind { Mute, Agc, Loudness, Vendor, Soft };
    struct Case {
        const char *name;
        Kind kind;
        ULONG selector;
        bool refused;
        std::vector<std::string> sent;
        BYTE cache;
        std::optional<BYTE> saved;
        NTSTATUS result;
    } const cases[] = {
        {"mute accepted", Mute, UAC_CONTROL_MUTE, false, {SetCur(1, 0, 1)}, 1, 1, STATUS_SUCCESS},
        {"mute refused", Mute, UAC_CONTROL_MUTE, true, {SetCur(1, 0, 1)}, 1, 1, STATUS_SUCCESS},
        {"AGC refused", Agc, UAC_CONTROL_AGC, true, {SetCur(7, 0, 1)}, 1, 1, STATUS_SUCCESS},
        {"loudness refused", Loudness, UAC_CONTROL_LOUDNESS, true, {SetCur(10, 0, 1)}, 1, 1, STATUS_SUCCESS},
        {"vendor accepted", Vendor, UAC_CONTROL_VENDOR, false, {SetCur(0x80, 0, 1)}, 1, 1, STATUS_SUCCESS},
        {"vendor refused", Vendor, UAC_CONTROL_VENDOR, true, {SetCur(0x80, 0, 1)}, 0, std::nullopt,
         STATUS_SUCCESS},
        {"soft", Soft, 0, false, {}, 1, 1, STATUS_SUCCESS},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        host::registry::DeleteKeyTree(SettingsKey());
        // Resets the device value that an accepted set in the previous case may have turned on.
        m_unit->bools[c.selector] = {0, 0};
        Node<CUacMuteControl> mute(5);
        Node<CUacAgcControl> agc(5);
        Node<CUacLoudnessControl> loudness(5);
        Node<CUacVendorSwitchControl> vendor(5);
        Node<CUacSoftSwitchControl> soft(5);
        CBoolControl *node = nullptr;
        NTSTATUS bound = STATUS_SUCCESS;
        switch (c.kind) {
        case Mute: node = mute.get(); bound = BindBoolControl(mute.get(), m_unit, c.selector, Settings()); break;
        case Agc: node = agc.get(); bound = BindBoolControl(agc.get(), m_unit, c.selector, Settings()); break;
        case Loudness:
            node = loudness.get();
            bound = BindBoolControl(loudness.get(), m_unit, c.selector, Settings());
            break;
        case Vendor: node = vendor.get(); bound = BindBoolControl(vendor.get(), m_unit, c.selector, Settings()); break;
        // The soft switch has its own bind without a selector, which is why its case carries 0.
        case Soft: node = soft.get(); bound = BindSingleBoolControl(soft.get(), m_unit, Settings()); break;
        }
        ASSERT_EQ(bound, STATUS_SUCCESS);

        m_unit->calls.clear();
        m_unit->failures.clear();
        if (c.refused) {
            // A bare "SetCur" key refuses every SetCur call.
            m_unit->failures["SetCur"] = STATUS_UNSUCCESSFUL;
        }
        EXPECT_EQ(node->SetValue(0, 1), c.result);
        EXPECT_EQ(Calls("SetCur"), c.sent);
        EXPECT_EQ(Values(node)[0], c.cache);
        EXPECT_EQ(SavedByte(u"Unit05_ 0_0"), c.saved);
        // The channel count itself is one past the last valid index.
        EXPECT_EQ(node->SetValue(node->GetAllChannelCount(), 1), STATUS_INVALID_PARAMETER);
    }
}

//
// Control modes.
//

VOID RecordMessage(PVOID context, PVOID argument1, PVOID argument2)
{
    // Context is the test's message vector and argument1 the posted message. The message is
    // copied, so the test can read it after the callback returns.
    auto *messages = static_cast<std::vector<ControlChangeMessage> *>(context);
    // Each message posted in these tests carries no second argument.
    EXPECT_EQ(argument2, nullptr);
    messages->push_back(*static_cast<ControlChangeMessage *>(argument1));
}

// Registers RecordMessage on the function's notification callback object, so each message a node
// posts through that object lands in m_messages.
class ControlModeTest : public ControlValueTest {
protected:
    void SetUp() override
    {
        ControlValueTest::SetUp();
        ASSERT_EQ(Function().GetNotificationCallback(&m_callback), STATUS_SUCCESS);
        m_registration = ExRegisterCallback(m_callback, RecordMessage, &m_messages);
        ASSERT_NE(m_registration, nullptr);
    }
    void TearDown() override
    {
        // Unregisters before the base TearDown releases the unit, reversing the order of SetUp.
        ExUnregisterCallback(m_registration);
        ControlValueTest::TearDown();
    }

    PCALLBACK_OBJECT m_callback = nullptr;
    PVOID m_registration = nullptr;
    std::vector<ControlChangeMessage> m_messages;
};

// Mute has six channels, and the headset mode shows two of them. The switch sends only channels 0
// and 1: channel 1 takes the value saved under mode 14, and channel 0 takes the cached 0. Only
// those two names are written. Because no callback object is passed, nothing is posted.
TEST_F(ControlModeTest, AModeShowingTwoChannelsPushesAndSavesOnlyThoseTwo)
{
    m_unit->bools[UAC_CONTROL_MUTE] = {0, 0, 0, 0, 0, 0};
    Node<CUacMuteControl> mute(5);
    ASSERT_EQ(BindBoolControl(mute.get(), m_unit, UAC_CONTROL_MUTE, Settings()), STATUS_SUCCESS);
    // Saved before the switch, so the switch has a stored value to load for channel 1.
    host::registry::SetValue(SettingsKey(), u"Unit05_14_1", REG_BINARY, {1});
    host::registry::ClearWrites();
    m_unit->calls.clear();

    EXPECT_EQ(mute->SetMode(TerminalCategoryHeadset, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(Calls("SetCur"), (std::vector<std::string>{SetCur(1, 0, 0), SetCur(1, 1, 1)}));
    std::vector<std::u16string> names;
    for (const auto &write : host::registry::Writes()) {
        names.push_back(write.name);
    }
    EXPECT_EQ(names, (std::vector<std::u16string>{u"Unit05_14_0", u"Unit05_14_1"}));
    EXPECT_TRUE(m_messages.empty());

    // Mode 1 shows every channel; the sets save under that mode from then on.
    m_unit->calls.clear();
    // Passing the callback object makes this switch post exactly one message.
    EXPECT_EQ(mute->SetMode(TerminalCategorySpeaker, m_callback), STATUS_SUCCESS);
    EXPECT_EQ(Calls("SetCur").size(), 6u);
    EXPECT_EQ(mute->SetValue(3, 1), STATUS_SUCCESS);
    // After the switch, sets save under the speaker mode's " 1" field.
    EXPECT_EQ(SavedByte(u"Unit05_ 1_3"), BYTE(1));
    ASSERT_EQ(m_messages.size(), 1u);
    EXPECT_EQ(m_messages[0].Type, 1u);
    EXPECT_EQ(m_messages[0].Event, 1u);
    // EntityId is the node's id, as given to its constructor.
    EXPECT_EQ(m_messages[0].EntityId, 5u);
    EXPECT_EQ(m_messages[0].Zero, 0u);
}

// Mode 3 has -3 dB saved for channel 0 and 40 dB for channel 1. The 40 dB is clamped to kMaximum,
// sent truncated as 1536 * 256, cached as kMaximum and written back over the saved 40 dB.
TEST_F(ControlModeTest, ALevelModeLoadsTheSavedValueAndClampsItBeforeSending)
{
    Node<CUacVolumeControl> volume(5);
    ASSERT_EQ(BindLevelControl(volume.get(), m_unit, UAC_CONTROL_VOLUME, Settings()), STATUS_SUCCESS);
    // LongBytes gives the four-byte form that SavedLong reads back.
    host::registry::SetValue(SettingsKey(), u"Unit05_ 3_0", REG_BINARY, LongBytes(-3 * kDb));
    host::registry::SetValue(SettingsKey(), u"Unit05_ 3_1", REG_BINARY, LongBytes(40 * kDb));
    m_unit->calls.clear();

    EXPECT_EQ(volume->SetMode(3, m_callback), STATUS_SUCCESS);
    EXPECT_EQ(Calls("SetCur"), (std::vector<std::string>{SetCur(2, 0, -3 * kDb), SetCur(2, 1, 1536 * 256)}));
    EXPECT_EQ(Levels(volume.get()), (std::vector<LONG>{-3 * kDb, kMaximum}));
    EXPECT_EQ(SavedLong(u"Unit05_ 3_1"), kMaximum);
    EXPECT_EQ(m_messages.size(), 1u);
}

// With the callback object, a mode switch of the soft volume node posts two messages, the second
// naming entity 5. With nullptr, it posts none.
TEST_F(ControlModeTest, TheSoftVolumeNodePostsTwice)
{
    Node<CUacSoftVolumeControl> soft(5);
    ASSERT_EQ(BindSoftVolume(soft.get(), m_unit, UAC_CONTROL_VOLUME, Settings()), STATUS_SUCCESS);
    EXPECT_EQ(soft->SetMode(TerminalCategoryHeadset, m_callback), STATUS_SUCCESS);
    ASSERT_EQ(m_messages.size(), 2u);
    EXPECT_EQ(m_messages[1].EntityId, 5u);
    EXPECT_EQ(soft->SetMode(TerminalCategorySpeaker, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(m_messages.size(), 2u);
}

//
// Restore and Refresh.
//

TEST_F(ControlValueTest, RestorePushesEveryCachedChannelInOrder)
{
    // Restore sends each node's cache channel by channel, in order. Mute sends channel 0 at 0 and
    // channel 1 at 1. Volume then sends channel 0 at -20 dB and channel 1 at the -12 dB read at
    // bind.
    Node<CUacMuteControl> mute(5);
    Node<CUacVolumeControl> volume(6);
    ASSERT_EQ(BindBoolControl(mute.get(), m_unit, UAC_CONTROL_MUTE, Settings()), STATUS_SUCCESS);
    ASSERT_EQ(BindLevelControl(volume.get(), m_unit, UAC_CONTROL_VOLUME, Settings()), STATUS_SUCCESS);
    // Qualified calls run the base class methods directly, bypassing any override in the nodes.
    mute->CBoolControl::SetValue(1, 1);
    volume->CLevelControl::SetLevel(0, -20 * kDb);

    // Cleared after the sets, so only Restore's calls are compared.
    m_unit->calls.clear();
    EXPECT_EQ(mute->Restore(), STATUS_SUCCESS);
    EXPECT_EQ(volume->Restore(), STATUS_SUCCESS);
    EXPECT_EQ(Calls("SetCur"), (std::vector<std::string>{SetCur(1, 0, 0), SetCur(1, 1, 1), SetCur(2, 0, -20 * kDb),
                                                         SetCur(2, 1, -12 * kDb)}));

    // A node without channels has nothing to restore.
    Node<CUacMuteControl> empty(7);
    // This selector gets an empty table, so the bound node has zero channels. Binding still
    // succeeds, but Restore returns STATUS_INVALID_PARAMETER.
    m_unit->bools[0x20] = {};
    ASSERT_EQ(BindBoolControl(empty.get(), m_unit, 0x20, Settings()), STATUS_SUCCESS);
    EXPECT_EQ(empty->Restore(), STATUS_INVALID_PARAMETER);
}

// Refresh reads the channels in order and stops at the first failing read, returning its status.
// Mute's channel 0 is taken and saved, while channel 1 keeps its old 0 and is not saved. Bass
// reads and saves both channels.
TEST_F(ControlValueTest, RefreshTakesWhatTheDeviceReadsBackUntilTheFirstFailure)
{
    Node<CUacMuteControl> mute(5);
    Node<CUacBassControl> bass(6);
    ASSERT_EQ(BindBoolControl(mute.get(), m_unit, UAC_CONTROL_MUTE, Settings()), STATUS_SUCCESS);
    ASSERT_EQ(BindLevelControl(bass.get(), m_unit, UAC_CONTROL_BASS, Settings()), STATUS_SUCCESS);
    // The device values change after bind, so the caches hold the bind-time values until a
    // refresh.
    m_unit->bools[UAC_CONTROL_MUTE] = {1, 1};
    m_unit->levels[UAC_CONTROL_BASS] = {3 * kDb, 4 * kDb};

    // Refuses only the read of selector 1, channel 1.
    m_unit->failures["GetCur 1 1"] = STATUS_DEVICE_PROTOCOL_ERROR;
    EXPECT_EQ(mute->Refresh(), STATUS_DEVICE_PROTOCOL_ERROR);
    EXPECT_EQ(Values(mute.get()), (std::vector<BYTE>{1, 0}));
    EXPECT_EQ(SavedByte(u"Unit05_ 0_0"), BYTE(1));
    EXPECT_EQ(SavedByte(u"Unit05_ 0_1"), std::nullopt);

    EXPECT_EQ(bass->Refresh(), STATUS_SUCCESS);
    EXPECT_EQ(Levels(bass.get()), (std::vector<LONG>{3 * kDb, 4 * kDb}));
    EXPECT_EQ(SavedLong(u"Unit06_ 0_1"), 4 * kDb);
}

// The driver's own sets read back unchanged on the first channel: the refresh stops there, so
// no message echoes them. Channel 1 stays stale on purpose.
TEST_F(ControlValueTest, AVolumeRefreshStopsAtAChannelThatReadsBackUnchanged)
{
    Node<CUacVolumeControl> volume(5);
    ASSERT_EQ(BindLevelControl(volume.get(), m_unit, UAC_CONTROL_VOLUME, Settings()), STATUS_SUCCESS);
    ASSERT_EQ(volume->SetLevel(0, -675021), STATUS_SUCCESS);     // the device holds -674816
    // The device's channel 1 changes, but the first refresh never reaches it.
    m_unit->levels[UAC_CONTROL_VOLUME][1] = -2 * kDb;

    // Channel 0 reads back -674816, the value the set sent for -675021. The refresh counts that as
    // unchanged, returns STATUS_UNSUCCESSFUL and leaves the cache as it was.
    EXPECT_EQ(volume->Refresh(), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Levels(volume.get()), (std::vector<LONG>{-675021, -12 * kDb}));

    // A changed first channel is taken, and so is the next.
    m_unit->levels[UAC_CONTROL_VOLUME][0] = -kDb;
    EXPECT_EQ(volume->Refresh(), STATUS_SUCCESS);
    EXPECT_EQ(Levels(volume.get()), (std::vector<LONG>{-kDb, -2 * kDb}));
    EXPECT_EQ(SavedLong(u"Unit05_ 0_1"), -2 * kDb);
}

// Values saved under two modes survive a registry save and load into new nodes. Rebinding in mode
// 0 restores volume channel 0 to -3 dB and mute channel 1 to on, and volume channel 1 takes the
// device's 0. The -30 dB saved under mode 14 stays stored. Restore then pushes the cache over the
// device's -40 dB.
TEST_F(ControlValueTest, SavedValuesOutliveARestartAndTheFirstRestorePushesThem)
{
    {
        Node<CUacVolumeControl> volume(5);
        Node<CUacMuteControl> mute(6);
        ASSERT_EQ(BindLevelControl(volume.get(), m_unit, UAC_CONTROL_VOLUME, Settings()), STATUS_SUCCESS);
        ASSERT_EQ(BindBoolControl(mute.get(), m_unit, UAC_CONTROL_MUTE, Settings()), STATUS_SUCCESS);
        EXPECT_EQ(volume->SetLevel(0, -3 * kDb), STATUS_SUCCESS);
        EXPECT_EQ(mute->SetValue(1, 1), STATUS_SUCCESS);
        // Switching to the headset mode first makes the -30 dB save under mode 14, leaving mode
        // 0's -3 dB as it was.
        EXPECT_EQ(volume->SetMode(TerminalCategoryHeadset, nullptr), STATUS_SUCCESS);
        EXPECT_EQ(volume->SetLevel(0, -30 * kDb), STATUS_SUCCESS);
    }
    // The inner block has ended, so those nodes are destroyed before the registry is written to
    // the file.
    const std::string file = ::testing::TempDir() + "control-values-registry.txt";
    ASSERT_TRUE(host::registry::Save(file));

    // A new system: the device forgot everything, the registry comes back from the file.
    host::registry::DeleteKeyTree(SettingsKey());
    m_unit->levels[UAC_CONTROL_VOLUME] = {0, 0};
    m_unit->bools[UAC_CONTROL_MUTE] = {0, 0};
    std::string error;
    ASSERT_TRUE(host::registry::Load(file, &error)) << error;
    std::remove(file.c_str());

    Node<CUacVolumeControl> volume(5);
    Node<CUacMuteControl> mute(6);
    ASSERT_EQ(BindLevelControl(volume.get(), m_unit, UAC_CONTROL_VOLUME, Settings()), STATUS_SUCCESS);
    ASSERT_EQ(BindBoolControl(mute.get(), m_unit, UAC_CONTROL_MUTE, Settings()), STATUS_SUCCESS);
    // Channel 1 of the volume was never set in mode 0: it starts with the device's value.
    EXPECT_EQ(Levels(volume.get()), (std::vector<LONG>{-3 * kDb, 0}));
    EXPECT_EQ(Values(mute.get()), (std::vector<BYTE>{0, 1}));
    EXPECT_EQ(SavedLong(u"Unit05_14_0"), -30 * kDb);

    // The device moves away from the cache, so Restore's effect shows in the device tables.
    m_unit->levels[UAC_CONTROL_VOLUME] = {-40 * kDb, -40 * kDb};
    EXPECT_EQ(volume->Restore(), STATUS_SUCCESS);
    EXPECT_EQ(mute->Restore(), STATUS_SUCCESS);
    EXPECT_EQ(m_unit->levels[UAC_CONTROL_VOLUME], (std::vector<LONG>{-3 * kDb, 0}));
    EXPECT_EQ(m_unit->bools[UAC_CONTROL_MUTE], (std::vector<BYTE>{0, 1}));
}

} // namespace
} // namespace unit_test
