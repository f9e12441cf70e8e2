//
// The class 1.0 AudioStreaming parse: one stream engine per streaming interface, the entities of
// its path, the software nodes of a path without controls, and the exact formats of every
// alternate setting; malformed streaming descriptors refused with a clear status.
//
#include "StreamParseFixture.h"

#include "model/EntityKind.h"
#include "model/IOutputType.h"
#include "model/OutputTypeEntity.h"
#include "model/TerminalCategory.h"
#include "sim/usb/DescriptorBuilder.h"
#include "usb/stream/UsbAudioStream.h"

#include <host/System.h>
#include <ksmedia.h>
#include <usbaudio.h>

#include <algorithm>
#include <map>
#include <set>

namespace unit_test {
namespace {

namespace fx = usbsim::fixtures;

using Uac1StreamParseTest = StreamParseTest;

TEST_F(Uac1StreamParseTest, TheHeadsetGetsARenderAndACaptureEngineWithTheirExactFormats)
{
    // The headset has its render interface on 1 and its capture interface on 2.
    ASSERT_EQ(Run(fx::Uac1Headset()), STATUS_SUCCESS);
    ASSERT_EQ(Streams().size(), 2u);

    CUsbAudioStream *render = StreamOn(1);
    ASSERT_NE(render, nullptr);
    EXPECT_EQ(render->IsCapture(), 0u);
    EXPECT_EQ(StreamPeek::Formats(render),
              Concat({Alternate(1, 2, 2, 16, 0x3, {44100, 48000}), Alternate(2, 2, 3, 24, 0x3, {48000})}));
    // The render path holds exactly the nodes of entities 1, 2 and 3.
    EXPECT_EQ(Ids(Path(render)), NodesOf({1, 2, 3}));
    EXPECT_TRUE(SoftwareNodes(render).empty());

    CUsbAudioStream *capture = StreamOn(2);
    ASSERT_NE(capture, nullptr);
    EXPECT_EQ(capture->IsCapture(), 1u);
    EXPECT_EQ(StreamPeek::Formats(capture),
              Concat({Alternate(1, 1, 2, 16, 0x4, {48000}), Alternate(1, 1, 2, 16, 0, {48000})}));
    EXPECT_EQ(Ids(Path(capture)), NodesOf({4, 5, 6}));
    EXPECT_TRUE(SoftwareNodes(capture).empty());
    // The capture engine's kind is the microphone terminal category.
    EXPECT_EQ(capture->GetKind(), ULONG(TerminalCategoryMicrophone));
}

TEST_F(Uac1StreamParseTest, TheSevenOneDeviceGetsItsThreeEngines)
{
    ASSERT_EQ(Run(fx::Uac1MixSel71()), STATUS_SUCCESS);
    ASSERT_EQ(Streams().size(), 3u);

    // Eight channels, then the continuous 44100-47000 Hz range: 44100 only.
    CUsbAudioStream *render = StreamOn(1);
    ASSERT_NE(render, nullptr);
    EXPECT_EQ(StreamPeek::Formats(render),
              Concat({Alternate(1, 8, 2, 16, 0x63F, {44100, 48000}), Alternate(2, 2, 2, 16, 0x3, {44100})}));
    std::set<ULONG> renderPath = NodesOf({1, 2, 3});
    EXPECT_EQ(Ids(Path(render)), renderPath);

    // The capture walk stops at the mixer; two categorised inputs make it a recording engine.
    CUsbAudioStream *capture = StreamOn(2);
    ASSERT_NE(capture, nullptr);
    // Besides terminals 4 to 6, the capture path holds units 7, 9, 10 and 11. Mixer 8 adds only
    // its output node, not its plain node.
    std::set<ULONG> capturePath = NodesOf({4, 5, 6, 7, 9, 10, 11});
    capturePath.insert(OutputNode(8));
    EXPECT_EQ(Ids(Path(capture)), capturePath);
    EXPECT_TRUE(SoftwareNodes(capture).empty());
    EXPECT_EQ(capture->GetKind(), ULONG(TerminalCategoryRecord));

    // S/PDIF: a software mute between its terminals, and AC-3 then WMA Pro at each rate.
    CUsbAudioStream *spdif = StreamOn(3);
    ASSERT_NE(spdif, nullptr);
    EXPECT_EQ(StreamPeek::Formats(spdif),
              Concat({Alternate(1, 2, 2, 16, 0x3, {48000}), Alternate(2, 2, 2, 16, 0x3, {44100, 48000}, {Ac3, WmaPro})}));
    std::vector<ITopoEntity *> software = SoftwareNodes(spdif);
    ASSERT_EQ(software.size(), 1u);
    EXPECT_EQ(software[0]->GetKind(), ULONG(EntityKindMute));
    // The mute takes the output node of terminal 12 as its source, and the node of terminal 13 now
    // takes the mute, which places the mute between them.
    EXPECT_EQ(View(software[0]).sources, std::vector<ULONG>{OutputNode(12)});
    EXPECT_EQ(Nodes(Unit(13)).front().sources, std::vector<ULONG>{software[0]->GetId()});
}

TEST_F(Uac1StreamParseTest, ARenderEngineHoldsItsOutputTypeNode)
{
    ASSERT_EQ(Run(fx::Uac1MixSel71()), STATUS_SUCCESS);
    CUsbAudioStream *render = StreamOn(1);
    ASSERT_NE(render, nullptr);

    // The output-type node behind terminal 3 belongs to the engine.
    ITopoEntity *outputTypeNode = nullptr;
    // Scans every path entry for the output-type kind; if there is more than one, the last one
    // found is kept.
    for (const auto &entry : Path(render)) {
        if (entry.second->GetKind() == EntityKindOutputType) {
            outputTypeNode = entry.second;
        }
    }
    ASSERT_NE(outputTypeNode, nullptr);
    EXPECT_EQ(outputTypeNode->GetId(), OutputNode(3));
    IOutputType *outputType = nullptr;
    ASSERT_EQ(outputTypeNode->QueryInterface(IID_IOutputType, (PVOID *)&outputType), STATUS_SUCCESS);

    // Headphones (the maker's terminal 3 is rewritten so): the two-channel formats only.
    ULONG current = 0;
    ASSERT_EQ(outputType->GetCurrent(&current), STATUS_SUCCESS);
    EXPECT_EQ(current, ULONG(TerminalCategoryHeadphones));
    EXPECT_EQ(render->GetKind(), ULONG(TerminalCategoryHeadphones));
    // Of the three formats listed above, the two eight-channel ones are dropped for headphones,
    // leaving the single stereo 44100 Hz format.
    EXPECT_EQ(render->GetFormatCount(), 1u);

    // Drops the reference that QueryInterface added.
    outputType->Release();
}

TEST_F(Uac1StreamParseTest, APathWithoutControlsGetsASoftwareMute)
{
    ASSERT_EQ(Run(fx::Uac1Minimal()), STATUS_SUCCESS);
    struct Case {
        ULONG interfaceNumber, input, output;
    } const cases[] = {{1, 1, 2}, {2, 3, 4}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.interfaceNumber);
        CUsbAudioStream *stream = StreamOn(c.interfaceNumber);
        ASSERT_NE(stream, nullptr);
        std::vector<ITopoEntity *> software = SoftwareNodes(stream);
        ASSERT_EQ(software.size(), 1u);
        ITopoEntity *mute = software[0];
        EXPECT_EQ(mute->GetKind(), ULONG(EntityKindMute));
        // The mute takes the input terminal's output node as its source and feeds the output
        // terminal in its place.
        EXPECT_EQ(View(mute).sources, std::vector<ULONG>{OutputNode(c.input)});
        EXPECT_EQ(Nodes(Unit(c.output)).front().sources, std::vector<ULONG>{mute->GetId()});
        // Once in processor list A, though it is a terminal of the engine too.
        EXPECT_EQ(StreamPeek::ProcessorsA(stream), 1u);
        ITopoEntity *listed = nullptr;
        // The mute is also registered with the function, and a lookup by its id returns the same
        // object.
        EXPECT_EQ(Function().FindEntity(mute->GetId(), &listed), STATUS_SUCCESS);
        EXPECT_EQ(listed, mute);
    }
}

TEST_F(Uac1StreamParseTest, OlderSystemsGiveCapturePathsASoftwareSelector)
{
    struct Case {
        const char *name;
        ULONG osVersion;
        usbsim::Fixture fixture;
        ULONG interfaceNumber, output;
        bool selector;
        bool mute;
    } const cases[] = {
        {"minimal, 5.1", 0x05010000, fx::Uac1Minimal(), 2, 4, true, true},
        {"headset, 5.2", 0x05020000, fx::Uac1Headset(), 2, 6, true, false},
        {"minimal, 6.0", NTDDI_VISTA, fx::Uac1Minimal(), 2, 4, false, true},
        {"headset, 6.0", NTDDI_VISTA, fx::Uac1Headset(), 2, 6, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Sets the system version the next parse sees. Versions below NTDDI_VISTA give capture
        // paths a software selector, while Vista does not.
        host::SetOsVersion(c.osVersion);
        ASSERT_EQ(Run(c.fixture), STATUS_SUCCESS);
        CUsbAudioStream *stream = StreamOn(c.interfaceNumber);
        ASSERT_NE(stream, nullptr);
        std::vector<ITopoEntity *> software = SoftwareNodes(stream);
        // The minimal device's paths have no controls and so get a mute; the headset's do not. A
        // selector comes on top only on the older systems.
        ASSERT_EQ(software.size(), size_t(c.selector) + size_t(c.mute));

        std::vector<ULONG> outputSources = Nodes(Unit(c.output)).front().sources;
        // The chain starts at the path's first node: the output node of terminal 3 in the minimal
        // device, or of unit 5 in the headset, which has no mute. Each mute found becomes the
        // source expected for the next link, so for minimal 5.1 the chain is OutputNode(3), then
        // the mute, the selector and terminal 4.
        ULONG expectedSource = c.mute ? OutputNode(c.output == 4 ? 3 : 0) : OutputNode(5);
        for (ITopoEntity *node : software) {
            if (node->GetKind() == EntityKindMute) {
                EXPECT_EQ(View(node).sources, std::vector<ULONG>{expectedSource});
                expectedSource = node->GetId();
            }
        }
        if (c.selector) {
            // The selector is expected to come last, after any mute, and to be the sole source of
            // the output terminal.
            ITopoEntity *selector = software.back();
            EXPECT_EQ(selector->GetKind(), ULONG(EntityKindSelector));
            EXPECT_EQ(View(selector).sources, std::vector<ULONG>{expectedSource});
            EXPECT_EQ(outputSources, std::vector<ULONG>{selector->GetId()});
        } else {
            EXPECT_EQ(outputSources, std::vector<ULONG>{expectedSource});
        }
        // The render paths never get one.
        for (ITopoEntity *node : SoftwareNodes(StreamOn(1))) {
            EXPECT_NE(node->GetKind(), ULONG(EntityKindSelector));
        }
    }
}

TEST_F(Uac1StreamParseTest, AContinuousRangeOffersTheTableRatesInsideIt)
{
    ASSERT_EQ(Run(fx::Uac1Continuous20Bit()), STATUS_SUCCESS);
    // The 20-bit alternate uses 3-byte subframes, and its continuous range offers the table rates
    // from 8000 to 48000.
    EXPECT_EQ(StreamPeek::Formats(StreamOn(1)),
              Concat({Alternate(1, 2, 3, 20, 0x3, {8000, 11025, 16000, 22050, 32000, 44100, 48000}),
                    Alternate(2, 2, 3, 24, 0x3, {48000})}));

    // Of these nine table rates, only those lying between the two bounds are offered.
    const std::vector<ULONG> all = {8000, 11025, 16000, 22050, 32000, 44100, 48000, 88200, 96000};
    struct Case {
        ULONG first, second;
        NTSTATUS status;
        std::vector<ULONG> rates;
    } const cases[] = {
        {100000, 192000, STATUS_INVALID_PARAMETER, {}},
        {8000, 192000, STATUS_SUCCESS, all},
        {23000, 31000, STATUS_INVALID_PARAMETER, {}},
        {48000, 8000, STATUS_SUCCESS, {8000, 11025, 16000, 22050, 32000, 44100, 48000}},
        {8000, 48000, STATUS_SUCCESS, {8000, 11025, 16000, 22050, 32000, 44100, 48000}},
        {96000, 96000, STATUS_SUCCESS, {96000}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.first) + "-" + std::to_string(c.second));
        // The lambda rebuilds alternate 1's class-specific descriptors, so only its formats change
        // while alternate 2 keeps its 24-bit 48000 Hz format.
        usbsim::Fixture fixture = fx::Uac1RenderFormatTwin("range", [&c](usbsim::ConfigBuilder &b) {
            b.Uac1AsGeneral(1, USB_AUDIO_FORMAT_TAG_PCM).Uac1FormatTypeIContinuous(2, 2, 16, c.first, c.second);
        });
        ASSERT_EQ(Run(fixture), c.status);
        if (NT_SUCCESS(c.status)) {
            EXPECT_EQ(StreamPeek::Formats(StreamOn(1)),
                      Concat({Alternate(1, 2, 2, 16, 0x3, c.rates), Alternate(2, 2, 3, 24, 0x3, {48000})}));
        }
    }
}

TEST_F(Uac1StreamParseTest, ChannelMasksFollowTheCountAndTheDirection)
{
    struct Case {
        UCHAR channels;
        ULONG mask;
    } const cases[] = {{1, 0x4}, {2, 0x3}, {3, 0}, {4, 0x33}, {6, 0x3F}, {8, 0x63F}, {10, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.channels));
        usbsim::Fixture fixture = fx::Uac1RenderFormatTwin("channels", [&c](usbsim::ConfigBuilder &b) {
            b.Uac1AsGeneral(1, USB_AUDIO_FORMAT_TAG_PCM).Uac1FormatTypeI(c.channels, 2, 16, {48000});
        });
        ASSERT_EQ(Run(fixture), STATUS_SUCCESS);
        // Only the first format, that of alternate 1, is compared.
        EXPECT_EQ(StreamPeek::Formats(StreamOn(1)).front(), Alternate(1, c.channels, 2, 16, c.mask, {48000}).front());
    }
}

