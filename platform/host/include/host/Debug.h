//
// host/Debug.h: the driver's debug output.
//
// Every DbgPrint / DbgPrintEx call is captured as one entry, exactly as formatted (the trailing
// newline included), so that tests can assert the driver's diagnostic lines.
//
#pragma once

#include <string>
#include <vector>

namespace host::debug {

std::vector<std::string> Output();
void ClearOutput();
void SetEcho(bool echo);

} // namespace host::debug
