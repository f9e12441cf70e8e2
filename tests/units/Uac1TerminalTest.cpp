//
// The class 1.0 terminals on the simulated 7.1 device: input terminal 4 (a microphone with a
// pink jack) and output terminal 3, which the device can switch between speakers (four jacks)
// and headphones (one jack).
//
#include "UnitFixture.h"

#include "model/IOutputType.h"
#include "model/TerminalCategory.h"
#include "support/FakeAudioFunction.h"
#include "usb/function/AudioFunctionBuilder.h"
#include "usb/units/Uac1InputTerminal.h"
#include "usb/units/Uac1Jacks.h"
#include "usb/units/Uac1OutputTerminal.h"

#include <usbaudio.h>

namespace unit_test {
namespace {

using usbsim::ControlFault;
using usbsim::ControlMatch;


constexpr ULONG kPinDetecting = 0x01019000;     // pink, presence detection
constexpr ULONG kPinAlwaysThere = 0x01019100;   // pink, no presence detection

ControlMatch VendorIn(UCHAR request, USHORT value, UCHAR terminal)
{
    return {0xC1, request, value, USHORT(terminal << 8)};
}
const ControlMatch kPresence = VendorIn(0x81, 0x0200, 4);
const ControlMatch kActiveType = VendorIn(0x81, 0x0800, 3);
const ControlMatch kTypeList = VendorIn(0x86, 0x0800, 3);
const ControlMatch kJackList = VendorIn(0x81, 0x02FF, 3);
const ControlMatch kSelectType{0x41, 0x81, 0x0800, 3 << 8};

//
// An audio function for the nodes alone: re-installation always succeeds and is counted, the
// feature set records the category it is asked for, settings are the real function's.
//
class CNodeFunction : public FakeAudioFunction, public IAudioFunctionBuilder {
public:
    DECLARE_STD_UNKNOWN();
    CNodeFunction() = default;

    STDMETHODIMP_(NTSTATUS) RegisterSubdevices(ULONG) override { reinstalls++; return STATUS_SUCCESS; }
    STDMETHODIMP_(NTSTATUS) GetNotificationCallback(PCALLBACK_OBJECT *callback) override
    {
        *callback = nullptr;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) ParseAudioControl(PUSB_INTERFACE_DESCRIPTOR, ULONG) override { return STATUS_SUCCESS; }
    STDMETHODIMP_(NTSTATUS) ParseAudioStreaming(PUSB_CONFIGURATION_DESCRIPTOR, PUSB_INTERFACE_DESCRIPTOR,
                                                ULONG) override
    {
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) ApplyChipSettings() override { return STATUS_SUCCESS; }

    ULONG reinstalls = 0;
};

STDMETHODIMP_(NTSTATUS) CNodeFunction::NonDelegatingQueryInterface(REFIID iid, PVOID *object)
{
    if (IsEqualGUID(iid, IID_IAudioFunctionBuilder)) {
        *object = PVOID(static_cast<IAudioFunctionBuilder *>(this));
        AddRef();
        return STATUS_SUCCESS;
    }
    return FakeAudioFunction::NonDelegatingQueryInterface(iid, object);
}

struct Request {
    bool in;
    UCHAR request;
    USHORT value;
    std::vector<uint8_t> out;
    bool operator==(const Request &o) const
    {
        return in == o.in && request == o.request && value == o.value && out == o.out;
    }
};
std::ostream &operator<<(std::ostream &s, const Request &r)
{
    s << (r.in ? "IN " : "OUT ") << std::hex << int(r.request) << " " << r.value;
    for (uint8_t b : r.out) {
        s << " " << int(b);
    }
    return s << std::dec;
}
Request In(UCHAR request, USHORT value) { return {true, request, value, {}}; }
Request Out(USHORT type) { return {false, 0x81, 0x0800, {uint8_t(type), uint8_t(type >> 8)}}; }
const Request kJackHeaderAndList[] = {In(0x81, 0x02FF), In(0x81, 0x02FF)};

class Uac1TerminalTest : public UnitTest {
protected:
    usbsim::Fixture DeviceUnderTest() override { return usbsim::fixtures::Uac1MixSel71(); }

