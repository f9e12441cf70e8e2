//
// TopologyReader: a topology filter as the audio engine reads it.
//
#include "sim/ksclient/TopologyReader.h"

#include <cstdio>
#include <cstring>
#include <sstream>

namespace sim::ks {

namespace {

// A KSMULTIPLE_ITEM list of fixed-size elements.
template <typename T> NTSTATUS ReadList(Client &client, HANDLE filter, ULONG id, std::vector<T> *items)
{
    // Asks for the whole list with GetSized. It then checks the KSMULTIPLE_ITEM header against the
    // bytes that actually arrived before it copies any elements, so a short or inconsistent reply
    // fails instead of being read past its end.
    Answer answer = client.GetSized(filter, Property(KSPROPSETID_Topology, id, KSPROPERTY_TYPE_GET));
    if (!NT_SUCCESS(answer.status)) {
        return answer.status;
    }
    KSMULTIPLE_ITEM header{};
    // A reply shorter than the header cannot even be read, so it counts as a size error rather
    // than an empty list.
    if (answer.bytes < sizeof(header)) {
        return STATUS_INVALID_BUFFER_SIZE;
    }
    memcpy(&header, answer.value.data(), sizeof(header));
    // Size must fit within the received bytes, and the room after the header must hold Count
    // elements. Dividing the room by sizeof(T), instead of multiplying Count by it, keeps a huge
    // Count from overflowing. Example with T = GUID: Size 56 leaves 48 bytes after the 8-byte
    // header, room for 3, so Count 4 is rejected.
    if (header.Size > answer.bytes || (header.Size - sizeof(header)) / sizeof(T) < header.Count) {
        return STATUS_INVALID_BUFFER_SIZE;
    }
    // The resize comes before the copy so the destination holds exactly Count elements. A Count of
    // 0 gives an empty vector and copies nothing.
    items->resize(header.Count);
    memcpy(items->data(), answer.value.data() + sizeof(header), header.Count * sizeof(T));
    return STATUS_SUCCESS;
}

// Reads the reply as UTF-16 code units. An odd trailing byte is dropped by the halving. Trailing
// NULs are stripped, so a reply of nothing but NULs gives an empty name.
std::u16string Text(const Answer &answer)
{
    std::u16string text(answer.bytes / 2, u'\0');
    memcpy(text.data(), answer.value.data(), text.size() * 2);
    while (!text.empty() && text.back() == u'\0') {
        text.pop_back();
    }
    return text;
}

// Keeps ASCII code units and turns every other unit into '?', one char per unit, so a surrogate
// pair prints as two '?'.
std::string Narrow(const std::u16string &text)
{
    std::string narrow;
    for (char16_t c : text) {
        narrow.push_back(c < 0x80 ? char(c) : '?');
    }
    return narrow;
}

// KSFILTER_NODE as node id marks a pin of the filter itself. For example, (KSFILTER_NODE, 1)
// prints "filter pin 1" and (2, 0) prints "node 2 pin 0".
std::string Endpoint(ULONG node, ULONG pin)
{
    return (node == KSFILTER_NODE ? std::string("filter") : "node " + std::to_string(node)) + " pin " +
           std::to_string(pin);
}

// "0x", eight hex digits and the NUL fit in the 16 bytes. The status is printed as its unsigned
// bit pattern.
std::string StatusHex(NTSTATUS status)
{
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08X", unsigned(status));
    return text;
}

} // namespace

// Resets the view first, so after a failure it holds only what was read before that failure. The
// order is: categories, pin count, each pin's data flow, category and name, node types, each
// node's name, then connections. The first failing request stops every step after it.
NTSTATUS ReadTopology(Client &client, HANDLE filter, TopologyView *view)
{
    *view = TopologyView{};
    NTSTATUS status = ReadList(client, filter, KSPROPERTY_TOPOLOGY_CATEGORIES, &view->categories);
    ULONG pinCount = 0;
    if (NT_SUCCESS(status)) {
        status = client.PinCount(filter, &pinCount);
    }
    // A pin is appended only when both its data flow and its category were read. A failed name
    // request is stored in nameStatus and does not stop the pin from being kept.
    for (ULONG pin = 0; NT_SUCCESS(status) && pin < pinCount; pin++) {
        TopologyView::Pin entry;
        status = client.PinUlong(filter, KSPROPERTY_PIN_DATAFLOW, pin, &entry.dataFlow);
        if (NT_SUCCESS(status)) {
            // The category answer is a fixed-size GUID, so Get is given sizeof(GUID) rather than
            // sizing the reply first.
            Answer category = client.Get(
                filter, PinProperty(KSPROPSETID_Pin, KSPROPERTY_PIN_CATEGORY, KSPROPERTY_TYPE_GET, pin), sizeof(GUID));
            status = category.status;
            if (NT_SUCCESS(status)) {
                memcpy(&entry.category, category.value.data(), sizeof(GUID));
            }
        }
        if (NT_SUCCESS(status)) {
            Answer name = client.PinList(filter, KSPROPERTY_PIN_NAME, pin);
            entry.nameStatus = name.status;
            if (NT_SUCCESS(name.status)) {
                entry.name = Text(name);
            }
            view->pins.push_back(entry);
        }
    }
    std::vector<GUID> types;
    if (NT_SUCCESS(status)) {
        status = ReadList(client, filter, KSPROPERTY_TOPOLOGY_NODES, &types);
    }
    // Node names never change status. A failed name request is kept in nameStatus and the loop
    // goes on to the next node.
    for (ULONG node = 0; NT_SUCCESS(status) && node < types.size(); node++) {
        TopologyView::Node entry;
        entry.type = types[node];
        // The request is laid out as a KSP_NODE: the property, then the node id as a ULONG. The
        // resize then brings it to exactly sizeof(KSP_NODE).
        Bytes request = Property(KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_NAME, KSPROPERTY_TYPE_GET);
        const uint8_t *id = reinterpret_cast<const uint8_t *>(&node);
        request.insert(request.end(), id, id + sizeof(node));
        request.resize(sizeof(KSP_NODE));
        Answer name = client.GetSized(filter, request);
        entry.nameStatus = name.status;
        if (NT_SUCCESS(name.status)) {
            entry.name = Text(name);
        }
        view->nodes.push_back(entry);
    }
    // Connections are read only if every pin and node step succeeded; their status becomes the
    // result.
    if (NT_SUCCESS(status)) {
        status = ReadList(client, filter, KSPROPERTY_TOPOLOGY_CONNECTIONS, &view->connections);
    }
    return status;
}

// Known kernel-streaming GUIDs map to their symbol names by a linear search of the table. Any
// other GUID falls through to its registry form.
std::string GuidName(const GUID &guid)
{
    static const struct {
        const GUID *guid;
        const char *name;
    } names[] = {
        {&KSCATEGORY_AUDIO, "KSCATEGORY_AUDIO"},
        {&KSCATEGORY_TOPOLOGY, "KSCATEGORY_TOPOLOGY"},
        {&KSCATEGORY_RENDER, "KSCATEGORY_RENDER"},
        {&KSCATEGORY_CAPTURE, "KSCATEGORY_CAPTURE"},
        {&KSNODETYPE_SPEAKER, "KSNODETYPE_SPEAKER"},
        {&KSNODETYPE_HEADPHONES, "KSNODETYPE_HEADPHONES"},
        {&KSNODETYPE_MICROPHONE, "KSNODETYPE_MICROPHONE"},
        {&KSNODETYPE_DESKTOP_MICROPHONE, "KSNODETYPE_DESKTOP_MICROPHONE"},
        {&KSNODETYPE_HANDSET, "KSNODETYPE_HANDSET"},
        {&KSNODETYPE_HEADSET, "KSNODETYPE_HEADSET"},
        {&KSNODETYPE_SPEAKERPHONE_NO_ECHO_REDUCTION, "KSNODETYPE_SPEAKERPHONE_NO_ECHO_REDUCTION"},
        {&KSNODETYPE_PHONE_LINE, "KSNODETYPE_PHONE_LINE"},
        {&KSNODETYPE_ANALOG_CONNECTOR, "KSNODETYPE_ANALOG_CONNECTOR"},
        {&KSNODETYPE_LINE_CONNECTOR, "KSNODETYPE_LINE_CONNECTOR"},
        {&KSNODETYPE_SPDIF_INTERFACE, "KSNODETYPE_SPDIF_INTERFACE"},
        {&KSNODETYPE_CD_PLAYER, "KSNODETYPE_CD_PLAYER"},
        {&KSNODETYPE_VIDEO_DISC_AUDIO, "KSNODETYPE_VIDEO_DISC_AUDIO"},
        {&KSNODETYPE_HDMI_INTERFACE, "KSNODETYPE_HDMI_INTERFACE"},
        {&KSNODETYPE_DISPLAYPORT_INTERFACE, "KSNODETYPE_DISPLAYPORT_INTERFACE"},
        {&KSNODETYPE_MUX, "KSNODETYPE_MUX"},
        {&KSNODETYPE_SUM, "KSNODETYPE_SUM"},
        {&KSNODETYPE_MUTE, "KSNODETYPE_MUTE"},
        {&KSNODETYPE_VOLUME, "KSNODETYPE_VOLUME"},
        {&KSNODETYPE_TONE, "KSNODETYPE_TONE"},
        {&KSNODETYPE_AGC, "KSNODETYPE_AGC"},
        {&KSNODETYPE_LOUDNESS, "KSNODETYPE_LOUDNESS"},
        {&KSNODETYPE_DEV_SPECIFIC, "KSNODETYPE_DEV_SPECIFIC"},
        {&KSAUDFNAME_STEREO_MIX, "KSAUDFNAME_STEREO_MIX"},
    };
    for (const auto &entry : names) {
        if (IsEqualGUID(*entry.guid, guid)) {
            return entry.name;
        }
    }
    // 40 bytes hold the 38 characters of the braced 8-4-4-4-12 form plus the NUL.
    char text[40];
    std::snprintf(text, sizeof(text), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", unsigned(guid.Data1),
                  guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4],
                  guid.Data4[5], guid.Data4[6], guid.Data4[7]);
    return text;
}

