//
// KsClient: a simulated 64-bit user process that does what the Windows audio engine does with
// kernel-streaming filters: it finds them by category, opens them, reads their pins and
// topology, gets and sets properties, opens pins with a format, steps their state, and streams.
// Every call is an IRP through the driver's hooks. It keeps the engine's rules: 0-byte size
// queries for variable-length answers, states stepped one at a time, SINK pins only.
//
// Raw requests (any bytes as IOCTL_KS_PROPERTY, ENABLE_EVENT, DISABLE_EVENT or as a pin-create
// buffer) return what the driver answered, the stand-in's record of it, and whether the guard
// bytes around the client's buffers are intact.
//
#pragma once

#include <ks.h>
#include <ksmedia.h>
#include <drmk.h>

#include <host/Io.h>
#include <host/PortCls.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace sim::ks {

using Bytes = std::vector<uint8_t>;

struct Answer {
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    ULONG bytes = 0;  // returned
    Bytes value;      // the output buffer afterwards (its first `bytes` bytes are the answer)
    host::portcls::KsRequestRecord record;
    bool guardsIntact = true;
};

// A property request: KSPROPERTY (or KSP_PIN, KSP_NODE...) with its instance data.
Bytes Property(const GUID &set, ULONG id, ULONG flags);
Bytes PinProperty(const GUID &set, ULONG id, ULONG flags, ULONG pinId);
Bytes NodeProperty(const GUID &set, ULONG id, ULONG flags, ULONG nodeId);
// The pin-create buffer: KSPIN_CONNECT for `pinId` (standard interface and medium) and the format.
Bytes PinConnect(ULONG pinId, const Bytes &format);
// A KSDATAFORMAT_WAVEFORMATEX for PCM.
Bytes WaveFormat(ULONG channels, ULONG bits, ULONG rate);

class Client {
public:
    explicit Client(const std::string &name = "audio engine");
    ~Client();
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    host::io::UserProcess &Process() { return *m_process; }

    static std::vector<std::u16string> Enumerate(const GUID &category);
    HANDLE Open(const std::u16string &link, NTSTATUS *status = nullptr);
    NTSTATUS Close(HANDLE handle);

    // Any bytes as a request; `output` is the value (SET) or the room for the answer.
    Answer Raw(HANDLE handle, ULONG ioControlCode, const Bytes &input, const Bytes &output);
    Answer Get(HANDLE handle, const Bytes &property, ULONG length);
    Answer Set(HANDLE handle, const Bytes &property, const Bytes &value);
    // A variable-length answer read as the engine reads it: a 0-byte size query, then the fetch.
    Answer GetSized(HANDLE handle, const Bytes &property);

    // The pin set.
    NTSTATUS PinCount(HANDLE filter, ULONG *count);
    NTSTATUS PinUlong(HANDLE filter, ULONG id, ULONG pinId, ULONG *value);  // DATAFLOW, COMMUNICATION...
    Answer PinList(HANDLE filter, ULONG id, ULONG pinId);                     // DATARANGES, INTERFACES...
    Answer Intersect(HANDLE filter, ULONG pinId, const Bytes &clientRanges);  // KSMULTIPLE_ITEM list

    // Pins. The create name is KSSTRING_Pin, a backslash and the binary connect buffer.
    HANDLE CreatePin(HANDLE filter, const Bytes &connect, ACCESS_MASK access, NTSTATUS *status = nullptr);
    NTSTATUS SetState(HANDLE pin, KSSTATE state);  // one state at a time, as the engine steps
    NTSTATUS GetState(HANDLE pin, KSSTATE *state);
    NTSTATUS GetPosition(HANDLE pin, KSAUDIO_POSITION *position);
    // Stream requests with one header each; the data must stay valid until the request is done.
    std::unique_ptr<host::io::PendingRequest> Write(HANDLE pin, const uint8_t *data, ULONG length);
    std::unique_ptr<host::io::PendingRequest> Read(HANDLE pin, uint8_t *data, ULONG length);
    NTSTATUS Reset(HANDLE pin, KSRESET reset);
    // The content-protection id of a pin's stream (a direct call, as the engine's is forwarded).
    NTSTATUS SetContentId(HANDLE pin, ULONG contentId, const DRMRIGHTS &rights);

    // One request from arbitrary bytes, the shape a fuzzing engine calls: byte 0 chooses the
    // request (property, enable event, disable event, pin create), byte 1 the target among
    // `targets`, bytes 2 and 3 the output length, byte 4 the input length; the input follows,
    // then the output's first bytes (the rest of the output is zero). A pin it creates is closed.
    Answer Replay(const std::vector<HANDLE> &targets, const Bytes &bytes);

private:
    std::unique_ptr<host::io::UserProcess> m_process;
    // Stream headers of requests in flight (they stay valid until the client goes).
    std::vector<std::unique_ptr<KSSTREAM_HEADER>> m_headers;
};

} // namespace sim::ks
