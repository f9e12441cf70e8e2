//
// KeptReplyCase.h: the lighter run both device-replies harnesses share: the adapter object's
// start on a device answering from the fuzzer's bytes, plugged into the process's kept system
// (common/KeptSystem.h), then the steps, then the object's stop and release.
//
// Input: as common/ReplyCase.h reads it, so that the whole-system harness's corpus seeds this one
// and the other way round. Each input plugs its device into a port of its own and runs the
// adapter object's start on it: the descriptor reads, the configuration's selection, the
// function's choice, the unit and terminal parses with their range and value requests; then the
// function's start (the status thread and its first read of every unit), the steps, the stop and
// the release; then the device is unplugged. A control the steps set goes through the control's
// own interface, a power cycle through the adapter's power interface. No driver load, Plug and
// Play, PortCls registration or kernel-streaming filter runs: the whole-system harness covers
// those.
//
// The run fails on a crash, a sanitizer's finding, a bug check, pool left behind, a file left
// open, or anything the verifier reports.
//
#pragma once

#include "common/ReplyCase.h"

#include <string>

namespace fuzzcase {

// The steps as the lighter run takes them: at most two floods and two power cycles an input. A
// power cycle restores and reads back every control the start read, and a flood repeats one
// status message for 5 ms: each costs about what a quarter of the start does, and inputs that
// repeat them many times made the run several times slower while the ones past the second
// reach little that the first two and the other steps do not. The whole-system harness runs
// them all.
ReplySteps LighterSteps(ReplySteps steps);

// Empty when the run was clean; otherwise what went wrong.
std::string RunKeptReplyCase(const uint8_t *data, size_t size, const usbsim::Fixture &device,
                             const ReplySteps &steps);

} // namespace fuzzcase
