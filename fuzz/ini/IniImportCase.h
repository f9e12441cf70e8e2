//
// IniImportCase.h: one run of the INI import on a fresh simulated system, for the fuzzer and for
// the replay of its corpus in the tests.
//
// The input's first byte chooses the stored "IniVersion" (bits 7-6 00: none; bit 7 set: the low
// seven bits; 01: a run with saved values, below); the rest is the INI file, placed as
// "\SystemRoot\VELDRANE.INI". A device whose start fails right after the import (its
// configuration has no AudioControl interface) is plugged in and started, so the import is the
// only thing that writes to the registry.
//
// The run checks what the import may do: every value it writes lies under "Settings", has a name
// of at most 127 characters, at most 1024 bytes of data and the type REG_SZ or REG_BINARY; the
// values are exactly those of a reference reading of the file, in order, followed by
// "IniVersion"; nothing is written when the file is not newer; the file is closed and the
// reader's pool is back to zero afterwards, and the verifier finds nothing.
//
// A run with saved values: bits 0-1 of the first byte choose the device (the class 1.0 headset,
// the class 2.0 DAC, the family-A device, modulo 3), the next byte how many values (modulo 16) lie under
// "Settings" before the start, then the values, then the INI file. A value: a name byte (an
// index into "IniVersion" and the other names read at start, then the names the device's driver
// saves on a plain start; past them, a raw name of the next byte modulo 50 characters), a type byte
// (an index into the registry types; past them, the byte itself), a size byte (bit 7 set: the low
// seven bits times 64), the data. The device is started, runs 20 ms, is removed and unloaded; the
// run fails on anything the verifier or a sanitizer finds, or on an INI file left open.
//
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace inifuzz {

// Empty when every check held; otherwise what went wrong.
std::string RunCase(const uint8_t *data, size_t size);

// The run with saved values (the input as RunCase takes it), and the folder the INI file lies in.
std::string RunSavedSettingsCase(const uint8_t *data, size_t size);
const std::string &SystemRootFolder();

// What an import run reads from its input: the stored "IniVersion" its first byte chooses (bit 7
// set: the low seven bits), and the INI file, which is placed in SystemRootFolder().
struct IniInput {
    std::optional<uint32_t> stored;
    std::string file;
};
IniInput PlaceInput(const uint8_t *data, size_t size);

// Stores the version under settings (nothing when there is none).
void StoreVersion(const std::u16string &settings, std::optional<uint32_t> stored);

// The checks of an import that has run (see above): the registry writes since they were last
// cleared against the reference reading of file for hardwareId, the file closed, the reader's pool
// given back. Empty when every check held.
std::string CheckImport(const std::string &file, std::optional<uint32_t> stored, const std::u16string &settings,
                        const std::u16string &hardwareId);

} // namespace inifuzz
