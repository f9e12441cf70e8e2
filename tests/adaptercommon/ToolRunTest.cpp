//
// The command-line tool's run on the built-in default device, on every real device and on a
// descriptor file pair: it ends without a bug check or a verifier finding and gives a verdict.
//
#include <support/KernelTest.h>

#include "tools/AsioReport.h"
#include "tools/PowerReport.h"
#include "tools/DeviceCatalog.h"
#include "tools/HeadsetScript.h"
#include "tools/PlayRecord.h"
#include "tools/Report.h"
#include "tools/Session.h"
#include "tools/StreamEndpoints.h"

#include "config/BuildConfig.h"
#include "usb/device/AsioStreamEntry.h"

#include <host/Pool.h>
#include <host/Threads.h>
#include <host/Verifier.h>

#include <algorithm>
#include <regex>

#include <usbaudio.h>

using namespace usbaudio_sim;

namespace {

// Runs the device as the tool does, on the fixture's system, and returns the report.
std::string RunAndReport(const DeviceChoice &choice)
{
    // Declared outside the block, so the observation outlives the Session; the verifier's findings
    // are read only after the session's scope has closed.
    Observation observation;
    {
        Session session(choice.fixture);
        session.Run();
        observation = session.Observe();
    }
    return FormatReport(choice.origin, choice.fixture.name, observation,
                        host::verifier::Findings());
}

// Matches one of two verdicts on a line of its own: "VERDICT: started", or a failure naming the
// status, its eight-digit hex code and the quoted step. For example, "VERDICT: start FAILED with
// STATUS_UNSUCCESSFUL (0xC0000001) at \"audio function initialised\"" matches the second form.
const std::regex kVerdict("\nVERDICT: (started|start FAILED with STATUS_[A-Z_0-9]+ \\(0x[0-9A-F]{8}\\) at \"[^\"]+\")");

// Each parameter is one command-line argument; the empty string stands for running with no
// argument at all.
class ToolRunTest : public KernelTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(ToolRunTest, GivesAVerdict)
{
    std::vector<std::string> arguments;
    // With no argument, ResolveDevice picks the built-in default device.
    if (!GetParam().empty()) {
        arguments.push_back(GetParam());
    }
    std::string error;
    std::optional<DeviceChoice> choice = ResolveDevice(arguments, &error);
    ASSERT_TRUE(choice) << error;

