/*
 * Reads audio files into clips, and writes clips out as WAVE files, through libsndfile, keeping
 * samples in the clip's own container format. Reading checks the file's encoding and shape, sets
 * the clip's rate, channels and width, then narrows libsndfile's full-scale integers, or copies
 * floats, into little-endian bytes. Writing picks the WAVE subtype from the clip, has libsndfile
 * check it, and widens the bytes back a part at a time. Both return an empty text on success and a
 * sentence on failure, and the file is closed by its owning handle on every return.
 */
#include "tools/AudioFile.h"

#include "tools/AudioClip.h"

#include <sndfile.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace usbaudio_sim {

namespace {

// Lets the unique_ptr close the file through sf_close when it goes out of scope.
struct FileCloser {
    void operator()(SNDFILE *file) const { sf_close(file); }
};
using File = std::unique_ptr<SNDFILE, FileCloser>;

// Container bits of a libsndfile subtype; 0 when the tool takes no such samples.
int ContainerBits(int subtype, bool *isFloat)
{
    *isFloat = false;
    // Unsigned and signed 8-bit files both give 8 bits, and reading stores either one as unsigned.
    switch (subtype) {
    case SF_FORMAT_PCM_U8:
    case SF_FORMAT_PCM_S8: return 8;
    case SF_FORMAT_PCM_16: return 16;
    case SF_FORMAT_PCM_24: return 24;
    case SF_FORMAT_PCM_32: return 32;
    case SF_FORMAT_FLOAT: *isFloat = true; return 32;
    default: return 0;
    }
}

// Four hours of eight channels of 32 bits at 192 kHz is far more than a run needs.
constexpr sf_count_t kMaxSamples = sf_count_t(192000) * 8 * 3600 * 4;

} // namespace

std::string ReadAudioFile(const std::string &path, AudioClip *clip)
{
    SF_INFO info = {};
    File file(sf_open(path.c_str(), SFM_READ, &info));
    if (!file) {
        return "cannot read " + path + ": " + sf_strerror(nullptr);
    }
    bool isFloat = false;
    int bits = ContainerBits(info.format & SF_FORMAT_SUBMASK, &isFloat);
    if (bits == 0) {
        return path + ": samples of an encoding the tool does not play (PCM of 8, 16, 24 or 32 bits or 32-bit float)";
    }
    // Frames are compared with the limit divided by channels so that frames times channels cannot
    // overflow; for example, 2 channels allow half the sample limit in frames.
    if (info.channels < 1 || info.channels > 8 || info.samplerate <= 0 || info.frames < 0 ||
        info.frames > kMaxSamples / info.channels) {
        return path + ": " + std::to_string(info.channels) + " channels at " + std::to_string(info.samplerate) +
               " Hz, " + std::to_string(info.frames) + " frames: not a file the tool plays (1 to 8 channels)";
    }
    clip->rate = ULONG(info.samplerate);
    clip->channels = USHORT(info.channels);
    clip->bits = USHORT(bits);
    clip->isFloat = isFloat;
    size_t samples = size_t(info.frames) * size_t(info.channels);
    size_t bytes = size_t(bits / 8);
    clip->data.assign(samples * bytes, 0);
    if (isFloat) {
        std::vector<float> values(samples);
        sf_count_t read = sf_readf_float(file.get(), values.data(), info.frames);
        // A short read trims the clip to the whole frames actually read.
        values.resize(size_t(read) * size_t(info.channels));
        clip->data.resize(values.size() * 4);
        memcpy(clip->data.data(), values.data(), clip->data.size());
        return "";
    }
    // libsndfile gives integers scaled to 32 bits; the container keeps the high bytes.
    std::vector<int> values(samples);
    sf_count_t read = sf_readf_int(file.get(), values.data(), info.frames);
    values.resize(size_t(read) * size_t(info.channels));
    clip->data.resize(values.size() * bytes);
    for (size_t i = 0; i < values.size(); i++) {
        // The unsigned shift keeps the top bits: a 16-bit -1 arrives as 0xFFFF0000, becomes
        // 0xFFFF, and is stored low byte first.
        uint32_t value = uint32_t(values[i]) >> (32 - bits);
        // For 8 bits, -128 arrives as 0x80000000, shifts to 0x80, and adding 0x80 wraps it to 0.
        if (bits == 8) {
            value = (value + 0x80) & 0xFF;  // unsigned, as WAVE keeps 8-bit samples
        }
        for (size_t b = 0; b < bytes; b++) {
            clip->data[i * bytes + b] = uint8_t(value >> (8 * b));
        }
    }
    return "";
}

std::string WriteAudioFile(const std::string &path, const AudioClip &clip)
{
    SF_INFO info = {};
    info.samplerate = int(clip.rate);
    info.channels = clip.channels;
    int subtype = clip.isFloat      ? SF_FORMAT_FLOAT
                  : clip.bits == 8  ? SF_FORMAT_PCM_U8
                  : clip.bits == 16 ? SF_FORMAT_PCM_16
                  : clip.bits == 24 ? SF_FORMAT_PCM_24
                                    : SF_FORMAT_PCM_32;
    info.format = SF_FORMAT_WAV | subtype;
    // A clip with a zero block align, or a subtype libsndfile rejects for WAVE, is refused before
    // any file is opened. Widths other than 8, 16 and 24 are written as 32-bit PCM.
    if (clip.BlockAlign() == 0 || !sf_format_check(&info)) {
        return "cannot write " + clip.Describe() + " as a WAVE file";
    }
    File file(sf_open(path.c_str(), SFM_WRITE, &info));
    if (!file) {
        return "cannot write " + path + ": " + sf_strerror(nullptr);
    }
    // A part at a time, so that a long recording is not held a second time in its widened form.
    const size_t frames = size_t(clip.Frames());
    // Parts of 16384 frames each.
    const size_t partFrames = size_t(1) << 14;
    const size_t bytes = clip.bits / 8;
    std::vector<float> floats(clip.isFloat ? partFrames * clip.channels : 0);
    std::vector<int> values(clip.isFloat ? 0 : partFrames * clip.channels);
    for (size_t first = 0; first < frames; first += partFrames) {
        const size_t count = std::min(partFrames, frames - first);
        const size_t samples = count * clip.channels;
        // Float samples take 4 bytes each and integer ones bits/8, so a part starts at its first
        // frame times channels times that width.
        const uint8_t *from = clip.data.data() + first * clip.channels * (clip.isFloat ? 4 : bytes);
        if (clip.isFloat) {
            memcpy(floats.data(), from, samples * 4);
            sf_writef_float(file.get(), floats.data(), sf_count_t(count));
            continue;
        }
        for (size_t i = 0; i < samples; i++) {
            uint32_t value = 0;
            for (size_t b = 0; b < bytes; b++) {
                value |= uint32_t(from[i * bytes + b]) << (8 * b);
            }
            if (bytes == 1) {
                value ^= 0x80;  // unsigned to signed
            }
            // Moves the sample to the top of 32 bits: 24-bit bytes 56 34 12 give 0x123456, then
            // 0x12345600.
            values[i] = int(value << (32 - 8 * bytes));
        }
        sf_writef_int(file.get(), values.data(), sf_count_t(count));
    }
    // Errors of the writes are checked once, at the end, through the handle's error state.
    if (sf_error(file.get()) != SF_ERR_NO_ERROR) {
        return "cannot write " + path + ": " + sf_strerror(file.get());
    }
    return "";
}

} // namespace usbaudio_sim