std::string FormatTopology(const TopologyView &view, const std::string &indent)
{
    std::ostringstream out;
    out << indent << "categories:";
    for (const GUID &category : view.categories) {
        out << " " << GuidName(category);
    }
    out << "\n";
    for (size_t pin = 0; pin < view.pins.size(); pin++) {
        const TopologyView::Pin &p = view.pins[pin];
        // Any data flow other than KSPIN_DATAFLOW_IN prints as "out". "in " is padded to the same
        // width so the columns line up.
        out << indent << "pin " << pin << ": " << (p.dataFlow == KSPIN_DATAFLOW_IN ? "in " : "out") << " "
            << GuidName(p.category) << ", name "
            << (NT_SUCCESS(p.nameStatus) ? "\"" + Narrow(p.name) + "\"" : "none (" + StatusHex(p.nameStatus) + ")")
            << "\n";
    }
    for (size_t node = 0; node < view.nodes.size(); node++) {
        const TopologyView::Node &n = view.nodes[node];
        out << indent << "node " << node << ": " << GuidName(n.type) << ", name "
            << (NT_SUCCESS(n.nameStatus) ? "\"" + Narrow(n.name) + "\"" : "none (" + StatusHex(n.nameStatus) + ")")
            << "\n";
    }
    // Each connection is printed as its source endpoint, then "->", then its target endpoint.
    for (const KSTOPOLOGY_CONNECTION &c : view.connections) {
        out << indent << "connection: " << Endpoint(c.FromNode, c.FromNodePin) << " -> "
            << Endpoint(c.ToNode, c.ToNodePin) << "\n";
    }
    return out.str();
}

} // namespace sim::ks
