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
        m_uac2 = m_session.Observe().function.functionClass == AudioFunctionUac2;
        m_earlierBytes = m_endpoint ? device.Sink(m_endpoint).BytesBeforeStart() : 0;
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
    // a failed recovery, stop when the device is gone. A class 2.0 render stream ignores the status
    // of its packets: it goes on past a failed one, which the device never gets.
    bool Expected() const { return m_expected; }
    // What the device received against what it should have after the stream did so; empty when
    // nothing is amiss. The run's audio came back exactly only when this is empty too.
    const std::string &Shortfall() const { return m_shortfall; }

    // What the device should have received given the fault, in place of the whole input: a class
    // 1.0 stream's device restarts its data when the recovery selects the alternate setting again,
    // so the input from where the stream resumed; a class 2.0 stream's device misses the failed
    // packet's frames. Sets the render comparison to that and notes the frames lost; the loopback
    // check no longer holds. Call after the run, before Describe.
    void Account(PlayRecordResult *result, const AudioClip &played)
    {
        m_lostFrames = 0;
        m_resumedFrame = 0;
        m_accounted = false;
        if (!m_injected || m_fault.kind == StreamFaultKind::Unplug || !m_endpoint ||
            m_session.Port().Controller().CycleCount() != 0) {
            return;
        }
        const usbsim::IsoSink &sink = m_session.Device().Sink(m_endpoint);
        const AudioClip &format = result->render.pin.format;
        const ULONG align = format.BlockAlign(), sampleBytes = format.bits / 8;
        if (align == 0 || result->render.comparison.Equal()) {
            return;
        }
        sim::ks::Bytes expected;
        const sim::ks::Bytes &received = sink.Data();
        if (m_uac2) {
            // Equal up to the failed packet; find where the rest of the input goes on.
            ULONGLONG first = result->render.comparison.firstFrame;
            sim::ks::Bytes rest(received.begin() + std::min(received.size(), size_t(first * align)), received.end());
            sim::ks::Bytes after(played.data.begin() + std::min(played.data.size(), size_t(first * align)),
                                 played.data.end());
            ULONGLONG skipped = 0;
            if (!FindInInput(after, rest, align, sampleBytes, &skipped)) {
                return;
            }
            m_resumedFrame = first + skipped;
            m_lostFrames = skipped;
            m_firstLost = first;
            expected.assign(played.data.begin(), played.data.begin() + size_t(first * align));
            expected.insert(expected.end(), played.data.begin() + size_t(m_resumedFrame * align), played.data.end());
            result->deviceNote = "the input without frames " + std::to_string(first) + " to " +
                                 std::to_string(m_resumedFrame - 1) + ", which the failed packet carried";
        } else {
            ULONGLONG resumed = 0;
            if (!FindInInput(played.data, received, align, sampleBytes, &resumed)) {
                return;
            }
            m_resumedFrame = resumed;
            m_firstLost = (sink.BytesBeforeStart() - m_earlierBytes) / align;
            m_lostFrames = resumed > m_firstLost ? resumed - m_firstLost : 0;
            // A restart may begin with silence before the resumed input.
            ULONGLONG silence = 0;
            while ((silence + 1) * align <= received.size() &&
                   SilentFrame(received.data() + silence * align, align, sampleBytes)) {
                silence++;
            }
            expected.assign(silence * align, sampleBytes == 1 ? 0x80 : 0);
            expected.insert(expected.end(), played.data.begin() + size_t(resumed * align), played.data.end());
            result->deviceNote = "since the recovery restarted it, the input from frame " + std::to_string(resumed) +
                                 " on (after " + std::to_string(silence) + " frames of silence)";
        }
        m_accounted = true;
        result->render.comparison = CompareStreams(expected, received, align, sampleBytes);
        result->loopbackChecked = false;
        if (!m_uac2) {
            FindRepeat(result->render.comparison, played.data, received, align, sampleBytes);
        }
    }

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
        m_shortfall.clear();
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
            m_expected = !m_uac2 && m_fault.kind != StreamFaultKind::Packet;
            return text;
        }
        const ULONG rate = result.render.pin.format.rate;
        auto lost = [&]() {
            char ms[32];
            snprintf(ms, sizeof(ms), "%.1f ms", rate ? m_lostFrames * 1000.0 / rate : 0.0);
            return std::to_string(m_lostFrames) + " frames (" + ms + ", input frames " + std::to_string(m_firstLost) +
                   " to " + std::to_string(m_firstLost + m_lostFrames - 1) + ")";
        };
        if (m_uac2) {
            const usbsim::IsoSink &sink = device.Sink(m_endpoint);
            bool restarted = !sink.Packets().empty() && sink.Packets().front().when.frame > failed.frame;
            text += "    a class 2.0 render stream takes no notice of a packet's status: it went on without a "
                    "recovery";
            text += m_accounted ? "; the device lost the failed packet's " + lost() + "\n" : "\n";
            if (restarted) {
                text += "    yet the stream restarted\n";
            }
            m_expected = !restarted && NT_SUCCESS(result.render.status) && m_accounted &&
                         result.render.comparison.Equal();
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
        if (m_accounted) {
            text += "    lost to the recovery: " + lost() + "\n";
        }
        if (m_repeatFrames != 0) {
            text += "    then frames " + std::to_string(m_repeatAt) + " to " + std::to_string(m_repeatAt + m_repeatFrames - 1) +
                    " of the restarted stream repeat input frames " + std::to_string(m_repeatFrom) + " to " +
                    std::to_string(m_repeatFrom + m_repeatFrames - 1) +
                    ", from before the fault: the recovery starts the cyclic buffer's positions over at its start, "
                    "which the port takes for a wrap, so the buffer past the position where the stream stopped still "
                    "held that audio when the restarted stream read it; the port then refilled the whole buffer at "
                    "once, more than the client had written (the underruns)\n";
        }
        m_expected = m_fault.kind == StreamFaultKind::Packet;
        // Recovered; the device is still to have got the input from where the stream resumed.
        if (m_expected && !(m_accounted && result.render.comparison.Equal())) {
            m_shortfall = m_repeatFrames != 0
                              ? "it recovered, but the device's stream then repeats " + std::to_string(m_repeatFrames) +
                                    " frames of audio from before the fault"
                              : "it recovered, but the device's stream is not the input from where it resumed";
            text += "    " + m_shortfall + "\n";
        }
        return text;
    }

