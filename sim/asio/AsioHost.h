//
// AsioHost: a user-mode ASIO host of the simulation. It runs in a simulated user process (64-bit
// or 32-bit), finds the enabled ASIO interface, opens it and negotiates as an ASIO host does:
// the driver name (size query, then read), the channels and each channel's description, the
// format kind, the sample types, the rates it can and does set, the latency table and latency,
// the latencies and buffer sizes. It hands the driver a notify event and, when that is signalled,
// closes, reopens and negotiates again. Every request goes into a transcript.
//
#pragma once

#include <host/Io.h>

#include "sim/usb/IsoStreams.h"

#include <ntdef.h>

#include <cstdint>
#include <string>
#include <vector>

namespace usbaudio_sim {

struct AsioRequest {
    ULONG code;
    ULONG inputLength;
    ULONG outputLength;
    NTSTATUS status;
    ULONG information;
    std::vector<uint8_t> reply;  // the Information bytes returned
};

struct AsioChannel {
    bool input;
    LONG channel;
    LONG active;
    LONG type;
    std::string name;
};

// What a negotiation settled.
struct AsioNegotiation {
    std::string driverName;
    ULONG streams = 0, outputs = 0, inputs = 0;
    ULONG formatKind = 0;
    std::vector<AsioChannel> channels;
    ULONG currentSampleType = 0;
    std::vector<ULONG> sampleTypes;
    std::vector<ULONG> rates;             // the rates the driver said it can set
    ULONG sampleRate = 0;                 // after setting it
    ULONG latencyIndex = 0;
    std::vector<ULONG> latencyTable;      // milliseconds
    ULONG latencies[2] = {};
    ULONG bufferSizes[4] = {};            // minimum, maximum, preferred, granularity
};

struct AsioPreferences {
    ULONG formatKind = 0;   // 0 PCM, 1 DSD
    ULONG sampleRate = 0;   // 0: the first the driver can set
    ULONG latencyIndex = 4;
};

// One shared buffer as the host sees it through its mapping.
struct AsioHostRing {
    uint8_t *base = nullptr;          // the user address: the 40-byte header, then the ring
    bool active = false, input = false, clock = false;
    ULONG channels = 0, dataBytes = 0, periodBytes = 0;
    ULONG startOffset = 0;            // the ring position at the start
    ULONG lastPosition = 0;           // the ring position seen at the last period
    uint64_t progress = 0;            // bytes the driver moved through the ring since the start
    uint64_t written = 0;             // render: ramp bytes written; capture: bytes read
    uint64_t rampStart = 0;           // render: progress at which the ramp begins (ramp byte 0)
    std::vector<uint8_t> captured;    // capture: what was read, in order (when kept)
    uint64_t captureMismatches = 0;   // capture: bytes unlike the counting pattern
    bool started = false;
};

// What a streaming run saw.
struct AsioStreamRun {
    ULONG periods = 0;                // period events that arrived
    ULONG counterSteps = 0;           // periods at which the clock ring's counter rose by exactly one
    ULONG timeouts = 0;
};

// How a device received a render ramp written as AsioHost::Stream writes it: where the ramp
// begins after the leading idle bytes (rounded down to a frame), how many of its bytes can be
// compared (at most `written`), and the first of those that is wrong (count when none is).
struct AsioRampCheck {
    uint64_t start = 0;
    uint64_t count = 0;
    uint64_t firstWrong = 0;
};
AsioRampCheck CheckRamp(const std::vector<uint8_t> &received, const usbsim::StreamFormat &format, uint8_t idle,
                        uint64_t written);

class AsioHost {
public:
    AsioHost(const std::string &processName, bool is32Bit);
    // A host in a process of its own that uses `opener`'s open file, through a handle duplicated
    // into it or (`inherit`) inherited by it as a child process of the opener's, and knows what
    // the opener negotiated.
    AsioHost(const std::string &processName, AsioHost &opener, bool inherit);
    ~AsioHost();  // the process exits (its handles close)
    AsioHost(const AsioHost &) = delete;
    AsioHost &operator=(const AsioHost &) = delete;

    // Opens the first enabled ASIO interface and hands the driver the notify event.
    NTSTATUS Open();
    NTSTATUS Negotiate(const AsioPreferences &preferences);
    void Close();
    // Whether the driver asked for a reset within `timeout` of virtual time.
    bool ResetRequested(host::Ticks timeout = 0);
    // Closes, reopens and negotiates again with the last preferences.
    NTSTATUS Reset();

    //
    // Buffers and streaming. CreateBuffers asks for the channels given ({isInput, channel}) and
    // takes the addresses from a reply of `slots` slots (0: one per stream the negotiation found),
    // in the width of the process.
    //
    NTSTATUS CreateBuffers(const std::vector<std::pair<ULONG, ULONG>> &channels, ULONG bufferFrames, ULONG slots = 0);
    NTSTATUS DisposeBuffers();
    // Hands the driver a new period event.
    NTSTATUS Start();
    NTSTATUS Stop();
    // Waits for `periods` period events (each at most `timeout` of virtual time); at each it
    // writes the next stretch of the render ramp (the counting pattern of blockAlign-byte frames,
    // starting one frame in) into every active render ring and reads every active capture ring,
    // following the ring positions the headers show. As an ASIO host fills the buffer half that
    // plays next, the ramp begins one period (the header's period bytes) past the ring position
    // of the first event and then keeps two periods ahead of the driver. Capture bytes are checked against the
    // counting pattern of the capture format.
    AsioStreamRun Stream(ULONG periods, host::Ticks timeout, const usbsim::StreamFormat &render,
                         const usbsim::StreamFormat &capture);
    // The addresses of the last CreateBuffers, in slot order (0 when none).
    const std::vector<uint64_t> &Addresses() const { return m_addresses; }
    std::vector<AsioHostRing> &Rings() { return m_rings; }
    HANDLE PeriodEvent() const { return m_period; }
    // Whether captured bytes are kept (a long run keeps only counts).
    void KeepCapture(bool keep) { m_keepCapture = keep; }

    // One request, written into the transcript.
    NTSTATUS Control(ULONG code, const void *input, ULONG inputLength, ULONG outputLength,
                     std::vector<uint8_t> *reply = nullptr);

    host::io::UserProcess &Process() { return m_process; }
    HANDLE File() const { return m_file; }
    HANDLE NotifyEvent() const { return m_notify; }
    const AsioNegotiation &Result() const { return m_result; }
    const std::vector<AsioRequest> &Transcript() const { return m_transcript; }
    // One line per request: code, lengths, status, Information, reply bytes in hexadecimal.
    std::string TranscriptText() const;
    // The negotiation in a few readable lines.
    std::string Summary() const;

private:
    ULONG QueryUlong(ULONG code, ULONG fallback);

    host::io::UserProcess m_process;
    HANDLE m_file = nullptr;
    HANDLE m_notify = nullptr;
    HANDLE m_period = nullptr;
    std::vector<uint64_t> m_addresses;
    std::vector<AsioHostRing> m_rings;
    bool m_keepCapture = true;
    AsioPreferences m_preferences;
    AsioNegotiation m_result;
    std::vector<AsioRequest> m_transcript;
};

} // namespace usbaudio_sim
