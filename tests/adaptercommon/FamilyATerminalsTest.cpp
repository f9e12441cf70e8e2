//
// Output terminal 3 and the recording selector of family-A devices, built from the chip's own
// descriptor bytes on the started family-A function: the output modes the switches offer, the
// chip registers and saved value of a mode change, the jacks of each mode and their bounds, and
// the selector's chip codes in both directions.
//
#include "FamilyAUnitFixture.h"

#include "model/TerminalCategory.h"
#include "usb/units/FamilyAOutputModeTerminal.h"
#include "usb/units/FamilyASelectorUnit.h"

#include <host/Io.h>
#include <host/Registry.h>

#include <algorithm>

namespace {

enum FamilyATerminalOffset : size_t {
    kTerminal3 = 113,
    kSelector14 = 144,
};


struct ModeJackRow {
    ULONG mapping, color, connection, connected;

    bool operator==(const ModeJackRow &o) const
    {
        return mapping == o.mapping && color == o.color && connection == o.connection && connected == o.connected;
    }
};

std::ostream &operator<<(std::ostream &out, const ModeJackRow &j)
{
    return out << std::hex << "{0x" << j.mapping << ", 0x" << j.color << std::dec << ", " << j.connection << ", "
               << j.connected << "}";
}

class FamilyATerminalsTest : public FamilyAUnitTest {
protected:
    COutputModeTerminal *BuildTerminal(bool spdif, bool headphones, bool eight)
    {
        return Build<COutputModeTerminal>(ChipDescriptor(kTerminal3), [&](COutputModeTerminal *u, PVOID d) {
            return u->InitFromDescriptor(d, &FamilyA(), spdif, headphones, eight);
        });
    }

    std::vector<ULONG> Modes(COutputModeTerminal *t)
    {
        ULONG count = 0;
        EXPECT_EQ(t->GetCategoryCount(&count), STATUS_SUCCESS);
        std::vector<ULONG> modes(count);
        EXPECT_EQ(t->GetCategories(modes.data()), STATUS_SUCCESS);
        return modes;
    }

    std::vector<ULONG> NodeKinds(CUacUnit *unit)
    {
        ULONG count = 0;
        EXPECT_EQ(unit->GetNodeCount(&count), STATUS_SUCCESS);
        std::vector<ULONG> kinds;
        for (ULONG i = 0; i < count; i++) {
            kinds.push_back(Node(unit, i)->GetKind());
        }
        return kinds;
    }

    // The jack records of the mode at `index`, as the terminal fills a buffer of `size` bytes.
    std::vector<ModeJackRow> Jacks(COutputModeTerminal *t, ULONG index, ULONG size, NTSTATUS expected = STATUS_SUCCESS)
    {
        std::vector<JackDescriptionRecord> records(size / sizeof(JackDescriptionRecord) + 1);
        std::memset(records.data(), 0xCC, records.size() * sizeof(JackDescriptionRecord));
        EXPECT_EQ(t->GetJackDescriptions(size, records.data(), index), expected);
        std::vector<ModeJackRow> rows;
        for (const JackDescriptionRecord &r : records) {
            if (r.ChannelMapping == 0xCCCCCCCC) {
                break;
            }
            EXPECT_EQ(r.GeoLocation, 1u);
            EXPECT_EQ(r.GenLocation, 0u);
            EXPECT_EQ(r.PortConnection, 0u);
            rows.push_back({r.ChannelMapping, r.Color, r.ConnectionType, r.IsConnected});
        }
        return rows;
    }

    std::u16string SettingsKey() { return host::io::DriverKeyPath(m_session->Pdo()) + u"\\Settings"; }

    void Save(const std::u16string &name, ULONG value)
    {
        host::registry::SetValue(SettingsKey(), name, REG_BINARY, Ulong(value));
    }

    std::optional<ULONG> Saved(const std::u16string &name)
    {
        host::registry::Value value;
        if (!host::registry::GetValue(SettingsKey(), name, &value) || value.data.size() != sizeof(ULONG)) {
            return std::nullopt;
        }
        ULONG v;
        std::memcpy(&v, value.data.data(), sizeof(v));
        return v;
    }

