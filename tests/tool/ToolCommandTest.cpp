//
// The command-line tool as a user meets it: each command runs the built program in a folder of its
// own and must end with the exit status and the reason the user is to read. The audio files and the
// bad descriptor files are written here (a fixed seed), so the cases need nothing but the tool.
//
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <random>
#include <regex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// A WAVE file of a 1 kHz tone at half of full scale.
void WriteWave(const fs::path &path, uint32_t rate, uint16_t bits, uint16_t channels, double seconds)
{
    const uint32_t frames = uint32_t(rate * seconds), align = uint32_t(channels) * (bits / 8);
    std::vector<uint8_t> data;
    data.reserve(size_t(frames) * align);
    const double full = double((1LL << (bits - 1)) - 1);
    for (uint32_t k = 0; k < frames; k++) {
        int32_t sample = int32_t(0.5 * full * std::sin(2 * 3.14159265358979 * 1000.0 * k / rate));
        for (uint16_t c = 0; c < channels; c++) {
            for (uint16_t b = 0; b < bits / 8; b++) {
                data.push_back(uint8_t(uint32_t(sample) >> (8 * b)));
            }
        }
    }
    auto le = [](std::vector<uint8_t> &out, uint32_t value, int bytes) {
        for (int b = 0; b < bytes; b++) {
            out.push_back(uint8_t(value >> (8 * b)));
        }
    };
    std::vector<uint8_t> file = {'R', 'I', 'F', 'F'};
    le(file, uint32_t(36 + data.size()), 4);
    for (char c : std::string("WAVEfmt ")) {
        file.push_back(uint8_t(c));
    }
    le(file, 16, 4);
    le(file, 1, 2);
    le(file, channels, 2);
    le(file, rate, 4);
    le(file, rate * align, 4);
    le(file, align, 2);
    le(file, bits, 2);
    for (char c : std::string("data")) {
        file.push_back(uint8_t(c));
    }
    le(file, uint32_t(data.size()), 4);
    file.insert(file.end(), data.begin(), data.end());
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(file.data()), file.size());
}

void WriteBytes(const fs::path &path, const std::vector<uint8_t> &bytes)
{
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()), bytes.size());
}

std::vector<uint8_t> Garbage(std::mt19937 &random, size_t size)
{
    std::vector<uint8_t> bytes(size);
    for (uint8_t &b : bytes) {
        b = uint8_t(random());
    }
    return bytes;
}

// The files the commands name, in the case's folder.
void WriteInputs(const fs::path &folder)
{
    WriteWave(folder / "t44k16.wav", 44100, 16, 2, 1.0);
    WriteWave(folder / "x44k24.wav", 44100, 24, 2, 1.0);
    WriteWave(folder / "y48k24.wav", 48000, 24, 2, 1.0);
    std::mt19937 random(65);
    // Garbage through and through, as head -c 300 /dev/urandom makes it.
    WriteBytes(folder / "r.dev.bin", Garbage(random, 300));
    WriteBytes(folder / "r.cfg1.bin", Garbage(random, 300));
    // Descriptors whose headers hold and whose bodies are garbage: the driver's to refuse.
    std::vector<uint8_t> device = {18, 1, 0x00, 0x02, 0, 0, 0, 64, 0x4C, 0x2F, 0x01, 0x10, 0, 1, 0, 0, 0, 1};
    WriteBytes(folder / "g.dev.bin", device);
    std::vector<uint8_t> configuration = Garbage(random, 300);
    configuration[0] = 9;
    configuration[1] = 2;
    configuration[2] = uint8_t(configuration.size());
    configuration[3] = uint8_t(configuration.size() >> 8);
    WriteBytes(folder / "g.cfg1.bin", configuration);
    WriteBytes(folder / "e.dev.bin", {});
    WriteBytes(folder / "e.cfg1.bin", {});
}

struct Command {
    const char *name;
    std::vector<std::string> arguments;     // "@" before a name: a real fixture's .dev.bin
    int exitStatus;
    const char *reason;                     // a regular expression the output must hold
};

