//
// DescParseCase.h: the device object's start on a device with fuzzed descriptors, without the
// rest of the system's start, for the fuzzer and for the replay of its corpus in the tests.
//
// Input: as the descriptors harness reads it (descriptors/DescriptorCase.h), so that each
// harness's corpus seeds the other.
//
// On the process's kept system (common/KeptSystem.h) each input plugs its device into a port of
// its own and runs the adapter object's start on it: the descriptor reads and their checks, the
// configuration's selection, the function's choice, the chip's identification, the AudioControl
// and AudioStreaming parses and the graph. Then the object is released and the device
// unplugged. No driver load, Plug and Play or PortCls registration runs: those the descriptors
// harness covers.
//
// The run fails on a crash, a sanitizer's finding, a bug check, pool left behind, or anything
// the verifier reports.
//
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace descparsefuzz {

// Empty when the run was clean; otherwise what went wrong.
std::string RunCase(const uint8_t *data, size_t size);

} // namespace descparsefuzz