    Writes WritesSince(size_t from)
    {
        Writes all = RegisterWrites();
        return Writes(all.begin() + from, all.end());
    }
};

TEST_F(FamilyATerminalsTest, ModesFollowTheSwitches)
{
    StartProduct();
    struct Case {
        bool headphones, spdif;
        std::vector<ULONG> modes;
    };
    const std::vector<Case> cases = {
        {false, false, {TerminalCategorySpeaker}},
        {true, false, {TerminalCategorySpeaker, TerminalCategoryHeadphones}},
        {false, true, {TerminalCategorySpeaker, TerminalCategorySpdif}},
        {true, true, {TerminalCategorySpeaker, TerminalCategoryHeadphones, TerminalCategorySpdif}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.headphones) + std::to_string(c.spdif));
        const size_t from = Chip().RegisterWrites().size();
        COutputModeTerminal *terminal = BuildTerminal(c.spdif, c.headphones, true);
        ASSERT_NE(terminal, nullptr);
        EXPECT_EQ(Modes(terminal), c.modes);
        ULONG mode = 0;
        EXPECT_EQ(terminal->GetCategory(&mode), STATUS_SUCCESS);
        EXPECT_EQ(mode, ULONG(TerminalCategorySpeaker));
        EXPECT_EQ(WritesSince(from), kSpeakerWrites);
        EXPECT_EQ(terminal->GetEntityId(), 3);
        EXPECT_EQ(terminal->GetSourceCount(), 1u);

        // One output-terminal node per mode; a single mode has nothing to choose.
        std::vector<ULONG> kinds(c.modes.size(), EntityKindOutputTerminal);
        if (c.modes.size() > 1) {
            kinds.push_back(EntityKindOutputType);
        }
        EXPECT_EQ(NodeKinds(terminal), kinds);

        // A mode not offered is refused with nothing written.
        for (ULONG missing : std::vector<ULONG>{TerminalCategoryHeadphones, TerminalCategorySpdif, 4, 0}) {
            if (std::find(c.modes.begin(), c.modes.end(), missing) != c.modes.end()) {
                continue;
            }
            const size_t before = Chip().RegisterWrites().size();
            EXPECT_EQ(terminal->SelectCategory(missing), STATUS_UNSUCCESSFUL) << missing;
            EXPECT_EQ(Chip().RegisterWrites().size(), before);
        }
        EXPECT_EQ(terminal->GetCategory(&mode), STATUS_SUCCESS);
        EXPECT_EQ(mode, ULONG(TerminalCategorySpeaker));
    }
    // No request ever named the terminal: its types and jacks are fixed.
    for (const usbsim::RequestRecord &record : Chip().Log()) {
        EXPECT_NE(record.setup.wIndex >> 8, 3) << int(record.setup.bRequest);
    }
}

TEST_F(FamilyATerminalsTest, SelectingAModeWritesItsRegistersSavesItAndConnectsItsJacks)
{
    StartProduct();
    COutputModeTerminal *terminal = BuildTerminal(true, true, true);
    ASSERT_NE(terminal, nullptr);

    const uint16_t register1 = FamilyAState::Cached(FamilyA(), 1).Value;
    const uint16_t register0 = FamilyAState::Cached(FamilyA(), 0).Value;
    size_t from = Chip().RegisterWrites().size();
    ASSERT_EQ(terminal->SelectCategory(TerminalCategorySpdif), STATUS_SUCCESS);
    EXPECT_EQ(WritesSince(from), (Writes{{2, 0xE7F8}, {1, uint16_t(register1 & ~0x0002)},
                                         {0, uint16_t(register0 | 0x8000)}}));
    EXPECT_EQ(Saved(u"UACUnit03"), std::optional<ULONG>(3));
    ULONG mode = 0;
    EXPECT_EQ(terminal->GetCategory(&mode), STATUS_SUCCESS);
    EXPECT_EQ(mode, ULONG(TerminalCategorySpdif));

    // The optical jack is the current mode's; the speakers' are not connected now.
    ULONG count = 0;
    EXPECT_EQ(terminal->GetJackCount(&count, 2), STATUS_SUCCESS);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(Jacks(terminal, 2, 36), (std::vector<ModeJackRow>{{0x3, 0x000000, 5, 1}}));
    EXPECT_EQ(Jacks(terminal, 0, 144), (std::vector<ModeJackRow>{{0x3, 0x00FF00, 1, 0},
                                                             {0xC, 0xFF8000, 1, 0},
                                                             {0x30, 0x000000, 1, 0},
                                                             {0x600, 0x000000, 1, 0}}));

    // The current mode again writes its registers again; headphones in turn.
    from = Chip().RegisterWrites().size();
    ASSERT_EQ(terminal->SelectCategory(TerminalCategorySpdif), STATUS_SUCCESS);
    EXPECT_EQ(WritesSince(from).size(), 3u);
    from = Chip().RegisterWrites().size();
    ASSERT_EQ(terminal->SelectCategory(TerminalCategoryHeadphones), STATUS_SUCCESS);
    EXPECT_EQ(WritesSince(from), (Writes{{2, 0xFFE0}, {1, uint16_t(register1 | 0x0002)}, {0, register0}}));
    EXPECT_EQ(Saved(u"UACUnit03"), std::optional<ULONG>(2));
    EXPECT_EQ(Jacks(terminal, 1, 36), (std::vector<ModeJackRow>{{0x3, 0x00FF00, 1, 1}}));
    EXPECT_EQ(Jacks(terminal, 2, 36), (std::vector<ModeJackRow>{{0x3, 0x000000, 5, 0}}));

    // "SetJackConnect" connects every record of every mode.
    Save(u"SetJackConnect", 1);
    EXPECT_EQ(Jacks(terminal, 0, 144)[3], (ModeJackRow{0x600, 0x000000, 1, 1}));
    EXPECT_EQ(Jacks(terminal, 2, 36), (std::vector<ModeJackRow>{{0x3, 0x000000, 5, 1}}));
}