    std::string report = RunAndReport(*choice);
    EXPECT_TRUE(std::regex_search(report, kVerdict)) << report;
    // Every run, started or refused, must report which audio function was chosen.
    EXPECT_NE(report.find("Audio function\n  chosen:"), std::string::npos) << report;
}

// The empty name comes first, so the default device runs before every real fixture.
std::vector<std::string> DevicesToRun()
{
    std::vector<std::string> names = {""};
    for (const std::string &name : usbsim::fixtures::RealFixtureNames()) {
        names.push_back(name);
    }
    return names;
}

// Test names may hold only letters, digits and underscores, so every other character becomes an
// underscore (for example "a-b.c" becomes "a_b_c"), and the empty parameter is named "default".
INSTANTIATE_TEST_SUITE_P(Devices, ToolRunTest, ::testing::ValuesIn(DevicesToRun()),
                         [](const ::testing::TestParamInfo<std::string> &info) {
                             std::string name = info.param.empty() ? "default" : info.param;
                             for (char &c : name) {
                                 // The cast keeps isalnum's argument in range; a negative char
                                 // value would be undefined for it.
                                 if (!isalnum((unsigned char)c)) {
                                     c = '_';
                                 }
                             }
                             return name;
                         });

class ToolTest : public KernelTest {};

TEST_F(ToolTest, DefaultDeviceReportsItsFunctionAndDisplayName)
{
    std::string error;
    std::string report = RunAndReport(*ResolveDevice({}, &error));
    EXPECT_NE(report.find("built-in default headset"), std::string::npos) << report;
    EXPECT_NE(report.find("chosen:   generic USB Audio Class 1.0 function"), std::string::npos);
    EXPECT_NE(report.find("string 0x50: \"GENERIC USB AUDIO\""), std::string::npos);
    // The registry line must carry the build's fixed display name, converted to the report's
    // narrow text.
    EXPECT_NE(report.find("\"FriendlyName\" = REG_SZ \"" + Narrow(BuildConfig::FixedDisplayName) + "\""),
              std::string::npos);
    EXPECT_NE(report.find("no findings"), std::string::npos);
    // What the AudioControl parse built: the units with their nodes, the terminals' jacks.
    EXPECT_NE(report.find("  unit 2 (feature unit)\n    node 1 mute, 1 channel(s), from 0\n"
                          "    node 2 volume, 2 channel(s), from 1\n"),
              std::string::npos);
    EXPECT_NE(report.find("    category 2 HP\n    jack: channels 000003, colour 00FF00"), std::string::npos);
}

TEST_F(ToolTest, DescriptorFilesAndNames)
{
    // A real fixture's device and configuration descriptors, stored as a pair of files in the
    // fixtures folder.
    const std::string folder = usbsim::fixtures::RealFixturesFolder().string() + "/";
    const std::string device = folder + "01-logitech-h340-headset.dev.bin";
    const std::string configuration = folder + "01-logitech-h340-headset.cfg1.bin";

    // A single file of either kind, a pair of files, a family name or a real fixture name
    // resolves. An unknown name, a missing file or two names do not.
    struct Case {
        std::vector<std::string> arguments;
        bool found;
    } cases[] = {
        {{device}, true},
        {{configuration}, true},
        {{configuration, device}, true},
        {{"family-b"}, true},
        {{"21-topping-d50s"}, true},
        {{"no-such-device"}, false},
        {{folder + "missing.dev.bin"}, false},
        {{"family-b", "family-c"}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.arguments[0]);
        std::string error;
        std::optional<DeviceChoice> choice = ResolveDevice(c.arguments, &error);
        EXPECT_EQ(choice.has_value(), c.found) << error;
        // An error message is given exactly when resolving fails, so it must be empty whenever a
        // device is found.
        EXPECT_EQ(error.empty(), c.found);
    }

    std::string error;
    std::optional<DeviceChoice> files = ResolveDevice({device}, &error);
    ASSERT_TRUE(files);
    // Resolved from its file alone, the fixture holds the same configuration descriptor as the
    // real fixture of that name.
    EXPECT_EQ(files->fixture.descriptors.configurations[0],
              usbsim::fixtures::Real("01-logitech-h340-headset").descriptors.configurations[0]);
    std::string report = RunAndReport(*files);
    EXPECT_TRUE(std::regex_search(report, kVerdict)) << report;
}

TEST_F(ToolTest, IdentificationAndRefusalAreExplained)
{
    struct Case {
        std::vector<std::string> arguments;
        std::vector<std::string> lines;
    };
    // The common start of a refused verdict; the reason follows the "; ".
    const std::string refusedAtInit =
        "VERDICT: start FAILED with STATUS_UNSUCCESSFUL (0xC0000001) at \"audio function initialised\"; ";
    // Expected only when the first argument is the identify-generic option; the check after the
    // report also proves that no other case mentions a twin.
    const std::string twin = "identified twin: string 0x50 \"GENERIC USB AUDIO\" added by the simulation";
    std::vector<Case> cases = {
        {{"no-id-string"},
         {"  identified  no: strings 0x50 and 0x32 not readable, and 2F4C:1011 is not in this "
          "build's table of devices identified by id\n",
          "  [--] audio function initialised   <== failed here\n",
          refusedAtInit + "the device has no identification string and this build does not list it\n"}},
        {{"chip-e"},
         {"  identified  chip FMLE (string 0x50 \"FMLE AUDIO\"), its vendor requests answered 0x1F\n",
          "  record      feature mask 0x003E00A5, second word 0x00000000, flags 0x00000000 (changed "
          "by row 0 of this build's FMLE adjustments)\n",
          "  [ok] audio function initialised\n"}},
        {{"chip-q0"},
         {refusedAtInit + "chip TXK7Q0 reports a variant this build does not serve (A 0x01, B 0x02)\n"}},
        // A real class 1.0 device is refused; its identified twin is served, and says so.
        {{"01-logitech-h340-headset"}, {refusedAtInit + "the device has no identification string"}},
        {{"--identify-generic", "01-logitech-h340-headset"},
         {twin, "  [ok] audio function initialised\n",
          "(identified twin: the identification string was added by the simulation)\n"}},
    };
    for (const Case &c : cases) {
        // The last argument names the device even when an option comes before it.
        SCOPED_TRACE(c.arguments.back());
        std::string error;
        std::optional<DeviceChoice> choice = ResolveDevice(c.arguments, &error);
        ASSERT_TRUE(choice) << error;
        std::string report = RunAndReport(*choice);
        for (const std::string &line : c.lines) {
            EXPECT_NE(report.find(line), std::string::npos) << line << "\n" << report;
        }
        EXPECT_EQ(report.find(twin) != std::string::npos, c.arguments[0] == kIdentifyGenericOption);
        EXPECT_NE(report.find("no findings"), std::string::npos);
        // Each case starts on a fresh system, so nothing from the last device carries over.
        RestartSystem();
    }
}

// A class 2.0 device: the AudioControl graph with its clock's rates, its terminals' clocks and
// the status thread's pipes; a refused one names the descriptor and the rule in plain words.
TEST_F(ToolTest, Uac2GraphAndRefusalsAreExplained)
{
    // Shared prefix of the refused verdicts below; each case adds its own reason after it.
    const std::string refusedAtInit =
        "start FAILED with STATUS_UNSUCCESSFUL (0xC0000001) at \"audio function initialised\"; ";
    struct Case {
        std::string device;
        std::vector<std::string> lines;
    };
    // The DAC is served and its graph is listed. A clock selector, an effect unit or a continuous
    // clock range is refused, and a device with no mute control is reported as such.
    const std::vector<Case> cases = {
        {"uac2-dac",
         {"  unit 41 (clock source)\n    node 0 clock\n    rates: 44100 48000 88200 96000 176400 192000 Hz\n",
          "  unit 1 (input terminal), clocked by 41\n",
          "  unit 2 (feature unit)\n    node 2 mute, 1 channel(s), from 1\n    node 3 volume, 2 channel(s), from 2\n",
          "  unit 3 (output terminal), clocked by 41\n    node 4 output terminal, from 3\n",
          "  status thread: interrupt IN 0x83, 6 bytes; bulk IN 0x84, 512 bytes\n",
          "  render engine on interface 1, name \"HPOut00\", kind 2 HP\n",
          "    clock: unit 41, node 0, rates 44100 48000 88200 96000 176400 192000\n",
          "    format: alternate 2, 2 ch, 192000 Hz, 32/24 bits, mask 0x3, PCM\n"
          "    format: alternate 3, 2 ch, 44100 Hz, 64/64 bits, mask 0x3, DSD\n"
          "    format: alternate 3, 2 ch, 88200 Hz, 64/64 bits, mask 0x3, DSD\n"
          "  capture engine on interface 2",
          "  [ok] audio function initialised\n", "\nVERDICT: started"}},
        {"21-topping-d50s",
         {"  AudioControl  refused at unit 40, CLOCK_SELECTOR (subtype 0x0B): this driver serves class 2.0 "
          "functions whose terminals are clocked by a clock source directly\n",
          "  [--] audio function initialised   <== failed here\n",
          "VERDICT: " + refusedAtInit +
              "the AudioControl interface has a clock selector (unit 40), which this driver does not serve\n"}},
        {"uac2-effect-unit", {"the AudioControl interface has an effect unit (unit 43), which this driver does not serve"}},
        {"clock-range-continuous",
         {"VERDICT: start FAILED with STATUS_INVALID_PARAMETER (0xC000000D) at \"audio function initialised\"; "
          "clock source 41 reports a continuous range 8000 to 192000 Hz\n"}},
        {"17-behringer-wing", {"declares no mute control\n"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.device);
        std::string error;
        std::optional<DeviceChoice> choice = ResolveDevice({c.device}, &error);
        ASSERT_TRUE(choice) << error;
        std::string report = RunAndReport(*choice);
        for (const std::string &line : c.lines) {
            EXPECT_NE(report.find(line), std::string::npos) << line << "\n" << report;
        }
        EXPECT_NE(report.find("no findings"), std::string::npos) << report;
        RestartSystem();
    }
}

// A class 2.0 feature unit whose volume RANGE request the device refuses: the level node cannot
// be bound, the build ends, and the report names the unit, the request, how it was refused and
// the rule.
TEST_F(ToolTest, Uac2RefusedRangeRequestIsNamed)
{
    // Each case makes the device refuse the RANGE request in a different way: a stall or no
    // answer. The verdict must name which one.
    struct Case {
        const char *name;
        usbsim::ControlFault fault;
        std::string verdict;
    };
    const std::vector<Case> cases = {
        {"volume-range-stalls", usbsim::ControlFault::Stalled(),
         "; the device stalled the RANGE request of feature unit 2's volume control, and a level control is built "
         "only with its range\n"},
        {"volume-range-unanswered", usbsim::ControlFault::Unanswered(),
         "; the device did not answer the RANGE request of feature unit 2's volume control"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        usbsim::Fixture fixture = usbsim::fixtures::Uac2Dac();
        fixture.name = c.name;
        // The DAC's own configure is captured by value before fixture.configure is replaced, then
        // runs first, so the fault is added to the device as the DAC normally builds it.
        fixture.configure = [previous = fixture.configure, fault = c.fault](usbsim::SimUacDevice &d) {
            if (previous) {
                previous(d);
            }
            // RANGE of any control of unit 2 on interface 0.
            d.AddControlFault(usbsim::ControlMatch{0xA1, USB_AUDIO2_REQUEST_RANGE, std::nullopt, 0x0200}, fault);
        };
        // "test" is the origin the report gives for a fixture built in code.
        std::string report = RunAndReport({"test", fixture});
        EXPECT_NE(report.find("  AudioControl  refused at feature unit 2: the device "), std::string::npos) << report;
        EXPECT_NE(report.find("at \"audio function initialised\"" + c.verdict), std::string::npos) << report;
        EXPECT_NE(report.find("no findings"), std::string::npos) << report;
        RestartSystem();
    }
}

// The DAC with one descriptor of its streaming interfaces changed: the first of the type (and
// class-specific subtype) inside interface `number`, alternate setting `alternate`, gets `bytes`
// at `offset`.
usbsim::Fixture DacWith(const std::string &name, uint8_t number, uint8_t alternate, uint8_t type, uint8_t subtype,
                        size_t offset, std::vector<uint8_t> bytes)
{
    // The walk starts after the configuration descriptor (its length is c[0]) and steps by each
    // descriptor's length byte. It stops at the end or at a length below 2, which would never
    // advance. Each interface descriptor decides, from its interface number and alternate setting,
    // whether the descriptors after it belong to the interface asked for.
    usbsim::Fixture f = usbsim::fixtures::Uac2Dac();
    f.name = name;
    std::vector<uint8_t> &c = f.descriptors.configurations[0];
    bool inside = false;
    for (size_t at = c[0]; at + 2 < c.size() && c[at] >= 2; at += c[at]) {
        if (c[at + 1] == USB_INTERFACE_DESCRIPTOR_TYPE) {
            inside = c[at + 2] == number && c[at + 3] == alternate;
        } else if (inside && c[at + 1] == type && (subtype == 0 || c[at + 2] == subtype)) {
            // Only the first matching descriptor is patched. For example, ("general-14-bytes", 2,
            // 1, cs, general, 0, {14}) writes 14 into the length byte of interface 2, alternate
            // 1's AS_GENERAL.
            f.descriptors.Patch(at + offset, bytes);
            return f;
        }
    }
    // The fixture is returned unchanged after the failure is recorded, so the test still runs to
    // its end.
    ADD_FAILURE() << "no such descriptor in " << name;
    return f;
}

// A class 2.0 device refused at its AudioStreaming interfaces: the report names the interface,
// the alternate setting, the descriptor and the rule it breaks.
TEST_F(ToolTest, Uac2StreamingRefusalsAreNamedInPlainWords)
{
    const uint8_t cs = USB_AUDIO_CS_INTERFACE, general = USB_AUDIO_AS_GENERAL, format = USB_AUDIO_AS_FORMAT_TYPE;
    struct Case {
        usbsim::Fixture fixture;
        std::string status;
        std::string line;
    };
    // Offset 0 is the length byte. In a class 2.0 AS_GENERAL, byte 3 is the terminal link, byte 5
    // the format type and byte 10 the channel count, as the expected lines name them.
    const std::vector<Case> cases = {
        {DacWith("format-type-5-bytes", 1, 2, cs, format, 0, {5}), "STATUS_INVALID_PARAMETER",
         "streaming interface 1, alternate 2: FORMAT_TYPE of 5 bytes, shorter than its fields (6)"},
        {DacWith("general-14-bytes", 2, 1, cs, general, 0, {14}), "STATUS_INVALID_PARAMETER",
         "streaming interface 2, alternate 1: AS_GENERAL of 14 bytes, shorter than its fields (15)"},
        {DacWith("no-channels", 1, 1, cs, general, 10, {0}), "STATUS_INVALID_PARAMETER",
         "streaming interface 1, alternate 1: AS_GENERAL with 0 channels"},
        {DacWith("format-type-2", 1, 1, cs, general, 5, {2}), "STATUS_INVALID_PARAMETER",
         "streaming interface 1, alternate 1: format type 2, which this driver does not serve"},
        {DacWith("link-to-feature-unit", 1, 1, cs, general, 3, {2}), "STATUS_INVALID_PARAMETER",
         "streaming interface 1, alternate 1: AS_GENERAL: its terminal link names unit 2, a feature unit, not a "
         "terminal"},
        {DacWith("zero-length", 1, 2, USB_AUDIO_CS_ENDPOINT, 0, 0, {0}), "STATUS_UNSUCCESSFUL",
         "streaming interface 1, alternate 2: a descriptor of 0 bytes at byte "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fixture.name);
        std::string report = RunAndReport({"test", c.fixture});
        EXPECT_NE(report.find("  AudioStreaming  refused at " + c.line), std::string::npos) << report;
        EXPECT_NE(report.find("VERDICT: start FAILED with " + c.status), std::string::npos) << report;
        // The verdict repeats the line up to the alternate setting, for example "; streaming
        // interface 1".
        EXPECT_NE(report.find("; " + c.line.substr(0, c.line.find(", alternate"))), std::string::npos) << report;
        EXPECT_NE(report.find("no findings"), std::string::npos) << report;
        RestartSystem();
    }
}

// The tool's whole report of a start, a short play and record and the removal.
std::string PlayAndReport(const usbsim::Fixture &fixture)
{
    // The play-and-record text is formatted while the session lives; the report around it is
    // formatted once the session's scope has closed.
    Observation observation;
    std::string played;
    {
        Session session(fixture);
        session.Run();
        observation = session.Observe();
        PlayRecordOptions options;
        // A tone clip at 48000 Hz, 2 channels, 16 bits, the last argument being its length.
        options.play = ToneClip(48000, 2, 16, 0.3);
        played = FormatPlayRecord(PlayAndRecord(session, options), "tone", "-");
    }
    return FormatReport("fixture", fixture.name, observation, host::verifier::Findings()) + played;
}

// Systems started one after another in a process share its host threads and nothing else: a run
// reports the same first and after runs of other devices, a start that failed an allocation and
// a system whose thread never ended (whose host thread stays blocked), and each system's findings
// are its own.
TEST_F(ToolTest, ARunReportsTheSameFirstAndAfterOtherSystemsOfTheProcess)
{
    // The first run's whole report is the reference that the last run must equal.
    const std::string first = PlayAndReport(usbsim::fixtures::Uac1Headset());
    EXPECT_NE(first.find("the device's received stream equals the input bit-exactly"), std::string::npos) << first;
    RestartSystem();

    PlayAndReport(usbsim::fixtures::Uac2Dac());
    RestartSystem();
    // One allocation of this run is made to fail, and the failures are cleared before the next
    // system starts.
    host::pool::FailNth(40);
    PlayAndReport(usbsim::fixtures::Uac1Headset());
    host::pool::ClearFailures();
    RestartSystem();
    // Static, so the event outlives this function while the thread waits on it. It is never set,
    // so the thread never ends. The returned thread reference is dropped at once; the thread
    // itself stays blocked.
    static KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    ObDereferenceObject(host::threads::Create("stuck", [] {
        KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, NULL);
    }));
    PlayAndReport(usbsim::fixtures::Real("01-logitech-h340-headset"));
    // The one finding is the leak of that blocked thread. It is charged to this system alone, and
    // taking it empties the list for what follows.
    std::vector<host::verifier::Finding> findings = RestartSystemAndTakeFindings();
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].category, host::verifier::kThreadLeak);

