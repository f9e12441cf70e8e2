//
// ReplyUnits1Case.h: the class 1.0 headset's replies to class and vendor requests and its
// status messages through the adapter object's start, steps and stop on the process's kept
// system, for the fuzzer and for the replay of its corpus in the tests.
//
// Input: as the replies1 harness reads it (replies1/RepliesCase.h); the run as
// KeptReplyCase.h makes it.
//
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace replyunits1fuzz {

// Empty when the run was clean; otherwise what went wrong.
std::string RunCase(const uint8_t *data, size_t size);

} // namespace replyunits1fuzz
