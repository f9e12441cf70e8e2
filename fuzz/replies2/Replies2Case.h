//
// Replies2Case.h: one run of the class 2.0 DAC whose replies to class and vendor requests (range
// requests with their subrange counts, clock rates, the vendor block) and whose status messages,
// interrupt and bulk, come from the fuzzer's bytes, for the fuzzer and for the replay of its
// corpus in the tests.
//
// Input: replies and steps as common/ReplyCase.h reads them, with status messages of at most 8
// bytes and four ops of its own:
//   7   a bulk status message of the next byte modulo 64 bytes
//   8   a terminal's connected jacks change (bit 0 of the next byte: the output terminal or the
//       microphone; the mask from the byte after) and the device reports it
//   9   the output terminal's active type changes (speaker, headphones, or 16 raw bits) and the
//       device reports it
//   10  the clock's rate changes (one of the device's, or 32 raw bits) and the device reports it
// Then the device is removed and the driver unloaded.
//
// The run fails on a crash, a sanitizer's finding, a hang, a bug check, or anything the
// verifier reports.
//
#pragma once

#include "common/ReplyCase.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace replies2fuzz {

// The steps' table for the DAC (usbsim::fixtures::Uac2Dac()), with its own ops.
fuzzcase::ReplySteps Steps();

// Empty when the run was clean; otherwise what went wrong.
std::string RunCase(const uint8_t *data, size_t size);

} // namespace replies2fuzz
