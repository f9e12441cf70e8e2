//
// Runs a multichannel stream through one of the driver's headphone effects on the simulated
// system: the driver's code at DISPATCH_LEVEL, in calls of 512 frames, into a stereo stream.
//
#pragma once

#include "Wav.h"

#include <string>

namespace effectrender {

enum class Effect { Zpr, Virtualizer };

struct Settings {
    Effect effect = Effect::Zpr;
    int room = 1;         // ZPR room setting 0, 1 or 2
    int angle = 3;        // ZPR angle index, as the effect node sets it
    int variant = 0;      // ZPR angle variant 0 or 1
    double tailSeconds = 0.5;   // silence appended so that the delay and the room ring out
};

struct Outcome {
    std::string error;    // empty when the stream was rendered
    std::string notes;    // what the effect made of the format, one line each
    bool verifierFindings = false;
};

// Starts the simulated system, renders in into out (two planes at the same rate), stops the
// system and reports its verifier's findings in the notes.
Outcome Render(const Audio& in, const Settings& settings, Audio& out);

} // namespace effectrender
