//
// The rewrite of the family-A chip's descriptor, run directly: the golden rewrites, every switch
// combination, every fixture (only the chip's layout is rewritten), the malformed twins and a
// seeded sweep of single-byte changes, whose accepted results then start through the driver.
//
#include <support/KernelTest.h>

#include "FamilyADescriptorCheck.h"

#include "sim/usb/DescriptorBuilder.h"

#include "usb/function/FamilyASettings.h"

#include "tools/Session.h"

#include <host/Pool.h>

#include <map>
#include <random>

namespace fx = usbsim::fixtures;
using namespace family_a_test;

namespace {

// Returns the chip's first configuration exactly as the fixture holds it, including any bytes past
// wTotalLength; the golden test compares those trailing bytes after a rewrite, so this copy is
// deliberately not cut with HeldBytes.
Bytes ChipDescriptor() { return fx::FamilyA().descriptors.configurations[0]; }

//
// The chip's layout with what a rewrite leaves, written with the fixtures' builder in the chip's
// order: the expected bytes of a golden rewrite up to its wTotalLength.
//
struct Layout {
    // Either 8 or 6. It picks the channel-config word, the length of feature unit 13's control
    // list, and the channel count written into terminal 1 and the mixer.
    uint8_t channels = 8;
    bool micIn = true, micRecording = true, micMonitoring = true;
    // Emitted as raw mixer unit 10 in the UAC1 layout: bLength, type, subtype, id, input count,
    // the inputs, then channels, config word and a zero, then mixerControls + 1 zero bytes.
    std::vector<uint8_t> mixer = {1, 9, 11};    // the playback mixer's inputs; empty: none
    size_t mixerControls = 12;
    // Feature unit 13's source. The default 10 is the mixer; layouts without a mixer set it to 1,
    // the streaming input terminal.
    uint8_t featureSource = 10;
    bool recordingMixer = false;
    // Besides 0, the golden cases use 14 (the selector), 15 (the line recording unit) and 2 (the
    // stereo-mix unit).
    uint8_t recordingSource = 14;               // 0: no recording terminal, no recording interface
    std::vector<uint8_t> selector = {8, 15, 16};
    bool lineIn = true, lineRecording = true, lineMonitoring = true;
    bool spdifIn = true, stereoMix = false;
    // Alternates of playback interface 1, looked up in the blocks map in Expected. Any value
    // missing from that map makes blocks.at throw.
    std::vector<uint8_t> alternates = {1, 2, 3, 4, 5};
};

// The order of the builder calls is the chip's order, and the unit and terminal ids are fixed,
// because the golden test compares every byte up to wTotalLength.
Bytes Expected(const Layout &l)
{
    using usbsim::ConfigBuilder;
    const uint16_t config = l.channels == 8 ? 0x063F : 0x003F;
    ConfigBuilder c;
    // The header always lists interfaces 1 and 2, even in layouts that emit no recording
    // interface.
    c.Interface(0, 0, 1, 1, 0).Uac1Header({1, 2}).Uac1InputTerminal(1, USB_AUDIO_TERMINAL_USB_STREAMING, l.channels, config);
    if (l.micIn) {
        c.Uac1InputTerminal(4, USB_AUDIO_TERMINAL_MICROPHONE, 2, 0x0003);
    }
    if (l.micRecording) {
        c.Uac1FeatureUnit(8, 4, 1, {0x01, 0x02, 0x02});
    }
    if (l.micMonitoring) {
        c.Uac1FeatureUnit(9, 4, 1, {0x01, 0x02, 0x02});
    }
    if (!l.mixer.empty()) {
        Bytes mixer = {0, 0x24, 0x04, 10, uint8_t(l.mixer.size())};
        mixer.insert(mixer.end(), l.mixer.begin(), l.mixer.end());
        mixer.insert(mixer.end(), {l.channels, uint8_t(config), uint8_t(config >> 8), 0});
        mixer.insert(mixer.end(), l.mixerControls + 1, 0);
        mixer[0] = uint8_t(mixer.size());
        c.Raw(mixer);
    }
    if (l.channels == 8) {
        c.Uac1FeatureUnit(13, l.featureSource, 1, {0x01, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02});
    } else {
        c.Uac1FeatureUnit(13, l.featureSource, 1, {0x01, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02});
    }
    c.Uac1OutputTerminal(3, USB_AUDIO_TERMINAL_SPEAKER, 13);
    if (l.recordingMixer) {
        c.Uac1Mixer(12, {9, 11}, 2, 0x0003, {0xFF});
    }
    if (l.recordingSource != 0) {
        c.Uac1OutputTerminal(7, USB_AUDIO_TERMINAL_USB_STREAMING, l.recordingSource);
    }
    if (!l.selector.empty()) {
        // Length is 5 leading bytes plus one per source plus a trailing zero; three sources give
        // 9.
        Bytes selector = {uint8_t(6 + l.selector.size()), 0x24, 0x05, 14, uint8_t(l.selector.size())};
        selector.insert(selector.end(), l.selector.begin(), l.selector.end());
        selector.push_back(0);
        c.Raw(selector);
    }
    if (l.lineIn) {
        c.Uac1InputTerminal(5, USB_AUDIO_TERMINAL_LINE_CONNECTOR, 2, 0x0003);
    }
    if (l.lineRecording) {
        c.Uac1FeatureUnit(15, 5, 1, {0x01, 0x02, 0x02});
    }
    if (l.lineMonitoring) {
        c.Uac1FeatureUnit(11, 5, 1, {0x01, 0x02, 0x02});
    }
    if (l.spdifIn) {
        c.Uac1InputTerminal(6, USB_AUDIO_TERMINAL_SPDIF_INTERFACE, 2, 0x0003);
    }
    // The stereo-mix unit (id 2, fed by recording mixer 12) sits between S/PDIF terminal 6 and its
    // unit 16. For that reason the spdifIn parts are emitted in two separate blocks.
    if (l.stereoMix) {
        c.Uac1FeatureUnit(2, 12, 1, {0x01, 0x02, 0x02});
    }
    if (l.spdifIn) {
        c.Uac1FeatureUnit(16, 6, 1, {0x01, 0x02, 0x02});
    }
    c.Interface(1, 0, 1, 2, 0);
    // Maps an alternate to its channel count and a single rate. A rate of 0 means the 44100/48000
    // pair is used instead. Alternates 1 to 4 carry 8, 2, 4 and 6 channels; alternate 5 is two
    // channels at 96000 only.
    const std::map<unsigned, std::pair<uint8_t, uint32_t>> blocks = {
        {1, {8, 0}}, {2, {2, 0}}, {3, {4, 0}}, {4, {6, 0}}, {5, {2, 96000}}};
    for (unsigned alternate : l.alternates) {
        auto [channels, rate] = blocks.at(alternate);
        c.Interface(1, uint8_t(alternate), 1, 2, 0).Uac1AsGeneral(1, USB_AUDIO_FORMAT_TAG_PCM);
        if (rate) {
            c.Uac1FormatTypeI(channels, 2, 16, {rate});
        } else {
            c.Uac1FormatTypeI(channels, 2, 16, {44100, 48000});
        }
        // The packet size is channels * 2 * 97, for example 1552 for eight channels and 388 for
        // two.
        c.AudioEndpoint(0x01, 0x09, uint16_t(channels * 2 * 97), 1).Uac1CsEndpoint(0x01);
    }
    // Recording interface 2 exists only with a recording terminal, and its AS_GENERAL links
    // terminal 7.
    if (l.recordingSource != 0) {
        c.Interface(2, 0, 1, 2, 0)
            .Interface(2, 1, 1, 2, 0)
            .Uac1AsGeneral(7, USB_AUDIO_FORMAT_TAG_PCM)
            .Uac1FormatTypeI(2, 2, 16, {44100, 48000})
            .AudioEndpoint(0x82, 0x05, 196, 1)
            .Uac1CsEndpoint(0x01);
    }
    Bytes bytes = c.Build();
    // Offset 4 is bNumInterfaces. It is forced to 4 whatever the builder wrote, so layouts that
    // drop interface 2 still expect the chip's count.
    bytes[4] = 4;   // bNumInterfaces stays the chip's
    return bytes;
}

// The switches the driver's settings rule gives a chip in no row of the device table.
std::vector<UCHAR> DefaultSwitchesOfChip(uint8_t register8)
{
    // The lookup callback always answers STATUS_OBJECT_NAME_NOT_FOUND, so the rule falls back to
    // its defaults for this register8. The golden cases pair 0x00 with the 8-channel layout and
    // 0x03 with the 6-channel one.
    FAMILY_A_SETTINGS settings;
    ResolveFamilyASettings(0x2F4C, 0x0700, 0x9F, register8,
                           [](PVOID, PCWSTR, PULONG) -> NTSTATUS { return STATUS_OBJECT_NAME_NOT_FOUND; }, nullptr,
                           &settings);
    return std::vector<UCHAR>(settings.Switches, settings.Switches + BuildConfig::FamilyASwitchCount);
}

class FamilyARebuildTest : public KernelTest {};

TEST_F(FamilyARebuildTest, GoldenRewrites)
{
    // controlTotal is the AudioControl header's wTotalLength, and total is the configuration's
    // wTotalLength after the rewrite.
    struct Case {
        std::string name;
        std::vector<UCHAR> switches;
        Layout layout;
        uint16_t controlTotal, total;
    };
    // Six channels: alternate 1, the 8-channel block, is gone and the mixer carries 8 controls.
    Layout sixChannels;
    sixChannels.channels = 6;
    sixChannels.mixerControls = 8;
    sixChannels.alternates = {2, 3, 4, 5};

    // Without both monitoring units the mixer has no inputs, so feature unit 13 is fed straight
    // from terminal 1.
    Layout noMonitoring;
    noMonitoring.micMonitoring = noMonitoring.lineMonitoring = false;
    noMonitoring.mixer = {};
    noMonitoring.featureSource = 1;

    Layout lineOnly;
    lineOnly.micRecording = false;
    lineOnly.spdifIn = false;
    lineOnly.selector = {};
    lineOnly.recordingSource = 15;

    Layout stereoMixOnly;
    stereoMixOnly.micRecording = stereoMixOnly.lineRecording = stereoMixOnly.spdifIn = false;
    stereoMixOnly.recordingMixer = stereoMixOnly.stereoMix = true;
    stereoMixOnly.selector = {};
    stereoMixOnly.recordingSource = 2;

    Layout noInputTerminals;
    noInputTerminals.micIn = noInputTerminals.micRecording = noInputTerminals.micMonitoring = false;
    noInputTerminals.lineIn = noInputTerminals.lineRecording = noInputTerminals.lineMonitoring = false;
    noInputTerminals.spdifIn = false;
    noInputTerminals.mixer = {};
    noInputTerminals.featureSource = 1;
    noInputTerminals.selector = {};
    noInputTerminals.recordingSource = 0;

    Layout noRecordingInput;
    noRecordingInput.micRecording = noRecordingInput.lineRecording = noRecordingInput.spdifIn = false;
    noRecordingInput.selector = {};
    noRecordingInput.recordingSource = 0;

    // Each string holds 14 digits in FamilyASwitch order; the last digit is
    // Disable8ChOutSupported, as the case of that name shows.
    const std::vector<Case> cases = {
        {"defaults on the 8-channel chip", DefaultSwitchesOfChip(0x00), {}, 176, 485},
        {"defaults on the 6-channel chip", DefaultSwitchesOfChip(0x03), sixChannels, 170, 433},
        {"both monitoring units off", Switches("00011001110000"), noMonitoring, 131, 440},
        {"Disable8ChOutSupported", Switches("00000001110001"), sixChannels, 170, 433},
        {"only the line recording unit", Switches("00100101110000"), lineOnly, 135, 444},
        {"only the stereo-mix unit", Switches("00100110110000"), stereoMixOnly, 148, 457},
        {"all three input terminals off", Switches("11100001110000"), noInputTerminals, 47, 301},
        {"input terminals without a recording input", Switches("00100111110000"), noRecordingInput, 116, 370},
    };
    // The chip is not cut to wTotalLength, so the rewrite sees the whole fixture buffer, as a
    // device object would hold it.
    const Bytes chip = ChipDescriptor();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Rewrite r = RunRewrite(chip, c.switches);
        ASSERT_EQ(r.status, STATUS_SUCCESS);
        EXPECT_EQ(Word(r.bytes, 2), c.total);
        // Offset 23 is 9 bytes of configuration + 9 of interface 0 + 5 into the header, where the
        // header's wTotalLength sits.
        EXPECT_EQ(Word(r.bytes, 23), c.controlTotal);
        Bytes expected = Expected(c.layout);
        // This assert keeps the slice on the next line within r.bytes.
        ASSERT_EQ(expected.size(), c.total);
        EXPECT_EQ(Bytes(r.bytes.begin(), r.bytes.begin() + c.total), expected);
        // The bytes after the descriptor, the HID interface among them, stay.
        EXPECT_TRUE(std::equal(r.bytes.begin() + c.total, r.bytes.end(), chip.begin() + c.total));
        EXPECT_EQ(r.outcome.TotalLength, c.total);
        EXPECT_EQ(r.outcome.ControlTotalLength, c.controlTotal);
    }

