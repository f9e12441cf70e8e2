//
// StreamComparison.cpp: what came out of a stream against what went in.
//
#include "tools/StreamComparison.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace usbaudio_sim {

// With prefix, the actual stream may stop early (missing frames are allowed) but may not run past
// the expected one. Without it, no expected frame may be missing and every extra frame must be
// silent. trailingSilence equals trailingFrames only when the silent run counted back from the end
// covers all of them.
bool StreamComparison::Equal(bool prefix) const
{
    if (prefix) {
        return !anyDifference && trailingFrames == 0;
    }
    return !anyDifference && missingFrames == 0 && trailingSilence == trailingFrames;
}

// Builds the value little-endian into raw. 8-bit samples are offset binary, so subtracting 128
// centres them. Wider samples are shifted up so their sign bit lands on bit 31, then shifted
// arithmetically back down. Example: bytes 2, {0xFF,0xFF}: raw 0xFFFF, shift 16, 0xFFFF0000 as
// int32 is -65536, and >>16 gives -1.
int64_t SampleValue(const uint8_t *sample, ULONG bytes)
{
    uint32_t raw = 0;
    for (ULONG b = 0; b < bytes; b++) {
        raw |= uint32_t(sample[b]) << (8 * b);
    }
    if (bytes == 1) {
        return int64_t(raw) - 128;
    }
    int shift = 32 - 8 * int(bytes);
    return int64_t(int32_t(raw << shift) >> shift);
}

// Every byte must be the silence value: 0x80 for unsigned 8-bit samples, 0 for wider ones.
bool SilentFrame(const uint8_t *frame, ULONG blockAlign, ULONG sampleBytes)
{
    for (ULONG i = 0; i < blockAlign; i++) {
        if (frame[i] != (sampleBytes == 1 ? 0x80 : 0)) {
            return false;
        }
    }
    return true;
}

StreamComparison CompareStreams(const uint8_t *expected, size_t expectedBytes, const uint8_t *actual,
                                size_t actualBytes, ULONG blockAlign, ULONG sampleBytes)
{
    StreamComparison c;
    // With a zero size nothing is counted, and the all-zero result reads as Equal in both modes.
    if (blockAlign == 0 || sampleBytes == 0) {
        return c;
    }
    // Bytes past the last whole frame are dropped. Example: 10 bytes with blockAlign 4 gives 2
    // frames.
    c.expectedFrames = expectedBytes / blockAlign;
    c.actualFrames = actualBytes / blockAlign;
    ULONGLONG common = std::min(c.expectedFrames, c.actualFrames);
    // Runs of equal frames are passed over a block at a time; a block that differs is gone
    // through frame by frame.
    constexpr ULONGLONG kBlockFrames = 4096;
    for (ULONGLONG block = 0; block < common; block += kBlockFrames) {
        // The last block may be short. Example: common 10000 gives blocks at 0, 4096 and 8192, the
        // last one 1808 frames.
        const ULONGLONG frames = std::min(kBlockFrames, common - block);
        if (memcmp(expected + block * blockAlign, actual + block * blockAlign, size_t(frames * blockAlign)) == 0) {
            continue;
        }
        for (ULONGLONG k = block; k < block + frames; k++) {
            const uint8_t *e = expected + k * blockAlign;
            const uint8_t *a = actual + k * blockAlign;
            if (memcmp(e, a, blockAlign) == 0) {
                continue;
            }
            // Only the first differing frame records a channel and values. Its samples are stepped
            // through until one differs. Example: blockAlign 4, sampleBytes 2, a difference in
            // bytes 2–3 gives channel 1.
            if (!c.anyDifference) {
                c.anyDifference = true;
                c.firstFrame = k;
                for (ULONG s = 0; s < blockAlign; s += sampleBytes) {
                    if (memcmp(e + s, a + s, sampleBytes) != 0) {
                        c.firstChannel = USHORT(s / sampleBytes);
                        c.expectedValue = SampleValue(e + s, sampleBytes);
                        c.actualValue = SampleValue(a + s, sampleBytes);
                        break;
                    }
                }
            }
            c.differingFrames++;
        }
    }
    auto leading = [&](const uint8_t *bytes, ULONGLONG frames) {
        ULONGLONG n = 0;
        while (n < frames && SilentFrame(bytes + n * blockAlign, blockAlign, sampleBytes)) {
            n++;
        }
        return n;
    };
    // Leading silence is counted over each whole stream, not only the common frames.
    c.leadingSilence = leading(actual, c.actualFrames);
    c.expectedLeadingSilence = leading(expected, c.expectedFrames);
    // common is the smaller count, so at most one of missingFrames and trailingFrames is nonzero.
    c.missingFrames = c.expectedFrames - common;
    c.trailingFrames = c.actualFrames - common;
    // Counts back from the actual stream's last frame and stops at trailingFrames, so it never
    // reaches into the compared frames. Example: 10 actual frames, 7 common, last two silent:
    // trailingSilence is 2 of 3.
    while (c.trailingSilence < c.trailingFrames &&
           SilentFrame(actual + (c.actualFrames - 1 - c.trailingSilence) * blockAlign, blockAlign, sampleBytes)) {
        c.trailingSilence++;
    }
    return c;
}

