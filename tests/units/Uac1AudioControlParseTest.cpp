//
// The class 1.0 AudioControl parse: descriptors into units, the units' nodes into one signal
// graph, and every malformed or unserved description refused with a clear status.
//
#include "UnitFixture.h"

#include "config/BuildConfig.h"
#include "usb/units/Uac1OutputTerminal.h"

#include <usbaudio.h>

#include <functional>
#include <map>
#include <set>

namespace unit_test {
namespace {

// The vendor id for which the parse rewrites a terminal type and, for one product, requires two
// output terminals.
constexpr USHORT kMaker = BuildConfig::MakerVendorId;

//
// A class 1.0 function that skips identification: the test hands it descriptors of its own.
//
class CParseFunction : public CUsbAudioFunction {
public:
    // PrepareDevice succeeds without doing anything, so ParseAudioControl runs on whatever bytes
    // the test passes. UnitCount reads 0 when no unit list exists.
    CParseFunction(PUNKNOWN outer, USHORT vendor, USHORT product) : CUsbAudioFunction(outer, vendor, product) {}
    STDMETHODIMP_(NTSTATUS) PrepareDevice() override { return STATUS_SUCCESS; }
    ULONG UnitCount() const { return m_UnitList ? ULONG(m_UnitList->GetCount()) : 0; }
};

// Builds a standard 9-byte interface descriptor of class audio, subclass 1 (AudioControl), then
// the class-specific header, then the given descriptors in order. Index 6 is the subclass byte.
std::vector<UCHAR> Interface(std::vector<std::vector<UCHAR>> descriptors)
{
    std::vector<UCHAR> bytes{9, USB_INTERFACE_DESCRIPTOR_TYPE, 0, 0, 0, USB_DEVICE_CLASS_AUDIO, 1, 0, 0};
    std::vector<UCHAR> header = Descriptor(USB_AUDIO_AC_HEADER, {0x00, 0x01, 0xFF, 0x7F, 0});
    bytes.insert(bytes.end(), header.begin(), header.end());
    for (const auto &d : descriptors) {
        bytes.insert(bytes.end(), d.begin(), d.end());
    }
    return bytes;
}

// A 7-byte standard endpoint descriptor: interrupt (0x03) on IN address 0x83.
const std::vector<UCHAR> kStatusEndpoint{7, USB_ENDPOINT_DESCRIPTOR_TYPE, 0x83, 0x03, 2, 0, 16};
// Subtype 0x07 is the class 1.0 processing unit, which the parse refuses when it reaches one.
const std::vector<UCHAR> kProcessingUnit = Descriptor(0x07, {7, 0x01, 0x00, 1, 2, 2, 0x03, 0x00, 0, 1, 0, 0});

//
// Whether following sources from some entity leads back to it: the test's own walk.
//
bool HasCycle(const std::map<ULONG, std::vector<ULONG>> &graph)
{
    // Three-mark depth-first search. 0 is unvisited (the map's default), 1 is on the current path
    // and 2 is finished. Meeting a 1 again means a cycle. For example, with {2: [5], 5: [2]},
    // visiting 2 marks it 1 and visits 5, whose source 2 is still 1, so a cycle is reported.
    // Sources missing from the map are skipped, so graph.at is only called on known ids.
    std::map<ULONG, int> marks;
    std::function<bool(ULONG)> visit = [&](ULONG id) {
        if (marks[id] == 1) {
            return true;
        }
        if (marks[id] == 2) {
            return false;
        }
        marks[id] = 1;
        for (ULONG source : graph.at(id)) {
            if (graph.count(source) && visit(source)) {
                return true;
            }
        }
        marks[id] = 2;
        return false;
    };
    for (const auto &entry : graph) {
        if (visit(entry.first)) {
            return true;
        }
    }
    return false;
}

// The unit with the descriptor id, or null.
CUacUnit *Unit(CUsbAudioFunction &function, ULONG id)
{
    ITopoEntity *unit = nullptr;
    if (!NT_SUCCESS(function.FindEntityById(id, &unit))) {
        return nullptr;
    }
    return static_cast<CUacUnit *>(static_cast<CTopoEntity *>(unit));
}

// Returns ~0u when the unit is missing or gives no node id, after recording the failure.
ULONG OutputNode(CUsbAudioFunction &function, ULONG id)
{
    ULONG node = ~0u;
    CUacUnit *unit = Unit(function, id);
    EXPECT_NE(unit, nullptr) << "unit " << id;
    if (unit) {
        EXPECT_EQ(unit->GetOutputNodeId(&node), STATUS_SUCCESS);
    }
    return node;
}

// Only the first node's sources are compared. An empty vector comes back when the unit is missing.
std::vector<ULONG> FirstNodeSources(CUsbAudioFunction &function, ULONG id)
{
    CUacUnit *unit = Unit(function, id);
    EXPECT_NE(unit, nullptr) << "unit " << id;
    return unit ? Nodes(unit).at(0).sources : std::vector<ULONG>{};
}

// Every source names an entity of the function, and no source path comes back.
void ExpectSaneGraph(IAudioFunction *function)
{
    // Keyed by entity id, so a repeated id keeps the last entity's sources.
    std::map<ULONG, std::vector<ULONG>> graph;
    for (ULONG i = 0; i < function->GetEntityCount(); i++) {
        ITopoEntity *entity = nullptr;
        ASSERT_EQ(function->GetEntity(i, &entity), STATUS_SUCCESS);
        graph[entity->GetId()] = View(entity).sources;
    }
    for (const auto &entry : graph) {
        for (ULONG source : entry.second) {
            EXPECT_TRUE(graph.count(source)) << "node " << entry.first << " names " << source;
        }
    }
    EXPECT_FALSE(HasCycle(graph));
}

//
// The device plugged and configured as the adapter's start leaves it, and functions of the
// test's own that parse descriptors the test hands them.
//
class Uac1ParseTest : public UsbDeviceTest {
protected:
    void SetUp() override
    {
        UsbDeviceTest::SetUp();
        Start(usbsim::fixtures::Uac1Headset());
    }
    void TearDown() override
    {
        ReleaseParser();
        UsbDeviceTest::TearDown();
    }

