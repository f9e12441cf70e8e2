//
// The class 2.0 AudioControl parse: the class 2.0 DAC's and the units device's descriptors into
// class 2.0 units linked into one signal graph, and every subtype it does not serve, every
// malformed length and every unit that refuses its descriptor or its device ends the parse with a
// clear status, the units already built going with the function.
//
#include "UnitFixture.h"

#include "model/IBoolControl.h"
#include "model/ILevelControl.h"
#include "usb/function/Uac2AudioFunction.h"

#include <usbaudio.h>

#include <functional>
#include <map>
#include <sstream>

namespace unit_test {
namespace {

namespace fx = usbsim::fixtures;

//
// The class 2.0 function with nothing done at Init: the test hands it the AudioControl interface.
//
class CUac2ParseFunction : public CUac2AudioFunction {
public:
    using CUac2AudioFunction::CUac2AudioFunction;
    STDMETHODIMP_(NTSTATUS) PrepareDevice() override { return STATUS_SUCCESS; }
};

// One node as "id kind/channels<-sources"; channels only for controls.
std::string Describe(ITopoEntity *node)
{
    std::ostringstream out;
    out << node->GetId() << " k" << node->GetKind();
    IBoolControl *onOff = nullptr;
    ILevelControl *level = nullptr;
    ULONG channels = 0;
    if (NT_SUCCESS(node->QueryInterface(IID_IBoolControl, (PVOID *)&onOff))) {
        onOff->GetChannelCount(&channels);
        onOff->Release();
        out << "/" << channels;
    } else if (NT_SUCCESS(node->QueryInterface(IID_ILevelControl, (PVOID *)&level))) {
        level->GetChannelCount(&channels);
        level->Release();
        out << "/" << channels;
    }
    const NodeView view = View(node);
    if (!view.sources.empty()) {
        out << "<-";
        for (size_t i = 0; i < view.sources.size(); i++) {
            out << (i ? "," : "") << view.sources[i];
        }
    }
    return out.str();
}

// Each unit of the function as "id/subtype: node; node; ...", in the parse's order.
std::vector<std::string> Graph(CUsbAudioFunction &function)
{
    std::vector<std::string> units;
    for (ULONG i = 0; i < function.GetUnitCount(); i++) {
        ITopoEntity *entity = nullptr;
        EXPECT_EQ(function.GetUnit(i, &entity), STATUS_SUCCESS);
        auto *unit = static_cast<CUacUnit *>(static_cast<CTopoEntity *>(entity));
        std::ostringstream out;
        out << unit->GetId() << "/" << unit->GetKind() << ":";
        ULONG count = 0;
        unit->GetNodeCount(&count);
        for (ULONG n = 0; n < count; n++) {
            ITopoEntity *node = nullptr;
            EXPECT_EQ(unit->GetNode(n, &node), STATUS_SUCCESS);
            out << (n ? "; " : " ") << Describe(node);
        }
        units.push_back(out.str());
    }
    return units;
}

// Every node's sources name entities of the function.
void ExpectSourcesNameNodes(IAudioFunction *function)
{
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
}

using Bytes = std::vector<UCHAR>;

// The offset of the class-specific descriptor of the subtype and id (byte 3) in an interface's
// bytes.
size_t Find(const Bytes &bytes, UCHAR subtype, UCHAR id)
{
    for (size_t at = 0; at + 4 <= bytes.size() && bytes[at] != 0; at += bytes[at]) {
        if (bytes[at + 1] == USB_AUDIO_CS_INTERFACE && bytes[at + 2] == subtype && bytes[at + 3] == id) {
            return at;
        }
    }
    ADD_FAILURE() << "no descriptor " << int(subtype) << "/" << int(id);
    return 0;
}

// The descriptor at `at` replaced by `with` (bLength set from its size unless given).
Bytes Replace(Bytes bytes, size_t at, Bytes with)
{
    size_t length = bytes[at];
    bytes.erase(bytes.begin() + at, bytes.begin() + at + length);
    bytes.insert(bytes.begin() + at, with.begin(), with.end());
    return bytes;
}

Bytes Insert(Bytes bytes, size_t at, Bytes with)
{
    bytes.insert(bytes.begin() + at, with.begin(), with.end());
    return bytes;
}

class Uac2ParseTest : public UsbDeviceTest {
protected:
    void TearDown() override
    {
        ReleaseParser();
        UsbDeviceTest::TearDown();
    }

