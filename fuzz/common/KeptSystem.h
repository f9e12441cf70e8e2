//
// KeptSystem.h: one simulated system per process for the lighter harnesses, which run a small
// part of the driver per input instead of a whole start.
//
// The system starts with the first input and stays up; every input runs on it as on a fresh
// one: the registry is put back to what it held before the input, and whatever the input left
// behind is a finding, as a fresh system's stop would report it: pool blocks still live, a file
// left open, anything the verifier recorded whose policy fails a test. A bug check ends the
// process as always. At the process's exit the system stops and runs every leak report (threads,
// handles, references, timers and callbacks besides pool); a finding there ends the process with
// a failure. A replay of one input is thus a fresh system with all of a stop's checks.
//
#pragma once

#include <host/System.h>

#include <functional>
#include <string>

namespace fuzzcase {

// Runs body on the process's system. The first call starts it with options and runs setup on it
// (what every input shares: a driver loaded, a device added), both before the state the checks
// compare with is taken; later calls keep them. Empty when body and the checks after it found
// nothing; otherwise the first failure.
std::string InKeptSystem(const std::function<std::string()> &body,
                         const host::SystemOptions &options = host::SystemOptions(),
                         const std::function<void()> &setup = nullptr);

// What the last input did as the system saw it: the pool blocks allocated under each tag, the
// registry values written and the debug output, as lines of text. Two runs of one input give the
// same report whatever ran between them, unless state carried over from one input to the next.
const std::string &LastInputReport();

// Adds the harness's own lines (what the input's requests were answered, say) to the report of
// the input being run.
void AddToReport(const std::string &lines);

} // namespace fuzzcase
