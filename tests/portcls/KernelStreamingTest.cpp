//
// Kernel streaming through PortCls: property routing, the port's own answers, intersection,
// pins and the pump, as the audio engine's client sees them, and the port harness.
//
#include "KernelStreaming.h"

#include <host/Object.h>
#include <host/Pool.h>
#include <host/Threads.h>
#include <host/Verifier.h>

#include <algorithm>

#include <cstring>

namespace {

using sim::ks::Bytes;

//
// Routing: one table of request shapes, with the status, whether the handler ran and what it saw.
//
TEST_F(KernelStreaming, RoutesPropertyRequestsToTheRightTableWithKsChecksFirst)
{
    using fake::kFakeSet;
    const ULONG GET = KSPROPERTY_TYPE_GET;
    const ULONG SET = KSPROPERTY_TYPE_SET;
    const ULONG BASIC = KSPROPERTY_TYPE_BASICSUPPORT;
    // A KSNODEPROPERTY for node 0 grown by 8 bytes. The handler then sees an 8-byte instance
    // beyond the node header, as the "node channel request" case expects.
    Bytes nodeChannel = sim::ks::NodeProperty(kFakeSet, fake::kNodeItem, GET, fake::kTableNode);
    nodeChannel.resize(nodeChannel.size() + 8);  // {Channel, Reserved}
    Bytes filterRequest = sim::ks::Property(kFakeSet, fake::kFilterItem, GET);
    // 23 bytes is one short of the 24-byte KSPROPERTY, so routing must refuse it before any table
    // lookup.
    Bytes short23 = filterRequest;
    short23.resize(23);
    // Each case gives the request bytes, the value length asked for, and the expected status and
    // returned byte count. When a handler should run, it also gives the handler name, node id and
    // instance size that handler must have recorded.
    struct Case {
        const char *name;
        Bytes request;
        ULONG valueLength;
        NTSTATUS status;
        bool ran;
        const char *handler;
        ULONG node;
        ULONG instanceSize;
        ULONG bytes;
    };
    // The node id 2 equals kTopologyNodeCount, so it is one past the last node. A 24-byte request
    // with the topology flag is too short to carry a node id. For basic support without a handler,
    // 0 bytes is too small, 4 bytes returns only the access flags and 40 bytes returns a full
    // description. Filter requests record node 0xFFFFFFFF, and a KSP_PIN adds an 8-byte instance
    // after the KSPROPERTY.
    const Case cases[] = {
        {"23-byte input", short23, 4, STATUS_INVALID_PARAMETER, false, "", 0, 0, 0},
        {"two verbs", sim::ks::Property(kFakeSet, fake::kFilterItem, GET | SET), 4, STATUS_INVALID_PARAMETER, false,
         "", 0, 0, 0},
        {"no verb", sim::ks::Property(kFakeSet, fake::kFilterItem, 0), 4, STATUS_INVALID_PARAMETER, false, "", 0, 0, 0},
        {"relations", sim::ks::Property(kFakeSet, fake::kFilterItem, KSPROPERTY_TYPE_RELATIONS), 4, STATUS_NOT_FOUND,
         false, "", 0, 0, 0},
        {"node id equal to the node count", sim::ks::NodeProperty(kFakeSet, fake::kNodeItem, GET, 2), 4,
         STATUS_NOT_FOUND, false, "", 0, 0, 0},
        {"node without a table", sim::ks::NodeProperty(kFakeSet, fake::kNodeItem, GET, fake::kBareNode), 4,
         STATUS_NOT_FOUND, false, "", 0, 0, 0},
        {"topology flag with a 24-byte input", sim::ks::Property(kFakeSet, fake::kNodeItem, GET | KSPROPERTY_TYPE_TOPOLOGY),
         4, STATUS_INVALID_PARAMETER, false, "", 0, 0, 0},
        {"unknown set", sim::ks::Property(KSPROPSETID_General, 0, GET), 4, STATUS_NOT_FOUND, false, "", 0, 0, 0},
        {"GET on a SET-only item", sim::ks::NodeProperty(kFakeSet, fake::kSetOnlyItem, GET, 0), 4,
         STATUS_INVALID_DEVICE_REQUEST, false, "", 0, 0, 0},
        {"default basic support, 0 bytes", sim::ks::NodeProperty(kFakeSet, fake::kNoBasicSupportItem, BASIC, 0), 0,
         STATUS_BUFFER_TOO_SMALL, false, "", 0, 0, 0},
        {"default basic support, 4 bytes", sim::ks::NodeProperty(kFakeSet, fake::kNoBasicSupportItem, BASIC, 0), 4,
         STATUS_SUCCESS, false, "", 0, 0, 4},
        {"default basic support, 40 bytes", sim::ks::NodeProperty(kFakeSet, fake::kNoBasicSupportItem, BASIC, 0), 40,
         STATUS_SUCCESS, false, "", 0, 0, 40},
        {"filter request", filterRequest, 4, STATUS_SUCCESS, true, "filter", 0xFFFFFFFF, 0, 4},
        {"KSP_PIN request on the filter", sim::ks::PinProperty(kFakeSet, fake::kFilterItem, GET, 7), 4, STATUS_SUCCESS,
         true, "filter", 0xFFFFFFFF, 8, 4},
        {"node channel request", nodeChannel, 4, STATUS_SUCCESS, true, "node", 0, 8, 4},
    };
    // seen is cleared per case, so the size check counts only the handler calls of that one
    // request.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fake::Ks().seen.clear();
        sim::ks::Answer answer = m_client->Get(m_topologyFilter, c.request, c.valueLength);
        EXPECT_EQ(c.status, answer.status);
        EXPECT_TRUE(answer.guardsIntact);
        // This is an ASSERT so that seen[0] is never read for a case whose handler did not run.
        ASSERT_EQ(c.ran ? 1u : 0u, fake::Ks().seen.size());
        EXPECT_EQ(c.bytes, answer.bytes);
        if (c.ran) {
            const fake::HandlerSeen &seen = fake::Ks().seen[0];
            EXPECT_EQ(c.handler, seen.handler);
            EXPECT_EQ(c.node, seen.node);
            EXPECT_EQ(c.instanceSize, seen.instanceSize);
            // The handler's major target must be the interface the port queried from the miniport,
            // and the handler must receive the client's whole value length.
            EXPECT_EQ(fake::Ks().topologyMiniport, seen.majorTarget);
            EXPECT_EQ(c.valueLength, seen.valueSize);
        }
    }
    // The default basic support: the item's GET and SET, and an empty general description.
    sim::ks::Answer description = m_client->Get(
        m_topologyFilter, sim::ks::NodeProperty(kFakeSet, fake::kNoBasicSupportItem, BASIC, 0), 40);
    // With 40 bytes the default answer is a whole KSPROPERTY_DESCRIPTION. Its DescriptionSize
    // covers the full 40 bytes, while MembersListCount of 0 means no member lists follow.
    auto d = ValueAs<KSPROPERTY_DESCRIPTION>(description);
    EXPECT_EQ(GET | SET | BASIC, d.AccessFlags);
    EXPECT_EQ(40u, d.DescriptionSize);
    EXPECT_TRUE(IsEqualGUID(KSPROPTYPESETID_General, d.PropTypeSet.Set));
    EXPECT_EQ(0u, d.MembersListCount);
}

TEST_F(KernelStreaming, CopiesBackOnlyWhatTheHandlerReportsAndNeverPastTheCallersBuffer)
{
    Bytes request = sim::ks::NodeProperty(fake::kFakeSet, fake::kNodeItem, KSPROPERTY_TYPE_GET, 0);
    // A 0-byte size query: the handler sees no value, the client gets the size with a warning.
    fake::Ks().answer = fake::Answer::SizeQuery;
    // With SizeQuery and no value buffer, the handler reports 12 bytes. The client gets
    // STATUS_BUFFER_OVERFLOW with 12 as the byte count, and the handler sees a null value.
    sim::ks::Answer size = m_client->Get(m_topologyFilter, request, 0);
    EXPECT_EQ(STATUS_BUFFER_OVERFLOW, size.status);
    EXPECT_EQ(12u, size.bytes);
    EXPECT_TRUE(fake::Ks().seen.back().valueNull);
    // Too little room: the error, no bytes; the stand-in keeps what the handler answered.
    sim::ks::Answer small = m_client->Get(m_topologyFilter, request, 8);
    EXPECT_EQ(STATUS_BUFFER_TOO_SMALL, small.status);
    EXPECT_EQ(0u, small.bytes);

    // A handler reporting bytes it never wrote returns the poison to the client.
    fake::Ks().answer = fake::Answer::Unwritten;
    // Unwritten reports 4 bytes and writes nothing, so the 4 bytes the client reads back are the
    // pre-filled pattern and not handler data.
    sim::ks::Answer unwritten = m_client->Get(m_topologyFilter, request, 4);
    EXPECT_EQ(STATUS_SUCCESS, unwritten.status);
    EXPECT_EQ((Bytes{0xCD, 0xCD, 0xCD, 0xCD}), unwritten.value);

    // A handler reporting more than the buffer: a violation, and nothing past the buffer written.
    fake::Ks().answer = fake::Answer::Overreport;
    // Overreport claims 64 bytes into a 16-byte buffer. The client gets only 16, the guards around
    // the buffer are untouched, the record keeps the claimed 64, and exactly one finding of
    // category kViolation is raised.
    sim::ks::Answer over = m_client->Get(m_topologyFilter, request, 16);
    EXPECT_EQ(16u, over.bytes);
    EXPECT_TRUE(over.guardsIntact);
    EXPECT_EQ(64u, over.record.valueSize);
    auto findings = host::verifier::TakeFindings();
    ASSERT_EQ(1u, findings.size());
    EXPECT_EQ(host::portcls::kViolation, findings[0].category);
}