    // Both 6- and 8-channel output off: refused, nothing changed.
    Rewrite refused = RunRewrite(chip, Switches("00000001110011"));
    EXPECT_EQ(refused.status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(refused.bytes, chip);
    EXPECT_EQ(refused.outcome.Refusal, FamilyARefusalNoOutputChannels);
}

// The implied switches are written back, and the outcome names the rows and their deciding
// switches as the report shows them.
TEST_F(FamilyARebuildTest, ImpliedSwitchesAndTheRowsOutcome)
{
    // Only digits 3, 5 and 7 differ between the input and the written-back switches; they are the
    // three implied bits checked next.
    Rewrite r = RunRewrite(ChipDescriptor(), Switches("10000000110001"));
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.switches, Switches("10010101110001"));
    auto bit = [](BuildConfig::FamilyASwitch s) { return FAMILY_A_SWITCH_BIT(s); };
    EXPECT_EQ(r.outcome.ImpliedSwitches,
              bit(BuildConfig::DisableMicInAAUnit) | bit(BuildConfig::DisableMicInRecUnit) |
                  bit(BuildConfig::DisableStereoMixRecUnit));

    // offset is the row's place in the chip's bytes; newOffset and newLength are its place and
    // size after the rewrite.
    struct Row {
        USHORT offset;
        FAMILY_A_ROW_ACTION action;
        ULONG switches;
        USHORT newOffset, newLength;
    };
    const ULONG eight = bit(BuildConfig::Disable8ChOutSupported);
    // Offsets trace the drops. The rows at 40, 52 and 62 span 32 bytes, so the row at 72 moves to
    // 40. Its 18 bytes put the next kept row, 97, at 58, and that row's 14 bytes put the row at
    // 113 at 72.
    const std::vector<Row> rows = {
        {0, FamilyARowChanged, 0, 0, 9},
        {9, FamilyARowKept, 0, 9, 9},
        {18, FamilyARowChanged, 0, 18, 10},
        {28, FamilyARowChanged, eight, 28, 12},
        {40, FamilyARowDropped, bit(BuildConfig::DisableMicInTerminal), 0, 0},
        {52, FamilyARowDropped, bit(BuildConfig::DisableMicInRecUnit), 0, 0},
        {62, FamilyARowDropped, bit(BuildConfig::DisableMicInAAUnit), 0, 0},
        // c = 6, p = 2, n = 8: 10 + 2 + 6
        {72, FamilyARowRegenerated, bit(BuildConfig::DisableMicInAAUnit) | eight, 40, 18},
        {97, FamilyARowChanged, eight, 58, 14},
        {113, FamilyARowKept, 0, 72, 9},
        {122, FamilyARowDropped, bit(BuildConfig::DisableMicInAAUnit) | bit(BuildConfig::DisableStereoMixRecUnit), 0, 0},
        {135, FamilyARowKept, 0, 81, 9},
        {144, FamilyARowRegenerated,
         bit(BuildConfig::DisableMicInRecUnit) | bit(BuildConfig::DisableStereoMixRecUnit), 90, 8},
        {154, FamilyARowKept, 0, 98, 12},
        {198, FamilyARowDropped, bit(BuildConfig::DisableStereoMixRecUnit), 0, 0},
        {227, FamilyARowDropped, eight, 0, 0},
        {411, FamilyARowChanged, 0, 0, 43},
        {454, FamilyARowKept, 0, 0, 55},
    };
    // A missing row fails the assert below; if two rows share an offset, the last one wins.
    for (const Row &row : rows) {
        SCOPED_TRACE(row.offset);
        const FAMILY_A_ROW_RESULT *result = nullptr;
        for (const FAMILY_A_ROW_RESULT &candidate : r.outcome.Rows) {
            if (candidate.Offset == row.offset) {
                result = &candidate;
            }
        }
        ASSERT_NE(result, nullptr);
        EXPECT_EQ(result->Action, row.action);
        EXPECT_EQ(result->Switches, row.switches);
        EXPECT_EQ(result->NewLength, row.newLength);
        // A newOffset of 0 marks rows whose new place is not checked, such as the rows at 411 and
        // 454.
        if (row.newOffset != 0) {
            EXPECT_EQ(result->NewOffset, row.newOffset);
        }
        // For surviving rows under 40 bytes, the byte at the new offset, which is bLength, must
        // equal the new length. The 43- and 55-byte rows are left out of this check.
        if (row.action != FamilyARowDropped && row.newLength < 40) {
            EXPECT_EQ(r.bytes[result->NewOffset], row.newLength);
        }
    }
}

