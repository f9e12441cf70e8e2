//
// AudioControlView.h: what the class 1.0 AudioControl and AudioStreaming parses built, read from
// the audio function while the device is still there: each unit with its nodes, each terminal's
// categories and jacks, and each stream engine with its path and formats.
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

struct FormatLine {
    ULONG alternate = 0, channels = 0, rate = 0, bits = 0, validBits = 0, mask = 0;
    std::string subFormat;
};

struct EngineLine {
    bool capture = false;
    ULONG interfaceNumber = 0, kind = 0;
    std::string name;
    std::vector<NodeLine> path;          // the entities of its signal path
    std::vector<ULONG> softwareNodes;    // the ones the streaming parse inserted
    std::vector<FormatLine> formats;
};

struct AudioControlView {
    bool reached = false;                // the generic function was reachable after the start
    std::vector<UnitLine> units;
    std::vector<EngineLine> engines;     // what the AudioStreaming parse built
};

// Reads the units of the generic class 1.0 function behind the adapter's power-management
// interface (a referenced IAdapterPowerManagement, or null).
AudioControlView ReadAudioControl(PUNKNOWN adapterPower);

// Indented report lines: the units, and the engines.
std::vector<std::string> AudioControlLines(const AudioControlView &view);
std::vector<std::string> EngineLines(const AudioControlView &view);

} // namespace usbaudio_sim