TEST_F(KernelStreaming, RefusesRequestsAThirtyTwoBitProcessOrANullBufferWouldMisread)
{
    Bytes request = sim::ks::Property(fake::kFakeSet, fake::kFilterItem, KSPROPERTY_TYPE_GET);
    // A null output pointer with a nonzero output length of 4 is refused as
    // STATUS_INVALID_USER_BUFFER.
    EXPECT_EQ(STATUS_INVALID_USER_BUFFER, m_client->Process().DeviceIoControl(m_topologyFilter, IOCTL_KS_PROPERTY,
                                                                               request.data(), 24, nullptr, 4));
    // The second process is created with its flag set. It may open the filter, but the same
    // 24-byte property request is refused with STATUS_NOT_SUPPORTED, and seen stays empty to show
    // no handler ran.
    host::io::UserProcess wow("32-bit player", true);
    HANDLE filter = wow.CreateFile(LinkOf(u"KsTopo"), GENERIC_READ);
    ASSERT_NE(nullptr, filter);
    ULONG value = 0;
    EXPECT_EQ(STATUS_NOT_SUPPORTED,
              wow.DeviceIoControl(filter, IOCTL_KS_PROPERTY, request.data(), 24, &value, sizeof(value)));
    EXPECT_TRUE(fake::Ks().seen.empty());
    // A property-shaped request sent as IOCTL_KS_METHOD finds no method set, so the answer is
    // STATUS_NOT_FOUND.
    EXPECT_EQ(STATUS_NOT_FOUND, m_client->Raw(m_topologyFilter, IOCTL_KS_METHOD, request, Bytes(4)).status);
}

//
// The port's own answers.
//
TEST_F(KernelStreaming, AnswersThePinAndTopologySetsFromTheDescriptor)
{
    // The port answers the pin set from the wave descriptor. The count is 3, the capture pin flows
    // out, and the bridge pin does not communicate. Pin id 3 equals the count, so it is invalid.
    ULONG count = 0;
    ASSERT_EQ(STATUS_SUCCESS, m_client->PinCount(m_waveFilter, &count));
    EXPECT_EQ(fake::kWavePinCount, count);
    ULONG value = 0;
    EXPECT_EQ(STATUS_SUCCESS, m_client->PinUlong(m_waveFilter, KSPROPERTY_PIN_DATAFLOW, fake::kCapturePin, &value));
    EXPECT_EQ((ULONG)KSPIN_DATAFLOW_OUT, value);
    EXPECT_EQ(STATUS_SUCCESS, m_client->PinUlong(m_waveFilter, KSPROPERTY_PIN_COMMUNICATION, fake::kBridgePin, &value));
    EXPECT_EQ((ULONG)KSPIN_COMMUNICATION_NONE, value);
    EXPECT_EQ(STATUS_INVALID_PARAMETER,
              m_client->PinUlong(m_waveFilter, KSPROPERTY_PIN_DATAFLOW, fake::kWavePinCount, &value));

    // Ranges: the attribute-list entry is the first range's, serialised after it, 8-aligned.
    sim::ks::Answer ranges = m_client->PinList(m_waveFilter, KSPROPERTY_PIN_DATARANGES, fake::kRenderPin);
    ASSERT_EQ(STATUS_SUCCESS, ranges.status);
    auto header = ValueAs<KSMULTIPLE_ITEM>(ranges);
    EXPECT_EQ(2u, header.Count);
    EXPECT_EQ(ranges.bytes, header.Size);
    ULONG at = sizeof(KSMULTIPLE_ITEM);
    auto first = ValueAs<KSDATARANGE_AUDIO>(ranges, at);
    EXPECT_EQ(48000u, first.MaximumSampleFrequency);
    // (n + 7) & ~7 rounds n up to a multiple of 8. For example, an 84-byte KSDATARANGE_AUDIO takes
    // 88 bytes, so the attribute list starts 8 + 88 = 96 bytes in.
    at += (sizeof(KSDATARANGE_AUDIO) + 7) & ~7u;
    auto attributes = ValueAs<KSMULTIPLE_ITEM>(ranges, at);
    EXPECT_EQ(1u, attributes.Count);
    auto mode = ValueAs<KSATTRIBUTE_AUDIOSIGNALPROCESSING_MODE>(ranges, at + sizeof(KSMULTIPLE_ITEM));
    EXPECT_TRUE(IsEqualGUID(AUDIO_SIGNALPROCESSINGMODE_RAW, mode.SignalProcessingMode));
    at += (attributes.Size + 7) & ~7u;
    EXPECT_TRUE(IsEqualGUID(KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, ValueAs<KSDATARANGE>(ranges, at).SubFormat));

    // Size steps of a list: 0, the Size alone, Size and Count, between (too small), all.
    Bytes nodes = sim::ks::Property(KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_NODES, KSPROPERTY_TYPE_GET);
    struct Step {
        ULONG room;
        NTSTATUS status;
        ULONG bytes;
    };
    // The node list is an 8-byte header plus two 16-byte GUIDs, 40 bytes in total. With 0 bytes
    // the answer is overflow plus the size 40. With 4 bytes it is Size alone, and with 8 bytes it
    // is Size and Count. With 12 bytes it is more than the header but not the whole list, so too
    // small. With 40 bytes it is everything.
    for (Step step : {Step{0, STATUS_BUFFER_OVERFLOW, 40}, Step{4, STATUS_SUCCESS, 4}, Step{8, STATUS_SUCCESS, 8},
                      Step{12, STATUS_BUFFER_TOO_SMALL, 0}, Step{40, STATUS_SUCCESS, 40}}) {
        sim::ks::Answer answer = m_client->Get(m_topologyFilter, nodes, step.room);
        EXPECT_EQ(step.status, answer.status) << step.room;
        EXPECT_EQ(step.bytes, answer.bytes) << step.room;
    }
    sim::ks::Answer types = m_client->GetSized(m_topologyFilter, nodes);
    // The GUID at 8 + 16 is the second node's type, so node 1 is the mute node.
    EXPECT_TRUE(IsEqualGUID(KSNODETYPE_MUTE, ValueAs<GUID>(types, 8 + sizeof(GUID))));
    sim::ks::Answer connections = m_client->GetSized(
        m_topologyFilter, sim::ks::Property(KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_CONNECTIONS, KSPROPERTY_TYPE_GET));
    // Each KSTOPOLOGY_CONNECTION is 16 bytes, so offset 8 + 32 is the third connection. Its ToNode
    // of PCFILTER_NODE means it ends on a filter pin.
    EXPECT_EQ(3u, ValueAs<KSMULTIPLE_ITEM>(connections).Count);
    EXPECT_EQ(PCFILTER_NODE, ValueAs<KSTOPOLOGY_CONNECTION>(connections, 8 + 32).ToNode);
    sim::ks::Answer categories = m_client->GetSized(
        m_waveFilter, sim::ks::Property(KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_CATEGORIES, KSPROPERTY_TYPE_GET));
    // The wave filter's second category GUID is KSCATEGORY_RENDER.
    EXPECT_TRUE(IsEqualGUID(KSCATEGORY_RENDER, ValueAs<GUID>(categories, 8 + sizeof(GUID))));

    // Names from the seeded media categories: the pin's Name, the node's Name.
    sim::ks::Answer pinName = m_client->PinList(m_topologyFilter, KSPROPERTY_PIN_NAME, 1);
    ASSERT_EQ(STATUS_SUCCESS, pinName.status);
    EXPECT_EQ(u"Headphones", std::u16string(reinterpret_cast<const char16_t *>(pinName.value.data())));
    // The topology name is a filter property whose instance is the node id; not a node request.
    Bytes name = sim::ks::Property(KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_NAME, KSPROPERTY_TYPE_GET);
    ULONG node = fake::kBareNode;
    name.insert(name.end(), reinterpret_cast<uint8_t *>(&node), reinterpret_cast<uint8_t *>(&node) + 4);
    name.resize(32);
    sim::ks::Answer nodeName = m_client->GetSized(m_topologyFilter, name);
    ASSERT_EQ(STATUS_SUCCESS, nodeName.status);
    EXPECT_EQ(u"Bass", std::u16string(reinterpret_cast<const char16_t *>(nodeName.value.data())));
    EXPECT_EQ(STATUS_NOT_FOUND, m_client->PinList(m_topologyFilter, KSPROPERTY_PIN_NAME, 0).status);
}