// Capture takes a mask for one or two channels only, and offers every format with fewer than four
// channels a second time without one.
TEST_F(Uac1StreamParseTest, CaptureMasksAndTheUnmaskedSecondListFollowTheCount)
{
    struct Case {
        UCHAR channels;
        ULONG mask;
        bool unmaskedToo;
    } const cases[] = {{1, 0x4, true}, {2, 0x3, true}, {3, 0, true}, {4, 0, false}, {6, 0, false}, {8, 0, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.channels));
        usbsim::Fixture fixture = fx::Uac1Headset();
        fixture.name += "-capture-channels";
        // bNrChannels of the FORMAT_TYPE of capture interface 2, alternate 1.
        const std::vector<uint8_t> &config = fixture.descriptors.configurations[0];
        // Stays 0 if no match is found. That is why 0 serves as "not found": offset 0 is the
        // configuration descriptor itself, never a format descriptor.
        size_t formatType = 0;
        int interfaceNumber = -1, alternate = -1;
        // The walk starts past the configuration descriptor, whose first byte is its own length,
        // and stops at a length below 2, so a zero length cannot loop forever.
        for (size_t at = config[0]; at + 2 < config.size() && config[at] >= 2; at += config[at]) {
            if (config[at + 1] == USB_INTERFACE_DESCRIPTOR_TYPE) {
                // Remembers the interface number and alternate setting of the latest interface
                // descriptor, so the descriptors that follow it are tied to that alternate.
                interfaceNumber = config[at + 2];
                alternate = config[at + 3];
            } else if (config[at + 1] == USB_AUDIO_CS_INTERFACE && config[at + 2] == USB_AUDIO_AS_FORMAT_TYPE &&
                       interfaceNumber == 2 && alternate == 1) {
                formatType = at;
            }
        }
        ASSERT_NE(formatType, 0u);
        // bNrChannels is byte 4 of a type I FORMAT_TYPE descriptor, after bLength,
        // bDescriptorType, bDescriptorSubtype and bFormatType.
        fixture.descriptors.Patch(formatType + 4, {c.channels});
        ASSERT_EQ(Run(fixture), STATUS_SUCCESS);
        std::vector<Format> expected = Alternate(1, c.channels, 2, 16, c.mask, {48000});
        if (c.unmaskedToo) {
            // The unmasked list goes after the masked one, in the same order as the engine offers
            // them.
            expected = Concat({expected, Alternate(1, c.channels, 2, 16, 0, {48000})});
        }
        EXPECT_EQ(StreamPeek::Formats(StreamOn(2)), expected);
    }
}

