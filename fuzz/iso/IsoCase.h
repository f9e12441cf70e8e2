//
// IsoCase.h: one run of a render and a capture stream whose isochronous packets and feedback
// values the fuzzer's bytes shape, for the fuzzer and for the replay of its corpus in the tests.
//
// Input: a device byte (bit 0: the class 1.0 headset, or the class 2.0 DAC with its explicit
// feedback endpoint; bit 1: the other bus speed than its usual one), a 16-bit length L, then L
// bytes of packets, then the steps.
// Packets: every isochronous packet the device answers takes one byte while they last (after
// that it answers as it would), whatever its endpoint:
//   OUT (render data), bits 0-2: 0-4 taken as the device takes it; 5 taken, then failed with
//     the status bits 3-7 pick; 6 failed without being taken (same status); 7 a transaction
//     error.
//   IN (capture data), bits 0-2: 0-3 as the device sends it; 4 failed with the status bits 3-7
//     pick; 5 empty; 6 the next byte times 4 bytes long (what the device had, then zeros: at
//     times more than the room offered); 7 not accessed by the controller.
//   IN (feedback), bits 0-2: 0-3 as the device sends it; 4 failed; 5 empty; 6 a raw value of
//     (the next byte modulo 6) bytes taken; 7 the device's value moved by the next byte (signed)
//     times 2^(bits 3-7 modulo 20).
// Steps, one byte at each 10 ms wake-up of the client (at most 64):
//   0 nothing   1 the client sleeps the next byte's milliseconds   2 render paused and run again
//   3 capture paused and run again   4 a power cycle through D3   5 the device is removed
//   without warning   6, 7 nothing.
// The client runs both pins for at most 400 ms of virtual time. Then the device is removed and
// the driver unloaded.
//
// The run fails on a crash, a sanitizer's finding, a hang, a bug check, anything the verifier
// reports, or a render position played past what was written.
//
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace isofuzz {

// Empty when the run was clean; otherwise what went wrong.
std::string RunCase(const uint8_t *data, size_t size);

} // namespace isofuzz
