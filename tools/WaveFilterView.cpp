//
// WaveFilterView.cpp: the wave filters as the audio engine reads them, for the report: each
// filter's streaming pin with its data ranges, and the format the filter proposes for 48000 Hz,
// 16-bit stereo PCM.
//
#include "tools/WaveFilterView.h"

#include "tools/StatusNames.h"

#include "sim/ksclient/KsClient.h"

#include <ksmedia.h>

#include <cstring>
#include <string>
#include <vector>

namespace usbaudio_sim {

namespace {

// Walks the ranges of a KSPROPERTY_PIN_DATARANGES answer: `audio` gets each audio range, `other`
// each range of another major format; an attribute list that follows a range is skipped. The
// answer is read only as far as it holds whole items; returns what cut the walk short ("" when
// nothing did).
template <typename Audio, typename Other>
std::string WalkWaveRanges(const sim::ks::Answer &answer, Audio audio, Other other)
{
    // Reads go through this byte pointer with memcpy into local structs, so item alignment in the
    // answer does not matter.
    const UCHAR *bytes = answer.value.data();
    // The usable length is the smaller of the reported byte count and the buffer held, so neither
    // an overstated count nor a short buffer lets the walk read past the data.
    size_t size = answer.bytes < answer.value.size() ? answer.bytes : answer.value.size();
    if (size < sizeof(KSMULTIPLE_ITEM)) {
        return "answer too short";
    }
    KSMULTIPLE_ITEM header;
    memcpy(&header, bytes, sizeof(header));
    size_t at = sizeof(KSMULTIPLE_ITEM);
    // The walk trusts `Count` only as far as the size checks below allow; a count larger than the
    // items present ends in "cut short" rather than an overread.
    for (ULONG i = 0; i < header.Count; i++) {
        KSDATARANGE range;
        // `at` never exceeds `size` here, because of the clamp at the end of each pass, so this
        // subtraction cannot wrap.
        if (size - at < sizeof(range)) {
            return "cut short";
        }
        memcpy(&range, bytes + at, sizeof(range));
        // The declared size must cover the KSDATARANGE itself and fit in what remains; a zero size
        // would otherwise leave `at` in place and repeat the same range.
        if (range.FormatSize < sizeof(range) || range.FormatSize > size - at) {
            return "a range of a bad size";
        }
        // An audio major format with a FormatSize smaller than KSDATARANGE_AUDIO is reported
        // through `other`, not read as audio.
        if (range.FormatSize >= sizeof(KSDATARANGE_AUDIO) && IsEqualGUID(range.MajorFormat, KSDATAFORMAT_TYPE_AUDIO)) {
            KSDATARANGE_AUDIO audioRange;
            memcpy(&audioRange, bytes + at, sizeof(audioRange));
            audio(audioRange);
        } else {
            other();
        }
        // Items are padded to 8 bytes: a FormatSize of 60 advances `at` by 64, which can step past
        // `size` when the last item is unpadded, hence the `at > size` checks below.
        at += (range.FormatSize + 7) & ~size_t(7);
        if (range.Flags & KSDATARANGE_ATTRIBUTES) {
            KSMULTIPLE_ITEM attributes;
            if (at > size || size - at < sizeof(attributes)) {
                return "attribute list cut short";
            }
            memcpy(&attributes, bytes + at, sizeof(attributes));
            // The attribute list's Size counts its own header, so anything smaller than the header
            // is malformed.
            if (attributes.Size < sizeof(attributes) || attributes.Size > size - at) {
                return "attribute list of a bad size";
            }
            at += (attributes.Size + 7) & ~size_t(7);
        }
        // Clamping lets a final unpadded item pass; if more items are still expected, the next
        // pass finds 0 bytes left and reports "cut short".
        if (at > size) {
            at = size;
        }
    }
    // An empty string means all `Count` items were read whole.
    return "";
}

// Only four subformats are named; every other GUID, including other IEC 61937 types, prints as
// "other".
std::string WaveSubFormatName(const GUID &subFormat)
{
    return IsEqualGUID(subFormat, KSDATAFORMAT_SUBTYPE_PCM)                        ? "PCM"
           : IsEqualGUID(subFormat, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT)                ? "IEEE float"
           : IsEqualGUID(subFormat, KSDATAFORMAT_SUBTYPE_IEC61937_DOLBY_DIGITAL) ? "AC-3"
           : IsEqualGUID(subFormat, KSDATAFORMAT_SUBTYPE_IEC61937_WMA_PRO)       ? "WMA Pro"
                                                                                 : "other";
}

} // namespace

// The lines for ranges read before a problem are kept, and the problem is appended as one more
// line.
std::string FormatWaveRanges(const sim::ks::Answer &answer)
{
    std::string text;
    std::string problem = WalkWaveRanges(
        answer,
        [&text](const KSDATARANGE_AUDIO &audio) {
            text += "    range: " + WaveSubFormatName(audio.DataRange.SubFormat) + ", up to " +
                    std::to_string(audio.MaximumChannels) + " channels, " +
                    std::to_string(audio.MinimumBitsPerSample) + "-" + std::to_string(audio.MaximumBitsPerSample) +
                    " bits, " + std::to_string(audio.MinimumSampleFrequency) + "-" +
                    std::to_string(audio.MaximumSampleFrequency) + " Hz\n";
        },
        [&text]() { text += "    range: not audio\n"; });
    return problem.empty() ? text : text + "    data ranges: " + problem + "\n";
}

// The problem string is dropped and non-audio ranges are ignored, so a malformed answer yields
// only the audio ranges before the fault.
std::vector<KSDATARANGE_AUDIO> AudioRanges(const sim::ks::Answer &answer)
{
    std::vector<KSDATARANGE_AUDIO> ranges;
    WalkWaveRanges(
        answer, [&ranges](const KSDATARANGE_AUDIO &audio) { ranges.push_back(audio); }, []() {});
    return ranges;
}

namespace {

// What the filter's streaming pin (pin 0) proposes for 48000 Hz, 16-bit stereo PCM.
std::string FormatWaveIntersection(sim::ks::Client &client, HANDLE filter)
{
    // The header's Size counts itself plus the single range, as a KSMULTIPLE_ITEM requires.
    KSMULTIPLE_ITEM header = {sizeof(KSMULTIPLE_ITEM) + sizeof(KSDATARANGE_AUDIO), 1};
    KSDATARANGE_AUDIO range = {};
    range.DataRange.FormatSize = sizeof(range);
    range.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    range.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    range.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    range.MaximumChannels = 2;
    // Setting minimum equal to maximum asks for exactly 16 bits at exactly 48000 Hz.
    range.MinimumBitsPerSample = range.MaximumBitsPerSample = 16;
    range.MinimumSampleFrequency = range.MaximumSampleFrequency = 48000;
    sim::ks::Bytes ranges(sizeof(header) + sizeof(range));
    memcpy(ranges.data(), &header, sizeof(header));
    memcpy(ranges.data() + sizeof(header), &range, sizeof(range));

    // Pin 0 is the streaming pin queried here.
    sim::ks::Answer answer = client.Intersect(filter, 0, ranges);
    if (!NT_SUCCESS(answer.status)) {
        return "    48000 Hz, 16 bits, stereo: " + StatusText(answer.status) + "\n";
    }
    // The answer must be at least a full KSDATAFORMAT_WAVEFORMATEXTENSIBLE, and the buffer must
    // hold all reported bytes; a shorter format is shown only by its byte count.
    if (answer.bytes < sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE) || answer.value.size() < answer.bytes) {
        return "    48000 Hz, 16 bits, stereo: an answer of " + std::to_string(answer.bytes) + " bytes\n";
    }
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE format;
    memcpy(&format, answer.value.data(), sizeof(format));
    const WAVEFORMATEXTENSIBLE &w = format.WaveFormatExt;
    char mask[16];
    // The channel mask is printed in hex, for example 0x3.
    snprintf(mask, sizeof(mask), "0x%X", (unsigned)w.dwChannelMask);
    return "    48000 Hz, 16 bits, stereo: " + WaveSubFormatName(w.SubFormat) + ", " +
           std::to_string(w.Format.nChannels) + " channels, " + std::to_string(w.Format.nSamplesPerSec) + " Hz, " +
           std::to_string(w.Format.wBitsPerSample) + " bits (" + std::to_string(w.Samples.wValidBitsPerSample) +
           " valid), mask " + mask + "\n";
}

} // namespace

