//
// StreamComparison.h: what came out of a stream against what went in, frame by frame from the
// first frame, and the report's lines for it.
//
#pragma once

#include <ntdef.h>

#include <cstdint>
#include <string>
#include <vector>

namespace usbaudio_sim {

struct StreamComparison {
    ULONGLONG expectedFrames = 0, actualFrames = 0;
    ULONGLONG differingFrames = 0;       // of the frames both hold
    bool anyDifference = false;
    ULONGLONG firstFrame = 0;            // the first differing frame
    USHORT firstChannel = 0;             // and channel
    int64_t expectedValue = 0, actualValue = 0;
    ULONGLONG leadingSilence = 0;        // silent frames the actual stream starts with
    ULONGLONG expectedLeadingSilence = 0;
    ULONGLONG trailingFrames = 0;        // frames past the expected ones
    ULONGLONG trailingSilence = 0;       // of those, silent ones at the end
    ULONGLONG missingFrames = 0;         // expected frames the actual stream lacks
    // Equal: the actual stream holds the expected one from its first frame, and only silence
    // after it; with `prefix`, the actual stream is the start of the expected one instead.
    bool Equal(bool prefix = false) const;
};

// A little-endian sample of `bytes` bytes as a signed value (8-bit samples are unsigned).
int64_t SampleValue(const uint8_t *sample, ULONG bytes);

// Whether every sample of the frame is silence.
bool SilentFrame(const uint8_t *frame, ULONG blockAlign, ULONG sampleBytes);

StreamComparison CompareStreams(const std::vector<uint8_t> &expected, const std::vector<uint8_t> &actual,
                                ULONG blockAlign, ULONG sampleBytes);
// The same for streams held elsewhere (a part of a longer one).
StreamComparison CompareStreams(const uint8_t *expected, size_t expectedBytes, const uint8_t *actual,
                                size_t actualBytes, ULONG blockAlign, ULONG sampleBytes);

// Lines describing a comparison; `what` names the actual stream, `of` the expected one.
std::string DescribeComparison(const StreamComparison &c, ULONG rate, bool prefix, const std::string &what,
                               const std::string &of);

} // namespace usbaudio_sim
