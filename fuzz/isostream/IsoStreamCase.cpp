//
// IsoStreamCase.cpp: the streams of one input on the kept, started DAC.
//
#include "IsoStreamCase.h"

#include "common/KeptSystem.h"
#include "common/PluggedDevice.h"
#include "iso/IsoDevice.h"

#include <host/PortCls.h>

#include <cstdlib>
#include <memory>

namespace isostreamfuzz {

namespace {

isofuzz::PacketSource g_packets(nullptr, 0);
std::unique_ptr<usbaudio_sim::Session> g_session;
std::unique_ptr<isofuzz::StreamPins> g_pins;

void StartDevice()
{
    static const usbsim::Fixture fixture = isofuzz::WithPackets(usbsim::fixtures::Uac2Dac(), g_packets);
    g_session = std::make_unique<usbaudio_sim::Session>(fixture, DriverEntry, nullptr, isofuzz::StreamingPort());
    fuzzcase::KeepNoRecords(g_session->Device(), g_session->Port());
    if (!NT_SUCCESS(g_session->Run())) {
        fprintf(stderr, "isostream: the kept device did not start\n");
        abort();
    }
    g_pins = std::make_unique<isofuzz::StreamPins>();
    // Closed, removed and unloaded before the kept system stops.
    atexit([] {
        g_pins.reset();
        g_session.reset();
    });
}

} // namespace

std::string RunCase(const uint8_t *data, size_t size)
{
    fuzzcase::Input in(data, size);
    in.Byte();
    size_t packets = std::min<size_t>(in.Word(), in.Left());
    std::vector<uint8_t> packetBytes = in.Take(packets);
    return fuzzcase::InKeptSystem(
        [&] {
            g_packets.Reset(packetBytes.data(), packetBytes.size());
            std::string failure = g_pins->Run(*g_session, in, host::Milliseconds(20), false);
            g_packets.Reset(nullptr, 0);
            // What PortCls records for a test to look at would grow with every input.
            host::portcls::ClearIrpTrace();
            host::portcls::ClearHandlerCalls();
            return failure;
        },
        host::SystemOptions(), StartDevice);
}

} // namespace isostreamfuzz
