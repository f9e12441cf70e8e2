//
// FilterProperties.cpp: what PortCls answers itself on a filter: the pin set (from the pin
// descriptors), the topology set (categories, nodes, connections, names), the physical
// connections registered between subdevices, signal-processing modes, and the data intersection
// that asks the miniport first.
//
#include "KsInternal.h"

#include "../io/IoInternal.h"

#include <host/Io.h>
#include <host/Registry.h>
#include <host/Verifier.h>

#include <cstring>
#include <map>

namespace pcls {
namespace {

// Registry root for media-category names. NameOf reads, and SeedMediaCategoryName writes, the
// "Name" value under this root plus the GUID's text, so both must build the key the same way.
const std::u16string kMediaCategories = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\MediaCategories\\";

// Rounds up to a multiple of 8, the spacing KS lists keep between items. For example, 13 becomes
// 20 & ~7 = 16, and 16 stays 16.
ULONG Align8(ULONG size)
{
    return (size + 7) & ~7u;
}

// A list (KSMULTIPLE_ITEM followed by its items) being built.
class ListBuilder {
public:
    // Appends the bytes as they are. Passing counted = false lets a nested attribute list follow a
    // range without raising the header's Count.
    void Add(const void *data, ULONG size, bool counted = true)
    {
        size_t at = m_items.size();
        m_items.resize(at + size);
        memcpy(m_items.data() + at, data, size);
        // The bool adds 0 or 1 to the count.
        m_count += counted;
    }
    // Pads with zero bytes so the next item starts 8-aligned. The 8-byte KSMULTIPLE_ITEM header
    // keeps that alignment in the final buffer too.
    void Align() { m_items.resize(Align8((ULONG)m_items.size())); }
    std::vector<UCHAR> Bytes() const
    {
        // Size covers the header plus all items, while Count holds only counted adds. For example,
        // two GUIDs give Size 8 + 32 = 40 and Count 2.
        KSMULTIPLE_ITEM header = {(ULONG)(sizeof(KSMULTIPLE_ITEM) + m_items.size()), m_count};
        std::vector<UCHAR> all(sizeof(header) + m_items.size());
        memcpy(all.data(), &header, sizeof(header));
        // Skips the copy when the list is empty, so data() of an empty vector is never read.
        if (!m_items.empty()) {
            memcpy(all.data() + sizeof(header), m_items.data(), m_items.size());
        }
        return all;
    }
    NTSTATUS Answer(KsRequest &r) const
    {
        std::vector<UCHAR> all = Bytes();
        return SizedAnswer(r, all.data(), (ULONG)all.size(), SizedKind::Counted);
    }

private:
    // Items packed after where the header will go, including padding and nested lists.
    std::vector<UCHAR> m_items;
    ULONG m_count = 0;
};

// The pin a pin-set request names, or NULL (STATUS_INVALID_PARAMETER).
const PCPIN_DESCRIPTOR *RequestedPin(KsRequest &r, ULONG *id = nullptr)
{
    // Input shorter than KSP_PIN returns null and leaves *id untouched, so callers keep their
    // initial pinId.
    if (r.inputSize < sizeof(KSP_PIN)) {
        return nullptr;
    }
    // The id is not range-checked here; PinDescriptor's null result for an unknown id is passed
    // straight back.
    ULONG pinId = reinterpret_cast<const KSP_PIN *>(r.input)->PinId;
    if (id) {
        *id = pinId;
    }
    return PinDescriptor(r.miniport->descriptor, pinId);
}

// Answers with the registry display name of a category GUID. A null GUID, a missing key or a
// non-string value gives STATUS_NOT_FOUND.
NTSTATUS NameOf(KsRequest &r, const GUID *guid)
{
    if (!guid) {
        return STATUS_NOT_FOUND;
    }
    host::registry::Value value;
    if (!host::registry::GetValue(kMediaCategories + iomgr::GuidText(*guid), u"Name", &value) ||
        (value.type != REG_SZ && value.type != REG_EXPAND_SZ)) {
        return STATUS_NOT_FOUND;
    }
    std::vector<UCHAR> text = value.data;
    // Guarantees a two-byte UTF-16 terminator. For example, a 4-byte "ab" with no terminator
    // becomes 6 bytes, while data already ending in two zero bytes is left as it is.
    if (text.size() < 2 || text[text.size() - 1] != 0 || text[text.size() - 2] != 0) {
        text.push_back(0);
        text.push_back(0);
    }
    return SizedAnswer(r, text.data(), (ULONG)text.size(), SizedKind::Plain);
}

// Finds a registered connection with this port's pin at either end and turns the peer port into
// its subdevice name. It then finds that subdevice's enabled KSCATEGORY_AUDIO interface on the
// same PDO and answers with a KSPIN_PHYSICALCONNECTION holding its link and the peer's pin.
NTSTATUS PhysicalConnection(KsRequest &r, ULONG pinId)
{
    PcDevice *device = r.object->device;
    std::u16string other;
    ULONG otherPin = 0;
    bool found = false;
    {
        // The device lock covers only reading connections and subdevices; interface enumeration
        // runs after it is dropped.
        std::lock_guard<std::mutex> guard(device->lock);
        for (const auto &c : device->connections) {
            CPort *peer = nullptr;
            // If the pin is the "from" end the peer is "to", and the reverse. A connection that
            // touches neither end leaves peer null, so no subdevice can match it.
            if (c.from == r.port && c.fromPin == pinId) {
                peer = c.to;
                otherPin = c.toPin;
            } else if (c.to == r.port && c.toPin == pinId) {
                peer = c.from;
                otherPin = c.fromPin;
            }
            // A connection whose peer port is not a registered subdevice is passed over, and the
            // search moves to the next connection. The first connection that resolves wins.
            for (const auto &subdevice : device->subdevices) {
                if (peer && subdevice.port == peer) {
                    other = subdevice.name;
                    found = true;
                }
            }
            if (found) {
                break;
            }
        }
    }
    if (!found) {
        return STATUS_NOT_FOUND;
    }
    std::u16string link;
    // The reference string is compared to the subdevice name without regard to case; the first
    // enabled match wins.
    for (const auto &info : host::io::Interfaces()) {
        if (info.enabled && info.pdo == device->pdo && IsEqualGUID(info.interfaceClass, KSCATEGORY_AUDIO) &&
            iomgr::EqualNoCase(info.referenceString, other)) {
            link = info.symbolicLink;
            break;
        }
    }
    if (link.empty()) {
        return STATUS_NOT_FOUND;
    }
    // Bytes up to the name plus the link and its terminator. For example, a 10-character link adds
    // 22 bytes.
    ULONG size = (ULONG)(offsetof(KSPIN_PHYSICALCONNECTION, SymbolicLinkName) + (link.size() + 1) * sizeof(WCHAR));
    std::vector<UCHAR> bytes(size);
    auto connection = reinterpret_cast<PKSPIN_PHYSICALCONNECTION>(bytes.data());
    connection->Size = size;
    connection->Pin = otherPin;
    memcpy(connection->SymbolicLinkName, link.c_str(), (link.size() + 1) * sizeof(WCHAR));
    return SizedAnswer(r, bytes.data(), size, SizedKind::Sized);
}

// Whether a WAVEFORMATEX format lies inside an audio range.
bool InsideAudioRange(const KSDATARANGE *range, const KSDATAFORMAT *format, ULONG size)
{
    // A range that is not WAVEFORMATEX, or too short to be KSDATARANGE_AUDIO, imposes no audio
    // limits, so every format passes it.
    if (!IsEqualGUID(range->Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX) ||
        range->FormatSize < sizeof(KSDATARANGE_AUDIO)) {
        return true;
    }
    // A WAVEFORMATEX range needs a format big enough, both in the buffer and by its own
    // FormatSize, to read WaveFormatEx.
    if (size < sizeof(KSDATAFORMAT_WAVEFORMATEX) || format->FormatSize < sizeof(KSDATAFORMAT_WAVEFORMATEX)) {
        return false;
    }
    auto audio = reinterpret_cast<const KSDATARANGE_AUDIO *>(range);
    const WAVEFORMATEX &wave = reinterpret_cast<const KSDATAFORMAT_WAVEFORMATEX *>(format)->WaveFormatEx;
    // Channels are bounded only from above, and bits and rate from both sides. For example, a
    // range of 2 channels, 16–24 bits and 8000–48000 Hz accepts stereo 16-bit at 44100 but rejects
    // 32-bit.
    return wave.nChannels <= audio->MaximumChannels && wave.wBitsPerSample >= audio->MinimumBitsPerSample &&
           wave.wBitsPerSample <= audio->MaximumBitsPerSample &&
           wave.nSamplesPerSec >= audio->MinimumSampleFrequency &&
           wave.nSamplesPerSec <= audio->MaximumSampleFrequency;
}

// Checks a proposed format in the value buffer. Unlike CheckFormat, the GUIDs must match exactly,
// with no GUID_NULL wildcard, and audio ranges also apply their limits.
NTSTATUS ProposeFormat(KsRequest &r, const PCPIN_DESCRIPTOR *pin)
{
    auto format = static_cast<const KSDATAFORMAT *>(r.value);
    if (r.valueSize < sizeof(KSDATAFORMAT) || format->FormatSize < sizeof(KSDATAFORMAT) ||
        format->FormatSize > r.valueSize) {
        return STATUS_INVALID_PARAMETER;
    }
    bool matched = false;
    ForEachRange(pin->KsPinDescriptor, [&](const KSDATARANGE *range, const KSATTRIBUTE_LIST *) {
        matched = IsEqualGUID(range->MajorFormat, format->MajorFormat) &&
                  IsEqualGUID(range->SubFormat, format->SubFormat) &&
                  IsEqualGUID(range->Specifier, format->Specifier) && InsideAudioRange(range, format, r.valueSize);
        // Returning false stops ForEachRange, so the first matching range ends the walk.
        return !matched;
    });
    // Nothing is written back for this SET, so the returned size is zero whether or not it
    // matched.
    r.valueSize = 0;
    return matched ? STATUS_SUCCESS : STATUS_NO_MATCH;
}

// The client's ranges of an intersection request, checked whole before any is used.
bool ClientRanges(const UCHAR *list, ULONG available, std::vector<PKSDATARANGE> *ranges)
{
    if (available < sizeof(KSMULTIPLE_ITEM)) {
        return false;
    }
    auto header = reinterpret_cast<const KSMULTIPLE_ITEM *>(list);
    if (header->Size < sizeof(KSMULTIPLE_ITEM) || header->Size > available) {
        return false;
    }
    ULONG size = header->Size;
    ULONG offset = sizeof(KSMULTIPLE_ITEM);
    for (ULONG i = 0; i < header->Count; i++) {
        // offset > size is tested first because Align8 can carry offset past size, where size -
        // offset would wrap.
        if (offset > size || size - offset < sizeof(KSDATARANGE)) {
            return false;
        }
        auto range = reinterpret_cast<PKSDATARANGE>(const_cast<UCHAR *>(list) + offset);
        if (range->FormatSize < sizeof(KSDATARANGE) || range->FormatSize > size - offset) {
            return false;
        }
        ranges->push_back(range);
        // Ranges sit 8 bytes apart. For example, a FormatSize of 44 advances offset by 48.
        offset += Align8(range->FormatSize);
        // An attribute list directly follows a flagged range. It is size-checked and skipped, not
        // returned.
        if (range->Flags & KSDATARANGE_ATTRIBUTES) {
            if (offset > size || size - offset < sizeof(KSMULTIPLE_ITEM)) {
                return false;
            }
            ULONG attributes = reinterpret_cast<const KSMULTIPLE_ITEM *>(list + offset)->Size;
            if (attributes < sizeof(KSMULTIPLE_ITEM) || attributes > size - offset) {
                return false;
            }
            offset += Align8(attributes);
        }
    }
    return true;
}

// Takes each client range in order and tries the pin ranges whose GUIDs it accepts, with client
// GUID_NULL as a wildcard. The first result other than STATUS_NO_MATCH, success or error, is
// returned at once.
NTSTATUS DataIntersection(KsRequest &r, ULONG pinId, const PCPIN_DESCRIPTOR *pin)
{
    std::vector<PKSDATARANGE> clients;
    // PinProperty has already required inputSize >= sizeof(KSP_PIN) through RequestedPin, so this
    // subtraction cannot wrap.
    if (!ClientRanges(r.input + sizeof(KSP_PIN), r.inputSize - (ULONG)sizeof(KSP_PIN), &clients)) {
        return STATUS_INVALID_PARAMETER;
    }
    PMINIPORT miniport = r.miniport->miniport;
    for (PKSDATARANGE client : clients) {
        NTSTATUS status = STATUS_NO_MATCH;
        ForEachRange(pin->KsPinDescriptor, [&](const KSDATARANGE *range, const KSATTRIBUTE_LIST *) {
            if (!GuidMatches(client->MajorFormat, range->MajorFormat) ||
                !GuidMatches(client->SubFormat, range->SubFormat) ||
                !GuidMatches(client->Specifier, range->Specifier)) {
                return true;
            }
            ULONG length = 0;
            // The miniport is called only while holding port control, and control is released
            // before the result is examined.
            r.port->AcquireControl();
            // With no value buffer the miniport gets a null result, and can report the size it
            // needs through length.
            status = miniport->DataRangeIntersection(pinId, client, const_cast<PKSDATARANGE>(range), r.valueSize,
                                                     r.valueSize ? r.value : nullptr, &length);
            r.port->ReleaseControl();
            // When the miniport does not implement intersection, the port answers with the pin
            // range's KSDATAFORMAT header. FormatSize is shrunk to the bare header and Flags
            // cleared, so no extension or attributes are claimed.
            if (status == STATUS_NOT_IMPLEMENTED) {
                KSDATAFORMAT format = *range;
                format.FormatSize = sizeof(KSDATAFORMAT);
                format.Flags = 0;
                status = SizedAnswer(r, &format, sizeof(format), SizedKind::Plain);
            } else if (status != STATUS_NO_MATCH) {
                // For success, errors or a too-small buffer, the size reported is the miniport's
                // length.
                r.valueSize = length;
            }
            return status == STATUS_NO_MATCH;
        });
        if (status != STATUS_NO_MATCH) {
            return status;
        }
    }
    r.valueSize = 0;
    return STATUS_NO_MATCH;
}

// KSPROPERTY_PIN_CTYPES needs no pin. Every other id needs a KSP_PIN naming an existing pin.
NTSTATUS PinProperty(KsRequest &r)
{
    const PCFILTER_DESCRIPTOR *descriptor = r.miniport->descriptor;
    ULONG id = r.property->Id;
    if (id == KSPROPERTY_PIN_CTYPES) {
        ULONG count = descriptor->PinCount;
        return FixedAnswer(r, &count, sizeof(count));
    }
    ULONG pinId = 0;
    const PCPIN_DESCRIPTOR *pin = RequestedPin(r, &pinId);
    if (!pin) {
        return STATUS_INVALID_PARAMETER;
    }
    const KSPIN_DESCRIPTOR &ks = pin->KsPinDescriptor;
    switch (id) {
    case KSPROPERTY_PIN_CINSTANCES: {
        // CountPins is given this filter here, but no filter for GLOBALCINSTANCES.
        KSPIN_CINSTANCES instances = {pin->MaxFilterInstanceCount, CountPins(r.object->device, r.port, r.filter, pinId)};
        return FixedAnswer(r, &instances, sizeof(instances));
    }
    case KSPROPERTY_PIN_GLOBALCINSTANCES: {
        KSPIN_CINSTANCES instances = {pin->MaxGlobalInstanceCount, CountPins(r.object->device, r.port, nullptr, pinId)};
        return FixedAnswer(r, &instances, sizeof(instances));
    }
    case KSPROPERTY_PIN_NECESSARYINSTANCES: {
        ULONG necessary = pin->MinFilterInstanceCount;
        return FixedAnswer(r, &necessary, sizeof(necessary));
    }
    case KSPROPERTY_PIN_DATAFLOW: {
        ULONG flow = ks.DataFlow;
        return FixedAnswer(r, &flow, sizeof(flow));
    }
    case KSPROPERTY_PIN_COMMUNICATION: {
        ULONG communication = ks.Communication;
        return FixedAnswer(r, &communication, sizeof(communication));
    }
    case KSPROPERTY_PIN_CATEGORY:
        if (!ks.Category) {
            return STATUS_NOT_FOUND;
        }
        return FixedAnswer(r, ks.Category, sizeof(GUID));
    case KSPROPERTY_PIN_NAME:
        // A pin without its own name GUID falls back to its category's name.
        return NameOf(r, ks.Name ? ks.Name : ks.Category);
    case KSPROPERTY_PIN_DATARANGES: {
        ListBuilder list;
        // Each range is copied whole and padded. A range with attributes is followed by a nested
        // KSMULTIPLE_ITEM of them, left out of the outer Count, which is the layout ClientRanges
        // expects back.
        ForEachRange(ks, [&list](const KSDATARANGE *range, const KSATTRIBUTE_LIST *attributes) {
            list.Add(range, range->FormatSize);
            list.Align();
            if (attributes) {
                ListBuilder inner;
                for (ULONG i = 0; i < attributes->Count; i++) {
                    inner.Add(attributes->Attributes[i], attributes->Attributes[i]->Size);
                    inner.Align();
                }
                std::vector<UCHAR> bytes = inner.Bytes();
                list.Add(bytes.data(), (ULONG)bytes.size(), false);
                list.Align();
            }
            return true;
        });
        return list.Answer(r);
    }
    case KSPROPERTY_PIN_INTERFACES:
    case KSPROPERTY_PIN_MEDIUMS: {
        bool interfaces = id == KSPROPERTY_PIN_INTERFACES;
        ULONG count = interfaces ? ks.InterfacesCount : ks.MediumsCount;
        const KSIDENTIFIER *items = interfaces ? ks.Interfaces : ks.Mediums;
        KSIDENTIFIER standard = {};
        standard.Set = interfaces ? KSINTERFACESETID_Standard : KSMEDIUMSETID_Standard;
        standard.Id = interfaces ? KSINTERFACE_STANDARD_STREAMING : KSMEDIUM_TYPE_ANYINSTANCE;
        // A pin declaring none is reported as having one: standard streaming for interfaces,
        // any-instance for mediums.
        if (!count || !items) {
            count = 1;
            items = &standard;
        }
        ListBuilder list;
        for (ULONG i = 0; i < count; i++) {
            list.Add(&items[i], sizeof(KSIDENTIFIER));
        }
        return list.Answer(r);
    }
    case KSPROPERTY_PIN_PHYSICALCONNECTION:
        return PhysicalConnection(r, pinId);
    case KSPROPERTY_PIN_PROPOSEDATAFORMAT:
        return ProposeFormat(r, pin);
    case KSPROPERTY_PIN_DATAINTERSECTION:
        return DataIntersection(r, pinId, pin);
    default:
        return STATUS_NOT_FOUND;
    }
}

NTSTATUS TopologyProperty(KsRequest &r)
{
    const PCFILTER_DESCRIPTOR *d = r.miniport->descriptor;
    ListBuilder list;
    switch (r.property->Id) {
    case KSPROPERTY_TOPOLOGY_CATEGORIES:
        for (ULONG i = 0; i < d->CategoryCount; i++) {
            list.Add(&d->Categories[i], sizeof(GUID));
        }
        return list.Answer(r);
    case KSPROPERTY_TOPOLOGY_NODES:
        for (ULONG i = 0; i < d->NodeCount; i++) {
            const PCNODE_DESCRIPTOR *node = NodeDescriptor(d, i);
            // A missing or typeless node is reported as GUID_NULL, so each entry's index still
            // equals its node id.
            list.Add(node && node->Type ? node->Type : &GUID_NULL, sizeof(GUID));
        }
        return list.Answer(r);
    case KSPROPERTY_TOPOLOGY_CONNECTIONS:
        for (ULONG i = 0; i < d->ConnectionCount; i++) {
            const PCCONNECTION_DESCRIPTOR &c = d->Connections[i];
            KSTOPOLOGY_CONNECTION connection = {c.FromNode, c.FromNodePin, c.ToNode, c.ToNodePin};
            list.Add(&connection, sizeof(connection));
        }
        return list.Answer(r);
    case KSPROPERTY_TOPOLOGY_NAME: {
        if (r.inputSize < sizeof(KSP_NODE)) {
            return STATUS_INVALID_PARAMETER;
        }
        // NodeDescriptor's null result for an unknown node id becomes STATUS_INVALID_PARAMETER.
        const PCNODE_DESCRIPTOR *node = NodeDescriptor(d, reinterpret_cast<const KSP_NODE *>(r.input)->NodeId);
        if (!node) {
            return STATUS_INVALID_PARAMETER;
        }
        return NameOf(r, node->Name ? node->Name : node->Type);
    }
    default:
        return STATUS_NOT_FOUND;
    }
}

// Asks the miniport twice under one hold of port control, first for the count with no buffer and
// then to fill a buffer of that size. A miniport without the signal-processing interface gives
// STATUS_NOT_FOUND.
NTSTATUS ModesProperty(KsRequest &r)
{
    ULONG pinId = 0;
    if (!RequestedPin(r, &pinId)) {
        return STATUS_INVALID_PARAMETER;
    }
    PMINIPORTAUDIOSIGNALPROCESSING modes = r.miniport->signalProcessing;
    if (!modes) {
        return STATUS_NOT_FOUND;
    }
    ULONG count = 0;
    r.port->AcquireControl();
    NTSTATUS status = modes->GetModes(pinId, nullptr, &count);
    std::vector<GUID> guids;
    // A zero count skips the second call and answers an empty list with Size 8 and Count 0.
    if (NT_SUCCESS(status) && count) {
        guids.resize(count);
        status = modes->GetModes(pinId, guids.data(), &count);
        // The count is clamped so the list reads only entries the buffer actually holds.
        if (count > guids.size()) {
            Violation("GetModes reported more modes than it was given room for");
            count = (ULONG)guids.size();
        }
    }
    r.port->ReleaseControl();
    if (!NT_SUCCESS(status)) {
        r.valueSize = 0;
        return status;
    }
    ListBuilder list;
    for (ULONG i = 0; i < count; i++) {
        list.Add(&guids[i], sizeof(GUID));
    }
    return list.Answer(r);
}

const ULONG GET = KSPROPERTY_TYPE_GET;
const ULONG SET = KSPROPERTY_TYPE_SET;

// Maps property set, id and target kind to a handler and its allowed verbs. PROPOSEDATAFORMAT is
// SET-only, and the connection and position rows use handlers outside this file.
const OwnProperty s_own[] = {
    {&KSPROPSETID_Pin, KSPROPERTY_PIN_CINSTANCES, GET, KsKind::Filter, PinProperty},
    {&KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES, GET, KsKind::Filter, PinProperty},
    {&KSPROPSETID_Pin, KSPROPERTY_PIN_DATAFLOW, GET, KsKind::Filter, PinProperty},
    {&KSPROPSETID_Pin, KSPROPERTY_PIN_DATARANGES, GET, KsKind::Filter, PinProperty},
    {&KSPROPSETID_Pin, KSPROPERTY_PIN_DATAINTERSECTION, GET, KsKind::Filter, PinProperty},
    {&KSPROPSETID_Pin, KSPROPERTY_PIN_INTERFACES, GET, KsKind::Filter, PinProperty},
    {&KSPROPSETID_Pin, KSPROPERTY_PIN_MEDIUMS, GET, KsKind::Filter, PinProperty},
    {&KSPROPSETID_Pin, KSPROPERTY_PIN_COMMUNICATION, GET, KsKind::Filter, PinProperty},
    {&KSPROPSETID_Pin, KSPROPERTY_PIN_GLOBALCINSTANCES, GET, KsKind::Filter, PinProperty},
    {&KSPROPSETID_Pin, KSPROPERTY_PIN_NECESSARYINSTANCES, GET, KsKind::Filter, PinProperty},
    {&KSPROPSETID_Pin, KSPROPERTY_PIN_PHYSICALCONNECTION, GET, KsKind::Filter, PinProperty},
    {&KSPROPSETID_Pin, KSPROPERTY_PIN_CATEGORY, GET, KsKind::Filter, PinProperty},
    {&KSPROPSETID_Pin, KSPROPERTY_PIN_NAME, GET, KsKind::Filter, PinProperty},
    {&KSPROPSETID_Pin, KSPROPERTY_PIN_PROPOSEDATAFORMAT, SET, KsKind::Filter, PinProperty},
    {&KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_CATEGORIES, GET, KsKind::Filter, TopologyProperty},
    {&KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_NODES, GET, KsKind::Filter, TopologyProperty},
    {&KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_CONNECTIONS, GET, KsKind::Filter, TopologyProperty},
    {&KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_NAME, GET, KsKind::Filter, TopologyProperty},
    {&KSPROPSETID_AudioSignalProcessing, KSPROPERTY_AUDIOSIGNALPROCESSING_MODES, GET, KsKind::Filter, ModesProperty},
    {&KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, GET | SET, KsKind::Pin, PinStateProperty},
    {&KSPROPSETID_Connection, KSPROPERTY_CONNECTION_DATAFORMAT, GET | SET, KsKind::Pin, PinFormatProperty},
    {&KSPROPSETID_Connection, KSPROPERTY_CONNECTION_ALLOCATORFRAMING, GET, KsKind::Pin, PinFramingProperty},
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_POSITION, GET, KsKind::Pin, PinPositionProperty},
};

} // namespace

