//
// AudioStreamingRefusal.cpp: why the AudioStreaming parse of a class 1.0 or 2.0 function refuses a
// device, in plain words.
//
#include "tools/AudioStreamingRefusal.h"

#include "tools/AudioControlRefusal.h"

#include "model/TerminalCategory.h"
#include "usb/units/Uac1OutputTerminal.h"
#include "usb/units/UacUnit.h"

#include <usbaudio.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

namespace usbaudio_sim {

namespace streaming_refusal_detail {

// The class-specific descriptors of the configuration's AudioControl interfaces that name a unit
// (all but the headers), in the configuration's order.
inline std::vector<const uint8_t *> ControlUnits(const std::vector<uint8_t> &c)
{
    // Walks descriptors while each length is at least 2 and fits the bytes left. Each interface
    // descriptor of 9 bytes or more turns the AudioControl flag on or off, so only class-specific
    // descriptors inside AudioControl interfaces are collected.
    std::vector<const uint8_t *> units;
    bool control = false;
    for (size_t at = 0; at + 2 <= c.size() && c[at] >= 2 && c[at] <= c.size() - at; at += c[at]) {
        const uint8_t *d = &c[at];
        if (d[1] == USB_INTERFACE_DESCRIPTOR_TYPE && d[0] >= 9) {
            control = d[5] == USB_DEVICE_CLASS_AUDIO && d[6] == USB_AUDIO_SUBCLASS_AUDIOCONTROL;
        } else if (control && d[1] == USB_AUDIO_CS_INTERFACE && d[0] >= 4 && d[2] != USB_AUDIO_AC_HEADER) {
            units.push_back(d);
        }
    }
    return units;
}

// A class-specific AudioControl descriptor of the configuration by its unit id (null: none).
inline const uint8_t *FindUnit(const std::vector<uint8_t> &c, uint8_t id)
{
    for (const uint8_t *d : ControlUnits(c)) {
        // Byte 3 holds the unit or terminal id, and the first descriptor with that id is the one
        // returned.
        if (d[3] == id) {
            return d;
        }
    }
    return nullptr;
}

inline const char *UnitName(uint8_t subtype)
{
    switch (subtype) {
    case USB_AUDIO_AC_INPUT_TERMINAL: return "an input terminal";
    case USB_AUDIO_AC_OUTPUT_TERMINAL: return "an output terminal";
    case USB_AUDIO_AC_MIXER_UNIT: return "a mixer unit";
    case USB_AUDIO_AC_SELECTOR_UNIT: return "a selector unit";
    case USB_AUDIO_AC_FEATURE_UNIT: return "a feature unit";
    case USB_AUDIO2_AC_CLOCK_SOURCE: return "a clock source";
    default: return "a unit that is no terminal";
    }
}

// What is wrong with the terminal an interface's first AS_GENERAL links to; empty when nothing.
// A class 1.0 terminal has no clock source to look at.
inline std::string TerminalProblem(const std::vector<uint8_t> &c, uint8_t link, bool uac2)
{
    // Checks that the linked id names an existing input or output terminal and, for class 2.0,
    // that the terminal's clock id names an existing clock source. Each failure is described with
    // the ids involved.
    const uint8_t *terminal = FindUnit(c, link);
    if (!terminal) {
        return "its terminal link names unit " + std::to_string(link) + ", which does not exist";
    }
    const uint8_t subtype = terminal[2];
    if (subtype != USB_AUDIO_AC_INPUT_TERMINAL && subtype != USB_AUDIO_AC_OUTPUT_TERMINAL) {
        return "its terminal link names unit " + std::to_string(link) + ", " + UnitName(subtype) +
               ", not a terminal";
    }
    if (!uac2) {
        return "";
    }
    // bCSourceID: byte 7 of an input terminal, byte 8 of an output terminal.
    const size_t at = subtype == USB_AUDIO_AC_INPUT_TERMINAL ? 7 : 8;
    // A terminal too short to hold the clock id is not judged here.
    if (terminal[0] <= at) {
        return "";
    }
    const uint8_t clockId = terminal[at];
    const uint8_t *clock = FindUnit(c, clockId);
    if (!clock) {
        return "terminal " + std::to_string(link) + " is clocked by unit " + std::to_string(clockId) +
               ", which does not exist";
    }
    if (clock[2] != USB_AUDIO2_AC_CLOCK_SOURCE) {
        return "terminal " + std::to_string(link) + " is clocked by unit " + std::to_string(clockId) + ", " +
               UnitName(clock[2]) + ", not a clock source";
    }
    return "";
}

inline const char *SubtypeName(uint8_t subtype)
{
    return subtype == USB_AUDIO_AS_GENERAL ? "AS_GENERAL" : subtype == USB_AUDIO_AS_FORMAT_TYPE ? "FORMAT_TYPE" : "";
}

// The rates a class 1.0 continuous range offers: those of the driver's table inside it.
inline bool ContinuousRangeOffersRate(uint32_t first, uint32_t second)
{
    // A range passes when it holds at least one table rate: 44100 to 48000 holds two, 50000 to
    // 60000 holds none.
    static const uint32_t table[] = {8000, 11025, 16000, 22050, 32000, 44100, 48000, 88200, 96000};
    const uint32_t lowest = std::min(first, second), highest = std::max(first, second);
    for (uint32_t rate : table) {
        if (rate >= lowest && rate <= highest) {
            return true;
        }
    }
    return false;
}

// What is wrong with a class 1.0 FORMAT_TYPE (its length checked); empty when nothing.
inline std::string Uac1FormatProblem(const uint8_t *d, uint16_t formatTag)
{
    // Bytes 3, 4, 5 and 7 are the format type, channel count, subframe size and rate count. Rates
    // are 3-byte little-endian values from byte 8 on.
    const uint8_t type = d[3], channels = d[4], subframe = d[5], rateCount = d[7];
    auto rate = [d](unsigned i) { return uint32_t(d[8 + 3 * i] | d[9 + 3 * i] << 8 | d[10 + 3 * i] << 16); };
    if (type != USB_AUDIO_FORMAT_TYPE_I && type != USB_AUDIO_FORMAT_TYPE_III) {
        return "format type " + std::to_string(type) + ", which this driver does not serve (it serves types I and III)";
    }
    // Type III is served only when the tag has the AC-3 bit set; the tag is printed as four hex
    // digits.
    if (type == USB_AUDIO_FORMAT_TYPE_III && !(formatTag & USB_AUDIO_FORMAT_TAG_IEC1937_AC3)) {
        char tag[8];
        snprintf(tag, sizeof(tag), "0x%04X", formatTag);
        return std::string("format type III with format tag ") + tag + ", which names no IEC 61937 stream";
    }
    if (channels == 0 || subframe == 0) {
        return channels == 0 ? "FORMAT_TYPE with 0 channels" : "FORMAT_TYPE with subframes of 0 bytes";
    }
    // A rate count of 0 means a continuous range given by the first two rates.
    if (rateCount == 0) {
        return ContinuousRangeOffersRate(rate(0), rate(1))
                   ? ""
                   : "a continuous range " + std::to_string(rate(0)) + " to " + std::to_string(rate(1)) +
                         " Hz that holds none of the rates this driver offers from a range";
    }
    for (unsigned i = 0; i < rateCount; i++) {
        // Each discrete rate must be nonzero and, times channels and subframe bytes, fit in 32
        // bits: 192000 Hz times 8 channels times 4 bytes is 6144000, which passes.
        if (rate(i) == 0 || uint64_t(rate(i)) * channels * subframe > UINT32_MAX) {
            return "a rate of " + std::to_string(rate(i)) + " Hz, which is no format";
        }
    }
    return "";
}

// The units a unit takes its audio from, by its descriptor: an output terminal's and a feature
// unit's one source, a mixer's, a selector's and (class 2.0) an extension unit's input pins.
inline std::vector<uint8_t> SourcesOf(const uint8_t *d, bool uac2)
{
    // Where the source ids begin, and the byte that counts them (0: one source).
    size_t first = 0, counter = 0;
    // Offsets follow each descriptor's layout; for example, a mixer whose byte 4 is 2 takes its
    // sources from bytes 5 and 6.
    switch (d[2]) {
    case USB_AUDIO_AC_OUTPUT_TERMINAL:
        first = 7;
        break;
    case USB_AUDIO_AC_FEATURE_UNIT:
        first = 4;
        break;
    case USB_AUDIO_AC_MIXER_UNIT:
    case USB_AUDIO_AC_SELECTOR_UNIT:
        first = 5;
        counter = 4;
        break;
    default:
        if (uac2 && d[2] == USB_AUDIO2_AC_EXTENSION_UNIT) {
            first = 7;
            counter = 6;
        }
        break;
    }
    if (first == 0) {
        return {};
    }
    // A counter byte past the descriptor's end gives no sources, and reading also stops at the
    // descriptor's length.
    const size_t count = counter == 0 ? 1 : counter < d[0] ? d[counter] : 0;
    std::vector<uint8_t> sources;
    for (size_t i = first; i < first + count && i < d[0]; i++) {
        sources.push_back(d[i]);
    }
    return sources;
}

// Whether unit `target` lies upstream of unit `start`, following every unit's sources.
inline bool ReachesUpstream(const std::vector<uint8_t> &c, uint8_t start, uint8_t target, bool uac2)
{
    // Breadth-first from the start unit. The target matches even if no descriptor has its id, and
    // the seen set stops cycles among units.
    std::vector<uint8_t> queue = {start};
    std::set<uint8_t> seen;
    while (!queue.empty()) {
        const uint8_t id = queue.front();
        queue.erase(queue.begin());
        if (id == target) {
            return true;
        }
        const uint8_t *unit = FindUnit(c, id);
        if (!unit || !seen.insert(id).second) {
            continue;
        }
        for (uint8_t source : SourcesOf(unit, uac2)) {
            queue.push_back(source);
        }
    }
    return false;
}

// What is wrong with the path of the render stream of input terminal `link`; empty when
// nothing. The path runs from each physical output terminal (one not of the USB streaming type)
// upstream to the stream's terminal, and a render stream that none reaches has no path.
inline std::string RenderPathProblem(const std::vector<uint8_t> &c, uint8_t link, bool uac2)
{
    std::vector<unsigned> streamingTerminals;   // output terminals the stream reaches, of the streaming type
    // Any output terminal that reaches the link and is not of the streaming category ends the
    // check with no problem. Output terminals shorter than 8 bytes are passed over.
    for (const uint8_t *d : ControlUnits(c)) {
        if (d[0] < 8 || d[2] != USB_AUDIO_AC_OUTPUT_TERMINAL || !ReachesUpstream(c, d[3], link, uac2)) {
            continue;
        }
        if (Uac1OutputTypeCategory(USHORT(d[4] | d[5] << 8)) != TerminalCategoryStream) {
            return "";
        }
        streamingTerminals.push_back(d[3]);
    }
    // Reaching here means no output terminal outside the streaming category reaches the link; the
    // first streaming one that does, if any, is named.
    std::string text = "no physical output terminal takes input terminal " + std::to_string(link) +
                       "'s render stream";
    if (!streamingTerminals.empty()) {
        text += " (output terminal " + std::to_string(streamingTerminals[0]) + ", which does, is of the USB streaming type)";
    }
    return text + ", and a render stream runs only to a physical output";
}

} // namespace streaming_refusal_detail

// Walks each AudioStreaming interface once, starting from the first one of the given protocol. It
// checks descriptor lengths, the terminal each interface's first AS_GENERAL links to, and each
// FORMAT_TYPE. The first problem returns a refusal naming the interface and alternate; with none,
// the refusal is returned as it was built.
AudioControlRefusal FindAudioStreamingRefusal(const std::vector<uint8_t> &c,
                                              uint8_t protocol)
{
    using namespace streaming_refusal_detail;
    AudioControlRefusal refusal;
    const bool uac2 = protocol == USB_AUDIO_PROTOCOL_2_0;
    // The line names the alternate where the problem was met, while the verdict names only the
    // interface.
    auto refuse = [&](unsigned number, unsigned alternate, const std::string &what) {
        refusal.line = "streaming interface " + std::to_string(number) + ", alternate " + std::to_string(alternate) +
                       ": " + what;
        refusal.verdict = "streaming interface " + std::to_string(number) + ": " + what;
        return refusal;
    };
    // The first AudioStreaming interface of the class's protocol; the next ones by class and
    // subclass, each number once.
    size_t at = 0;
    for (; at + 9 <= c.size() && c[at] >= 2; at += c[at]) {
        const uint8_t *d = &c[at];
        if (d[1] == USB_INTERFACE_DESCRIPTOR_TYPE && d[5] == USB_DEVICE_CLASS_AUDIO &&
            d[6] == USB_AUDIO_SUBCLASS_AUDIOSTREAMING && d[7] == protocol) {
            break;
        }
    }
    std::set<uint8_t> walked;
    // One pass per interface number: descriptors are walked across its alternates until another
    // interface number appears, or a descriptor that is neither an endpoint nor class-specific.
    while (at + 9 <= c.size()) {
        const unsigned number = c[at + 2];
        unsigned alternate = c[at + 3];
        walked.insert(uint8_t(number));
        bool created = false;
        uint8_t formatType = 0, channels = 0;
        uint16_t formatTag = 0;
        size_t next = at + c[at];
        for (; next < c.size(); next += c[next]) {
            const uint8_t *d = &c[next];
            const size_t left = c.size() - next;
            // A length below 2, or above the bytes left, stops the walk with a refusal that gives
            // the offset.
            if (d[0] < 2 || d[0] > left) {
                return refuse(number, alternate,
                              "a descriptor of " + std::to_string(d[0]) + " bytes at byte " + std::to_string(next) +
                                  (d[0] > left ? ", longer than the " + std::to_string(left) + " bytes left"
                                               : ", too short to be walked"));
            }
            if (d[1] == USB_INTERFACE_DESCRIPTOR_TYPE) {
                if (d[0] < 9) {
                    return refuse(number, alternate,
                                  "an interface descriptor of " + std::to_string(d[0]) + " bytes, shorter than its fields (9)");
                }
                if (d[2] != number) {
                    break;
                }
                alternate = d[3];
            } else if (d[1] == USB_AUDIO_CS_INTERFACE && d[0] >= 3) {
                const ULONG minimum = uac2 ? Uac2StreamingDescriptorMinimumLength(d)
                                           : Uac1StreamingDescriptorMinimumLength(d);
                const std::string name = SubtypeName(d[2]);
                if (minimum != 0 && d[0] < minimum) {
                    return refuse(number, alternate,
                                  name + " of " + std::to_string(d[0]) + " bytes, shorter than its fields (" +
                                      std::to_string(minimum) + ")");
                }
                // The format fields are kept from the most recent AS_GENERAL, so a later
                // alternate's FORMAT_TYPE is judged against its own header.
                if (d[2] == USB_AUDIO_AS_GENERAL) {
                    if (uac2) {
                        formatType = d[5];
                        channels = d[10];
                    } else {
                        formatTag = uint16_t(d[5] | d[6] << 8);
                    }
                    // Only the first AS_GENERAL of the interface has its terminal checked, and a
                    // render stream (one linked to an input terminal) also has its path checked.
                    // The terminal pointer is non-null whenever problem is empty, because
                    // TerminalProblem reports a missing unit.
                    if (!created) {
                        std::string problem = TerminalProblem(c, d[3], uac2);
                        const uint8_t *terminal = FindUnit(c, d[3]);
                        if (problem.empty() && terminal[2] == USB_AUDIO_AC_INPUT_TERMINAL) {
                            problem = RenderPathProblem(c, d[3], uac2);
                        }
                        if (!problem.empty()) {
                            return refuse(number, alternate, "AS_GENERAL: " + problem);
                        }
                        created = true;
                    }
                } else if (d[2] == USB_AUDIO_AS_FORMAT_TYPE) {
                    if (!created) {
                        return refuse(number, alternate, "FORMAT_TYPE before the interface's first AS_GENERAL");
                    }
                    // A class 1.0 FORMAT_TYPE is judged on its own plus the format tag. A class
                    // 2.0 one is judged by the format type and channel count of its AS_GENERAL and
                    // by its byte 4, the subslot size.
                    if (!uac2) {
                        std::string problem = Uac1FormatProblem(d, formatTag);
                        if (!problem.empty()) {
                            return refuse(number, alternate, problem);
                        }
                        continue;
                    }
                    if (formatType != USB_AUDIO_FORMAT_TYPE_I && formatType != USB_AUDIO_FORMAT_TYPE_III) {
                        return refuse(number, alternate,
                                      "format type " + std::to_string(formatType) +
                                          ", which this driver does not serve (it serves types I and III)");
                    }
                    if (channels == 0) {
                        return refuse(number, alternate, "AS_GENERAL with 0 channels");
                    }
                    if (d[4] == 0) {
                        return refuse(number, alternate, "FORMAT_TYPE with subslots of 0 bytes");
                    }
                }
            } else if (d[1] != USB_ENDPOINT_DESCRIPTOR_TYPE && d[1] != USB_AUDIO_CS_ENDPOINT &&
                       d[1] != USB_AUDIO_CS_INTERFACE) {
                break;
            }
        }
        // The next interface not walked yet.
        at = c.size();
        // The search starts where the walk stopped and takes the first AudioStreaming interface
        // not walked yet, of any protocol. If none is found, at stays at the end and the loop
        // ends.
        for (size_t p = next; p + 9 <= c.size() && c[p] >= 2; p += c[p]) {
            const uint8_t *d = &c[p];
            if (d[1] == USB_INTERFACE_DESCRIPTOR_TYPE && d[5] == USB_DEVICE_CLASS_AUDIO &&
                d[6] == USB_AUDIO_SUBCLASS_AUDIOSTREAMING && !walked.count(d[2])) {
                at = p;
                break;
            }
        }
    }
    return refusal;
}

} // namespace usbaudio_sim