const Command kCommands[] = {
    // The render interface's class 1.0 sync endpoint is not the capture endpoint.
    {"MixPreTwinRecordsItsOwnEndpoint", {"--identify-generic", "10-sound-devices-mixpre-d"}, 0,
     "VERDICT: started; played and recorded bit-exactly"},
    {"XoneTwinPlays48k24File", {"--identify-generic", "09-allen-heath-xone43c", "--play", "y48k24.wav"}, 0,
     "VERDICT: started; played and recorded bit-exactly"},
    // A file that is no descriptor ends with a reason and a status the README lists.
    {"GarbageDescriptorFiles", {"r.dev.bin"}, 2, "r.dev.bin is not a device descriptor: it holds 300 bytes"},
    {"EmptyDescriptorFiles", {"e.dev.bin"}, 2, "e.dev.bin is not a device descriptor: it holds 0 bytes"},
    {"GarbageConfigurationBody", {"g.dev.bin"}, 1, "VERDICT: start FAILED with STATUS_[A-Z_]+ \\(0x[0-9A-F]{8}\\) at \""},
    // A class 1.0 refusal names the step that failed, the unit or interface and the rule.
    {"KrakenTwinFeatureUnitWithoutMute", {"--identify-generic", "02-razer-kraken-x-headset"}, 1,
     "\\[--\\] audio function initialised   <== failed here\n(.|\n)*VERDICT: start FAILED with "
     "STATUS_INSUFFICIENT_RESOURCES \\(0xC000009A\\) at \"audio function initialised\"; feature unit 2 declares no "
     "mute control"},
    {"MicroTwinFeatureUnitWithoutMute", {"--identify-generic", "03-maudio-micro"}, 1,
     "at \"audio function initialised\"; feature unit 2 declares no mute control"},
    {"StreamingRangeWithoutOfferedRate", {"uac1-continuous-above-96k"}, 1,
     "at \"audio function initialised\"; streaming interface 1: a continuous range 100000 to 192000 Hz that holds "
     "none of the rates this driver offers from a range"},
    {"RenderWithoutPhysicalOutput", {"uac1-render-without-physical-output", "--no-audio"}, 1,
     "AudioStreaming  refused at streaming interface 1, alternate 1: AS_GENERAL: no physical output terminal takes "
     "input terminal 1's render stream \\(output terminal 3, which does, is of the USB streaming type\\)(.|\n)*"
     "at \"audio function initialised\"; streaming interface 1: AS_GENERAL: no physical output terminal"},
    // So does a class 2.0 refusal at a unit the device answered in a way the driver does not take.
    {"Uac2VolumeRangeOfTwoSubranges", {"uac2-volume-two-subranges", "--no-audio"}, 1,
     "AudioControl  refused at feature unit 2: (.|\n)*at \"audio function initialised\"; feature unit 2 reports 2 "
     "subranges in its volume RANGE, and a level control takes exactly one"},
    {"Uac2JackListStalled", {"uac2-jack-list-stalls", "--no-audio"}, 1,
     "at \"audio function initialised\"; the device stalled the jack-list request of output terminal 3 \\(CUR of its "
     "connector control\\), and a terminal with jacks is built only with its jack list"},
    {"Uac2SixOutputTypes", {"uac2-output-terminal-six-types", "--no-audio"}, 1,
     "at \"audio function initialised\"; output terminal 3 lists 6 selectable terminal types, more than the 5 an "
     "output terminal serves"},
    // A function no class serves says why at the step that chose none.
    {"ControlProtocolOfNoClass", {"audio-control-protocol-0x10", "--no-audio"}, 1,
     "at \"audio function chosen\"; AudioControl interface 0, protocol 0x10: neither class 1.0 \\(0x00\\) nor 2.0 "
     "\\(0x20\\), so no audio-function class serves the device"},
    {"NoAudioControlInterface", {"no-audio-control", "--no-audio"}, 1,
     "at \"audio function chosen\"; no AudioControl interface \\(class 1, subclass 1\\) in the configuration"},
    // The tone takes a format the device offers.
    {"LogitechTwinTone", {"--identify-generic", "01-logitech-h340-headset"}, 0,
     "test tone, 44100 Hz, 16-bit, 2 channels \\(the render filter does not offer 48000 Hz, 16-bit, 2 channels"},
    {"RodeTwinTone", {"--identify-generic", "08-rode-ai-1"}, 0, "test tone, 48000 Hz, 24-bit, 2 channels \\(the"},
    // The capture pin that cannot run says why; the render plays regardless.
    {"LogitechTwinCaptureRefused", {"--identify-generic", "01-logitech-h340-headset", "--play", "t44k16.wav"}, 0,
     "VERDICT: started; played bit-exactly; recorded nothing: the capture pin in 44100 Hz, 16-bit, 2 channels did not "
     "run: STATUS_UNSUCCESSFUL .*; the device stalled SET_CUR of endpoint 0x81's sampling frequency \\(44100 Hz\\), a "
     "control its endpoint descriptor does not declare"},
    // A class 2.0 render stream goes on past a failed packet, by design.
    {"Uac2PacketFault", {"uac2-dac", "--fault", "packet"}, 0,
     "went on without a recovery; the device lost the failed packet's [0-9]+ frames[^\n]*\n"
     "(.|\n)*VERDICT: started; the stream did what it should about the fault"},
    // A class 1.0 recovery restarts the cyclic buffer's positions: the audio the buffer still held
    // from before the fault reaches the device, and the report says so instead of "recovered".
    {"PacketFaultRepeatsAudioFromBeforeIt", {"--fault", "packet"}, 5,
     "lost to the recovery: [0-9]+ frames[^\n]*\n    then frames [0-9]+ to [0-9]+ of the restarted stream repeat input "
     "frames [0-9]+ to [0-9]+, from before the fault(.|\n)*VERDICT: started; the stream did NOT do what it should "
     "about the fault: it recovered, but the device's stream then repeats [0-9]+ frames of audio from before the fault"},
    // A refused file is told the exact formats.
    {"RefusedFileListsExactFormats", {"--play", "x44k24.wav"}, 4,
     "offers exactly these formats:\n    2 channels, 16-bit: 44100, 48000 Hz\n    2 channels, 24-bit: 48000 Hz\n"},
    // Capture-only devices are recorded from and checked.
    {"WebcamTwinRecords", {"--identify-generic", "06-jieli-webcam"}, 0,
     "VERDICT: started; recorded bit-exactly \\(the device has no render filter\\)"},
    {"ElgatoTwinRecords", {"--identify-generic", "07-elgato-4k-x-capture"}, 0, "VERDICT: started; recorded bit-exactly"},
    {"SeirenTwinRecords", {"--identify-generic", "14-razer-seiren-mini-mic"}, 0, "VERDICT: started; recorded bit-exactly"},
    // The smaller ones.
    {"FailedSetFails", {"--set", "99:0:1", "--no-audio"}, 2,
     "VERDICT: started; the control set FAILED: node 99 channel 0 \\(the topology filter has no control on that "
     "node\\) answered STATUS_NOT_FOUND"},
    {"LevelStoredAsItReads", {"--set", "4:1:-20", "--no-audio"}, 0, "REG_BINARY 00 00 EC FF = -1310720 \\(-20.00 dB"},
    {"Uac2TwinStringNeverRead", {"--identify-generic", "uac2-dac", "--no-audio"}, 0,
     "the simulation added string 0x50, which a class 2.0 function never reads"},
};

