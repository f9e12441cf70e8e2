//
// IsoCase.cpp: a duplex stream whose packets and feedback values come from the fuzzer's bytes.
//
#include "IsoCase.h"

#include "IsoDevice.h"

namespace isofuzz {

namespace {

usbsim::Fixture DeviceOf(uint8_t choice)
{
    // Bit 0 picks the DAC, which runs at high speed unless bit 1 is set. The headset runs at high
    // speed only when bit 1 is set. A choice of 3 gives the DAC not at high speed.
    bool otherSpeed = (choice & 2) != 0;
    if (choice & 1) {
        return usbsim::fixtures::Uac2Dac({.highSpeed = !otherSpeed});
    }
    return usbsim::fixtures::Uac1Headset({.highSpeed = otherSpeed});
}

} // namespace

std::string RunCase(const uint8_t *data, size_t size)
{
    fuzzcase::Input in(data, size);
    uint8_t device = in.Byte();
    // A length past the input takes the rest: L of 1000 with 200 bytes left takes all 200 and
    // leaves no steps.
    size_t packets = std::min<size_t>(in.Word(), in.Left());
    std::vector<uint8_t> packetBytes = in.Take(packets);
    PacketSource source(packetBytes.data(), packetBytes.size());

    const usbsim::Fixture fixture = WithPackets(DeviceOf(device), source);
    return fuzzcase::InFreshSystem([&] {
        usbaudio_sim::Session session(fixture, DriverEntry, nullptr, StreamingPort());
        if (!NT_SUCCESS(session.Run())) {
            return std::string("the device did not start");
        }
        StreamPins pins;
        return pins.Run(session, in, host::Milliseconds(400), true);
    });
}

} // namespace isofuzz