    void SetUp() override
    {
        UnitTest::SetUp();
        m_nodes = new (NonPagedPoolNx, kUnitTag) CNodeFunction();
        ASSERT_NE(m_nodes, nullptr);
        m_nodes->AddRef();
        ASSERT_EQ(m_nodes->Init(nullptr, FunctionalDevice(), LowerDevice(), LowerDevice()), STATUS_SUCCESS);
        m_nodes->On.GetDeviceObject = [this] { return Settings(); };
        m_nodes->On.GetFeatureSet = [this](ULONG capture, ULONG category, EngineInfo *info) {
            featureSets.push_back({capture, category});
            RtlZeroMemory(info, sizeof(*info));
            info->FeatureMask = 0x1000 + category;
            return STATUS_SUCCESS;
        };
        // The output terminal starts on speakers; nothing is saved.
        host::registry::DeleteKeyTree(SettingsKey());
        Model().SetActiveType(3, kSpeaker, false);
        Controller().ClearLog();
    }
    void TearDown() override
    {
        if (m_nodes) {
            m_nodes->Release();
        }
        UnitTest::TearDown();
    }

    template <class TUnit> NTSTATUS BuildTerminal(TUnit **unit, const std::vector<UCHAR> &descriptor)
    {
        *unit = NewUnit<TUnit>(0u);
        return (*unit)->InitFromDescriptor(PVOID(descriptor.data()), Owner(), m_nodes);
    }
    CUac1OutputTerminal *BuildOutput(NTSTATUS expected = STATUS_SUCCESS)
    {
        CUac1OutputTerminal *unit = nullptr;
        EXPECT_EQ(BuildTerminal(&unit, OutputTerminal(3, kSpeaker, 2)), expected);
        return unit;
    }

    // The vendor requests the terminals made since the last ClearLog.
    std::vector<Request> Requests()
    {
        std::vector<Request> requests;
        for (const host::usb::UrbRecord &r : UnitUrbs()) {
            if (r.function == URB_FUNCTION_VENDOR_INTERFACE) {
                bool in = (r.setup->bmRequestType & 0x80) != 0;
                requests.push_back({in, r.setup->bRequest, r.setup->wValue, in ? std::vector<uint8_t>{} : r.dataOut});
            }
        }
        return requests;
    }

    void Save(const std::u16string &name, ULONG value)
    {
        std::vector<uint8_t> bytes(4);
        memcpy(bytes.data(), &value, 4);
        host::registry::SetValue(SettingsKey(), name, REG_BINARY, bytes);
    }
    std::optional<ULONG> SavedCategory()
    {
        auto bytes = Saved(u"UACUnit03");
        if (!bytes || bytes->size() != 4) {
            return std::nullopt;
        }
        ULONG value;
        memcpy(&value, bytes->data(), 4);
        return value;
    }

    static ULONG Category(ITerminal *terminal)
    {
        ULONG category = 99;
        EXPECT_EQ(terminal->GetCategory(&category), STATUS_SUCCESS);
        return category;
    }
    static std::vector<JackDescriptionRecord> Jacks(ITerminal *terminal, ULONG typeIndex, NTSTATUS expected)
    {
        ULONG count = 0;
        EXPECT_EQ(terminal->GetJackCount(&count, typeIndex), STATUS_SUCCESS);
        std::vector<JackDescriptionRecord> jacks(count);
        EXPECT_EQ(terminal->GetJackDescriptions(ULONG(count * sizeof(JackDescriptionRecord)), jacks.data(), typeIndex),
                  expected);
        return jacks;
    }
    static IOutputType *OutputTypeNode(CUacUnit *unit)
    {
        ULONG count = 0;
        unit->GetNodeCount(&count);
        for (ULONG i = 0; i < count; i++) {
            ITopoEntity *node = nullptr;
            unit->GetNode(i, &node);
            IOutputType *type = nullptr;
            if (node->GetKind() == EntityKindOutputType &&
                NT_SUCCESS(node->QueryInterface(IID_IOutputType, (PVOID *)&type))) {
                type->Release();
                return type;
            }
        }
        return nullptr;
    }

