//
// DescWalkCase.h: the driver's checks and walks of a configuration descriptor on their own, for
// the fuzzer and for the replay of its corpus in the tests: many thousands of inputs a second
// beside the descriptors harness, which runs them inside a whole start.
//
// Input: one byte of options, two bytes of family-A switches (bit n: switch n on), then the
// configuration as the device serves it. Options: bits 1-3 the identification string the device
// answers (descriptors/DescriptorCase.h's IdentificationStrings(); 0: it answers none); bit 6:
// every string read fails. (The seeds are the descriptors harness's inputs with the switches in
// place of the device descriptor.)
//
// On the process's kept system (common/KeptSystem.h) the configuration goes through what the
// device start does with it before any request to the device's units: the header read and its
// check, the full read (the device sends at most wTotalLength bytes) and its check, the default
// interfaces for the configuration's selection, the audio function's choice with the string
// reads, the AudioStreaming interface and endpoint lookups of every interface and alternate
// setting, and the family-A rewrite of a copy with the switches.
//
// The run fails on a crash, a sanitizer's finding, a bug check, pool left behind, anything the
// verifier reports, or a check's promise broken: a kept descriptor whose wTotalLength exceeds the
// bytes read, an interface or endpoint found outside the bytes, a rewrite that grew the
// descriptor.
//
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace descwalkfuzz {

// Empty when the run was clean; otherwise what went wrong.
std::string RunCase(const uint8_t *data, size_t size);

} // namespace descwalkfuzz
