//
// RepliesCase.h: one run of the class 1.0 headset whose replies to class and vendor requests and
// whose status-interrupt messages come from the fuzzer's bytes, for the fuzzer and for the
// replay of its corpus in the tests.
//
// Input: replies and steps as common/ReplyCase.h reads them; the steps have no ops of their own,
// and status messages are at most 8 bytes long.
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

namespace repliesfuzz {

// The steps' table for the headset (usbsim::fixtures::Uac1Headset()).
fuzzcase::ReplySteps Steps();

// Empty when the run was clean; otherwise what went wrong.
std::string RunCase(const uint8_t *data, size_t size);

} // namespace repliesfuzz
