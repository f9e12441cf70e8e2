//
// PlayRecord.h: the tool's main job on a started device: it plays audio through the render filter
// as the audio engine would and records from the capture filter at the same time, then compares
// what the device received with what was played, and what was recorded with what the device sent.
//
// Pin formats come from the filters' data-range intersection: the render pin takes the audio's
// own format or nothing (no conversion is done); the capture pin takes what the capture filter
// proposes nearest to it. The device loops its render sink back to its capture source when both
// run at one rate, so that the recording carries the played audio's first channel(s).
//
// Create and use it on the system's test thread while the system runs.
//
#pragma once

#include "tools/Session.h"
#include "tools/StatusNames.h"
#include "tools/WaveFilterView.h"

#include "sim/ksclient/KsClient.h"
#include "usb/stream/UsbAudioStream.h"

#include <host/PortCls.h>
#include <host/UsbHost.h>

#include <ksmedia.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

namespace usbaudio_sim {

// Interleaved little-endian samples; 8-bit samples are unsigned, as in WAVE files.
struct AudioClip {
    ULONG rate = 48000;
    USHORT channels = 2;
    USHORT bits = 16;            // container bits: 8, 16, 24 or 32
    bool isFloat = false;        // 32-bit IEEE float samples
    sim::ks::Bytes data;

    ULONG BlockAlign() const { return ULONG(channels) * (bits / 8); }
    ULONGLONG Frames() const { return BlockAlign() ? data.size() / BlockAlign() : 0; }
    std::string Describe() const
    {
        return std::to_string(rate) + " Hz, " + std::to_string(bits) + (isFloat ? "-bit float, " : "-bit, ") +
               std::to_string(channels) + (channels == 1 ? " channel" : " channels");
    }
};

// A test tone: 441.37 Hz times 1.5 to the power of the channel, at half of full scale, starting
// at phase 30 degrees so that its first frame is not silence. The frequencies are no divisors of
// the rates, so that no stretch of the tone repeats one before it exactly and a shifted stream
// cannot pass for the right one.
inline AudioClip ToneClip(ULONG rate, USHORT channels, USHORT bits, double seconds)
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
    size_t at = 0;
    for (ULONGLONG k = 0; k < frames; k++) {
        for (USHORT c = 0; c < channels; c++) {
            double value = 0.5 * std::sin(2 * pi * 441.37 * std::pow(1.5, c) * double(k) / rate + pi / 6);
            int32_t sample = int32_t(std::lround(value * full));
            if (bits == 8) {
                sample += 128;
            }
            for (ULONG b = 0; b < bytes; b++) {
                clip.data[at++] = uint8_t(uint32_t(sample) >> (8 * b));
            }
        }
    }
    return clip;
}

// The comparison of what came out with what went in, frame by frame from the first frame.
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
    bool Equal(bool prefix = false) const
    {
        if (prefix) {
            return !anyDifference && trailingFrames == 0;
        }
        return !anyDifference && missingFrames == 0 && trailingSilence == trailingFrames;
    }
};

inline int64_t SampleValue(const uint8_t *sample, ULONG bytes)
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

inline bool SilentFrame(const uint8_t *frame, ULONG blockAlign, ULONG sampleBytes)
{
    for (ULONG i = 0; i < blockAlign; i++) {
        if (frame[i] != (sampleBytes == 1 ? 0x80 : 0)) {
            return false;
        }
    }
    return true;
}

