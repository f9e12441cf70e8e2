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

} // namespace usbsim
