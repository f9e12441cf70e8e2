//
// PlayRecord.cpp: the tool's main job on a started device: play through the render filter,
// record from the capture filter, and compare both with what the device received and sent.
//
#include "tools/PlayRecord.h"

#include "tools/AudioControlView.h"
#include "tools/CaptureRefusal.h"
#include "tools/Session.h"
#include "tools/StatusNames.h"
#include "tools/StreamEndpoints.h"

#include "sim/ksclient/KsClient.h"
#include "usb/stream/UsbAudioStream.h"

#include <host/UsbHost.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace usbaudio_sim {

namespace {

// Family D's render path: the host side takes eight channels and the device gets the first two,
// late by the three 256-frame peak limiters on the way (the two effect nodes', bypassed, and the
// stream's own).
constexpr USHORT kFamilyDHostChannels = 8;
constexpr USHORT kFamilyDDeviceChannels = 2;
constexpr ULONG kFamilyDRenderDelayFrames = 768;

// What the device should receive of the played audio (see PlayRecordOptions): the played clip
// itself where the device takes it as it is, else the clip reshaped into *reshaped.
const AudioClip &DeviceExpectation(const AudioClip &played, USHORT channels, ULONG delayFrames, AudioClip *reshaped)
{
    if ((channels == 0 || channels >= played.channels) && delayFrames == 0) {
        return played;
    }
    AudioClip &expected = *reshaped;
    expected = ClipFormat(played);
    expected.channels = channels == 0 ? played.channels : std::min(channels, played.channels);
    ULONG align = expected.BlockAlign();
    ULONGLONG frames = played.Frames();
    expected.data.assign(size_t((frames + delayFrames) * align), played.bits == 8 ? 0x80 : 0);
    for (ULONGLONG k = 0; k < frames; k++) {
        memcpy(expected.data.data() + (k + delayFrames) * align, played.data.data() + k * played.BlockAlign(), align);
    }
    return expected;
}

// The played audio as the capture format would carry it: the first channels, high bytes.
sim::ks::Bytes LoopedExpectation(const AudioClip &played, const AudioClip &captureFormat)
{
    ULONG inBytes = played.bits / 8, outBytes = captureFormat.bits / 8;
    ULONGLONG frames = played.Frames();
    sim::ks::Bytes out(size_t(frames * captureFormat.BlockAlign()));
    uint8_t *at = out.data();
    for (ULONGLONG k = 0; k < frames; k++) {
        const uint8_t *frame = played.data.data() + k * played.BlockAlign();
        for (USHORT c = 0; c < captureFormat.channels; c++) {
            for (ULONG b = 0; b < outBytes; b++) {
                int source = int(b) + int(inBytes) - int(outBytes);
                *at++ = c < played.channels && source >= 0 ? frame[c * inBytes + source] : 0;
            }
        }
    }
    return out;
}

// Lines of a render stream with a feedback endpoint: the rate the driver measured, and the device's
// FIFO with its faults.
std::string DescribeFeedback(const FeedbackRun &f)
{
    if (f.endpoint == 0) {
        return f.devicePpm ? "    device clock " + std::string(f.devicePpm > 0 ? "+" : "") + std::to_string(f.devicePpm) +
                                 " ppm (the render stream has no feedback endpoint)\n"
                           : "";
    }
    char head[96];
    snprintf(head, sizeof(head), "    feedback endpoint 0x%02X, device clock %+d ppm: measured rate ", f.endpoint,
             int(f.devicePpm));
    std::string text = head;
    text += f.rateMax ? std::to_string(f.rateMin) + " to " + std::to_string(f.rateMax) + " Hz\n"
                      : std::string("never measured\n");
    if (!f.played) {
        return text + "    device FIFO of " + std::to_string(f.fifoDepth) + " frames: never began to play\n";
    }
    return text + "    device FIFO of " + std::to_string(f.fifoDepth) + " frames: lowest " + std::to_string(f.fifoMin) +
           ", highest " + std::to_string(f.fifoMax) + "; underruns " + std::to_string(f.underruns) + ", overruns " +
           std::to_string(f.overruns) + "\n";
}

} // namespace

void ForFamilyD(PlayRecordOptions *options)
{
    if (options->play.channels < kFamilyDHostChannels) {
        options->play = WidenedClip(options->play, kFamilyDHostChannels);
    }
    options->deviceChannels = kFamilyDDeviceChannels;
    options->deviceDelayFrames = kFamilyDRenderDelayFrames;
    options->deviceNote = "the front pair, " + std::to_string(kFamilyDRenderDelayFrames) +
                          " frames late (the limiters of the two effect nodes, both off, and the stream's)";
}