inline StreamComparison CompareStreams(const sim::ks::Bytes &expected, const sim::ks::Bytes &actual,
                                       ULONG blockAlign, ULONG sampleBytes)
{
    StreamComparison c;
    if (blockAlign == 0 || sampleBytes == 0) {
        return c;
    }
    c.expectedFrames = expected.size() / blockAlign;
    c.actualFrames = actual.size() / blockAlign;
    ULONGLONG common = std::min(c.expectedFrames, c.actualFrames);
    for (ULONGLONG k = 0; k < common; k++) {
        const uint8_t *e = expected.data() + k * blockAlign;
        const uint8_t *a = actual.data() + k * blockAlign;
        if (memcmp(e, a, blockAlign) == 0) {
            continue;
        }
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
    auto leading = [&](const sim::ks::Bytes &bytes, ULONGLONG frames) {
        ULONGLONG n = 0;
        while (n < frames && SilentFrame(bytes.data() + n * blockAlign, blockAlign, sampleBytes)) {
            n++;
        }
        return n;
    };
    c.leadingSilence = leading(actual, c.actualFrames);
    c.expectedLeadingSilence = leading(expected, c.expectedFrames);
    c.missingFrames = c.expectedFrames - common;
    c.trailingFrames = c.actualFrames - common;
    while (c.trailingSilence < c.trailingFrames &&
           SilentFrame(actual.data() + (c.actualFrames - 1 - c.trailingSilence) * blockAlign, blockAlign, sampleBytes)) {
        c.trailingSilence++;
    }
    return c;
}

// Lines describing a comparison; `what` names the actual stream, `of` the expected one.
inline std::string DescribeComparison(const StreamComparison &c, ULONG rate, bool prefix,
                                      const std::string &what, const std::string &of)
{
    auto ms = [rate](ULONGLONG frames) {
        char text[32];
        snprintf(text, sizeof(text), "%.1f ms", rate ? frames * 1000.0 / rate : 0.0);
        return std::string(text);
    };
    std::string text;
    if (c.Equal(prefix)) {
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

inline std::string LinkName(const std::u16string &link)
{
    std::string name;
    for (char16_t c : link.substr(link.find_last_of(u'\\') + 1)) {
        name += c < 0x80 ? char(c) : '?';
    }
    return name;
}

// The client's range for a format: exactly it, or (anyFormat) anything of its subformat.
inline sim::ks::Bytes ClientRange(const AudioClip &format, bool anyFormat)
{
    KSMULTIPLE_ITEM header = {sizeof(KSMULTIPLE_ITEM) + sizeof(KSDATARANGE_AUDIO), 1};
    KSDATARANGE_AUDIO range = {};
    range.DataRange.FormatSize = sizeof(range);
    range.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    range.DataRange.SubFormat = format.isFloat ? KSDATAFORMAT_SUBTYPE_IEEE_FLOAT : KSDATAFORMAT_SUBTYPE_PCM;
    range.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    range.MaximumChannels = anyFormat ? 8 : format.channels;
    range.MinimumBitsPerSample = anyFormat ? 8 : format.bits;
    range.MaximumBitsPerSample = anyFormat ? 32 : format.bits;
    range.MinimumSampleFrequency = anyFormat ? 1 : format.rate;
    range.MaximumSampleFrequency = anyFormat ? 384000 : format.rate;
    sim::ks::Bytes ranges(sizeof(header) + sizeof(range));
    memcpy(ranges.data(), &header, sizeof(header));
    memcpy(ranges.data() + sizeof(header), &range, sizeof(range));
    return ranges;
}

// The format the filter's streaming pin proposes for `wanted` (or, with anyFormat, for anything of
// its subformat), as the engine asks for it.
inline NTSTATUS IntersectFormat(sim::ks::Client &client, HANDLE filter, const AudioClip &wanted, bool anyFormat,
                                KSDATAFORMAT_WAVEFORMATEXTENSIBLE *format)
{
    sim::ks::Answer answer = client.Intersect(filter, 0, ClientRange(wanted, anyFormat));
    if (!NT_SUCCESS(answer.status)) {
        return answer.status;
    }
    if (answer.bytes < sizeof(*format) || answer.value.size() < sizeof(*format)) {
        return STATUS_NO_MATCH;
    }
    memcpy(format, answer.value.data(), sizeof(*format));
    return STATUS_SUCCESS;
}

// Opens the first filter of `category` and a pin on it: in the wanted format exactly (`exact`),
// else in what the filter proposes for it, else in whatever it proposes at all.
inline OpenedPin OpenWavePin(sim::ks::Client &client, const GUID &category, const AudioClip &wanted, bool exact)
{
    OpenedPin opened;
    std::vector<std::u16string> links = sim::ks::Client::Enumerate(category);
    if (links.empty()) {
        opened.error = "no such filter";
        return opened;
    }
    opened.filterName = LinkName(links[0]);
    opened.filter = client.Open(links[0], &opened.status);
    if (opened.filter == nullptr) {
        opened.error = "the filter cannot be opened: " + StatusText(opened.status);
        return opened;
    }
    sim::ks::Answer ranges = client.PinList(opened.filter, KSPROPERTY_PIN_DATARANGES, 0);
    opened.offered = NT_SUCCESS(ranges.status) ? FormatWaveRanges(ranges) : "";

    KSDATAFORMAT_WAVEFORMATEXTENSIBLE format = {};
    for (bool any : {false, true}) {
        if (any && exact) {
            break;
        }
        opened.status = IntersectFormat(client, opened.filter, wanted, any, &format);
        if (NT_SUCCESS(opened.status)) {
            break;
        }
    }
    if (NT_SUCCESS(opened.status)) {
        const WAVEFORMATEX &w = format.WaveFormatExt.Format;
        opened.format.rate = w.nSamplesPerSec;
        opened.format.channels = w.nChannels;
        opened.format.bits = w.wBitsPerSample;
        opened.format.isFloat = IsEqualGUID(format.WaveFormatExt.SubFormat, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT) != 0;
    }
    bool same = opened.format.rate == wanted.rate && opened.format.channels == wanted.channels &&
                opened.format.bits == wanted.bits && opened.format.isFloat == wanted.isFloat;
    if (!NT_SUCCESS(opened.status) || (exact && !same)) {
        opened.error = "the filter does not offer " + wanted.Describe();
        opened.status = NT_SUCCESS(opened.status) ? STATUS_NO_MATCH : opened.status;
        return opened;
    }
    // As the engine opens a pin: the agreed format with the RAW mode attached.
    sim::ks::Bytes formatBytes(sizeof(format));
    memcpy(formatBytes.data(), &format, sizeof(format));
    opened.pin = client.CreatePin(
        opened.filter, sim::ks::PinConnect(0, sim::ks::WithModeAttribute(formatBytes, AUDIO_SIGNALPROCESSINGMODE_RAW)),
        category == KSCATEGORY_CAPTURE ? GENERIC_READ : GENERIC_WRITE, &opened.status);
    if (opened.pin == nullptr) {
        opened.error = "the pin cannot be created in " + opened.format.Describe() + ": " + StatusText(opened.status);
    }
    return opened;
}

// The exact formats the first filter of `category` takes on its streaming pin: every format of
// a common rate and of 8, 16, 24 or 32 bits within one of its data ranges that the intersection
// gives back unchanged, as the audio engine finds them. In the order of the ranges, then channels,
// bits and rate.
inline std::vector<AudioClip> OfferedFormats(sim::ks::Client &client, HANDLE filter)
{
    static const ULONG kRates[] = {8000,  11025, 16000,  22050,  24000,  32000,  44100,
                                   48000, 88200, 96000, 176400, 192000, 352800, 384000};
    static const USHORT kBits[] = {8, 16, 24, 32};
    std::vector<AudioClip> formats;
    sim::ks::Answer ranges = client.PinList(filter, KSPROPERTY_PIN_DATARANGES, 0);
    if (!NT_SUCCESS(ranges.status)) {
        return formats;
    }
    for (const KSDATARANGE_AUDIO &range : AudioRanges(ranges)) {
        for (USHORT channels = 1; channels <= std::min<ULONG>(range.MaximumChannels, 8); channels++) {
            for (USHORT bits : kBits) {
                if (bits < range.MinimumBitsPerSample || bits > range.MaximumBitsPerSample) {
                    continue;
                }
                for (ULONG rate : kRates) {
                    if (rate < range.MinimumSampleFrequency || rate > range.MaximumSampleFrequency) {
                        continue;
                    }
                    AudioClip wanted;
                    wanted.rate = rate;
                    wanted.channels = channels;
                    wanted.bits = bits;
                    wanted.isFloat = IsEqualGUID(range.DataRange.SubFormat, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT) != 0;
                    KSDATAFORMAT_WAVEFORMATEXTENSIBLE format = {};
                    if (!NT_SUCCESS(IntersectFormat(client, filter, wanted, false, &format))) {
                        continue;
                    }
                    const WAVEFORMATEX &w = format.WaveFormatExt.Format;
                    bool known = false;
                    for (const AudioClip &f : formats) {
                        known |= f.rate == rate && f.channels == channels && f.bits == bits && f.isFloat == wanted.isFloat;
                    }
                    if (!known && w.nSamplesPerSec == rate && w.nChannels == channels && w.wBitsPerSample == bits) {
                        formats.push_back(wanted);
                    }
                }
            }
        }
    }
    return formats;
}

// The formats one line per channel count and sample size, with their rates.
inline std::string DescribeFormats(const std::vector<AudioClip> &formats)
{
    std::string text;
    std::vector<bool> listed(formats.size(), false);
    for (size_t i = 0; i < formats.size(); i++) {
        if (listed[i]) {
            continue;
        }
        const AudioClip &f = formats[i];
        text += "    " + std::to_string(f.channels) + (f.channels == 1 ? " channel, " : " channels, ") +
                std::to_string(f.bits) + (f.isFloat ? "-bit float:" : "-bit:");
        for (size_t j = i; j < formats.size(); j++) {
            const AudioClip &g = formats[j];
            if (!listed[j] && g.channels == f.channels && g.bits == f.bits && g.isFloat == f.isFloat) {
                listed[j] = true;
                text += (j == i ? " " : ", ") + std::to_string(g.rate);
            }
        }
        text += " Hz\n";
    }
    return text.empty() ? "    no format the tool can play\n" : text;
}

// The test tone's format among those offered, closest to 48000 Hz, 16 bits, 2 channels: the rate
// first (48000 Hz, else the nearest, the higher on a tie), then the bits (16, else the nearest,
// the more on a tie), then the channels (2, else the nearest, the more on a tie). Integer PCM
// only; false when none is offered.
inline bool ToneFormat(const std::vector<AudioClip> &offered, AudioClip *tone)
{
    auto distance = [](long value, long wanted) { return 2 * std::labs(value - wanted) - (value > wanted ? 1 : 0); };
    bool found = false;
    for (const AudioClip &f : offered) {
        if (f.isFloat) {
            continue;
        }
        auto key = [&](const AudioClip &c) {
            return std::make_tuple(distance(long(c.rate), 48000), distance(c.bits, 16), distance(c.channels, 2));
        };
        if (!found || key(f) < key(*tone)) {
            *tone = f;
            found = true;
        }
    }
    return found;
}

// Completed transfers of the device's two data endpoints, from the bus's log. A feedback endpoint's
// transfers run beside the render stream's and count for neither pin.
inline void CountCompletedTransfers(const std::vector<host::usb::UrbRecord> &log, uint8_t outEp, uint8_t inEp,
                                    ULONGLONG *out, ULONGLONG *in)
{
    *out = *in = 0;
    for (const host::usb::UrbRecord &record : log) {
        if (record.function != URB_FUNCTION_ISOCH_TRANSFER || !NT_SUCCESS(record.status) || record.endpoint == 0) {
            continue;
        }
        if (record.endpoint == outEp) {
            *out += 1;
        } else if (record.endpoint == inEp) {
            *in += 1;
        }
    }
}

struct PlayRecordOptions {
    AudioClip play;                       // what to play (its format is the render pin's)
    // What the device should receive, when it is not the played audio itself: the first
    // `deviceChannels` channels of every frame (0: all), `deviceDelayFrames` frames late. The
    // frames still held in the render path's delay when the stream stops are not missing.
    USHORT deviceChannels = 0;
    ULONG deviceDelayFrames = 0;
    std::string deviceNote;               // says so in the report
    bool record = true;
    bool loopback = true;                 // the device loops render back to capture where rates agree
    host::Ticks progressEvery = 0;        // 0: no progress lines
    std::function<void(const std::string &)> progress;
    // Called at each wake-up with the virtual time since RUN (an injected fault).
    std::function<void(host::Ticks)> atTime;
    // The device's clock, this many ppm off nominal. A render stream with a feedback endpoint then
    // plays at the device as an asynchronous sink does: from a FIFO at that clock, asking through
    // its feedback for the rate that keeps the FIFO half full.
    int32_t devicePpm = 0;
};

// The render stream's explicit feedback: what the driver measured and how the device's FIFO fared.
struct FeedbackRun {
    uint8_t endpoint = 0;                    // 0: the render stream has no feedback endpoint
    int32_t devicePpm = 0;
    LONG rateMin = 0, rateMax = 0;           // the driver's measured rate (Hz); 0: never measured
    uint32_t fifoDepth = 0;                  // frames
    int64_t fifoMin = 0, fifoMax = 0;        // the FIFO's level once the device played
    bool played = false;
    uint64_t underruns = 0, overruns = 0;
};

// What one direction did.
struct PinRun {
    OpenedPin pin;
    NTSTATUS status = STATUS_SUCCESS;        // the run's first failure
    ULONGLONG clientFrames = 0;              // render: written and completed; capture: read
    ULONGLONG deviceFrames = 0;              // render: received by the device; capture: sent by it
    host::portcls::PinCounters counters;     // Notify calls, services, underruns
    std::vector<KSAUDIO_POSITION> positions; // the pin's position at each wake-up of the run
    ULONGLONG completedTransfers = 0;
    StreamComparison comparison;
    bool refused = false;                    // capture: the pin did not run (pin.error says why)
};

struct PlayRecordResult {
    bool ran = false;
    std::string deviceNote;                  // what the device should receive, when not the played audio
    ULONGLONG heldInDelay = 0;               // played frames the render path still held at the end
    std::string error;                       // why nothing ran
    bool formatRefused = false;              // the file's format is not on offer
    PinRun render, capture;
    sim::ks::Bytes recording;
    host::Ticks elapsed = 0;
    bool loopback = false;
    bool loopbackDelayKnown = false;
    int64_t loopbackDelayFrames = 0;         // recording frame k holds played frame k - delay
    bool loopbackChecked = false;
    StreamComparison loopbackComparison;     // the recording, after the delay, against the played audio
    FeedbackRun feedback;
    std::vector<std::string> progressLines;
};

// Family D's render path: the host side takes eight channels and the device gets the first two,
// late by the three 256-frame peak limiters on the way (the two effect nodes', bypassed, and the
// stream's own).
constexpr USHORT kFamilyDHostChannels = 8;
constexpr USHORT kFamilyDDeviceChannels = 2;
constexpr ULONG kFamilyDRenderDelayFrames = 768;

// The clip widened to `channels` channels: its own channels first, silence on the others.
inline AudioClip WidenedClip(const AudioClip &clip, USHORT channels)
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

// Plays on a family-D device: a clip of fewer channels goes on the front channels of eight, and
// the device is expected to get the front pair after the render path's delay.
inline void ForFamilyD(PlayRecordOptions *options)
{
    if (options->play.channels < kFamilyDHostChannels) {
        options->play = WidenedClip(options->play, kFamilyDHostChannels);
    }
    options->deviceChannels = kFamilyDDeviceChannels;
    options->deviceDelayFrames = kFamilyDRenderDelayFrames;
    options->deviceNote = "the front pair, " + std::to_string(kFamilyDRenderDelayFrames) +
                          " frames late (the limiters of the two effect nodes, both off, and the stream's)";
}

// What the device should receive of the played audio (see PlayRecordOptions).
inline AudioClip DeviceExpectation(const AudioClip &played, USHORT channels, ULONG delayFrames)
{
    if ((channels == 0 || channels >= played.channels) && delayFrames == 0) {
        return played;
    }
    AudioClip expected = played;
    expected.channels = channels == 0 ? played.channels : std::min(channels, played.channels);
    ULONG align = expected.BlockAlign();
    ULONGLONG frames = played.Frames();
    expected.data.assign(size_t((frames + delayFrames) * align), played.bits == 8 ? 0x80 : 0);
    for (ULONGLONG k = 0; k < frames; k++) {
        memcpy(expected.data.data() + (k + delayFrames) * align, played.data.data() + k * played.BlockAlign(), align);
    }
    return expected;
}

// The played audio as the capture format would carry it: the first channels, high bytes.
inline sim::ks::Bytes LoopedExpectation(const AudioClip &played, const AudioClip &captureFormat)
{
    sim::ks::Bytes out;
    ULONG inBytes = played.bits / 8, outBytes = captureFormat.bits / 8;
    ULONGLONG frames = played.Frames();
    out.reserve(size_t(frames * captureFormat.BlockAlign()));
    for (ULONGLONG k = 0; k < frames; k++) {
        const uint8_t *frame = played.data.data() + k * played.BlockAlign();
        for (USHORT c = 0; c < captureFormat.channels; c++) {
            for (ULONG b = 0; b < outBytes; b++) {
                int source = int(b) + int(inBytes) - int(outBytes);
                out.push_back(c < played.channels && source >= 0 ? frame[c * inBytes + source] : 0);
            }
        }
    }
    return out;
}

inline uint8_t EndpointOf(const usbsim::SimUacDevice &device, uint8_t interfaceNumber, bool in)
{
    for (const usbsim::EndpointInfo &ep : device.Endpoints()) {
        if (ep.interfaceNumber == interfaceNumber && ep.IsIso() && !ep.IsFeedback() && ep.IsIn() == in) {
            return ep.address;
        }
    }
    return 0;
}

// The feedback endpoint of the interface of OUT endpoint `dataEp` (0: none).
inline uint8_t FeedbackEndpointOf(const usbsim::SimUacDevice &device, uint8_t dataEp)
{
    for (const usbsim::EndpointInfo &data : device.Endpoints()) {
        if (data.address != dataEp || !data.IsIso() || data.IsFeedback()) {
            continue;
        }
        for (const usbsim::EndpointInfo &ep : device.Endpoints()) {
            if (ep.interfaceNumber == data.interfaceNumber && ep.IsFeedback() && ep.IsIn()) {
                return ep.address;
            }
        }
    }
    return 0;
}

inline uint8_t InterfaceOf(const usbsim::SimUacDevice &device, uint8_t ep)
{
    for (const usbsim::EndpointInfo &info : device.Endpoints()) {
        if (info.address == ep) {
            return info.interfaceNumber;
        }
    }
    return 0;
}

// Whether `ep` is its alternate setting's synchronization endpoint rather than a data endpoint: of
// the feedback usage (class 2.0), or named by a data endpoint's bSynchAddress (class 1.0, where an
// asynchronous render interface carries its sync endpoint beside its OUT data endpoint).
inline bool IsSyncEndpoint(const usbsim::SimUacDevice &device, const usbsim::EndpointInfo &ep)
{
    if (ep.IsFeedback()) {
        return true;
    }
    for (const usbsim::EndpointInfo &data : device.Endpoints()) {
        if (data.interfaceNumber == ep.interfaceNumber && data.alternate == ep.alternate &&
            data.address != ep.address && data.synchAddress == ep.address) {
            return true;
        }
    }
    return false;
}

// The device's isochronous data endpoints of its audio streams: the first OUT one (render) and the
// first IN one (capture), each taken from an alternate setting of an AudioStreaming interface that
// streams one way. Sync endpoints, and endpoints of other interfaces (video), are neither.
inline void DataEndpoints(const usbsim::SimUacDevice &device, uint8_t *out, uint8_t *in)
{
    *out = *in = 0;
    auto isData = [&device](const usbsim::EndpointInfo &ep) {
        return ep.IsIso() && ep.audioStreaming && !IsSyncEndpoint(device, ep);
    };
    for (const usbsim::EndpointInfo &ep : device.Endpoints()) {
        if (!isData(ep)) {
            continue;
        }
        bool bothWays = false;
        for (const usbsim::EndpointInfo &other : device.Endpoints()) {
            bothWays |= other.interfaceNumber == ep.interfaceNumber && other.alternate == ep.alternate &&
                        isData(other) && other.IsIn() != ep.IsIn();
        }
        uint8_t &slot = ep.IsIn() ? *in : *out;
        if (!bothWays && slot == 0) {
            slot = ep.address;
        }
    }
}

// Closes what OpenWavePin opened.
inline void CloseOpened(sim::ks::Client &client, OpenedPin &opened)
{
    for (HANDLE *handle : {&opened.pin, &opened.filter}) {
        if (*handle != nullptr) {
            client.Close(*handle);
            *handle = nullptr;
        }
    }
}

// A class request the device stalled, and what it asked for.
inline std::string DescribeStalledRequest(const usbsim::SimUacDevice &device, const host::usb::SetupPacket &setup,
                                          const usbsim::Bytes &out)
{
    const bool toEndpoint = (setup.bmRequestType & 0x1F) == 2;
    if (toEndpoint && (setup.wValue >> 8) == 1 && setup.bRequest == 0x01) {
        uint8_t address = uint8_t(setup.wIndex);
        std::string text = "the device stalled SET_CUR of endpoint " + Hex(address, 2) + "'s sampling frequency";
        if (out.size() >= 3) {
            text += " (" + std::to_string(out[0] | out[1] << 8 | out[2] << 16) + " Hz)";
        }
        for (const usbsim::EndpointInfo &ep : device.Endpoints()) {
            if (ep.address == address && ep.audioStreaming && (ep.csAttributes & 1) == 0) {
                return text + ", a control its endpoint descriptor does not declare";
            }
        }
        return text;
    }
    return "the device stalled class request " + Hex(setup.bRequest, 2) + " (bmRequestType " +
           Hex(setup.bmRequestType, 2) + ", wValue " + Hex(setup.wValue, 4) + ", wIndex " + Hex(setup.wIndex, 4) + ")";
}

// Why a capture pin did not run: the status it failed with, and each class request the device
// stalled since `logged` requests into the device's log.
inline std::string CaptureRefusal(const usbsim::SimUacDevice &device, const AudioClip &format, NTSTATUS status,
                                  size_t logged)
{
    std::string refusal = "the capture pin in " + format.Describe() + " did not run: " + StatusText(status);
    std::vector<usbsim::RequestRecord> log = device.Log();
    for (size_t i = logged; i < log.size(); i++) {
        if (log[i].reply.outcome == host::usb::ControlOutcome::Stall && log[i].setup.Type() == 1) {
            refusal += "; " + DescribeStalledRequest(device, log[i].setup, log[i].out);
            if (device.Version() == usbsim::UacVersion::V1) {
                refusal += " (a class 1.0 capture stream does not run when its rate request fails)";
            }
        }
    }
    return refusal;
}

inline PlayRecordResult PlayAndRecord(Session &session, const PlayRecordOptions &options)
{
    PlayRecordResult result;
    sim::ks::Client client("audio engine");
    usbsim::SimUacDevice &device = session.Device();
    uint8_t outEp = 0, inEp = 0;
    DataEndpoints(device, &outEp, &inEp);

    // Play and record are independent: a device without a render filter is only recorded from,
    // and a capture pin that cannot run leaves the render to play alone.
    if (!sim::ks::Client::Enumerate(KSCATEGORY_RENDER).empty()) {
        result.render.pin = OpenWavePin(client, KSCATEGORY_RENDER, options.play, true);
        if (!result.render.pin.pin) {
            result.error = "render: " + result.render.pin.error;
            result.formatRefused = result.render.pin.filter != nullptr && result.render.pin.status == STATUS_NO_MATCH;
            if (result.formatRefused) {
                result.render.pin.formats = OfferedFormats(client, result.render.pin.filter);
            }
            CloseOpened(client, result.render.pin);
            return result;
        }
    } else {
        result.render.pin.error = "the device has no render filter";
    }
    HANDLE capturePin = nullptr;
    if (options.record && !sim::ks::Client::Enumerate(KSCATEGORY_CAPTURE).empty()) {
        AudioClip wanted = options.play;
        wanted.data.clear();
        result.capture.pin = OpenWavePin(client, KSCATEGORY_CAPTURE, wanted, false);
        capturePin = result.capture.pin.pin;
    }
    if (!result.render.pin.pin && !capturePin) {
        result.error = result.capture.pin.error.empty() ? "the device has neither a render nor a capture filter"
                                                        : "capture: " + result.capture.pin.error;
        return result;
    }
    result.loopback = options.loopback && capturePin && outEp && inEp &&
                      result.capture.pin.format.rate == options.play.rate;
    if (result.loopback) {
        device.SetLoopback(outEp, inEp);
    }
    // Room for the whole run up front (its length, the tail and a margin), so that a long run's
    // data does not move as it grows.
    const double runSeconds = options.play.rate ? double(options.play.Frames()) / options.play.rate + 1.0 : 0.0;
    auto bytesOfRun = [runSeconds](const AudioClip &format) {
        return size_t(runSeconds * format.rate) * format.BlockAlign();
    };
    if (outEp) {
        device.Sink(outEp).KeepData(true);
        device.Sink(outEp).ExpectData(bytesOfRun(options.play));
    }
    if (inEp) {
        device.Source(inEp).KeepData(true);
        if (capturePin) {
            device.Source(inEp).ExpectData(bytesOfRun(result.capture.pin.format));
        }
    }
    if (capturePin) {
        result.recording.reserve(bytesOfRun(result.capture.pin.format));
    }
    // The device's clock, and an asynchronous sink behind a feedback endpoint: a FIFO of 2 ms of
    // audio at high speed, 4 ms at full speed. The driver's render stream reports what it measured.
    result.feedback.devicePpm = options.devicePpm;
    result.feedback.endpoint = outEp ? FeedbackEndpointOf(device, outEp) : 0;
    if (options.devicePpm != 0 || result.feedback.endpoint) {
        device.SetClockSchedule(usbsim::ClockSchedule(options.devicePpm));
    }
    CUac2RenderStream *feedbackStream = nullptr;
    if (result.feedback.endpoint) {
        const bool highSpeed = device.Descriptors().speed == usbsim::Speed::High;
        device.Sink(outEp).PlayFromFifo(highSpeed ? 2000 : 4000, &device.DeviceClock());
        device.Feedback(result.feedback.endpoint).Configure(usbsim::FeedbackSource::Encoding::FifoCorrecting);
        const Observation &observed = session.Observe();
        PADAPTERPOWERMANAGEMENT power = observed.function.functionClass == AudioFunctionUac2 && session.Fdo()
                                            ? host::portcls::AdapterPowerManagement(session.Fdo())
                                            : nullptr;
        feedbackStream = FindUac2RenderStream(power, InterfaceOf(device, outEp));
        if (power) {
            power->Release();
        }
    }
    auto noteMeasuredRate = [&]() {
        LONG rate = feedbackStream ? feedbackStream->GetMeasuredRate() : 0;
        if (rate > 0) {
            FeedbackRun &f = result.feedback;
            f.rateMin = f.rateMin == 0 ? rate : std::min(f.rateMin, rate);
            f.rateMax = std::max(f.rateMax, rate);
        }
    };
    // The transfers of the run are counted, not kept: a long run would fill the log with them.
    host::usb::HostController &controller = session.Port().Controller();
    controller.ClearLog();
    const bool logBytes = controller.Policy().logIsochronousBytes;
    controller.Policy().logIsochronousBytes = false;

    const AudioClip &play = options.play;
    sim::ks::DuplexOptions duplex;
    duplex.length = host::Ticks(double(play.Frames()) / play.rate * host::Seconds(1));
    duplex.tail = host::Milliseconds(40);
    host::Ticks nextProgress = options.progressEvery;
    duplex.onWake = [&](const sim::ks::DuplexProgress &progress) {
        noteMeasuredRate();
        if (options.atTime) {
            options.atTime(progress.elapsed);
        }
        if (options.progressEvery && progress.elapsed >= nextProgress) {
            nextProgress += options.progressEvery;
            host::portcls::PinCounters counters;
            if (result.render.pin.pin) {
                host::portcls::PinCountersOfPin(client.Process().FileObject(result.render.pin.pin), &counters);
            }
            char line[160];
            snprintf(line, sizeof(line), "  %7.1f s: played %llu frames, underruns %zu (%llu frames), recorded %llu frames",
                     double(progress.elapsed) / host::Seconds(1),
                     (unsigned long long)(progress.render.PlayOffset / play.BlockAlign()), counters.underruns.size(),
                     (unsigned long long)(counters.underrunBytes / play.BlockAlign()),
                     (unsigned long long)(result.capture.pin.format.BlockAlign()
                                              ? progress.captured / result.capture.pin.format.BlockAlign()
                                              : 0));
            result.progressLines.push_back(line);
            if (options.progress) {
                options.progress(line);
            }
        }
    };
    const size_t logged = device.Log().size();
    sim::ks::DuplexResult run =
        client.Duplex(result.render.pin.pin, play.data, capturePin, &result.recording, duplex);
    if (capturePin && result.render.pin.pin && !NT_SUCCESS(run.capture.status) && run.render.bytes == 0) {
        // The capture pin did not get to run, and took the render with it: say why, and play alone.
        result.capture.pin.error = CaptureRefusal(device, result.capture.pin.format, run.capture.status, logged);
        result.capture.refused = true;
        client.Close(capturePin);
        capturePin = result.capture.pin.pin = nullptr;
        result.loopback = false;
        device.SetLoopback(0, 0);
        result.recording.clear();
        run = client.Duplex(result.render.pin.pin, play.data, nullptr, &result.recording, duplex);
    }
    result.ran = true;
    result.elapsed = run.elapsed;

    // The counters while the pins are open; the transfers the bus completed meanwhile.
    for (PinRun *side : {&result.render, &result.capture}) {
        if (side->pin.pin) {
            host::portcls::PinCountersOfPin(client.Process().FileObject(side->pin.pin), &side->counters);
        }
    }
    ULONGLONG outTransfers = 0, inTransfers = 0;
    CountCompletedTransfers(controller.Log(), outEp, inEp, &outTransfers, &inTransfers);
    controller.Policy().logIsochronousBytes = logBytes;
    result.render.completedTransfers = outTransfers;
    result.capture.completedTransfers = inTransfers;
    result.render.status = run.render.status;
    result.capture.status = run.capture.status;
    result.render.positions = run.render.positions;
    result.capture.positions = run.capture.positions;
    result.render.clientFrames = run.render.bytes / play.BlockAlign();

    if (result.feedback.endpoint) {
        const usbsim::IsoSink &sink = device.Sink(outEp);
        FeedbackRun &f = result.feedback;
        f.fifoDepth = sink.FifoDepth();
        f.played = sink.Playing();
        f.fifoMin = sink.LevelMin();
        f.fifoMax = sink.LevelMax();
        f.underruns = sink.Underruns();
        f.overruns = sink.Overruns();
    }
    const sim::ks::Bytes nothing;
    const sim::ks::Bytes &received = outEp ? device.Sink(outEp).Data() : nothing;
    const AudioClip expected = DeviceExpectation(play, options.deviceChannels, options.deviceDelayFrames);
    const ULONG deviceAlign = expected.BlockAlign();
    result.deviceNote = options.deviceNote;
    result.render.deviceFrames = received.size() / deviceAlign;
    sim::ks::Bytes wanted = expected.data;
    // The last played frames may still be in the render path's delay when the stream stopped.
    const size_t receivedBytes = received.size() / deviceAlign * deviceAlign;
    const size_t heldAtMost = size_t(options.deviceDelayFrames) * deviceAlign;
    if (receivedBytes < wanted.size() && wanted.size() - receivedBytes <= heldAtMost) {
        result.heldInDelay = (wanted.size() - receivedBytes) / deviceAlign;
        wanted.resize(receivedBytes);
    }
    result.render.comparison = CompareStreams(wanted, received, deviceAlign, play.bits / 8);
    if (capturePin) {
        const AudioClip &format = result.capture.pin.format;
        ULONG align = format.BlockAlign();
        result.capture.clientFrames = align ? result.recording.size() / align : 0;
        const sim::ks::Bytes &sent = inEp ? device.Source(inEp).Data() : nothing;
        result.capture.deviceFrames = align ? sent.size() / align : 0;
        // The device goes on sending after the last read; only what was read counts.
        result.capture.comparison = CompareStreams(sent, result.recording, align, format.bits / 8);
        int64_t delay = 0;
        if (result.loopback && device.Source(inEp).LoopbackDelay(&delay)) {
            result.loopbackDelayKnown = true;
            result.loopbackDelayFrames = delay;
            // Recording frame k holds played frame k - delay: from the delay on, or (a negative
            // delay: the recording started late) from the played frame it started at.
            size_t skipRecorded = delay > 0 ? size_t(delay) * align : 0;
            sim::ks::Bytes looped = LoopedExpectation(expected, format);
            size_t skipPlayed = delay < 0 ? size_t(-delay) * align : 0;
            if (skipRecorded <= result.recording.size() && skipPlayed <= looped.size()) {
                result.loopbackChecked = true;
                sim::ks::Bytes recorded(result.recording.begin() + skipRecorded, result.recording.end());
                looped.erase(looped.begin(), looped.begin() + skipPlayed);
                // The recording may end before the played audio does; what it holds must match.
                if (looped.size() > recorded.size()) {
                    looped.resize(recorded.size() / align * align);
                }
                result.loopbackComparison = CompareStreams(looped, recorded, align, format.bits / 8);
            }
        }
    }
    if (outEp) {
        device.SetLoopback(0, 0);
        device.Sink(outEp).PlayFromFifo(0, nullptr);
    }
    // What a removal closed is closed already.
    for (HANDLE handle : {capturePin, result.capture.pin.filter, result.render.pin.pin, result.render.pin.filter}) {
        if (handle != nullptr && !client.ClosedByRemoval(handle)) {
            client.Close(handle);
        }
    }
    return result;
}

// Whether everything the summary checks holds.
inline bool PlayRecordHolds(const PlayRecordResult &r)
{
    if (!r.ran) {
        return false;
    }
    if (r.render.pin.pin != nullptr && (!NT_SUCCESS(r.render.status) || !r.render.comparison.Equal() ||
                                        r.render.counters.notifies != r.render.completedTransfers)) {
        return false;
    }
    // An asynchronous sink fed by its feedback plays every frame in time: its FIFO neither ran
    // dry nor overflowed.
    if (r.feedback.endpoint && (!r.feedback.played || r.feedback.underruns || r.feedback.overruns)) {
        return false;
    }
    if (r.capture.pin.pin == nullptr) {
        // A device without a capture filter records nothing; a capture pin the device cannot run
        // is reported with its reason, and the render stands alone.
        return r.capture.pin.filter == nullptr || r.capture.refused;
    }
    return NT_SUCCESS(r.capture.status) && r.capture.comparison.Equal(true) &&
           r.capture.counters.notifies == r.capture.completedTransfers &&
           (!r.loopbackChecked || r.loopbackComparison.Equal());
}

// Lines of a render stream with a feedback endpoint: the rate the driver measured, and the device's
// FIFO with its faults.
inline std::string DescribeFeedback(const FeedbackRun &f)
{
    if (f.endpoint == 0) {
        return f.devicePpm ? "    device clock " + std::string(f.devicePpm > 0 ? "+" : "") + std::to_string(f.devicePpm) +
                                 " ppm (the render stream has no feedback endpoint)\n"
                           : "";
    }
    char head[96];
    snprintf(head, sizeof(head), "    feedback endpoint 0x%02X, device clock %+d ppm: measured rate ", f.endpoint,
             int(f.devicePpm));
    std::string text = head;
    text += f.rateMax ? std::to_string(f.rateMin) + " to " + std::to_string(f.rateMax) + " Hz\n"
                      : std::string("never measured\n");
    if (!f.played) {
        return text + "    device FIFO of " + std::to_string(f.fifoDepth) + " frames: never began to play\n";
    }
    return text + "    device FIFO of " + std::to_string(f.fifoDepth) + " frames: lowest " + std::to_string(f.fifoMin) +
           ", highest " + std::to_string(f.fifoMax) + "; underruns " + std::to_string(f.underruns) + ", overruns " +
           std::to_string(f.overruns) + "\n";
}

inline std::string FormatPlayRecord(const PlayRecordResult &r, const std::string &playedName,
                                    const std::string &recordName)
{
    std::string text = "Play and record\n";
    if (!r.ran) {
        text += "  " + r.error + "\n";
        if (r.formatRefused) {
            text += "  the render filter " + r.render.pin.filterName + " offers exactly these formats:\n" +
                    DescribeFormats(r.render.pin.formats);
            text += "  (the tool does no conversion: give a file in one of these formats)\n";
        }
        return text;
    }
    auto ms = [](ULONGLONG bytes, const AudioClip &format) {
        char t[32];
        snprintf(t, sizeof(t), "%.1f ms", format.BlockAlign() && format.rate
                                              ? double(bytes) / format.BlockAlign() * 1000.0 / format.rate
                                              : 0.0);
        return std::string(t);
    };
    char elapsed[32];
    snprintf(elapsed, sizeof(elapsed), "%.2f s", double(r.elapsed) / host::Seconds(1));
    const AudioClip &pf = r.render.pin.format;
    if (r.render.pin.pin == nullptr) {
        text += "  played:   nothing (" + r.render.pin.error + ")\n";
    } else {
        text += "  played:   " + playedName + "\n";
        text += "  render pin on " + r.render.pin.filterName + ": " + pf.Describe() + "\n";
        text += "    frames written " + std::to_string(r.render.clientFrames) + ", received by the device " +
                std::to_string(r.render.deviceFrames) + ", in " + elapsed + " of streaming\n";
        const host::portcls::PinCounters &rc = r.render.counters;
        text += "    underruns: " + std::to_string(rc.underruns.size()) + " (" + ms(rc.underrunBytes, pf) + ")";
        if (!rc.underruns.empty()) {
            text += ", first at frame " + std::to_string(rc.underrunsAt.front() / pf.BlockAlign()) +
                    ", last at frame " + std::to_string(rc.underrunsAt.back() / pf.BlockAlign());
        }
        text += "\n";
        text += "    Notify calls " + std::to_string(rc.notifies) + ", completed transfers " +
                std::to_string(r.render.completedTransfers) +
                (rc.notifies == r.render.completedTransfers ? " (one each)\n" : " (NOT one each)\n");
        if (!NT_SUCCESS(r.render.status)) {
            text += "    the render run ended with " + StatusText(r.render.status) + "\n";
        }
        if (!r.deviceNote.empty()) {
            text += "    the device should receive " + r.deviceNote + "\n";
        }
        text += DescribeComparison(r.render.comparison, pf.rate, false, "the device's received stream",
                                   r.deviceNote.empty() ? "the input" : "that");
        if (r.heldInDelay) {
            text += "    " + std::to_string(r.heldInDelay) + " played frames were still in the render path's delay when it stopped\n";
        }
        text += DescribeFeedback(r.feedback);
    }

    if (r.capture.pin.filter == nullptr && r.capture.pin.pin == nullptr) {
        text += "  recording: none (" + (r.capture.pin.error.empty() ? std::string("not asked") : r.capture.pin.error) + ")\n";
        return text;
    }
    if (r.capture.pin.pin == nullptr) {
        text += "  recording: none (" + r.capture.pin.error + ")\n";
        return text;
    }
    const AudioClip &cf = r.capture.pin.format;
    text += "  recorded: " + recordName + "\n";
    text += "  capture pin on " + r.capture.pin.filterName + ": " + cf.Describe() + "\n";
    text += "    frames read " + std::to_string(r.capture.clientFrames) + ", sent by the device " +
            std::to_string(r.capture.deviceFrames) + "\n";
    const host::portcls::PinCounters &cc = r.capture.counters;
    text += "    overruns: " + ms(cc.overrunBytes, cf) + "\n";
    text += "    Notify calls " + std::to_string(cc.notifies) + ", completed transfers " +
            std::to_string(r.capture.completedTransfers) +
            (cc.notifies == r.capture.completedTransfers ? " (one each)\n" : " (NOT one each)\n");
    if (!NT_SUCCESS(r.capture.status)) {
        text += "    the capture run ended with " + StatusText(r.capture.status) + "\n";
    }
    text += DescribeComparison(r.capture.comparison, cf.rate, true, "the recording", "what the device sent");
    if (r.loopback) {
        text += "    the device looped its render stream back to its microphone";
        if (r.loopbackDelayKnown && r.loopbackDelayFrames >= 0) {
            text += ", " + std::to_string(r.loopbackDelayFrames) + " frames (" +
                    ms(ULONGLONG(r.loopbackDelayFrames) * cf.BlockAlign(), cf) + ") behind";
        } else if (r.loopbackDelayKnown) {
            text += "; the recording starts at played frame " + std::to_string(-r.loopbackDelayFrames);
        }
        text += "\n";
        if (r.loopbackChecked) {
            text += DescribeComparison(r.loopbackComparison, cf.rate, false, "  the recording after that delay",
                                       "the played audio's first channel(s)");
        }
    } else {
        text += "    the device's microphone sent its counter pattern (no loopback at these rates)\n";
    }
    return text;
}

} // namespace usbaudio_sim
