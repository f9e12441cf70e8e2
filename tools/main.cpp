//
// usbaudio-sim: loads the driver in the simulated system, plugs in a simulated USB audio device,
// starts it and reports what happened.
//
//   usbaudio-sim                      the built-in default headset
//   usbaudio-sim NAME                 a hand-made fixture or a real device by name
//   usbaudio-sim FILE.dev.bin [FILE.cfg1.bin]
//                                     a device from its descriptor files
//   usbaudio-sim --list               the names
//   --identify-generic                with a device: its identified twin, which answers string
//                                     0x50 with the generic chip's identification string
//   --identify-family-a               with a device: its family-A twin, which answers string
//                                     0x50 and the identity reads as the family-A chip does
//   --ini FILE                        (with any of the above) places FILE as "VELDRANE.INI" in
//                                     the simulated "\SystemRoot\" before the start
//   --set NODE:CHANNEL:VALUE          (with a device) after the start, sets a control of the
//                                     topology filter through kernel streaming: VALUE in dB for
//                                     a level, on or off for a switch
//   --change MS:UNIT:SELECTOR:CHANNEL:VALUE
//   --jack MS:TERMINAL:MASK           (with a device, repeatable) MS milliseconds after the start
//                                     has settled (100 ms),
//                                     the device changes a control's value or the connected
//                                     jacks of a terminal and reports it on its status endpoint
//   --play FILE                       plays FILE instead of the test tone
//   --record FILE                     records into FILE (default usbaudio-sim-recording.wav)
//   --seconds N                       the test tone's length (default 3)
//   --speed FACTOR                    virtual seconds per wall second (default: as fast as the
//                                     machine runs the simulation)
//   --no-audio                        starts and reports without playing or recording
//   --device-ppm N                    the device's clock runs N ppm off nominal (-1000 to 1000);
//                                     a render stream with a feedback endpoint plays at an
//                                     asynchronous sink, and the report gives the measured rate,
//                                     the device FIFO's levels and its underruns and overruns
//   --fault KIND[@SECONDS]            injects one fault into the render stream during the run
//                                     (packet, stall, bandwidth or unplug; at 1 s unless given)
//   --selective-suspend               sets "SelectiveSuspendEnabled" under the device's "Device
//                                     Parameters"; after the report's reading the device is left
//                                     idle for 6 s, and the report lists its power states
//
// After the start the tool plays through the render filter (a test tone, or FILE in its own
// format) while it records from the capture filter, and reports what the device received and
// sent. When the device offers engines to ASIO (chip-q0-asio does), a 64-bit ASIO host
// negotiates, plays a ramp and records for a few seconds; the report says whether both arrived
// bit-exact.
//
// Exit status: 0 the device started, played and recorded exactly, and the verifier found
// nothing; 1 the start failed; 2 the arguments name no device, a file cannot be read or
// written or is not what it should be, or the control --set names cannot be set; 3 the device started but the verifier reported findings; 4 the file's format is not
// one the render filter offers; 5 playing or recording did not give back exactly what it should
// (with --fault: the stream did not do what it should about the fault).
//
#include "tools/AudioFile.h"
#include "tools/DeviceCatalog.h"
#include "tools/HeadsetScript.h"
#include "tools/PlayRecord.h"
#include "tools/Report.h"
#include "tools/AsioReport.h"
#include "tools/PowerReport.h"
#include "tools/StreamFault.h"
#include "tools/Session.h"
#include "tools/StatusNames.h"
#include "tools/StreamEndpoints.h"
#include "tools/WavePin.h"

#include "sim/ksclient/KsClient.h"

#include "usb/device/AsioStreamEntry.h"

#include <host/System.h>
#include <host/Verifier.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// How long the ASIO host plays and records on a device that offers engines to ASIO.
constexpr host::Ticks kAsioSpan = host::Seconds(3);
// How long a device under selective suspend is left idle: one suspend period and some.
constexpr host::Ticks kIdleSpan = host::Seconds(6);

