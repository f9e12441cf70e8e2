//
// AudioControlRefusal.cpp: why the AudioControl parse of a class 1.0 or 2.0 function refuses a
// device, in plain words.
//
#include "tools/AudioControlRefusal.h"

#include "model/ClockEntity.h"
#include "model/TerminalEntity.h"
#include "usb/function/Uac2AudioFunction.h"
#include "usb/units/Uac1FeatureUnit.h"
#include "usb/units/Uac2FeatureUnit.h"
#include "usb/units/UacUnit.h"

#include "sim/usb/SimUacDevice.h"

#include <host/UsbDeviceModel.h>

#include <usbaudio.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

namespace usbaudio_sim {

namespace refusal_detail {

inline std::string Hex2(unsigned value)
{
    char text[8];
    // Writes the value as 0x followed by at least two uppercase hex digits; for example, 36 gives
    // "0x24".
    snprintf(text, sizeof(text), "0x%02X", value);
    return text;
}

// The subtypes the parser does not serve, by name, and why.
inline void Unserved(bool uac2, uint8_t subtype, std::string *name, std::string *words)
{
    // Class 1.0 has no effect unit, clock entities or sample-rate converter, so only its
    // processing and extension subtypes get a name.
    if (!uac2) {
        // Class 1.0 numbers its processing and extension units one below class 2.0.
        if (subtype == USB_AUDIO_AC_PROCESSING_UNIT) {
            *name = "PROCESSING_UNIT";
            *words = "a processing unit";
        } else if (subtype == USB_AUDIO_AC_EXTENSION_UNIT) {
            *name = "EXTENSION_UNIT";
            *words = "an extension unit";
        } else {
            *name = "an unassigned subtype";
            *words = "a descriptor of an unassigned subtype";
        }
        return;
    }
    // Only the class 2.0 subtypes the parser does not serve are named; any other subtype falls to
    // the default wording.
    switch (subtype) {
    case USB_AUDIO2_AC_EFFECT_UNIT:
        *name = "EFFECT_UNIT";
        *words = "an effect unit";
        break;
    case USB_AUDIO2_AC_PROCESSING_UNIT:
        *name = "PROCESSING_UNIT";
        *words = "a processing unit";
        break;
    case USB_AUDIO2_AC_CLOCK_SELECTOR:
        *name = "CLOCK_SELECTOR";
        *words = "a clock selector";
        break;
    case USB_AUDIO2_AC_CLOCK_MULTIPLIER:
        *name = "CLOCK_MULTIPLIER";
        *words = "a clock multiplier";
        break;
    case USB_AUDIO2_AC_SAMPLE_RATE_CONVERTER:
        *name = "SAMPLE_RATE_CONVERTER";
        *words = "a sample-rate converter";
        break;
    default:
        *name = "an unassigned subtype";
        *words = "a descriptor of an unassigned subtype";
        break;
    }
}

// The owner a unit object keeps while it is only asked about its descriptor: it answers nothing.
struct NoOwner : public IUnknown {
    // Every interface request fails with a null object. The owner lives on the caller's stack, so
    // AddRef and Release do no counting.
    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID, PVOID *object) override
    {
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 1; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
};

// The subtypes a class 1.0 parser serves (the generic function's and the families' tables
// alike): terminals, mixer, selector and feature units.
inline bool Uac1ServesSubtype(uint8_t subtype)
{
    // The header is listed too, so the walk in FindAudioControlRefusal never refuses it.
    return subtype == USB_AUDIO_AC_HEADER || subtype == USB_AUDIO_AC_INPUT_TERMINAL ||
           subtype == USB_AUDIO_AC_OUTPUT_TERMINAL || subtype == USB_AUDIO_AC_MIXER_UNIT ||
           subtype == USB_AUDIO_AC_SELECTOR_UNIT || subtype == USB_AUDIO_AC_FEATURE_UNIT;
}

// Whether a class 2.0 feature unit given the descriptor finds a mute control in it.
inline bool DeclaresMute(const uint8_t *descriptor)
{
    // The owner is declared before the unit and outlives it, because the unit is released before
    // DeclaresMute returns.
    NoOwner owner;
    auto *unit = new (NonPagedPoolNx, POOL_TAG('T', 'o', 'o', 'l')) CUac2FeatureUnit(nullptr, 0);
    if (!unit) {
        // If the unit cannot be allocated, the answer is that mute is declared, so an allocation
        // failure in the tool never becomes a refusal of the device.
        return true;
    }
    unit->AddRef();
    // Mute counts only if the unit accepts the descriptor and then reports a mute control from it.
    bool mute = NT_SUCCESS(unit->SetDescriptor(PVOID(descriptor), &owner)) &&
                Uac2HasControl(unit, UAC_CONTROL_MUTE);
    unit->Release();
    return mute;
}

// What the device's sampling-frequency RANGE gives, judged as a clock node keeps rates; empty
// when the clock is served.
inline std::string ClockProblem(usbsim::SimUacDevice &device, uint8_t id)
{
    const usbsim::ClockCell &clock = device.Clock(id);
    std::vector<std::array<uint32_t, 3>> subranges;
    if (clock.rangeReply) {
        const usbsim::Bytes &b = *clock.rangeReply;
        // A RANGE reply is a two-byte subrange count followed by 12-byte subranges of minimum,
        // maximum and resolution, each 4 bytes little-endian. Whole 12-byte blocks are read and
        // the count field is skipped, so a 14-byte reply gives one subrange.
        for (size_t at = 2; at + 12 <= b.size(); at += 12) {
            std::array<uint32_t, 3> r{};
            for (int i = 0; i < 3; i++) {
                r[i] = b[at + 4 * i] | b[at + 4 * i + 1] << 8 | b[at + 4 * i + 2] << 16 | uint32_t(b[at + 4 * i + 3]) << 24;
            }
            subranges.push_back(r);
        }
    } else {
        // Without a RANGE reply, each rate the clock holds counts as a single-rate subrange {rate,
        // rate, 0}.
        for (uint32_t rate : clock.rates) {
            subranges.push_back({rate, rate, 0});
        }
    }
    const std::string who = "clock source " + std::to_string(id);
    // The checks run in this order (no rate, too many rates, a continuous subrange), and the first
    // one that fails gives the reason.
    if (subranges.empty()) {
        return who + " reports no sampling rate";
    }
    if (subranges.size() > CLOCK_MAX_RATES) {
        return who + " reports " + std::to_string(subranges.size()) + " rates, more than the " +
               std::to_string(CLOCK_MAX_RATES) + " a clock keeps";
    }
    for (const auto &r : subranges) {
        // A subrange is one discrete rate only if its minimum equals its maximum and its
        // resolution is 0; for example, {44100, 48000, 0} is reported as continuous.
        if (r[0] != r[1] || r[2] != 0) {
            return who + " reports a continuous range " + std::to_string(r[0]) + " to " + std::to_string(r[1]) + " Hz";
        }
    }
    return "";
}

// The class requests the start sent to entity `id` of AudioControl interface `interfaceNumber`,
// with the device's answers, in the order they were sent.
inline std::vector<usbsim::RequestRecord> RequestsTo(const usbsim::SimUacDevice &device, unsigned interfaceNumber,
                                                     unsigned id)
{
    std::vector<usbsim::RequestRecord> requests;
    for (const usbsim::RequestRecord &r : device.Log()) {
        // Type 1 with recipient 1 is a class request to an interface; the low byte of wIndex is
        // the interface number and the high byte is the entity id.
        if (r.setup.Type() == 1 && r.setup.Recipient() == 1 && (r.setup.wIndex & 0xFF) == interfaceNumber &&
            (r.setup.wIndex >> 8) == id) {
            requests.push_back(r);
        }
    }
    return requests;
}

// How the device refused a request, in a few words; empty when it answered.
inline std::string Refused(const usbsim::RequestRecord &r)
{
    switch (r.reply.outcome) {
    case host::usb::ControlOutcome::Ack: return "";
    case host::usb::ControlOutcome::Stall: return "stalled";
    // Any outcome other than Ack or Stall is described as no answer.
    default: return "did not answer";
    }
}

inline std::string ClassControlName(unsigned selector)
{
    switch (selector) {
    case UAC_CONTROL_VOLUME: return "volume";
    case UAC_CONTROL_BASS: return "bass";
    case UAC_CONTROL_MID: return "mid";
    case UAC_CONTROL_TREBLE: return "treble";
    case UAC_CONTROL_GAIN_PAD: return "gain pad";
    // Selectors without a name are shown in hex; for example, 0x0B gives "control 0x0B".
    default: return "control " + Hex2(selector);
    }
}

// A class 2.0 feature unit's level controls as the device answered their RANGE requests: a level
// node takes a range of exactly one subrange, and the first class control whose node cannot be
// bound ends the unit's build. Empty when every range was taken.
inline std::string LevelRangeProblem(const usbsim::SimUacDevice &device, unsigned interfaceNumber, unsigned id)
{
    const std::string who = "feature unit " + std::to_string(id);
    for (const usbsim::RequestRecord &r : RequestsTo(device, interfaceNumber, id)) {
        const unsigned selector = r.setup.wValue >> 8;
        // Only RANGE requests read from the device (IN) for class control selectors, below the
        // vendor range, are judged.
        if (r.setup.bRequest != USB_AUDIO2_REQUEST_RANGE || !r.setup.IsIn() || selector >= UAC_CONTROL_VENDOR) {
            continue;
        }
        const std::string control = ClassControlName(selector);
        // The first refused RANGE in log order ends the check, because one unbound control stops
        // the unit's build.
        if (std::string how = Refused(r); !how.empty()) {
            return "the device " + how + " the RANGE request of " + who + "'s " + control +
                   " control, and a level control is built only with its range";
        }
        // Replies shorter than the two-byte count are not judged.
        if (r.reply.data.size() >= 2) {
            const unsigned subranges = r.reply.data[0] | r.reply.data[1] << 8;
            // For example, a reply starting 02 00 gives 2 subranges and is refused.
            if (subranges != 1) {
                return who + " reports " + std::to_string(subranges) + " subranges in its " + control +
                       " RANGE, and a level control takes exactly one";
            }
        }
    }
    return "";
}

// A class 2.0 terminal's jack list and (output terminal) selectable types as the device answered
// them: a terminal with jacks is built only with the jack list of each type, and an output
// terminal serves at most TERMINAL_MAX_CATEGORIES types. Empty when the terminal was served.
inline std::string TerminalRequestProblem(const usbsim::SimUacDevice &device, unsigned interfaceNumber, unsigned id,
                                          bool output)
{
    const std::string who = (output ? "output terminal " : "input terminal ") + std::to_string(id);
    for (const usbsim::RequestRecord &r : RequestsTo(device, interfaceNumber, id)) {
        if (!r.setup.IsIn()) {
            continue;
        }
        // This is the request the message calls the jack list; any refusal of it is a problem,
        // whatever the terminal's direction.
        if (r.setup.bRequest == USB_AUDIO2_REQUEST_CUR && r.setup.wValue == 0x02FF) {
            if (std::string how = Refused(r); !how.empty()) {
                return "the device " + how + " the jack-list request of " + who +
                       " (CUR of its connector control), and a terminal with jacks is built only with its jack list";
            }
        } else if (output && r.setup.bRequest == USB_AUDIO2_REQUEST_RANGE && r.setup.wValue == 0x0800 &&
                   Refused(r).empty() && r.reply.data.size() >= 2) {
            const unsigned types = r.reply.data[0] | r.reply.data[1] << 8;
            if (types > TERMINAL_MAX_CATEGORIES) {
                return who + " lists " + std::to_string(types) + " selectable terminal types, more than the " +
                       std::to_string(TERMINAL_MAX_CATEGORIES) + " an output terminal serves";
            }
        }
    }
    return "";
}

} // namespace refusal_detail

AudioControlRefusal FindAudioControlRefusal(const std::vector<uint8_t> &configuration,
                                            usbsim::SimUacDevice &device,
                                            uint8_t protocol)
{
    using namespace refusal_detail;
    // An empty line in the result means no refusal was found.
    AudioControlRefusal refusal;
    // Any protocol other than class 2.0 is judged by the class 1.0 rules.
    const bool uac2 = protocol == USB_AUDIO_PROTOCOL_2_0;
    size_t at = 0;
    // The scan stops at a length below 2, which would not advance the walk, or when fewer than 9
    // bytes are left for an interface descriptor.
    for (; at + 9 <= configuration.size() && configuration[at] >= 2; at += configuration[at]) {
        const uint8_t *d = &configuration[at];
        // Bytes 5, 6 and 7 of an interface descriptor are its class, subclass and protocol;
        // subclass 1 is AudioControl.
        if (d[1] == USB_INTERFACE_DESCRIPTOR_TYPE && d[5] == USB_DEVICE_CLASS_AUDIO && d[6] == 1 && d[7] == protocol) {
            break;
        }
    }
    // If the configuration has no AudioControl interface of this class, the result is the empty
    // refusal.
    if (at + 9 > configuration.size()) {
        return refusal;
    }
    const unsigned interfaceNumber = configuration[at + 2];
    const std::string where = "AudioControl interface " + std::to_string(interfaceNumber);
    // The class-specific descriptors start right after the 9-byte interface descriptor.
    for (at += 9; at < configuration.size();) {
        const uint8_t *d = &configuration[at];
        size_t left = configuration.size() - at;
        // A length below 2 would not advance, and one past the end would read beyond the buffer. A
        // class-specific descriptor also needs a third byte for its subtype.
        if (d[0] < 2 || d[0] > left || (d[1] == USB_AUDIO_CS_INTERFACE && d[0] < 3)) {
            refusal.line = where + ": a descriptor of " + std::to_string(d[0]) + " bytes at byte " + std::to_string(at) +
                           (d[0] > left ? ", longer than the " + std::to_string(left) + " bytes left" : ", too short to be walked");
            refusal.verdict = "the AudioControl interface has a descriptor of a length that cannot be walked";
            return refusal;
        }
        if (d[1] != USB_AUDIO_CS_INTERFACE) {
            // The first descriptor that is not class-specific ends the AudioControl section.
            break;
        }
        const uint8_t subtype = d[2];
        // Descriptors of 3 bytes or fewer have no id byte, and 0 stands in for it.
        const unsigned id = d[0] > 3 ? d[3] : 0;
        // The check on served subtypes comes first. A clock selector gets its own explanation,
        // because class 2.0 terminals are served only when a clock source drives them directly.
        if (!(uac2 ? Uac2AudioControlServesSubtype(subtype) : Uac1ServesSubtype(subtype))) {
            std::string name, words;
            Unserved(uac2, subtype, &name, &words);
            refusal.line = "refused at unit " + std::to_string(id) + ", " + name + " (subtype " + Hex2(subtype) + "): " +
                           (uac2 && subtype == USB_AUDIO2_AC_CLOCK_SELECTOR
                                ? "this driver serves class 2.0 functions whose terminals are clocked by a clock "
                                  "source directly"
                                : "this driver serves no such unit");
            refusal.verdict = "the AudioControl interface has " + words + " (unit " + std::to_string(id) +
                              "), which this driver does not serve";
            return refusal;
        }
        // The header is exempt from the length check and the request checks.
        if (subtype != USB_AUDIO_AC_HEADER) {
            ULONG minimum = UacDescriptorMinimumLength(uac2 ? UAC_VERSION_2 : UAC_VERSION_1, d);
            if (d[0] < minimum) {
                refusal.line = "refused at unit " + std::to_string(id) + " (subtype " + Hex2(subtype) + "): " +
                               std::to_string(d[0]) + " bytes, shorter than its fields (" + std::to_string(minimum) + ")";
                refusal.verdict = "unit " + std::to_string(id) + " has a descriptor shorter than its fields";
                return refusal;
            }
            // The feature-unit subtype has the same value in both classes. Class 2.0 asks a real
            // feature-unit object about mute; class 1.0 asks the class 1.0 rule.
            if (subtype == USB_AUDIO_AC_FEATURE_UNIT &&
                !(uac2 ? DeclaresMute(d) : Uac1FeatureDeclaresControl(d, UAC_CONTROL_MUTE) != FALSE)) {
                refusal.line = "refused at feature unit " + std::to_string(id) + ": it declares no mute control";
                refusal.verdict = "feature unit " + std::to_string(id) + " declares no mute control";
                return refusal;
            }
            std::string problem;
            std::string unit;
            // These checks judge what the device answered during the start, so they apply to class
            // 2.0 only; the terminal subtypes share their class 1.0 constants.
            if (uac2 && subtype == USB_AUDIO2_AC_CLOCK_SOURCE) {
                problem = ClockProblem(device, uint8_t(id));
                unit = "clock source ";
            } else if (uac2 && subtype == USB_AUDIO_AC_FEATURE_UNIT) {
                problem = LevelRangeProblem(device, interfaceNumber, id);
                unit = "feature unit ";
            } else if (uac2 && (subtype == USB_AUDIO_AC_INPUT_TERMINAL || subtype == USB_AUDIO_AC_OUTPUT_TERMINAL)) {
                problem = TerminalRequestProblem(device, interfaceNumber, id, subtype == USB_AUDIO_AC_OUTPUT_TERMINAL);
                unit = subtype == USB_AUDIO_AC_OUTPUT_TERMINAL ? "output terminal " : "input terminal ";
            }
            if (!problem.empty()) {
                refusal.line = "refused at " + unit + std::to_string(id) + ": " + problem;
                // The problem sentence is used as the verdict as it stands.
                refusal.verdict = problem;
                return refusal;
            }
        }
        // The length was already checked to fit in the bytes left, so this step stays inside the
        // configuration.
        at += d[0];
    }
    // Reaching the end of the section without a refusal leaves the line empty.
    return refusal;
}

} // namespace usbaudio_sim
