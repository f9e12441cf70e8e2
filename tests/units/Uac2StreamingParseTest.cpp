//
// The class 2.0 AudioStreaming parse: one stream engine per streaming interface tied to its
// terminal's clock source, the exact formats of every alternate setting at the clock's rates
// (PCM, DSD where the clock and the alternate setting take the rate, AC-3 and WMA Pro), the
// paths and software nodes, and malformed streaming descriptors refused with a clear status.
//
#include "StreamParseFixture.h"

#include "model/EntityKind.h"
#include "model/IOutputType.h"
#include "model/TerminalCategory.h"
#include "usb/function/Uac2AudioFunction.h"

#include <usbaudio.h>

#include <functional>
#include <map>

namespace unit_test {
namespace {

namespace fx = usbsim::fixtures;

const std::vector<ULONG> kDacRates = {44100, 48000, 88200, 96000, 176400, 192000};
const std::vector<ULONG> kDacRatesFs = {44100, 48000, 88200, 96000};

// The DAC's render interface: 16-bit, 24-in-32 and DSD in 8-byte subslots.
std::vector<Format> DacRender(const std::vector<ULONG> &rates, const std::vector<ULONG> &dsdRates)
{
    return Concat({Alternate(1, 2, 2, 16, 0x3, rates), Alternate(2, 2, 4, 24, 0x3, rates),
                   Alternate(3, 2, 8, 64, 0x3, dsdRates, {Dsd})});
}

usbsim::Fixture FullSpeedDac()
{
    fx::Uac2DacOptions options;
    options.highSpeed = false;
    return fx::Uac2Dac(options);
}

using Bytes = std::vector<uint8_t>;

// The offset of the first descriptor of the type (and class-specific subtype, unless 0) inside
// interface `number`, alternate setting `alternate`, of the fixture's configuration.
size_t FindIn(const usbsim::Fixture &fixture, UCHAR number, UCHAR alternate, UCHAR type, UCHAR subtype = 0)
{
    // FindIn starts after the configuration descriptor itself (its bLength is c[0]) and steps by
    // each descriptor's bLength. Each interface descriptor resets `inside` from bInterfaceNumber
    // (byte 2) and bAlternateSetting (byte 3), so only descriptors between the matching interface
    // descriptor and the next one can match. The walk stops at a bLength below 2, so a zeroed
    // length cannot loop forever. With no match it records a non-fatal failure and returns 0, so
    // the caller's patch still runs and the test is already marked failed.
    const Bytes &c = fixture.descriptors.configurations[0];
    bool inside = false;
    for (size_t at = c[0]; at + 2 < c.size() && c[at] >= 2; at += c[at]) {
        if (c[at + 1] == USB_INTERFACE_DESCRIPTOR_TYPE) {
            inside = c[at + 2] == number && c[at + 3] == alternate;
        } else if (inside && c[at + 1] == type && (subtype == 0 || c[at + 2] == subtype)) {
            return at;
        }
    }
    // Only the first match is returned; a second descriptor of the same type in the same alternate
    // setting is never reached.
    ADD_FAILURE() << "no descriptor " << int(type) << "/" << int(subtype) << " in " << int(number) << "/"
                  << int(alternate);
    return 0;
}

// FindUnit searches the whole configuration, not one interface, for the class-specific descriptor
// whose subtype and id (byte 3, the unit or terminal id) both match. It fails the test and returns
// 0 the same way FindIn does.
size_t FindUnit(const usbsim::Fixture &fixture, UCHAR subtype, UCHAR id)
{
    const Bytes &c = fixture.descriptors.configurations[0];
    for (size_t at = c[0]; at + 4 < c.size() && c[at] >= 2; at += c[at]) {
        if (c[at + 1] == USB_AUDIO_CS_INTERFACE && c[at + 2] == subtype && c[at + 3] == id) {
            return at;
        }
    }
    ADD_FAILURE() << "no unit " << int(id);
    return 0;
}

Bytes Le32(ULONG value)
{
    // Little-endian order, so 0x80000001 becomes {0x01, 0x00, 0x00, 0x80}, the byte order of the
    // descriptor fields it overwrites.
    return {UCHAR(value), UCHAR(value >> 8), UCHAR(value >> 16), UCHAR(value >> 24)};
}

// The DAC with one change.
usbsim::Fixture DacTwin(const std::string &name, std::function<void(usbsim::Fixture &)> change)
{
    // The twin gets its own name before the change runs, so SCOPED_TRACE output tells the cases
    // apart.
    usbsim::Fixture f = fx::Uac2Dac();
    f.name = name;
    change(f);
    return f;
}

// The DAC with its device state changed after the DAC's own.
usbsim::Fixture DacState(const std::string &name, std::function<void(usbsim::SimUacDevice &)> change)
{
    return DacTwin(name, [change](usbsim::Fixture &f) {
        auto base = f.configure;
        // The DAC's own configure runs first and the change second, so whatever the change sets on
        // the simulated device is what stays in place.
        f.configure = [base, change](usbsim::SimUacDevice &d) {
            base(d);
            change(d);
        };
    });
}

// The AS_GENERAL of the DAC's render alternate: bFormatType and bmFormats.
usbsim::Fixture DacFormats(const std::string &name, UCHAR alternate, UCHAR formatType, ULONG formats)
{
    return DacTwin(name, [=](usbsim::Fixture &f) {
        // In the class 2.0 AS_GENERAL descriptor, bFormatType is byte 5 and the four bytes of
        // bmFormats start at byte 6.
        size_t general = FindIn(f, 1, alternate, USB_AUDIO_CS_INTERFACE, USB_AUDIO_AS_GENERAL);
        f.descriptors.Patch(general + 5, {formatType});
        f.descriptors.Patch(general + 6, Le32(formats));
        // The FORMAT_TYPE descriptor carries its own bFormatType at byte 3. It is patched to
        // match, so the two descriptors do not contradict each other unless a case means them to.
        size_t formatTypeAt = FindIn(f, 1, alternate, USB_AUDIO_CS_INTERFACE, USB_AUDIO_AS_FORMAT_TYPE);
        f.descriptors.Patch(formatTypeAt + 3, {formatType});
    });
}

Bytes RangeReply(const std::vector<uint32_t> &rates)
{
    // A class 2.0 RANGE reply of 32-bit values: a two-byte little-endian wNumSubRanges, then dMIN,
    // dMAX and dRES for each subrange. Each rate is a single-point subrange (min = max, resolution
    // 0), so seven rates give 2 + 7 × 12 = 86 bytes.
    Bytes b{uint8_t(rates.size()), uint8_t(rates.size() >> 8)};
    for (uint32_t rate : rates) {
        for (uint32_t value : {rate, rate, 0u}) {
            Bytes le = Le32(value);
            b.insert(b.end(), le.begin(), le.end());
        }
    }
    return b;
}

// A real class 2.0 device adapted so that its streaming descriptors reach the parser: its clock
// selectors (where it has one) go, with both wTotalLength fields adjusted, and whatever one clocked is clocked by its
// first input; every feature unit without a master mute gets a readable and writable one.
usbsim::Fixture AdaptedTwin(const std::string &name)
{
    usbsim::Fixture f = fx::Real(name);
    f.name += "-adapted";
    Bytes &c = f.descriptors.configurations[0];
    // Only descriptors inside an AudioControl interface of protocol 2.0 are touched, judged by
    // bInterfaceClass, bInterfaceSubClass and bInterfaceProtocol at bytes 5 to 7 of the interface
    // descriptor.
    auto isControl = [&](size_t at) {
        return c[at + 5] == USB_DEVICE_CLASS_AUDIO && c[at + 6] == USB_AUDIO_SUBCLASS_AUDIOCONTROL &&
               c[at + 7] == USB_AUDIO_PROTOCOL_2_0;
    };
    // This rewrites a 16-bit little-endian length in place. It is used for the configuration's
    // wTotalLength at byte 2 and the AC header's wTotalLength at byte 6.
    auto addLength = [&](size_t at, int delta) {
        unsigned value = c[at] | c[at + 1] << 8;
        value += delta;
        c[at] = UCHAR(value);
        c[at + 1] = UCHAR(value >> 8);
    };
    // For a clock selector, byte 3 is bClockID and byte 5 is its first baCSourceID.
    std::map<UCHAR, UCHAR> selectors;   // selector id -> its first input
    size_t header = 0;
    bool control = false;
    // The header is found before the selectors it covers, so `header` already points at the right
    // AC header when a selector is cut out. After an erase, `at` is not advanced, because the next
    // descriptor has moved into the same offset.
    for (size_t at = 0; at + 2 <= c.size() && c[at] >= 2;) {
        const UCHAR length = c[at];
        if (c[at + 1] == USB_INTERFACE_DESCRIPTOR_TYPE) {
            control = isControl(at);
        } else if (control && c[at + 1] == USB_AUDIO_CS_INTERFACE && c[at + 2] == USB_AUDIO_AC_HEADER) {
            header = at;
        } else if (control && c[at + 1] == USB_AUDIO_CS_INTERFACE && c[at + 2] == USB_AUDIO2_AC_CLOCK_SELECTOR) {
            selectors[c[at + 3]] = c[at + 5];
            c.erase(c.begin() + at, c.begin() + at + length);
            addLength(2, -int(length));
            addLength(header + 6, -int(length));
            continue;
        }
        at += length;
    }
    control = false;
    // In this second pass all selectors are already gone. Each terminal that named a selector as
    // its clock now names that selector's first input.
    for (size_t at = 0; at + 2 <= c.size() && c[at] >= 2; at += c[at]) {
        if (c[at + 1] == USB_INTERFACE_DESCRIPTOR_TYPE) {
            control = isControl(at);
        } else if (control && c[at + 1] == USB_AUDIO_CS_INTERFACE) {
            // bCSourceID is byte 7 of an input terminal and byte 8 of an output terminal, where
            // byte 7 is bSourceID. Other descriptors give 0 and are not rewired.
            const size_t clock = c[at + 2] == USB_AUDIO_AC_INPUT_TERMINAL    ? 7
                                 : c[at + 2] == USB_AUDIO_AC_OUTPUT_TERMINAL ? 8
                                                                             : 0;
            if (clock && selectors.count(c[at + clock])) {
                c[at + clock] = selectors[c[at + clock]];
            }
            // Bits 0 and 1 of the master bmaControls (byte 5) describe mute. Only a unit with both
            // bits clear gets 0x3; a read-only mute (0x1) keeps its value.
            if (c[at + 2] == USB_AUDIO_AC_FEATURE_UNIT && (c[at + 5] & 0x3) == 0) {
                c[at + 5] |= 0x3;
            }
        }
    }
    return f;
}

class Uac2StreamParseTest : public StreamParseTest {
protected:
    CUsbAudioFunction *NewFunction(PUNKNOWN outer, USHORT vendorId, USHORT productId) override
    {
        // The shared StreamParseTest fixture runs the class 2.0 audio function, allocated under
        // kUnitTag so the pool statistics cover it.
        return new (NonPagedPoolNx, kUnitTag) CUac2AudioFunction(outer, vendorId, productId);
    }

