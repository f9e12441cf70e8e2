//
// AudioClip.h: audio the tool plays and records, held whole in memory, and the test tone.
//
#pragma once

#include <ntdef.h>

#include <cstdint>
#include <string>
#include <vector>

namespace usbaudio_sim {

// Interleaved little-endian samples; 8-bit samples are unsigned, as in WAVE files.
struct AudioClip {
    ULONG rate = 48000;
    USHORT channels = 2;
    USHORT bits = 16;            // container bits: 8, 16, 24 or 32
    bool isFloat = false;        // 32-bit IEEE float samples
    std::vector<uint8_t> data;

    ULONG BlockAlign() const { return ULONG(channels) * (bits / 8); }
    ULONGLONG Frames() const { return BlockAlign() ? data.size() / BlockAlign() : 0; }
    std::string Describe() const;
};

// A test tone: 441.37 Hz times 1.5 to the power of the channel, at half of full scale, starting
// at phase 30 degrees so that its first frame is not silence. The frequencies are no divisors of
// the rates, so that no stretch of the tone repeats one before it exactly and a shifted stream
// cannot pass for the right one.
AudioClip ToneClip(ULONG rate, USHORT channels, USHORT bits, double seconds);

// The clip widened to `channels` channels: its own channels first, silence on the others.
AudioClip WidenedClip(const AudioClip &clip, USHORT channels);

// The clip's format alone (rate, channels, bits, float), without its audio.
AudioClip ClipFormat(const AudioClip &clip);

} // namespace usbaudio_sim
