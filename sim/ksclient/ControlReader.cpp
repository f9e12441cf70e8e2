//
// ControlReader: a topology filter's controls and jacks as the audio engine reads them.
//
#include "sim/ksclient/ControlReader.h"

#include <cstdio>
#include <cstring>
#include <sstream>

namespace sim::ks {

namespace {

// Pairs a node type with the KSPROPSETID_Audio property read from nodes of that type and the label
// FormatControls prints for it.
struct NodeControl {
    const GUID *type;
    ULONG id;
    const char *kind;
};

// The Audio property each node type carries; a tone node carries one of three.
const NodeControl kNodeProperties[] = {
    {&KSNODETYPE_VOLUME, KSPROPERTY_AUDIO_VOLUMELEVEL, "volume"},
    {&KSNODETYPE_MUTE, KSPROPERTY_AUDIO_MUTE, "mute"},
    {&KSNODETYPE_AGC, KSPROPERTY_AUDIO_AGC, "agc"},
    {&KSNODETYPE_LOUDNESS, KSPROPERTY_AUDIO_LOUDNESS, "loudness"},
    {&KSNODETYPE_TONE, KSPROPERTY_AUDIO_BASS, "bass"},
    {&KSNODETYPE_TONE, KSPROPERTY_AUDIO_MID, "mid"},
    {&KSNODETYPE_TONE, KSPROPERTY_AUDIO_TREBLE, "treble"},
    {&KSNODETYPE_MUX, KSPROPERTY_AUDIO_MUX_SOURCE, "selector"},
    {&KSNODETYPE_DEV_SPECIFIC, KSPROPERTY_AUDIO_DEV_SPECIFIC, "device-specific"},
};

// Reads only bytes the driver reported as returned (answer.bytes), not the whole output buffer, so
// a short or failed answer yields 0 instead of stale buffer content.
ULONG UlongAt(const Answer &answer, size_t offset)
{
    ULONG value = 0;
    if (answer.bytes >= offset + sizeof(value)) {
        memcpy(&value, answer.value.data() + offset, sizeof(value));
    }
    return value;
}

// Basic support in two steps; the description and its first member.
void ReadSupport(Client &client, HANDLE filter, ControlView *control)
{
    // BasicSupport first reads the fixed description, then rereads at the full DescriptionSize, so
    // the members header and first member below can be present.
    Answer support = client.BasicSupport(
        filter, NodeProperty(KSPROPSETID_Audio, control->id, KSPROPERTY_TYPE_BASICSUPPORT, control->node));
    control->supportStatus = support.status;
    // Without a full description, type, channels and range keep their zero defaults, and
    // FormatControls prints the failing status instead.
    if (support.status != STATUS_SUCCESS || support.bytes < sizeof(KSPROPERTY_DESCRIPTION)) {
        return;
    }
    control->type = UlongAt(support, offsetof(KSPROPERTY_DESCRIPTION, PropTypeSet) + offsetof(KSIDENTIFIER, Id));
    // The members header follows the description, and the first member follows the header: with a
    // 40-byte description and a 16-byte header, the first member starts at byte 56.
    const size_t members = sizeof(KSPROPERTY_DESCRIPTION);
    const size_t first = members + sizeof(KSPROPERTY_MEMBERSHEADER);
    ULONG membersFlags = UlongAt(support, members);
    // Only an exact MembersFlags value is recognised. A stepped member is SteppingDelta, a
    // reserved ULONG, then the signed bounds, so the minimum is at first + 8 and the maximum at
    // first + 12.
    if (membersFlags == KSPROPERTY_MEMBER_STEPPEDRANGES && support.bytes >= first + sizeof(KSPROPERTY_STEPPING_LONG)) {
        // For stepped ranges, MembersCount is taken as the channel count. The plain-ranges branch
        // leaves channels and step at 0.
        control->channels = UlongAt(support, members + offsetof(KSPROPERTY_MEMBERSHEADER, MembersCount));
        control->step = UlongAt(support, first);
        control->minimum = LONG(UlongAt(support, first + 8));
        control->maximum = LONG(UlongAt(support, first + 12));
    } else if (membersFlags == KSPROPERTY_MEMBER_RANGES && support.bytes >= first + sizeof(KSPROPERTY_BOUNDS_LONG)) {
        // A KSPROPERTY_BOUNDS_LONG holds the minimum, then the maximum, four bytes apart.
        control->minimum = LONG(UlongAt(support, first));
        control->maximum = LONG(UlongAt(support, first + 4));
    }
}

// Two decimals, or four for a value that two would show as 0 (a step of 1/256 dB).
std::string Decibels(LONG value)
{
    char text[32];
    // Levels are 1/65536 dB: 256 is 0.00390625 dB, which prints as "0.0039 dB" rather than "0.00
    // dB". An exact 0 still prints with two decimals.
    double decibels = double(value) / 65536.0;
    std::snprintf(text, sizeof(text), value != 0 && decibels > -0.005 && decibels < 0.005 ? "%.4f dB" : "%.2f dB",
                  decibels);
    return text;
}

std::string StatusHex(NTSTATUS status)
{
    char text[16];
    // The status's bits are printed as eight upper-case hex digits, for example 0xC0000225 for
    // STATUS_NOT_FOUND.
    std::snprintf(text, sizeof(text), "0x%08X", unsigned(status));
    return text;
}

} // namespace

Bytes ChannelProperty(ULONG id, ULONG flags, ULONG node, ULONG channel)
{
    Bytes request = NodeProperty(KSPROPSETID_Audio, id, flags, node);
    // A KSP_NODE followed by a channel and a zero ULONG, so the request is sizeof(KSP_NODE) + 8
    // bytes.
    const ULONG instance[2] = {channel, 0};
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(instance);
    request.insert(request.end(), bytes, bytes + sizeof(instance));
    return request;
}

void ReadControls(Client &client, HANDLE filter, const TopologyView &view, std::vector<ControlView> *controls,
                  std::vector<JackView> *jacks)
{
    // Both outputs are emptied first, so a second call replaces rather than appends.
    controls->clear();
    jacks->clear();
    for (ULONG node = 0; node < view.nodes.size(); node++) {
        // Each node is checked against every table entry, so a tone node can produce up to three
        // controls, one per tone it serves.
        for (const NodeControl &property : kNodeProperties) {
            if (!IsEqualGUID(*property.type, view.nodes[node].type)) {
                continue;
            }
            ControlView control;
            control.node = node;
            control.kind = property.kind;
            control.id = property.id;
            // The mux source gets no basic support request, so its supportStatus stays
            // STATUS_UNSUCCESSFUL, which FormatControls deliberately ignores for it.
            if (property.id != KSPROPERTY_AUDIO_MUX_SOURCE) {
                ReadSupport(client, filter, &control);
                // A tone node is one of the three tones: the others are not served, or refused.
                if (control.supportStatus == STATUS_NOT_FOUND ||
                    (IsEqualGUID(*property.type, KSNODETYPE_TONE) && control.supportStatus == STATUS_INVALID_PARAMETER)) {
                    continue;
                }
            }
            // When no stepped description gave a channel count (ranges, mux or failed support),
            // one value is read, for channel 0.
            ULONG channels = control.channels ? control.channels : 1;
            control.valueStatus = STATUS_SUCCESS;
            // Reading stops at the first failing channel. `values` then holds only the successful
            // ones and can be shorter than `channels`.
            for (ULONG channel = 0; channel < channels && NT_SUCCESS(control.valueStatus); channel++) {
                Answer value = client.Get(filter, ChannelProperty(property.id, KSPROPERTY_TYPE_GET, node, channel),
                                          sizeof(LONG));
                control.valueStatus = value.status;
                if (NT_SUCCESS(value.status)) {
                    control.values.push_back(LONG(UlongAt(value, 0)));
                }
            }
            // The control is listed even when its values failed; valueStatus carries the failure.
            controls->push_back(control);
        }
    }
    // Every pin gets an entry, even when the jack property fails. FormatControls skips entries
    // with no jacks.
    for (ULONG pin = 0; pin < view.pins.size(); pin++) {
        JackView entry;
        entry.pin = pin;
        Answer answer =
            client.GetSized(filter, PinProperty(KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION, KSPROPERTY_TYPE_GET, pin));
        entry.status = answer.status;
        // The KSMULTIPLE_ITEM is Size then Count, so Count sits at byte 4; it is 0 if the answer
        // is shorter.
        ULONG count = UlongAt(answer, 4);
        // Dividing the bytes after the header, rather than multiplying count by the size, keeps a
        // huge driver-supplied count from overflowing. The copy happens only when all count
        // descriptions fit.
        if (NT_SUCCESS(answer.status) && answer.bytes >= sizeof(KSMULTIPLE_ITEM) &&
            (answer.bytes - sizeof(KSMULTIPLE_ITEM)) / sizeof(KSJACK_DESCRIPTION) >= count) {
            entry.jacks.resize(count);
            memcpy(entry.jacks.data(), answer.value.data() + sizeof(KSMULTIPLE_ITEM),
                   count * sizeof(KSJACK_DESCRIPTION));
        }
        jacks->push_back(entry);
    }
}

std::string FormatControls(const std::vector<ControlView> &controls, const std::vector<JackView> &jacks,
                           const std::string &indent)
{
    std::ostringstream out;
    for (const ControlView &c : controls) {
        out << indent << "node " << c.node << " " << c.kind;
        // A failed support status is printed for every control except the mux, which never asked
        // for support.
        if (c.id != KSPROPERTY_AUDIO_MUX_SOURCE && c.supportStatus != STATUS_SUCCESS) {
            out << ": basic support " << StatusHex(c.supportStatus);
        } else if (c.type == VT_I4 && c.channels) {
            out << ": " << c.channels << " channels, " << Decibels(c.minimum) << " to " << Decibels(c.maximum)
                << " step " << Decibels(LONG(c.step));
        } else if (c.type == VT_BOOL && c.channels) {
            out << ": " << c.channels << " channels, on/off";
        } else if (c.type == VT_UI4) {
            out << ": " << ULONG(c.minimum) << " to " << ULONG(c.maximum);
        }
        // The current values always follow, preceded by the value status when reading them failed.
        out << "; now";
        if (!NT_SUCCESS(c.valueStatus)) {
            out << " " << StatusHex(c.valueStatus);
        }
        for (size_t i = 0; i < c.values.size(); i++) {
            out << (i ? ", " : " ");
            // The value formatting mirrors the range line above, so dB is used only for a stepped
            // VT_I4 control.
            if (c.type == VT_I4 && c.channels) {
                out << Decibels(c.values[i]);
            } else if (c.type == VT_BOOL) {
                out << (c.values[i] ? "on" : "off");
            } else {
                out << ULONG(c.values[i]);
            }
        }
        out << "\n";
    }
    for (const JackView &j : jacks) {
        if (j.jacks.empty()) {
            continue;
        }
        for (const KSJACK_DESCRIPTION &jack : j.jacks) {
            char colour[16];
            // The jack colour is printed as at least six hex digits.
            std::snprintf(colour, sizeof(colour), "0x%06X", unsigned(jack.Color));
            out << indent << "pin " << j.pin << " jack: colour " << colour << ", location "
                << unsigned(jack.GeoLocation) << "/" << unsigned(jack.GenLocation) << ", connected "
                << (jack.IsConnected ? "yes" : "no") << "\n";
        }
    }
    return out.str();
}

} // namespace sim::ks