    CNodeFunction *m_nodes = nullptr;
    std::vector<std::pair<ULONG, ULONG>> featureSets;
};

TEST(Uac1JackTest, ThePinConfigurationDecodesIntoTheJackRecord)
{
    struct Case {
        ULONG pin;
        ULONG colour, connection, geometric, general, connected, detection;
    } const cases[] = {
        {0x01014010, 0x00FF00, 0x01, 1, 0, 0, 1},   // green, detects a plug
        {0x01014110, 0x00FF00, 0x01, 1, 0, 1, 0},   // bits 8 to 11 set: no detection
        {0x01014F10, 0x00FF00, 0x01, 1, 0, 1, 0},
        {0xF2A95800, 0xFF0000, 0xA9, 2, 0xF, 1, 0}, // red, every location field at its end
        {0x0000E000, 0xFFFFFF, 0x00, 0, 0, 0, 1},   // white
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.pin);
        JackDescriptionRecord record;
        memset(&record, 0xCC, sizeof(record));
        DecodeUac1Jack(0x30, c.pin, &record);
        EXPECT_EQ(record.ChannelMapping, 0x30u);
        EXPECT_EQ(record.Color, c.colour);
        EXPECT_EQ(record.ConnectionType, c.connection);
        EXPECT_EQ(record.GeoLocation, c.geometric);
        EXPECT_EQ(record.GenLocation, c.general);
        EXPECT_EQ(record.PortConnection, 0u);
        EXPECT_EQ(record.Capabilities, 0u);
        EXPECT_EQ(record.IsConnected, c.connected);
        EXPECT_EQ(record.PresenceDetection, c.detection);
    }
}

TEST_F(Uac1TerminalTest, PresenceFollowsTheMaskAndAJackWithoutDetectionIsAlwaysConnected)
{
    struct Case {
        const char *name;
        std::vector<usbsim::Jack> jacks;
        std::optional<ControlFault> fault;
        uint32_t mask;
        NTSTATUS status;
        std::vector<ULONG> connected;
    } const cases[] = {
        {"the mask names the jack", {{0x3, kPinDetecting}}, std::nullopt, 0x2, STATUS_SUCCESS, {1}},
        {"the mask names another channel", {{0x3, kPinDetecting}}, std::nullopt, 0x4, STATUS_SUCCESS, {0}},
        {"presence refused", {{0x3, kPinDetecting}}, ControlFault::Stalled(), 0x3, STATUS_UNSUCCESSFUL, {0}},
        {"presence short", {{0x3, kPinDetecting}}, ControlFault::Short(5), 0x3, STATUS_DEVICE_PROTOCOL_ERROR, {0}},
        {"presence refused beside a jack without detection",
         {{0x1, kPinDetecting}, {0x2, kPinAlwaysThere}}, ControlFault::Stalled(), 0x3, STATUS_SUCCESS, {0, 1}},
        {"no plug beside a jack without detection",
         {{0x1, kPinDetecting}, {0x2, kPinAlwaysThere}}, std::nullopt, 0x0, STATUS_SUCCESS, {0, 1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        usbsim::TerminalCell &mic = Model().Terminal(4);
        mic.jacks[mic.type] = c.jacks;
        mic.connected[mic.type] = c.mask;
        Model().ClearFaults();
        CUac1InputTerminal *unit = nullptr;
        ASSERT_EQ(BuildTerminal(&unit, InputTerminal(4, USB_AUDIO_TERMINAL_MICROPHONE)), STATUS_SUCCESS);
        if (c.fault) {
            Model().AddControlFault(kPresence, *c.fault);
        }

        std::vector<JackDescriptionRecord> jacks = Jacks(unit, 0, c.status);
        ASSERT_EQ(jacks.size(), c.connected.size());
        for (size_t i = 0; i < jacks.size(); i++) {
            EXPECT_EQ(jacks[i].IsConnected, c.connected[i]) << "jack " << i;
            EXPECT_EQ(jacks[i].Color, 0xFF0080u);
        }
        unit->Release();
    }
}

TEST_F(Uac1TerminalTest, TheKeptRecordsFollowTheLastPresenceAnswer)
{
    CUac1InputTerminal *unit = nullptr;
    ASSERT_EQ(BuildTerminal(&unit, InputTerminal(4, USB_AUDIO_TERMINAL_MICROPHONE)), STATUS_SUCCESS);
    JackDescriptionRecord kept[2], copy[2];
    DecodeUac1Jack(0x1, kPinDetecting, &kept[0]);
    DecodeUac1Jack(0x2, kPinDetecting, &kept[1]);

    Model().Terminal(4).connected[USB_AUDIO_TERMINAL_MICROPHONE] = 0x2;
    EXPECT_EQ(ReportUac1Jacks(unit, 2, kept, copy), STATUS_SUCCESS);
    EXPECT_EQ(kept[0].IsConnected, 0u);
    EXPECT_EQ(kept[1].IsConnected, 1u);

    Model().AddControlFault(kPresence, ControlFault::Stalled(), 1);
    EXPECT_EQ(ReportUac1Jacks(unit, 2, kept, copy), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(kept[1].IsConnected, 0u);
    EXPECT_EQ(copy[1].IsConnected, 0u);
    unit->Release();
}

TEST_F(Uac1TerminalTest, TheInputCategoryAndTheFeatureSetUseTheirOwnTables)
{
    struct Case {
        USHORT type;
        ULONG category;      // what the terminal reports
        ULONG featureSet;    // what the node's feature record is asked for
        ULONG jacks;
    } const cases[] = {
        {0x0401, TerminalCategoryHandset, TerminalCategoryHandset, 1},
        {0x0301, TerminalCategoryAux, TerminalCategoryLine, 0},
        {0x0202, TerminalCategoryMicrophone, TerminalCategoryFrontMicrophone, 1},
        {0x0403, TerminalCategorySpeakerphone, TerminalCategoryLine, 1},
        {0x0603, TerminalCategoryLine, TerminalCategoryLine, 1},
        {0x0101, TerminalCategoryStream, TerminalCategoryLine, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.type);
        featureSets.clear();
        Controller().ClearLog();
        CUac1InputTerminal *unit = nullptr;
        ASSERT_EQ(BuildTerminal(&unit, InputTerminal(4, c.type)), STATUS_SUCCESS);
        EXPECT_EQ(Category(unit), c.category);
        ULONG categories[1] = {99};
        EXPECT_EQ(unit->GetCategories(categories), STATUS_SUCCESS);
        EXPECT_EQ(categories[0], c.category);
        EXPECT_EQ(unit->SelectCategory(c.category), STATUS_SUCCESS);
        EXPECT_EQ(unit->SelectCategory(c.category + 1), STATUS_INVALID_PARAMETER);

        ASSERT_EQ(featureSets.size(), 1u);
        EXPECT_EQ(featureSets[0], std::make_pair(ULONG(1), c.featureSet));
        ULONG jacks = 99;
        EXPECT_EQ(unit->GetJackCount(&jacks, 7), STATUS_SUCCESS);
        EXPECT_EQ(jacks, c.jacks);
        // USB streaming asks the device nothing.
        EXPECT_EQ(Requests().empty(), c.type == 0x0101);

        std::vector<NodeView> nodes = Nodes(unit);
        ASSERT_EQ(nodes.size(), 1u);
        EXPECT_EQ(nodes[0].kind, ULONG(EntityKindInputTerminal));
        ULONG id = 0;
        EXPECT_EQ(unit->OnControlChange(0, 0, &id), STATUS_SUCCESS);
        EXPECT_EQ(id, nodes[0].id);
        unit->Release();
    }
}

TEST_F(Uac1TerminalTest, ATwoTypeTerminalReadsEachTypesJacksAndEndsOnTheCurrentType)
{
    CUac1OutputTerminal *unit = BuildOutput();
    std::vector<Request> expected = {In(0x81, 0x0800), In(0x86, 0x0800), In(0x86, 0x0800), Out(kSpeaker)};
    expected.insert(expected.end(), std::begin(kJackHeaderAndList), std::end(kJackHeaderAndList));
    expected.push_back(Out(kHeadphones));
    expected.insert(expected.end(), std::begin(kJackHeaderAndList), std::end(kJackHeaderAndList));
    expected.push_back(Out(kSpeaker));
    std::vector<Request> requests = Requests();
    ASSERT_GE(requests.size(), expected.size());
    requests.resize(expected.size());
    EXPECT_EQ(requests, expected);

    EXPECT_EQ(Category(unit), ULONG(TerminalCategorySpeaker));
    EXPECT_EQ(Model().Terminal(3).activeType, kSpeaker);
    ULONG count = 0, categories[TERMINAL_MAX_CATEGORIES] = {};
    EXPECT_EQ(unit->GetCategoryCount(&count), STATUS_SUCCESS);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(unit->GetCategories(categories), STATUS_SUCCESS);
    EXPECT_EQ(categories[0], ULONG(TerminalCategorySpeaker));
    EXPECT_EQ(categories[1], ULONG(TerminalCategoryHeadphones));

    // Two output-terminal nodes and the output-type node, all hanging on the first.
    std::vector<NodeView> nodes = Nodes(unit);
    ASSERT_EQ(nodes.size(), 3u);
    EXPECT_EQ(nodes[0].kind, ULONG(EntityKindOutputTerminal));
    EXPECT_EQ(nodes[1], (NodeView{nodes[0].id + 1, EntityKindOutputTerminal, {nodes[0].id}}));
    EXPECT_EQ(nodes[2], (NodeView{nodes[0].id + 2, EntityKindOutputType, {nodes[0].id}}));
    EXPECT_EQ(featureSets, (std::vector<std::pair<ULONG, ULONG>>{{0, TerminalCategorySpeaker},
                                                                  {0, TerminalCategoryHeadphones}}));

    // Each type keeps its own jacks.
    EXPECT_EQ(Jacks(unit, 0, STATUS_SUCCESS).size(), 4u);
    EXPECT_EQ(Jacks(unit, 1, STATUS_SUCCESS).size(), 1u);
    ULONG jacks = 0;
    EXPECT_EQ(unit->GetJackCount(&jacks, 2), STATUS_INVALID_PARAMETER);
    unit->Release();
}

TEST_F(Uac1TerminalTest, ATerminalWithOneTypeBuildsNoOutputTypeNodeAndSwitchesNothing)
{
    Model().Terminal(3).types = {kSpeaker};
    CUac1OutputTerminal *unit = BuildOutput();
    for (const Request &r : Requests()) {
        EXPECT_TRUE(r.in) << r;
    }
    std::vector<NodeView> nodes = Nodes(unit);
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(nodes[0].kind, ULONG(EntityKindOutputTerminal));
    EXPECT_EQ(Jacks(unit, 0, STATUS_SUCCESS).size(), 4u);
    unit->Release();

    // USB streaming: one type of the stream category, no request at all, even with a saved value.
    Save(u"UACUnit03", TerminalCategoryHeadphones);
    Controller().ClearLog();
    CUac1OutputTerminal *stream = nullptr;
    ASSERT_EQ(BuildTerminal(&stream, OutputTerminal(3, USB_AUDIO_TERMINAL_USB_STREAMING, 2)), STATUS_SUCCESS);
    EXPECT_TRUE(Requests().empty());
    EXPECT_EQ(Category(stream), ULONG(TerminalCategoryStream));
    ULONG jacks = 99;
    EXPECT_EQ(stream->GetJackCount(&jacks, 0), STATUS_SUCCESS);
    EXPECT_EQ(jacks, 0u);
    stream->Release();
}

TEST_F(Uac1TerminalTest, TheCurrentCategoryIsAlwaysOneOfTheTerminalsTypes)
{
    struct Case {
        const char *name;
        std::vector<USHORT> types;
        USHORT active;
        std::optional<ULONG> saved;
        ULONG byDevice;
        bool activeRefused;
        ULONG category;
        USHORT endsOn;
    } const cases[] = {
        {"saved headphones, device on line", {kSpeaker, kHeadphones, kLine}, kLine, 2, 0, false, 2, kHeadphones},
        {"the device decides", {kSpeaker, kHeadphones, kLine}, kLine, 2, 1, false, 6, kLine},
        {"nothing saved", {kSpeaker, kHeadphones}, kHeadphones, std::nullopt, 0, false, 1, kSpeaker},
        {"saved line, not listed: the active type", {kSpeaker, kHeadphones}, kHeadphones, 6, 0, false, 2, kHeadphones},
        {"saved 50: the active type", {kSpeaker, kHeadphones}, kHeadphones, 50, 0, false, 2, kHeadphones},
        {"saved 50, active unknown: the first type", {kSpeaker, kHeadphones}, kHeadphones, 50, 0, true, 1, kSpeaker},
        {"the device decides on a type it does not list", {kSpeaker, kHeadphones}, kLine, std::nullopt, 1, false, 1,
         kSpeaker},
        {"one type: a saved value never overrides it", {kSpeaker}, kSpeaker, 2, 0, false, 1, kSpeaker},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        host::registry::DeleteKeyTree(SettingsKey());
        if (c.saved) {
            Save(u"UACUnit03", *c.saved);
        }
        Save(u"INITOTTYPEBYSEL", c.byDevice);
        usbsim::TerminalCell &out = Model().Terminal(3);
        out.types = c.types;
        out.activeType = c.active;
        Model().ClearFaults();
        if (c.activeRefused) {
            Model().AddControlFault(kActiveType, ControlFault::Stalled(), 1);
        }
        CUac1OutputTerminal *unit = BuildOutput();
        EXPECT_EQ(Category(unit), c.category);
        EXPECT_EQ(Model().Terminal(3).activeType, c.endsOn);
        // The correction is not written back.
        EXPECT_EQ(SavedCategory(), c.saved);
        unit->Release();
    }
}

TEST_F(Uac1TerminalTest, TheCategoryFollowsTheDevicesActiveTypeWhenItIsListed)
{
    CUac1OutputTerminal *unit = BuildOutput();
    IOutputType *node = OutputTypeNode(unit);
    ASSERT_NE(node, nullptr);

    struct Step {
        const char *name;
        USHORT active;
        ULONG category;
        std::optional<ULONG> saved;
        ULONG reinstalls;
    } const steps[] = {
        {"the device switched to headphones", kHeadphones, 2, 2, 1},
        {"the same type again", kHeadphones, 2, 2, 1},
        {"a type the terminal does not list", kLine, 2, 2, 1},
        {"back to speakers", kSpeaker, 1, 1, 2},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.name);
        Model().SetActiveType(3, s.active, false);
        Controller().ClearLog();
        ULONG id = 0;
        EXPECT_EQ(unit->OnControlChange(0, 0, &id), STATUS_SUCCESS);
        EXPECT_EQ(Category(unit), s.category);
        EXPECT_EQ(SavedCategory(), s.saved);
        ULONG current = 99;
        EXPECT_EQ(node->GetCurrent(&current), STATUS_SUCCESS);
        EXPECT_EQ(current, s.category);
        EXPECT_EQ(m_nodes->reinstalls, s.reinstalls);
        // Following the device never switches it.
        for (const Request &r : Requests()) {
            EXPECT_TRUE(r.in) << r;
        }
    }
    unit->Release();
}

TEST_F(Uac1TerminalTest, TheJacksOfATypeNotActiveFollowSetJackConnect)
{
    CUac1OutputTerminal *unit = BuildOutput();
    Model().Terminal(3).connected[kHeadphones] = 0x0;
    struct Case {
        std::optional<ULONG> setJackConnect;
        ULONG connected;
    } const cases[] = {{std::nullopt, 0}, {1, 1}, {0, 0}};
    for (const Case &c : cases) {
        host::registry::DeleteKeyTree(SettingsKey());
        if (c.setJackConnect) {
            Save(u"SetJackConnect", *c.setJackConnect);
        }
        Controller().ClearLog();
        std::vector<JackDescriptionRecord> jacks = Jacks(unit, 1, STATUS_SUCCESS);
        ASSERT_EQ(jacks.size(), 1u);
        EXPECT_EQ(jacks[0].IsConnected, c.connected);
        EXPECT_TRUE(Requests().empty());
    }
    unit->Release();
}

TEST_F(Uac1TerminalTest, ATypeTheDeviceRefusesChangesNothing)
{
    CUac1OutputTerminal *unit = BuildOutput();
    IOutputType *node = OutputTypeNode(unit);
    ASSERT_NE(node, nullptr);
    Model().AddControlFault(kSelectType, ControlFault::Stalled());

    EXPECT_EQ(unit->SelectCategory(TerminalCategoryHeadphones), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(node->SetValue(TerminalCategoryHeadphones), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Category(unit), ULONG(TerminalCategorySpeaker));
    ULONG current = 99;
    EXPECT_EQ(node->GetCurrent(&current), STATUS_SUCCESS);
    EXPECT_EQ(current, ULONG(TerminalCategorySpeaker));
    EXPECT_EQ(SavedCategory(), std::nullopt);
    EXPECT_EQ(Model().Terminal(3).activeType, kSpeaker);
    EXPECT_EQ(m_nodes->reinstalls, 0u);

    // Accepted, the switch is kept and saved.
    Model().ClearFaults();
    EXPECT_EQ(node->SetValue(TerminalCategoryHeadphones), STATUS_SUCCESS);
    EXPECT_EQ(Category(unit), ULONG(TerminalCategoryHeadphones));
    EXPECT_EQ(SavedCategory(), ULONG(TerminalCategoryHeadphones));
    EXPECT_EQ(Model().Terminal(3).activeType, kHeadphones);
    EXPECT_EQ(m_nodes->reinstalls, 1u);
    // A category the terminal does not offer is never sent.
    Controller().ClearLog();
    EXPECT_EQ(unit->SelectCategory(TerminalCategoryLine), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(Requests().empty());
    unit->Release();
}

TEST_F(Uac1TerminalTest, ReplyCountsNeverReachPastTheBytesThatCame)
{
    struct Case {
        const char *name;
        ControlMatch match;
        ControlFault fault;
        NTSTATUS status;
        size_t requests;     // how far the build went
    } const cases[] = {
        {"six types", kTypeList, ControlFault::Replaced({6, 0}), STATUS_INSUFFICIENT_RESOURCES, 2},
        {"0xFFFF types", kTypeList, ControlFault::Replaced({0xFF, 0xFF}), STATUS_INSUFFICIENT_RESOURCES, 2},
        {"a short type list", kTypeList, ControlFault::Replaced({2, 0}), STATUS_DEVICE_PROTOCOL_ERROR, 3},
        {"a short jack list", kJackList, ControlFault::Replaced({4, 1, 0, 0, 0, 0x10, 0x40, 1, 1}),
         STATUS_DEVICE_PROTOCOL_ERROR, 6},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Model().ClearFaults();
        Model().SetActiveType(3, kHeadphones, false);
        // The first answer is replaced; every later one is cut to the replacement's length.
        Model().AddControlFault(c.match, c.fault, 1);
        Model().AddControlFault(c.match, ControlFault::Short(c.fault.reply.size()));
        Controller().ClearLog();
        uint64_t blocks = LiveBlocks("UA10");
        CUac1OutputTerminal *unit = BuildOutput(c.status);
        EXPECT_EQ(Requests().size(), c.requests);
        EXPECT_EQ(Model().Terminal(3).activeType, c.requests > 3 ? kSpeaker : kHeadphones);
        unit->Release();
        EXPECT_EQ(LiveBlocks("UA10"), blocks);
    }

    // A jack-list header that does not come leaves the type without jacks.
    Model().ClearFaults();
    Model().Terminal(3).types = {kSpeaker};
    Model().AddControlFault(kJackList, ControlFault::Short(3), 1);
    CUac1OutputTerminal *unit = BuildOutput();
    ULONG jacks = 99;
    EXPECT_EQ(unit->GetJackCount(&jacks, 0), STATUS_SUCCESS);
    EXPECT_EQ(jacks, 0u);
    unit->Release();
}

} // namespace
} // namespace unit_test
