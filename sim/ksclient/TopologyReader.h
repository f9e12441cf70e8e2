//
// TopologyReader: what the audio engine reads of a topology filter through the client: its
// categories, its pins (data flow, category, name), its nodes (type, name) and its connections,
// and a text listing of it. Names are the media-category names PortCls resolves; a pin or node
// whose name has none keeps the status of the request.
//
#pragma once

#include "sim/ksclient/KsClient.h"

#include <string>
#include <vector>

namespace sim::ks {

struct TopologyView {
    struct Pin {
        ULONG dataFlow = 0;
        GUID category{};
        NTSTATUS nameStatus = STATUS_UNSUCCESSFUL;
        std::u16string name;
    };
    struct Node {
        GUID type{};
        NTSTATUS nameStatus = STATUS_UNSUCCESSFUL;
        std::u16string name;
    };
    std::vector<GUID> categories;
    std::vector<Pin> pins;
    std::vector<Node> nodes;
    std::vector<KSTOPOLOGY_CONNECTION> connections;
};

// Reads the filter as the engine does; the status of the first request that failed (a name
// lookup that fails is not a failure).
NTSTATUS ReadTopology(Client &client, HANDLE filter, TopologyView *view);

// The GUID's kernel-streaming name where it has one ("KSNODETYPE_VOLUME"), else its registry form.
std::string GuidName(const GUID &guid);

// The listing: one line per pin, node and connection, indented by `indent`.
std::string FormatTopology(const TopologyView &view, const std::string &indent = "  ");

} // namespace sim::ks
