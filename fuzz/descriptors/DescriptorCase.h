//
// DescriptorCase.h: one plug-in of a device whose descriptors are the fuzzer's bytes, for the
// fuzzer and for the replay of its corpus in the tests.
//
// Input: one byte of options, the 18-byte device descriptor, then configuration 1 as the device
// serves it (whatever its wTotalLength says). Options: bit 0 high speed; bits 1-3 the
// identification string the device answers at index 0x50 (IdentificationStrings(), 0: none);
// bit 4 the family A device model, which answers that family's vendor requests and HID reports
// (bit 5: its 8-channel chip). Every device answers the language list and strings 1 and 2.
//
// The driver is loaded, the device added and started, given a moment to run, then removed and
// the driver unloaded. The run fails on a crash, a sanitizer's finding, a hang, or anything the
// verifier reports (leaked pool, IRQL misuse, IRPs, references, handles).
//
#pragma once

#include "sim/usb/Fixtures.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace descriptorfuzz {

// Empty when the run was clean; otherwise what went wrong.
std::string RunCase(const uint8_t *data, size_t size);

// The device an input presents.
usbsim::Fixture FixtureOf(const uint8_t *data, size_t size);

// The identification strings an input may choose (index 0 stands for none).
const std::vector<usbsim::Bytes> &IdentificationStrings();

// The input that presents a fixture's device (its first configuration). A fixture whose
// identification string is not in the list gets the generic one.
std::vector<uint8_t> Encode(const usbsim::Fixture &fixture);

} // namespace descriptorfuzz