TEST_F(KernelStreaming, PhysicalConnectionAnswersOnBothEndsWithALinkTheClientCanOpen)
{
    // From the wave bridge pin, the answer's Size covers the whole answer and Pin is topology pin
    // 0. The NUL-terminated link after the two ULONGs (offset 8) is the topology filter's own
    // link, and the client can open it.
    sim::ks::Answer fromWave = m_client->PinList(m_waveFilter, KSPROPERTY_PIN_PHYSICALCONNECTION, fake::kBridgePin);
    ASSERT_EQ(STATUS_SUCCESS, fromWave.status);
    auto connection = ValueAs<KSPIN_PHYSICALCONNECTION>(fromWave);
    EXPECT_EQ(fromWave.bytes, connection.Size);
    EXPECT_EQ(0u, connection.Pin);
    std::u16string link(reinterpret_cast<const char16_t *>(fromWave.value.data() + 8));
    EXPECT_EQ(LinkOf(u"KsTopo"), link);
    HANDLE opened = m_client->Open(link);
    EXPECT_NE(nullptr, opened);
    m_client->Close(opened);

    // From the topology side, the answer names the wave bridge pin. The render pin has no physical
    // connection, so it gets STATUS_NOT_FOUND.
    sim::ks::Answer fromTopology = m_client->PinList(m_topologyFilter, KSPROPERTY_PIN_PHYSICALCONNECTION, 0);
    ASSERT_EQ(STATUS_SUCCESS, fromTopology.status);
    EXPECT_EQ(fake::kBridgePin, ValueAs<KSPIN_PHYSICALCONNECTION>(fromTopology).Pin);
    EXPECT_EQ(STATUS_NOT_FOUND,
              m_client->PinList(m_waveFilter, KSPROPERTY_PIN_PHYSICALCONNECTION, fake::kRenderPin).status);
}

//
// Intersection.
//
Bytes ClientRanges(std::vector<Bytes> ranges)
{
    Bytes list(8);
    for (auto &range : ranges) {
        range.resize((range.size() + 7) & ~size_t(7));
        list.insert(list.end(), range.begin(), range.end());
    }
    KSMULTIPLE_ITEM header = {(ULONG)list.size(), (ULONG)ranges.size()};
    memcpy(list.data(), &header, sizeof(header));
    return list;
}

// A PCM audio range with the WAVEFORMATEX specifier and at most 2 channels. Its bit-depth and rate
// limits stay 0, and FormatSize is the full audio range.
Bytes PcmRange()
{
    KSDATARANGE_AUDIO range = {};
    range.DataRange.FormatSize = sizeof(range);
    range.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    range.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    range.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    range.MaximumChannels = 2;
    Bytes bytes(sizeof(range));
    memcpy(bytes.data(), &range, sizeof(range));
    return bytes;
}

TEST_F(KernelStreaming, IntersectionWalksThePairsAsksTheMiniportAndFallsBack)
{
    Bytes ieee = PcmRange();
    // A copy of the PCM range with only its SubFormat changed to IEEE float. It is used as a
    // second client range and as a range the capture pin cannot match.
    reinterpret_cast<KSDATARANGE *>(ieee.data())->SubFormat = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
    // NO_MATCH moves on: the PCM client range pairs only with the pin's first range (the
    // attribute entry is skipped), the float range with the third.
    fake::Ks().intersectionAnswers = {STATUS_NO_MATCH, STATUS_SUCCESS, STATUS_NO_MATCH, STATUS_SUCCESS};
    sim::ks::Answer answer = m_client->Intersect(m_waveFilter, fake::kRenderPin, ClientRanges({PcmRange(), ieee}));
    EXPECT_EQ(STATUS_SUCCESS, answer.status);
    // The answer is one KSDATAFORMAT_WAVEFORMATEX, the format from the successful float pairing.
    EXPECT_EQ(sizeof(KSDATAFORMAT_WAVEFORMATEX), answer.bytes);
    EXPECT_EQ(4, fake::Ks().intersections);  // the size query and the fetch, each NO_MATCH first

    // NOT_IMPLEMENTED: the port's own answer, the pin range as a 64-byte format with Flags 0.
    fake::Ks().intersections = 0;
    fake::Ks().intersectionAnswers.clear();
    answer = m_client->Intersect(m_waveFilter, fake::kRenderPin, ClientRanges({PcmRange()}));
    ASSERT_EQ(STATUS_SUCCESS, answer.status);
    EXPECT_EQ(sizeof(KSDATAFORMAT), answer.bytes);
    auto format = ValueAs<KSDATAFORMAT>(answer);
    EXPECT_EQ(0u, format.Flags);
    EXPECT_EQ(sizeof(KSDATAFORMAT), format.FormatSize);
    EXPECT_TRUE(IsEqualGUID(KSDATAFORMAT_SUBTYPE_PCM, format.SubFormat));

    // A malformed client list is refused before any miniport call.
    fake::Ks().intersections = 0;
    // Three malformed lists. The first has a header Size 8 bytes past the data. The second has a
    // range FormatSize of 63, below the 64-byte KSDATARANGE. The third has a range flagged
    // KSDATARANGE_ATTRIBUTES with no attribute list after it.
    Bytes truncated = ClientRanges({PcmRange()});
    reinterpret_cast<KSMULTIPLE_ITEM *>(truncated.data())->Size += 8;
    Bytes shortRange = PcmRange();
    reinterpret_cast<KSDATARANGE *>(shortRange.data())->FormatSize = 63;
    Bytes attributed = PcmRange();
    reinterpret_cast<KSDATARANGE *>(attributed.data())->Flags = KSDATARANGE_ATTRIBUTES;
    for (const Bytes &list : {truncated, ClientRanges({shortRange}), ClientRanges({attributed})}) {
        EXPECT_EQ(STATUS_INVALID_PARAMETER, m_client->Intersect(m_waveFilter, fake::kRenderPin, list).status);
    }
    EXPECT_EQ(0, fake::Ks().intersections);
    // The capture pin has no range that the float client range fits, so the answer is
    // STATUS_NO_MATCH.
    EXPECT_EQ(STATUS_NO_MATCH, m_client->Intersect(m_waveFilter, fake::kCapturePin, ClientRanges({ieee})).status);
}

//
// Formats a pin would take, and its signal-processing modes.
//
TEST_F(KernelStreaming, AProposedFormatMatchesARangeByItsGuidsAndLimits)
{
    // Only the KSDATAFORMAT SubFormat is replaced. The WAVEFORMATEX channels, bits and rate still
    // come from the arguments.
    auto withFormat = [](ULONG channels, ULONG bits, ULONG rate, const GUID &subFormat) {
        Bytes format = sim::ks::WaveFormat(channels, bits, rate);
        reinterpret_cast<KSDATAFORMAT *>(format.data())->SubFormat = subFormat;
        return format;
    };
    Bytes pcm = withFormat(2, 16, 48000, KSDATAFORMAT_SUBTYPE_PCM);
    Bytes oversized = pcm;
    // FormatSize is set 8 bytes past the value actually sent. truncated ends one byte before a
    // whole KSDATAFORMAT.
    reinterpret_cast<KSDATAFORMAT *>(oversized.data())->FormatSize = (ULONG)pcm.size() + 8;
    Bytes truncated(pcm.begin(), pcm.begin() + sizeof(KSDATAFORMAT) - 1);
    struct Case {
        const char *name;
        ULONG pin;
        Bytes format;
        NTSTATUS status;
    };
    // Taken together, the render pin accepts 2-channel 16-bit PCM at 44100 to 48000 Hz, and 32-bit
    // float only at 48000 Hz. The capture pin accepts 2-channel 16-bit PCM at 48000 Hz only. Size
    // errors and pin id 3 are STATUS_INVALID_PARAMETER, and any other mismatch is STATUS_NO_MATCH.
    const Case cases[] = {
        {"inside the first range", fake::kRenderPin, pcm, STATUS_SUCCESS},
        {"its lowest rate", fake::kRenderPin, withFormat(2, 16, 44100, KSDATAFORMAT_SUBTYPE_PCM), STATUS_SUCCESS},
        {"the range after the attribute list", fake::kRenderPin,
         withFormat(2, 32, 48000, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT), STATUS_SUCCESS},
        {"a rate above the range", fake::kRenderPin, withFormat(2, 16, 96000, KSDATAFORMAT_SUBTYPE_PCM),
         STATUS_NO_MATCH},
        {"more channels", fake::kRenderPin, withFormat(6, 16, 48000, KSDATAFORMAT_SUBTYPE_PCM), STATUS_NO_MATCH},
        {"other bits", fake::kRenderPin, withFormat(2, 24, 48000, KSDATAFORMAT_SUBTYPE_PCM), STATUS_NO_MATCH},
        {"float at a rate only PCM has", fake::kRenderPin,
         withFormat(2, 32, 44100, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT), STATUS_NO_MATCH},
        {"a subformat no range has", fake::kRenderPin, withFormat(2, 16, 48000, KSDATAFORMAT_SUBTYPE_ANALOG),
         STATUS_NO_MATCH},
        {"the capture pin", fake::kCapturePin, pcm, STATUS_SUCCESS},
        {"the capture pin at another rate", fake::kCapturePin, withFormat(2, 16, 44100, KSDATAFORMAT_SUBTYPE_PCM),
         STATUS_NO_MATCH},
        {"a format size past the value", fake::kRenderPin, oversized, STATUS_INVALID_PARAMETER},
        {"shorter than a format", fake::kRenderPin, truncated, STATUS_INVALID_PARAMETER},
        {"a pin past the pins", fake::kWavePinCount, pcm, STATUS_INVALID_PARAMETER},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sim::ks::Answer answer = m_client->Set(
            m_waveFilter,
            sim::ks::PinProperty(KSPROPSETID_Pin, KSPROPERTY_PIN_PROPOSEDATAFORMAT, KSPROPERTY_TYPE_SET, c.pin),
            c.format);
        EXPECT_EQ(c.status, answer.status);
        EXPECT_TRUE(answer.guardsIntact);
    }
    // It asks nothing of the miniport.
    EXPECT_EQ(0, fake::Ks().intersections);
    EXPECT_EQ(0, fake::Ks().newStreams);
}

