//
// AudioClip.cpp: audio the tool plays and records, and the test tone.
//
#include "tools/AudioClip.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>

#include <sched.h>

namespace usbaudio_sim {

std::string AudioClip::Describe() const
{
    return std::to_string(rate) + " Hz, " + std::to_string(bits) + (isFloat ? "-bit float, " : "-bit, ") +
           std::to_string(channels) + (channels == 1 ? " channel" : " channels");
}

AudioClip ToneClip(ULONG rate, USHORT channels, USHORT bits, double seconds)
{
    AudioClip clip;
    clip.rate = rate;
    clip.channels = channels;
    clip.bits = bits;
    ULONGLONG frames = ULONGLONG(seconds * rate);
    ULONG bytes = bits / 8;
    clip.data.resize(size_t(frames * clip.BlockAlign()));
    const double pi = 3.14159265358979323846;
    double full = std::ldexp(1.0, bits - 1) - 1;
    // Channel c's tone is 1.5^c times the first one's; the factor of k is worked out once per
    // channel, in the order the phase was always computed in, so that every sample is the same.
    std::vector<double> step(channels);
    for (USHORT c = 0; c < channels; c++) {
        step[c] = 2 * pi * 441.37 * std::pow(1.5, c);
    }
    auto fill = [&](ULONGLONG first, ULONGLONG end) {
        uint8_t *at = clip.data.data() + first * clip.BlockAlign();
        for (ULONGLONG k = first; k < end; k++) {
            for (USHORT c = 0; c < channels; c++) {
                double value = 0.5 * std::sin(step[c] * double(k) / rate + pi / 6);
                int32_t sample = int32_t(std::lround(value * full));
                if (bits == 8) {
                    sample += 128;
                }
                for (ULONG b = 0; b < bytes; b++) {
                    *at++ = uint8_t(uint32_t(sample) >> (8 * b));
                }
            }
        }
    };
    // Each frame depends on its index alone: a long tone is made in parts side by side, one per
    // processor this program may run on.
    constexpr ULONGLONG kFramesPerPart = 1 << 18;
    cpu_set_t usable;
    ULONGLONG parts = sched_getaffinity(0, sizeof(usable), &usable) == 0 ? ULONGLONG(CPU_COUNT(&usable)) : 1;
    parts = std::max<ULONGLONG>(1, std::min(parts, frames / kFramesPerPart));
    std::vector<std::thread> helpers;
    for (ULONGLONG p = 1; p < parts; p++) {
        helpers.emplace_back(fill, frames * p / parts, frames * (p + 1) / parts);
    }
    fill(0, frames / parts);
    for (std::thread &helper : helpers) {
        helper.join();
    }
    return clip;
}

AudioClip ClipFormat(const AudioClip &clip)
{
    AudioClip format;
    format.rate = clip.rate;
    format.channels = clip.channels;
    format.bits = clip.bits;
    format.isFloat = clip.isFloat;
    return format;
}

AudioClip WidenedClip(const AudioClip &clip, USHORT channels)
{
    AudioClip wide = clip;
    wide.channels = std::max(channels, clip.channels);
    ULONGLONG frames = clip.Frames();
    wide.data.assign(size_t(frames * wide.BlockAlign()), clip.bits == 8 ? 0x80 : 0);
    for (ULONGLONG k = 0; k < frames; k++) {
        memcpy(wide.data.data() + k * wide.BlockAlign(), clip.data.data() + k * clip.BlockAlign(), clip.BlockAlign());
    }
    return wide;
}

} // namespace usbaudio_sim
