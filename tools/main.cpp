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
//   --ini FILE                        (with any of the above) places FILE as "VELDRANE.INI" in
//                                     the simulated "\SystemRoot\" before the start
//   --set NODE:CHANNEL:VALUE          (with a device) after the start, sets a control of the
//                                     topology filter through kernel streaming: VALUE in dB for
//                                     a level, on or off for a switch
//
// When the device offers engines to ASIO (chip-q0-asio does), a 64-bit ASIO host negotiates,
// plays a ramp and records for a few seconds; the report says whether both arrived bit-exact.
//
// Exit status: 0 the device started and the verifier found nothing; 1 the start failed; 2 the
// arguments name no device; 3 the device started but the verifier reported findings.
//
#include "tools/DeviceCatalog.h"
#include "tools/Report.h"
#include "tools/AsioReport.h"
#include "tools/Session.h"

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

const char kUsage[] =
    "usage: usbaudio-sim [--identify-generic] [--ini FILE] [--set NODE:CHANNEL:VALUE]\n"
    "                    [NAME | FILE.dev.bin [FILE.cfg1.bin]]\n"
    "       usbaudio-sim --list\n"
    "Plugs a simulated USB audio device into the simulated system, loads and starts the driver\n"
    "on it and reports what happened. Without arguments: the built-in default headset.\n"
    "--identify-generic: the simulation adds the generic chip's identification string (string\n"
    "0x50) to the device, so that a class 1.0 device without one is served (an identified twin).\n"
    "--ini FILE places FILE as VELDRANE.INI in the simulated \\SystemRoot\\ for the import.\n"
    "--set NODE:CHANNEL:VALUE sets a control of the topology filter after the start, as the audio\n"
    "engine does (VALUE in dB for a level, on or off for a switch); the report shows the class\n"
    "request the device received and the value stored under \"Settings\".\n"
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

int Run(const usbaudio_sim::DeviceChoice &choice, const std::string &iniFile, const ControlSet &set)
{
    SystemRootFolder root(iniFile);
    host::SystemOptions options;
    options.clockMode = host::ClockMode::WallPaced;
    options.systemRoot = root.path;
    host::StartSystem(options);

    usbaudio_sim::Observation observation;
    {
        usbaudio_sim::Session session(choice.fixture);
        NTSTATUS started = session.Run();
        if (set.requested && NT_SUCCESS(started)) {
            session.SetControl(set.node, set.channel, set.value);
        }
        observation = session.Observe();
        observation.asio = usbaudio_sim::ReportAsio(session.Device(), kAsioSpan);
    }
    host::StopSystem();
    std::vector<host::verifier::Finding> findings = host::verifier::TakeFindings();

    fputs(usbaudio_sim::FormatReport(choice.origin, choice.fixture.name, observation, findings,
                                     iniFile)
              .c_str(),
          stdout);

    if (!NT_SUCCESS(observation.load) || !NT_SUCCESS(observation.add) ||
        !NT_SUCCESS(observation.start)) {
        return 1;
    }
    return findings.empty() ? 0 : 3;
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
            for (const std::string &name : usbaudio_sim::DeviceNames()) {
                printf("%s\n", name.c_str());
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

        std::string error;
        std::optional<usbaudio_sim::DeviceChoice> choice =
            usbaudio_sim::ResolveDevice(arguments, &error);
        if (!choice) {
            fprintf(stderr, "usbaudio-sim: %s\n\n%s", error.c_str(), kUsage);
            return 2;
        }
        return Run(*choice, iniFile, set);
    } catch (const std::exception &e) {
        fprintf(stderr, "usbaudio-sim: %s\n", e.what());
        return 2;
    }
}
