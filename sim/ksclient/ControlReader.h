//
// ControlReader: the controls of a topology filter as the audio engine reads them through the
// client: per node its property, channels, range and step (two-step basic support) and its
// current value per channel; per pin its jacks.
//
#pragma once

#include "sim/ksclient/KsClient.h"
#include "sim/ksclient/TopologyReader.h"

#include <string>
#include <vector>

namespace sim::ks {

struct ControlView {
    ULONG node = 0;
    std::string kind;           // "volume", "mute", "bass", ...
    ULONG id = 0;               // the KSPROPSETID_Audio property
    NTSTATUS supportStatus = STATUS_UNSUCCESSFUL;
    ULONG type = 0;             // VT_I4, VT_BOOL, VT_UI4; 0 without a description
    ULONG channels = 0;         // stepped ranges: one per channel
    LONG minimum = 0, maximum = 0;
    ULONG step = 0;
    NTSTATUS valueStatus = STATUS_UNSUCCESSFUL;
    std::vector<LONG> values;   // per channel (one for a node without channels)
};

struct JackView {
    ULONG pin = 0;
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    std::vector<KSJACK_DESCRIPTION> jacks;
};

// The controls of the view's nodes that carry one, and the jacks of its pins.
void ReadControls(Client &client, HANDLE filter, const TopologyView &view, std::vector<ControlView> *controls,
                  std::vector<JackView> *jacks);

// One control's value request: KSP_NODE and the channel.
Bytes ChannelProperty(ULONG id, ULONG flags, ULONG node, ULONG channel);

// The listing: one line per control and per pin with jacks, indented by `indent`.
std::string FormatControls(const std::vector<ControlView> &controls, const std::vector<JackView> &jacks,
                           const std::string &indent = "  ");

} // namespace sim::ks
