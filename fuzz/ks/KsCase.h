//
// KsCase.h: one run of kernel-streaming requests from the fuzzer's bytes against a started
// device's topology and wave filters, for the fuzzer and for the replay of its corpus in the
// tests.
//
// A first byte of 0xD0 to 0xD3 picks the device (and is used up): the class 1.0 headset, the
// family-A chip, the family-D chip or the class 2.0 DAC, so that their own node kinds (software
// gain and ZPR nodes, switches, output types, effect switches, clocks) see the requests; any
// other first byte starts the headset and is the first step.
//
// The client (the audio engine's process) opens every audio filter the device installed (the
// topology filter, then the wave filters); they, then the pins it creates, are its targets (a target byte picks one modulo
// their count). Steps, one op byte each (at most 64):
//   0, 1  a property: target; set (an index into the known sets, or 16 raw bytes past them); id
//         (0xFF: a raw 32-bit id); verbs (an index into the usual combinations, or raw 32 bits);
//         shape (bits 0-1: plain, pin, node; bits 2-7: count of extra instance bytes, taken);
//         the pin or node id; a cut (nonzero: the request keeps at most cut - 1 bytes); the
//         value's size (16 bits, up to 4096) and how many of its first bytes are taken.
//   2     an event enabled as the engine does it: target, set, id, node (0xFF: none), event or
//         semaphore; or (bit 7 of the last byte) the same request raw with a notification type,
//         a handle and a cut taken from the bytes.
//   3     one enabled event disabled, or every event of a target, or a raw disable.
//   4     a pin create: filter, pin id; a PCM format (channels, bits, rate from tables or raw),
//         as WAVEFORMATEX or WAVEFORMATEXTENSIBLE, with a mode attribute or not; then up to 8
//         bytes patched at chosen offsets and a cut. A pin created stays open (four at most).
//   5     a pin's state stepped to STOP, ACQUIRE, PAUSE or RUN.
//   6     a pin closed.
//   7     virtual time runs for the next byte's milliseconds, after the device changes one of
//         its controls and reports it.
// Then the client closes what is open, the device is removed and the driver unloaded.
//
// The run fails on a crash, a sanitizer's finding, a hang, a bug check, anything the verifier
// reports, an answer left pending, or a write outside the client's buffers.
//
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ksfuzz_case {

// Empty when the run was clean; otherwise what went wrong.
std::string RunCase(const uint8_t *data, size_t size);

} // namespace ksfuzz_case
