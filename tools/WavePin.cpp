//
// WavePin.cpp: a streaming pin of a wave filter opened as the audio engine opens one.
//
#include "tools/WavePin.h"

#include "tools/StatusNames.h"
#include "tools/WaveFilterView.h"

#include "sim/ksclient/KsClient.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <tuple>

namespace usbaudio_sim {

namespace {

// Same naming as in DescribeWaveFilters: the last path component, ASCII only, with other
// characters shown as '?'.
std::string LinkName(const std::u16string &link)
{
    std::string name;
    for (char16_t c : link.substr(link.find_last_of(u'\\') + 1)) {
        name += c < 0x80 ? char(c) : '?';
    }
    return name;
}

// The client's range for a format: exactly it, or (anyFormat) anything of its subformat.
sim::ks::Bytes ClientRange(const AudioClip &format, bool anyFormat)
{
    KSMULTIPLE_ITEM header = {sizeof(KSMULTIPLE_ITEM) + sizeof(KSDATARANGE_AUDIO), 1};
    KSDATARANGE_AUDIO range = {};
    range.DataRange.FormatSize = sizeof(range);
    range.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    range.DataRange.SubFormat = format.isFloat ? KSDATAFORMAT_SUBTYPE_IEEE_FLOAT : KSDATAFORMAT_SUBTYPE_PCM;
    range.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    // `anyFormat` widens the range to 1–8 channels, 8–32 bits and 1–384000 Hz, so only the
    // subformat still constrains the filter's choice.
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

} // namespace

// An intersection that succeeds but returns less than a full KSDATAFORMAT_WAVEFORMATEXTENSIBLE
// counts as STATUS_NO_MATCH, and `format` is left untouched.
NTSTATUS IntersectFormat(sim::ks::Client &client, HANDLE filter, const AudioClip &wanted, bool anyFormat,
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

// Only the first filter enumerated for the category is used.
OpenedPin OpenWavePin(sim::ks::Client &client, const GUID &category, const AudioClip &wanted, bool exact)
{
    OpenedPin opened;
    std::vector<std::u16string> links = sim::ks::Client::Enumerate(category);
    if (links.empty()) {
        opened.error = "no such filter";
        return opened;
    }
    // The name is set before opening, so a failure can still be reported with the filter's name.
    opened.filterName = LinkName(links[0]);
    opened.filter = client.Open(links[0], &opened.status);
    if (opened.filter == nullptr) {
        opened.error = "the filter cannot be opened: " + StatusText(opened.status);
        return opened;
    }
    sim::ks::Answer ranges = client.PinList(opened.filter, KSPROPERTY_PIN_DATARANGES, 0);
    // `offered` stays empty when the data ranges cannot be read; opening goes on regardless.
    opened.offered = NT_SUCCESS(ranges.status) ? FormatWaveRanges(ranges) : "";

    KSDATAFORMAT_WAVEFORMATEXTENSIBLE format = {};
    // The exact range is tried first, then the widened one unless `exact` is set. For example,
    // asking for 44100 Hz from a filter that has only 48000 Hz fails the first pass and takes
    // 48000 Hz from the second.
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
    // An intersection that succeeded with a different format under `exact` becomes
    // STATUS_NO_MATCH; a failed intersection keeps its own status.
    if (!NT_SUCCESS(opened.status) || (exact && !same)) {
        opened.error = "the filter does not offer " + wanted.Describe();
        opened.status = NT_SUCCESS(opened.status) ? STATUS_NO_MATCH : opened.status;
        return opened;
    }
    // As the engine opens a pin: the agreed format with the RAW mode attached.
    sim::ks::Bytes formatBytes(sizeof(format));
    memcpy(formatBytes.data(), &format, sizeof(format));
    // Pin 0 is created with read access for capture and write access for any other category.
    opened.pin = client.CreatePin(
        opened.filter, sim::ks::PinConnect(0, sim::ks::WithModeAttribute(formatBytes, AUDIO_SIGNALPROCESSINGMODE_RAW)),
        category == KSCATEGORY_CAPTURE ? GENERIC_READ : GENERIC_WRITE, &opened.status);
    // The filter stays open on this failure as on earlier ones, so the caller needs CloseOpened
    // whatever the outcome.
    if (opened.pin == nullptr) {
        opened.error = "the pin cannot be created in " + opened.format.Describe() + ": " + StatusText(opened.status);
    }
    return opened;
}

// The pin is closed before its filter, and each handle is nulled, so a second call does nothing.
void CloseOpened(sim::ks::Client &client, OpenedPin &opened)
{
    for (HANDLE *handle : {&opened.pin, &opened.filter}) {
        if (*handle != nullptr) {
            client.Close(*handle);
            *handle = nullptr;
        }
    }
}

// Candidates are every listed rate and bit size within each audio range, and 1 up to at most 8
// channels; each one is checked by an exact intersection, so one range can cost hundreds of
// requests.
std::vector<AudioClip> OfferedFormats(sim::ks::Client &client, HANDLE filter)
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
        // A range whose MaximumChannels is 0 yields no candidates.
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
                    // A range whose subformat is not IEEE float is tried as PCM.
                    wanted.isFloat = IsEqualGUID(range.DataRange.SubFormat, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT) != 0;
                    KSDATAFORMAT_WAVEFORMATEXTENSIBLE format = {};
                    if (!NT_SUCCESS(IntersectFormat(client, filter, wanted, false, &format))) {
                        continue;
                    }
                    const WAVEFORMATEX &w = format.WaveFormatExt.Format;
                    bool known = false;
                    // Overlapping ranges can produce the same format twice; this scan keeps it
                    // listed once.
                    for (const AudioClip &f : formats) {
                        known |= f.rate == rate && f.channels == channels && f.bits == bits && f.isFloat == wanted.isFloat;
                    }
                    // The filter's proposal must repeat the candidate's rate, channels and bits,
                    // so a range that overstates its span adds only the formats the filter
                    // actually agrees to.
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
std::string DescribeFormats(const std::vector<AudioClip> &formats)
{
    // `listed` marks formats already printed, so each channel-count and sample-size group appears
    // once. For example, {2ch 16-bit 48000, 1ch 16-bit 48000, 2ch 16-bit 44100} gives "2 channels,
    // 16-bit: 48000, 44100 Hz" and then "1 channel, 16-bit: 48000 Hz"; rates keep list order and
    // are not sorted.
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
bool ToneFormat(const std::vector<AudioClip> &offered, AudioClip *tone)
{
    // Doubling the gap and subtracting 1 above the target breaks ties upward: against 16 bits, 8
    // scores 16 and 24 scores 15, so 24 wins; an exact match scores 0.
    auto distance = [](long value, long wanted) { return 2 * std::labs(value - wanted) - (value > wanted ? 1 : 0); };
    bool found = false;
    for (const AudioClip &f : offered) {
        if (f.isFloat) {
            continue;
        }
        // Tuples compare lexicographically, so rate decides first, bits only between equal rate
        // scores, and channels last.
        auto key = [&](const AudioClip &c) {
            return std::make_tuple(distance(long(c.rate), 48000), distance(c.bits, 16), distance(c.channels, 2));
        };
        // With a strict less-than, the first of two formats with equal keys is kept.
        if (!found || key(f) < key(*tone)) {
            *tone = f;
            found = true;
        }
    }
    return found;
}

} // namespace usbaudio_sim
