//
// The class 2.0 terminals on the simulated "uac2-dac": output terminal 3 (headphones in its
// descriptor) offering speaker and headphone types, headphones current, each with its jacks;
// microphone input terminal 4 with one jack. Its AudioControl interface is 0.
//
#include "UnitFixture.h"
#include "NodeHolder.h"

#include "support/FakeUnit.h"
#include "usb/units/UacBind.h"

#include "model/TerminalCategory.h"
#include "usb/units/Uac2InputTerminal.h"
#include "usb/units/Uac2OutputTerminal.h"

#include <usbaudio.h>

namespace unit_test {
namespace {

using usbsim::ControlFault;
using usbsim::ControlMatch;


// Requests of the terminal-type and connector controls of terminal `id`.
ControlMatch JackList(UCHAR id) { return {0xA1, USB_AUDIO2_REQUEST_CUR, 0x02FF, USHORT(id << 8)}; }
// Class requests: 0xA1 is a GET and 0x21 a SET to the AudioControl interface. The entity id is in
// wIndex's high byte and interface 0 in its low byte; wValue carries the control selector in its
// high byte.
ControlMatch Presence(UCHAR id) { return {0xA1, USB_AUDIO2_REQUEST_CUR, 0x0200, USHORT(id << 8)}; }
ControlMatch CurrentType(UCHAR id) { return {0xA1, USB_AUDIO2_REQUEST_CUR, 0x0800, USHORT(id << 8)}; }
ControlMatch SelectType(UCHAR id) { return {0x21, USB_AUDIO2_REQUEST_CUR, 0x0800, USHORT(id << 8)}; }
ControlMatch TypeRange(UCHAR id) { return {0xA1, USB_AUDIO2_REQUEST_RANGE, 0x0800, USHORT(id << 8)}; }

// A class 2.0 input terminal of two channels; controls go to bmControls (bytes 14-15).
std::vector<UCHAR> InputTerminal2(UCHAR id, USHORT type, UCHAR clock, USHORT controls)
{
    // Two-channel layout: id, wTerminalType, bAssocTerminal 0, bCSourceID, bNrChannels 2,
    // bmChannelConfig 0x3, iChannelNames 0, bmControls and iTerminal 0.
    return Descriptor(USB_AUDIO_AC_INPUT_TERMINAL, {id, UCHAR(type), UCHAR(type >> 8), 0, clock, 2, 0x03, 0, 0, 0, 0,
                                                    UCHAR(controls), UCHAR(controls >> 8), 0});
}

std::vector<UCHAR> OutputTerminal2(UCHAR id, USHORT type, UCHAR source, UCHAR clock, USHORT controls)
{
    // The fields are id, wTerminalType, bAssocTerminal 0, bSourceID, bCSourceID, bmControls and
    // iTerminal 0.
    return Descriptor(USB_AUDIO_AC_OUTPUT_TERMINAL,
                      {id, UCHAR(type), UCHAR(type >> 8), 0, source, clock, UCHAR(controls), UCHAR(controls >> 8), 0});
}

// A jack list reply: the count, then mapping and pin configuration per jack.
std::vector<uint8_t> JackListReply(const std::vector<std::pair<uint32_t, uint32_t>> &jacks)
{
    // The reply is 1 + 8 × n bytes, each word little-endian. One jack gives 9 bytes and two give
    // 17, the lengths seen in the request logs.
    std::vector<uint8_t> reply{uint8_t(jacks.size())};
    for (const auto &jack : jacks) {
        for (uint32_t word : {jack.first, jack.second}) {
            for (int i = 0; i < 4; i++) {
                reply.push_back(uint8_t(word >> (8 * i)));
            }
        }
    }
    return reply;
}

std::vector<JackDescriptionRecord> Jacks(ITerminal *terminal, ULONG typeIndex, NTSTATUS expected = STATUS_SUCCESS)
{
    ULONG count = 0;
    EXPECT_EQ(terminal->GetJackCount(&count, typeIndex), STATUS_SUCCESS);
    // The buffer is sized to exactly the reported count, so the description call's status reflects
    // the device rather than the buffer.
    std::vector<JackDescriptionRecord> records(count);
    EXPECT_EQ(terminal->GetJackDescriptions(ULONG(count * sizeof(JackDescriptionRecord)), records.data(), typeIndex),
              expected);
    return records;
}

std::vector<ULONG> Connected(const std::vector<JackDescriptionRecord> &records)
{
    std::vector<ULONG> connected;
    for (const JackDescriptionRecord &r : records) {
        connected.push_back(r.IsConnected);
    }
    return connected;
}

class Uac2TerminalTest : public UnitTest {
protected:
    usbsim::Fixture DeviceUnderTest() override
    {
        return usbsim::fixtures::IdentifiedTwin(usbsim::fixtures::Uac2Dac());
    }

    // The device's requests to one entity, since the last ClearLog.
    std::vector<usbsim::RequestRecord> RequestsTo(UCHAR id)
    {
        std::vector<usbsim::RequestRecord> records;
        for (const usbsim::RequestRecord &r : Model().Log()) {
            // Only class requests (type bits 0x20 of bmRequestType) whose wIndex high byte is the
            // entity id are kept.
            if ((r.setup.bmRequestType & 0x60) == 0x20 && (r.setup.wIndex >> 8) == id) {
                records.push_back(r);
            }
        }
        return records;
    }