const char kUsage[] =
    "usage: usbaudio-sim [--identify-generic | --identify-family-a] [--ini FILE]\n"
    "                    [--set NODE:CHANNEL:VALUE]\n"
    "                    [--change MS:UNIT:SELECTOR:CHANNEL:VALUE]... [--jack MS:TERMINAL:MASK]...\n"
    "                    [--play FILE] [--record FILE] [--seconds N] [--speed FACTOR] [--no-audio]\n"
    "                    [--device-ppm N] [--headset-bits MS:BITS]...\n"
    "                    [--fault packet|stall|bandwidth|unplug[@SECONDS]] [--selective-suspend]\n"
    "                    [NAME | FILE.dev.bin [FILE.cfg1.bin]]\n"
    "       usbaudio-sim --list\n"
    "Plugs a simulated USB audio device into the simulated system, loads and starts the driver\n"
    "on it and reports what happened. Without arguments: the built-in default headset.\n"
    "--identify-generic: the simulation adds the generic chip's identification string (string\n"
    "0x50) to the device, so that a class 1.0 device without one is served (an identified twin).\n"
    "--identify-family-a: the simulation adds the family-A chip's identification string and its\n"
    "answers to the chip's identity reads, so that a class 1.0 device is taken by the family-A\n"
    "function, which refuses a descriptor that is not the chip's layout (a family-A twin).\n"
    "--ini FILE places FILE as VELDRANE.INI in the simulated \\SystemRoot\\ for the import.\n"
    "--set NODE:CHANNEL:VALUE sets a control of the topology filter after the start, as the audio\n"
    "engine does (VALUE in dB for a level, on or off for a switch); the report shows the class\n"
    "request the device received and the value stored under \"Settings\".\n"
    "--change MS:UNIT:SELECTOR:CHANNEL:VALUE and --jack MS:TERMINAL:MASK (repeatable): MS ms after\n"
    "the start has settled (100 ms) the device itself changes a control (VALUE as the device\n"
    "holds it) or the connected jacks of a terminal, and reports it on its status endpoint; the\n"
    "report shows what the driver re-read, stored and announced, and the wave filters before and\n"
    "after.\n"
    "After the start the tool plays a test tone (--seconds N, default 3) through the render\n"
    "filter, or --play FILE in the file's own format, while it records from the capture filter\n"
    "into --record FILE (default usbaudio-sim-recording.wav), and reports whether the device\n"
    "received exactly what was played and the recording holds exactly what the device sent.\n"
    "--speed FACTOR paces the simulation at FACTOR virtual seconds per wall second (default: as\n"
    "fast as it runs); --no-audio skips playing and recording.\n"
    "--device-ppm N runs the device's clock N ppm off nominal (-1000 to 1000). A render stream with\n"
    "a feedback endpoint plays at the device from a FIFO at that clock, and the report gives the\n"
    "range of the rate the driver measured, the FIFO's lowest and highest level, and its underruns\n"
    "and overruns (a feedback stream counts as exact only without either).\n"
    "--headset-bits MS:BITS (repeatable; the family-A headset product): MS ms after playing\n"
    "starts, the chip's HID reports carry the headset bit as BITS says (0 a headset plugged, 1\n"
    "none; a sequence such as 01 alternates, its last value repeating); the chip starts with no\n"
    "headset plugged. The report lists the driver's headset states and unit 11's mute\n"
    "override as they changed, with their virtual times, and the level at which the device\n"
    "received the played audio; with --no-audio the script runs on the virtual clock alone.\n"
    "--fault KIND[@SECONDS] injects one fault into the render stream (at 1 s unless given):\n"
    "packet (a failed packet: the stream recovers), stall (the recovery's alternate-setting\n"
    "request stalls), bandwidth (the bus refuses the alternate setting's bandwidth when the\n"
    "recovery selects it again): the port is cycled; unplug: the device goes, the stream stops.\n"
    "--selective-suspend sets \"SelectiveSuspendEnabled\" under the device's \"Device Parameters\"\n"
    "before the start and leaves the device idle for 6 s after the report's reading; the report\n"
    "lists the power states it went through (D2 when idle, D0 when a request wakes it).\n"
    "Exit status: 0 all is well; 1 the start failed; 2 bad arguments or files; 3 verifier\n"
    "findings; 4 the file's format is not offered; 5 the audio did not come back exactly.\n"
    "A device that offers engines to ASIO (chip-q0-asio) also gets an ASIO host that plays a ramp\n"
    "and records for a few seconds; the report gives the periods, the bytes each way and whether\n"
    "both arrived bit-exact.\n";