// Linear scan where the first entry matching target, id and set wins; null means the port does not
// answer the property itself.
const OwnProperty *FindOwnProperty(KsKind target, const GUID &set, ULONG id)
{
    for (const OwnProperty &own : s_own) {
        if (own.target == target && own.id == id && IsEqualGUIDAligned(*own.set, set)) {
            return &own;
        }
    }
    return nullptr;
}

// GUID_NULL on the wanted side is a wildcard. In CheckFormat the pin range is the wanted side; in
// DataIntersection it is the client range.
bool GuidMatches(const GUID &wanted, const GUID &offered)
{
    return IsEqualGUID(wanted, GUID_NULL) || IsEqualGUID(wanted, offered);
}

// Checks a format's size and any 8-aligned attribute list after it, then looks for a pin range
// whose GUIDs accept it. Unlike ProposeFormat, audio limits are not compared.
NTSTATUS CheckFormat(const PCPIN_DESCRIPTOR *pin, const KSDATAFORMAT *format, ULONG size)
{
    if (size < sizeof(KSDATAFORMAT) || format->FormatSize < sizeof(KSDATAFORMAT) || format->FormatSize > size) {
        return STATUS_INVALID_PARAMETER;
    }
    if (format->Flags & KSDATAFORMAT_ATTRIBUTES) {
        ULONG at = Align8(format->FormatSize);
        if (at > size || size - at < sizeof(KSMULTIPLE_ITEM)) {
            return STATUS_INVALID_PARAMETER;
        }
        ULONG attributes = reinterpret_cast<const KSMULTIPLE_ITEM *>(reinterpret_cast<const UCHAR *>(format) + at)->Size;
        if (attributes < sizeof(KSMULTIPLE_ITEM) || attributes > size - at) {
            return STATUS_INVALID_PARAMETER;
        }
    }
    bool matched = false;
    ForEachRange(pin->KsPinDescriptor, [&](const KSDATARANGE *range, const KSATTRIBUTE_LIST *) {
        matched = GuidMatches(range->MajorFormat, format->MajorFormat) &&
                  GuidMatches(range->SubFormat, format->SubFormat) &&
                  GuidMatches(range->Specifier, format->Specifier);
        return !matched;
    });
    return matched ? STATUS_SUCCESS : STATUS_NO_MATCH;
}

} // namespace pcls

namespace host::portcls {

// Writes the name NameOf will later return for this GUID.
void SeedMediaCategoryName(const GUID &guid, const std::u16string &name)
{
    host::registry::SetString(pcls::kMediaCategories + iomgr::GuidText(guid), u"Name", name);
}

} // namespace host::portcls