PlayRecordResult PlayAndRecord(Session &session, const PlayRecordOptions &options)
{
    PlayRecordResult result;
    sim::ks::Client client("audio engine");
    usbsim::SimUacDevice &device = session.Device();
    uint8_t outEp = 0, inEp = 0;
    DataEndpoints(device, &outEp, &inEp);

    // Play and record are independent: a device without a render filter is only recorded from,
    // and a capture pin that cannot run leaves the render to play alone.
    if (!sim::ks::Client::Enumerate(KSCATEGORY_RENDER).empty()) {
        result.render.pin = OpenWavePin(client, KSCATEGORY_RENDER, options.play, true);
        if (!result.render.pin.pin) {
            result.error = "render: " + result.render.pin.error;
            result.formatRefused = result.render.pin.filter != nullptr && result.render.pin.status == STATUS_NO_MATCH;
            if (result.formatRefused) {
                result.render.pin.formats = OfferedFormats(client, result.render.pin.filter);
            }
            CloseOpened(client, result.render.pin);
            return result;
        }
    } else {
        result.render.pin.error = "the device has no render filter";
    }
    HANDLE capturePin = nullptr;
    if (options.record && !sim::ks::Client::Enumerate(KSCATEGORY_CAPTURE).empty()) {
        result.capture.pin = OpenWavePin(client, KSCATEGORY_CAPTURE, ClipFormat(options.play), false);
        capturePin = result.capture.pin.pin;
    }
    if (!result.render.pin.pin && !capturePin) {
        result.error = result.capture.pin.error.empty() ? "the device has neither a render nor a capture filter"
                                                        : "capture: " + result.capture.pin.error;
        return result;
    }
    result.loopback = options.loopback && capturePin && outEp && inEp &&
                      result.capture.pin.format.rate == options.play.rate;
    if (result.loopback) {
        device.SetLoopback(outEp, inEp);
    }
    // Room for the whole run up front (its length, the tail and a margin), so that a long run's
    // data does not move as it grows.
    const double runSeconds = options.play.rate ? double(options.play.Frames()) / options.play.rate + 1.0 : 0.0;
    auto bytesOfRun = [runSeconds](const AudioClip &format) {
        return size_t(runSeconds * format.rate) * format.BlockAlign();
    };
    if (outEp) {
        device.Sink(outEp).KeepData(true);
        device.Sink(outEp).ExpectData(bytesOfRun(options.play));
    }
    if (inEp) {
        device.Source(inEp).KeepData(true);
        if (capturePin) {
            device.Source(inEp).ExpectData(bytesOfRun(result.capture.pin.format));
        }
    }
    if (capturePin) {
        result.recording.reserve(bytesOfRun(result.capture.pin.format));
    }
    // The device's clock, and an asynchronous sink behind a feedback endpoint: a FIFO of 2 ms of
    // audio at high speed, 4 ms at full speed. The driver's render stream reports what it measured.
    result.feedback.devicePpm = options.devicePpm;
    result.feedback.endpoint = outEp ? FeedbackEndpointOf(device, outEp) : 0;
    if (options.devicePpm != 0 || result.feedback.endpoint) {
        device.SetClockSchedule(usbsim::ClockSchedule(options.devicePpm));
    }
    CUac2RenderStream *feedbackStream = nullptr;
    if (result.feedback.endpoint) {
        const bool highSpeed = device.Descriptors().speed == usbsim::Speed::High;
        device.Sink(outEp).PlayFromFifo(highSpeed ? 2000 : 4000, &device.DeviceClock());
        device.Feedback(result.feedback.endpoint).Configure(usbsim::FeedbackSource::Encoding::FifoCorrecting);
        const Observation &observed = session.Observe();
        PADAPTERPOWERMANAGEMENT power = observed.function.functionClass == AudioFunctionUac2 && session.Fdo()
                                            ? host::portcls::AdapterPowerManagement(session.Fdo())
                                            : nullptr;
        feedbackStream = FindUac2RenderStream(power, InterfaceOf(device, outEp));
        if (power) {
            power->Release();
        }
    }
    auto noteMeasuredRate = [&]() {
        LONG rate = feedbackStream ? feedbackStream->GetMeasuredRate() : 0;
        if (rate > 0) {
            FeedbackRun &f = result.feedback;
            f.rateMin = f.rateMin == 0 ? rate : std::min(f.rateMin, rate);
            f.rateMax = std::max(f.rateMax, rate);
        }
    };
    // The transfers of the run are counted, not kept: a long run would fill the log with them.
    // A feedback endpoint's transfers run beside the render stream's and count for neither pin.
    host::usb::HostController &controller = session.Port().Controller();
    controller.ClearLog();
    const bool logIsochronous = controller.Policy().logIsochronous;
    controller.Policy().logIsochronous = false;
    auto completedTransfers = [&controller](uint8_t ep) -> ULONGLONG {
        return ep ? controller.CompletedIsochronousTransfers(ep) : 0;
    };
    const ULONGLONG outTransfersBefore = completedTransfers(outEp);
    const ULONGLONG inTransfersBefore = completedTransfers(inEp);

    const AudioClip &play = options.play;
    sim::ks::DuplexOptions duplex;
    duplex.length = host::Ticks(double(play.Frames()) / play.rate * host::Seconds(1));
    duplex.tail = host::Milliseconds(40);
    host::Ticks nextProgress = options.progressEvery;
    duplex.onWake = [&](const sim::ks::DuplexProgress &progress) {
        noteMeasuredRate();
        if (options.atTime) {
            options.atTime(progress.elapsed);
        }
        if (options.progressEvery && progress.elapsed >= nextProgress) {
            nextProgress += options.progressEvery;
            host::portcls::PinCounters counters;
            if (result.render.pin.pin) {
                host::portcls::PinCountersOfPin(client.Process().FileObject(result.render.pin.pin), &counters);
            }
            char line[160];
            snprintf(line, sizeof(line), "  %7.1f s: played %llu frames, underruns %zu (%llu frames), recorded %llu frames",
                     double(progress.elapsed) / host::Seconds(1),
                     (unsigned long long)(progress.render.PlayOffset / play.BlockAlign()), counters.underruns.size(),
                     (unsigned long long)(counters.underrunBytes / play.BlockAlign()),
                     (unsigned long long)(result.capture.pin.format.BlockAlign()
                                              ? progress.captured / result.capture.pin.format.BlockAlign()
                                              : 0));
            result.progressLines.push_back(line);
            if (options.progress) {
                options.progress(line);
            }
        }
    };
    const size_t logged = device.Log().size();
    sim::ks::DuplexResult run =
        client.Duplex(result.render.pin.pin, play.data, capturePin, &result.recording, duplex);
    if (capturePin && result.render.pin.pin && !NT_SUCCESS(run.capture.status) && run.render.bytes == 0) {
        // The capture pin did not get to run, and took the render with it: say why, and play alone.
        result.capture.pin.error = CaptureRefusal(device, result.capture.pin.format, run.capture.status, logged);
        result.capture.refused = true;
        client.Close(capturePin);
        capturePin = result.capture.pin.pin = nullptr;
        result.loopback = false;
        device.SetLoopback(0, 0);
        result.recording.clear();
        run = client.Duplex(result.render.pin.pin, play.data, nullptr, &result.recording, duplex);
    }
    result.ran = true;
    result.elapsed = run.elapsed;

    // The counters while the pins are open; the transfers the bus completed meanwhile.
    for (PinRun *side : {&result.render, &result.capture}) {
        if (side->pin.pin) {
            host::portcls::PinCountersOfPin(client.Process().FileObject(side->pin.pin), &side->counters);
        }
    }
    controller.Policy().logIsochronous = logIsochronous;
    result.render.completedTransfers = completedTransfers(outEp) - outTransfersBefore;
    result.capture.completedTransfers = completedTransfers(inEp) - inTransfersBefore;
    result.render.status = run.render.status;
    result.capture.status = run.capture.status;
    result.render.positions = run.render.positions;
    result.capture.positions = run.capture.positions;
    result.render.clientFrames = run.render.bytes / play.BlockAlign();

    if (result.feedback.endpoint) {
        const usbsim::IsoSink &sink = device.Sink(outEp);
        FeedbackRun &f = result.feedback;
        f.fifoDepth = sink.FifoDepth();
        f.played = sink.Playing();
        f.fifoMin = sink.LevelMin();
        f.fifoMax = sink.LevelMax();
        f.underruns = sink.Underruns();
        f.overruns = sink.Overruns();
    }
    const sim::ks::Bytes nothing;
    const sim::ks::Bytes &received = outEp ? device.Sink(outEp).Data() : nothing;
    AudioClip reshaped;
    const AudioClip &expected = DeviceExpectation(play, options.deviceChannels, options.deviceDelayFrames, &reshaped);
    const ULONG deviceAlign = expected.BlockAlign();
    result.deviceNote = options.deviceNote;
    result.render.deviceFrames = received.size() / deviceAlign;
    size_t wanted = expected.data.size();
    // The last played frames may still be in the render path's delay when the stream stopped.
    const size_t receivedBytes = received.size() / deviceAlign * deviceAlign;
    const size_t heldAtMost = size_t(options.deviceDelayFrames) * deviceAlign;
    if (receivedBytes < wanted && wanted - receivedBytes <= heldAtMost) {
        result.heldInDelay = (wanted - receivedBytes) / deviceAlign;
        wanted = receivedBytes;
    }
    result.render.comparison =
        CompareStreams(expected.data.data(), wanted, received.data(), received.size(), deviceAlign, play.bits / 8);
    if (capturePin) {
        const AudioClip &format = result.capture.pin.format;
        ULONG align = format.BlockAlign();
        result.capture.clientFrames = align ? result.recording.size() / align : 0;
        const sim::ks::Bytes &sent = inEp ? device.Source(inEp).Data() : nothing;
        result.capture.deviceFrames = align ? sent.size() / align : 0;
        // The device goes on sending after the last read; only what was read counts.
        result.capture.comparison = CompareStreams(sent, result.recording, align, format.bits / 8);
        int64_t delay = 0;
        if (result.loopback && device.Source(inEp).LoopbackDelay(&delay)) {
            result.loopbackDelayKnown = true;
            result.loopbackDelayFrames = delay;
            // Recording frame k holds played frame k - delay: from the delay on, or (a negative
            // delay: the recording started late) from the played frame it started at.
            size_t skipRecorded = delay > 0 ? size_t(delay) * align : 0;
            sim::ks::Bytes looped = LoopedExpectation(expected, format);
            size_t skipPlayed = delay < 0 ? size_t(-delay) * align : 0;
            if (skipRecorded <= result.recording.size() && skipPlayed <= looped.size()) {
                result.loopbackChecked = true;
                const size_t recorded = result.recording.size() - skipRecorded;
                size_t compared = looped.size() - skipPlayed;
                // The recording may end before the played audio does; what it holds must match.
                if (compared > recorded) {
                    compared = recorded / align * align;
                }
                result.loopbackComparison = CompareStreams(looped.data() + skipPlayed, compared,
                                                           result.recording.data() + skipRecorded, recorded, align,
                                                           format.bits / 8);
            }
        }
    }
    if (outEp) {
        device.SetLoopback(0, 0);
        device.Sink(outEp).PlayFromFifo(0, nullptr);
    }
    // What a removal closed is closed already.
    for (HANDLE handle : {capturePin, result.capture.pin.filter, result.render.pin.pin, result.render.pin.filter}) {
        if (handle != nullptr && !client.ClosedByRemoval(handle)) {
            client.Close(handle);
        }
    }
    return result;
}