    // Plugs the device and runs the configuration parse, whose verdict does not matter here.
    void Start(const usbsim::Fixture &fixture)
    {
        // Replugs the fixture with a fresh instance id and inits the device, releasing any earlier
        // parser first. The device Init is an ASSERT, so a failure ends the calling test there.
        ReleaseParser();
        Unplug();
        Plug(fixture);
        host::io::DeviceDescription description;
        description.deviceId = u"USB\\VID_0D8C&PID_1001";
        description.instanceId = u"7&PARSE&0&" + std::u16string(1, char16_t(u'A' + m_plugs++ % 26));
        description.hardwareIds = {description.deviceId};
        host::io::RegisterPhysicalDevice(FunctionalDevice(), description);
        Device().SetPresent(FALSE);
        Device().runUsbStart = true;
        ASSERT_EQ(Device().Init(nullptr, FunctionalDevice(), LowerDevice(), LowerDevice()), STATUS_SUCCESS);
        Device().ParseConfiguration();
    }

    // A fresh function of the vendor and product on the plugged device.
    CParseFunction &Parser(USHORT vendor = kMaker, USHORT product = 0x1001)
    {
        // Only one parser lives at a time. m_parser stays valid until the next Parser,
        // ReleaseParser or TearDown, so tests read the units of the latest parse.
        ReleaseParser();
        m_parser = new (NonPagedPoolNx, kUnitTag) CParseFunction(PUNKNOWN(static_cast<IUsbAudioDevice *>(&Device())),
                                                                 vendor, product);
        EXPECT_NE(m_parser, nullptr);
        m_parserUnknown = PUNKNOWN(static_cast<PNONDELEGATINGUNKNOWN>(m_parser));
        m_parserUnknown->AddRef();
        EXPECT_EQ(m_parser->Init(nullptr, FunctionalDevice(), LowerDevice(), LowerDevice()), STATUS_SUCCESS);
        return *m_parser;
    }
    NTSTATUS Parse(std::vector<UCHAR> &bytes, USHORT vendor = kMaker, USHORT product = 0x1001)
    {
        // Each parse gets a fresh function, so units from an earlier case never add to the count.
        return Parser(vendor, product).ParseAudioControl(PUSB_INTERFACE_DESCRIPTOR(bytes.data()), ULONG(bytes.size()));
    }
    void ReleaseParser()
    {
        if (m_parserUnknown) {
            m_parserUnknown->Release();
        }
        m_parserUnknown = nullptr;
        m_parser = nullptr;
    }

