//
// StreamFault.cpp: one fault injected into the tool's play and record run, and what the render
// stream did about it.
//
#include "tools/StreamFault.h"

#include "tools/PlayRecord.h"
#include "tools/Session.h"
#include "tools/StatusNames.h"
#include "tools/StreamComparison.h"
#include "tools/StreamEndpoints.h"

#include "sim/ksclient/KsClient.h"

#include <host/Debug.h>

#include <cstdlib>
#include <string>

namespace usbaudio_sim {

bool ParseStreamFault(const std::string &text, StreamFault *fault)
{
    // Without '@', find returns npos and substr takes the whole text.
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
    // Names must match exactly; "none" is not among them.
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

StreamFaultInjector::StreamFaultInjector(Session &session, const StreamFault &fault)
    : m_session(session), m_fault(fault)
{
}

// Fires once, on the first call whose elapsed time reaches the fault's time; m_injected keeps
// later calls out. Only the render (OUT) data endpoint is used; the capture one is discarded.
// m_earlierBytes records the render sink's BytesBeforeStart at this moment for Account.
// interfaceNumber stays 0 if there is no render endpoint.
void StreamFaultInjector::AtTime(host::Ticks elapsed)
{
    if (m_injected || m_fault.kind == StreamFaultKind::None || elapsed < m_fault.at) {
        return;
    }
    m_injected = true;
    m_injectedAt = elapsed;
    usbsim::SimUacDevice &device = m_session.Device();
    uint8_t in = 0;
    DataEndpoints(device, &m_endpoint, &in);
    // m_uac2 picks the class 2.0 or class 1.0 handling in Account and Describe.
    m_uac2 = m_session.Observe().function.functionClass == AudioFunctionUac2;
    m_earlierBytes = m_endpoint ? device.Sink(m_endpoint).BytesBeforeStart() : 0;
    uint8_t interfaceNumber = 0;
    for (const usbsim::EndpointInfo &ep : device.Endpoints()) {
        if (ep.address == m_endpoint) {
            interfaceNumber = ep.interfaceNumber;
        }
    }
    switch (m_fault.kind) {
    // 0x01 is the standard host-to-interface request type. A SET_INTERFACE to alternate 0 on the
    // render interface is therefore stalled, once.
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
        // Refuses bandwidth for the alternate setting the render interface has now.
        m_session.Port().Controller().RefuseBandwidth(interfaceNumber, device.CurrentAlternate(interfaceNumber));
        break;
    case StreamFaultKind::Unplug:
        // Unplug arms no packet fault; it returns before the packet error below.
        m_session.Port().Controller().Unplug();
        m_session.SurpriseRemove();
        return;
    default:
        break;
    }
    // Every other kind, Packet, Stall and Bandwidth alike, arms one CRC error on the render
    // endpoint, two past its current IsoPacketCount. Stall and Bandwidth only add to that failure.
    device.AddIsoFault(m_endpoint, {usbsim::IsoFault::Kind::PacketError, USBD_STATUS_CRC},
                       device.IsoPacketCount(m_endpoint) + 2, 1);
}

void StreamFaultInjector::Account(PlayRecordResult *result, const AudioClip &played)
{
    // Cleared first, so a run that is skipped reports no loss.
    m_lostFrames = 0;
    m_resumedFrame = 0;
    m_accounted = false;
    // Skipped when nothing was injected, on unplug, without a render endpoint, or once the port
    // has been cycled. It is also skipped when the render data already equals the input.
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
    // In class 2.0 the stream went on, so frames up to firstFrame match. The rest of the received
    // data is looked up in the input from there. Example: first 960, found 48 frames on: resumed
    // 1008, lost frames 960 to 1007, and expected is input frames 0–959 followed by 1008 onwards.
    if (m_uac2) {
        // Equal up to the failed packet; find where the rest of the input goes on.
        ULONGLONG first = result->render.comparison.firstFrame;
        // The min keeps both slices inside their buffers.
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
        // In class 1.0 the sink holds only the restarted stream, so its start is looked up in the
        // whole input. The first lost frame is how far BytesBeforeStart has grown since injection,
        // in frames. The lost count is clamped at zero.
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
        // Expected is rebuilt as the received stream's leading silence, then the input from the
        // resumed frame.
        expected.assign(silence * align, sampleBytes == 1 ? 0x80 : 0);
        expected.insert(expected.end(), played.data.begin() + size_t(resumed * align), played.data.end());
        result->deviceNote = "since the recovery restarted it, the input from frame " + std::to_string(resumed) +
                             " on (after " + std::to_string(silence) + " frames of silence)";
    }
    m_accounted = true;
    // The result's comparison is replaced by one against the rebuilt stream, and loopback checking
    // is switched off.
    result->render.comparison = CompareStreams(expected, received, align, sampleBytes);
    result->loopbackChecked = false;
    if (!m_uac2) {
        FindRepeat(result->render.comparison, played.data, received, align, sampleBytes);
    }
}

// Sets m_expected, whether the outcome fits this fault and class, and m_shortfall alongside the
// text. names is indexed by the kind's value, so its order must follow the enum.
std::string StreamFaultInjector::Describe(const PlayRecordResult &result, const AudioClip &played)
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
    // Each driver debug line with that marker is copied, with trailing newlines cut.
    for (const std::string &line : host::debug::Output()) {
        if (line.find("Error_ErrorOccur") != std::string::npos) {
            text += "    driver: " + line.substr(0, line.find_last_not_of('\n') + 1) + "\n";
        }
    }
    m_shortfall.clear();
    if (m_fault.kind == StreamFaultKind::Unplug) {
        text += "    the device was unplugged and surprise-removed: the stream stopped because the device is gone"
                " (the render run ended with " + StatusText(result.render.status) + ")\n";
        // After an unplug, a failed render run is what is expected.
        m_expected = !NT_SUCCESS(result.render.status);
        return text;
    }
    std::vector<usbsim::SimUacDevice::FiredIsoFault> fired = device.FiredIsoFaults();
    if (fired.empty()) {
        return text + "    the failed packet never went out\n";
    }
    const usbsim::BusTime failed = fired.front().when;
    text += "    an OUT packet failed at bus frame " + std::to_string(failed.frame) + "\n";
    // A cycled port is expected only for class 1.0 with Stall or Bandwidth.
    if (controller.CycleCount() != 0) {
        text += "    the recovery failed and the port was cycled: the stream stopped (the device leaves and is "
                "enumerated again)\n";
        m_expected = !m_uac2 && m_fault.kind != StreamFaultKind::Packet;
        return text;
    }
    const ULONG rate = result.render.pin.format.rate;
    // Only called when Account succeeded, so m_lostFrames and m_firstLost are set.
    auto lost = [&]() {
        char ms[32];
        snprintf(ms, sizeof(ms), "%.1f ms", rate ? m_lostFrames * 1000.0 / rate : 0.0);
        return std::to_string(m_lostFrames) + " frames (" + ms + ", input frames " + std::to_string(m_firstLost) +
               " to " + std::to_string(m_firstLost + m_lostFrames - 1) + ")";
    };
    if (m_uac2) {
        const usbsim::IsoSink &sink = device.Sink(m_endpoint);
        // The stream counts as restarted when the sink's first packet comes after the failed bus
        // frame.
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
    // Returns here without changing m_expected.
    if (sink.Packets().empty() || sink.Packets().front().when.frame <= failed.frame) {
        text += "    the stream did not restart\n";
        return text;
    }
    const usbsim::BusTime restarted = sink.Packets().front().when;
    // The sink restarts with the alternate setting: its data is the restarted stream.
    const AudioClip &format = result.render.pin.format;
    ULONG align = format.BlockAlign();
    // The difference in bus frames is printed as milliseconds.
    text += "    recovered after " + std::to_string(restarted.frame - failed.frame) +
            " ms: the restarted stream's first packet went out at bus frame " + std::to_string(restarted.frame);
    ULONGLONG resumed = 0;
    // Looks up the resumed input frame again on its own, independent of Account.
    if (FindInInput(played.data, sink.Data(), align, format.bits / 8, &resumed)) {
        text += ", with input frame " + std::to_string(resumed) + "\n";
    } else {
        text += "\n";
    }
    if (m_accounted) {
        text += "    lost to the recovery: " + lost() + "\n";
    }
    // These fields are filled by FindRepeat, which only class 1.0 runs.
    if (m_repeatFrames != 0) {
        text += "    then frames " + std::to_string(m_repeatAt) + " to " + std::to_string(m_repeatAt + m_repeatFrames - 1) +
                " of the restarted stream repeat input frames " + std::to_string(m_repeatFrom) + " to " +
                std::to_string(m_repeatFrom + m_repeatFrames - 1) +
                ", from before the fault: the recovery starts the cyclic buffer's positions over at its start, "
                "which the port takes for a wrap, so the buffer past the position where the stream stopped still "
                "held that audio when the restarted stream read it; the port then refilled the whole buffer at "
                "once, more than the client had written (the underruns)\n";
    }
    // In class 1.0, only a plain packet error is expected to recover. Even then, the device's data
    // must equal the rebuilt stream, or m_shortfall says why not.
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

// From the first frame that still differs after the rebuild, looks for that received audio earlier
// in the input. It then measures how many frames repeat it in order. A start on silence is not
// searched.
void StreamFaultInjector::FindRepeat(const StreamComparison &comparison, const sim::ks::Bytes &input, const sim::ks::Bytes &received,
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
    // The input position the rebuilt stream had reached at that frame, clamped to the input.
    // Example: resumed 1000 and firstFrame 500 searches input frames 0–1499.
    const size_t before = std::min(input.size(), size_t(m_resumedFrame + comparison.firstFrame) * align);
    ULONGLONG from = 0;
    if (SilentFrame(rest.data(), align, sampleBytes) ||
        !FindInInput(sim::ks::Bytes(input.begin(), input.begin() + before), rest, align, sampleBytes, &from)) {
        return;
    }
    ULONGLONG frames = 0;
    // Extends while both buffers still hold a whole frame and those frames are equal.
    while ((from + frames + 1) * align <= input.size() && (frames + 1) * align <= rest.size() &&
           memcmp(input.data() + (from + frames) * align, rest.data() + frames * align, align) == 0) {
        frames++;
    }
    m_repeatAt = comparison.firstFrame;
    m_repeatFrom = from;
    m_repeatFrames = frames;
}

// Matches a probe of up to 48 received frames, taken after their leading silence, against the
// input at each frame offset. It returns the earliest frame where the probe matches. The probe's
// length is set from the whole received size. Example: 100 received frames, 10 silent: frames
// 10–57 are looked for in the input.
bool StreamFaultInjector::FindInInput(const sim::ks::Bytes &input, const sim::ks::Bytes &received, ULONG align,
                                      ULONG sampleBytes, ULONGLONG *frame)
{
    size_t probe = align ? std::min<size_t>(received.size() / align, 48) * align : 0;
    // Skip the silence a restart may begin with.
    size_t from = 0;
    while (from + align <= received.size() && SilentFrame(received.data() + from, align, sampleBytes)) {
        from += align;
    }
    // Fails with no whole frame, no probe, too little after the silence, or an input shorter than
    // the probe.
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

} // namespace usbaudio_sim
