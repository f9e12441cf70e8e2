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

class AsioHost {
public:
    AsioHost(const std::string &processName, bool is32Bit);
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
    AsioPreferences m_preferences;
    AsioNegotiation m_result;
    std::vector<AsioRequest> m_transcript;
};

} // namespace usbaudio_sim