    CParseFunction *m_parser = nullptr;
    PUNKNOWN m_parserUnknown = nullptr;
    int m_plugs = 0;
};

TEST_F(Uac1ParseTest, TheWalkRefusesWhatItCannotReadOrDoesNotServe)
{
    struct Case {
        const char *name;
        std::vector<std::vector<UCHAR>> descriptors;
        NTSTATUS status;
        ULONG units;
    } const cases[] = {
        {"a header only", {}, STATUS_SUCCESS, 0},
        {"bLength 1", {InputTerminal(1, 0x0101), {1}}, STATUS_UNSUCCESSFUL, 1},
        {"bLength 2", {InputTerminal(1, 0x0101), {2, USB_AUDIO_CS_INTERFACE}}, STATUS_UNSUCCESSFUL, 1},
        {"bLength 0", {{0, USB_AUDIO_CS_INTERFACE, USB_AUDIO_AC_INPUT_TERMINAL}, InputTerminal(1, 0x0101)},
         STATUS_UNSUCCESSFUL, 0},
        {"past the end", {InputTerminal(1, 0x0101), {40, USB_AUDIO_CS_INTERFACE, USB_AUDIO_AC_INPUT_TERMINAL, 4}},
         STATUS_UNSUCCESSFUL, 1},
        {"a processing unit after terminals", {InputTerminal(1, 0x0101), OutputTerminal(3, 0x0302, 1), kProcessingUnit},
         STATUS_UNSUCCESSFUL, 2},
        {"the walk ends at the status endpoint", {InputTerminal(1, 0x0101), kStatusEndpoint, kProcessingUnit, {0}},
         STATUS_SUCCESS, 1},
        {"input terminal of 5 bytes", {Descriptor(USB_AUDIO_AC_INPUT_TERMINAL, {1, 0x01})}, STATUS_INVALID_PARAMETER, 0},
        {"input terminal of 6 bytes", {Descriptor(USB_AUDIO_AC_INPUT_TERMINAL, {1, 0x01, 0x01})}, STATUS_SUCCESS, 1},
        {"output terminal of 7 bytes", {Descriptor(USB_AUDIO_AC_OUTPUT_TERMINAL, {3, 0x02, 0x03, 0})},
         STATUS_INVALID_PARAMETER, 0},
        {"output terminal of 8 bytes", {Descriptor(USB_AUDIO_AC_OUTPUT_TERMINAL, {3, 0x02, 0x03, 0, 1})}, STATUS_SUCCESS,
         1},
        {"feature unit of 6 bytes", {Descriptor(USB_AUDIO_AC_FEATURE_UNIT, {2, 1, 1})}, STATUS_INVALID_PARAMETER, 0},
        {"selector short of its sources", {Descriptor(USB_AUDIO_AC_SELECTOR_UNIT, {9, 3, 1, 2})},
         STATUS_INVALID_PARAMETER, 0},
        {"mixer short of its sources", {Descriptor(USB_AUDIO_AC_MIXER_UNIT, {8, 2, 1})}, STATUS_INVALID_PARAMETER, 0},
    };
    // Compares both the status and how many units were kept.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<UCHAR> bytes = Interface(c.descriptors);
        EXPECT_EQ(Parse(bytes), c.status);
        EXPECT_EQ(m_parser->UnitCount(), c.units);
    }

