//
// CaptureRefusal.cpp: why a capture pin did not run, in the report's words.
//
#include "tools/CaptureRefusal.h"

#include "tools/AudioClip.h"

#include "tools/StatusNames.h"

#include "sim/usb/SimUacDevice.h"

#include <vector>

namespace usbaudio_sim {

namespace {

// A class request the device stalled, and what it asked for.
std::string DescribeStalledRequest(const usbsim::SimUacDevice &device, const host::usb::SetupPacket &setup,
                                   const usbsim::Bytes &out)
{
    // The low five bits of bmRequestType name the recipient, and 2 is an endpoint; with wValue's
    // high byte 1 and bRequest 0x01, this is the request the text below calls SET_CUR of the
    // endpoint's sampling frequency, and wIndex's low byte is the endpoint address.
    const bool toEndpoint = (setup.bmRequestType & 0x1F) == 2;
    if (toEndpoint && (setup.wValue >> 8) == 1 && setup.bRequest == 0x01) {
        uint8_t address = uint8_t(setup.wIndex);
        std::string text = "the device stalled SET_CUR of endpoint " + Hex(address, 2) + "'s sampling frequency";
        // The rate is the first three data bytes, little-endian: 80 BB 00 gives 48000 Hz. With
        // fewer than three bytes, the rate is left out of the text.
        if (out.size() >= 3) {
            text += " (" + std::to_string(out[0] | out[1] << 8 | out[2] << 16) + " Hz)";
        }
        // An audio streaming endpoint at that address whose class-specific attributes have bit 0
        // clear gets the extra clause.
        for (const usbsim::EndpointInfo &ep : device.Endpoints()) {
            if (ep.address == address && ep.audioStreaming && (ep.csAttributes & 1) == 0) {
                return text + ", a control its endpoint descriptor does not declare";
            }
        }
        return text;
    }
    return "the device stalled class request " + Hex(setup.bRequest, 2) + " (bmRequestType " +
           Hex(setup.bmRequestType, 2) + ", wValue " + Hex(setup.wValue, 4) + ", wIndex " + Hex(setup.wIndex, 4) + ")";
}

} // namespace

std::string CaptureRefusal(const usbsim::SimUacDevice &device, const AudioClip &format, NTSTATUS status,
                           size_t logged)
{
    std::string refusal = "the capture pin in " + format.Describe() + " did not run: " + StatusText(status);
    std::vector<usbsim::RequestRecord> log = device.Log();
    // Only requests from index `logged` on are read, so stalls from before this capture attempt
    // are not reported. Each stalled class request (Type() 1) adds its own clause, and on a class
    // 1.0 device each one also gets the note below.
    for (size_t i = logged; i < log.size(); i++) {
        if (log[i].reply.outcome == host::usb::ControlOutcome::Stall && log[i].setup.Type() == 1) {
            refusal += "; " + DescribeStalledRequest(device, log[i].setup, log[i].out);
            if (device.Version() == usbsim::UacVersion::V1) {
                refusal += " (a class 1.0 capture stream does not run when its rate request fails)";
            }
        }
    }
    return refusal;
}

} // namespace usbaudio_sim
