//
// IniImportCase.h: one run of the INI import on a fresh simulated system, for the fuzzer and for
// the replay of its corpus in the tests.
//
// The input's first byte chooses the stored "IniVersion" (bit 7 clear: none; set: the low seven
// bits); the rest is the INI file, placed as "\SystemRoot\VELDRANE.INI". A device whose start
// fails right after the import (its configuration has no AudioControl interface) is plugged in
// and started, so the import is the only thing that writes to the registry.
//
// The run checks what the import may do: every value it writes lies under "Settings", has a name
// of at most 127 characters, at most 1024 bytes of data and the type REG_SZ or REG_BINARY; the
// values are exactly those of a reference reading of the file, in order, followed by
// "IniVersion"; nothing is written when the file is not newer; the file is closed and the
// reader's pool is back to zero afterwards, and the verifier finds nothing.
//
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace inifuzz {

// Empty when every check held; otherwise what went wrong.
std::string RunCase(const uint8_t *data, size_t size);

} // namespace inifuzz