    // After all the runs, a new headset run must report byte for byte what the first did, with no
    // findings left over from the others.
    EXPECT_EQ(PlayAndReport(usbsim::fixtures::Uac1Headset()), first);
    EXPECT_TRUE(host::verifier::Findings().empty());
}

// The DAC with its capture path ending in a speaker output terminal instead of a streaming one:
// the capture engine's wave filter has no pin of the topology filter to connect to, so the start
// fails after the render engine was installed, and the removal that follows leaves nothing alive.
TEST_F(ToolTest, ACaptureEngineWithoutAStreamingTerminalFailsTheStartAndLeavesNothing)
{
    usbsim::Fixture f = usbsim::fixtures::Uac2Dac();
    f.name = "capture-to-speaker";
    std::vector<uint8_t> &c = f.descriptors.configurations[0];
    size_t at = c[0];
    // Finds the output terminal whose id byte is 6. The bound keeps both bytes of its terminal
    // type, at offsets 4 and 5, inside the descriptor.
    for (; at + 5 < c.size() && c[at] >= 2; at += c[at]) {
        if (c[at + 1] == USB_AUDIO_CS_INTERFACE && c[at + 2] == USB_AUDIO_AC_OUTPUT_TERMINAL && c[at + 3] == 6) {
            break;
        }
    }
    // The loop ends without its break only when at + 5 has reached the end, so this fails when no
    // such terminal exists.
    ASSERT_LT(at + 5, c.size());
    f.descriptors.Patch(at + 4, {0x01, 0x03});    // wTerminalType: speaker

    std::string report = RunAndReport({"test", f});
    // The render engine's wave filter is installed and the capture one is not.
    EXPECT_NE(report.find("  Ardelvane\n  HPOut00Wave\n\n"), std::string::npos) << report;
    EXPECT_NE(report.find("VERDICT: start FAILED with STATUS_UNSUCCESSFUL (0xC0000001) at \"enumeration interface "
                          "enabled\" (or in a step before it that leaves no trace: stream engines installed, audio "
                          "function started)"),
              std::string::npos)
        << report;
    EXPECT_NE(report.find("no findings"), std::string::npos) << report;
}

