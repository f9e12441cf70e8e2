//
// What the family-A rewrite's tests know of a descriptor: the chip's bytes, the switches as
// digits, the rewrite run on an exact-size copy, and the consistency a rewritten descriptor must
// have for the parsers.
//
#pragma once

#include "sim/usb/Fixtures.h"

#include "config/BuildConfig.h"
#include "usb/function/FamilyADescriptorRebuild.h"

#include <usbaudio.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace family_a_test {

using usbsim::Bytes;

// The switches in the order of BuildConfig::FamilyASwitch, one digit each.
inline std::vector<UCHAR> Switches(const std::string &digits)
{
    std::vector<UCHAR> switches;
    for (char c : digits) {
        switches.push_back(UCHAR(c - '0'));
    }
    switches.resize(BuildConfig::FamilyASwitchCount);
    return switches;
}

inline std::vector<UCHAR> SwitchesOfBits(unsigned bits)
{
    std::vector<UCHAR> switches(BuildConfig::FamilyASwitchCount);
    for (unsigned i = 0; i < switches.size(); i++) {
        switches[i] = UCHAR((bits >> i) & 1);
    }
    return switches;
}

// Defaults of the switches: the stereo-mix recording off, headphone and S/PDIF output offered.
inline const std::string kDefaultSwitches = "00000001110000";

inline uint16_t Word(const Bytes &d, size_t at) { return uint16_t(d[at] | d[at + 1] << 8); }

// The bytes a device object holds of a configuration: cut to wTotalLength, which is then the
// number of bytes held.
inline Bytes HeldBytes(Bytes configuration)
{
    if (configuration.size() >= 4) {
        size_t total = std::min<size_t>(Word(configuration, 2), configuration.size());
        configuration.resize(total);
        configuration[2] = uint8_t(total);
        configuration[3] = uint8_t(total >> 8);
    }
    return configuration;
}

struct Rewrite {
    NTSTATUS status = STATUS_SUCCESS;
    Bytes bytes;                        // the buffer afterwards, all of it
    std::vector<UCHAR> switches;        // with the implied ones
    FAMILY_A_REBUILD outcome = {};
};

// The rewrite on an exact-size copy of Held (a buffer the sanitizer guards at its end).
inline Rewrite RunRewrite(const Bytes &held, std::vector<UCHAR> switches)
{
    Rewrite r;
    r.bytes = held;
    r.switches = std::move(switches);
    r.status = RebuildFamilyADescriptor(reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(r.bytes.data()),
                                        r.switches.data(), &r.outcome);
    return r;
}

//
// The faults of a rewritten descriptor that the parsers would meet, as text (empty: none): it
// walks by bLength exactly to its wTotalLength within the bytes held; the AudioControl header's
// wTotalLength is the AudioControl bytes; every source of an emitted unit or terminal and every
// streaming interface's terminal link names an emitted terminal or unit.
//
inline std::string ConsistencyFault(const Bytes &d, size_t held)
{
    if (d.size() < 9 || held > d.size()) {
        return "no configuration descriptor";
    }
    size_t total = Word(d, 2);
    if (total > held) {
        return "wTotalLength " + std::to_string(total) + " beyond the " + std::to_string(held) + " bytes held";
    }
    std::set<unsigned> ids, terminals;
    std::vector<std::pair<size_t, unsigned>> sources, links;
    size_t at = 0, controlStart = 0, controlBytes = 0, headerTotal = 0;
    bool inControl = false;
    while (at < total) {
        size_t length = d[at];
        if (length < 2 || length > total - at) {
            return "the walk stops at " + std::to_string(at);
        }
        uint8_t type = d[at + 1], subtype = length > 2 ? d[at + 2] : 0;
        if (type == USB_INTERFACE_DESCRIPTOR_TYPE && length >= 9) {
            inControl = d[at + 5] == 1 && d[at + 6] == 1;
        } else if (type == USB_AUDIO_CS_INTERFACE && inControl && length >= 4) {
            if (subtype == USB_AUDIO_AC_HEADER && length >= 7) {
                controlStart = at;
                headerTotal = Word(d, at + 5);
            }
            controlBytes = at + length - controlStart;
            unsigned id = d[at + 3];
            switch (subtype) {
            case USB_AUDIO_AC_INPUT_TERMINAL:
                ids.insert(id);
                terminals.insert(id);
                break;
            case USB_AUDIO_AC_OUTPUT_TERMINAL:
                ids.insert(id);
                terminals.insert(id);
                if (length >= 8) {
                    sources.push_back({at, d[at + 7]});
                }
                break;
            case USB_AUDIO_AC_MIXER_UNIT:
            case USB_AUDIO_AC_SELECTOR_UNIT:
                ids.insert(id);
                for (size_t pin = 0; length >= 5 && pin < d[at + 4] && 5 + pin < length; pin++) {
                    sources.push_back({at, d[at + 5 + pin]});
                }
                break;
            case USB_AUDIO_AC_FEATURE_UNIT:
                ids.insert(id);
                if (length >= 5) {
                    sources.push_back({at, d[at + 4]});
                }
                break;
            default:
                break;
            }
        } else if (type == USB_AUDIO_CS_INTERFACE && !inControl && subtype == USB_AUDIO_AS_GENERAL && length >= 4) {
            links.push_back({at, d[at + 3]});
        }
        at += length;
    }
    if (headerTotal != controlBytes) {
        return "header wTotalLength " + std::to_string(headerTotal) + ", AudioControl bytes " +
               std::to_string(controlBytes);
    }
    for (const auto &[where, source] : sources) {
        if (!ids.count(source)) {
            return "the descriptor at " + std::to_string(where) + " names source " + std::to_string(source) +
                   ", which is not emitted";
        }
    }
    for (const auto &[where, link] : links) {
        if (!terminals.count(link)) {
            return "the AS_GENERAL at " + std::to_string(where) + " links terminal " + std::to_string(link) +
                   ", which is not emitted";
        }
    }
    return "";
}

// The alternate settings of interface Number that a descriptor offers (0 left out).
inline std::vector<unsigned> Alternates(const Bytes &d, unsigned number)
{
    std::vector<unsigned> alternates;
    size_t total = Word(d, 2);
    for (size_t at = 0; at + 9 <= total && d[at] >= 2; at += d[at]) {
        if (d[at + 1] == USB_INTERFACE_DESCRIPTOR_TYPE && d[at + 2] == number && d[at + 3] != 0) {
            alternates.push_back(d[at + 3]);
        }
    }
    return alternates;
}

} // namespace family_a_test