// The buffer must hold every record of the mode; an index past the modes has no jacks. Nothing
// is written when a request is refused.
TEST_F(FamilyATerminalsTest, JackRequestsAreBounded)
{
    StartProduct();
    struct Case {
        std::string name;
        bool eight;
        ULONG index, size;
        ULONG jacks;            // GetJackCount
        NTSTATUS status;
        size_t records;         // written
    };
    const std::vector<Case> cases = {
        {"six channels: three speaker jacks in 108 bytes", false, 0, 108, 3, STATUS_SUCCESS, 3},
        {"six channels: 107 bytes", false, 0, 107, 3, STATUS_INVALID_PARAMETER, 0},
        {"eight channels: 108 bytes", true, 0, 108, 4, STATUS_INVALID_PARAMETER, 0},
        {"eight channels: 144 bytes", true, 0, 144, 4, STATUS_SUCCESS, 4},
        {"headphones: 35 bytes", true, 1, 35, 1, STATUS_INVALID_PARAMETER, 0},
        {"no size", true, 1, 0, 1, STATUS_INVALID_PARAMETER, 0},
        {"past the modes", true, 3, 144, 0, STATUS_INVALID_PARAMETER, 0},
        {"far past the modes", true, 0xFFFFFFFF, 144, 0, STATUS_INVALID_PARAMETER, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        COutputModeTerminal *terminal = BuildTerminal(true, true, c.eight);
        ASSERT_NE(terminal, nullptr);
        ULONG count = 99;
        EXPECT_EQ(terminal->GetJackCount(&count, c.index), STATUS_SUCCESS);
        EXPECT_EQ(count, c.jacks);
        EXPECT_EQ(Jacks(terminal, c.index, c.size, c.status).size(), c.records);
    }
    COutputModeTerminal *terminal = BuildTerminal(true, true, false);
    ASSERT_NE(terminal, nullptr);
    EXPECT_EQ(terminal->GetJackDescriptions(144, nullptr, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Jacks(terminal, 0, 108), (std::vector<ModeJackRow>{{0x3, 0x00FF00, 1, 1},
                                                             {0xC, 0xFF8000, 1, 1},
                                                             {0x30, 0x000000, 1, 1}}));
}

// A saved mode the terminal does not offer, or any foreign value, is not taken: the terminal
// starts on the speakers and programs the chip for them.
TEST_F(FamilyATerminalsTest, OnlyAnOfferedSavedModeIsTaken)
{
    StartProduct();
    struct Case {
        ULONG saved;
        bool spdif;
        ULONG mode;
        uint16_t register2;
    };
    const std::vector<Case> cases = {
        {1, true, TerminalCategorySpeaker, 0xE000},
        {3, true, TerminalCategorySpdif, 0xE7F8},
        {2, true, TerminalCategoryHeadphones, 0xFFE0},
        {3, false, TerminalCategorySpeaker, 0xE000},
        {77, true, TerminalCategorySpeaker, 0xE000},
        {0, true, TerminalCategorySpeaker, 0xE000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.saved);
        Save(u"UACUnit03", c.saved);
        const size_t from = Chip().RegisterWrites().size();
        COutputModeTerminal *terminal = BuildTerminal(c.spdif, true, true);
        ASSERT_NE(terminal, nullptr);
        ULONG mode = 0;
        EXPECT_EQ(terminal->GetCategory(&mode), STATUS_SUCCESS);
        EXPECT_EQ(mode, c.mode);
        Writes writes = WritesSince(from);
        ASSERT_EQ(writes.size(), 3u);
        EXPECT_EQ(writes[0], (std::pair<uint8_t, uint16_t>{2, c.register2}));
    }
}

TEST_F(FamilyATerminalsTest, ControlChangeRefreshesTheOutputTerminalNodes)
{
    StartProduct();
    COutputModeTerminal *terminal = BuildTerminal(true, true, true);
    ASSERT_NE(terminal, nullptr);
    ULONG node = 0;
    EXPECT_EQ(terminal->OnControlChange(0, 0, &node), STATUS_SUCCESS);
    EXPECT_EQ(node, Node(terminal, 2)->GetId());   // the last of the three, before the output type
    EXPECT_EQ(terminal->OnControlChange(0, 0, nullptr), STATUS_INVALID_PARAMETER);

    // A terminal without nodes names none.
    auto *bare = new (NonPagedPoolNx, FAMILY_A_OBJECT_TAG) COutputModeTerminal(nullptr, 0);
    bare->AddRef();
    EXPECT_EQ(bare->OnControlChange(0, 0, &node), STATUS_UNSUCCESSFUL);
    bare->Release();
}

// The chip's selector takes codes: unit 8 is 1, 15 is 2, 16 is 3, 2 is 4, anything else 0.
TEST_F(FamilyATerminalsTest, SelectorTurnsPinsIntoChipCodesAndBack)
{
    StartProduct();
    usbsim::ControlCell &cell = Chip().Cell(14, 0, 0);
    cell.cur = 2;

    // Inputs 8, 15, 16 and 2 (the chip's layout). The bind reads the device's code as its pin,
    // and the build selects pin 1: no code 0 reaches the device.
    CFixedMapSelectorUnit *selector = BuildClass<CFixedMapSelectorUnit>(ChipDescriptor(kSelector14));
    ASSERT_NE(selector, nullptr);
    EXPECT_EQ(SetCurs(14), std::vector<int32_t>{1});
    EXPECT_EQ(cell.cur, 1);

    Chip().ClearLog();
    for (ULONG pin = 1; pin <= 4; pin++) {
        EXPECT_EQ(selector->SetSelection(pin), STATUS_SUCCESS);
    }
    EXPECT_EQ(SetCurs(14), (std::vector<int32_t>{1, 2, 3, 4}));
    for (ULONG bad : std::vector<ULONG>{0, 5}) {
        EXPECT_EQ(selector->SetSelection(bad), STATUS_INVALID_PARAMETER);
    }
    EXPECT_EQ(SetCurs(14).size(), 4u);

    Chip().ClearLog();
    for (int32_t code = 1; code <= 4; code++) {
        cell.cur = code;
        ULONG pin = 0;
        EXPECT_EQ(selector->GetSelection(&pin), STATUS_SUCCESS);
        EXPECT_EQ(pin, ULONG(code));
    }
    EXPECT_TRUE(SetCurs(14).empty());

    // A pin fed by another unit has code 0. A device code no pin has reads as pin 1, whose code
    // is sent.
    usbsim::Bytes copy(m_configuration.begin() + kSelector14, m_configuration.begin() + kSelector14 + 10);
    copy[5 + 3] = 9;
    CFixedMapSelectorUnit *other = BuildClass<CFixedMapSelectorUnit>(copy.data());
    ASSERT_NE(other, nullptr);
    Chip().ClearLog();
    cell.cur = 4;
    ULONG pin = 0;
    EXPECT_EQ(other->GetSelection(&pin), STATUS_SUCCESS);
    EXPECT_EQ(pin, 1u);
    EXPECT_EQ(SetCurs(14), std::vector<int32_t>{1});
    EXPECT_EQ(cell.cur, 1);

    // A device that does not answer is no selection.
    Chip().AddControlFault({0xA1, USB_AUDIO_REQUEST_GET_CUR, 0, 14 << 8}, usbsim::ControlFault::Stalled(), 1);
    EXPECT_NE(selector->GetSelection(&pin), STATUS_SUCCESS);
}

} // namespace
