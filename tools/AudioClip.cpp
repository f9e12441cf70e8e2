//
// AudioClip.cpp: audio the tool plays and records, and the test tone.
//
#include "tools/AudioClip.h"

#include <algorithm>
#include <cmath>
#include <cstring>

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
    uint8_t *at = clip.data.data();
    for (ULONGLONG k = 0; k < frames; k++) {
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
    return clip;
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
