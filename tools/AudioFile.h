//
// AudioFile.h: audio files of the tool, read and written with libsndfile.
//
// A file is read whole into interleaved little-endian samples of its own format (8-bit unsigned,
// 16-, 24- or 32-bit signed integer, or 32-bit float); nothing is converted. A file of another
// encoding, or too long to hold, gives an error text instead.
//
#pragma once

#include <string>

namespace usbaudio_sim {

struct AudioClip;

// Returns an empty text on success, else what is wrong.
std::string ReadAudioFile(const std::string &path, AudioClip *clip);
// Writes the clip as a WAVE file of its format; returns an empty text on success.
std::string WriteAudioFile(const std::string &path, const AudioClip &clip);

} // namespace usbaudio_sim
