//
// CaptureRefusal.h: why a capture pin did not run, in the report's words: the status it failed
// with, and the class requests the device stalled on the way.
//
#pragma once

#include <ntstatus.h>

#include <cstddef>
#include <string>

namespace usbsim {
class SimUacDevice;
}

namespace usbaudio_sim {

struct AudioClip;

// Why a capture pin did not run: the status it failed with, and each class request the device
// stalled since `logged` requests into the device's log.
std::string CaptureRefusal(const usbsim::SimUacDevice &device, const AudioClip &format, NTSTATUS status,
                           size_t logged);

} // namespace usbaudio_sim