    static std::string Text(const usbsim::RequestRecord &r)
    {
        char text[64];
        // A record reads like "get range 0800 14", or "set cur 0800 2 0302" when the SET carried
        // two bytes of data, printed as a little-endian word.
        snprintf(text, sizeof(text), "%s %s %04X %u", r.setup.IsIn() ? "get" : "set",
                 r.setup.bRequest == USB_AUDIO2_REQUEST_RANGE ? "range" : "cur", r.setup.wValue, r.setup.wLength);
        std::string s = text;
        if (!r.setup.IsIn() && r.out.size() == 2) {
            snprintf(text, sizeof(text), " %04X", r.out[0] | r.out[1] << 8);
            s += text;
        }
        return s;
    }

    std::vector<std::string> LogOf(UCHAR id)
    {
        std::vector<std::string> log;
        for (const usbsim::RequestRecord &r : RequestsTo(id)) {
            log.push_back(Text(r));
        }
        return log;
    }

    void SaveSetting(const std::u16string &name, ULONG value)
    {
        // The setting is saved as the LONG's bytes in REG_BINARY under the unit's settings key, as
        // the terminal reads it at build.
        host::registry::SetValue(SettingsKey(), name, REG_BINARY, LongBytes(LONG(value)));
    }

    CUac2OutputTerminal *BuildDacOutput(NTSTATUS expected = STATUS_SUCCESS)
    {
        CUac2OutputTerminal *unit = nullptr;
        // Terminal 3 is built from the device's own descriptor, with interface 0 as the
        // AudioControl interface.
        EXPECT_EQ(Build(&unit, DeviceDescriptor(USB_AUDIO_AC_OUTPUT_TERMINAL, 3), 0u), expected);
        return unit;
    }

    // The unit's output-type node.
    CUacOutputTypeEntity *OutputTypeNode(CUacUnit *unit)
    {
        ULONG count = 0;
        unit->GetNodeCount(&count);
        for (ULONG i = 0; i < count; i++) {
            ITopoEntity *node = nullptr;
            EXPECT_EQ(unit->GetNode(i, &node), STATUS_SUCCESS);
            if (node->GetKind() == EntityKindOutputType) {
                // The double cast goes through CTopoEntity to reach the concrete output-type node.
                return static_cast<CUacOutputTypeEntity *>(static_cast<CTopoEntity *>(node));
            }
        }
        ADD_FAILURE() << "no output-type node";
        return nullptr;
    }

    static ULONG Current(COutputTypeEntity *node)
    {
        ULONG current = 99;
        // The qualified call skips virtual dispatch and reads the base class's stored value. 99
        // shows if nothing was written.
        node->COutputTypeEntity::GetCurrent(&current);
        return current;
    }

