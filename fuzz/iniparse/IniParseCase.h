//
// IniParseCase.h: the INI reader on its own, for the fuzzer and for the replay of its corpus in
// the tests: many thousands of files a second beside the INI harness, which reads each in a whole
// device start.
//
// Input: as the INI harness reads it without saved values (ini/IniImportCase.h): a byte that
// chooses the stored "IniVersion" (bit 7 set: the low seven bits; else none), then the file.
//
// The process keeps one system (common/KeptSystem.h) with the driver loaded and one device added
// but never started (its configuration has no AudioControl interface). Each input runs the reader
// over the file in the order the device start runs it: the path, the file's version against the
// stored one, the device's line in [TOLVEX], the import, the version written after it. The
// checks are the INI harness's: the values written are exactly those of its reference reading of
// the file, in order, inside "Settings" and within their limits, the file is closed and the
// reader's pool given back; pool left behind or a verifier finding fails the run as well.
//
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace iniparsefuzz {

// Empty when every check held; otherwise what went wrong.
std::string RunCase(const uint8_t *data, size_t size);

} // namespace iniparsefuzz
