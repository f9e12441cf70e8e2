//
// StreamFault.h: one fault injected into the tool's play and record run, and what the render
// stream did about it.
//
//   packet     one OUT packet fails (USBD_STATUS_CRC): the stream recovers
//   stall      one OUT packet fails and the recovery's SET_INTERFACE to alternate setting 0
//              stalls: the port is cycled
//   bandwidth  one OUT packet fails and the bus refuses the bandwidth of the render alternate
//              setting when the recovery selects it again: the port is cycled
//   unplug     the device is unplugged and surprise-removed: the stream stops
//
// The fault goes in at a virtual time after RUN (1 s unless given as KIND@SECONDS).
//
#pragma once

#include "tools/PlayRecord.h"
#include "tools/Session.h"

#include <host/Debug.h>

#include <cstdlib>
#include <string>

namespace usbaudio_sim {

enum class StreamFaultKind { None, Packet, Stall, Bandwidth, Unplug };

struct StreamFault {
    StreamFaultKind kind = StreamFaultKind::None;
    host::Ticks at = host::Seconds(1);
};

// KIND or KIND@SECONDS; false when it is neither.
inline bool ParseStreamFault(const std::string &text, StreamFault *fault)
{
    std::string kind = text.substr(0, text.find('@'));
    if (text.find('@') != std::string::npos) {
        char *end = nullptr;
        std::string seconds = text.substr(text.find('@') + 1);
        double value = std::strtod(seconds.c_str(), &end);
        if (seconds.empty() || *end != '\0' || !(value >= 0 && value <= 3600)) {
            return false;
        }
        fault->at = host::Ticks(value * host::Seconds(1));
    }
    static const struct {
        const char *name;
        StreamFaultKind kind;
    } kinds[] = {{"packet", StreamFaultKind::Packet},
                 {"stall", StreamFaultKind::Stall},
                 {"bandwidth", StreamFaultKind::Bandwidth},
                 {"unplug", StreamFaultKind::Unplug}};
    for (const auto &k : kinds) {
        if (kind == k.name) {
            fault->kind = k.kind;
            return true;
        }
    }
    return false;
}

// Injects the fault once its time has come (from PlayRecordOptions::atTime), then tells what the
// render stream did.
class StreamFaultInjector {
public:
    StreamFaultInjector(Session &session, const StreamFault &fault) : m_session(session), m_fault(fault) {}

    void AtTime(host::Ticks elapsed)
    {
        if (m_injected || m_fault.kind == StreamFaultKind::None || elapsed < m_fault.at) {
            return;
        }
        m_injected = true;
        m_injectedAt = elapsed;
        usbsim::SimUacDevice &device = m_session.Device();
        uint8_t in = 0;
        DataEndpoints(device, &m_endpoint, &in);
        uint8_t interfaceNumber = 0;
        for (const usbsim::EndpointInfo &ep : device.Endpoints()) {
            if (ep.address == m_endpoint) {
                interfaceNumber = ep.interfaceNumber;
            }
        }
        switch (m_fault.kind) {
        case StreamFaultKind::Stall: {
            usbsim::ControlMatch setIdle;
            setIdle.bmRequestType = 0x01;
            setIdle.bRequest = USB_REQUEST_SET_INTERFACE;
            setIdle.wValue = 0;
            setIdle.wIndex = interfaceNumber;
            device.AddControlFault(setIdle, usbsim::ControlFault::Stalled(), 1);
            break;
        }
        case StreamFaultKind::Bandwidth:
            m_session.Port().Controller().RefuseBandwidth(interfaceNumber, device.CurrentAlternate(interfaceNumber));
            break;
        case StreamFaultKind::Unplug:
            m_session.Port().Controller().Unplug();
            m_session.SurpriseRemove();
            return;
        default:
            break;
        }
        device.AddIsoFault(m_endpoint, {usbsim::IsoFault::Kind::PacketError, USBD_STATUS_CRC},
                           device.IsoPacketCount(m_endpoint) + 2, 1);
    }

