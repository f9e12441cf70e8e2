//
// AsioReport.h: what a 64-bit ASIO host does with the started device, for the tool's report.
//
// The host negotiates; when the device offers engines to ASIO it then asks for buffers on every
// channel at its preferred buffer size, plays its ramp into the render rings and records the
// capture rings for the given span, and the report gives the periods, the bytes each way and
// whether each direction arrived bit-exact: the ramp at the device's endpoint, the device's
// counting pattern in the capture ring.
//
#pragma once

#include <host/Time.h>

#include <string>

namespace usbsim {
class SimUacDevice;
}

namespace usbaudio_sim {

// What a 64-bit ASIO host negotiates with the started device and, when it may, what it played
// and recorded for `span` of virtual time, in indented lines.
std::string ReportAsio(usbsim::SimUacDevice &device, host::Ticks span);

} // namespace usbaudio_sim
