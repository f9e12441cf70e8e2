//
// WavePin.h: a streaming pin of a wave filter opened as the audio engine opens one, with the
// format the filters' data-range intersection agrees on, and the exact formats a filter takes.
//
// The render pin takes the audio's own format or nothing (no conversion is done); the capture pin
// takes what the capture filter proposes nearest to it.
//
#pragma once

#include "tools/AudioClip.h"

#include <ks.h>
#include <ksmedia.h>

#include <string>
#include <vector>

namespace sim::ks {
class Client;
}

namespace usbaudio_sim {

// A pin of a wave filter with the format the intersection agreed on.
struct OpenedPin {
    HANDLE filter = nullptr;
    HANDLE pin = nullptr;
    std::string filterName;
    AudioClip format;            // rate, channels, bits (no data)
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    std::string error;           // why there is no pin
    std::string offered;         // the filter's data ranges, one line each
    std::vector<AudioClip> formats;  // render, when the format was refused: the exact ones offered
};

// The format the filter's streaming pin proposes for `wanted` (or, with anyFormat, for anything of
// its subformat), as the engine asks for it.
NTSTATUS IntersectFormat(sim::ks::Client &client, HANDLE filter, const AudioClip &wanted, bool anyFormat,
                         KSDATAFORMAT_WAVEFORMATEXTENSIBLE *format);

// Opens the first filter of `category` and a pin on it: in the wanted format exactly (`exact`),
// else in what the filter proposes for it, else in whatever it proposes at all.
OpenedPin OpenWavePin(sim::ks::Client &client, const GUID &category, const AudioClip &wanted, bool exact);

// Closes what OpenWavePin opened.
void CloseOpened(sim::ks::Client &client, OpenedPin &opened);

// The exact formats the first filter of `category` takes on its streaming pin: every format of
// a common rate and of 8, 16, 24 or 32 bits within one of its data ranges that the intersection
// gives back unchanged, as the audio engine finds them. In the order of the ranges, then channels,
// bits and rate.
std::vector<AudioClip> OfferedFormats(sim::ks::Client &client, HANDLE filter);

// The formats one line per channel count and sample size, with their rates.
std::string DescribeFormats(const std::vector<AudioClip> &formats);

// The test tone's format among those offered, closest to 48000 Hz, 16 bits, 2 channels: the rate
// first (48000 Hz, else the nearest, the higher on a tie), then the bits (16, else the nearest,
// the more on a tie), then the channels (2, else the nearest, the more on a tie). Integer PCM
// only; false when none is offered.
bool ToneFormat(const std::vector<AudioClip> &offered, AudioClip *tone);

} // namespace usbaudio_sim