TEST_F(KernelStreaming, ModesComeFromTheMiniportCountFirstAndOnlyWhereItOffersThem)
{
    // The answer is a KSMULTIPLE_ITEM followed by a single mode GUID, 8 + 16 = 24 bytes, with Size
    // equal to the bytes returned.
    sim::ks::Answer modes = m_client->Modes(m_waveFilter, fake::kRenderPin);
    ASSERT_EQ(STATUS_SUCCESS, modes.status);
    ASSERT_EQ(sizeof(KSMULTIPLE_ITEM) + sizeof(GUID), modes.bytes);
    EXPECT_EQ(modes.bytes, ValueAs<KSMULTIPLE_ITEM>(modes).Size);
    EXPECT_EQ(1u, ValueAs<KSMULTIPLE_ITEM>(modes).Count);
    EXPECT_TRUE(IsEqualGUID(AUDIO_SIGNALPROCESSINGMODE_RAW, ValueAs<GUID>(modes, sizeof(KSMULTIPLE_ITEM))));
    EXPECT_EQ(4, fake::Ks().modeQueries);  // the count, then the array, for the size query and the fetch

    // The miniport's refusal is the answer; a pin past the pins never reaches it; a topology
    // miniport offers no modes.
    fake::Ks().modeQueries = 0;
    EXPECT_EQ(STATUS_NOT_SUPPORTED, m_client->Modes(m_waveFilter, fake::kCapturePin).status);
    EXPECT_EQ(STATUS_INVALID_PARAMETER, m_client->Modes(m_waveFilter, fake::kWavePinCount).status);
    EXPECT_EQ(1, fake::Ks().modeQueries);
    EXPECT_EQ(STATUS_NOT_FOUND, m_client->Modes(m_topologyFilter, 0).status);

    // A pin created with the raw mode named in its format's attribute list.
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    // The pin's format carries an attribute list naming the raw mode. The current-format GET must
    // return the same bytes, attribute list included.
    Bytes format = sim::ks::WithModeAttribute(sim::ks::WaveFormat(2, 16, 48000), AUDIO_SIGNALPROCESSINGMODE_RAW);
    HANDLE pin = m_client->CreatePin(m_waveFilter, sim::ks::PinConnect(fake::kRenderPin, format), GENERIC_WRITE, &status);
    ASSERT_NE(nullptr, pin) << std::hex << status;
    sim::ks::Answer current = m_client->GetSized(
        pin, sim::ks::Property(KSPROPSETID_Connection, KSPROPERTY_CONNECTION_DATAFORMAT, KSPROPERTY_TYPE_GET));
    ASSERT_EQ(STATUS_SUCCESS, current.status);
    EXPECT_EQ(format.size(), current.bytes);
    EXPECT_TRUE(std::equal(format.begin(), format.end(), current.value.begin()));
    EXPECT_EQ(STATUS_SUCCESS, m_client->Close(pin));
}

//
// Pins.
//
TEST_F(KernelStreaming, PinCreateChecksTheRequestBeforeTheMiniportHearsOfIt)
{
    // In the create buffer the data format starts 72 bytes in, right after the KSPIN_CONNECT.
    // withConnect edits the connect header and the format in a copy of good.
    Bytes good = sim::ks::PinConnect(fake::kRenderPin, sim::ks::WaveFormat(2, 16, 48000));
    auto withConnect = [&](auto change) {
        Bytes bytes = good;
        change(*reinterpret_cast<KSPIN_CONNECT *>(bytes.data()), *reinterpret_cast<KSDATAFORMAT *>(bytes.data() + 72));
        return bytes;
    };
    // The format is flagged as carrying attributes, but nothing follows it in the buffer.
    Bytes attributeOutside = withConnect([](KSPIN_CONNECT &, KSDATAFORMAT &f) { f.Flags = KSDATAFORMAT_ATTRIBUTES; });
    Bytes shortFormat = good;
    // The buffer keeps only 63 bytes of format, one short of a KSDATAFORMAT.
    shortFormat.resize(72 + 63);
    struct Case {
        const char *name;
        Bytes buffer;
        NTSTATUS status;
    };
    // Pin id 3 is past the three pins. Medium.Set is cleared, and PinToHandle is non-null. The
    // bridge pin cannot be instantiated, so it is STATUS_INVALID_DEVICE_REQUEST. A FormatSize of
    // 200 runs past the buffer, and an analog subformat matches no range.
    const Case cases[] = {
        {"pin id past the pins", withConnect([](KSPIN_CONNECT &c, KSDATAFORMAT &) { c.PinId = 3; }),
         STATUS_INVALID_PARAMETER},
        {"another medium", withConnect([](KSPIN_CONNECT &c, KSDATAFORMAT &) { c.Medium.Set = GUID_NULL; }),
         STATUS_INVALID_PARAMETER},
        {"a pin to connect to", withConnect([](KSPIN_CONNECT &c, KSDATAFORMAT &) { c.PinToHandle = (HANDLE)4; }),
         STATUS_INVALID_PARAMETER},
        {"a bridge pin", withConnect([](KSPIN_CONNECT &c, KSDATAFORMAT &) { c.PinId = fake::kBridgePin; }),
         STATUS_INVALID_DEVICE_REQUEST},
        {"a short format", shortFormat, STATUS_INVALID_PARAMETER},
        {"a format size past the buffer", withConnect([](KSPIN_CONNECT &, KSDATAFORMAT &f) { f.FormatSize = 200; }),
         STATUS_INVALID_PARAMETER},
        {"an attribute list outside the buffer", attributeOutside, STATUS_INVALID_PARAMETER},
        {"a subformat no range has",
         withConnect([](KSPIN_CONNECT &, KSDATAFORMAT &f) { f.SubFormat = KSDATAFORMAT_SUBTYPE_ANALOG; }),
         STATUS_NO_MATCH},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        NTSTATUS status = STATUS_SUCCESS;
        EXPECT_EQ(nullptr, m_client->CreatePin(m_waveFilter, c.buffer, GENERIC_WRITE, &status));
        EXPECT_EQ(c.status, status);
    }
    // None of the refused creates may reach NewStream.
    EXPECT_EQ(0, fake::Ks().newStreams);

    NTSTATUS status = STATUS_UNSUCCESSFUL;
    HANDLE pin = m_client->CreatePin(m_waveFilter, good, GENERIC_WRITE, &status);
    ASSERT_NE(nullptr, pin) << std::hex << status;
    EXPECT_EQ(1, fake::Ks().newStreams);
    // newStreamOuter starts at (PVOID)1 in KsState, so reading null here shows the port passed no
    // outer unknown. The pool must be NonPagedPoolNx and the capture flag false for pin 0.
    EXPECT_EQ(fake::kRenderPin, fake::Ks().newStreamPin);
    EXPECT_FALSE(fake::Ks().newStreamCapture);
    EXPECT_EQ(NonPagedPoolNx, fake::Ks().newStreamPool);
    EXPECT_EQ(nullptr, fake::Ks().newStreamOuter);
    // A second instance on a pin that allows one.
    EXPECT_EQ(nullptr, m_client->CreatePin(m_waveFilter, good, GENERIC_WRITE, &status));
    EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, status);
    EXPECT_EQ(1, fake::Ks().newStreams);
    // Relative to a file that is not a filter.
    EXPECT_EQ(nullptr, m_client->CreatePin(pin, good, GENERIC_WRITE, &status));
    EXPECT_EQ(STATUS_INVALID_PARAMETER, status);

    // CINSTANCES for pin 0 reports the one open instance.
    sim::ks::Answer instances = m_client->Get(
        m_waveFilter, sim::ks::PinProperty(KSPROPSETID_Pin, KSPROPERTY_PIN_CINSTANCES, KSPROPERTY_TYPE_GET, 0), 8);
    EXPECT_EQ(1u, ValueAs<KSPIN_CINSTANCES>(instances).CurrentCount);
    // The content-protection id reaches the stream directly.
    DRMRIGHTS rights = {};
    // Content id 7 is set through the pin and read back from the fake stream's record.
    EXPECT_EQ(STATUS_SUCCESS, m_client->SetContentId(pin, 7, rights));
    EXPECT_EQ(7u, fake::Ks().contentId);
    EXPECT_EQ(STATUS_SUCCESS, m_client->Close(pin));
    // Closing the only pin must destroy its stream.
    EXPECT_EQ(0, fake::Ks().streams);
}

