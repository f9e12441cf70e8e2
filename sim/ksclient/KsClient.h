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
// The client listens for interface arrivals and removals. When an interface of a filter it has
// open goes away, it closes that filter's pins and then the filter, on the notification thread
// and before anything else, so that a driver request waiting for those pins to close can end.
//
#pragma once

#include <ks.h>
#include <ksmedia.h>
#include <drmk.h>

#include <host/Io.h>
#include <host/PortCls.h>
#include <host/Time.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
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
// The format with KSDATAFORMAT_ATTRIBUTES and an attribute list naming a signal-processing mode
// (8-aligned after the format), as the engine asks for a mode at pin create.
Bytes WithModeAttribute(const Bytes &format, const GUID &mode);

// An interface that arrived or went away, as the client was told.
struct InterfaceChange {
    GUID category;
    std::u16string link;
    bool arrived;
};

// A paced run: the engine wakes once per period of virtual time and moves one framing period of
// data each time, keeping `queued` periods queued.
struct RunOptions {
    ULONG wakeUps = 100;
    ULONG queued = 2;
    host::Ticks period = host::Milliseconds(10);
};
struct RunResult {
    NTSTATUS status = STATUS_SUCCESS;         // the first failure: a state step, a position, a request
    ULONG periodBytes = 0;                    // the pin's framing
    ULONG bufferBytes = 0;                    // render: the cyclic buffer (WriteOffset - PlayOffset)
    ULONGLONG bytes = 0;                      // render: written and completed; capture: read
    std::vector<KSAUDIO_POSITION> positions;  // one per wake-up
};

// A paced run of a render and a capture pin at once, as the engine runs a duplex stream.
struct DuplexProgress {
    host::Ticks elapsed = 0;          // virtual time since RUN
    KSAUDIO_POSITION render = {};     // the render pin's position (zero without one)
    ULONGLONG captured = 0;           // bytes read so far
};
struct DuplexOptions {
    ULONG queued = 2;
    host::Ticks period = host::Milliseconds(10);
    // The run ends `tail` after the render pin's play position has passed the end of the data,
    // or, without render data, after `length`; never later than `length` + `tail`.
    host::Ticks length = host::Seconds(1);
    host::Ticks tail = host::Milliseconds(30);
    // Called after each wake-up's requests are queued (progress lines, injected faults).
    std::function<void(const DuplexProgress &)> onWake;
};
struct DuplexResult {
    RunResult render, capture;
    host::Ticks elapsed = 0;
};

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

    // Basic support as the engine reads it: a KSPROPERTY_DESCRIPTION (40 bytes) first, then
    // DescriptionSize bytes when the description has members.
    Answer BasicSupport(HANDLE handle, const Bytes &property);

    // The pin set.
    NTSTATUS PinCount(HANDLE filter, ULONG *count);
    NTSTATUS PinUlong(HANDLE filter, ULONG id, ULONG pinId, ULONG *value);  // DATAFLOW, COMMUNICATION...
    Answer PinList(HANDLE filter, ULONG id, ULONG pinId);                     // DATARANGES, INTERFACES...
    Answer Intersect(HANDLE filter, ULONG pinId, const Bytes &clientRanges);  // KSMULTIPLE_ITEM list
    Answer Modes(HANDLE filter, ULONG pinId);  // signal-processing modes: a KSMULTIPLE_ITEM of GUIDs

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

    // Paced runs. Render steps the pin up to RUN with a cyclic buffer and `queued` periods of
    // `data` queued, then at each wake-up reads the position and tops the queue up to `queued`
    // periods while the data lasts (the client runs dry after it). Capture queues `queued`
    // one-period reads from PAUSE on and appends each completed one to *data in order. Both step
    // the pin down to STOP at the end and cancel what is still queued with a reset.
    RunResult Render(HANDLE pin, const Bytes &data, const RunOptions &options);
    RunResult Capture(HANDLE pin, Bytes *data, const RunOptions &options);
    // Render and capture together (either pin may be null): render is set up as in Render and
    // capture as in Capture; capture steps to RUN first, then render; each wake-up serves both. The first failure
    // of either ends the run; both step down to STOP and cancel what is queued.
    DuplexResult Duplex(HANDLE render, const Bytes &data, HANDLE capture, Bytes *captured,
                        const DuplexOptions &options);

    // Events of a filter or pin: (set, id) on `node`, or on the file itself with kNoNode,
    // signalling an event (auto-reset) or a semaphore of the client's process. Enable gives the
    // event's id, 0 on failure (*status).
    static constexpr ULONG kNoNode = 0xFFFFFFFF;
    int EnableEvent(HANDLE target, const GUID &set, ULONG id, ULONG node, bool semaphore,
                    NTSTATUS *status = nullptr);
    // KSEVENT_TYPE_BASICSUPPORT for (set, id).
    NTSTATUS EventSupport(HANDLE target, const GUID &set, ULONG id, ULONG node);
    // The signals counted so far: every signal pending on the object is taken and counted (an
    // event holds one at most, a semaphore each).
    ULONG Signals(int event);
    // Waits up to `timeout` of virtual time for a signal: STATUS_SUCCESS (counted), STATUS_TIMEOUT.
    NTSTATUS WaitForSignal(int event, host::Ticks timeout);
    // Disables the event by the address it was enabled with and closes its object.
    NTSTATUS DisableEvent(int event);
    // A 0-length disable: every event of the file.
    NTSTATUS DisableAllEvents(HANDLE target);

    // Interface arrivals and removals so far, in order. `callback` is called on the notification
    // thread for each, after the client has closed what a removal took away.
    std::vector<InterfaceChange> InterfaceChanges() const;
    void OnInterfaceChange(std::function<void(const InterfaceChange &)> callback);
    // Whether the client closed this handle because its interface went away.
    bool ClosedByRemoval(HANDLE handle) const;

    // One request from arbitrary bytes, the shape a fuzzing engine calls: byte 0 chooses the
    // request (property, enable event, disable event, pin create), byte 1 the target among
    // `targets`, bytes 2 and 3 the output length, byte 4 the input length; the input follows,
    // then the output's first bytes (the rest of the output is zero). A pin it creates is closed.
    Answer Replay(const std::vector<HANDLE> &targets, const Bytes &bytes);