bool PlayRecordHolds(const PlayRecordResult &r)
{
    if (!r.ran) {
        return false;
    }
    if (r.render.pin.pin != nullptr && (!NT_SUCCESS(r.render.status) || !r.render.comparison.Equal() ||
                                        r.render.counters.notifies != r.render.completedTransfers)) {
        return false;
    }
    // An asynchronous sink fed by its feedback plays every frame in time: its FIFO neither ran
    // dry nor overflowed.
    if (r.feedback.endpoint && (!r.feedback.played || r.feedback.underruns || r.feedback.overruns)) {
        return false;
    }
    if (r.capture.pin.pin == nullptr) {
        // A device without a capture filter records nothing; a capture pin the device cannot run
        // is reported with its reason, and the render stands alone.
        return r.capture.pin.filter == nullptr || r.capture.refused;
    }
    return NT_SUCCESS(r.capture.status) && r.capture.comparison.Equal(true) &&
           r.capture.counters.notifies == r.capture.completedTransfers &&
           (!r.loopbackChecked || r.loopbackComparison.Equal());
}

std::string FormatPlayRecord(const PlayRecordResult &r, const std::string &playedName,
                             const std::string &recordName)
{
    std::string text = "Play and record\n";
    if (!r.ran) {
        text += "  " + r.error + "\n";
        if (r.formatRefused) {
            text += "  the render filter " + r.render.pin.filterName + " offers exactly these formats:\n" +
                    DescribeFormats(r.render.pin.formats);
            text += "  (the tool does no conversion: give a file in one of these formats)\n";
        }
        return text;
    }
    auto ms = [](ULONGLONG bytes, const AudioClip &format) {
        char t[32];
        snprintf(t, sizeof(t), "%.1f ms", format.BlockAlign() && format.rate
                                              ? double(bytes) / format.BlockAlign() * 1000.0 / format.rate
                                              : 0.0);
        return std::string(t);
    };
    char elapsed[32];
    snprintf(elapsed, sizeof(elapsed), "%.2f s", double(r.elapsed) / host::Seconds(1));
    const AudioClip &pf = r.render.pin.format;
    if (r.render.pin.pin == nullptr) {
        text += "  played:   nothing (" + r.render.pin.error + ")\n";
    } else {
        text += "  played:   " + playedName + "\n";
        text += "  render pin on " + r.render.pin.filterName + ": " + pf.Describe() + "\n";
        text += "    frames written " + std::to_string(r.render.clientFrames) + ", received by the device " +
                std::to_string(r.render.deviceFrames) + ", in " + elapsed + " of streaming\n";
        const host::portcls::PinCounters &rc = r.render.counters;
        text += "    underruns: " + std::to_string(rc.underruns.size()) + " (" + ms(rc.underrunBytes, pf) + ")";
        if (!rc.underruns.empty()) {
            text += ", first at frame " + std::to_string(rc.underrunsAt.front() / pf.BlockAlign()) +
                    ", last at frame " + std::to_string(rc.underrunsAt.back() / pf.BlockAlign());
        }
        text += "\n";
        text += "    Notify calls " + std::to_string(rc.notifies) + ", completed transfers " +
                std::to_string(r.render.completedTransfers) +
                (rc.notifies == r.render.completedTransfers ? " (one each)\n" : " (NOT one each)\n");
        if (!NT_SUCCESS(r.render.status)) {
            text += "    the render run ended with " + StatusText(r.render.status) + "\n";
        }
        if (!r.deviceNote.empty()) {
            text += "    the device should receive " + r.deviceNote + "\n";
        }
        text += DescribeComparison(r.render.comparison, pf.rate, false, "the device's received stream",
                                   r.deviceNote.empty() ? "the input" : "that");
        if (r.heldInDelay) {
            text += "    " + std::to_string(r.heldInDelay) + " played frames were still in the render path's delay when it stopped\n";
        }
        text += DescribeFeedback(r.feedback);
    }

    if (r.capture.pin.filter == nullptr && r.capture.pin.pin == nullptr) {
        text += "  recording: none (" + (r.capture.pin.error.empty() ? std::string("not asked") : r.capture.pin.error) + ")\n";
        return text;
    }
    if (r.capture.pin.pin == nullptr) {
        text += "  recording: none (" + r.capture.pin.error + ")\n";
        return text;
    }
    const AudioClip &cf = r.capture.pin.format;
    text += "  recorded: " + recordName + "\n";
    text += "  capture pin on " + r.capture.pin.filterName + ": " + cf.Describe() + "\n";
    text += "    frames read " + std::to_string(r.capture.clientFrames) + ", sent by the device " +
            std::to_string(r.capture.deviceFrames) + "\n";
    const host::portcls::PinCounters &cc = r.capture.counters;
    text += "    overruns: " + ms(cc.overrunBytes, cf) + "\n";
    text += "    Notify calls " + std::to_string(cc.notifies) + ", completed transfers " +
            std::to_string(r.capture.completedTransfers) +
            (cc.notifies == r.capture.completedTransfers ? " (one each)\n" : " (NOT one each)\n");
    if (!NT_SUCCESS(r.capture.status)) {
        text += "    the capture run ended with " + StatusText(r.capture.status) + "\n";
    }
    text += DescribeComparison(r.capture.comparison, cf.rate, true, "the recording", "what the device sent");
    if (r.loopback) {
        text += "    the device looped its render stream back to its microphone";
        if (r.loopbackDelayKnown && r.loopbackDelayFrames >= 0) {
            text += ", " + std::to_string(r.loopbackDelayFrames) + " frames (" +
                    ms(ULONGLONG(r.loopbackDelayFrames) * cf.BlockAlign(), cf) + ") behind";
        } else if (r.loopbackDelayKnown) {
            text += "; the recording starts at played frame " + std::to_string(-r.loopbackDelayFrames);
        }
        text += "\n";
        if (r.loopbackChecked) {
            text += DescribeComparison(r.loopbackComparison, cf.rate, false, "  the recording after that delay",
                                       "the played audio's first channel(s)");
        }
    } else {
        text += "    the device's microphone sent its counter pattern (no loopback at these rates)\n";
    }
    return text;
}

} // namespace usbaudio_sim
