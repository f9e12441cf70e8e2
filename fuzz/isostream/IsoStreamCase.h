//
// IsoStreamCase.h: a render and a capture stream whose isochronous packets and feedback values
// the fuzzer's bytes shape, on a device kept started for the process, for the fuzzer and for the
// replay of its corpus in the tests.
//
// Input: as the iso harness reads it (iso/IsoCase.h), so that each harness's corpus seeds the
// other; the device byte is read and left aside.
//
// The process's kept system (common/KeptSystem.h) starts the driver on the class 2.0 DAC at high
// speed, with its explicit feedback endpoint, and opens a render and a mono capture pin on it,
// once. Each input runs both streams from a stop to a stop for at most 20 ms of virtual time (and
// 10 ms of tail) with the input's packets and steps; the device then answers as it would again.
// Step 5 (removal) does nothing here: the removal while streaming, the class 1.0 headset, the
// other bus speed and the pins' opening and closing are the iso harness's.
//
// The run fails on a crash, a sanitizer's finding, a hang, a bug check, pool left behind, a
// file left open, anything the verifier reports, or a render position played past what was
// written.
//
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace isostreamfuzz {

// Empty when the run was clean; otherwise what went wrong.
std::string RunCase(const uint8_t *data, size_t size);

} // namespace isostreamfuzz
