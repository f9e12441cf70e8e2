//
// AsioReport.cpp: what a 64-bit ASIO host does with the started device, for the tool's report.
//
#include "tools/AsioReport.h"

#include "sim/asio/AsioHost.h"
#include "sim/usb/SimUacDevice.h"
#include "tools/StatusNames.h"

#include "asio/AsioIoctl.h"
#include "driver/DeviceInterfaces.h"

#include <host/Clock.h>
#include <host/Time.h>

#include <algorithm>
#include <cstdio>

#include <string>
#include <vector>

namespace usbaudio_sim {

namespace asio_report {
namespace {

// Bytes a sample of the committed sample type takes; 0 for a type the host does not stream.
uint8_t SampleBytes(ULONG sampleType)
{
    // Each INT32 variant stores its sample in a full four-byte container, so they all share one
    // size; INT24_LSB is packed into three bytes, and 0 tells StreamAsio not to stream.
    switch (sampleType) {
    case ASIO_ST_INT16_LSB: return 2;
    case ASIO_ST_INT24_LSB: return 3;
    case ASIO_ST_INT32_LSB:
    case ASIO_ST_INT32_LSB16:
    case ASIO_ST_INT32_LSB18:
    case ASIO_ST_INT32_LSB20:
    case ASIO_ST_INT32_LSB24: return 4;
    default: return 0;
    }
}

// Puts two spaces before each line and a newline after it, so a last line without a newline still
// gets one. For example, "a\nb" and "a\nb\n" both become "  a\n  b\n", and an empty input gives an
// empty string.
std::string Indent(const std::string &lines)
{
    std::string text;
    for (size_t start = 0; start < lines.size();) {
        size_t end = lines.find('\n', start);
        if (end == std::string::npos) {
            end = lines.size();
        }
        text += "  " + lines.substr(start, end - start) + "\n";
        start = end + 1;
    }
    return text;
}

// The isochronous OUT data endpoints that received anything, in address order.
std::vector<uint8_t> PlayedEndpoints(usbsim::SimUacDevice &device)
{
    std::vector<uint8_t> endpoints;
    for (const usbsim::EndpointInfo &endpoint : device.Endpoints()) {
        // An address the device lists more than once is taken only once.
        bool seen = false;
        for (uint8_t address : endpoints) {
            seen = seen || address == endpoint.address;
        }
        // Keeps isochronous OUT endpoints that are not feedback endpoints and whose sink has
        // received at least one byte.
        if (endpoint.IsIso() && !endpoint.IsIn() && !endpoint.IsFeedback() && !seen &&
            device.Sink(endpoint.address).BytesReceived() != 0) {
            endpoints.push_back(endpoint.address);
        }
    }
    // Sorting by address lets StreamAsio pair the nth active render ring, in slot order, with the
    // nth endpoint here.
    std::sort(endpoints.begin(), endpoints.end());
    return endpoints;
}

// Buffers, start, the stream for `span` of virtual time, stop and disposal, in report lines.
std::string StreamAsio(AsioHost &host, usbsim::SimUacDevice &device, host::Ticks span)
{
    const AsioNegotiation &n = host.Result();
    uint8_t sampleBytes = SampleBytes(n.currentSampleType);
    // Streaming is skipped for non-PCM formats, sample types SampleBytes does not know, and rates
    // below 1000 Hz.
    if (n.formatKind != ASIO_FORMAT_KIND_PCM || sampleBytes == 0 || n.sampleRate < 1000) {
        return "streaming: not tried (the host plays PCM of a known sample type only)\n";
    }
    // Asks for a buffer on every negotiated channel: the pair is 1 for an input or 0 for an
    // output, then the channel's index.
    std::vector<std::pair<ULONG, ULONG>> channels;
    for (const AsioChannel &channel : n.channels) {
        channels.push_back({channel.input ? 1u : 0u, ULONG(channel.channel)});
    }
    // Index 2 of the negotiated sizes is the preferred buffer size the header describes.
    ULONG bufferFrames = n.bufferSizes[2];
    std::string text = "streaming: buffer " + std::to_string(bufferFrames) + " frames, " +
                       std::to_string(span / host::Milliseconds(1)) + " ms\n";
    NTSTATUS status = host.CreateBuffers(channels, bufferFrames);
    if (!NT_SUCCESS(status)) {
        return text + "  buffers refused: " + StatusText(status) + "\n";
    }
    status = host.Start();
    if (!NT_SUCCESS(status)) {
        // Buffers already exist here, so they are disposed before reporting that start was
        // refused.
        host.DisposeBuffers();
        return text + "  start refused: " + StatusText(status) + "\n";
    }

    // The rings carry frames of their own channel count in the committed sample size.
    ULONG renderChannels = 0, captureChannels = 0;
    for (const AsioHostRing &ring : host.Rings()) {
        ULONG &count = ring.input ? captureChannels : renderChannels;
        // Only the first active ring of each direction sets that direction's channel count. A
        // direction with no active ring keeps 0, which gives a zero-channel format.
        if (ring.active && count == 0) {
            count = ring.channels;
        }
    }
    auto format = [&](ULONG ringChannels) {
        // The second field is the frame size in bytes: for example, 2 channels of INT24 give 2 × 3
        // = 6.
        return usbsim::StreamFormat{n.sampleRate, ringChannels * sampleBytes, uint8_t(ringChannels), sampleBytes};
    };
    usbsim::StreamFormat render = format(renderChannels), capture = format(captureChannels);
    host.KeepCapture(false);
    AsioStreamRun run;
    host::Ticks end = host::clock::Now() + span;
    // The run ends when the span of virtual time has passed, or after ten timed-out waits in total
    // if periods stop coming.
    while (host::clock::Now() < end && run.timeouts < 10) {
        AsioStreamRun one = host.Stream(1, host::Milliseconds(100), render, capture);
        run.periods += one.periods;
        run.counterSteps += one.counterSteps;
        run.timeouts += one.timeouts;
    }
    // The stop status goes into the report only; the rings are still read below, and the buffers
    // are disposed after that.
    NTSTATUS stopped = host.Stop();

    text += "  periods: " + std::to_string(run.periods) + " events, " + std::to_string(run.counterSteps) +
            " of them one clock transfer after the last, " + std::to_string(run.timeouts) +
            " waits timed out; stop: " + StatusText(stopped) + "\n";
    std::vector<uint8_t> played = PlayedEndpoints(device);
    size_t nextEndpoint = 0;
    for (size_t slot = 0; slot < host.Rings().size(); slot++) {
        const AsioHostRing &ring = host.Rings()[slot];
        if (!ring.active) {
            continue;
        }
        std::string head = "  " + std::string(ring.input ? "capture" : "render") + " ring " + std::to_string(slot) +
                           " (" + std::to_string(ring.channels) + " ch" + (ring.clock ? ", clock" : "") + "): ";
        if (ring.input) {
            // A capture ring counts as bit-exact only if it recorded something and no byte
            // differed.
            text += head + std::to_string(ring.written) + " bytes recorded, " +
                    (ring.written != 0 && ring.captureMismatches == 0
                         ? "bit-exact"
                         : "NOT bit-exact (" + std::to_string(ring.captureMismatches) + " bytes differ)") +
                    "\n";
            continue;
        }
        // There are more active render rings than endpoints that received data, so this ring has
        // no endpoint to be checked against.
        if (nextEndpoint >= played.size()) {
            text += head + std::to_string(ring.written) + " bytes of ramp written, nothing reached the device\n";
            continue;
        }
        uint8_t endpoint = played[nextEndpoint++];
        AsioRampCheck check = CheckRamp(device.Sink(endpoint).Data(), render, 0, ring.written);
        char address[8];
        snprintf(address, sizeof(address), "0x%02X", endpoint);
        // Bit-exact means at least one ramp byte arrived and the first wrong byte lies past all of
        // them (firstWrong == count).
        text += head + std::to_string(ring.written) + " bytes of ramp written, " + std::to_string(check.count) +
                " arrived in order at endpoint " + address + ", " +
                (check.count != 0 && check.firstWrong == check.count
                     ? "bit-exact"
                     : "NOT bit-exact (from ramp byte " + std::to_string(check.firstWrong) + ")") +
                "\n";
    }
    // A failed disposal is only added to the report; the streaming lines are still returned.
    status = host.DisposeBuffers();
    if (!NT_SUCCESS(status)) {
        text += "  dispose: " + StatusText(status) + "\n";
    }
    return text;
}

} // namespace
} // namespace asio_report

// What a 64-bit ASIO host negotiates with the started device and, when it may, what it played
// and recorded for `span` of virtual time, in indented lines.
std::string ReportAsio(usbsim::SimUacDevice &device, host::Ticks span)
{
    // With no enabled ASIO interface, no host is created and nothing is negotiated.
    if (host::io::EnabledInterfaces(GUID_TXASIOPrivateInterface).empty()) {
        return "  the ASIO interface is not enabled (no engine is offered to ASIO)\n";
    }
    AsioHost host("asiohost.exe", false);
    NTSTATUS status = host.Open();
    // Negotiation runs only after a successful open, but the host's summary is reported either
    // way.
    if (NT_SUCCESS(status)) {
        status = host.Negotiate({});
    }
    std::string text = asio_report::Indent(host.Summary());
    if (!NT_SUCCESS(status)) {
        return text + "  the negotiation ended with " + StatusText(status) + "\n";
    }
    // A span of zero reports the negotiation alone.
    if (span > 0) {
        // StreamAsio already indents its detail lines by two spaces, so this adds two more beneath
        // the "streaming:" line.
        text += asio_report::Indent(asio_report::StreamAsio(host, device, span));
    }
    return text;
}

} // namespace usbaudio_sim