TEST_F(KernelStreaming, StatesStepOneAtATimeAndAFailingStepKeepsTheLastStateReached)
{
    HANDLE pin = CreateRenderPin();
    ASSERT_NE(nullptr, pin);
    // A client that jumps: PortCls steps the stream through every state between.
    Bytes setState = sim::ks::Property(KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_SET);
    // A jump from STOP to RUN is recorded by the fake as the three steps ACQUIRE, PAUSE and RUN.
    ULONG run = KSSTATE_RUN;
    Bytes value(4);
    memcpy(value.data(), &run, 4);
    EXPECT_EQ(STATUS_SUCCESS, m_client->Set(pin, setState, value).status);
    EXPECT_EQ((std::vector<KSSTATE>{KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN}), fake::Ks().states);

    fake::Ks().states.clear();
    // Going from RUN to STOP, the PAUSE step succeeds and the ACQUIRE step fails. The call returns
    // the failure and the pin reports PAUSE, the last state it reached.
    fake::Ks().failState = KSSTATE_ACQUIRE;
    EXPECT_EQ(STATUS_UNSUCCESSFUL, m_client->SetState(pin, KSSTATE_STOP));
    KSSTATE state = KSSTATE_STOP;
    EXPECT_EQ(STATUS_SUCCESS, m_client->GetState(pin, &state));
    EXPECT_EQ(KSSTATE_PAUSE, state);
    EXPECT_EQ((std::vector<KSSTATE>{KSSTATE_PAUSE, KSSTATE_ACQUIRE}), fake::Ks().states);
    // With failState back at -1, the STOP request completes so the format can be changed.
    fake::Ks().failState = -1;
    EXPECT_EQ(STATUS_SUCCESS, m_client->SetState(pin, KSSTATE_STOP));

    // A format change reads the buffer again.
    fake::Ks().bufferSize = 4800;
    Bytes setFormat = sim::ks::Property(KSPROPSETID_Connection, KSPROPERTY_CONNECTION_DATAFORMAT, KSPROPERTY_TYPE_SET);
    EXPECT_EQ(STATUS_SUCCESS, m_client->Set(pin, setFormat, sim::ks::WaveFormat(2, 16, 44100)).status);
    EXPECT_EQ(1, fake::Ks().formats);
    sim::ks::Answer format = m_client->GetSized(
        pin, sim::ks::Property(KSPROPSETID_Connection, KSPROPERTY_CONNECTION_DATAFORMAT, KSPROPERTY_TYPE_GET));
    EXPECT_EQ(44100u, ValueAs<KSDATAFORMAT_WAVEFORMATEX>(format).WaveFormatEx.nSamplesPerSec);
    Bytes analog = sim::ks::WaveFormat(2, 16, 48000);
    reinterpret_cast<KSDATAFORMAT *>(analog.data())->SubFormat = KSDATAFORMAT_SUBTYPE_ANALOG;
    EXPECT_EQ(STATUS_NO_MATCH, m_client->Set(pin, setFormat, analog).status);
    EXPECT_EQ(1, fake::Ks().formats);
    EXPECT_EQ(STATUS_SUCCESS, m_client->Close(pin));
}

//
// The pump.
//
TEST_F(KernelStreaming, RenderDataReachesTheCyclicBufferInOrderAndRunningDryIsCountedAsUnderrun)
{
    HANDLE pin = CreateRenderPin();
    ASSERT_NE(nullptr, pin);
    // 48000 frames × 2 channels × 2 bytes = 192000 bytes per second, so 10 ms is 1920 bytes.
    const ULONG period = 1920;  // 10 ms of 48 kHz 16-bit stereo
    sim::ks::RunOptions options;
    options.wakeUps = 200;      // two seconds
    // 150 periods is 1.5 s of data against 2 s of wake-ups, so the last 50 wake-ups have nothing
    // to write.
    Bytes data(period * 150);   // the client runs dry for the last half second
    for (size_t i = 0; i < data.size(); i++) {
        // i % 251 + 1 ranges over 1 to 251, so any 0 in rendered can only be silence the port
        // wrote.
        data[i] = (uint8_t)(i % 251 + 1);  // never 0, which is silence
    }
    sim::ks::RunResult run = m_client->Render(pin, data, options);
    ASSERT_EQ(STATUS_SUCCESS, run.status);
    EXPECT_EQ(period, run.periodBytes);
    // 9600 is KsState's default bufferSize, which is 50 ms at 192000 bytes per second.
    EXPECT_EQ(9600u, run.bufferBytes);
    EXPECT_EQ(data.size(), run.bytes);
    // The offsets never go backwards while the cyclic position wraps at BufferSize many times.
    ASSERT_EQ(options.wakeUps, run.positions.size());
    for (size_t i = 1; i < run.positions.size(); i++) {
        ASSERT_GE(run.positions[i].PlayOffset, run.positions[i - 1].PlayOffset) << i;
        ASSERT_GE(run.positions[i].WriteOffset, run.positions[i - 1].WriteOffset) << i;
    }
    // 2 s at 192000 B/s is 384000 bytes, or 40 buffers of 9600. A PlayOffset past 30 × 9600 =
    // 288000 shows the offsets kept counting across many wraps.
    EXPECT_GT(run.positions.back().PlayOffset, 30u * 9600);

    const Bytes &rendered = fake::Ks().rendered;
    ASSERT_GE(rendered.size(), data.size());
    EXPECT_TRUE(std::equal(data.begin(), data.end(), rendered.begin()));
    // After the client's data, the stream may consume only silence, meaning zero bytes.
    for (size_t i = data.size(); i < rendered.size(); i++) {
        ASSERT_EQ(0, rendered[i]) << i;
    }
    auto counters = host::portcls::PinCountersOf(m_wave);
    ASSERT_EQ(1u, counters.size());
    EXPECT_GT(counters[0].underrunBytes, 0u);
    // Each Notify the fake makes is matched by one service run. The fake moves in 5 ms steps, so
    // each 10 ms wake-up gives at least two, which is at least 400 in all.
    EXPECT_EQ(counters[0].notifies, counters[0].serviceRuns);
    EXPECT_GE(counters[0].notifies, options.wakeUps * 2);
    KSSTATE state = KSSTATE_RUN;
    EXPECT_EQ(STATUS_SUCCESS, m_client->GetState(pin, &state));
    // The pin is back in STOP after Render returns.
    EXPECT_EQ(KSSTATE_STOP, state);
    EXPECT_EQ(STATUS_SUCCESS, m_client->Close(pin));
}

TEST_F(KernelStreaming, CaptureRampComesBackWholeThroughReads)
{
    NTSTATUS status;
    HANDLE pin = m_client->CreatePin(m_waveFilter, sim::ks::PinConnect(fake::kCapturePin, sim::ks::WaveFormat(2, 16, 48000)),
                                     GENERIC_READ, &status);
    ASSERT_NE(nullptr, pin) << std::hex << status;
    EXPECT_TRUE(fake::Ks().newStreamCapture);
    sim::ks::RunOptions options;
    options.wakeUps = 20;
    Bytes captured;
    sim::ks::RunResult run = m_client->Capture(pin, &captured, options);
    ASSERT_EQ(STATUS_SUCCESS, run.status);
    EXPECT_EQ(1920u, run.periodBytes);
    EXPECT_EQ(captured.size(), run.bytes);
    // One read completes per wake-up once the first period is captured.
    EXPECT_GE(captured.size(), (options.wakeUps - 1) * 1920u);
    EXPECT_EQ(0u, captured.size() % 1920);
    for (size_t b = 0; b < captured.size(); b++) {
        // Captured byte b must equal b truncated to 8 bits, so no byte of the ramp is lost,
        // repeated or reordered.
        ASSERT_EQ((uint8_t)b, captured[b]) << b;
    }
    EXPECT_EQ(0u, host::portcls::PinCountersOf(m_wave)[0].overrunBytes);
    EXPECT_EQ(STATUS_SUCCESS, m_client->Close(pin));
}