    // Plugs the device and runs the configuration parse, whose function is not used here.
    void Start(const usbsim::Fixture &fixture)
    {
        ReleaseParser();
        Unplug();
        Plug(fixture);
        host::io::DeviceDescription description;
        description.deviceId = u"USB\\VID_0D8C&PID_2001";
        description.instanceId = u"7&UAC2PARSE&0&" + std::u16string(1, char16_t(u'A' + m_plugs++ % 26));
        description.hardwareIds = {description.deviceId};
        host::io::RegisterPhysicalDevice(FunctionalDevice(), description);
        Device().SetPresent(FALSE);
        Device().runUsbStart = true;
        ASSERT_EQ(Device().Init(nullptr, FunctionalDevice(), LowerDevice(), LowerDevice()), STATUS_SUCCESS);
        ASSERT_EQ(Device().ParseConfiguration(), STATUS_SUCCESS);
    }

    // The plugged device's class 2.0 AudioControl interface and every byte after it in its
    // configuration; none: empty.
    Bytes ControlInterface()
    {
        const std::vector<uint8_t> &config = Model().Descriptors().configurations[0];
        Bytes bytes;
        for (size_t at = 0; at + 9 <= config.size() && config[at] >= 2; at += config[at]) {
            if (config[at + 1] == USB_INTERFACE_DESCRIPTOR_TYPE && config[at + 5] == USB_DEVICE_CLASS_AUDIO &&
                config[at + 6] == 1 && config[at + 7] == 0x20) {
                bytes.assign(config.begin() + long(at), config.end());
                break;
            }
        }
        return bytes;
    }

    // A fresh class 2.0 function on the plugged device, initialised; its parse of `bytes`.
    NTSTATUS Parse(Bytes bytes)
    {
        ReleaseParser();
        m_bytes = std::move(bytes);
        auto *parser = new (NonPagedPoolNx, kUnitTag)
            CUac2ParseFunction(PUNKNOWN(static_cast<IUsbAudioDevice *>(&Device())), 0x0D8C, 0x2001);
        EXPECT_NE(parser, nullptr);
        m_parser = parser;
        m_parserUnknown = PUNKNOWN(static_cast<PNONDELEGATINGUNKNOWN>(parser));
        m_parserUnknown->AddRef();
        EXPECT_EQ(parser->Init(nullptr, FunctionalDevice(), LowerDevice(), LowerDevice()), STATUS_SUCCESS);
        return parser->ParseAudioControl(PUSB_INTERFACE_DESCRIPTOR(m_bytes.data()), ULONG(m_bytes.size()));
    }

    void ReleaseParser()
    {
        if (m_parserUnknown) {
            m_parserUnknown->Release();
        }
        m_parserUnknown = nullptr;
        m_parser = nullptr;
    }

    CUacUnit *Unit(ULONG id)
    {
        ITopoEntity *unit = nullptr;
        if (!m_parser || !NT_SUCCESS(m_parser->FindEntityById(id, &unit))) {
            return nullptr;
        }
        return static_cast<CUacUnit *>(static_cast<CTopoEntity *>(unit));
    }
    ULONG OutputNode(ULONG id)
    {
        ULONG node = ~0u;
        CUacUnit *unit = Unit(id);
        EXPECT_NE(unit, nullptr) << "unit " << id;
        if (unit) {
            EXPECT_EQ(unit->GetOutputNodeId(&node), STATUS_SUCCESS);
        }
        return node;
    }
    std::vector<ULONG> FirstNodeSources(ULONG id)
    {
        CUacUnit *unit = Unit(id);
        EXPECT_NE(unit, nullptr) << "unit " << id;
        return unit ? Nodes(unit).at(0).sources : std::vector<ULONG>{};
    }