std::string DescribeWaveFilters()
{
    std::string text;
    sim::ks::Client client("audio engine");
    const struct {
        const GUID *category;
        const char *name;
    } kinds[] = {{&KSCATEGORY_RENDER, "render"}, {&KSCATEGORY_CAPTURE, "capture"}};
    for (const auto &kind : kinds) {
        for (const std::u16string &link : sim::ks::Client::Enumerate(*kind.category)) {
            std::string name;
            // The name is the link's text after its last backslash, with non-ASCII characters
            // shown as '?'; a link without a backslash gives npos + 1, which wraps to 0, so the
            // whole link is kept.
            for (char16_t c : link.substr(link.find_last_of(u'\\') + 1)) {
                name += c < 0x80 ? char(c) : '?';
            }
            text += "  " + std::string(kind.name) + " filter " + name + "\n";
            NTSTATUS status = STATUS_UNSUCCESSFUL;
            HANDLE filter = client.Open(link, &status);
            if (filter == nullptr) {
                text += "    cannot be opened: " + StatusText(status) + "\n";
                // A filter that fails to open is skipped, so it is neither queried nor closed.
                continue;
            }
            sim::ks::Answer ranges = client.PinList(filter, KSPROPERTY_PIN_DATARANGES, 0);
            text += NT_SUCCESS(ranges.status) ? FormatWaveRanges(ranges)
                                              : "    data ranges: " + StatusText(ranges.status) + "\n";
            // The intersection is asked even when the data ranges could not be read.
            text += FormatWaveIntersection(client, filter);
            client.Close(filter);
        }
    }
    return text;
}

} // namespace usbaudio_sim