private:
    // Whether the restarted stream, where it first differs from the input it resumed with, holds
    // input from before the fault instead, and for how many frames.
    void FindRepeat(const StreamComparison &comparison, const sim::ks::Bytes &input, const sim::ks::Bytes &received,
                    ULONG align, ULONG sampleBytes)
    {
        m_repeatFrames = 0;
        if (comparison.Equal() || !comparison.anyDifference || align == 0) {
            return;
        }
        const size_t at = size_t(comparison.firstFrame) * align;
        if (at >= received.size()) {
            return;
        }
        const sim::ks::Bytes rest(received.begin() + at, received.end());
        const size_t before = std::min(input.size(), size_t(m_resumedFrame + comparison.firstFrame) * align);
        ULONGLONG from = 0;
        if (SilentFrame(rest.data(), align, sampleBytes) ||
            !FindInInput(sim::ks::Bytes(input.begin(), input.begin() + before), rest, align, sampleBytes, &from)) {
            return;
        }
        ULONGLONG frames = 0;
        while ((from + frames + 1) * align <= input.size() && (frames + 1) * align <= rest.size() &&
               memcmp(input.data() + (from + frames) * align, rest.data() + frames * align, align) == 0) {
            frames++;
        }
        m_repeatAt = comparison.firstFrame;
        m_repeatFrom = from;
        m_repeatFrames = frames;
    }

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
    bool m_uac2 = false;                  // the render stream is of class 2.0
    uint64_t m_earlierBytes = 0;          // the sink's bytes from before this run's stream
    bool m_accounted = false;             // the fault's loss was found
    ULONGLONG m_firstLost = 0, m_lostFrames = 0, m_resumedFrame = 0;
    ULONGLONG m_repeatAt = 0, m_repeatFrom = 0, m_repeatFrames = 0;   // input from before the fault, replayed
    bool m_expected = false;
    std::string m_shortfall;
    host::Ticks m_injectedAt = 0;
    uint8_t m_endpoint = 0;
};

} // namespace usbaudio_sim