// The DAC plays and records with its clock 300 ppm fast: the report gives the rate the driver
// measured through the feedback, the device FIFO's levels, no underrun and no overrun, and the
// audio came back exactly.
TEST_F(ToolTest, Uac2DacWithItsClockFastReportsItsFeedback)
{
    Session session(usbsim::fixtures::Uac2Dac());
    ASSERT_EQ(session.Run(), STATUS_SUCCESS);
    session.Observe();
    PlayRecordOptions options;
    options.play = ToneClip(48000, 2, 16, 2.0);
    // The device's clock runs 300 ppm above nominal.
    options.devicePpm = 300;
    PlayRecordResult r = PlayAndRecord(session, options);
    std::string report = FormatPlayRecord(r, "tone", "-");
    std::smatch rates, fifo;
    ASSERT_TRUE(std::regex_search(report, rates,
                                  std::regex("    feedback endpoint 0x[0-9A-F]{2}, device clock \\+300 ppm: measured "
                                             "rate ([0-9]+) to ([0-9]+) Hz\n")))
        << report;
    // The device's rate once its FIFO is half full (48014.4 Hz); a little more while it fills.
    EXPECT_EQ(std::stol(rates[1]), 48014) << report;
    // 48000 Hz plus 300 ppm is 48000 + 14.4 = 48014.4 Hz, whose whole part is the lower figure.
    // The highest figure may exceed it by at most 48 Hz while the FIFO fills.
    EXPECT_LE(std::stol(rates[2]), 48048) << report;
    ASSERT_TRUE(std::regex_search(report, fifo,
                                  std::regex("    device FIFO of 96 frames: lowest ([0-9]+), highest ([0-9]+); "
                                             "underruns 0, overruns 0\n")))
        << report;
    // A lowest level above 0 and a highest below 96 mean the FIFO was never empty and never full
    // during the run.
    EXPECT_GT(std::stol(fifo[1]), 0) << report;
    EXPECT_LT(std::stol(fifo[2]), 96) << report;
    EXPECT_TRUE(r.render.comparison.Equal()) << report;
    EXPECT_TRUE(PlayRecordHolds(r)) << report;
    // Each played buffer was counted exactly once.
    EXPECT_NE(report.find("(one each)"), std::string::npos) << report;
    EXPECT_EQ(report.find("NOT one each"), std::string::npos) << report;
}

// The family-A section: the identity, the row or the chip rule, each switch with its origin, the
// feature mask and HID poll, the register writes with the cache, and the poll thread; and the
// family's units, terminal 3's modes and the engines, as the class 1.0 report gives them.
TEST_F(ToolTest, FamilyAChipIsReported)
{
    // The register writes the start sends. They appear inside the full list of the first case and
    // as a prefix in the register case.
    const std::string start = "5 := 0x0000, 5 := 0x3000, 0 := 0x2004, ";
    const std::string verdict = "VERDICT: started";
    struct Case {
        std::string name;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"family-a",
         {"\nFamily A chip\n  identity    register 9 0x9F, register 8 0x03 (masked with 0x63: 0x03): the "
          "6-channel chip\n  table       no row; the 6-channel chip rule sets \"Disable8ChOutSupported\"\n"
          "  switches    DisableMicInTerminal       0  (default)\n",
          "              DisableStereoMixRecUnit    1  (default)\n",
          "              Disable8ChOutSupported     1  (6-channel chip rule)\n",
          "  features    feature mask 0x003FE08F, HID poll off\n",
          "  registers   the device received: 2 := 0xE000, 1 := 0x3002, 0 := 0x2004, " + start +
              "1 := 0x3002, 2 := 0xE000, 3 := 0x143F, 4 := 0x0000, 2 := 0xE000, 1 := 0x3002, 0 := 0x2004\n",
          "  cache       0 0x2004, 1 0x3002, 2 0xE000, 3 0x143F, 4 0x0000, 5 0x3000\n",
          "  poll thread not running: HID poll is off for this device\n",
          "\nAudioControl parse\n  unit 1 (input terminal)\n",
          "  unit 3 (output terminal)\n",
          "    category 1 SPK; output types: 1 SPK 2 HP 3 SPDIF\n",
          "    jack of type 2: channels 000003, colour 000000, connection 5, no presence detection\n",
          "  unit 14 (selector unit)\n",
          "\nAudioStreaming parse\n  render engine on interface 1, name \"SPKOut00\", kind 1 SPK\n",
          "    format: alternate 4, 6 ch, 44100 Hz, 16/16 bits, mask 0x3F, PCM\n",
          "    processors: node 8 volume; node 7 mute\n",
          "  capture engine on interface 2, name \"RecIn00\", kind 18 Rec\n",
          "    format: alternate 1, 2 ch, 48000 Hz, 16/16 bits, mask 0x0, PCM\n", verdict}},
        {"family-a-headset",
         {"  table       row 2 of this build's family-A table (0x2F4C:0x0703)\n",
          "              DisableLineInTerminal      0  (table row)\n",
          "              Disable6ChOutSupported     0  (table row)\n",
          "  features    feature mask 0x003FE08F, HID poll on\n",
          "    category 1 SPK; output types: 1 SPK 2 HP\n",
          "    processors: node 8 volume; node 7 mute; headset state (CHeadsetStateProcessor)\n", verdict}},
        {"family-a-register",
         {"  features    feature mask 0x003FE00F, HID poll off\n", start + "1 := 0x3022, ",
          "  cache       0 0x2004, 1 0x3032, ", "    processors: node 9 volume; node 8 mute\n", verdict}},
        {"family-a-plain8",
         {"    format: alternate 1, 8 ch, 48000 Hz, 16/16 bits, mask 0x63F, PCM\n",
          "    processors: node 8 volume; node 7 mute; channel swap 4-5 with 6-7 (CChannelSwapProcessor)\n",
          verdict}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        // Each case name is itself a device name that ResolveDevice knows.
        std::optional<DeviceChoice> choice = ResolveDevice({c.name}, &error);
        ASSERT_TRUE(choice) << error;
        std::string report = RunAndReport(*choice);
        for (const std::string &line : c.lines) {
            EXPECT_NE(report.find(line), std::string::npos) << line << "\n" << report;
        }
        EXPECT_NE(report.find("no findings"), std::string::npos);
        RestartSystem();
    }
}

