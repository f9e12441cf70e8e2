//
// Report.h: what a run did, in the terms a driver engineer reads at a glance.
//
#pragma once

#include "tools/Session.h"

#include <host/Registry.h>
#include <host/Verifier.h>

#include <string>
#include <vector>

namespace usbaudio_sim {

std::string Narrow(const std::u16string &text);

// The text of a string descriptor as far as it is printable; other units as \uXXXX.
std::string StringDescriptorText(const usbsim::Bytes &descriptor);

// Why the function class was chosen.
std::vector<std::string> ChoiceReasons(const FunctionChoiceView &f);

// The chip's name as its identification string begins.
const char *ChipName(CHIP_KIND chip);

// Why a refused device was refused, in a few words; empty when it was not.
std::string RefusalReason(const Observation &o);

// What the verdict says of a twin: whether the string the simulation added was read at all.
std::string TwinNote(const Observation &o);

// How the generic function identified the chip, and the feature record that follows.
std::vector<std::string> IdentificationLines(const Observation &o);

std::string FormatRegistryValue(const host::registry::Write &write);

//
// The INI import: what the driver said it looked for and compared, and the values written under
// "Settings" up to and including "IniVersion" (nothing else is written before the import ends).
//
std::string FormatIniImport(const std::string &iniFile, const Observation &o);

//
// The whole report. Findings are those of the verifier after the system stopped.
//
std::string FormatReport(const std::string &origin, const std::string &name,
                         const Observation &o,
                         const std::vector<host::verifier::Finding> &findings,
                         const std::string &iniFile = "", const std::string &power = "");

} // namespace usbaudio_sim
