//
// ReplyCase.h: the run both device-replies harnesses share: a device answering from the fuzzer's
// bytes (ReplyDevice.h) through its start, then steps decoded from the bytes, then removal and
// unload.
//
// Input: a 16-bit length L, then L bytes of replies, then the steps (at most 64), one op byte
// each, taken modulo 7 + the harness's own ops:
//   0  a status message of the next byte modulo (longest + 1) bytes
//   1  virtual time runs for the next byte's milliseconds
//   2  the audio engine sets a control (node, channel and value from the next bytes; through
//      the topology filter, or the control's own interface where no filter is installed)
//   3  the device changes one of its controls (a cell of the table, the value from the next two
//      bytes) and reports it
//   4  the status endpoint stalls once
//   5  every status poll gets a message (as in 0) for 5 ms
//   6  a power cycle through D3
//   7+ the harness's own ops
// A harness may run fewer floods and power cycles than an input asks (longStepLimit).
//
#pragma once

#include "ReplyDevice.h"

#include "tools/Session.h"

#include <cstdint>
#include <functional>
#include <string>

namespace fuzzcase {

struct ReplySteps {
    struct Cell {
        uint8_t entity, selector, channel;
    };
    std::vector<Cell> cells;            // controls the device declares
    size_t longestStatus = 8;           // the longest status message sent
    unsigned ownOps = 0;                // ops 7 to 7 + ownOps - 1 go to own(op - 7, ...)
    std::function<void(unsigned op, usbsim::SimUacDevice &device, Input &in)> own;
    // The most floods (op 5) and the most power cycles (op 6) one input runs; the ones past it
    // are skipped, their bytes still taken.
    size_t longStepLimit = SIZE_MAX;
};

// What the steps act on besides the device: the audio engine's control set (Value as
// usbaudio_sim::Session::SetControl takes it) and a power cycle through D3.
struct ReplyTarget {
    usbsim::SimUacDevice &device;
    std::function<void(ULONG node, ULONG channel, const char *value)> setControl;
    std::function<void()> powerCycle;
};

// Runs the steps the input holds after the replies (the replies' length and bytes already read).
void RunReplySteps(const ReplyTarget &target, Input &in, const ReplySteps &steps);

// Empty when the run was clean; otherwise what went wrong.
std::string RunReplyCase(const uint8_t *data, size_t size, const usbsim::Fixture &device, const ReplySteps &steps);

} // namespace fuzzcase
