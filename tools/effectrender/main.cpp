//
// usbaudio-render: renders a multichannel WAVE file into a stereo one through one of the
// driver's headphone effects, run on the simulated system at DISPATCH_LEVEL in calls of 512
// frames, so that both can be heard and measured.
//
//   usbaudio-render [options] IN.wav OUT.wav
//     --effect zpr|virtualizer   the ZPR headphone engine (default) or the surround virtualizer
//     --room 0|1|2               ZPR room (0 the longest reverberation, 2 the shortest; default 1)
//     --variant 0|1              ZPR angle variant (default 0)
//     --angle N                  ZPR angle index (default 3, as the effect node sets it)
//     --tail SECONDS             silence appended to let the effect ring out (default 0.5)
//
// The output has the input's rate, two channels of 32-bit float, and the effect's delay.
// Exit status: 0 rendered; 1 bad arguments or files; 3 rendered, but the verifier reported
// findings.
//
#include "Render.h"
#include "Wav.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

const char kUsage[] =
    "usage: usbaudio-render [--effect zpr|virtualizer] [--room 0|1|2] [--variant 0|1] [--angle N]\n"
    "                       [--tail SECONDS] IN.wav OUT.wav\n";

bool ParseInt(const std::string& text, int low, int high, int& value)
{
    char* end = nullptr;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || v < low || v > high) {
        return false;
    }
    value = static_cast<int>(v);
    return true;
}

bool ParseArguments(const std::vector<std::string>& args, effectrender::Settings& settings, std::string& in,
                    std::string& out)
{
    std::vector<std::string> files;
    for (size_t i = 0; i < args.size(); i++) {
        const std::string& a = args[i];
        const bool hasValue = i + 1 < args.size();
        if (a == "--effect" && hasValue) {
            const std::string& v = args[++i];
            if (v == "zpr") {
                settings.effect = effectrender::Effect::Zpr;
            } else if (v == "virtualizer") {
                settings.effect = effectrender::Effect::Virtualizer;
            } else {
                return false;
            }
        } else if (a == "--room" && hasValue) {
            if (!ParseInt(args[++i], 0, 2, settings.room)) {
                return false;
            }
        } else if (a == "--variant" && hasValue) {
            if (!ParseInt(args[++i], 0, 1, settings.variant)) {
                return false;
            }
        } else if (a == "--angle" && hasValue) {
            if (!ParseInt(args[++i], 0, 90, settings.angle)) {
                return false;
            }
        } else if (a == "--tail" && hasValue) {
            char* end = nullptr;
            settings.tailSeconds = std::strtod(args[++i].c_str(), &end);
            if (*end != '\0' || !(settings.tailSeconds >= 0.0 && settings.tailSeconds <= 60.0)) {
                return false;
            }
        } else if (!a.empty() && a[0] == '-') {
            return false;
        } else {
            files.push_back(a);
        }
    }
    if (files.size() != 2) {
        return false;
    }
    in = files[0];
    out = files[1];
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    effectrender::Settings settings;
    std::string inPath, outPath;
    if (!ParseArguments(std::vector<std::string>(argv + 1, argv + argc), settings, inPath, outPath)) {
        fputs(kUsage, stderr);
        return 1;
    }
    effectrender::Audio in, out;
    std::string error = effectrender::ReadWav(inPath, in);
    if (!error.empty()) {
        fprintf(stderr, "usbaudio-render: %s\n", error.c_str());
        return 1;
    }
    const effectrender::Outcome outcome = effectrender::Render(in, settings, out);
    fputs(outcome.notes.c_str(), stdout);
    if (!outcome.error.empty()) {
        fprintf(stderr, "usbaudio-render: %s\n", outcome.error.c_str());
        return 1;
    }
    error = effectrender::WriteWav(outPath, out);
    if (!error.empty()) {
        fprintf(stderr, "usbaudio-render: %s\n", error.c_str());
        return 1;
    }
    printf("%u channels at %u Hz, %zu frames in; 2 channels, %zu frames out\n",
           static_cast<unsigned>(in.planes.size()), in.rate, in.planes[0].size(), out.planes[0].size());
    return outcome.verifierFindings ? 3 : 0;
}