    CUsbAudioFunction *m_parser = nullptr;
    PUNKNOWN m_parserUnknown = nullptr;
    Bytes m_bytes;
    int m_plugs = 0;
};

// The DAC's graph: clock 41; the render path input terminal 1, feature unit 2 (mute on the master,
// volume on channels 1 and 2), output terminal 3 with its two terminal nodes and the output type;
// the capture path input terminal 4, feature unit 5 (mute, volume, automatic gain, loudness and
// pad on the master, then the vendor switch and software volume of its vendor block), output
// terminal 6.
const std::vector<std::string> kDacGraph = {
    "41/10: 0 k12",
    "1/2: 1 k0",
    "2/6: 2 k2/1<-1; 3 k3/2<-2",
    "3/3: 4 k1<-3; 5 k1<-4; 6 k13<-4",
    "4/2: 7 k0",
    "5/6: 8 k2/1<-7; 9 k3/1<-8; 10 k6/1<-9; 11 k7/1<-10; 12 k8/1<-11; 13 k18/1<-12; 14 k3/1<-13",
    "6/3: 15 k1<-14",
};

TEST_F(Uac2ParseTest, TheDevicesDescriptorsBecomeLinkedUnits)
{
    Start(fx::Uac2Dac());
    ASSERT_EQ(Parse(ControlInterface()), STATUS_SUCCESS);
    EXPECT_EQ(Graph(*m_parser), kDacGraph);
    ExpectSourcesNameNodes(m_parser);

    // The AudioControl header's total length bounds nothing.
    const Bytes dac = ControlInterface();
    const size_t header = Find(dac, USB_AUDIO_AC_HEADER, 0x00);
    for (USHORT total : {USHORT(0xFFFF), USHORT(9)}) {
        SCOPED_TRACE(total);
        Bytes bytes = dac;
        bytes[header + 6] = UCHAR(total);
        bytes[header + 7] = UCHAR(total >> 8);
        ASSERT_EQ(Parse(bytes), STATUS_SUCCESS);
        EXPECT_EQ(Graph(*m_parser), kDacGraph);
    }

    // The selector takes its inputs in descriptor order; the mixer's and the extension unit's
    // one node each take both of theirs.
    Start(fx::Uac2Units());
    ASSERT_EQ(Parse(ControlInterface()), STATUS_SUCCESS);
    EXPECT_EQ(FirstNodeSources(9),
              (std::vector<ULONG>{OutputNode(4), OutputNode(6), OutputNode(7), OutputNode(8)}));
    for (ULONG id : {7u, 8u}) {
        SCOPED_TRACE(id);
        ASSERT_EQ(Nodes(Unit(id)).size(), 1u);
        EXPECT_EQ(Nodes(Unit(id))[0].kind, 5u);
        EXPECT_EQ(FirstNodeSources(id), (std::vector<ULONG>{OutputNode(4), OutputNode(6)}));
    }
    EXPECT_EQ(FirstNodeSources(10), std::vector<ULONG>{OutputNode(9)});
    ExpectSourcesNameNodes(m_parser);

    Start(fx::Uac2Units(false));
    ASSERT_EQ(Parse(ControlInterface()), STATUS_SUCCESS);
    EXPECT_EQ(FirstNodeSources(10), std::vector<ULONG>{OutputNode(7)});
    ExpectSourcesNameNodes(m_parser);
}

//
// Whole fixtures whose AudioControl interface or device refuses: the status and the units built
// before the refusal, which go with the function.
//
TEST_F(Uac2ParseTest, UnservedSubtypesAndRefusingUnitsEndTheParse)
{
    struct Case {
        std::string fixture;
        NTSTATUS status;
        ULONG units;
    };
    const std::vector<Case> cases = {
        // Behind the DAC's seven units.
        {"uac2-clock-selector", STATUS_UNSUCCESSFUL, 7},
        {"uac2-effect-unit", STATUS_UNSUCCESSFUL, 7},
        {"uac2-processing-unit", STATUS_UNSUCCESSFUL, 7},
        {"uac2-clock-multiplier", STATUS_UNSUCCESSFUL, 7},
        {"uac2-sample-rate-converter", STATUS_UNSUCCESSFUL, 7},
        // The clock source is the first unit.
        {"clock-range-continuous", STATUS_INVALID_PARAMETER, 0},
        {"clock-range-empty", STATUS_UNSUCCESSFUL, 0},
        {"clock-range-31-rates", STATUS_INSUFFICIENT_RESOURCES, 0},
        {"uac2-volume-two-subranges", STATUS_UNSUCCESSFUL, 2},
        {"uac2-jack-list-stalls", STATUS_UNSUCCESSFUL, 3},
        {"uac2-output-terminal-six-types", STATUS_INSUFFICIENT_RESOURCES, 3},
        // The missing clock belongs to the streaming parse.
        {"uac2-terminal-without-clock", STATUS_SUCCESS, 7},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fixture);
        Start(fx::MalformedByName(c.fixture));
        EXPECT_EQ(Parse(ControlInterface()), c.status);
        EXPECT_EQ(m_parser->GetUnitCount(), c.units);
    }
}

//
// The DAC's AudioControl interface changed in one point.
//
TEST_F(Uac2ParseTest, EachChangedDescriptorGivesItsGraphOrItsStatus)
{
    Start(fx::Uac2Dac());
    const Bytes dac = ControlInterface();
    const size_t fu2 = Find(dac, USB_AUDIO_AC_FEATURE_UNIT, 2);
    const size_t it1 = Find(dac, USB_AUDIO_AC_INPUT_TERMINAL, 1);
    const size_t ot3 = Find(dac, USB_AUDIO_AC_OUTPUT_TERMINAL, 3);
    const size_t ot6 = Find(dac, USB_AUDIO_AC_OUTPUT_TERMINAL, 6);
    const size_t end = ot6 + dac[ot6];

    // Units that make no request of the device: mixers (inputs, channels 2) and a selector.
    auto mixer = [](UCHAR id, Bytes sources) {
        Bytes d{0, USB_AUDIO_CS_INTERFACE, USB_AUDIO_AC_MIXER_UNIT, id, UCHAR(sources.size())};
        d.insert(d.end(), sources.begin(), sources.end());
        d.insert(d.end(), {2, 0x03, 0, 0, 0, 0, 0, 0, 0});
        d[0] = UCHAR(d.size());
        return d;
    };
    const Bytes extensionWithoutInput{13, USB_AUDIO_CS_INTERFACE, USB_AUDIO2_AC_EXTENSION_UNIT, 21, 0, 0, 0,
                                      2, 0x03, 0, 0, 0, 0};
    const Bytes selectorWithoutInput{7, USB_AUDIO_CS_INTERFACE, USB_AUDIO_AC_SELECTOR_UNIT, 22, 0, 0, 0};

    Bytes wrongProtocol = dac;
    wrongProtocol[7] = 0x00;
    Bytes tooLong(dac.begin(), dac.begin() + end);
    tooLong[ot6] = UCHAR(dac[ot6] + 1);

    struct Case {
        std::string name;
        Bytes bytes;
        NTSTATUS status;
        std::function<void()> check;
    };
    const std::vector<Case> cases = {
        {"a class 1.0 AudioControl interface", wrongProtocol, STATUS_INVALID_PARAMETER, nullptr},
        {"an unassigned subtype (0x0F)", Insert(dac, end, {4, USB_AUDIO_CS_INTERFACE, 0x0F, 50}),
         STATUS_UNSUCCESSFUL, nullptr},
        {"bLength 0", Insert(dac, fu2, {0, USB_AUDIO_CS_INTERFACE, USB_AUDIO_AC_MIXER_UNIT}), STATUS_UNSUCCESSFUL,
         nullptr},
        {"bLength 1", Insert(dac, fu2, {1}), STATUS_UNSUCCESSFUL, nullptr},
        {"bLength 2", Insert(dac, fu2, {2, USB_AUDIO_CS_INTERFACE}), STATUS_UNSUCCESSFUL, nullptr},
        {"longer than the bytes left", tooLong, STATUS_UNSUCCESSFUL, nullptr},
        {"a feature unit without a bitmap", Replace(dac, fu2, {6, USB_AUDIO_CS_INTERFACE, 6, 2, 1, 0}),
         STATUS_INSUFFICIENT_RESOURCES, nullptr},
        {"a master-only feature unit", Replace(dac, fu2, {10, USB_AUDIO_CS_INTERFACE, 6, 2, 1, 0x03, 0, 0, 0, 0}),
         STATUS_SUCCESS,
         [this] {
             ASSERT_EQ(Nodes(Unit(2)).size(), 1u);
             EXPECT_EQ(Graph(*m_parser)[2], "2/6: 2 k2/1<-1");
         }},
        {"an input terminal with bNrChannels 0",
         [&] {
             Bytes b = dac;
             b[it1 + 8] = 0;
             return b;
         }(),
         STATUS_SUCCESS, [this] { EXPECT_EQ(Graph(*m_parser), kDacGraph); }},
        {"a mixer without input", Insert(dac, end, mixer(20, {})), STATUS_SUCCESS,
         [this] {
             ASSERT_EQ(Nodes(Unit(20)).size(), 1u);
             EXPECT_EQ(Nodes(Unit(20))[0].kind, 5u);
             EXPECT_TRUE(FirstNodeSources(20).empty());
         }},
        {"an extension unit without input", Insert(dac, end, extensionWithoutInput), STATUS_SUCCESS,
         [this] {
             ASSERT_EQ(Nodes(Unit(21)).size(), 1u);
             EXPECT_TRUE(FirstNodeSources(21).empty());
         }},
        {"a selector without input", Insert(dac, end, selectorWithoutInput), STATUS_INVALID_PARAMETER, nullptr},
        {"two units feeding each other", Insert(dac, end, [&] {
             Bytes b = mixer(30, {31}), other = mixer(31, {30});
             b.insert(b.end(), other.begin(), other.end());
             return b;
         }()),
         STATUS_UNSUCCESSFUL, nullptr},
        {"a unit that names itself", Insert(dac, end, mixer(32, {32})), STATUS_UNSUCCESSFUL, nullptr},
        {"a source that names no unit",
         [&] {
             Bytes b = dac;
             b[ot3 + 7] = 99;
             return b;
         }(),
         STATUS_SUCCESS,
         [this] {
             // Terminal 3 keeps the placeholder it was built with; the rest is linked.
             EXPECT_EQ(FirstNodeSources(3), std::vector<ULONG>{0});
             EXPECT_EQ(FirstNodeSources(6), std::vector<ULONG>{OutputNode(5)});
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Parse(c.bytes), c.status);
        if (c.check && NT_SUCCESS(c.status)) {
            c.check();
        }
    }
}

//
// Every real class 2.0 fixture, each of its configurations, through the parse: refused at its
// clock selector, or at the first feature unit that declares no mute.
//
TEST_F(Uac2ParseTest, RealDevicesAreRefusedCleanly)
{
    const std::map<std::string, NTSTATUS> expected = {
        {"15-", STATUS_UNSUCCESSFUL}, {"16-", STATUS_UNSUCCESSFUL}, {"17-", STATUS_INSUFFICIENT_RESOURCES},
        {"18-", STATUS_UNSUCCESSFUL}, {"20-", STATUS_UNSUCCESSFUL}, {"21-", STATUS_UNSUCCESSFUL},
    };
    size_t seen = 0;
    for (const std::string &name : fx::RealFixtureNames()) {
        auto row = expected.find(name.substr(0, 3));
        if (row == expected.end()) {
            continue;
        }
        usbsim::Fixture first = fx::Real(name);
        const size_t configurations = first.descriptors.configurations.size();
        for (unsigned configuration = 1; configuration <= configurations; configuration++) {
            SCOPED_TRACE(name + " configuration " + std::to_string(configuration));
            Start(fx::Real(name, configuration));
            Bytes bytes = ControlInterface();
            if (bytes.empty()) {
                continue;
            }
            EXPECT_EQ(Parse(bytes), row->second);
            seen++;
        }
    }
    EXPECT_GE(seen, expected.size());
}

} // namespace
} // namespace unit_test