// The family-A rewrite: each row of the chip's layout with what the start's switches made of it
// and the new lengths; a class 1.0 device given the family-A identification by the simulation is
// refused by the rewrite, in plain words.
TEST_F(ToolTest, FamilyARewriteAndAForcedRefusalAreReported)
{
    struct Case {
        std::vector<std::string> arguments;
        std::vector<std::string> lines;
    };
    // The first two cases list the rewrite's rows and what each switch did to them. The third
    // gives a class 1.0 device the family-A identification, and the rewrite must refuse it.
    const std::vector<Case> cases = {
        {{"family-a"},
         {"  implied     none\n"
          "  rewrite     wTotalLength 534 -> 433, AudioControl header 200 -> 170; the bytes after it stay in the "
          "buffer\n"
          "    row   0  9  configuration                    changed     -> at 0, 9 bytes  (wTotalLength)\n",
          "    row  28 12  playback input terminal 1        changed     -> at 28, 12 bytes  (Disable8ChOutSupported)\n"
          "    row  40 12  microphone input terminal        kept        -> at 40, 12 bytes\n",
          "    row  72 25  playback mixer                   regenerated -> at 72, 21 bytes  (Disable8ChOutSupported)\n"
          "    row  97 16  playback feature unit            changed     -> at 93, 14 bytes  (Disable8ChOutSupported)\n"
          "    row 113  9  output terminal                  kept        -> at 107, 9 bytes\n"
          "    row 122 13  recording mixer                  dropped      (DisableStereoMixRecUnit)\n"
          "    row 135  9  recording output terminal        kept        -> at 116, 9 bytes\n"
          "    row 144 10  recording selector               regenerated -> at 125, 9 bytes  (DisableStereoMixRecUnit)\n",
          "    row 227 46  alternate block, 8 channels      dropped      (Disable8ChOutSupported)\n",
          "    row 411 43  alternate block, one rate        changed     -> at 335, 43 bytes  (its first rate := 96000 "
          "Hz)\n"
          "    row 454 55  recording interface              kept        -> at 378, 55 bytes\n"}},
        // The switch product: the microphone terminal's switch implies its units'.
        {{"family-a-switch"},
         {"  implied     DisableMicInAAUnit, DisableMicInRecUnit\n",
          "    row  62 10  microphone monitoring unit 9     dropped      (DisableMicInAAUnit)\n",
          "    row  72 25  playback mixer                   regenerated -> at 40, 18 bytes  (DisableMicInAAUnit, "
          "Disable8ChOutSupported)\n"}},
        {{"--identify-family-a", "01-logitech-h340-headset"},
         {"            family-A twin: the family-A chip's identification string (string 0x50) and its answers to "
          "the identity reads added by the simulation\n",
          "  rewrite     refused: the configuration descriptor is not the family-A chip's layout: it holds 235 bytes, "
          "and the layout has 509; the descriptor is left as it was and the start fails\n",
          "  [--] audio function initialised   <== failed here\n",
          "VERDICT: start FAILED with STATUS_UNSUCCESSFUL (0xC0000001) at \"audio function initialised\"; the "
          "configuration descriptor is not the family-A chip's layout: it holds 235 bytes, and the layout has 509 "
          "(family-A twin: the family-A identification string was added by the simulation)\n"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.arguments.back());
        std::string error;
        std::optional<DeviceChoice> choice = ResolveDevice(c.arguments, &error);
        ASSERT_TRUE(choice) << error;
        std::string report = RunAndReport(*choice);
        for (const std::string &line : c.lines) {
            EXPECT_NE(report.find(line), std::string::npos) << line << "\n" << report;
        }
        EXPECT_NE(report.find("no findings"), std::string::npos);
        RestartSystem();
    }
    std::string error;
    // The two identification options cannot be combined; this fails with a message.
    EXPECT_FALSE(ResolveDevice({"--identify-generic", "--identify-family-a", "uac1-headset"}, &error));
    EXPECT_FALSE(error.empty());
}

// The headset script on the headset product: the report lists the bit as scripted, the headset
// states and unit 11's override as they changed, and the stretches of the played audio the device
// received at full scale, a quarter and silent; on a product without the HID poll it says that
// nothing reads the bit.
TEST_F(ToolTest, FamilyAHeadsetScriptIsReported)
{
    struct Case {
        std::string device;
        std::vector<std::string> lines;
        bool levelsChange;
    };
    const std::vector<Case> cases = {
        {"family-a-headset",
         {"Headset script (--headset-bits; times from the start of playing, seen at the audio engine's wake-ups)\n"
          "     0.010 s  headset state 0 pass (audio at full scale)\n"
          "     0.010 s  unit 11's mute override 1 (line monitor muted)\n"
          "     0.100 s  the chip's headset bit: 0 (scripted at 100 ms)\n"
          "     0.150 s  headset state 1 attenuate (audio at a quarter)\n"
          "     0.150 s  unit 11's mute override 0 (released)\n",
          "  the chip's headset bit: 1 (scripted at 1600 ms)\n",
          "     3.100 s  headset state 0 pass (audio at full scale)\n"
          "     3.100 s  unit 11's mute override 1 (line monitor muted)\n"
          "  the device received the played audio:\n"
          "       0.000 s to   0.160 s  at full scale\n"
          "       0.160 s to   1.610 s  at a quarter\n"
          "       1.610 s to   3.110 s  silent\n"
          "       3.110 s to   3.300 s  at full scale\n"},
         true},
        {"family-a",
         {"  the device's function has no headset processor (HID poll is off): the bit was scripted but nothing "
          "reads it\n"
          "     0.100 s  the chip's headset bit: 0 (scripted at 100 ms)\n",
          "  the device received the played audio:\n"
          "       0.000 s to   3.300 s  at full scale\n"},
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.device);
        std::string error;
        std::optional<DeviceChoice> choice = ResolveDevice({c.device}, &error);
        ASSERT_TRUE(choice) << error;
        std::string section;
        {
            Session session(choice->fixture);
            // Set before Run, so the start begins without a headset.
            StartWithoutHeadset(session);
            ASSERT_EQ(session.Run(), STATUS_SUCCESS);
            // The steps are given latest first; the expected section still lists the 100 ms step
            // before the 1600 ms one.
            std::vector<HeadsetStep> steps(2);
            ASSERT_TRUE(ParseHeadsetStep("1600:1", &steps[0]));
            ASSERT_TRUE(ParseHeadsetStep("100:0", &steps[1]));
            HeadsetScript script(session, steps);
            PlayRecordOptions options;
            options.play = ToneClip(48000, 2, 16, 3.3);
            options.record = false;
            // Called with the elapsed playing time, so each step takes effect at its moment.
            options.atTime = [&script](host::Ticks elapsed) { script.AtTime(elapsed); };
            PlayRecordResult r = PlayAndRecord(session, options);
            ASSERT_TRUE(r.ran) << r.error;
            uint8_t out = 0, in = 0;
            // The data OUT endpoint's sink holds what the device received, and the script compares
            // it against the clip it played.
            DataEndpoints(session.Device(), &out, &in);
            script.CompareAudio(options.play, session.Device().Sink(out).Data());
            EXPECT_TRUE(script.LevelsExplained());
            // The audio arrives unchanged only on the product whose levels never change.
            EXPECT_EQ(r.render.comparison.Equal(), !c.levelsChange);
            section = script.Describe();
        }
        for (const std::string &line : c.lines) {
            EXPECT_NE(section.find(line), std::string::npos) << line << "\n" << section;
        }
        RestartSystem();
    }

    // Steps out of form are refused.
    HeadsetStep step;
    // Refused: empty text, a missing or empty part, a negative time, a bit digit other than 0 or
    // 1, trailing text, a time that is not a number, and bits one longer than kHeadsetBitsMax.
    for (const std::string &text : {std::string(""), std::string("100"), std::string("100:"), std::string(":1"),
                                    std::string("-5:1"), std::string("100:2"), std::string("100:0 1"),
                                    std::string("x:1"), "1:" + std::string(kHeadsetBitsMax + 1, '0')}) {
        EXPECT_FALSE(ParseHeadsetStep(text, &step)) << text;
    }
    EXPECT_TRUE(ParseHeadsetStep("0:0101", &step));
    // Each digit after the colon is one bit, in order: "0101" gives false, true, false, true.
    EXPECT_EQ(step.bits, (std::vector<bool>{false, true, false, true}));
}

// The family functions: the report names the family (for D its variant and the string it came
// from), the default record and where it came from, and the class of every unit; the main job
// plays the tone and records through each, and the device receives what the family's render path
// delivers.
TEST_F(ToolTest, FamilyDevicesAreIdentifiedAndPlayAndRecord)
{
    struct Case {
        std::string name;
        std::vector<std::string> lines;
    };
    const std::string record = "  record      feature mask ";
    // Each family's report names the family and the source of its default record. Family D also
    // names its variant and the string it came from, with the class of each unit.
    const std::vector<Case> cases = {
        {"family-a", {"  chosen:   family A function (CUac1FamilyAFunction)\n", "\nFamily A chip\n"}},
        {"family-b",
         {"  family      B\n", record + "0x003FE02F, second word 0x0000000C, flags 0x00000000 (the family's record)\n",
          "  unit 9      CFamilyBFeatureUnitId9\n", "  unit 13     CFamilyBFeatureUnitId13\n",
          "  unit 11     CFamilyBFeatureUnitId10\n", "  unit 15     CUac1FeatureUnit\n",
          "  unit 1      CFamilyBInputTerminal\n", "  unit 5      CFamilyBOutputTerminal\n"}},
        {"family-c",
         {"  family      C\n",
          record + "0x00000024, second word 0x00000000, flags 0x00000000 (the record of the family's listed device "
                   "0x2F4C:0x0501)\n",
          "  unit 10     CFamilyCFeatureUnitId10\n", "  unit 11     CUac1FeatureUnit\n",
          "  unit 3      CFamilyCOutputTerminal\n"}},
        {"family-d",
         {"  family      D, variant 6: the seventh character of string 0x50 \"TXK7Q26 AUDIO\"\n",
          record + "0x003E0084, second word 0x00000000, flags 0x00000041 (row 0 of this build's family-D table "
                   "(0x2F4C:0x0601), record 0)\n",
          "  unit 2      CFamilyDFeatureUnit\n", "  unit 1      CUac1InputTerminal\n",
          "  unit 6      CUac1OutputTerminal\n", "format: alternate 2, 8 ch, 48000 Hz, 24/24 bits, mask 0x63F, PCM",
          "    the device should receive the front pair, 768 frames late"}},
        {"family-d-variant-5",
         {"  family      D, variant 5: the seventh character of string 0x50 \"TXK7Q25 AUDIO\"\n",
          record + "0x00020006, second word 0x00000008, flags 0x00000000 (variant 5's record; the table of devices "
                   "is not consulted)\n"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        std::optional<DeviceChoice> choice = ResolveDevice({c.name}, &error);
        ASSERT_TRUE(choice) << error;
        Observation observation;
        std::string played;
        {
            Session session(choice->fixture);
            NTSTATUS started = session.Run();
            observation = session.Observe();
            EXPECT_EQ(started, STATUS_SUCCESS);
            PlayRecordOptions options;
            options.play = ToneClip(48000, 2, 16, 1);
            // Family D's play and record options get that family's own adjustments.
            if (observation.family.family == 'D') {
                ForFamilyD(&options);
            }
            PlayRecordResult r = PlayAndRecord(session, options);
            played = FormatPlayRecord(r, "tone", "-");
            EXPECT_TRUE(PlayRecordHolds(r)) << played;
            // Each family must also have had its recording compared against what it played.
            EXPECT_TRUE(r.loopbackChecked) << played;
        }
        std::string report = FormatReport(choice->origin, choice->fixture.name, observation, host::verifier::Findings()) +
                             played;
        for (const std::string &line : c.lines) {
            EXPECT_NE(report.find(line), std::string::npos) << line << "\n" << report;
        }
        EXPECT_NE(report.find("no findings"), std::string::npos) << report;
        RestartSystem();
    }
}

// The start is over when the status thread has read every unit back: nothing more reaches the
// device while the clock stands, and the effect switches the start restored were read again.
// Were those reads still to come, the audio engine's stream could begin before them, and the
// fade of each switch's read-back would reach the device in the middle of the played audio.
TEST_F(ToolTest, StartEndsAfterTheStatusThreadReadEveryUnitBack)
{
    std::string error;
    std::optional<DeviceChoice> choice = ResolveDevice({"family-d-variant-5"}, &error);
    ASSERT_TRUE(choice) << error;
    Session session(choice->fixture);
    ASSERT_EQ(session.Run(), STATUS_SUCCESS);
    // A copy of the request log at the moment the start returned.
    const std::vector<usbsim::RequestRecord> started = session.Device().Log();
    Settle();
    // A log of the same size after Settle means no request reached the device once the start had
    // returned.
    EXPECT_EQ(session.Device().Log().size(), started.size());

    // Each effect switch (vendor selectors 0x8B and 0x8C of unit 2): set by the restore, then read.
    for (uint8_t selector : {0x8B, 0x8C}) {
        // wValue carries the control selector in its high byte and wIndex 0x0200 carries unit 2 on
        // interface 0. The request type is 0x41 for a vendor write to the interface and 0xC1 for a
        // vendor read.
        auto isSwitch = [selector](const usbsim::RequestRecord &r, uint8_t requestType) {
            return r.setup.bmRequestType == requestType && r.setup.wValue == selector << 8 && r.setup.wIndex == 0x0200;
        };
        auto set = std::find_if(started.begin(), started.end(),
                                [&](const usbsim::RequestRecord &r) { return isSwitch(r, 0x41); });
        ASSERT_NE(set, started.end()) << "selector " << int(selector) << " never set";
        // The search begins at the write, so the read must come after it within the start.
        EXPECT_TRUE(std::any_of(set, started.end(), [&](const usbsim::RequestRecord &r) { return isSwitch(r, 0xC1); }))
            << "selector " << int(selector) << " not read back when the start returned";
    }
}

// A family-D device of a variant the driver does not serve is refused at the function's
// initialisation, in plain words, with nothing left behind.
TEST_F(ToolTest, FamilyDOfAnUnknownVariantIsRefusedInPlainWords)
{
    std::string error;
    std::optional<DeviceChoice> choice = ResolveDevice({"family-d-unknown-variant"}, &error);
    ASSERT_TRUE(choice) << error;
    std::string report = RunAndReport(*choice);
    for (const std::string &line :
         {std::string("  family      D: no: family D variant '9' (seventh character of string 0x50) is not one this "
                      "driver serves (5 or 6)\n"),
          std::string("  [--] audio function initialised   <== failed here\n"),
          std::string("VERDICT: start FAILED with STATUS_UNSUCCESSFUL (0xC0000001) at \"audio function initialised\"; "
                      "family D variant '9' (seventh character of string 0x50) is not one this driver serves (5 or 6)\n"),
          std::string("no findings")}) {
        EXPECT_NE(report.find(line), std::string::npos) << line << "\n" << report;
    }
}

// The ASIO host's part of the report: it streams only where engines are offered to ASIO, and
// then both directions arrive bit-exact, one period event per clock transfer.
TEST_F(ToolTest, AsioHostPlaysAndRecordsWhereEnginesAreOffered)
{
    // Set before the loop, so both devices run with the ASIO buffer tag treated as the tool treats
    // it.
    host::pool::SetSpecialTags({ASIO_BUFFER_TAG});  // as the tool: its ASIO host maps the buffers
    // The default device, which offers no engines to ASIO, then a device that does.
    for (const char *name : {"", "chip-q0-asio"}) {
        SCOPED_TRACE(name);
        std::string error;
        std::optional<DeviceChoice> choice = ResolveDevice(*name ? std::vector<std::string>{name}
                                                                 : std::vector<std::string>{},
                                                           &error);
        ASSERT_TRUE(choice) << error;
        Observation observation;
        {
            Session session(choice->fixture);
            ASSERT_EQ(STATUS_SUCCESS, session.Run());
            observation = session.Observe();
            observation.asio = ReportAsio(session.Device(), host::Milliseconds(500));
        }
        std::string report = FormatReport(choice->origin, choice->fixture.name, observation,
                                          host::verifier::Findings());
        EXPECT_NE(report.find("no findings"), std::string::npos) << report;
        // The default device has nothing to stream, so only the not-enabled line is checked.
        if (!*name) {
            EXPECT_NE(report.find("ASIO host\n  the ASIO interface is not enabled"), std::string::npos) << report;
            continue;
        }
        std::smatch periods, render, capture;
        ASSERT_TRUE(std::regex_search(report, periods,
                                      std::regex("periods: ([0-9]+) events, ([0-9]+) of them one clock transfer "
                                                 "after the last, 0 waits timed out; stop: STATUS_SUCCESS")))
            << report;
        ASSERT_TRUE(std::regex_search(report, render,
                                      std::regex("render ring 0 \\(2 ch\\): ([0-9]+) bytes of ramp written, "
                                                 "([0-9]+) arrived in order at endpoint 0x01, bit-exact\n")))
            << report;
        ASSERT_TRUE(std::regex_search(report, capture,
                                      std::regex("capture ring 1 \\(1 ch, clock\\): ([0-9]+) bytes recorded, "
                                                 "bit-exact\n")))
            << report;
        // The preferred buffer of 960 frames: 5 ms transfers, so about 100 periods in 500 ms.
        ULONG events = std::stoul(periods[1]);
        // Every period event came one clock transfer after the one before it.
        EXPECT_EQ(periods[1], periods[2]);
        EXPECT_GE(events, 95u);
        EXPECT_LE(events, 100u);
        // Each event is one 5 ms transfer of 96 bytes per millisecond, so 100 events would record
        // 48000 bytes.
        EXPECT_EQ(uint64_t(events) * 5 * 96, std::stoull(capture[1]));
        uint64_t written = std::stoull(render[1]), arrived = std::stoull(render[2]);
        EXPECT_LE(arrived, written);
        // Arrival may trail what was written by at most eight 5 ms transfers of 192 bytes per
        // millisecond: 7680 bytes.
        EXPECT_GE(arrived + 8 * 5 * 192, written);
        RestartSystem();
    }
}

// Under selective suspend the report lists the power states: D2 after the idle time, D0 again
// when the ASIO host opens the device.
TEST_F(ToolTest, SelectiveSuspendIsReportedWithThePowerStates)
{
    host::pool::SetSpecialTags({ASIO_BUFFER_TAG});  // as the tool: its ASIO host maps the buffers
    std::string error;
    std::optional<DeviceChoice> choice = ResolveDevice({"chip-q0-asio"}, &error);
    ASSERT_TRUE(choice) << error;
    Observation observation;
    std::string power;
    {
        Session session(choice->fixture);
        // Turned on before Run, so the start already sees selective suspend.
        EnableSelectiveSuspend(session);
        ASSERT_EQ(STATUS_SUCCESS, session.Run());
        observation = session.Observe();
        PowerRecorder recorder(session);
        recorder.Step("the start and the report's reading");
        // Six seconds with no activity, long enough for the idle request to take the device into
        // D2.
        recorder.Idle(host::Seconds(6));
        observation.asio = ReportAsio(session.Device(), host::Milliseconds(200));
        recorder.Step("while the ASIO host ran");
        power = recorder.Format();
    }
    std::string report = FormatReport(choice->origin, choice->fixture.name, observation, host::verifier::Findings(),
                                      "", power);
    EXPECT_NE(report.find("no findings"), std::string::npos) << report;
    EXPECT_NE(report.find("\nPower\n  selective suspend on (\"SelectiveSuspendEnabled\" = 1 under \"Device "
                          "Parameters\"): 1 idle request(s), 1 callback(s) into D2\n"
                          "  the start and the report's reading: no change\n"
                          "  after 6 s of idle: D2\n"
                          "  while the ASIO host ran: D0\n"),
              std::string::npos)
        << report;
}

TEST_F(ToolTest, IniImportNamesIdVersionsAndValues)
{
    // An INI whose hardware id entry points at section MySect, with one binary and one string
    // value.
    WriteSystemRootFile("VELDRANE.INI", "[VERSION]\r\nVer=5\r\n[TOLVEX]\r\n"
                                        "USB\\VID_2F4C&PID_1001&REV_0100=MySect\r\n"
                                        "[MySect]\r\nGain = 0x10, 0x20\r\nName = Hello\r\n");
    std::string error;
    std::optional<DeviceChoice> choice = ResolveDevice({}, &error);
    ASSERT_TRUE(choice);
    Observation observation;
    {
        Session session(choice->fixture);
        session.Run();
        observation = session.Observe();
    }
    // "my.ini" is the name the report shows for the file it imported.
    std::string report = FormatReport(choice->origin, choice->fixture.name, observation,
                                      host::verifier::Findings(), "my.ini");
    size_t section = report.find("INI import  (my.ini placed as \\SystemRoot\\VELDRANE.INI)\n"
                                 "  hardware id USB\\VID_2F4C&PID_1001&REV_0100, file version 5, "
                                 "stored version 0\n  values written:\n");
    ASSERT_NE(section, std::string::npos) << report;
    // Both searches start at the section, so they find its lines and no earlier text.
    size_t gain = report.find("\"Gain\" = REG_BINARY 10 20 (2 bytes)\n", section);
    size_t name = report.find("\"Name\" = REG_SZ \"Hello\" (10 bytes)\n", section);
    size_t version = report.find("\"IniVersion\" = REG_BINARY 05 00 00 00 = 5 (0.00 dB as a level)\n", section);
    EXPECT_LT(gain, name) << report;
    EXPECT_LT(name, version) << report;
    // Checked separately, because a missing version is npos, and npos would pass the comparison
    // above.
    EXPECT_NE(version, std::string::npos) << report;
}

// The tool's --set on started devices: the class request the device received and the value stored.
TEST_F(ToolTest, SettingAControlShowsTheClassRequestAndTheStoredValue)
{
    struct Case {
        std::vector<std::string> arguments;
        ULONG node, channel;
        std::string value;
        std::string lines;
    } cases[] = {
        {{}, 4, 1, "-20",
         "  volume, value sent -1310720: STATUS_SUCCESS (0x00000000)\n"
         "  the device received: bmRequestType 0x21 bRequest 0x01 wValue 0x0202 wIndex 0x0200 wLength 2 00 EC\n"
         "  stored: HKLM\\...\\Control\\Class\\{4d36e96c-e325-11ce-bfc1-08002be10318}\\0000\\Settings : "
         "\"Unit02_ 0_1\" = REG_BINARY 00 00 EC FF = -1310720 (-20.00 dB as a level)\n"},
        {{"--identify-generic", "01-logitech-h340-headset"}, 2, 0, "on",
         "  mute, value sent 1: STATUS_SUCCESS (0x00000000)\n"
         "  the device received: bmRequestType 0x21 bRequest 0x01 wValue 0x0100 wIndex 0x0600 wLength 1 01\n"
         "  stored: HKLM\\...\\Control\\Class\\{4d36e96c-e325-11ce-bfc1-08002be10318}\\0000\\Settings : "
         "\"Unit06_ 0_0\" = REG_BINARY 01 (1 bytes)\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.arguments.empty() ? "default" : c.arguments.back());
        std::string error;
        std::optional<DeviceChoice> choice = ResolveDevice(c.arguments, &error);
        ASSERT_TRUE(choice) << error;
        Observation observation;
        {
            Session session(choice->fixture);
            ASSERT_EQ(session.Run(), STATUS_SUCCESS);
            EXPECT_EQ(session.SetControl(c.node, c.channel, c.value), STATUS_SUCCESS);
            observation = session.Observe();
        }
        std::string report =
            FormatReport(choice->origin, choice->fixture.name, observation, host::verifier::Findings());
        EXPECT_NE(report.find("\nControl set through kernel streaming: node " + std::to_string(c.node) + " channel " +
                              std::to_string(c.channel) + " to " + c.value + "\n" + c.lines),
                  std::string::npos)
            << report;
        RestartSystem();
    }
}

TEST(ToolFailurePoint, FirstStepWithoutItsTrace)
{
    // Done means the step left its trace, NotReached that it did not run, and NoTrace that it
    // leaves no trace either way.
    const StepState done = StepState::Done, missing = StepState::NotReached,
                    none = StepState::NoTrace;
    struct Case {
        std::vector<StepState> states;
        size_t step;
        std::vector<size_t> possibly;
    } cases[] = {
        {{done, done, missing, missing}, 2, {}},
        {{done, none, none, missing}, 3, {1, 2}},
        {{done, none, done, missing, none}, 3, {}},
        {{missing, missing}, 0, {}},
        {{done, none}, 2, {1}},
    };
    for (const Case &c : cases) {
        std::vector<Step> steps;
        for (StepState state : c.states) {
            steps.push_back({"step", state, ""});
        }
        FailurePoint point = LocateFailure(steps);
        EXPECT_EQ(point.step, c.step);
        EXPECT_EQ(point.possibly, c.possibly);
    }
}

} // namespace

namespace {

// The tool's --change and --jack: the device changes a control and pulls and plugs a jack at
// given moments; the report shows what followed each.
TEST_F(ToolTest, ChangesMadeOnTheDeviceAreReportedWithWhatFollowed)
{
    std::string error;
    DeviceChoice choice = *ResolveDevice({}, &error);
    Observation observation;
    {
        Session session(choice.fixture);
        ASSERT_EQ(session.Run(), STATUS_SUCCESS);
        DeviceEvent mute;
        mute.kind = DeviceEvent::Kind::Control;
        mute.atMilliseconds = 10;
        mute.entity = 2;
        mute.selector = 1;
        mute.value = 1;
        DeviceEvent pull;
        pull.kind = DeviceEvent::Kind::Jack;
        pull.atMilliseconds = 300;
        pull.entity = 3;
        pull.mask = 0;
        // A copy of the pull, so the plug differs only in its time and in its mask: both jacks
        // connected again.
        DeviceEvent plug = pull;
        plug.atMilliseconds = 600;
        plug.mask = 3;
        // Given out of order: they run in order of time.
        ASSERT_EQ(session.RunDeviceEvents({plug, mute, pull}), STATUS_SUCCESS);
        observation = session.Observe();
    }
    std::string report = FormatReport(choice.origin, choice.fixture.name, observation, host::verifier::Findings());
    // Any number of further requests may come between the first read and the stored value.
    const std::regex muted("  at 10 ms: unit 2 control 0x01 channel 0 set to 1 on the device\n"
                           "    the driver asked: bmRequestType 0xA1 bRequest 0x81 wValue 0x0100 wIndex 0x0200\n"
                           "(    the driver asked: .*\n)*"
                           "    stored: .*Settings.* = REG_BINARY 01 .*\n"
                           "    control-change event received for node [0-9]+ \\(mute\\)\n"
                           "    wave filters unchanged\n");
    EXPECT_TRUE(std::regex_search(report, muted)) << report;
    EXPECT_NE(report.find("  at 300 ms: terminal 3 jacks connected 0x00\n"), std::string::npos) << report;
    // Pulling the jack removes the render wave filter, and plugging it in brings it back.
    EXPECT_NE(report.find("    wave filters: HPOut00Wave MicIn00Wave -> MicIn00Wave\n"), std::string::npos);
    EXPECT_NE(report.find("  at 600 ms: terminal 3 jacks connected 0x03\n"), std::string::npos);
    EXPECT_NE(report.find("    wave filters: MicIn00Wave -> HPOut00Wave MicIn00Wave\n"), std::string::npos);
    // A jack names no control: no control-change event follows it.
    EXPECT_NE(report.find("jacks connected 0x00\n    the driver asked: bmRequestType 0xC1 bRequest 0x81 wValue 0x0800"),
              std::string::npos);
    EXPECT_NE(report.find("no findings"), std::string::npos);
}

} // namespace