void PrintTo(const Command &command, std::ostream *out) { *out << command.name; }

class ToolCommandTest : public ::testing::TestWithParam<Command> {};

TEST_P(ToolCommandTest, GivesTheVerdictAndTheReason)
{
    const Command &command = GetParam();
    fs::path folder = fs::temp_directory_path() / ("usbaudio-tool-" + std::string(command.name) + "-" +
                                                   std::to_string(::getpid()));
    fs::create_directories(folder);
    WriteInputs(folder);
    std::string line = "cd '" + folder.string() + "' && '" USBAUDIO_SIM_PROGRAM "'";
    for (const std::string &argument : command.arguments) {
        line += " '" + argument + "'";
    }
    line += " 2>&1";
    std::string output;
    FILE *pipe = popen(line.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof(buffer), pipe)) > 0;) {
        output.append(buffer, n);
    }
    int status = pclose(pipe);
    fs::remove_all(folder);
    ASSERT_TRUE(WIFEXITED(status)) << "the tool did not exit (signal " << WTERMSIG(status) << ")\n" << output;
    EXPECT_EQ(WEXITSTATUS(status), command.exitStatus) << output;
    EXPECT_TRUE(std::regex_search(output, std::regex(command.reason))) << command.reason << "\n" << output;
}

INSTANTIATE_TEST_SUITE_P(Commands, ToolCommandTest, ::testing::ValuesIn(kCommands),
                         [](const ::testing::TestParamInfo<Command> &info) { return std::string(info.param.name); });

} // namespace