TEST_F(KernelStreaming, ResetAndCloseCancelPendingRequests)
{
    HANDLE pin = CreateRenderPin();
    ASSERT_NE(nullptr, pin);
    Bytes data(1920, 1);
    // A write while the pin is in STOP completes at once with STATUS_INVALID_DEVICE_STATE.
    EXPECT_EQ(STATUS_INVALID_DEVICE_STATE, m_client->Write(pin, data.data(), 1920)->Wait());
    // In ACQUIRE, a write stays pending. KSRESET_BEGIN cancels it, and writes made during the
    // reset are refused with STATUS_DEVICE_NOT_READY.
    ASSERT_EQ(STATUS_SUCCESS, m_client->SetState(pin, KSSTATE_ACQUIRE));
    auto first = m_client->Write(pin, data.data(), 1920);
    EXPECT_FALSE(first->Done());
    EXPECT_EQ(STATUS_SUCCESS, m_client->Reset(pin, KSRESET_BEGIN));
    EXPECT_EQ(STATUS_CANCELLED, first->Wait());
    EXPECT_EQ(STATUS_DEVICE_NOT_READY, m_client->Write(pin, data.data(), 1920)->Wait());
    // After KSRESET_END, writes pend again. Closing the pin cancels the one still waiting.
    EXPECT_EQ(STATUS_SUCCESS, m_client->Reset(pin, KSRESET_END));
    auto second = m_client->Write(pin, data.data(), 1920);
    EXPECT_FALSE(second->Done());
    EXPECT_EQ(STATUS_SUCCESS, m_client->Close(pin));
    EXPECT_EQ(STATUS_CANCELLED, second->Wait());
}

//
// Events.
//
// An event or semaphore object of the client's process, as the client's CreateEvent makes it.
HANDLE UserObject(host::io::UserProcess &process, bool semaphore, PVOID *body)
{
    // The semaphore starts at 0 with a limit of 100. The event is a notification event, initially
    // not signalled.
    if (semaphore) {
        auto object = static_cast<PKSEMAPHORE>(host::ob::CreateObject(*ExSemaphoreObjectType, sizeof(KSEMAPHORE)));
        KeInitializeSemaphore(object, 0, 100);
        *body = object;
    } else {
        auto object = static_cast<PKEVENT>(host::ob::CreateObject(*ExEventObjectType, sizeof(KEVENT)));
        KeInitializeEvent(object, NotificationEvent, FALSE);
        *body = object;
    }
    // The object is inserted as a handle of the client's process. The creation reference is then
    // dropped, so the handle keeps the object alive and the caller must close it. body stays
    // usable for reading the state only while that handle is open.
    HANDLE handle = host::ob::InsertHandle(*body, 0x1F0003, false, process.Process());
    ObDereferenceObject(*body);
    return handle;
}

// Builds a KSE_NODE enable request for AudioControlChange/CONTROL_CHANGE. KSEVENT_TYPE_TOPOLOGY is
// always ORed into the flags so the node id is read.
Bytes NodeEvent(ULONG node, ULONG flags = KSEVENT_TYPE_ENABLE)
{
    KSE_NODE event = {};
    event.Event.Set = KSEVENTSETID_AudioControlChange;
    event.Event.Id = KSEVENT_CONTROL_CHANGE;
    event.Event.Flags = flags | KSEVENT_TYPE_TOPOLOGY;
    event.NodeId = node;
    Bytes bytes(sizeof(event));
    memcpy(bytes.data(), &event, sizeof(event));
    return bytes;
}

TEST_F(KernelStreaming, NodeEventsSignalTheirOwnHandleOnceAndAreRemovedByDisableAndClose)
{
    PVOID eventBody = nullptr;
    PVOID semaphoreBody = nullptr;
    HANDLE event = UserObject(m_client->Process(), false, &eventBody);
    HANDLE semaphore = UserObject(m_client->Process(), true, &semaphoreBody);
    KSEVENTDATA eventData = {};
    eventData.NotificationType = KSEVENTF_EVENT_HANDLE;
    eventData.EventHandle.Event = event;
    KSEVENTDATA semaphoreData = {};
    semaphoreData.NotificationType = KSEVENTF_SEMAPHORE_HANDLE;
    semaphoreData.SemaphoreHandle.Semaphore = semaphore;
    // The same node-0 request is enabled twice, once with the event handle and once with the
    // semaphore handle, giving two list entries.
    Bytes enable = NodeEvent(fake::kTableNode);
    host::io::UserProcess &process = m_client->Process();
    ASSERT_EQ(STATUS_SUCCESS, process.DeviceIoControl(m_topologyFilter, IOCTL_KS_ENABLE_EVENT, enable.data(),
                                                      (ULONG)enable.size(), &eventData, sizeof(eventData)));
    ASSERT_EQ(STATUS_SUCCESS, process.DeviceIoControl(m_topologyFilter, IOCTL_KS_ENABLE_EVENT, enable.data(),
                                                      (ULONG)enable.size(), &semaphoreData, sizeof(semaphoreData)));
    // Refused before the handler: a node without a table, a kernel-only notification type.
    Bytes bare = NodeEvent(fake::kBareNode);
    EXPECT_EQ(STATUS_NOT_FOUND, process.DeviceIoControl(m_topologyFilter, IOCTL_KS_ENABLE_EVENT, bare.data(),
                                                        (ULONG)bare.size(), &eventData, sizeof(eventData)));
    // KSEVENTF_DPC is refused from a user request with STATUS_INVALID_PARAMETER.
    KSEVENTDATA dpc = {};
    dpc.NotificationType = KSEVENTF_DPC;
    EXPECT_EQ(STATUS_INVALID_PARAMETER, process.DeviceIoControl(m_topologyFilter, IOCTL_KS_ENABLE_EVENT, enable.data(),
                                                                (ULONG)enable.size(), &dpc, sizeof(dpc)));

    auto events = Query<IPortEvents>(m_topology, IID_IPortEvents);
    GUID set = KSEVENTSETID_AudioControlChange;
    // No entry is on node 1, so nothing is signalled.
    events->GenerateEventList(&set, KSEVENT_CONTROL_CHANGE, FALSE, 0, TRUE, fake::kBareNode);
    EXPECT_EQ(0, KeReadStateEvent(static_cast<PKEVENT>(eventBody)));
    // This generation is filtered to pin 3, which the entries do not match because they were
    // enabled on the filter.
    events->GenerateEventList(&set, KSEVENT_CONTROL_CHANGE, TRUE, 3, TRUE, fake::kTableNode);  // a pin filter
    EXPECT_EQ(0, KeReadStateEvent(static_cast<PKEVENT>(eventBody)));
    GUID other = KSPROPSETID_Pin;
    // A different set GUID leaves the semaphore at 0.
    events->GenerateEventList(&other, KSEVENT_CONTROL_CHANGE, FALSE, 0, TRUE, fake::kTableNode);
    EXPECT_EQ(0, KeReadStateSemaphore(static_cast<PKSEMAPHORE>(semaphoreBody)));
    // A matching set and node signal both entries: the event becomes signalled and the semaphore
    // count becomes 1.
    events->GenerateEventList(&set, KSEVENT_CONTROL_CHANGE, FALSE, 0, TRUE, fake::kTableNode);
    EXPECT_EQ(1, KeReadStateEvent(static_cast<PKEVENT>(eventBody)));
    EXPECT_EQ(1, KeReadStateSemaphore(static_cast<PKSEMAPHORE>(semaphoreBody)));
    // A null set with no node filter matches every entry. The semaphore rises to 2, and the
    // notification event simply stays signalled.
    events->GenerateEventList(nullptr, KSEVENT_CONTROL_CHANGE, FALSE, 0, FALSE, 0);  // every set, every node
    EXPECT_EQ(2, KeReadStateSemaphore(static_cast<PKSEMAPHORE>(semaphoreBody)));

    // Disable by the address the client enabled with; then a disable that matches nothing.
    fake::Ks().seen.clear();
    // Disabling uses the same KSEVENTDATA address as the enable. A second disable with that
    // address finds nothing and returns STATUS_NOT_FOUND.
    EXPECT_EQ(STATUS_SUCCESS, process.DeviceIoControl(m_topologyFilter, IOCTL_KS_DISABLE_EVENT, &semaphoreData,
                                                      sizeof(semaphoreData), nullptr, 0));
    EXPECT_EQ(STATUS_NOT_FOUND, process.DeviceIoControl(m_topologyFilter, IOCTL_KS_DISABLE_EVENT, &semaphoreData,
                                                        sizeof(semaphoreData), nullptr, 0));
    events->GenerateEventList(&set, KSEVENT_CONTROL_CHANGE, FALSE, 0, TRUE, fake::kTableNode);
    EXPECT_EQ(2, KeReadStateSemaphore(static_cast<PKSEMAPHORE>(semaphoreBody)));
    // Closing the filter removes the rest, each with the REMOVE verb.
    EXPECT_EQ(STATUS_SUCCESS, m_client->Close(m_topologyFilter));
    m_topologyFilter = nullptr;
    ASSERT_EQ(2u, fake::Ks().seen.size());
    EXPECT_EQ((ULONG)PCEVENT_VERB_REMOVE, fake::Ks().seen[0].verb);
    EXPECT_EQ((ULONG)PCEVENT_VERB_REMOVE, fake::Ks().seen[1].verb);
    auto counters = host::portcls::EventCountersOf(m_topology);
    // Six GenerateEventList calls were made. Entries signalled: two on the matching node, two on
    // the all-sets call and one after the disable, 2 + 2 + 1 = 5.
    EXPECT_EQ(6u, counters.generateCalls);
    EXPECT_EQ(5u, counters.entriesSignalled);
    events->Release();
    process.CloseHandle(event);
    process.CloseHandle(semaphore);
}