// All 2^14 switch sets: refused untouched with both 6 and 8 channels off, otherwise a descriptor
// the parsers can walk, with no dangling id and exactly the enabled playback alternates.
TEST_F(FamilyARebuildTest, EverySwitchCombination)
{
    const Bytes chip = ChipDescriptor();
    unsigned faults = 0;
    // 2^14 = 16384 runs. Every fault is counted, but only the first five are reported.
    for (unsigned bits = 0; bits < (1u << BuildConfig::FamilyASwitchCount); bits++) {
        std::vector<UCHAR> switches = SwitchesOfBits(bits);
        Rewrite r = RunRewrite(chip, switches);
        std::string fault;
        // The only combination that must be refused is the one with both 6- and 8-channel output
        // disabled.
        const bool noOutput = switches[BuildConfig::Disable6ChOutSupported] && switches[BuildConfig::Disable8ChOutSupported];
        if (noOutput) {
            if (r.status != STATUS_UNSUCCESSFUL || r.bytes != chip) {
                fault = "not refused untouched";
            }
        } else if (r.status != STATUS_SUCCESS) {
            fault = "refused";
        } else {
            // The rewrite ran on the whole chip buffer, so that buffer's size is the number of
            // bytes held.
            fault = ConsistencyFault(r.bytes, chip.size());
            std::vector<unsigned> enabled;
            // In the blocks order the index plus one is the alternate, which matches the blocks
            // map in Expected: 1 for eight channels, 2 for two, 3 for four, 4 for six. Alternate 5
            // is expected in every case.
            const BuildConfig::FamilyASwitch blocks[] = {BuildConfig::Disable8ChOutSupported,
                                                         BuildConfig::Disable2ChOutSupported,
                                                         BuildConfig::Disable4ChOutSupported,
                                                         BuildConfig::Disable6ChOutSupported};
            for (unsigned i = 0; i < 4; i++) {
                if (!switches[blocks[i]]) {
                    enabled.push_back(i + 1);
                }
            }
            enabled.push_back(5);
            if (fault.empty() && Alternates(r.bytes, 1) != enabled) {
                fault = "playback alternates differ from the enabled ones";
            }
            // Bytes past the new wTotalLength must still equal the chip's bytes at the same
            // offsets.
            if (fault.empty() && !std::equal(r.bytes.begin() + Word(r.bytes, 2), r.bytes.end(),
                                             chip.begin() + Word(r.bytes, 2))) {
                fault = "the bytes after the descriptor changed";
            }
        }
        if (!fault.empty() && ++faults <= 5) {
            ADD_FAILURE() << "switches " << std::hex << bits << ": " << fault;
        }
    }
    EXPECT_EQ(faults, 0u);
    // Every allocation under the rewrite's tag must be freed by the time all 16384 runs finish.
    EXPECT_EQ(host::pool::StatsOf(host::pool::Tag("FMLA")).liveBlocks, 0u);
}