    // The clock node a stream sets its rate on.
    static ULONG ClockNode(CUsbAudioStream *s)
    {
        // The derived Peek types exist only to reach the protected m_ClockEntityId. IsCapture
        // picks which stream class the pointer is cast to.
        struct Peek : public CUac2RenderStream {
            static ULONG Of(CUsbAudioStream *s) { return static_cast<Peek *>(s)->m_ClockEntityId; }
        };
        struct PeekCapture : public CUac2CaptureStream {
            static ULONG Of(CUsbAudioStream *s) { return static_cast<PeekCapture *>(s)->m_ClockEntityId; }
        };
        return s->IsCapture() ? PeekCapture::Of(s) : Peek::Of(s);
    }

    ULONG KindOfNode(ULONG unitId)
    {
        ITopoEntity *node = nullptr;
        EXPECT_EQ(Unit(unitId)->GetNode(0, &node), STATUS_SUCCESS);
        // Returns ~0u when no node came back, so the comparison fails visibly instead of
        // dereferencing null.
        return node ? node->GetKind() : ~0u;
    }
};

TEST_F(Uac2StreamParseTest, EachFixtureGetsItsEnginesWithTheirExactFormats)
{
    struct Engine {
        ULONG interfaceNumber;
        bool capture;
        std::vector<Format> formats;
        std::vector<ULONG> softwareKinds;   // of the software nodes, in id order
    };
    // Each case lists its engines by streaming interface. The Uac2Units variants with and without
    // a clock selector are expected to give the same formats and software nodes.
    struct Case {
        usbsim::Fixture fixture;
        std::vector<Engine> engines;
    } const cases[] = {
        {fx::Uac2Dac(),
         {{1, false, DacRender(kDacRates, {44100, 88200}), {}},
          {2, true, Alternate(1, 1, 2, 16, 0x1, kDacRates), {}}}},
        {FullSpeedDac(),
         {{1, false, DacRender(kDacRatesFs, {44100}), {}}, {2, true, Alternate(1, 1, 2, 16, 0x1, kDacRatesFs), {}}}},
        {fx::Uac2Units(),
         {{1, false, Alternate(1, 2, 2, 16, 0x3, {44100, 48000}), {EntityKindMute}},
          {2, true, Alternate(1, 2, 2, 16, 0x3, {44100, 48000}), {}}}},
        {fx::Uac2Units(false),
         {{1, false, Alternate(1, 2, 2, 16, 0x3, {44100, 48000}), {EntityKindMute}},
          {2, true, Alternate(1, 2, 2, 16, 0x3, {44100, 48000}), {}}}},
        // The clock lists 44.1 kHz twice: its formats come once.
        {fx::MalformedByName("clock-range-duplicate"),
         {{1, false, DacRender({44100}, {44100}), {}}, {2, true, Alternate(1, 1, 2, 16, 0x1, {44100}), {}}}},
        // The terminal without a clock is the headphone output, which no interface links to.
        {fx::MalformedByName("uac2-terminal-without-clock"),
         {{1, false, DacRender(kDacRates, {44100, 88200}), {}},
          {2, true, Alternate(1, 1, 2, 16, 0x1, kDacRates), {}}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fixture.name);
        ASSERT_EQ(Run(c.fixture), STATUS_SUCCESS);
        // The stream count is checked first, so an extra engine for an interface missing from the
        // list fails the case.
        ASSERT_EQ(Streams().size(), c.engines.size());
        for (const Engine &e : c.engines) {
            SCOPED_TRACE(e.interfaceNumber);
            CUsbAudioStream *stream = StreamOn(e.interfaceNumber);
            ASSERT_NE(stream, nullptr);
            EXPECT_EQ(stream->IsCapture() != 0, e.capture);
            // Every engine in these fixtures is expected to set its rate on the node of clock
            // source 41.
            EXPECT_EQ(ClockNode(stream), OutputNode(41));
            EXPECT_EQ(StreamPeek::Formats(stream), e.formats);
            std::vector<ULONG> kinds;
            for (ITopoEntity *node : SoftwareNodes(stream)) {
                kinds.push_back(node->GetKind());
            }
            EXPECT_EQ(kinds, e.softwareKinds);
        }
    }
}

//
// Real class 2.0 devices, adapted to reach the streaming parse: every engine's direction and
// formats match the device's own reading of its alternate settings (at the device's one clock
// rate, 48 kHz): PCM for bit 0, DSD where the device validates a raw-data alternate.
//
TEST_F(Uac2StreamParseTest, AdaptedRealDevicesGetTheFormatsTheirAlternatesDescribe)
{
    struct Case {
        const char *name;
        const char *note;           // what the device brings to the parse
    } const cases[] = {
        {"15-nux-mighty-plug", "capture output terminal fed straight from the playback input terminal"},
        {"16-behringer-umc202hd", ""},
        {"17-behringer-wing", "48 channels in 3-byte subslots"},
        {"18-focusrite-scarlett-2i2-2nd", ""},
        {"20-ssl-2plus", "four-channel render"},
        {"21-topping-d50s", "raw-data alternate: DSD where the device validates it"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + ": " + c.note);
        usbsim::Fixture twin = AdaptedTwin(c.name);
        ASSERT_EQ(Run(twin), STATUS_SUCCESS);
        const std::vector<usbsim::StreamingAlternate> &alternates = Model().Alternates();

        // Expected formats are built from the simulated model's own reading of the alternates,
        // keyed by interface number. `links` keeps the first terminal link seen, because emplace
        // does not overwrite.
        std::map<ULONG, std::vector<Format>> expected;
        std::map<ULONG, UCHAR> links;
        for (const usbsim::StreamingAlternate &a : alternates) {
            links.emplace(a.interfaceNumber, a.terminalLink);
            std::vector<Format> &list = expected[a.interfaceNumber];
            // Block alignment is channels × subslot bytes. For example, 48 channels in 3-byte
            // subslots give 144.
            const USHORT align = USHORT(a.channels * a.subframe);
            if (a.formatType != USB_AUDIO_FORMAT_TYPE_I) {
                continue;
            }
            if (a.formats & 0x1) {
                list.push_back({a.alternate, a.channels, 48000, align, USHORT(a.subframe * 8), a.bits, 0, Pcm});
            } else if (a.formats & 0x80008000) {
                list.push_back({a.alternate, a.channels, 48000, align, USHORT(a.subframe * 8), a.bits, 0, Dsd});
            }
        }
        ASSERT_FALSE(expected.empty());
        ASSERT_EQ(Streams().size(), expected.size());
        for (const auto &entry : expected) {
            SCOPED_TRACE(entry.first);
            CUsbAudioStream *stream = StreamOn(entry.first);
            ASSERT_NE(stream, nullptr);
            // A stream is capture exactly when its terminal link names an output terminal.
            EXPECT_EQ(stream->IsCapture() != 0, Unit(links[entry.first])->GetKind() == UacUnitKindOutputTerminal);
            std::vector<Format> formats = StreamPeek::Formats(stream);
            for (Format &f : formats) {
                f.mask = 0;   // the device's reading holds no channel configuration
            }
            EXPECT_EQ(formats, entry.second);
        }
    }
}

TEST_F(Uac2StreamParseTest, TheUnitsDevicesPathsGetTheirMuteAndEnabledMixers)
{
    for (bool withSelector : {true, false}) {
        SCOPED_TRACE(withSelector);
        ASSERT_EQ(Run(fx::Uac2Units(withSelector)), STATUS_SUCCESS);

        // Render: streaming terminal 1 straight to the headphones: a mute between, in list A once.
        CUsbAudioStream *render = StreamOn(1);
        ASSERT_NE(render, nullptr);
        // One software mute node is expected, fed by unit 1's output node and feeding unit 2's
        // first node. It is counted once in the stream's list A.
        std::vector<ITopoEntity *> software = SoftwareNodes(render);
        ASSERT_EQ(software.size(), 1u);
        EXPECT_EQ(View(software[0]).sources, std::vector<ULONG>{OutputNode(1)});
        EXPECT_EQ(Nodes(Unit(2)).front().sources, std::vector<ULONG>{software[0]->GetId()});
        EXPECT_EQ(StreamPeek::ProcessorsA(render), 1u);

        // Capture: the path stops at the mixers, which now act as its input terminals.
        CUsbAudioStream *capture = StreamOn(2);
        ASSERT_NE(capture, nullptr);
        // NodesOf adds every node of the listed units, while the mixers and units 3 and 5 add only
        // their output node. Without the selector the path shrinks to unit 10 and mixer 7.
        std::set<ULONG> path = withSelector ? NodesOf({4, 6, 9, 10}) : NodesOf({10});
        path.insert(OutputNode(7));
        if (withSelector) {
            path.insert(OutputNode(8));
            path.insert(OutputNode(3));
            path.insert(OutputNode(5));
        }
        EXPECT_EQ(Ids(Path(capture)), path);
        // The mixers at the path's end report the input-terminal kind.
        EXPECT_EQ(KindOfNode(7), ULONG(EntityKindInputTerminal));
        if (withSelector) {
            EXPECT_EQ(KindOfNode(8), ULONG(EntityKindInputTerminal));
        }
        EXPECT_TRUE(SoftwareNodes(capture).empty());
    }
}

TEST_F(Uac2StreamParseTest, TheDacsPathsAndItsOutputType)
{
    ASSERT_EQ(Run(fx::Uac2Dac()), STATUS_SUCCESS);
    CUsbAudioStream *render = StreamOn(1);
    ASSERT_NE(render, nullptr);
    EXPECT_EQ(Ids(Path(render)), NodesOf({1, 2, 3}));
    EXPECT_TRUE(SoftwareNodes(render).empty());

    // The engine's kind follows the output-type node behind terminal 3.
    ITopoEntity *outputTypeNode = nullptr;
    // The last output-type node on the render path is the one whose current value the engine's
    // kind must match.
    for (const auto &entry : Path(render)) {
        if (entry.second->GetKind() == EntityKindOutputType) {
            outputTypeNode = entry.second;
        }
    }
    ASSERT_NE(outputTypeNode, nullptr);
    IOutputType *outputType = nullptr;
    ASSERT_EQ(outputTypeNode->QueryInterface(IID_IOutputType, (PVOID *)&outputType), STATUS_SUCCESS);
    ULONG current = 0;
    ASSERT_EQ(outputType->GetCurrent(&current), STATUS_SUCCESS);
    EXPECT_EQ(render->GetKind(), current);
    // This balances the reference taken by QueryInterface.
    outputType->Release();

    // The capture path gets a software selector in front of terminal 6 before 6.0 only.
    struct Case {
        ULONG osVersion;
        bool selector;
    } const cases[] = {{0x05010000, true}, {NTDDI_VISTA, false}, {NTDDI_WIN10, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.osVersion);
        // The OS version is set before Run, so the parse sees it. Only the first case's version
        // sorts below NTDDI_VISTA, and only that case expects the selector.
        host::SetOsVersion(c.osVersion);
        ASSERT_EQ(Run(fx::Uac2Dac()), STATUS_SUCCESS);
        CUsbAudioStream *capture = StreamOn(2);
        ASSERT_NE(capture, nullptr);
        std::vector<ITopoEntity *> software = SoftwareNodes(capture);
        // size_t(bool) gives 1 for the selector case and 0 otherwise.
        ASSERT_EQ(software.size(), size_t(c.selector));
        std::set<ULONG> path = NodesOf({4, 5, 6});
        if (c.selector) {
            EXPECT_EQ(software[0]->GetKind(), ULONG(EntityKindSelector));
            ULONG featureOutput = OutputNode(5);
            // The software selector sits between feature unit 5's output node and terminal 6's
            // first node.
            EXPECT_EQ(View(software[0]).sources, std::vector<ULONG>{featureOutput});
            EXPECT_EQ(Nodes(Unit(6)).front().sources, std::vector<ULONG>{software[0]->GetId()});
            path.insert(software[0]->GetId());
        }
        EXPECT_EQ(Ids(Path(capture)), path);
    }
}

TEST_F(Uac2StreamParseTest, FormatBitsRatesAndProbesDecideTheFormats)
{
    std::vector<ULONG> thirty;
    // Rates 8000 to 37000 Hz in steps of 1000, thirty in all, so a list longer than the DAC's six
    // is taken whole.
    for (ULONG i = 0; i < 30; i++) {
        thirty.push_back(8000 + 1000 * i);
    }
    const std::vector<ULONG> withStalling = {44100, 22050, 48000, 88200, 96000, 176400, 192000};
    struct Case {
        usbsim::Fixture fixture;
        std::vector<Format> render;
        std::vector<Format> capture;
    } const cases[] = {
        {DacState("thirty-rates",
                  [&](usbsim::SimUacDevice &d) {
                      // The current rate is set to the first listed rate so it stays one of the
                      // clock's rates. All thirty are expected for the DSD alternate too.
                      d.Clock(41).rates.assign(thirty.begin(), thirty.end());
                      d.Clock(41).cur = thirty[0];
                  }),
         DacRender(thirty, thirty), Alternate(1, 1, 2, 16, 0x1, thirty)},
        {DacFormats("type-iii", 1, USB_AUDIO_FORMAT_TYPE_III, 0x1001),
         Concat({Alternate(1, 2, 2, 16, 0x3, kDacRates, {Ac3, WmaPro}), Alternate(2, 2, 4, 24, 0x3, kDacRates),
                 Alternate(3, 2, 8, 64, 0x3, {44100, 88200}, {Dsd})}),
         Alternate(1, 1, 2, 16, 0x1, kDacRates)},
        {DacFormats("pcm-and-raw", 3, USB_AUDIO_FORMAT_TYPE_I, 0x80000001),
         Concat({Alternate(1, 2, 2, 16, 0x3, kDacRates), Alternate(2, 2, 4, 24, 0x3, kDacRates),
                 Alternate(3, 2, 8, 64, 0x3, kDacRates)}),
         Alternate(1, 1, 2, 16, 0x1, kDacRates)},
        {DacFormats("float-only", 3, USB_AUDIO_FORMAT_TYPE_I, 0x00000004),
         Concat({Alternate(1, 2, 2, 16, 0x3, kDacRates), Alternate(2, 2, 4, 24, 0x3, kDacRates)}),
         Alternate(1, 1, 2, 16, 0x1, kDacRates)},
        // 22050 Hz is listed but refused when set: the probe must not take the 44.1 kHz answer.
        {DacState("rate-stalls-when-set",
                  [&](usbsim::SimUacDevice &d) {
                      // The expected lists keep the reply's order, 22050 second. DSD still takes
                      // only 44.1 and 88.2 kHz.
                      d.Clock(41).rangeReply = RangeReply({withStalling.begin(), withStalling.end()});
                  }),
         DacRender(withStalling, {44100, 88200}), Alternate(1, 1, 2, 16, 0x1, withStalling)},
        {DacState("valid-alternates-stall",
                  [](usbsim::SimUacDevice &d) {
                      // A stall on the class GET of the valid-alternates control of interface 1
                      // leaves the DSD alternate with an empty rate list, so it contributes no
                      // format.
                      d.AddControlFault(usbsim::ControlMatch{0xA1, 0x01, USB_AUDIO2_AS_VAL_ALT_SETTINGS_CONTROL << 8, 0x0001},
                                        usbsim::ControlFault::Stalled());
                  }),
         DacRender(kDacRates, {}), Alternate(1, 1, 2, 16, 0x1, kDacRates)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fixture.name);
        ASSERT_EQ(Run(c.fixture), STATUS_SUCCESS);
        EXPECT_EQ(StreamPeek::Formats(StreamOn(1)), c.render);
        EXPECT_EQ(StreamPeek::Formats(StreamOn(2)), c.capture);
    }
}

TEST_F(Uac2StreamParseTest, AFormatThatCannotBeAddedFailsTheParse)
{
    // The render alternate offers AC-3 and WMA Pro: a failed AC-3 format is not made good by the
    // WMA Pro one after it. Each stream allocation of the start fails in turn: a start that
    // stands has every format.
    const usbsim::Fixture fixture = DacFormats("type-iii", 1, USB_AUDIO_FORMAT_TYPE_III, 0x1001);
    // A first, unfaulted run gives the full format list that every surviving start must match.
    ASSERT_EQ(Run(fixture), STATUS_SUCCESS);
    const std::vector<Format> whole = StreamPeek::Formats(StreamOn(1));
    ULONG failedStarts = 0;
    for (uint64_t n = 1;; n++) {
        SCOPED_TRACE(n);
        // Run n fails the n-th allocation tagged "USBS". The loop ends at the first n that the
        // start never reaches, which shows every allocation has been tried once.
        host::pool::FailNthOfTag(host::pool::Tag("USBS"), n);
        NTSTATUS status = Run(fixture);
        bool injected = host::pool::InjectedFailureCount() != 0;
        host::pool::ClearFailures();
        // A start that survives an injected failure must still carry every format; a dropped
        // format would show up here.
        if (NT_SUCCESS(status)) {
            EXPECT_EQ(StreamPeek::Formats(StreamOn(1)), whole);
        } else {
            EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
            failedStarts++;
        }
        if (!injected) {
            EXPECT_EQ(status, STATUS_SUCCESS);
            break;
        }
        // This bounds the loop in case injected failures keep being reported.
        ASSERT_LT(n, 400u);
    }
    // Each format's allocation failing fails the start, so failed starts must outnumber the
    // formats.
    EXPECT_GT(failedStarts, whole.size());
}

TEST_F(Uac2StreamParseTest, MalformedStreamingDescriptorsFailTheStartAndLeaveNothing)
{
    // Both finders look at interface 1, alternate setting 1.
    auto general = [](usbsim::Fixture &f) { return FindIn(f, 1, 1, USB_AUDIO_CS_INTERFACE, USB_AUDIO_AS_GENERAL); };
    auto formatType = [](usbsim::Fixture &f) {
        return FindIn(f, 1, 1, USB_AUDIO_CS_INTERFACE, USB_AUDIO_AS_FORMAT_TYPE);
    };
    struct Case {
        usbsim::Fixture fixture;
        NTSTATUS status;
        bool streamMade;    // before the refusal; it goes with the function
    } const cases[] = {
        {DacTwin("general-14-bytes", [&](usbsim::Fixture &f) { f.descriptors.Patch(general(f), {14}); }),
         STATUS_INVALID_PARAMETER, false},
        {DacTwin("format-type-5-bytes", [&](usbsim::Fixture &f) { f.descriptors.Patch(formatType(f), {5}); }),
         STATUS_INVALID_PARAMETER, true},
        {DacTwin("no-channels", [&](usbsim::Fixture &f) { f.descriptors.Patch(general(f) + 10, {0}); }),
         STATUS_INVALID_PARAMETER, true},
        {DacTwin("no-subslot", [&](usbsim::Fixture &f) { f.descriptors.Patch(formatType(f) + 4, {0}); }),
         STATUS_INVALID_PARAMETER, true},
        {DacTwin("format-type-2", [&](usbsim::Fixture &f) { f.descriptors.Patch(general(f) + 5, {2}); }),
         STATUS_INVALID_PARAMETER, true},
        {DacTwin("format-before-general",
                 [&](usbsim::Fixture &f) {
                     const Bytes &c = f.descriptors.configurations[0];
                     size_t at = general(f);
                     // The FORMAT_TYPE descriptor directly after AS_GENERAL is assumed to be 6
                     // bytes. Writing it first and then the general descriptor swaps their order
                     // while keeping the total length.
                     Bytes swapped;
                     for (size_t i = 0; i < 6; i++) {
                         swapped.push_back(c[at + c[at] + i]);
                     }
                     for (size_t i = 0; i < c[at]; i++) {
                         swapped.push_back(c[at + i]);
                     }
                     f.descriptors.Patch(at, swapped);
                 }),
         STATUS_INVALID_PARAMETER, false},
        {DacTwin("link-to-feature-unit", [&](usbsim::Fixture &f) { f.descriptors.Patch(general(f) + 3, {2}); }),
         STATUS_INVALID_PARAMETER, false},
        {DacTwin("clock-names-no-unit",
                 [](usbsim::Fixture &f) { f.descriptors.Patch(FindUnit(f, USB_AUDIO_AC_INPUT_TERMINAL, 1) + 7, {99}); }),
         STATUS_UNSUCCESSFUL, false},
        {DacTwin("clock-names-feature-unit",
                 [](usbsim::Fixture &f) { f.descriptors.Patch(FindUnit(f, USB_AUDIO_AC_INPUT_TERMINAL, 1) + 7, {2}); }),
         STATUS_INVALID_PARAMETER, false},
        {DacTwin("zero-length-descriptor",
                 [](usbsim::Fixture &f) { f.descriptors.Patch(FindIn(f, 1, 2, USB_AUDIO_CS_ENDPOINT), {0}); }),
         STATUS_UNSUCCESSFUL, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fixture.name);
        // A change in the tag's total block count shows whether a stream was allocated before the
        // refusal.
        uint64_t streamBlocks = host::pool::StatsOf(host::pool::Tag("USBS")).totalBlocks;
        ASSERT_EQ(Run(c.fixture), c.status);
        EXPECT_EQ(host::pool::StatsOf(host::pool::Tag("USBS")).totalBlocks != streamBlocks, c.streamMade);
        EXPECT_TRUE(Streams().empty());
        // After Release no "USBS" block may stay live, so a stream made before a refusal is freed
        // with the function.
        Release();
        EXPECT_EQ(host::pool::StatsOf(host::pool::Tag("USBS")).liveBlocks, 0u);
    }
}

TEST_F(Uac2StreamParseTest, AnUnknownDescriptorEndsTheInterfaceButMakesNoSecondStream)
{
    usbsim::Fixture f = DacTwin("unknown-descriptor", [](usbsim::Fixture &f) {
        // The class-specific endpoint descriptor of alternate 1 gets descriptor type 0x30, which
        // the parser does not know.
        f.descriptors.Patch(FindIn(f, 1, 1, USB_AUDIO_CS_ENDPOINT) + 1, {0x30});
    });
    ASSERT_EQ(Run(f), STATUS_SUCCESS);
    ASSERT_EQ(Streams().size(), 2u);
    // Only alternate 1's formats remain: the unknown descriptor ends interface 1's parse without
    // failing the start, and interface 2 still gets its stream.
    EXPECT_EQ(StreamPeek::Formats(StreamOn(1)), Alternate(1, 2, 2, 16, 0x3, kDacRates));
    EXPECT_NE(StreamOn(2), nullptr);
}

} // namespace
} // namespace unit_test