TEST_F(KernelStreaming, AnAddThatNeverJoinsTheListIsAViolationAndTheEntryIsFreed)
{
    PVOID body = nullptr;
    HANDLE event = UserObject(m_client->Process(), false, &body);
    KSEVENTDATA data = {};
    data.NotificationType = KSEVENTF_EVENT_HANDLE;
    data.EventHandle.Event = event;
    Bytes enable = NodeEvent(fake::kTableNode);
    // With Unwritten, the enable handler returns success but never adds the entry to the list. The
    // port still answers STATUS_SUCCESS and records one kViolation finding.
    fake::Ks().answer = fake::Answer::Unwritten;  // the handler succeeds without adding
    EXPECT_EQ(STATUS_SUCCESS, m_client->Process().DeviceIoControl(m_topologyFilter, IOCTL_KS_ENABLE_EVENT,
                                                                  enable.data(), (ULONG)enable.size(), &data,
                                                                  sizeof(data)));
    auto findings = host::verifier::TakeFindings();
    ASSERT_EQ(1u, findings.size());
    EXPECT_EQ(host::portcls::kViolation, findings[0].category);
    auto events = Query<IPortEvents>(m_topology, IID_IPortEvents);
    GUID set = KSEVENTSETID_AudioControlChange;
    // The entry was freed rather than kept, so even an all-nodes generation leaves the event
    // unsignalled.
    events->GenerateEventList(&set, KSEVENT_CONTROL_CHANGE, FALSE, 0, FALSE, 0);
    EXPECT_EQ(0, KeReadStateEvent(static_cast<PKEVENT>(body)));
    events->Release();
    m_client->Process().CloseHandle(event);
}

TEST_F(KernelStreaming, ReplayedMutationsOfEveryRequestGetClearStatusesAndStayInBounds)
{
    HANDLE pin = CreateRenderPin();
    ASSERT_NE(nullptr, pin);
    PVOID body = nullptr;
    HANDLE event = UserObject(m_client->Process(), false, &body);
    KSEVENTDATA data = {};
    data.NotificationType = KSEVENTF_EVENT_HANDLE;
    data.EventHandle.Event = event;
    Bytes eventData(sizeof(data));
    memcpy(eventData.data(), &data, sizeof(data));
    // The requests the client makes, each as the replay reads it.
    auto seed = [](uint8_t kind, uint8_t target, uint16_t output, const Bytes &input, const Bytes &value = {}) {
        Bytes bytes = {kind, target, (uint8_t)(output & 0xFF), (uint8_t)(output >> 8), (uint8_t)input.size()};
        bytes.insert(bytes.end(), input.begin(), input.end());
        bytes.insert(bytes.end(), value.begin(), value.end());
        return bytes;
    };
    // The intersection request is a KSP_PIN for pin 0 followed by a one-range client list.
    Bytes intersection = sim::ks::PinProperty(KSPROPSETID_Pin, KSPROPERTY_PIN_DATAINTERSECTION, KSPROPERTY_TYPE_GET, 0);
    Bytes ranges = ClientRanges({PcmRange()});
    intersection.insert(intersection.end(), ranges.begin(), ranges.end());
    ULONG run = KSSTATE_RUN;
    Bytes runValue(4);
    memcpy(runValue.data(), &run, 4);
    // The seeds use kind 0 for property requests, 1 for event enables, 2 for disables and 3 for
    // pin creates. They cover every path the client uses.
    const std::vector<Bytes> seeds = {
        seed(0, 0, 4, sim::ks::Property(KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES, KSPROPERTY_TYPE_GET)),
        seed(0, 1, 0, sim::ks::PinProperty(KSPROPSETID_Pin, KSPROPERTY_PIN_DATARANGES, KSPROPERTY_TYPE_GET, 0)),
        seed(0, 1, 200, intersection),
        seed(0, 1, 300, sim::ks::PinProperty(KSPROPSETID_Pin, KSPROPERTY_PIN_PHYSICALCONNECTION, KSPROPERTY_TYPE_GET, 1)),
        seed(0, 0, 40, sim::ks::NodeProperty(fake::kFakeSet, fake::kNodeItem, KSPROPERTY_TYPE_BASICSUPPORT, 0)),
        seed(0, 0, 40, sim::ks::Property(KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_CONNECTIONS, KSPROPERTY_TYPE_GET)),
        seed(0, 2, 16, sim::ks::Property(KSPROPSETID_Audio, KSPROPERTY_AUDIO_POSITION, KSPROPERTY_TYPE_GET)),
        seed(0, 2, 88, sim::ks::Property(KSPROPSETID_Connection, KSPROPERTY_CONNECTION_DATAFORMAT, KSPROPERTY_TYPE_GET)),
        seed(0, 2, 4, sim::ks::Property(KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_SET),
             runValue),
        seed(0, 2, 88, sim::ks::Property(KSPROPSETID_Connection, KSPROPERTY_CONNECTION_DATAFORMAT, KSPROPERTY_TYPE_SET),
             sim::ks::WaveFormat(2, 16, 44100)),
        seed(1, 0, sizeof(KSEVENTDATA), NodeEvent(fake::kTableNode), eventData),
        seed(2, 0, 0, eventData),
        seed(3, 1, 0, sim::ks::PinConnect(fake::kCapturePin, sim::ks::WaveFormat(2, 16, 48000))),
    };
    // xorshift64 from a fixed seed, so every run replays the same 3000 mutations and a failing
    // round number can be reproduced.
    uint64_t state = 0x9E3779B97F4A7C15ull;
    auto next = [&state]() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    for (int round = 0; round < 3000; round++) {
        Bytes bytes = seeds[next() % seeds.size()];
        // The input length is shrunk to 0 to n, or grown by up to 15 (capped at 255) with up to 63
        // random bytes appended. A bit can be flipped in input bytes 20 to 23, the KSPROPERTY
        // Flags. The byte after the 24-byte KSPROPERTY can be set to 0 to 4, around the node count
        // 2 and pin count 3. The output length can be set from 0 to 511, or any byte changed.
        switch (next() % 6) {
        case 0:
            bytes[4] = (uint8_t)(next() % (bytes[4] + 1));  // a truncated input
            break;
        case 1:
            bytes.resize(bytes.size() + next() % 64, (uint8_t)next());  // over-long
            bytes[4] = (uint8_t)std::min<size_t>(255, bytes[4] + next() % 16);
            break;
        case 2:
            if (bytes.size() > 5 + 24) {
                bytes[5 + 20 + next() % 4] ^= (uint8_t)(1u << (next() % 8));  // a verb or flag bit
            }
            break;
        case 3:
            if (bytes.size() > 5 + 24) {
                bytes[5 + 24] = (uint8_t)(next() % 5);  // node or pin ids around the counts
            }
            break;
        case 4:
            bytes[2] = (uint8_t)next();  // value sizes from 0 up, odd ones
            bytes[3] = (uint8_t)(next() % 2);
            break;
        default:
            bytes[next() % bytes.size()] = (uint8_t)next();  // any byte, the lengths included
            break;
        }
        // Whatever the request, the replayed answer must leave the guard bytes intact and must not
        // be left pending.
        sim::ks::Answer answer = m_client->Replay({m_topologyFilter, m_waveFilter, pin}, bytes);
        ASSERT_TRUE(answer.guardsIntact) << round;
        ASSERT_NE(STATUS_PENDING, answer.status) << round;
    }
    // A replayed state SET may have run the pin, so it is stopped before being closed.
    m_client->SetState(pin, KSSTATE_STOP);
    EXPECT_EQ(STATUS_SUCCESS, m_client->Close(pin));
    m_client->Process().CloseHandle(event);
}
//
// Allocation failures of the stand-in's own objects: the filter, the pin, the event entry, the
// kernel copies and the stream request records. Each is swept, one failing allocation at a time,
// over what the engine does with a filter: each failure reaches the client as
// STATUS_INSUFFICIENT_RESOURCES, and what was opened closes without a leak.
//
TEST_F(KernelStreaming, EveryAllocationOfTheStandInCanFailAndReachesTheClient)
{
    std::u16string waveLink = LinkOf(u"KsWave");
    Bytes data(1920 * 4, 7);
    // The engine's steps; the first failure ends them, and the status is the result.
    auto scenario = [&]() {
        NTSTATUS status = STATUS_SUCCESS;
        HANDLE filter = m_client->Open(waveLink, &status);
        if (!filter) {
            return status;
        }
        ULONG count = 0;
        status = m_client->PinCount(filter, &count);
        int event = 0;
        if (NT_SUCCESS(status)) {
            event = m_client->EnableEvent(m_topologyFilter, KSEVENTSETID_AudioControlChange, KSEVENT_CONTROL_CHANGE,
                                          fake::kTableNode, true, &status);
        }
        HANDLE pin = nullptr;
        if (NT_SUCCESS(status)) {
            pin = m_client->CreatePin(filter, sim::ks::PinConnect(fake::kRenderPin, sim::ks::WaveFormat(2, 16, 48000)),
                                      GENERIC_WRITE, &status);
        }
        if (NT_SUCCESS(status)) {
            status = m_client->Set(pin, sim::ks::Property(KSPROPSETID_Connection, KSPROPERTY_CONNECTION_DATAFORMAT,
                                                          KSPROPERTY_TYPE_SET),
                                   sim::ks::WaveFormat(2, 16, 44100))
                         .status;
        }
        if (NT_SUCCESS(status)) {
            sim::ks::RunOptions options;
            options.wakeUps = 3;
            status = m_client->Render(pin, data, options).status;
        }
        if (pin) {
            m_client->Close(pin);
        }
        if (event) {
            m_client->DisableEvent(event);
        }
        m_client->Close(filter);
        return status;
    };
    // For each pool tag, the nth allocation with that tag is failed for n = 1, 2, and so on. When
    // a run injects no failure, the scenario made fewer than n such allocations. That run must
    // succeed, and n > 1 shows the tag was allocated at least once.
    for (ULONG tag : {host::pool::Tag("PcFl"), host::pool::Tag("PcPn"), host::pool::Tag("PcEv"), host::pool::Tag("PcKb"),
                      host::pool::Tag("PcSr")}) {
        for (uint64_t n = 1;; n++) {
            // The tag's four bytes are printed as characters to name the tag in the trace.
            SCOPED_TRACE(::testing::Message() << std::string(reinterpret_cast<const char *>(&tag), 4) << " allocation " << n);
            host::pool::ClearFailures();
            host::pool::FailNthOfTag(tag, n);
            NTSTATUS status = scenario();
            bool injected = host::pool::InjectedFailureCount() > 0;
            host::pool::ClearFailures();
            // Settle runs before the stream count is checked, so closes still in progress finish
            // first.
            Settle();
            EXPECT_EQ(0, fake::Ks().streams);
            if (!injected) {
                EXPECT_EQ(STATUS_SUCCESS, status);
                EXPECT_GT(n, 1u) << "the scenario never allocated one";
                break;
            }
            EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, status);
            // A cap on the sweep: each run with an injected failure must end as
            // STATUS_INSUFFICIENT_RESOURCES, and more than 200 allocations of one tag stops the
            // test.
            ASSERT_LT(n, 200u);
        }
    }
}

