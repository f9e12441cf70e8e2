//
// RIFF/WAVE reading and writing for the effect renderer.
//
#include "Wav.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

namespace effectrender {

namespace {

// Converts between RIFF/WAVE bytes and float planes. ReadWav loads the whole file and walks its
// chunks from byte 12, using the Le16/Le32 little-endian readers to find the format and data
// chunks. It then validates the format and converts each interleaved sample with Sample. WriteWav
// builds the whole file in memory with Put16/Put32, always as 32-bit IEEE float with an 18-byte
// format chunk, and writes it in one call.
constexpr uint16_t kFormatPcm = 1;
constexpr uint16_t kFormatFloat = 3;
constexpr uint16_t kFormatExtensible = 0xFFFE;

uint16_t Le16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t Le32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

void Put16(std::vector<uint8_t>& out, uint16_t v)
{
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

void Put32(std::vector<uint8_t>& out, uint32_t v)
{
    for (int i = 0; i < 4; i++) {
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
}

float Sample(const uint8_t* p, uint16_t tag, uint16_t bits)
{
    if (tag == kFormatFloat) {
        float f;
        std::memcpy(&f, p, sizeof(f));
        return f;
    }
    switch (bits) {
    case 16:
        return static_cast<int16_t>(Le16(p)) / 32768.0f;
    case 24: {
        // Bytes FF FF FF assemble to 0xFFFFFF; with bit 23 set, subtracting 0x1000000 gives -1,
        // which is the 24-bit value sign-extended.
        int32_t v = static_cast<int32_t>(p[0] | (p[1] << 8) | (p[2] << 16));
        if (v & 0x800000) {
            v -= 0x1000000;
        }
        return static_cast<float>(v / 8388608.0);
    }
    // Reached for 32-bit integer PCM, the only other width that ReadWav lets through.
    default:
        return static_cast<float>(static_cast<int32_t>(Le32(p)) / 2147483648.0);
    }
}

} // namespace

std::string ReadWav(const std::string& path, Audio& audio)
{
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return "cannot open " + path;
    }
    const std::vector<uint8_t> data((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (data.size() < 12 || std::memcmp(data.data(), "RIFF", 4) != 0 || std::memcmp(data.data() + 8, "WAVE", 4) != 0) {
        return path + " is not a RIFF/WAVE file";
    }
    uint16_t tag = 0, channels = 0, bits = 0, blockAlign = 0;
    uint32_t rate = 0;
    bool haveFormat = false;
    const uint8_t* samples = nullptr;
    size_t sampleBytes = 0;
    // Each step needs a full 8-byte chunk header inside the file; a later chunk with the same id
    // overwrites what an earlier one set.
    for (size_t at = 12; at + 8 <= data.size();) {
        const uint8_t* chunk = data.data() + at;
        const size_t size = Le32(chunk + 4);
        const size_t body = at + 8;
        const size_t available = data.size() - body;
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            // The format chunk must lie wholly inside the file and hold at least the 16 bytes of
            // basic fields read below.
            if (size < 16 || size > available) {
                return "the format chunk of " + path + " is too short";
            }
            const uint8_t* f = chunk + 8;
            tag = Le16(f);
            channels = Le16(f + 2);
            rate = Le32(f + 4);
            blockAlign = Le16(f + 12);
            bits = Le16(f + 14);
            // For the extensible form, the tag used afterwards comes from the sub-format GUID, so
            // the 40-byte extended chunk is required. That tag is then checked against the PCM and
            // float codes like a plain one.
            if (tag == kFormatExtensible) {
                if (size < 40) {
                    return "the extensible format chunk of " + path + " is too short";
                }
                tag = Le16(f + 24);   // the first field of the sub-format GUID
            }
            haveFormat = true;
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            samples = chunk + 8;
            // A streamed file may carry a size larger than what was written.
            sampleBytes = size < available ? size : available;
        }
        // A chunk claiming more bytes than remain ends the walk, since the next header would lie
        // past the end; a data chunk has already been clamped above.
        if (size > available) {
            break;
        }
        // Chunk bodies are padded to an even length: a 15-byte chunk whose body starts at 20 puts
        // the next header at 36.
        at = body + size + (size & 1);
    }
    if (!haveFormat || samples == nullptr) {
        return path + " has no format or no data chunk";
    }
    const bool pcm = tag == kFormatPcm && (bits == 16 || bits == 24 || bits == 32);
    const bool ieee = tag == kFormatFloat && bits == 32;
    if (!pcm && !ieee) {
        return path + ": only PCM of 16, 24 or 32 bits and 32-bit float are read";
    }
    // Block alignment must equal channels times bytes per sample, e.g. 6 for 24-bit stereo; this
    // also keeps it nonzero for the division below.
    if (channels < 1 || channels > kMaxChannels || rate == 0 || blockAlign != channels * (bits / 8)) {
        return path + ": unsupported channel count, rate or block alignment";
    }
    // A trailing partial frame is dropped: 1000 bytes of 6-byte frames give 166 frames.
    const size_t frames = sampleBytes / blockAlign;
    audio.rate = rate;
    audio.planes.assign(channels, std::vector<float>(frames));
    for (size_t n = 0; n < frames; n++) {
        for (unsigned c = 0; c < channels; c++) {
            audio.planes[c][n] = Sample(samples + n * blockAlign + c * (bits / 8), tag, bits);
        }
    }
    return std::string();
}

std::string WriteWav(const std::string& path, const Audio& audio)
{
    const uint16_t channels = static_cast<uint16_t>(audio.planes.size());
    // The frame count comes from plane 0; every plane is read for that many frames.
    const size_t frames = channels != 0 ? audio.planes[0].size() : 0;
    const uint64_t dataBytes = static_cast<uint64_t>(frames) * channels * 4;
    // The limit keeps the 32-bit RIFF and data size fields from overflowing once the header bytes
    // are added.
    if (channels == 0 || dataBytes > 0xFFFFFFFFu - 64) {
        return "nothing to write, or too much for a WAVE file";
    }
    std::vector<uint8_t> out;
    out.reserve(static_cast<size_t>(dataBytes) + 64);
    out.insert(out.end(), {'R', 'I', 'F', 'F'});
    // The RIFF size counts "WAVE", the format chunk (8 + 18) and the data header: 2 channels of
    // 1000 frames give 8000 data bytes and 8038 here, for an 8046-byte file.
    Put32(out, static_cast<uint32_t>(4 + 8 + 18 + 8 + dataBytes));
    out.insert(out.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    Put32(out, 18);
    Put16(out, kFormatFloat);
    Put16(out, channels);
    Put32(out, audio.rate);
    Put32(out, audio.rate * channels * 4);
    Put16(out, static_cast<uint16_t>(channels * 4));
    Put16(out, 32);
    // The 18-byte format chunk ends with a zero-length extension size.
    Put16(out, 0);
    out.insert(out.end(), {'d', 'a', 't', 'a'});
    Put32(out, static_cast<uint32_t>(dataBytes));
    for (size_t n = 0; n < frames; n++) {
        for (unsigned c = 0; c < channels; c++) {
            uint8_t bytes[4];
            std::memcpy(bytes, &audio.planes[c][n], 4);
            out.insert(out.end(), bytes, bytes + 4);
        }
    }
    std::ofstream file(path, std::ios::binary);
    file.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
    // Checking the stream after the write catches both a failed open and a failed write.
    if (!file) {
        return "cannot write " + path;
    }
    return std::string();
}

} // namespace effectrender
