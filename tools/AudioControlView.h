//
// AudioControlView.h: what the class 1.0 AudioControl parse built, read from the audio function
// while the device is still there: each unit with its nodes, and each terminal's categories and
// jacks.
//
#pragma once

#include "model/JackDescriptionRecord.h"

#include <portcls.h>

#include <optional>
#include <string>
#include <vector>

namespace usbaudio_sim {

struct NodeLine {
    ULONG id = 0, kind = 0;
    std::optional<ULONG> channels;       // controls only
    std::vector<ULONG> sources;
};

struct TerminalLine {
    ULONG current = 0;
    std::vector<ULONG> categories;       // one per output type
    std::vector<std::vector<JackDescriptionRecord>> jacks;   // per type
};

struct UnitLine {
    ULONG id = 0, subtype = 0;
    std::vector<NodeLine> nodes;
    std::optional<TerminalLine> terminal;
};

struct AudioControlView {
    bool reached = false;                // the generic function was reachable after the start
    std::vector<UnitLine> units;
};

// Reads the units of the generic class 1.0 function behind the adapter's power-management
// interface (a referenced IAdapterPowerManagement, or null).
AudioControlView ReadAudioControl(PUNKNOWN adapterPower);

// Indented report lines.
std::vector<std::string> AudioControlLines(const AudioControlView &view);

} // namespace usbaudio_sim
