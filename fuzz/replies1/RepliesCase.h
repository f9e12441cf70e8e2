//
// RepliesCase.h: one run of the class 1.0 headset whose replies to class and vendor requests and
// whose status-interrupt messages come from the fuzzer's bytes, for the fuzzer and for the
// replay of its corpus in the tests.
//
// Input: a 16-bit length L, then L bytes of replies, then the steps.
// Replies: each class or vendor request the device receives takes one byte (bits 0-2): 0 the
// device answers as it would, 1 it stalls, 2 it does not answer, 3 (IN) the next byte modulo
// wLength + 2 gives how many of the following bytes it returns, 4 (IN) it returns the next
// wLength bytes; an OUT request it acknowledges at 3 and 4 without taking the value. When the
// replies run out the device answers as it would.
// Steps, after the start, one op byte each (at most 64):
//   0  a status message of the next byte modulo 9 bytes      4  the status endpoint stalls once
//   1  virtual time runs for the next byte's milliseconds    5  every status poll gets a message
//   2  the audio engine sets a control through the topology     for 5 ms
//      filter (node, channel and value from the next bytes)  6  a power cycle through D3
//   3  the device changes one of its controls and reports it
// Then the device is removed and the driver unloaded.
//
// The run fails on a crash, a sanitizer's finding, a hang, a bug check, or anything the
// verifier reports.
//
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace repliesfuzz {

// Empty when the run was clean; otherwise what went wrong.
std::string RunCase(const uint8_t *data, size_t size);

} // namespace repliesfuzz