// Without memory for the work buffer the rewrite fails and leaves the descriptor.
TEST_F(FamilyARebuildTest, NoMemoryLeavesTheDescriptor)
{
    const Bytes chip = ChipDescriptor();
    // The rewrite's first allocation under this tag fails. Failures are cleared before the checks,
    // so later tests allocate normally.
    host::pool::FailNthOfTag(host::pool::Tag("FMLA"), 1);
    Rewrite r = RunRewrite(chip, Switches(kDefaultSwitches));
    host::pool::ClearFailures();
    EXPECT_EQ(r.status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(r.outcome.Refusal, FamilyARefusalNoMemory);
    EXPECT_EQ(r.bytes, chip);
}

//
// Every configuration of every hand-made fixture (the malformed twins included) and of every
// real one, with a few switch sets: only the chip's layout is rewritten; everything else is
// refused with its bytes unchanged.
//
TEST_F(FamilyARebuildTest, OnlyTheChipsLayoutIsRewritten)
{
    std::vector<usbsim::Fixture> fixtures = {
        fx::Uac1Headset(),  fx::Uac1Headset44k24(), fx::Uac1MixSel71(), fx::Uac1Minimal(),
        fx::Uac1Continuous20Bit(), fx::Uac2Dac(), fx::Uac2Units(), fx::Uac2Units(false),
        fx::FamilyA(),      fx::FamilyA(0x0703, 0x00), fx::FamilyB(), fx::FamilyC(), fx::FamilyD(),
        fx::ChipE(0x1F),    fx::ChipQ0(std::nullopt), fx::NoIdString(true), fx::AsioListed(0),
    };
    for (usbsim::Fixture &f : fx::Malformed()) {
        fixtures.push_back(std::move(f));
    }
    for (const std::string &name : fx::RealFixtureNames()) {
        usbsim::Fixture real = fx::Real(name);
        // Configurations are numbered from 1. Each one becomes its own fixture with its number in
        // the name, since only configurations[0] is read below.
        for (unsigned configuration = 1; configuration <= real.descriptors.configurations.size(); configuration++) {
            fixtures.push_back(fx::Real(name, configuration));
            fixtures.back().name += " configuration " + std::to_string(configuration);
        }
    }
    const std::vector<std::string> switchSets = {kDefaultSwitches, "00000000000000", "11111111111100",
                                                 "00100111110001", "00011001110000"};
    const Bytes chip = HeldBytes(ChipDescriptor());
    unsigned rewritten = 0;
    for (const usbsim::Fixture &fixture : fixtures) {
        SCOPED_TRACE(fixture.name);
        const Bytes held = HeldBytes(fixture.descriptors.configurations[0]);
        // A fixture counts as the chip only if it matches byte for byte once cut to wTotalLength.
        const bool chipLayout = held == chip;
        for (const std::string &set : switchSets) {
            Rewrite r = RunRewrite(held, Switches(set));
            if (chipLayout) {
                EXPECT_EQ(r.status, STATUS_SUCCESS) << set;
                EXPECT_EQ(ConsistencyFault(r.bytes, held.size()), "") << set;
                rewritten++;
            } else {
                EXPECT_EQ(r.status, STATUS_UNSUCCESSFUL) << set;
                EXPECT_EQ(r.bytes, held) << set;
                // Every refusal must name a reason other than FamilyARefusalNone.
                EXPECT_NE(r.outcome.Refusal, FamilyARefusalNone) << set;
            }
        }
    }
    // Exactly two fixtures hold the chip's bytes; each runs with all five sets, giving 10.
    EXPECT_EQ(rewritten, 2 * switchSets.size());
    EXPECT_EQ(host::pool::StatsOf(host::pool::Tag("FMLA")).liveBlocks, 0u);
}

// The malformed twins of the chip: each refused by the check, for its own reason.
TEST_F(FamilyARebuildTest, MalformedTwinsOfTheChipAreRefused)
{
    const std::vector<std::pair<std::string, FAMILY_A_REFUSAL>> twins = {
        {"family-a-cut-at-218", FamilyARefusalShort},
        {"family-a-cut-inside-411", FamilyARefusalShort},
        {"family-a-cut-inside-454", FamilyARefusalShort},
        {"family-a-length-changed", FamilyARefusalLength},
        {"family-a-wrong-subtype", FamilyARefusalDescriptor},
        {"family-a-id-moved", FamilyARefusalId},
        {"family-a-no-rate", FamilyARefusalRate},
    };
    for (const auto &[name, refusal] : twins) {
        SCOPED_TRACE(name);
        const Bytes held = HeldBytes(fx::MalformedByName(name).descriptors.configurations[0]);
        Rewrite r = RunRewrite(held, Switches(kDefaultSwitches));
        EXPECT_EQ(r.status, STATUS_UNSUCCESSFUL);
        EXPECT_EQ(r.outcome.Refusal, refusal);
        EXPECT_EQ(r.bytes, held);
    }
}

//
// A seeded sweep of single-byte changes to the chip's descriptor (with the default and a few
// other switch sets): each is refused with the bytes unchanged, or gives a descriptor that walks
// exactly to its wTotalLength, whose header counts its AudioControl bytes.
//
TEST_F(FamilyARebuildTest, SingleByteChangesAreRefusedOrRewrittenConsistently)
{
    const Bytes chip = ChipDescriptor();
    // The fixed seed makes every step reproducible from the byte and value that the failure
    // reports.
    std::mt19937 random(46);
    const std::vector<std::string> switchSets = {kDefaultSwitches, "00000001110001", "11100001110000",
                                                 "00100110110000"};
    unsigned refused = 0, rewritten = 0, faults = 0;
    for (unsigned step = 0; step < 4000; step++) {
        Bytes changed = chip;
        size_t at = random() % changed.size();
        uint8_t value = uint8_t(random());
        // Flipping the low bit guarantees the byte really changes.
        if (value == changed[at]) {
            value ^= 0x01;
        }
        changed[at] = value;
        // A change inside wTotalLength's own bytes shortens the held buffer.
        changed = HeldBytes(changed);
        Rewrite r = RunRewrite(changed, Switches(switchSets[step % switchSets.size()]));
        std::string fault;
        if (r.status == STATUS_UNSUCCESSFUL) {
            refused++;
            if (r.bytes != changed) {
                fault = "refused, but the bytes changed";
            }
        } else if (r.status == STATUS_SUCCESS) {
            rewritten++;
            size_t total = Word(r.bytes, 2);
            size_t walked = 0;
            // The walk stops at a bLength under 2 or one that runs past the total. A descriptor
            // that is walked completely ends exactly at total.
            while (walked < total && r.bytes[walked] >= 2 && r.bytes[walked] <= total - walked) {
                walked += r.bytes[walked];
            }
            if (walked != total || total > changed.size()) {
                fault = "the walk does not end at wTotalLength";
            }
        } else {
            fault = "status " + std::to_string(r.status);
        }
        if (!fault.empty() && ++faults <= 5) {
            ADD_FAILURE() << "byte " << at << " := " << unsigned(value) << ": " << fault;
        }
    }
    EXPECT_EQ(faults, 0u);
    // Both outcomes must occur, so the sweep exercises the refusal path and the rewrite path.
    EXPECT_GT(refused, 0u);
    EXPECT_GT(rewritten, 0u);
}

//
// The sweep's second stage: the chip with a single-byte change that the rewrite accepts, started
// through the driver, either starts or is refused, with no verifier finding and nothing left
// behind. Seeded; each part runs its own share of accepted changes on the 8-channel and the
// 6-channel chip, whose default switches the pre-check uses as the driver does.
//
class FamilyASweepStartTest : public KernelTest, public testing::WithParamInterface<unsigned> {};

TEST_P(FamilyASweepStartTest, AcceptedChangesStartOrAreRefusedCleanly)
{
    constexpr unsigned kStartsPerPart = 20;
    const unsigned part = GetParam();
    // Odd parts use 0x03 and even parts use 0x00; the golden cases pair these with the 6- and
    // 8-channel layouts.
    const uint8_t register8 = part % 2 ? 0x03 : 0x00;
    const usbsim::Fixture chip = fx::FamilyA(0x0700, register8);
    const std::vector<UCHAR> switches = DefaultSwitchesOfChip(register8);
    // Each part has its own seed, so the eight parts try different changes.
    std::mt19937 random(4600 + part);
    unsigned starts = 0, started = 0;
    // The 4000-step cap ends the loop even if few changes are accepted; the check after the loop
    // then fails.
    for (unsigned step = 0; starts < kStartsPerPart && step < 4000; step++) {
        usbsim::Fixture changed = chip;
        Bytes &configuration = changed.descriptors.configurations[0];
        size_t at = random() % configuration.size();
        uint8_t value = uint8_t(random());
        if (value == configuration[at]) {
            value ^= 0x01;
        }
        configuration[at] = value;
        // Changes the rewrite refuses are skipped, so only accepted ones are started through the
        // driver.
        if (RunRewrite(HeldBytes(configuration), switches).status != STATUS_SUCCESS) {
            continue;
        }
        SCOPED_TRACE(testing::Message() << "byte " << at << " := " << unsigned(value));
        NTSTATUS status;
        {
            // The session lives in its own scope, so it is destroyed before the status is checked
            // and the system restarted.
            usbaudio_sim::Session session(changed);
            status = session.Run();
        }
        // Each run must finish with a final status rather than STATUS_PENDING.
        EXPECT_NE(status, STATUS_PENDING);
        started += NT_SUCCESS(status) ? 1 : 0;
        starts++;
        // Any leak or verifier finding of the run fails the test here.
        RestartSystem();
    }
    // Fails if 4000 steps did not yield 20 accepted changes.
    EXPECT_EQ(starts, kStartsPerPart);
    // At least one accepted change must actually start.
    EXPECT_GT(started, 0u);
}

// Parts 0 to 7: four on the 8-channel chip and four on the 6-channel one, 160 starts in all.
INSTANTIATE_TEST_SUITE_P(Parts, FamilyASweepStartTest, testing::Range(0u, 8u));

} // namespace
