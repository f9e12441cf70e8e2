//
// PnpDescription: what Plug and Play knows of a simulated USB device (its ids, names and
// description), made from the device's own descriptors and strings.
//
#pragma once

#include "DeviceDescriptors.h"

#include <host/Io.h>

namespace usbsim {

// Device id "USB\VID_vvvv&PID_pppp", hardware ids with and without the revision, compatible ids
// of the first AudioControl interface's class, description and manufacturer from the strings.
host::io::DeviceDescription PnpDescription(const DeviceDescriptors &descriptors, unsigned instance = 1);

// The "Device Parameters" key the device described will have once Plug and Play knows it (the
// place of "SelectiveSuspendEnabled"); it may be written before the device is added.
std::u16string DeviceParametersKey(const host::io::DeviceDescription &description);

} // namespace usbsim