TEST_F(Uac1StreamParseTest, MalformedStreamingDescriptorsFailTheStart)
{
    struct Case {
        const char *name;
        NTSTATUS status;
    } const cases[] = {
        {"uac1-format-type-ii", STATUS_INVALID_PARAMETER},
        {"uac1-format-before-general", STATUS_INVALID_PARAMETER},
        {"uac1-continuous-above-96k", STATUS_INVALID_PARAMETER},
        {"uac1-link-to-feature-unit", STATUS_INVALID_PARAMETER},
        {"uac1-render-without-physical-output", STATUS_INVALID_PARAMETER},
        {"uac1-format-type-short", STATUS_INVALID_PARAMETER},
        {"uac1-zero-channels", STATUS_INVALID_PARAMETER},
        {"uac1-zero-subframe", STATUS_INVALID_PARAMETER},
        {"uac1-zero-rate", STATUS_INVALID_PARAMETER},
        {"uac1-zero-length-streaming-descriptor", STATUS_UNSUCCESSFUL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each named fixture must fail the start with its own status; only a zero-length streaming
        // descriptor gives STATUS_UNSUCCESSFUL.
        ASSERT_EQ(Run(fx::MalformedByName(c.name)), c.status);
        // A refused alternate adds no format of its own.
        for (CUsbAudioStream *s : Streams()) {
            for (const Format &f : StreamPeek::Formats(s)) {
                // Any format a surviving stream still holds has to be complete, with a nonzero
                // rate, channel count and block align.
                EXPECT_TRUE(f.rate != 0 && f.channels != 0 && f.blockAlign != 0) << f;
            }
        }
    }

    // The stream created before the refusal goes with the function's failed start, its worker
    // thread too.
    ASSERT_EQ(Run(fx::MalformedByName("uac1-render-without-physical-output")), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(Streams().empty());
    Release();
    // No block tagged "USBS" is still alive after the release.
    EXPECT_EQ(host::pool::StatsOf(host::pool::Tag("USBS")).liveBlocks, 0u);
}

TEST_F(Uac1StreamParseTest, AnUnknownDescriptorEndsTheInterfaceButMakesNoSecondStream)
{
    // The unknown descriptor stops the walk of interface 1 after alternate 1, so it offers only
    // 44100 Hz, while interface 2 still gets its own stream.
    ASSERT_EQ(Run(fx::MalformedByName("uac1-unknown-descriptor-in-alternate")), STATUS_SUCCESS);
    ASSERT_EQ(Streams().size(), 2u);
    EXPECT_EQ(StreamPeek::Formats(StreamOn(1)), Alternate(1, 2, 2, 16, 0x3, {44100}));
    EXPECT_NE(StreamOn(2), nullptr);
}

//
// The formats the simulated device's own reading of its alternate settings promises, for the
// alternates the driver's walk of each interface reaches: the first run of an interface's
// descriptors, up to another interface or a descriptor type the walk does not know.
//
std::map<ULONG, std::vector<Format>> ExpectedFormats(const usbsim::SimUacDevice &model, bool captureOf(ULONG))
{
    const std::vector<uint8_t> &c = model.Descriptors().configurations[0];
    std::set<std::pair<ULONG, ULONG>> reached;
    std::set<ULONG> closed;
    int open = -1;
    // Starts after the configuration descriptor, or skips the walk when fewer than 9 bytes exist.
    // Each step needs a length of at least 2 that fits in the buffer.
    for (size_t p = c.size() >= 9 ? c[0] : c.size(); p + 2 <= c.size() && c[p] >= 2 && p + c[p] <= c.size();
         p += c[p]) {
        uint8_t type = c[p + 1];
        if (type == USB_INTERFACE_DESCRIPTOR_TYPE && c[p] >= 9) {
            ULONG number = c[p + 2];
            // An interface descriptor with another number closes the open interface. A closed
            // number is never opened again, so its later alternates go unreached.
            if (open >= 0 && ULONG(open) != number) {
                closed.insert(ULONG(open));
                open = -1;
            }
            // Only an audio streaming interface (class 1, subclass 2) that has not yet been closed
            // is opened.
            if (open < 0 && !closed.count(number) && c[p + 5] == 1 && c[p + 6] == 2) {
                open = int(number);
            }
            if (open >= 0) {
                reached.insert({number, c[p + 3]});
            }
        } else if (type != USB_ENDPOINT_DESCRIPTOR_TYPE && type != 0x24 && type != 0x25 && open >= 0) {
            closed.insert(ULONG(open));
            open = -1;
        }
    }

    const std::vector<ULONG> table = {8000, 11025, 16000, 22050, 32000, 44100, 48000, 88200, 96000};
    std::map<ULONG, std::vector<Format>> expected;
    for (const usbsim::StreamingAlternate &a : model.Alternates()) {
        // Only reached alternates of format type 1 or 3 give formats; other types add nothing.
        if (!reached.count({a.interfaceNumber, a.alternate}) || (a.formatType != 1 && a.formatType != 3)) {
            continue;
        }
        std::vector<ULONG> rates = a.rates;
        if (a.continuous) {
            rates.clear();
            for (ULONG r : table) {
                // A continuous alternate holds its two bounds in rates[0] and rates[1], taken in
                // either order. For example, 48000 and 8000 keep the seven table rates from 8000
                // to 48000.
                if (r >= std::min(a.rates[0], a.rates[1]) && r <= std::max(a.rates[0], a.rates[1])) {
                    rates.push_back(r);
                }
            }
        }
        bool capture = captureOf(a.interfaceNumber);
        static const std::map<ULONG, ULONG> renderMasks = {{1, 0x4}, {2, 0x3}, {4, 0x33}, {6, 0x3F}, {8, 0x63F}};
        static const std::map<ULONG, ULONG> captureMasks = {{1, 0x4}, {2, 0x3}};
        const auto &masks = capture ? captureMasks : renderMasks;
        // A channel count missing from the direction's table, such as 3 for render or 4 for
        // capture, gets mask 0.
        ULONG mask = masks.count(a.channels) ? masks.at(a.channels) : 0;
        // Type 1 gives PCM, while type 3 gives AC-3 and WMA Pro at each rate.
        std::vector<SubFormat> subs = a.formatType == 1 ? std::vector<SubFormat>{Pcm} : std::vector<SubFormat>{Ac3, WmaPro};
        auto formats = Alternate(a.alternate, a.channels, a.subframe, a.bits, mask, rates, subs);
        // Capture with fewer than four channels adds an unmasked copy after the masked formats.
        if (capture && a.channels < 4) {
            auto unmasked = Alternate(a.alternate, a.channels, a.subframe, a.bits, 0, rates, subs);
            formats.insert(formats.end(), unmasked.begin(), unmasked.end());
        }
        // Formats are appended per interface in the model's alternate order; interfaces with none
        // get no entry at all.
        auto &list = expected[a.interfaceNumber];
        list.insert(list.end(), formats.begin(), formats.end());
    }
    return expected;
}

TEST_F(Uac1StreamParseTest, RealDevicesGetTheEnginesAndFormatsTheirDescriptorsDescribe)
{
    // Refused by the AudioControl parse: feature units with volume but no mute.
    const std::map<std::string, NTSTATUS> refusals = {
        {"02-razer-kraken-x-headset", STATUS_INSUFFICIENT_RESOURCES},
        {"03-maudio-micro", STATUS_INSUFFICIENT_RESOURCES},
    };
    size_t served = 0;
    for (const std::string &name : fx::RealFixtureNames()) {
        SCOPED_TRACE(name);
        usbsim::Fixture fixture = fx::IdentifiedTwin(fx::Real(name));
        // Only class 1.0 devices are checked here.
        if (fixture.Make()->Version() != usbsim::UacVersion::V1) {
            continue;
        }
        NTSTATUS status = Run(fixture);
        auto refusal = refusals.find(name);
        // The listed devices must fail with their given status and are not counted as served.
        if (refusal != refusals.end()) {
            EXPECT_EQ(status, refusal->second);
            continue;
        }
        ASSERT_EQ(status, STATUS_SUCCESS);
        served++;

        std::map<ULONG, CUsbAudioStream *> streams;
        for (CUsbAudioStream *stream : Streams()) {
            // Each streaming interface must have exactly one stream.
            EXPECT_TRUE(streams.emplace(StreamPeek::InterfaceNumber(stream), stream).second);
        }
        std::map<ULONG, std::vector<Format>> got;
        for (const auto &entry : streams) {
            std::vector<Format> formats = StreamPeek::Formats(entry.second);
            // Streams with no formats are left out, to match ExpectedFormats, which makes no entry
            // for them.
            if (!formats.empty()) {
                got[entry.first] = formats;
            }
        }
        // Direction decides masks: recompute with each stream's own.
        std::map<ULONG, bool> capture;
        for (const auto &entry : streams) {
            capture[entry.first] = entry.second->IsCapture() != 0;
        }
        // ExpectedFormats takes a plain function pointer, so the lambda cannot capture; it reads
        // the map through this static pointer instead.
        static std::map<ULONG, bool> *lookup;
        lookup = &capture;
        // An interface without a stream counts as render.
        std::map<ULONG, std::vector<Format>> expected = ExpectedFormats(Model(), [](ULONG n) { return lookup->count(n) && lookup->at(n); });
        EXPECT_EQ(got, expected);
        for (const auto &entry : streams) {
            // Each engine has at least two terminals.
            EXPECT_GE(entry.second->GetTerminalCount(), 2u) << "interface " << entry.first;
        }
    }
    // At least seven class 1.0 real devices have to make it through the whole check.
    EXPECT_GE(served, 7u);
}

//
// A function of the test's own for the walks over entity graphs no parse would build.
//
class CGraphFunction : public CUsbAudioFunction {
public:
    CGraphFunction(PUNKNOWN outer) : CUsbAudioFunction(outer, 0x1234, 0x5678) {}
    // PrepareDevice is replaced with one that only succeeds, so Init can run without a parsed
    // device.
    STDMETHODIMP_(NTSTATUS) PrepareDevice() override { return STATUS_SUCCESS; }
    using CUsbAudioFunction::BindOutputTypes;
    using CUsbAudioFunction::SearchUpstream;
};

TEST_F(Uac1StreamParseTest, PathWalksEndOnASourceCycle)
{
    ASSERT_EQ(Run(fx::Uac1Minimal()), STATUS_SUCCESS);
    // The function is built with the test device as its outer unknown. The reference taken next is
    // the one dropped at the end of the test.
    auto *function = new (NonPagedPoolNx, kUnitTag) CGraphFunction(PUNKNOWN(static_cast<IUsbAudioDevice *>(&Device())));
    ASSERT_NE(function, nullptr);
    PUNKNOWN unknown = PUNKNOWN(static_cast<PNONDELEGATINGUNKNOWN>(function));
    unknown->AddRef();
    ASSERT_EQ(function->Init(nullptr, FunctionalDevice(), LowerDevice(), LowerDevice()), STATUS_SUCCESS);

    // 0 <- 1 <- 2 <- 1 (a cycle of single sources), and an output type 3 fed by 0.
    const ULONG sources[] = {1, 2, 1};
    for (ULONG id = 0; id < 3; id++) {
        auto *entity = new (NonPagedPoolNx, kUnitTag) CTopoEntity(nullptr, id, EntityKindVolume);
        ASSERT_NE(entity, nullptr);
        entity->AddRef();
        // Each entity has one source: 0 is fed by 1, 1 by 2, and 2 by 1, which closes a loop
        // between 1 and 2.
        EXPECT_EQ(entity->Initialize(1, &sources[id]), STATUS_SUCCESS);
        // Each entity is handed to the function through CAudioHal::AddEntity before the test drops
        // its own reference.
        EXPECT_EQ(function->CAudioHal::AddEntity(entity), STATUS_SUCCESS);
        entity->Release();
    }
    auto *outputType = new (NonPagedPoolNx, kUnitTag) COutputTypeEntity(nullptr, 3);
    ASSERT_NE(outputType, nullptr);
    outputType->AddRef();
    const ULONG values[] = {TerminalCategorySpeaker, TerminalCategoryHeadphones};
    // The output type offers the speaker and headphones categories.
    EXPECT_EQ(outputType->Initialize(0, 2, values), STATUS_SUCCESS);
    EXPECT_EQ(function->CAudioHal::AddEntity(static_cast<CTopoEntity *>(outputType)), STATUS_SUCCESS);
    outputType->Release();

    BOOLEAN reached = TRUE;
    // A search for an id that is not in the graph has to stop on the 1-2 loop and report it
    // unreached, while 2, which does lie upstream, is reached.
    EXPECT_EQ(function->SearchUpstream(0, 7, &reached), STATUS_SUCCESS);
    EXPECT_FALSE(reached);
    EXPECT_EQ(function->SearchUpstream(0, 2, &reached), STATUS_SUCCESS);
    EXPECT_TRUE(reached);
    // Binding output types walks this same graph, and it must also finish despite the loop.
    function->BindOutputTypes();

    unknown->Release();
}

} // namespace
} // namespace unit_test