//
// Removal and arrival.
//
TEST_F(KernelStreaming, UnregisteringARunningWaveSubdeviceWaitsForTheClientToCloseOnTheNotificationThread)
{
    // Another process keeps the wave filter open without listening for removals.
    sim::ks::Client bystander("bystander");
    std::u16string waveLink = LinkOf(u"KsWave");
    // The bystander's handle comes from a second process that never closes it, so the subdevice is
    // unregistered while a filter is still open.
    HANDLE kept = bystander.Process().CreateFile(waveLink, GENERIC_READ | GENERIC_WRITE);
    ASSERT_NE(nullptr, kept);

    HANDLE pin = CreateRenderPin();
    ASSERT_NE(nullptr, pin);
    Bytes data(1920 * 8, 1);
    // A write of 8 periods is queued in ACQUIRE, then the pin runs, so a request is still pending
    // when removal starts.
    ASSERT_EQ(STATUS_SUCCESS, m_client->SetState(pin, KSSTATE_ACQUIRE));
    auto pending = m_client->Write(pin, data.data(), (ULONG)data.size());
    ASSERT_EQ(STATUS_SUCCESS, m_client->SetState(pin, KSSTATE_RUN));
    RunFor(200000);
    // The client closes the pin and the filter first, on the notification thread; it tells of the
    // removal afterwards.
    std::string toldOn;
    bool closedFirst = false;
    // The callback runs on removal of the wave link. It records the thread's name and whether the
    // pin and the wave filter had already been closed by the removal at that moment.
    m_client->OnInterfaceChange([&](const sim::ks::InterfaceChange &change) {
        if (!change.arrived && change.link == waveLink) {
            toldOn = host::threads::Name(host::threads::Current());
            closedFirst = m_client->ClosedByRemoval(pin) && m_client->ClosedByRemoval(m_waveFilter);
        }
    });
    // The miniport's last release waits for its stream; the pin closes meanwhile.
    auto unregister = Query<IUnregisterSubdevice>(m_wave, IID_IUnregisterSubdevice);
    auto connections = Query<IUnregisterPhysicalConnection>(m_wave, IID_IUnregisterPhysicalConnection);
    // The physical connection is unregistered before the subdevice, removing the bridge pin's link
    // to the topology filter.
    EXPECT_EQ(STATUS_SUCCESS, connections->UnregisterPhysicalConnection(m_fdo, m_wave, fake::kBridgePin, m_topology, 0));
    connections->Release();
    EXPECT_EQ(STATUS_SUCCESS, unregister->UnregisterSubdevice(m_fdo, m_wave));
    unregister->Release();
    Settle();  // the notification thread finishes its part
    EXPECT_EQ(0, fake::Ks().waveMiniports);
    EXPECT_EQ(0, fake::Ks().streams);
    EXPECT_EQ("pnp-notification", toldOn);
    EXPECT_TRUE(closedFirst);
    // Closing the pin on removal cancels the write still pending from before.
    EXPECT_EQ(STATUS_CANCELLED, pending->Wait());
    EXPECT_FALSE(m_client->ClosedByRemoval(m_topologyFilter));
    // The filter still open in the other process answers without reaching the miniport.
    ULONG count = 0;
    // The bystander's handle stays open but now answers STATUS_DEVICE_REMOVED, both to property
    // requests and to pin creates.
    EXPECT_EQ(STATUS_DEVICE_REMOVED, bystander.PinCount(kept, &count));
    NTSTATUS status = STATUS_SUCCESS;
    EXPECT_EQ(nullptr, bystander.CreatePin(kept, sim::ks::PinConnect(fake::kRenderPin, sim::ks::WaveFormat(2, 16, 48000)),
                                           GENERIC_WRITE, &status));
    EXPECT_EQ(STATUS_DEVICE_REMOVED, status);

    // Registered again, the subdevice arrives under the same link, and the client can open it.
    PPORT again = RegisterFake(fake::CreateKsWave, CLSID_PortWaveCyclic, u"KsWave");
    Settle();
    std::vector<sim::ks::InterfaceChange> changes = m_client->InterfaceChanges();
    EXPECT_TRUE(std::any_of(changes.begin(), changes.end(), [&](const sim::ks::InterfaceChange &change) {
        return change.arrived && change.link == waveLink;
    }));
    HANDLE reopened = m_client->Open(waveLink);
    EXPECT_NE(nullptr, reopened);
    m_client->Close(reopened);
    again->Release();
}

//
// The port harness reaches what routing never lets through.
//
TEST_F(KernelStreaming, HarnessCallsHandlersWithRequestsRoutingWouldRefuse)
{
    // The harness builds its own topology port around a new fake miniport and calls items
    // directly, without routing's checks.
    host::portcls::PortHarness harness(fake::CreateKsTopology, GUID_NULL, CLSID_PortTopology, m_fdo, nullptr);
    ASSERT_EQ(STATUS_SUCCESS, harness.InitStatus());
    ASSERT_EQ(2u, harness.Descriptor()->NodeCount);
    const PCPROPERTY_ITEM *item = harness.Descriptor()->Nodes[0].AutomationTable->Properties;
    fake::Ks().seen.clear();
    // Node 5 is past the descriptor's two nodes, yet the handler runs and records node 5, with the
    // harness's miniport as its major target.
    auto result = harness.CallProperty(item, KSPROPERTY_TYPE_GET, 5, Bytes(8), Bytes(4));
    EXPECT_EQ(STATUS_SUCCESS, result.status);
    ASSERT_EQ(1u, fake::Ks().seen.size());
    EXPECT_EQ(5u, fake::Ks().seen[0].node);
    EXPECT_EQ(harness.Miniport(), fake::Ks().seen[0].majorTarget);
}

} // namespace
