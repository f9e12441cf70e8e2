//
// host/Files.h: the files the simulated system can open.
//
// "\SystemRoot\" maps to a host folder chosen when the system starts (SystemOptions::systemRoot);
// names are matched case-insensitively, "." and ".." and anything else that could leave the
// folder are refused, symbolic links are not followed. Files are read when opened.
//
#pragma once

#include <nt/kernel.h>

#include <cstdint>
#include <string>

namespace host::files {

std::string SystemRoot();

// The next open of a name containing `namePart` (case-insensitive) fails with `status`.
void FailOpen(const std::string &namePart, NTSTATUS status);
// Reads that reach byte `offset` of a file whose name contains `namePart` fail with `status`, as
// a bad sector fails every read that touches it.
void FailRead(const std::string &namePart, uint64_t offset, NTSTATUS status);
void ClearFailures();

// Handles to files still open.
size_t OpenFileCount();

} // namespace host::files
