//
// StreamEndpoints.cpp: the device's isochronous endpoints of its audio streams.
//
#include "tools/StreamEndpoints.h"

#include "sim/usb/SimUacDevice.h"

#include <host/UsbHost.h>

#include <usb.h>

namespace usbaudio_sim {

namespace {

// Whether `ep` is its alternate setting's synchronization endpoint rather than a data endpoint: of
// the feedback usage (class 2.0), or named by a data endpoint's bSynchAddress (class 1.0, where an
// asynchronous render interface carries its sync endpoint beside its OUT data endpoint).
bool IsSyncEndpoint(const usbsim::SimUacDevice &device, const usbsim::EndpointInfo &ep)
{
    if (ep.IsFeedback()) {
        return true;
    }
    for (const usbsim::EndpointInfo &data : device.Endpoints()) {
        if (data.interfaceNumber == ep.interfaceNumber && data.alternate == ep.alternate &&
            data.address != ep.address && data.synchAddress == ep.address) {
            return true;
        }
    }
    return false;
}

} // namespace

void DataEndpoints(const usbsim::SimUacDevice &device, uint8_t *out, uint8_t *in)
{
    *out = *in = 0;
    auto isData = [&device](const usbsim::EndpointInfo &ep) {
        return ep.IsIso() && ep.audioStreaming && !IsSyncEndpoint(device, ep);
    };
    for (const usbsim::EndpointInfo &ep : device.Endpoints()) {
        if (!isData(ep)) {
            continue;
        }
        bool bothWays = false;
        for (const usbsim::EndpointInfo &other : device.Endpoints()) {
            bothWays |= other.interfaceNumber == ep.interfaceNumber && other.alternate == ep.alternate &&
                        isData(other) && other.IsIn() != ep.IsIn();
        }
        uint8_t &slot = ep.IsIn() ? *in : *out;
        if (!bothWays && slot == 0) {
            slot = ep.address;
        }
    }
}

uint8_t FeedbackEndpointOf(const usbsim::SimUacDevice &device, uint8_t dataEp)
{
    for (const usbsim::EndpointInfo &data : device.Endpoints()) {
        if (data.address != dataEp || !data.IsIso() || data.IsFeedback()) {
            continue;
        }
        for (const usbsim::EndpointInfo &ep : device.Endpoints()) {
            if (ep.interfaceNumber == data.interfaceNumber && ep.IsFeedback() && ep.IsIn()) {
                return ep.address;
            }
        }
    }
    return 0;
}

uint8_t InterfaceOf(const usbsim::SimUacDevice &device, uint8_t ep)
{
    for (const usbsim::EndpointInfo &info : device.Endpoints()) {
        if (info.address == ep) {
            return info.interfaceNumber;
        }
    }
    return 0;
}

} // namespace usbaudio_sim
