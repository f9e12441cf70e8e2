//
// StatusNames.h: NTSTATUS values by name, for the report.
//
#pragma once

#include <ntstatus.h>

#include <string>

namespace usbaudio_sim {

// A value in hexadecimal, `digits` digits wide: 0x0A.
std::string Hex(unsigned value, int digits);

std::string StatusText(NTSTATUS status);

} // namespace usbaudio_sim
