//
// DeviceCatalog.h: the devices the tool can plug in.
//
// With no device named, the built-in default headset; otherwise a hand-made fixture or a real
// device by name, or a pair of descriptor files (NN-name.dev.bin and NN-name.cfg1.bin; naming one
// of them finds the other).
//
#pragma once

#include "sim/usb/Fixtures.h"

#include <optional>
#include <string>
#include <vector>

namespace usbaudio_sim {

struct DeviceChoice {
    std::string origin;        // where the device comes from, for the report
    usbsim::Fixture fixture;
};

// The hand-made fixtures, one of each kind, by their names.
std::vector<usbsim::Fixture> HandMadeFixtures();

// The option that turns the device named into its identified twin.
inline const std::string kIdentifyGenericOption = "--identify-generic";
// The option that turns the device named into its family-A twin.
inline const std::string kIdentifyFamilyAOption = "--identify-family-a";

// The device the arguments name: none, a name, or one or two descriptor files; with
// --identify-generic, its identified twin (string 0x50 of the generic chip added); with
// --identify-family-a, its family-A twin (the family-A chip's string and identity added).
std::optional<DeviceChoice> ResolveDevice(const std::vector<std::string> &arguments,
                                          std::string *error);

// Every device ResolveDevice knows by name, one line each (DescribeListed), hand-made first.
std::vector<std::string> ListedDevices();

} // namespace usbaudio_sim