    std::vector<UCHAR> bytes = Interface({});
    bytes[6] = 2;   // an AudioStreaming interface
    EXPECT_EQ(Parse(bytes), STATUS_INVALID_PARAMETER);
    // A length of 8 is shorter than the 9-byte interface descriptor and is refused before any
    // class descriptor is read.
    EXPECT_EQ(Parser().ParseAudioControl(PUSB_INTERFACE_DESCRIPTOR(bytes.data()), 8), STATUS_INVALID_PARAMETER);
}

TEST_F(Uac1ParseTest, LinksNameRealNodesWhereverTheSourcesAreDeclared)
{
    // Declared from the output back to the input: linking waits for the whole walk.
    std::vector<UCHAR> bytes = Interface({OutputTerminal(3, 0x0302, 2), FeatureUnit(2, 1), InputTerminal(1, 0x0101)});
    ASSERT_EQ(Parse(bytes), STATUS_SUCCESS);
    EXPECT_EQ(FirstNodeSources(*m_parser, 3), std::vector<ULONG>{OutputNode(*m_parser, 2)});
    EXPECT_EQ(FirstNodeSources(*m_parser, 2), std::vector<ULONG>{OutputNode(*m_parser, 1)});
    ExpectSaneGraph(m_parser);

    // A source that names no unit leaves its unit unlinked; the rest links.
    bytes = Interface({InputTerminal(1, 0x0101), FeatureUnit(2, 9), OutputTerminal(3, 0x0302, 2)});
    ASSERT_EQ(Parse(bytes), STATUS_SUCCESS);
    // Source 9 names no unit, so unit 2 keeps a source of 0 while unit 3 still links to unit 2.
    EXPECT_EQ(FirstNodeSources(*m_parser, 2), std::vector<ULONG>{0});
    EXPECT_EQ(FirstNodeSources(*m_parser, 3), std::vector<ULONG>{OutputNode(*m_parser, 2)});
    ExpectSaneGraph(m_parser);

    // Nine sources are linked; ten leave the unit with the placeholders it was built with.
    bytes = Interface({InputTerminal(4, 0x0201), InputTerminal(1, 0x0101), SelectorUnit(7, std::vector<UCHAR>(9, 1))});
    ASSERT_EQ(Parse(bytes), STATUS_SUCCESS);
    // All nine sources are linked to unit 1's output node.
    EXPECT_EQ(FirstNodeSources(*m_parser, 7), std::vector<ULONG>(9, OutputNode(*m_parser, 1)));
    bytes = Interface({InputTerminal(4, 0x0201), InputTerminal(1, 0x0101), SelectorUnit(7, std::vector<UCHAR>(10, 1))});
    ASSERT_EQ(Parse(bytes), STATUS_SUCCESS);
    EXPECT_EQ(OutputNode(*m_parser, 1), 1u);
    // With ten sources, every placeholder stays 0.
    EXPECT_EQ(FirstNodeSources(*m_parser, 7), std::vector<ULONG>(10, 0));

    // The last of two units with one id is the one linked to.
    bytes = Interface({InputTerminal(1, 0x0101), InputTerminal(1, 0x0101), OutputTerminal(3, 0x0302, 1)});
    ASSERT_EQ(Parse(bytes), STATUS_SUCCESS);
    EXPECT_EQ(FirstNodeSources(*m_parser, 3), std::vector<ULONG>{OutputNode(*m_parser, 1)});
    EXPECT_EQ(OutputNode(*m_parser, 1), 1u);
}

TEST_F(Uac1ParseTest, ACyclicGraphIsRefused)
{
    // Only the first three cases contain a loop. The last is a diamond: unit 2 feeds mixer 8 and
    // selector 5, and 8 feeds 5 too. A unit reached along two paths is accepted.
    struct Case {
        const char *name;
        std::vector<std::vector<UCHAR>> descriptors;
        NTSTATUS status;
    } const cases[] = {
        {"two units feeding each other", {FeatureUnit(2, 5), SelectorUnit(5, {2})}, STATUS_UNSUCCESSFUL},
        {"a unit that names itself", {InputTerminal(1, 0x0101), FeatureUnit(2, 2)}, STATUS_UNSUCCESSFUL},
        {"a loop behind a terminal", {InputTerminal(1, 0x0101), SelectorUnit(5, {1, 2}), FeatureUnit(2, 5),
                                      OutputTerminal(3, 0x0302, 2)}, STATUS_UNSUCCESSFUL},
        {"one unit reached along two paths", {InputTerminal(1, 0x0101), FeatureUnit(2, 1), MixerUnit(8, {1, 2}),
                                              SelectorUnit(5, {2, 8}), OutputTerminal(3, 0x0302, 5)}, STATUS_SUCCESS},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<UCHAR> bytes = Interface(c.descriptors);
        EXPECT_EQ(Parse(bytes), c.status);
    }
}

// The rewrite is made in the caller's bytes, in place. Only the maker's output terminal 3 of type
// 0x0301 becomes 0x0302; a different vendor, terminal id or type is left alone.
TEST_F(Uac1ParseTest, TheTypeRewriteTouchesOnlyTheListedVendorsTerminal)
{
    struct Case {
        const char *name;
        USHORT vendor;
        UCHAR terminal;
        USHORT type;
        USHORT stored;
    } const cases[] = {
        {"the maker's terminal 3", kMaker, 3, 0x0301, 0x0302},
        {"another vendor", 0x1234, 3, 0x0301, 0x0301},
        {"another terminal", kMaker, 4, 0x0301, 0x0301},
        {"another type", kMaker, 3, 0x0304, 0x0304},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<UCHAR> bytes = Interface({InputTerminal(1, 0x0101), OutputTerminal(c.terminal, c.type, 1)});
        ASSERT_EQ(Parse(bytes, c.vendor), STATUS_SUCCESS);
        // The 9-byte output terminal is last. Its wTerminalType sits at offsets 4 and 5, after
        // bLength, bDescriptorType, bDescriptorSubtype and bTerminalID.
        size_t at = bytes.size() - 9;
        EXPECT_EQ(USHORT(bytes[at + 4] | bytes[at + 5] << 8), c.stored);
    }

    // A terminal too short to be built is not rewritten either.
    std::vector<UCHAR> bytes = Interface({Descriptor(USB_AUDIO_AC_OUTPUT_TERMINAL, {3, 0x01, 0x03, 0})});
    // This terminal is 7 bytes. Its type bytes are the third and second from the end, and they
    // still read 0x01, 0x03.
    EXPECT_EQ(Parse(bytes), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(bytes[bytes.size() - 3], 0x01);
    EXPECT_EQ(bytes[bytes.size() - 2], 0x03);
}

TEST_F(Uac1ParseTest, TheListedProductNeedsBothOutputTerminals)
{
    // For this product the parse requires output terminals 3 and 13. Terminal 13 declared as an
    // input terminal does not count, and other products need neither.
    const USHORT product = BuildConfig::ProductRequiredTerminals;
    struct Case {
        const char *name;
        std::vector<std::vector<UCHAR>> descriptors;
        USHORT product;
        NTSTATUS status;
    } const cases[] = {
        {"both present", {InputTerminal(1, 0x0101), OutputTerminal(3, 0x0302, 1), OutputTerminal(13, 0x0605, 1)},
         product, STATUS_SUCCESS},
        {"13 missing", {InputTerminal(1, 0x0101), OutputTerminal(3, 0x0302, 1)}, product, STATUS_UNSUCCESSFUL},
        {"13 an input terminal", {InputTerminal(13, 0x0101), OutputTerminal(3, 0x0302, 13)}, product,
         STATUS_UNSUCCESSFUL},
        {"13 missing on another product", {InputTerminal(1, 0x0101), OutputTerminal(3, 0x0302, 1)}, 0x1001,
         STATUS_SUCCESS},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<UCHAR> bytes = Interface(c.descriptors);
        EXPECT_EQ(Parse(bytes, kMaker, c.product), c.status);
    }
}

class Uac1ParseMixSelTest : public UnitTest {
protected:
    // ParsesAudioControl makes the fixture's own device start run the AudioControl parse, so
    // Function() already holds the built graph.
    usbsim::Fixture DeviceUnderTest() override { return usbsim::fixtures::Uac1MixSel71(); }
    bool ParsesAudioControl() override { return true; }
};

TEST_F(Uac1ParseMixSelTest, TheDeviceStartBuildsTheSignalGraph)
{
    // The fixture's start parsed the AudioControl interface.
    CUsbAudioFunction &function = Function();
    // Unit 9's first node takes the output nodes of 5, 7 and 8, in that order. Unit 8 in turn
    // takes 5 and 7.
    EXPECT_EQ(FirstNodeSources(function, 9),
              (std::vector<ULONG>{OutputNode(function, 5), OutputNode(function, 7), OutputNode(function, 8)}));
    EXPECT_EQ(FirstNodeSources(function, 8), (std::vector<ULONG>{OutputNode(function, 5), OutputNode(function, 7)}));
    ExpectSaneGraph(&function);

    // The maker's output terminal 3 became headphones in the stored descriptor, and reports it.
    PUSB_CONFIGURATION_DESCRIPTOR configuration = Device().GetConfigurationDescriptor();
    const UCHAR *bytes = reinterpret_cast<const UCHAR *>(configuration);
    bool found = false;
    // Walks the stored configuration. It stops at wTotalLength or at a bLength below 2, so a zero
    // length cannot loop forever. at + 6 keeps the read of bytes[at + 5] inside the walk.
    for (ULONG at = 0; at + 6 <= configuration->wTotalLength && bytes[at] >= 2; at += bytes[at]) {
        if (bytes[at + 1] == USB_AUDIO_CS_INTERFACE && bytes[at + 2] == USB_AUDIO_AC_OUTPUT_TERMINAL && bytes[at + 3] == 3) {
            EXPECT_EQ(USHORT(bytes[at + 4] | bytes[at + 5] << 8), USB_AUDIO_TERMINAL_HEADPHONES);
            found = true;
        }
    }
    EXPECT_TRUE(found);
    ITerminal *terminal = nullptr;
    ASSERT_EQ(Unit(function, 3)->QueryInterface(IID_ITerminal, (PVOID *)&terminal), STATUS_SUCCESS);
    ULONG category = 0;
    EXPECT_EQ(terminal->GetCategory(&category), STATUS_SUCCESS);
    EXPECT_EQ(category, 2u);
    terminal->Release();
}

//
// Every hand-made class 1.0 fixture and the class 1.0 AudioControl interface of every real one:
// a sane graph or a clear refusal.
//
TEST_F(Uac1ParseTest, EveryFixtureGivesASaneGraphOrAClearRefusal)
{
    // The hand-made fixtures, every malformed one, and an identified twin of each real device.
    std::vector<usbsim::Fixture> fixtures = {usbsim::fixtures::Uac1Headset(), usbsim::fixtures::Uac1MixSel71(),
                                             usbsim::fixtures::Uac1Minimal(), usbsim::fixtures::FamilyB(),
                                             usbsim::fixtures::FamilyC(), usbsim::fixtures::FamilyD()};
    for (usbsim::Fixture &f : usbsim::fixtures::Malformed()) {
        fixtures.push_back(f);
    }
    for (const std::string &name : usbsim::fixtures::RealFixtureNames()) {
        fixtures.push_back(usbsim::fixtures::IdentifiedTwin(usbsim::fixtures::Real(name)));
    }
    // Fixtures not listed here must parse with success.
    const std::map<std::string, NTSTATUS> refusals = {
        {"uac1-processing-unit", STATUS_UNSUCCESSFUL},
        {"uac1-extension-unit", STATUS_UNSUCCESSFUL},
        {"uac1-volume-without-mute", STATUS_INSUFFICIENT_RESOURCES},
        {"zero-length-descriptor", STATUS_UNSUCCESSFUL},
        {"class-descriptor-overruns", STATUS_UNSUCCESSFUL},
        // The family-A chip's layout with a zero length in the walk, and with a processing unit.
        {"family-a-length-changed", STATUS_UNSUCCESSFUL},
        {"family-a-wrong-subtype", STATUS_UNSUCCESSFUL},
        // Feature units with volume but no mute.
        {"02-razer-kraken-x-headset", STATUS_INSUFFICIENT_RESOURCES},
        {"03-maudio-micro", STATUS_INSUFFICIENT_RESOURCES},
    };
    // Header-only class 1.0 interfaces behind a class 2.0 one.
    const std::set<std::string> empty = {"uac1-header-only", "17-behringer-wing", "20-ssl-2plus"};
    for (const usbsim::Fixture &fixture : fixtures) {
        SCOPED_TRACE(fixture.name);
        Start(fixture);
        const std::vector<uint8_t> &config = fixture.descriptors.configurations[0];
        USHORT vendor = USHORT(fixture.descriptors.device[8] | fixture.descriptors.device[9] << 8);
        USHORT product = USHORT(fixture.descriptors.device[10] | fixture.descriptors.device[11] << 8);
        auto refusal = refusals.find(fixture.name);
        NTSTATUS expected = refusal == refusals.end() ? STATUS_SUCCESS : refusal->second;
        // Each interface descriptor of the first configuration with audio class, subclass 1 and
        // protocol 0 is parsed. The parse is given the rest of the configuration from that point,
        // so it is bounded by the configuration's end. Every such interface of a fixture expects
        // the same status.
        for (size_t at = 0; at + 9 <= config.size() && config[at] >= 2; at += config[at]) {
            if (config[at + 1] != USB_INTERFACE_DESCRIPTOR_TYPE || config[at + 5] != USB_DEVICE_CLASS_AUDIO ||
                config[at + 6] != 1 || config[at + 7] != 0) {
                continue;
            }
            std::vector<UCHAR> bytes(config.begin() + at, config.end());
            NTSTATUS status = Parse(bytes, vendor, product);
            EXPECT_EQ(status, expected) << "interface at " << at;
            if (NT_SUCCESS(status)) {
                ExpectSaneGraph(m_parser);
                // No units are built exactly when the fixture is in the header-only set.
                EXPECT_EQ(m_parser->UnitCount() == 0, empty.count(fixture.name) != 0);
            }
        }
    }
}

} // namespace
} // namespace unit_test