// A fresh "\SystemRoot\" folder holding `iniFile` as VELDRANE.INI; removed when it goes.
struct SystemRootFolder {
    std::string path;
    explicit SystemRootFolder(const std::string &iniFile)
    {
        if (iniFile.empty()) {
            return;
        }
        char folder[] = "/tmp/usbaudio-sim-root-XXXXXX";
        if (mkdtemp(folder) == nullptr) {
            throw std::runtime_error("cannot create a folder for \\SystemRoot\\");
        }
        path = folder;
        std::filesystem::copy_file(iniFile, std::filesystem::path(path) / "VELDRANE.INI");
    }
    ~SystemRootFolder()
    {
        if (!path.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    }
};

// A control to set after the start: node, channel and the value as given.
struct ControlSet {
    bool requested = false;
    ULONG node = 0, channel = 0;
    std::string value;
};

// NODE:CHANNEL:VALUE; false when it is not of that form.
bool ParseControlSet(const std::string &text, ControlSet *set)
{
    size_t first = text.find(':');
    size_t second = first == std::string::npos ? first : text.find(':', first + 1);
    if (second == std::string::npos || first == 0 || second == first + 1 || second + 1 >= text.size()) {
        return false;
    }
    char *end = nullptr;
    std::string node = text.substr(0, first), channel = text.substr(first + 1, second - first - 1);
    set->node = ULONG(strtoul(node.c_str(), &end, 0));
    if (*end != '\0') {
        return false;
    }
    set->channel = ULONG(strtoul(channel.c_str(), &end, 0));
    if (*end != '\0') {
        return false;
    }
    set->value = text.substr(second + 1);
    set->requested = true;
    return true;
}

// The numbers of A:B:...; false unless there are exactly `count` of them.
bool ParseNumbers(const std::string &text, size_t count, std::vector<long long> *numbers)
{
    numbers->clear();
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(':', start);
        std::string part = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        char *rest = nullptr;
        long long value = std::strtoll(part.c_str(), &rest, 0);
        if (part.empty() || *rest != '\0') {
            return false;
        }
        numbers->push_back(value);
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return numbers->size() == count;
}

// --change MS:UNIT:SELECTOR:CHANNEL:VALUE or --jack MS:TERMINAL:MASK.
bool ParseDeviceEvent(const std::string &option, const std::string &text, usbaudio_sim::DeviceEvent *event)
{
    std::vector<long long> n;
    bool control = option == "--change";
    if (!ParseNumbers(text, control ? 5 : 3, &n) || n[0] < 0 || n[1] < 0 || n[1] > 0xFF) {
        return false;
    }
    event->atMilliseconds = n[0];
    event->entity = uint8_t(n[1]);
    if (control) {
        if (n[2] < 0 || n[2] > 0xFF || n[3] < 0 || n[3] > 0xFF) {
            return false;
        }
        event->kind = usbaudio_sim::DeviceEvent::Kind::Control;
        event->selector = uint8_t(n[2]);
        event->channel = uint8_t(n[3]);
        event->value = int32_t(n[4]);
    } else {
        event->kind = usbaudio_sim::DeviceEvent::Kind::Jack;
        event->mask = uint32_t(n[2]);
    }
    return true;
}

// What to play and record after the start.
struct AudioJob {
    bool enabled = true;
    std::string playFile;                         // empty: the test tone
    std::string recordFile = "usbaudio-sim-recording.wav";
    double seconds = 3;
    double speed = 0;                             // 0: as fast as the simulation runs
    usbaudio_sim::StreamFault fault;
    bool selectiveSuspend = false;                // the device is left idle and its power reported
    int32_t devicePpm = 0;                        // the device clock's offset from nominal
    std::vector<usbaudio_sim::HeadsetStep> headset;   // --headset-bits
};

// Plays and records on the started device; fills the report's section and verdict. Returns the
// exit status it calls for (0 when all holds).
// The audio is moved out of `given`.
int PlayAndRecord(usbaudio_sim::Session &session, const AudioJob &job, usbaudio_sim::AudioClip &given,
                  usbaudio_sim::HeadsetScript &headset, usbaudio_sim::Observation *observation)
{
    using namespace usbaudio_sim;
    const AudioClip clip = ClipFormat(given);
    const double clipSeconds = clip.rate ? double(given.Frames()) / clip.rate : 0;
    PlayRecordOptions options;
    options.play = std::move(given);
    std::string toneNote;
    if (job.playFile.empty() && observation->family.family != 'D') {
        // The tone in a format the render filter offers, the closest to 48000 Hz, 16-bit stereo.
        sim::ks::Client client("audio engine");
        std::vector<std::u16string> links = sim::ks::Client::Enumerate(KSCATEGORY_RENDER);
        HANDLE filter = links.empty() ? nullptr : client.Open(links[0]);
        AudioClip tone;
        if (filter != nullptr && ToneFormat(OfferedFormats(client, filter), &tone) &&
            (tone.rate != clip.rate || tone.bits != clip.bits || tone.channels != clip.channels)) {
            options.play = ToneClip(tone.rate, tone.channels, tone.bits, job.seconds);
            toneNote = " (the render filter does not offer " + clip.Describe() +
                       "; the closest it offers: the rate first, then the bits, then the channels)";
        }
        if (filter != nullptr) {
            client.Close(filter);
        }
    }
    options.devicePpm = job.devicePpm;
    const USHORT ownChannels = options.play.channels;
    // Family D takes eight channels on the host side and gives the device the front pair.
    if (observation->family.family == 'D') {
        ForFamilyD(&options);
    }
    std::string played = options.play.Describe();
    if (options.play.channels != ownChannels) {
        played += " (" + std::to_string(ownChannels) + " channels of it; the others silent)";
    }
    if (clipSeconds > 10) {
        options.progressEvery = host::Seconds(5);
        // Progress goes to the terminal beside the report, which follows when the run is over.
        options.progress = [](const std::string &line) {
            fprintf(stderr, "progress:%s\n", line.c_str());
        };
    }
    StreamFaultInjector injector(session, job.fault);
    options.atTime = [&injector, &headset](host::Ticks elapsed) {
        injector.AtTime(elapsed);
        headset.AtTime(elapsed);
    };
    PlayRecordResult result = usbaudio_sim::PlayAndRecord(session, options);
    if (headset.Active() && result.ran) {
        uint8_t outEp = 0, inEp = 0;
        DataEndpoints(session.Device(), &outEp, &inEp);
        headset.CompareAudio(options.play, outEp ? session.Device().Sink(outEp).Data() : sim::ks::Bytes());
    }
    std::string recordNote = job.recordFile;
    if (result.ran && result.capture.pin.pin != nullptr) {
        AudioClip recording = result.capture.pin.format;
        recording.data = std::move(result.recording);  // the report needs no more of it
        std::string error = WriteAudioFile(job.recordFile, recording);
        recordNote = error.empty() ? job.recordFile + " (" + std::to_string(recording.Frames()) + " frames)"
                                   : job.recordFile + " NOT WRITTEN: " + error;
    }
    if (job.fault.kind != StreamFaultKind::None) {
        injector.Account(&result, options.play);
    }
    observation->playRecord =
        FormatPlayRecord(result, job.playFile.empty() ? "test tone, " + played + toneNote : job.playFile + ", " + played,
                         recordNote);
    if (result.formatRefused) {
        observation->playVerdict = "the file's format is not offered";
        return 4;
    }
    if (job.fault.kind != StreamFaultKind::None) {
        observation->playRecord += injector.Describe(result, options.play);
        const bool exact = injector.Expected() && injector.Shortfall().empty();
        observation->playVerdict = exact ? "the stream did what it should about the fault"
                                         : "the stream did NOT do what it should about the fault";
        if (!injector.Shortfall().empty()) {
            observation->playVerdict += ": " + injector.Shortfall();
        }
        return exact ? 0 : 5;
    }
    // The headset states set the audio's level on purpose: the device is to receive each
    // millisecond of it at full scale, at a quarter or silent.
    if (headset.Active() && !result.render.comparison.Equal() && NT_SUCCESS(result.render.status) &&
        headset.LevelsExplained()) {
        observation->playVerdict = "played at the levels the headset states set";
        return 0;
    }
    if (!PlayRecordHolds(result)) {
        observation->playVerdict = "playing or recording did NOT come back exactly";
        return 5;
    }
    const bool rendered = result.render.pin.pin != nullptr, recorded = result.capture.pin.pin != nullptr;
    observation->playVerdict = rendered && recorded ? "played and recorded bit-exactly"
                               : rendered         ? "played bit-exactly"
                                                  : "recorded bit-exactly (the device has no render filter)";
    if (result.capture.refused) {
        observation->playVerdict += "; recorded nothing: " + result.capture.pin.error;
    }
    return 0;
}

int Run(const usbaudio_sim::DeviceChoice &choice, const std::string &iniFile, const ControlSet &set,
        const std::vector<usbaudio_sim::DeviceEvent> &events, const AudioJob &job)
{
    usbaudio_sim::AudioClip clip;
    if (job.enabled) {
        if (job.playFile.empty()) {
            clip = usbaudio_sim::ToneClip(48000, 2, 16, job.seconds);
        } else {
            std::string error = usbaudio_sim::ReadAudioFile(job.playFile, &clip);
            if (!error.empty()) {
                fprintf(stderr, "usbaudio-sim: %s\n", error.c_str());
                return 2;
            }
        }
    }

    SystemRootFolder root(iniFile);
    host::SystemOptions options;
    options.clockMode = job.speed > 0 ? host::ClockMode::WallPaced : host::ClockMode::Manual;
    options.wallSpeed = job.speed > 0 ? job.speed : 1.0;
    options.systemRoot = root.path;
    options.specialPoolTags = {ASIO_BUFFER_TAG};  // the ASIO host maps the driver's buffers
    host::StartSystem(options);

    usbaudio_sim::Observation observation;
    std::string powerReport;
    std::string setFailure;                       // why a --set failed
    int audioStatus = 0;
    {
        usbaudio_sim::Session session(choice.fixture);
        if (job.selectiveSuspend) {
            usbaudio_sim::EnableSelectiveSuspend(session);
        }
        usbaudio_sim::StartWithoutHeadset(session);
        NTSTATUS started = session.Run();
        if (set.requested && NT_SUCCESS(started)) {
            session.SetControl(set.node, set.channel, set.value);
        }
        if (!events.empty() && NT_SUCCESS(started)) {
            session.RunDeviceEvents(events);
        }
        observation = session.Observe();
        if (set.requested && NT_SUCCESS(started) && !NT_SUCCESS(observation.controlSet.status)) {
            const usbaudio_sim::ControlSetView &c = observation.controlSet;
            setFailure = "the control set FAILED: node " + std::to_string(c.node) + " channel " +
                         std::to_string(c.channel) + (c.control.empty() ? " (the topology filter has no control on that node)" : " (" + c.control + ")") +
                         " answered " + usbaudio_sim::StatusText(c.status);
        }
        usbaudio_sim::PowerRecorder power(session);
        if (job.selectiveSuspend && NT_SUCCESS(started)) {
            power.Step("the start and the report's reading");
            power.Idle(kIdleSpan);
        }
        observation.asio = usbaudio_sim::ReportAsio(session.Device(), kAsioSpan);
        if (job.selectiveSuspend && NT_SUCCESS(started)) {
            power.Step("while the ASIO host ran");
        }
        usbaudio_sim::HeadsetScript headset(session, NT_SUCCESS(started) ? job.headset
                                                                         : std::vector<usbaudio_sim::HeadsetStep>());
        if (job.enabled && NT_SUCCESS(started)) {
            audioStatus = PlayAndRecord(session, job, clip, headset, &observation);
            if (job.selectiveSuspend) {
                power.Step("while playing and recording");
            }
        }
        if (headset.Active() && (!job.enabled || sim::ks::Client::Enumerate(KSCATEGORY_RENDER).empty())) {
            headset.RunWithoutAudio();
        }
        observation.headsetScript = headset.Describe();
        if (job.selectiveSuspend) {
            powerReport = power.Format();
        }
    }
    host::StopSystem();
    std::vector<host::verifier::Finding> findings = host::verifier::TakeFindings();
    if (!setFailure.empty()) {
        observation.playVerdict += (observation.playVerdict.empty() ? "" : "; ") + setFailure;
    }

    fputs(usbaudio_sim::FormatReport(choice.origin, choice.fixture.name, observation, findings,
                                     iniFile, powerReport)
              .c_str(),
          stdout);

    if (!NT_SUCCESS(observation.load) || !NT_SUCCESS(observation.add) ||
        !NT_SUCCESS(observation.start)) {
        return 1;
    }
    if (audioStatus != 0) {
        return audioStatus;
    }
    if (!setFailure.empty()) {
        return 2;
    }
    return findings.empty() ? 0 : 3;
}

// Takes "--name VALUE" out of the arguments; false when the value is missing.
bool TakeOption(std::vector<std::string> &arguments, const std::string &name, std::string *value, bool *found)
{
    for (size_t i = 0; i < arguments.size(); i++) {
        if (arguments[i] != name) {
            continue;
        }
        if (i + 1 >= arguments.size()) {
            return false;
        }
        *value = arguments[i + 1];
        *found = true;
        arguments.erase(arguments.begin() + i, arguments.begin() + i + 2);
        return true;
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    std::vector<std::string> arguments(argv + 1, argv + argc);
    try {
        if (!arguments.empty() && (arguments[0] == "-h" || arguments[0] == "--help")) {
            fputs(kUsage, stdout);
            return 0;
        }
        if (!arguments.empty() && arguments[0] == "--list") {
            for (const std::string &line : usbaudio_sim::ListedDevices()) {
                printf("%s\n", line.c_str());
            }
            return 0;
        }

        std::string iniFile;
        for (size_t i = 0; i < arguments.size(); i++) {
            if (arguments[i] != "--ini") {
                continue;
            }
            if (i + 1 >= arguments.size() || !std::filesystem::is_regular_file(arguments[i + 1])) {
                fprintf(stderr, "usbaudio-sim: --ini needs a readable file\n\n%s", kUsage);
                return 2;
            }
            iniFile = arguments[i + 1];
            arguments.erase(arguments.begin() + i, arguments.begin() + i + 2);
            break;
        }

        ControlSet set;
        for (size_t i = 0; i < arguments.size(); i++) {
            if (arguments[i] != "--set") {
                continue;
            }
            if (i + 1 >= arguments.size() || !ParseControlSet(arguments[i + 1], &set)) {
                fprintf(stderr, "usbaudio-sim: --set needs NODE:CHANNEL:VALUE\n\n%s", kUsage);
                return 2;
            }
            arguments.erase(arguments.begin() + i, arguments.begin() + i + 2);
            break;
        }

        std::vector<usbaudio_sim::DeviceEvent> events;
        for (size_t i = 0; i < arguments.size();) {
            if (arguments[i] != "--change" && arguments[i] != "--jack") {
                i++;
                continue;
            }
            usbaudio_sim::DeviceEvent event;
            if (i + 1 >= arguments.size() || !ParseDeviceEvent(arguments[i], arguments[i + 1], &event)) {
                fprintf(stderr, "usbaudio-sim: %s needs %s\n\n%s", arguments[i].c_str(),
                        arguments[i] == "--change" ? "MS:UNIT:SELECTOR:CHANNEL:VALUE" : "MS:TERMINAL:MASK",
                        kUsage);
                return 2;
            }
            events.push_back(event);
            arguments.erase(arguments.begin() + i, arguments.begin() + i + 2);
        }

        AudioJob job;
        for (size_t i = 0; i < arguments.size(); i++) {
            if (arguments[i] == "--no-audio") {
                job.enabled = false;
                arguments.erase(arguments.begin() + i);
                break;
            }
        }
        for (size_t i = 0; i < arguments.size(); i++) {
            if (arguments[i] == "--selective-suspend") {
                job.selectiveSuspend = true;
                arguments.erase(arguments.begin() + i);
                break;
            }
        }
        std::string value;
        std::vector<long long> numbers;
        bool found = false;
        if (!TakeOption(arguments, "--play", &job.playFile, &found) ||
            !TakeOption(arguments, "--record", &job.recordFile, &found)) {
            fprintf(stderr, "usbaudio-sim: --play and --record need a file\n\n%s", kUsage);
            return 2;
        }
        found = false;
        if (!TakeOption(arguments, "--seconds", &value, &found) ||
            (found && !(std::strtod(value.c_str(), nullptr) > 0 && std::strtod(value.c_str(), nullptr) <= 3600))) {
            fprintf(stderr, "usbaudio-sim: --seconds needs a length from above 0 to 3600\n\n%s", kUsage);
            return 2;
        }
        if (found) {
            job.seconds = std::strtod(value.c_str(), nullptr);
        }
        found = false;
        if (!TakeOption(arguments, "--speed", &value, &found) ||
            (found && !(std::strtod(value.c_str(), nullptr) > 0 && std::strtod(value.c_str(), nullptr) <= 1000))) {
            fprintf(stderr, "usbaudio-sim: --speed needs a factor from above 0 to 1000\n\n%s", kUsage);
            return 2;
        }
        if (found) {
            job.speed = std::strtod(value.c_str(), nullptr);
        }

        found = false;
        if (!TakeOption(arguments, "--device-ppm", &value, &found) ||
            (found && !ParseNumbers(value, 1, &numbers)) || (found && (numbers[0] < -1000 || numbers[0] > 1000))) {
            fprintf(stderr, "usbaudio-sim: --device-ppm needs a whole number from -1000 to 1000\n\n%s", kUsage);
            return 2;
        }
        if (found) {
            job.devicePpm = int32_t(numbers[0]);
        }

        found = false;
        if (!TakeOption(arguments, "--fault", &value, &found) ||
            (found && !usbaudio_sim::ParseStreamFault(value, &job.fault))) {
            fprintf(stderr, "usbaudio-sim: --fault needs packet, stall, bandwidth or unplug, with @SECONDS or not\n\n%s",
                    kUsage);
            return 2;
        }

        for (size_t i = 0; i < arguments.size();) {
            if (arguments[i] != usbaudio_sim::kHeadsetBitsOption) {
                i++;
                continue;
            }
            usbaudio_sim::HeadsetStep step;
            if (i + 1 >= arguments.size() || !usbaudio_sim::ParseHeadsetStep(arguments[i + 1], &step)) {
                fprintf(stderr, "usbaudio-sim: --headset-bits needs MS:BITS (BITS 1 to 64 of 0 and 1)\n\n%s", kUsage);
                return 2;
            }
            job.headset.push_back(step);
            arguments.erase(arguments.begin() + i, arguments.begin() + i + 2);
        }

        std::string error;
        std::optional<usbaudio_sim::DeviceChoice> choice =
            usbaudio_sim::ResolveDevice(arguments, &error);
        if (!choice) {
            fprintf(stderr, "usbaudio-sim: %s\n\n%s", error.c_str(), kUsage);
            return 2;
        }
        return Run(*choice, iniFile, set, events, job);
    } catch (const std::exception &e) {
        fprintf(stderr, "usbaudio-sim: %s\n", e.what());
        return 2;
    }
}