private:
    struct Filter {
        HANDLE handle;
        PDEVICE_OBJECT pdo;
        std::u16string reference;  // the interface's reference string: the subdevice
    };
    struct Pin {
        HANDLE handle;
        HANDLE filter;
    };
    struct Event {
        int id;
        HANDLE target;
        HANDLE object;
        bool semaphore;
        std::unique_ptr<KSEVENTDATA> data;  // the address the event is enabled and disabled with
        ULONG signals;
    };
    // A stream request with its header.
    struct StreamRequest {
        std::unique_ptr<KSSTREAM_HEADER> header;
        std::unique_ptr<host::io::PendingRequest> request;
    };

    StreamRequest Stream(HANDLE pin, ULONG ioControlCode, uint8_t *data, ULONG length, ULONG used);
    NTSTATUS Framing(HANDLE pin, ULONG *frameSize);
    void Wake(const RunOptions &options);
    NTSTATUS StopAndCancel(HANDLE pin, std::vector<StreamRequest> &queued);
    void InterfaceChanged(const host::io::InterfaceInfo &info, bool arrived);
    void Forget(HANDLE handle);  // a filter or pin closed: its records and events go
    void DropEvents(HANDLE target);  // the records of a file's events, and their objects
    Event *FindEvent(int id);

    struct Listener;

    std::unique_ptr<host::io::UserProcess> m_process;
    std::shared_ptr<Listener> m_listenerState;
    // Stream headers of requests in flight (they stay valid until the client goes).
    std::vector<std::unique_ptr<KSSTREAM_HEADER>> m_headers;

    mutable std::mutex m_lock;  // the records below; never held while a request is sent
    std::vector<Filter> m_filters;
    std::vector<Pin> m_pins;
    std::vector<Event> m_events;
    int m_nextEvent = 1;
    std::vector<InterfaceChange> m_changes;
    std::vector<HANDLE> m_closedByRemoval;
    std::function<void(const InterfaceChange &)> m_callback;
    int m_listener = 0;
};

} // namespace sim::ks