    // Whether the stream did what it should: recover from a failed packet, give the port up after
    // a failed recovery, stop when the device is gone.
    bool Expected() const { return m_expected; }

    // Lines for the report; call after the run, before the device is removed.
    std::string Describe(const PlayRecordResult &result, const AudioClip &played)
    {
        static const char *names[] = {"none", "packet", "stall", "bandwidth", "unplug"};
        std::string text = "  fault: " + std::string(names[int(m_fault.kind)]);
        char at[48];
        snprintf(at, sizeof(at), " at %.3f s", double(m_fault.at) / host::Seconds(1));
        text += at;
        if (!m_injected) {
            return text + ": NOT injected (the run ended first)\n";
        }
        text += "\n";
        usbsim::SimUacDevice &device = m_session.Device();
        host::usb::HostController &controller = m_session.Port().Controller();
        for (const std::string &line : host::debug::Output()) {
            if (line.find("Error_ErrorOccur") != std::string::npos) {
                text += "    driver: " + line.substr(0, line.find_last_not_of('\n') + 1) + "\n";
            }
        }
        if (m_fault.kind == StreamFaultKind::Unplug) {
            text += "    the device was unplugged and surprise-removed: the stream stopped because the device is gone"
                    " (the render run ended with " + StatusText(result.render.status) + ")\n";
            m_expected = !NT_SUCCESS(result.render.status);
            return text;
        }
        std::vector<usbsim::SimUacDevice::FiredIsoFault> fired = device.FiredIsoFaults();
        if (fired.empty()) {
            return text + "    the failed packet never went out\n";
        }
        const usbsim::BusTime failed = fired.front().when;
        text += "    an OUT packet failed at bus frame " + std::to_string(failed.frame) + "\n";
        if (controller.CycleCount() != 0) {
            text += "    the recovery failed and the port was cycled: the stream stopped (the device leaves and is "
                    "enumerated again)\n";
            m_expected = m_fault.kind != StreamFaultKind::Packet;
            return text;
        }
        const usbsim::IsoSink &sink = device.Sink(m_endpoint);
        if (sink.Packets().empty() || sink.Packets().front().when.frame <= failed.frame) {
            text += "    the stream did not restart\n";
            return text;
        }
        const usbsim::BusTime restarted = sink.Packets().front().when;
        // The sink restarts with the alternate setting: its data is the restarted stream.
        const AudioClip &format = result.render.pin.format;
        ULONG align = format.BlockAlign();
        text += "    recovered after " + std::to_string(restarted.frame - failed.frame) +
                " ms: the restarted stream's first packet went out at bus frame " + std::to_string(restarted.frame);
        ULONGLONG resumed = 0;
        if (FindInInput(played.data, sink.Data(), align, format.bits / 8, &resumed)) {
            text += ", with input frame " + std::to_string(resumed) + "\n";
        } else {
            text += "\n";
        }
        m_expected = m_fault.kind == StreamFaultKind::Packet;
        return text;
    }

private:
    // Where the restarted stream's first frames lie in the played audio.
    static bool FindInInput(const sim::ks::Bytes &input, const sim::ks::Bytes &received, ULONG align,
                            ULONG sampleBytes, ULONGLONG *frame)
    {
        size_t probe = align ? std::min<size_t>(received.size() / align, 48) * align : 0;
        // Skip the silence a restart may begin with.
        size_t from = 0;
        while (from + align <= received.size() && SilentFrame(received.data() + from, align, sampleBytes)) {
            from += align;
        }
        if (align == 0 || probe == 0 || from + probe > received.size() || input.size() < probe) {
            return false;
        }
        for (size_t at = 0; at + probe <= input.size(); at += align) {
            if (memcmp(input.data() + at, received.data() + from, probe) == 0) {
                *frame = at / align;
                return true;
            }
        }
        return false;
    }

    Session &m_session;
    StreamFault m_fault;
    bool m_injected = false;
    bool m_expected = false;
    host::Ticks m_injectedAt = 0;
    uint8_t m_endpoint = 0;
};

} // namespace usbaudio_sim
