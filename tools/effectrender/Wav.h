//
// Reading and writing RIFF/WAVE files as float planes, one per channel, full scale 1.0.
//
// Read takes PCM of 16, 24 or 32 bits and IEEE float of 32 bits, plain or extensible, of 1 to 8
// channels. The file is read whole and every chunk is bounds-checked: a short, truncated or
// unsupported file gives an error text instead of samples.
//
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace effectrender {

struct Audio {
    uint32_t rate = 0;
    std::vector<std::vector<float>> planes;   // one per channel, all of the same length
};

constexpr unsigned kMaxChannels = 8;

// Reads path into audio; returns an empty text on success, else what is wrong.
std::string ReadWav(const std::string& path, Audio& audio);

// Writes the planes as 32-bit IEEE float; returns an empty text on success.
std::string WriteWav(const std::string& path, const Audio& audio);

} // namespace effectrender
