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

class CUac2RenderStream;
class CUsbAudioFunction;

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
    std::vector<ULONG> rates;            // a clock source's, as its clock node keeps them
    std::optional<ULONG> clockId;        // a class 2.0 terminal's clock source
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
    std::vector<std::string> processors; // what processes its blocks, in the order it runs them
    // Class 2.0: the clock source unit the stream sets its rate on, its node and its rates.
    std::optional<ULONG> clockUnit, clockNode;
    std::vector<ULONG> clockRates;
};

struct AudioControlView {
    bool reached = false;                // the function was reachable after the start
    std::vector<UnitLine> units;
    std::string statusPipes;             // the status thread's pipes, or why there is none
    std::vector<EngineLine> engines;     // what the AudioStreaming parse built
};



// The class 2.0 render stream of interface `interfaceNumber` of the function behind the adapter's
// power-management interface (a referenced IAdapterPowerManagement, or null); null when there is
// none. The function keeps it while the device stays started.
CUac2RenderStream *FindUac2RenderStream(PUNKNOWN adapterPower, ULONG interfaceNumber);

// Reads the units and engines of a class 1.0 or 2.0 function (none: nothing is reached).
AudioControlView ReadAudioControlOf(CUsbAudioFunction *function, bool uac2);

// Reads the units and engines of the generic class 1.0 function, or of the class 2.0 function,
// behind the adapter's power-management interface (a referenced IAdapterPowerManagement, or null).
AudioControlView ReadAudioControl(PUNKNOWN adapterPower, bool uac2 = false);

// Indented report lines.
std::vector<std::string> AudioControlLines(const AudioControlView &view);

// Indented report lines of the engines.
std::vector<std::string> EngineLines(const AudioControlView &view);

} // namespace usbaudio_sim