    static ULONG CategoryOf(ITerminal *terminal)
    {
        ULONG category = 99;
        EXPECT_EQ(terminal->GetCategory(&category), STATUS_SUCCESS);
        return category;
    }
};

//
// Input terminals.
//

TEST_F(Uac2TerminalTest, AnInputTerminalsCategoryJacksAndClockFollowItsDescriptor)
{
    struct Case {
        USHORT type;
        USHORT controls;
        ULONG category, featureCategory, jacks;
        size_t requests;    // jack count and list; the presence when the node has jacks
    } const cases[] = {
        {USB_AUDIO_TERMINAL_HANDSET, 0x0004, 13, 13, 1, 3},
        {USB_AUDIO_TERMINAL_HEADSET, 0x0004, 14, 14, 1, 3},
        {USB_AUDIO_TERMINAL_ANALOG_CONNECTOR, 0x0004, 8, 6, 1, 3},
        {USB_AUDIO_TERMINAL_DESKTOP_MICROPHONE, 0x0004, 7, 11, 1, 3},
        {USB_AUDIO_TERMINAL_SPDIF_INTERFACE, 0x0004, 3, 3, 1, 3},
        {USB_AUDIO_TERMINAL_SPEAKER, 0x0004, 8, 6, 0, 2},           // a type that reports no jacks
        {USB_AUDIO_TERMINAL_USB_STREAMING, 0x0004, 0, 6, 0, 0},
        {USB_AUDIO_TERMINAL_MICROPHONE, 0x0008, 7, 7, 0, 0},         // no connector control
    };
    for (const Case &c : cases) {
        // Category and featureCategory differ for some types. For example, an analog connector
        // reports category 8 but is registered as feature category 6.
        SCOPED_TRACE(testing::Message() << "type 0x" << std::hex << c.type << " controls 0x" << c.controls);
        Model().ClearLog();
        // Feature sets and the log are cleared so each case sees only its own build.
        StandIn().featureSets.clear();
        CUac2InputTerminal *unit = nullptr;
        ASSERT_EQ(Build(&unit, InputTerminal2(4, c.type, 42, c.controls), 0u), STATUS_SUCCESS);

        EXPECT_EQ(CategoryOf(unit), c.category);
        EXPECT_EQ(StandIn().featureSets, (std::vector<CStandInFunction::FeatureSet>{{1, c.featureCategory}}));
        ULONG count = 99, categories[2] = {99, 99};
        EXPECT_EQ(unit->GetCategoryCount(&count), STATUS_SUCCESS);
        EXPECT_EQ(count, 1u);
        EXPECT_EQ(unit->GetCategories(categories), STATUS_SUCCESS);
        EXPECT_EQ(categories[0], c.category);
        EXPECT_EQ(unit->SelectCategory(c.category), STATUS_SUCCESS);
        // Only the terminal's own category can be selected; the next number is refused.
        EXPECT_EQ(unit->SelectCategory(c.category + 1), STATUS_INVALID_PARAMETER);
        // An input terminal answers the jack count for type index 3 as well.
        EXPECT_EQ(unit->GetJackCount(&count, 3), STATUS_SUCCESS);
        EXPECT_EQ(count, c.jacks);
        ULONG clock = 0;
        EXPECT_EQ(unit->GetClockSourceId(&clock), STATUS_SUCCESS);
        EXPECT_EQ(clock, 42u);
        // With the connector control, the count and the list are read, plus a presence read when
        // jacks exist. A USB streaming terminal and one without the control ask nothing.
        EXPECT_EQ(RequestsTo(4).size(), c.requests);
        if (!c.requests) {
            JackDescriptionRecord record;
            // With no jacks, any descriptions request is refused.
            EXPECT_EQ(unit->GetJackDescriptions(sizeof(record), &record, 0), STATUS_INVALID_PARAMETER);
        }

        std::vector<NodeView> nodes = Nodes(unit);
        ASSERT_EQ(nodes.size(), 1u);
        EXPECT_EQ(nodes[0].kind, ULONG(EntityKindInputTerminal));
        EXPECT_EQ(View(unit).kind, ULONG(UacUnitKindInputTerminal));
        unit->Release();
    }
}

TEST_F(Uac2TerminalTest, AnInputTerminalIsBuiltOnlyFromAWholeJackList)
{
    std::vector<uint8_t> cut = JackListReply({{0x1, 0x01019000}, {0x2, 0}});
    // The two-jack reply is 17 bytes; keeping 12 leaves the second jack incomplete.
    cut.resize(12);
    struct Case {
        const char *name;
        std::vector<UCHAR> descriptor;
        std::optional<ControlFault> fault;
        NTSTATUS status;
        size_t requests;
        ULONG jacks;
    } const cases[] = {
        {"no jacks", InputTerminal2(4, USB_AUDIO_TERMINAL_MICROPHONE, 41, 0x0004), ControlFault::Replaced({0}),
         STATUS_SUCCESS, 1, 0},
        {"one jack, its list whole", InputTerminal2(4, USB_AUDIO_TERMINAL_MICROPHONE, 41, 0x0004),
         ControlFault::Replaced(JackListReply({{0x1, 0x01019000}})), STATUS_SUCCESS, 3, 1},
        {"a refused count", InputTerminal2(4, USB_AUDIO_TERMINAL_MICROPHONE, 41, 0x0004), ControlFault::Stalled(),
         STATUS_UNSUCCESSFUL, 1, 0},
        {"no count", InputTerminal2(4, USB_AUDIO_TERMINAL_MICROPHONE, 41, 0x0004), ControlFault::Short(0),
         STATUS_DEVICE_PROTOCOL_ERROR, 1, 0},
        {"a list of two jacks cut short", InputTerminal2(4, USB_AUDIO_TERMINAL_MICROPHONE, 41, 0x0004),
         ControlFault::Replaced(cut), STATUS_DEVICE_PROTOCOL_ERROR, 2, 0},
        {"a descriptor without bmControls", Descriptor(USB_AUDIO_AC_INPUT_TERMINAL, {4, 0x01, 0x02, 0, 41, 2, 3, 0, 0, 0, 0}),
         std::nullopt, STATUS_INVALID_PARAMETER, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Model().ClearLog();
        Model().ClearFaults();
        if (c.fault) {
            // A replaced reply answers the count and the list alike.
            Model().AddControlFault(JackList(4), *c.fault);
        }
        ULONG entities = Function().GetEntityCount();
        // Entity count and live "UA20" blocks are taken before the build to check that a failed
        // build adds neither.
        uint64_t objects = LiveBlocks("UA20");
        CUac2InputTerminal *unit = nullptr;
        EXPECT_EQ(Build(&unit, c.descriptor, 0u), c.status);
        // The request counts are: a count of zero stops after one request; one whole jack adds the
        // list and a presence read; a cut list stops after two; a descriptor refused for its
        // length asks nothing.
        EXPECT_EQ(RequestsTo(4).size(), c.requests);
        ULONG jacks = 99;
        // A unit is returned even when the build fails, and it reports zero jacks.
        EXPECT_EQ(unit->GetJackCount(&jacks, 0), STATUS_SUCCESS);
        EXPECT_EQ(jacks, c.jacks);
        if (NT_SUCCESS(c.status)) {
            EXPECT_EQ(Function().GetEntityCount(), entities + 1);
        } else {
            // Nothing is left behind but the unit itself.
            EXPECT_EQ(Function().GetEntityCount(), entities);
            EXPECT_EQ(LiveBlocks("UA20"), objects);
        }
        if (jacks == 0) {
            JackDescriptionRecord record;
            EXPECT_EQ(unit->GetJackDescriptions(sizeof(record), &record, 0), STATUS_INVALID_PARAMETER);
        }
        unit->Release();
    }
}

//
// Jacks.
//

TEST_F(Uac2TerminalTest, AJackIsDecodedFromItsPinConfiguration)
{
    Model().AddControlFault(JackList(4), ControlFault::Replaced(JackListReply({
                                             {0x3, 0x01014010},   // green, jack, left
                                             {0xC, 0x2103E100},   // white, optical, general location 2
                                             {0x30, 0x1F22A000},  // index 10: no colour
                                             {0xC0, 0x00009F00},  // pink
                                         })));
    // Every channel of the microphone type reads as connected. Presence still stays 0 in each
    // record's PresenceDetection field.
    Model().Terminal(4).connected[USB_AUDIO_TERMINAL_MICROPHONE] = 0xFF;
    CUac2InputTerminal *unit = nullptr;
    ASSERT_EQ(Build(&unit, DeviceDescriptor(USB_AUDIO_AC_INPUT_TERMINAL, 4), 0u), STATUS_SUCCESS);

    struct Expected {
        ULONG mapping, colour, connection, geometric, general;
    } const expected[] = {
        {0x3, 0x00FF00, 0x01, 1, 0},
        {0xC, 0xFFFFFF, 0x03, 1, 2},
        {0x30, 0x000000, 0x22, 0xF, 1},
        {0xC0, 0xFF0080, 0x00, 0, 0},
    };
    std::vector<JackDescriptionRecord> records = Jacks(unit, 0);
    ASSERT_EQ(records.size(), 4u);
    for (size_t i = 0; i < records.size(); i++) {
        SCOPED_TRACE(i);
        const JackDescriptionRecord &r = records[i];
        EXPECT_EQ(r.ChannelMapping, expected[i].mapping);
        EXPECT_EQ(r.Color, expected[i].colour);
        EXPECT_EQ(r.ConnectionType, expected[i].connection);
        EXPECT_EQ(r.GeoLocation, expected[i].geometric);
        EXPECT_EQ(r.GenLocation, expected[i].general);
        EXPECT_EQ(r.PortConnection, 0u);
        EXPECT_EQ(r.Capabilities, 0u);
        EXPECT_EQ(r.PresenceDetection, 0u);
    }
    unit->Release();
}

TEST_F(Uac2TerminalTest, JackPresenceComesFromTheConnectedChannels)
{
    Model().AddControlFault(JackList(4), ControlFault::Replaced(JackListReply({{0x3, 0x01014010}, {0xC, 0x01016010}})));
    // Mask 0x3 covers the first jack's mapping (0x3) but not the second's (0xC), so only the first
    // is connected.
    Model().Terminal(4).connected[USB_AUDIO_TERMINAL_MICROPHONE] = 0x00000003;
    CUac2InputTerminal *unit = nullptr;
    ASSERT_EQ(Build(&unit, DeviceDescriptor(USB_AUDIO_AC_INPUT_TERMINAL, 4), 0u), STATUS_SUCCESS);

    struct Case {
        const char *name;
        std::optional<ControlFault> fault;
        NTSTATUS status;
        std::vector<ULONG> connected;
    } const cases[] = {
        {"mask 0x3", std::nullopt, STATUS_SUCCESS, {1, 0}},
        {"a stall", ControlFault::Stalled(), STATUS_UNSUCCESSFUL, {0, 0}},
        {"five bytes of six", ControlFault::Short(5), STATUS_DEVICE_PROTOCOL_ERROR, {0, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Model().ClearFaults();
        if (c.fault) {
            Model().AddControlFault(Presence(4), *c.fault);
        }
        // A failed presence read reports every jack disconnected and passes the status through.
        EXPECT_EQ(Connected(Jacks(unit, 0, c.status)), c.connected);
    }

    // The caller's buffer must hold every jack.
    JackDescriptionRecord records[2];
    // One byte too few and a null buffer are both refused.
    EXPECT_EQ(unit->GetJackDescriptions(sizeof(records) - 1, records, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(unit->GetJackDescriptions(sizeof(records), nullptr, 0), STATUS_INVALID_PARAMETER);

    // A connector change refreshes the terminal node and names it.
    ULONG id = 99;
    // Only channel 0 of the connector control is accepted. Another control, or a nonzero channel,
    // returns STATUS_UNSUCCESSFUL.
    EXPECT_EQ(unit->OnControlChange(USB_AUDIO2_TE_CONNECTOR_CONTROL, 1, &id), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(unit->OnControlChange(USB_AUDIO2_TE_COPY_PROTECT_CONTROL, 0, &id), STATUS_UNSUCCESSFUL);
    Model().ClearLog();
    // The input terminal writes its node's id through the out parameter and re-reads presence
    // once.
    EXPECT_EQ(unit->OnControlChange(USB_AUDIO2_TE_CONNECTOR_CONTROL, 0, &id), STATUS_SUCCESS);
    EXPECT_EQ(id, Nodes(unit)[0].id);
    EXPECT_EQ(LogOf(4), (std::vector<std::string>{"get cur 0200 6"}));
    unit->Release();
}

//
// Output terminals.
//

TEST_F(Uac2TerminalTest, TheDacsOutputTerminalReadsEveryTypesJacksAndEndsOnTheCurrentOne)
{
    CUac2OutputTerminal *unit = BuildDacOutput();

    ULONG count = 0, categories[2] = {};
    EXPECT_EQ(unit->GetCategoryCount(&count), STATUS_SUCCESS);
    // The DAC's terminal offers two types, speaker first, and starts on headphones.
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(unit->GetCategories(categories), STATUS_SUCCESS);
    EXPECT_EQ(categories[0], ULONG(TerminalCategorySpeaker));
    EXPECT_EQ(categories[1], ULONG(TerminalCategoryHeadphones));
    EXPECT_EQ(CategoryOf(unit), ULONG(TerminalCategoryHeadphones));
    ULONG clock = 0;
    EXPECT_EQ(unit->GetClockSourceId(&clock), STATUS_SUCCESS);
    EXPECT_EQ(clock, 41u);

    std::vector<NodeView> nodes = Nodes(unit);
    ASSERT_EQ(nodes.size(), 3u);
    ULONG first = nodes[0].id;
    EXPECT_EQ(nodes[0].kind, ULONG(EntityKindOutputTerminal));
    // The second output-terminal node and the output-type node are both fed by the first node; the
    // unit itself is fed by unit 2.
    EXPECT_EQ(nodes[1], (NodeView{first + 1, EntityKindOutputTerminal, {first}}));
    EXPECT_EQ(nodes[2], (NodeView{first + 2, EntityKindOutputType, {first}}));
    EXPECT_EQ(View(unit), (NodeView{3, UacUnitKindOutputTerminal, {2}}));
    EXPECT_EQ(StandIn().featureSets, (std::vector<CStandInFunction::FeatureSet>{{0, TerminalCategorySpeaker},
                                                                                 {0, TerminalCategoryHeadphones}}));

    std::vector<std::string> log = LogOf(3);
    // The build reads the current type, reads the RANGE count (2 bytes) and then the whole list (2
    // + 2 × 6 = 14 bytes). It then selects each type and reads its jack list: the count in 9
    // bytes, then 17 bytes for the speaker's two jacks or 9 for the headphones' one.
    const std::vector<std::string> reading = {
        "get cur 0800 2",
        "get range 0800 2", "get range 0800 14",
        "set cur 0800 2 0301", "get cur 02FF 9", "get cur 02FF 17",
        "set cur 0800 2 0302", "get cur 02FF 9", "get cur 02FF 9",
    };
    ASSERT_GE(log.size(), reading.size());
    EXPECT_EQ(std::vector<std::string>(log.begin(), log.begin() + reading.size()), reading);
    // Then the current type again, and the presence of its jacks alone.
    int presence = 0;
    // After the reading, only re-selections of the headphone type and presence reads may follow,
    // and there must be exactly one presence read.
    for (size_t i = reading.size(); i < log.size(); i++) {
        if (log[i] == "get cur 0200 6") {
            presence++;
        } else {
            EXPECT_EQ(log[i], "set cur 0800 2 0302");
        }
    }
    EXPECT_EQ(presence, 1);
    EXPECT_EQ(Model().Terminal(3).activeType, kHeadphones);
    EXPECT_EQ(Saved(u"UACUnit03"), LongBytes(TerminalCategoryHeadphones));

    // Each type keeps its own jacks.
    ULONG jacks = 0;
    EXPECT_EQ(unit->GetJackCount(&jacks, 0), STATUS_SUCCESS);
    EXPECT_EQ(jacks, 2u);
    EXPECT_EQ(unit->GetJackCount(&jacks, 1), STATUS_SUCCESS);
    EXPECT_EQ(jacks, 1u);
    // Type indexes run only over the offered types, so index 2 is refused.
    EXPECT_EQ(unit->GetJackCount(&jacks, 2), STATUS_INVALID_PARAMETER);
    unit->Release();
}

TEST_F(Uac2TerminalTest, TheStartCategoryIsAlwaysOneOfTheTerminalsTypes)
{
    struct Case {
        const char *name;
        std::optional<ULONG> saved, byDevice;
        USHORT deviceType;
        std::optional<ControlFault> currentTypeFault;
        ULONG category;
    } const cases[] = {
        {"nothing saved: the descriptor's", std::nullopt, std::nullopt, kSpeaker, std::nullopt, 2},
        {"the saved category", 1, std::nullopt, kHeadphones, std::nullopt, 1},
        {"the device's type when asked for", 1, 1, kHeadphones, std::nullopt, 2},
        {"a saved category not offered: the device's", 6, std::nullopt, kSpeaker, std::nullopt, 1},
        {"a saved value of no category: the device's", 50, std::nullopt, kHeadphones, std::nullopt, 2},
        {"neither offered: the first type's", 50, std::nullopt, USB_AUDIO_TERMINAL_LINE_CONNECTOR, std::nullopt, 1},
        {"the device's type unread", 50, 1, kHeadphones, ControlFault::Stalled(), 1},
        {"the device's type short", std::nullopt, 1, kSpeaker, ControlFault::Short(1), 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        host::registry::DeleteKeyTree(SettingsKey());
        if (c.saved) {
            SaveSetting(u"UACUnit03", *c.saved);
        }
        if (c.byDevice) {
            SaveSetting(u"INITOTTYPEBYSEL", *c.byDevice);
        }
        Model().ClearFaults();
        Model().Terminal(3).activeType = c.deviceType;
        if (c.currentTypeFault) {
            Model().AddControlFault(CurrentType(3), *c.currentTypeFault, 1);
        }
        CUac2OutputTerminal *unit = BuildDacOutput();
        EXPECT_EQ(CategoryOf(unit), c.category);
        EXPECT_EQ(Current(OutputTypeNode(unit)), c.category);
        // Whatever was chosen is written back as the saved category and selected on the device.
        EXPECT_EQ(Saved(u"UACUnit03"), LongBytes(c.category));
        EXPECT_EQ(Model().Terminal(3).activeType, c.category == 1 ? kSpeaker : kHeadphones);
        unit->Release();
    }
}

TEST_F(Uac2TerminalTest, OnlyTheCurrentTypesJacksAskTheDevice)
{
    CUac2OutputTerminal *unit = BuildDacOutput();
    Model().Terminal(3).connected[kHeadphones] = 0x1;

    Model().ClearLog();
    // Headphones, type index 1, are current, so their presence comes from one device read.
    EXPECT_EQ(Connected(Jacks(unit, 1)), (std::vector<ULONG>{1}));
    EXPECT_EQ(LogOf(3), (std::vector<std::string>{"get cur 0200 6"}));

    Model().ClearLog();
    // The speaker's jacks are not asked of the device. They read disconnected unless
    // SetJackConnect is 1, which marks them all connected.
    EXPECT_EQ(Connected(Jacks(unit, 0)), (std::vector<ULONG>{0, 0}));
    SaveSetting(u"SetJackConnect", 1);
    EXPECT_EQ(Connected(Jacks(unit, 0)), (std::vector<ULONG>{1, 1}));
    EXPECT_TRUE(LogOf(3).empty());

    // The records themselves keep their decode.
    std::vector<JackDescriptionRecord> speaker = Jacks(unit, 0);
    EXPECT_EQ(speaker[1].ChannelMapping, 0xCu);
    EXPECT_EQ(speaker[1].Color, 0xFF8000u);
    unit->Release();
}

TEST_F(Uac2TerminalTest, TheNodesFollowATypeTheDeviceReports)
{
    CUac2OutputTerminal *unit = BuildDacOutput();
    CUacOutputTypeEntity *typeNode = OutputTypeNode(unit);
    // The registry value name of the type node is taken once and checked after each
    // device-reported change.
    std::u16string typeValue = NodeValueName(typeNode->GetId());

    struct Case {
        const char *name;
        USHORT deviceType;
        bool refuseSelection;
        ULONG category;
        bool reinstalled;
    } const cases[] = {
        {"the speaker", kSpeaker, false, 1, true},
        {"the headphones, the re-selection refused", kHeadphones, true, 2, true},
        {"USB streaming, reported as a speaker", USB_AUDIO_TERMINAL_USB_STREAMING, false, 1, true},
        {"a line connector, not offered", USB_AUDIO_TERMINAL_LINE_CONNECTOR, false, 1, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Model().ClearFaults();
        Model().SetActiveType(3, c.deviceType, false);
        if (c.refuseSelection) {
            Model().AddControlFault(SelectType(3), ControlFault::Stalled());
        }
        StandIn().registrations.clear();
        host::registry::ClearWrites();

        ULONG id = 77;
        // For control 8 the output terminal leaves the out id untouched, unlike the input
        // terminal's connector change.
        EXPECT_EQ(unit->OnControlChange(8, 0, &id), STATUS_SUCCESS);
        EXPECT_EQ(id, 77u);
        EXPECT_EQ(CategoryOf(unit), c.category);
        EXPECT_EQ(Current(typeNode), c.category);
        // A refused re-selection still reinstalls: the category is saved, the node value is saved
        // and unit 3 is registered again.
        if (c.reinstalled) {
            EXPECT_EQ(Saved(u"UACUnit03"), LongBytes(c.category));
            EXPECT_EQ(Saved(typeValue), LongBytes(c.category));
            EXPECT_EQ(StandIn().registrations, std::vector<ULONG>{3});
        } else {
            EXPECT_TRUE(host::registry::Writes().empty());
            EXPECT_TRUE(StandIn().registrations.empty());
            EXPECT_EQ(typeNode->Restore(), STATUS_SUCCESS);
        }
    }

    // The connector control refreshes the nodes; no other control is the terminal's.
    Model().ClearFaults();
    Model().ClearLog();
    ULONG id = 77;
    // The connector control re-reads the device but, for this terminal, still names no node.
    EXPECT_EQ(unit->OnControlChange(USB_AUDIO2_TE_CONNECTOR_CONTROL, 0, &id), STATUS_SUCCESS);
    EXPECT_EQ(id, 77u);
    EXPECT_FALSE(LogOf(3).empty());
    EXPECT_EQ(unit->OnControlChange(USB_AUDIO2_TE_COPY_PROTECT_CONTROL, 0, &id), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(id, 77u);
    unit->Release();
}

TEST_F(Uac2TerminalTest, ASingleTypeOrNoJacksKeepTheTerminalsOwnCategory)
{
    struct Case {
        const char *name;
        std::vector<UCHAR> descriptor;
        std::optional<ControlFault> rangeFault;
        ULONG category;
        size_t requests;
    } const cases[] = {
        {"one type listed", DeviceDescriptor(USB_AUDIO_AC_OUTPUT_TERMINAL, 3), ControlFault::Replaced({1, 0}), 2, 5},
        {"the count short", DeviceDescriptor(USB_AUDIO_AC_OUTPUT_TERMINAL, 3), ControlFault::Short(1), 2, 5},
        {"the count refused", DeviceDescriptor(USB_AUDIO_AC_OUTPUT_TERMINAL, 3), ControlFault::Stalled(), 2, 5},
        {"no connector control", OutputTerminal2(3, kHeadphones, 2, 41, 0x0000), std::nullopt, 2, 0},
        {"USB streaming", OutputTerminal2(3, USB_AUDIO_TERMINAL_USB_STREAMING, 2, 41, 0x0004), std::nullopt, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SaveSetting(u"UACUnit03", TerminalCategorySpeaker);
        Model().ClearFaults();
        Model().ClearLog();
        if (c.rangeFault) {
            Model().AddControlFault(TypeRange(3), *c.rangeFault);
        }
        CUac2OutputTerminal *unit = nullptr;
        ASSERT_EQ(Build(&unit, c.descriptor, 0u), STATUS_SUCCESS);
        EXPECT_EQ(CategoryOf(unit), c.category);
        ULONG count = 0;
        EXPECT_EQ(unit->GetCategoryCount(&count), STATUS_SUCCESS);
        EXPECT_EQ(count, 1u);
        // No SET request may go out: a single type is never switched.
        for (const std::string &request : LogOf(3)) {
            EXPECT_NE(request.substr(0, 8), "set cur ") << request;
        }
        // With jacks: the type, the count, the jack list and the presence of its jacks.
        EXPECT_EQ(RequestsTo(3).size(), c.requests);
        std::vector<NodeView> nodes = Nodes(unit);
        ASSERT_EQ(nodes.size(), 1u);
        EXPECT_EQ(nodes[0].kind, ULONG(EntityKindOutputTerminal));
        unit->Release();
    }
}

TEST_F(Uac2TerminalTest, AnOutputTerminalIsBuiltOnlyFromWholeAnswersAndAtMostFiveTypes)
{
    struct Case {
        const char *name;
        std::function<void(usbsim::SimUacDevice &)> setUp;
        NTSTATUS status;
        std::vector<std::string> log;
    } const cases[] = {
        {"six types",
         [](usbsim::SimUacDevice &d) { d.Terminal(3).types = {0x0301, 0x0302, 0x0303, 0x0304, 0x0305, 0x0306}; },
         STATUS_INSUFFICIENT_RESOURCES, {"get cur 0800 2", "get range 0800 2"}},
        {"0xFFFF types",
         [](usbsim::SimUacDevice &d) { d.AddControlFault(TypeRange(3), ControlFault::Replaced({0xFF, 0xFF})); },
         STATUS_INSUFFICIENT_RESOURCES, {"get cur 0800 2", "get range 0800 2"}},
        {"the type list cut short",
         [](usbsim::SimUacDevice &d) { d.AddControlFault(TypeRange(3), ControlFault::Short(13)); },
         STATUS_DEVICE_PROTOCOL_ERROR, {"get cur 0800 2", "get range 0800 2", "get range 0800 14"}},
        {"a stalled jack list",
         [](usbsim::SimUacDevice &d) { d.AddControlFault({0xA1, 0x01, 0x02FF, 0x0300}, ControlFault::Stalled()); },
         STATUS_UNSUCCESSFUL,
         {"get cur 0800 2", "get range 0800 2", "get range 0800 14", "set cur 0800 2 0301", "get cur 02FF 9",
          "set cur 0800 2 0302"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Model().ClearFaults();
        Model().ClearLog();
        // The two types are reset each case because a setUp may have changed them.
        Model().Terminal(3).types = {kSpeaker, kHeadphones};
        c.setUp(Model());
        ULONG entities = Function().GetEntityCount();
        CUac2OutputTerminal *unit = BuildDacOutput(c.status);
        EXPECT_EQ(LogOf(3), c.log);
        // A failed build adds no entity and leaves the unit without nodes.
        EXPECT_EQ(Function().GetEntityCount(), entities);
        EXPECT_TRUE(Nodes(unit).empty());
        unit->Release();
    }
}

TEST_F(Uac2TerminalTest, AnOutputTerminalNodeWithoutMemoryFailsTheBuildTheTypeNodeDoesNot)
{
    // The nodes are the unit's last three blocks of the tag: two output terminals, the type node.
    // Nothing leaks: the system's end checks every tag.
    const ULONG tag = host::pool::Tag("UA20");
    uint64_t before = host::pool::StatsOf(tag).totalBlocks;
    CUac2OutputTerminal *unit = BuildDacOutput();
    unit->Release();
    // The number of tagged blocks one whole build takes gives the index of each of the last three
    // allocations.
    uint64_t blocks = host::pool::StatsOf(tag).totalBlocks - before;
    ASSERT_GE(blocks, 3u);

    struct Case {
        uint64_t nth;
        NTSTATUS status;
        size_t nodes;
    } const cases[] = {{blocks - 2, STATUS_INSUFFICIENT_RESOURCES, 0}, {blocks - 1, STATUS_INSUFFICIENT_RESOURCES, 1},
                       {blocks, STATUS_SUCCESS, 2}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.nth);
        host::pool::FailNthOfTag(tag, c.nth);
        unit = nullptr;
        NTSTATUS status = Build(&unit, DeviceDescriptor(USB_AUDIO_AC_OUTPUT_TERMINAL, 3), 0u);
        host::pool::ClearFailures();
        ASSERT_NE(unit, nullptr);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(Nodes(unit).size(), c.nodes);
        unit->Release();
    }
}

//
// The type switch.
//

TEST_F(Uac2TerminalTest, ARefusedSwitchChangesNothing)
{
    CUac2OutputTerminal *unit = BuildDacOutput();
    CUacOutputTypeEntity *typeNode = OutputTypeNode(unit);
    Model().AddControlFault(SelectType(3), ControlFault::Stalled());
    host::registry::ClearWrites();

    // A stalled SET leaves the category, the node value, the saved setting, the registrations and
    // the device's type all unchanged.
    EXPECT_EQ(unit->SelectCategory(TerminalCategorySpeaker), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(typeNode->SetValue(TerminalCategorySpeaker), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(CategoryOf(unit), ULONG(TerminalCategoryHeadphones));
    EXPECT_EQ(Current(typeNode), ULONG(TerminalCategoryHeadphones));
    EXPECT_TRUE(host::registry::Writes().empty());
    EXPECT_TRUE(StandIn().registrations.empty());
    EXPECT_EQ(Model().Terminal(3).activeType, kHeadphones);

    // The current category again succeeds, whatever the device says.
    EXPECT_EQ(unit->SelectCategory(TerminalCategoryHeadphones), STATUS_SUCCESS);
    EXPECT_EQ(typeNode->Restore(), STATUS_SUCCESS);
    EXPECT_EQ(unit->SelectCategory(TerminalCategorySpdif), STATUS_UNSUCCESSFUL);

    // Without the fault the switch goes through.
    Model().ClearFaults();
    EXPECT_EQ(typeNode->SetValue(TerminalCategorySpeaker), STATUS_SUCCESS);
    EXPECT_EQ(CategoryOf(unit), ULONG(TerminalCategorySpeaker));
    EXPECT_EQ(Model().Terminal(3).activeType, kSpeaker);
    EXPECT_EQ(Saved(u"UACUnit03"), LongBytes(TerminalCategorySpeaker));
    // A successful switch saves the category and registers unit 3 again.
    EXPECT_EQ(StandIn().registrations, std::vector<ULONG>{3});
    unit->Release();
}

NTSTATUS BindTypeSelectorNode(ITopoEntity *node, CUacUnit *unit, PDEVICE_OBJECT device, PVOID)
{
    // This adapts BindSelector to the node-build callback's signature; the last argument is
    // ignored.
    return BindSelector(static_cast<CUacSelectorEntity *>(static_cast<CTopoEntity *>(node)), unit, device);
}

// A device whose type cannot be set (it follows a plug) still starts, and every entity is put
// back on the device after a return to D0, those after the output-type node included.
TEST_F(Uac2TerminalTest, ARefusedReselectionNeitherFailsTheStartNorStopsTheRestore)
{
    CUac2OutputTerminal *unit = BuildDacOutput();
    // The function holds its own reference, so the local one is released right after adding.
    EXPECT_EQ(Function().AddEntity(unit), STATUS_SUCCESS);
    unit->Release();
    // A fake unit 9 with a selector node over inputs 2 and 3 follows the output-type node in the
    // restore order.
    FakeUnit *selector = FakeUnit::Create(9, {}, USB_AUDIO_AC_MIXER_UNIT);
    selector->inputCount = 2;
    selector->nodesToBuild = {{NewUnitNode<CUacSelectorEntity>, BindTypeSelectorNode, nullptr, true}};
    std::vector<UCHAR> descriptor = MixerUnit(9, {2, 3});
    ASSERT_EQ(selector->InitFromDescriptor(PVOID(descriptor.data()), Owner(), &Function()), STATUS_SUCCESS);
    EXPECT_EQ(Function().AddEntity(selector), STATUS_SUCCESS);
    selector->Release();

    Model().AddControlFault(SelectType(3), ControlFault::Stalled());
    selector->calls.clear();
    // The graph builds despite the refused type selection, and the selector is still set.
    EXPECT_EQ(Function().BuildGraph(), STATUS_SUCCESS);
    EXPECT_EQ(selector->calls, std::vector<std::string>{"SetSelection 1"});

    selector->calls.clear();
    Model().ClearLog();
    POWER_STATE state;
    state.DeviceState = PowerDeviceD3;
    // A round trip from D3 to D0 restores entities in order. The refused type SET goes first, and
    // the selector after it is still restored.
    Function().PowerChangeState(state);
    state.DeviceState = PowerDeviceD0;
    Function().PowerChangeState(state);
    EXPECT_EQ(selector->calls, std::vector<std::string>{"SetSelection 1"});
    EXPECT_EQ(LogOf(3).front(), "set cur 0800 2 0302");
}

} // namespace
} // namespace unit_test
