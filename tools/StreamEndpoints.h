//
// StreamEndpoints.h: the device's isochronous endpoints of its audio streams, as the tool tells
// them apart: data endpoints from synchronization endpoints, render from capture.
//
#pragma once

#include <ntdef.h>

#include <cstdint>
#include <vector>

namespace host::usb {
struct UrbRecord;
}
namespace usbsim {
class SimUacDevice;
}

namespace usbaudio_sim {

// The device's isochronous data endpoints of its audio streams: the first OUT one (render) and the
// first IN one (capture), each taken from an alternate setting of an AudioStreaming interface that
// streams one way. Sync endpoints, and endpoints of other interfaces (video), are neither.
void DataEndpoints(const usbsim::SimUacDevice &device, uint8_t *out, uint8_t *in);

// The feedback endpoint of the interface of OUT endpoint `dataEp` (0: none).
uint8_t FeedbackEndpointOf(const usbsim::SimUacDevice &device, uint8_t dataEp);

// The interface endpoint `ep` belongs to (0: no such endpoint).
uint8_t InterfaceOf(const usbsim::SimUacDevice &device, uint8_t ep);

} // namespace usbaudio_sim