StreamComparison CompareStreams(const std::vector<uint8_t> &expected, const std::vector<uint8_t> &actual,
                                ULONG blockAlign, ULONG sampleBytes)
{
    return CompareStreams(expected.data(), expected.size(), actual.data(), actual.size(), blockAlign, sampleBytes);
}

// Lines describing a comparison; `what` names the actual stream, `of` the expected one.
std::string DescribeComparison(const StreamComparison &c, ULONG rate, bool prefix,
                               const std::string &what, const std::string &of)
{
    // frames*1000/rate, with rate 0 printed as 0.0. Example: 480 frames at 48000 gives "10.0 ms".
    auto ms = [rate](ULONGLONG frames) {
        char text[32];
        snprintf(text, sizeof(text), "%.1f ms", rate ? frames * 1000.0 / rate : 0.0);
        return std::string(text);
    };
    std::string text;
    if (c.Equal(prefix)) {
        // In prefix mode, the length that matched is the actual stream's.
        ULONGLONG frames = prefix ? c.actualFrames : c.expectedFrames;
        text += "    " + what + " equals " + of + (prefix ? " up to its end" : "") + " bit-exactly (" +
                std::to_string(frames) + " frames)\n";
    } else {
        text += "    " + what + " DIFFERS from " + of + ":\n";
        if (c.anyDifference) {
            text += "      first differing frame " + std::to_string(c.firstFrame) + ", channel " +
                    std::to_string(c.firstChannel) + ": expected " + std::to_string(c.expectedValue) + ", got " +
                    std::to_string(c.actualValue) + "\n";
            text += "      " + std::to_string(c.differingFrames) + " of " +
                    std::to_string(std::min(c.expectedFrames, c.actualFrames)) + " frames differ\n";
        }
        // In prefix mode, missing frames are not a failure; they appear in the closing line as
        // coming after the last read.
        if (c.missingFrames && !prefix) {
            text += "      " + std::to_string(c.missingFrames) + " frames (" + ms(c.missingFrames) +
                    ") of " + of + " never arrived\n";
        }
        if (prefix && c.trailingFrames) {
            text += "      it holds " + std::to_string(c.trailingFrames) + " frames more than " + of + "\n";
        } else if (!prefix && c.trailingSilence != c.trailingFrames) {
            text += "      " + std::to_string(c.trailingFrames - c.trailingSilence) +
                    " frames past its end are not silence\n";
        }
    }
    // The leading-silence line is written whether or not the streams are equal.
    text += "    leading silence: " + std::to_string(c.leadingSilence) + " frames (" + of + " has " +
            std::to_string(c.expectedLeadingSilence) + ")";
    if (prefix) {
        text += "; " + std::to_string(c.missingFrames) + " frames (" + ms(c.missingFrames) + ") of " + of +
                " came after the last read\n";
    } else {
        text += "; after its end: " + std::to_string(c.trailingFrames) + " frames (" + ms(c.trailingFrames) + "), " +
                std::to_string(c.trailingSilence) + " of them silent\n";
    }
    return text;
}

} // namespace usbaudio_sim
