//
// The kernel-streaming client acting as the audio engine.
//
#include "KsClient.h"

#include <mmreg.h>

#include <algorithm>
#include <cstring>

namespace sim::ks {
namespace {

// Each buffer handed to DeviceIoControl is framed by 16 bytes of this pattern on each side, so a
// write past either end can be detected.
const uint8_t kGuard = 0xA5;
const size_t kGuardBytes = 16;

// A buffer with guard bytes on both sides.
class Guarded {
public:
    // The whole storage is first filled with the guard pattern, then the content is copied between
    // the two guards. Empty content leaves only the 32 guard bytes.
    explicit Guarded(const Bytes &content) : m_size(content.size()), m_all(content.size() + 2 * kGuardBytes, kGuard)
    {
        if (!content.empty()) {
            memcpy(m_all.data() + kGuardBytes, content.data(), content.size());
        }
    }
    // A zero-length buffer is passed as a null pointer rather than a pointer into the guards.
    uint8_t *Data() { return m_size ? m_all.data() + kGuardBytes : nullptr; }
    ULONG Size() const { return (ULONG)m_size; }
    // This returns the full middle region as it stands after the call, regardless of how many
    // bytes the driver reported.
    Bytes Content() const { return Bytes(m_all.begin() + kGuardBytes, m_all.begin() + kGuardBytes + m_size); }
    // Both guards are checked byte by byte. Any byte that is no longer the pattern means the call
    // wrote outside its buffer.
    bool Intact() const
    {
        for (size_t i = 0; i < kGuardBytes; i++) {
            if (m_all[i] != kGuard || m_all[kGuardBytes + m_size + i] != kGuard) {
                return false;
            }
        }
        return true;
    }

private:
    size_t m_size;
    Bytes m_all;
};

// AsBytes copies the object's raw representation. Callers zero-initialise structures first, so
// padding bytes are zero.
template <class T>
Bytes AsBytes(const T &value)
{
    Bytes bytes(sizeof(T));
    memcpy(bytes.data(), &value, sizeof(T));
    return bytes;
}

} // namespace

Bytes Property(const GUID &set, ULONG id, ULONG flags)
{
    KSPROPERTY property = {};
    property.Set = set;
    property.Id = id;
    property.Flags = flags;
    return AsBytes(property);
}

Bytes PinProperty(const GUID &set, ULONG id, ULONG flags, ULONG pinId)
{
    KSP_PIN property = {};
    property.Property.Set = set;
    property.Property.Id = id;
    property.Property.Flags = flags;
    property.PinId = pinId;
    return AsBytes(property);
}

// KSPROPERTY_TYPE_TOPOLOGY is always added, so the node id is part of every node request.
Bytes NodeProperty(const GUID &set, ULONG id, ULONG flags, ULONG nodeId)
{
    KSP_NODE property = {};
    property.Property.Set = set;
    property.Property.Id = id;
    property.Property.Flags = flags | KSPROPERTY_TYPE_TOPOLOGY;
    property.NodeId = nodeId;
    return AsBytes(property);
}

// The request is the KSPIN_CONNECT (standard streaming interface, any-instance medium, normal
// priority) immediately followed by the caller's data format bytes.
Bytes PinConnect(ULONG pinId, const Bytes &format)
{
    KSPIN_CONNECT connect = {};
    connect.Interface.Set = KSINTERFACESETID_Standard;
    connect.Interface.Id = KSINTERFACE_STANDARD_STREAMING;
    connect.Medium.Set = KSMEDIUMSETID_Standard;
    connect.Medium.Id = KSMEDIUM_TYPE_ANYINSTANCE;
    connect.PinId = pinId;
    connect.Priority.PriorityClass = KSPRIORITY_NORMAL;
    connect.Priority.PrioritySubClass = 1;
    Bytes bytes = AsBytes(connect);
    bytes.insert(bytes.end(), format.begin(), format.end());
    return bytes;
}

// For 2 channels of 16 bits at 48000 Hz, this gives a block align of 4, 192000 average bytes per
// second and a sample size of 4.
Bytes WaveFormat(ULONG channels, ULONG bits, ULONG rate)
{
    KSDATAFORMAT_WAVEFORMATEX format = {};
    format.DataFormat.FormatSize = sizeof(format);
    format.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    format.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    format.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    format.WaveFormatEx.wFormatTag = WAVE_FORMAT_PCM;
    format.WaveFormatEx.nChannels = (WORD)channels;
    format.WaveFormatEx.nSamplesPerSec = rate;
    format.WaveFormatEx.wBitsPerSample = (WORD)bits;
    format.WaveFormatEx.nBlockAlign = (WORD)(channels * bits / 8);
    format.WaveFormatEx.nAvgBytesPerSec = rate * format.WaveFormatEx.nBlockAlign;
    format.DataFormat.SampleSize = format.WaveFormatEx.nBlockAlign;
    return AsBytes(format);
}

// Formats shorter than a KSDATAFORMAT are returned unchanged. Otherwise the attributes flag is set
// and a one-item attribute list carrying the mode is appended.
Bytes WithModeAttribute(const Bytes &format, const GUID &mode)
{
    Bytes bytes = format;
    if (bytes.size() < sizeof(KSDATAFORMAT)) {
        return bytes;
    }
    KSDATAFORMAT head;
    memcpy(&head, bytes.data(), sizeof(head));
    head.Flags |= KSDATAFORMAT_ATTRIBUTES;
    memcpy(bytes.data(), &head, sizeof(head));
    // The attribute list starts on an 8-byte boundary: a 90-byte format is padded with zeros to
    // 96.
    bytes.resize((bytes.size() + 7) & ~(size_t)7);
    KSATTRIBUTE_AUDIOSIGNALPROCESSING_MODE attribute = {};
    attribute.AttributeHeader.Size = sizeof(attribute);
    attribute.AttributeHeader.Attribute = KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE;
    attribute.SignalProcessingMode = mode;
    KSMULTIPLE_ITEM list = {};
    // The list's Size counts its own header plus the single attribute.
    list.Size = sizeof(list) + sizeof(attribute);
    list.Count = 1;
    Bytes tail = AsBytes(list);
    Bytes item = AsBytes(attribute);
    tail.insert(tail.end(), item.begin(), item.end());
    bytes.insert(bytes.end(), tail.begin(), tail.end());
    return bytes;
}

//
// The listener of interface changes outlives the client: the I/O manager may deliver a change
// after the client has gone. The client detaches it, waiting (a kernel wait) for a delivery in
// progress to end.
//
struct Client::Listener {
    // The lock guards `client` and `active`. `active` counts deliveries currently inside
    // InterfaceChanged, and `idle` is signalled whenever that count is zero.
    std::mutex lock;
    Client *client = nullptr;
    int active = 0;
    KEVENT idle;
};

Client::Client(const std::string &name)
    : m_process(std::make_unique<host::io::UserProcess>(name, false)), m_listenerState(std::make_shared<Listener>())
{
    // `idle` starts signalled because no delivery is in progress yet.
    KeInitializeEvent(&m_listenerState->idle, NotificationEvent, TRUE);
    m_listenerState->client = this;
    // The callback holds its own reference to the state, so the state stays valid for a delivery
    // that arrives after the client is destroyed.
    std::shared_ptr<Listener> state = m_listenerState;
    m_listener = host::io::AddInterfaceListener([state](const host::io::InterfaceInfo &info, bool arrived) {
        // The client taken under the lock: its destructor may clear the pointer at any moment,
        // but waits until no call that took it is still running.
        Client *client;
        {
            std::lock_guard<std::mutex> guard(state->lock);
            client = state->client;
            if (!client) {
                return;
            }
            // Only the first concurrent delivery clears `idle`. Later ones just raise the count.
            if (state->active++ == 0) {
                KeClearEvent(&state->idle);
            }
        }
        // The client's handler runs outside the state lock, so it can take m_lock and close
        // handles without blocking the destructor's bookkeeping.
        client->InterfaceChanged(info, arrived);
        std::lock_guard<std::mutex> guard(state->lock);
        // The last delivery to finish signals `idle`, releasing a destructor that may be waiting.
        if (--state->active == 0) {
            KeSetEvent(&state->idle, IO_NO_INCREMENT, FALSE);
        }
    });
}

// The listener is removed first, then the client pointer is cleared under the lock. Any delivery
// that starts afterwards returns without touching the client.
Client::~Client()
{
    host::io::RemoveInterfaceListener(m_listener);
    bool delivering;
    {
        std::lock_guard<std::mutex> guard(m_listenerState->lock);
        m_listenerState->client = nullptr;
        delivering = m_listenerState->active > 0;
    }
    // The wait happens only when a delivery was counted at that moment. Because `idle` is a
    // notification event, a delivery that finished in between leaves it signalled, and the wait
    // returns at once.
    if (delivering) {
        KeWaitForSingleObject(&m_listenerState->idle, Executive, KernelMode, FALSE, nullptr);
    }
    // The process closes what is still open as it exits.
}

std::vector<std::u16string> Client::Enumerate(const GUID &category)
{
    return host::io::EnabledInterfaces(category);
}

HANDLE Client::Open(const std::u16string &link, NTSTATUS *status)
{
    HANDLE handle = m_process->CreateFile(link, GENERIC_READ | GENERIC_WRITE, status);
    if (!handle) {
        return nullptr;
    }
    // The handle is tracked with its PDO and reference string only when the link is among the
    // known interfaces. An untracked handle is not closed by a removal.
    for (const host::io::InterfaceInfo &info : host::io::Interfaces()) {
        if (info.symbolicLink == link) {
            std::lock_guard<std::mutex> guard(m_lock);
            m_filters.push_back(Filter{handle, info.pdo, info.referenceString});
            // A reused handle value must not still read as closed by an earlier removal.
            m_closedByRemoval.erase(std::remove(m_closedByRemoval.begin(), m_closedByRemoval.end(), handle),
                                    m_closedByRemoval.end());
            break;
        }
    }
    return handle;
}

NTSTATUS Client::Close(HANDLE handle)
{
    NTSTATUS status = m_process->CloseHandle(handle);
    // The handle is untracked only when the close succeeded, so a failed close leaves it findable
    // by a later removal.
    if (NT_SUCCESS(status)) {
        Forget(handle);
    }
    return status;
}

// Forget drops filter and pin entries whose own handle matches. Pins of a closed filter are not
// dropped by this.
void Client::Forget(HANDLE handle)
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_filters.erase(std::remove_if(m_filters.begin(), m_filters.end(),
                                       [handle](const Filter &filter) { return filter.handle == handle; }),
                        m_filters.end());
        m_pins.erase(std::remove_if(m_pins.begin(), m_pins.end(),
                                    [handle](const Pin &pin) { return pin.handle == handle; }),
                     m_pins.end());
    }
    // Closing the file disabled its events; their objects go with them.
    DropEvents(handle);
}

// A removal collects the pins of every filter on the same PDO and reference string, then those
// filters. It closes them outside m_lock, because Close takes m_lock through Forget.
void Client::InterfaceChanged(const host::io::InterfaceInfo &info, bool arrived)
{
    std::vector<HANDLE> closing;
    std::function<void(const InterfaceChange &)> callback;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_changes.push_back(InterfaceChange{info.interfaceClass, info.symbolicLink, arrived});
        // The callback is copied under the lock, so a concurrent OnInterfaceChange affects only
        // later deliveries.
        callback = m_callback;
        if (!arrived) {
            // The pins of the filters of that subdevice first, then the filters.
            for (const Filter &filter : m_filters) {
                // Matching both the PDO and the reference string leaves other subdevices of the
                // same device open.
                if (filter.pdo == info.pdo && filter.reference == info.referenceString) {
                    for (const Pin &pin : m_pins) {
                        if (pin.filter == filter.handle) {
                            closing.push_back(pin.handle);
                        }
                    }
                }
            }
            for (const Filter &filter : m_filters) {
                if (filter.pdo == info.pdo && filter.reference == info.referenceString) {
                    closing.push_back(filter.handle);
                }
            }
        }
    }
    for (HANDLE handle : closing) {
        // Only handles that actually closed are reported by ClosedByRemoval.
        if (NT_SUCCESS(Close(handle))) {
            std::lock_guard<std::mutex> guard(m_lock);
            m_closedByRemoval.push_back(handle);
        }
    }
    if (callback) {
        // The user callback runs after the handles are closed and without m_lock held, so it may
        // call back into the client.
        callback(InterfaceChange{info.interfaceClass, info.symbolicLink, arrived});
    }
}

std::vector<InterfaceChange> Client::InterfaceChanges() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    // A copy is returned so the caller can read it while new changes are appended.
    return m_changes;
}

void Client::OnInterfaceChange(std::function<void(const InterfaceChange &)> callback)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_callback = std::move(callback);
}

bool Client::ClosedByRemoval(HANDLE handle) const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return std::find(m_closedByRemoval.begin(), m_closedByRemoval.end(), handle) != m_closedByRemoval.end();
}

// Input and output are framed by guards. The answer records the status, the reported byte count,
// the whole output buffer, the driver-side request record and whether all four guards survived.
Answer Client::Raw(HANDLE handle, ULONG ioControlCode, const Bytes &input, const Bytes &output)
{
    Guarded in(input);
    Guarded out(output);
    Answer answer;
    answer.status = m_process->DeviceIoControl(handle, ioControlCode, in.Data(), in.Size(), out.Data(), out.Size(),
                                               &answer.bytes);
    answer.value = out.Content();
    answer.record = host::portcls::LastKsRequest();
    answer.guardsIntact = in.Intact() && out.Intact();
    return answer;
}

Answer Client::Get(HANDLE handle, const Bytes &property, ULONG length)
{
    // The output buffer is `length` zero bytes; only answer.bytes of the reply are meaningful.
    return Raw(handle, IOCTL_KS_PROPERTY, property, Bytes(length));
}

Answer Client::Set(HANDLE handle, const Bytes &property, const Bytes &value)
{
    return Raw(handle, IOCTL_KS_PROPERTY, property, value);
}

// The first request has no output buffer. Only STATUS_BUFFER_OVERFLOW, with the needed size in
// answer.bytes, triggers a second request of that size. Any other outcome is returned as is.
Answer Client::GetSized(HANDLE handle, const Bytes &property)
{
    Answer size = Get(handle, property, 0);
    if (size.status != STATUS_BUFFER_OVERFLOW) {
        return size;
    }
    return Get(handle, property, size.bytes);
}

Answer Client::BasicSupport(HANDLE handle, const Bytes &property)
{
    // The fixed-size description comes first. If DescriptionSize says more follows (for example 80
    // bytes), the property is read again at that size to include the members.
    Answer description = Get(handle, property, sizeof(KSPROPERTY_DESCRIPTION));
    if (description.status != STATUS_SUCCESS || description.bytes < sizeof(KSPROPERTY_DESCRIPTION)) {
        return description;
    }
    KSPROPERTY_DESCRIPTION head;
    memcpy(&head, description.value.data(), sizeof(head));
    if (head.DescriptionSize <= sizeof(KSPROPERTY_DESCRIPTION)) {
        return description;
    }
    return Get(handle, property, head.DescriptionSize);
}

NTSTATUS Client::PinCount(HANDLE filter, ULONG *count)
{
    Answer answer = Get(filter, Property(KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES, KSPROPERTY_TYPE_GET), sizeof(ULONG));
    if (NT_SUCCESS(answer.status)) {
        // On failure the caller's count is left untouched.
        memcpy(count, answer.value.data(), sizeof(ULONG));
    }
    return answer.status;
}

NTSTATUS Client::PinUlong(HANDLE filter, ULONG id, ULONG pinId, ULONG *value)
{
    Answer answer = Get(filter, PinProperty(KSPROPSETID_Pin, id, KSPROPERTY_TYPE_GET, pinId), sizeof(ULONG));
    if (NT_SUCCESS(answer.status)) {
        memcpy(value, answer.value.data(), sizeof(ULONG));
    }
    return answer.status;
}

Answer Client::PinList(HANDLE filter, ULONG id, ULONG pinId)
{
    return GetSized(filter, PinProperty(KSPROPSETID_Pin, id, KSPROPERTY_TYPE_GET, pinId));
}

Answer Client::Intersect(HANDLE filter, ULONG pinId, const Bytes &clientRanges)
{
    Bytes request = PinProperty(KSPROPSETID_Pin, KSPROPERTY_PIN_DATAINTERSECTION, KSPROPERTY_TYPE_GET, pinId);
    // The client's ranges follow the KSP_PIN directly in one request, sized through GetSized.
    request.insert(request.end(), clientRanges.begin(), clientRanges.end());
    return GetSized(filter, request);
}

Answer Client::Modes(HANDLE filter, ULONG pinId)
{
    return GetSized(filter, PinProperty(KSPROPSETID_AudioSignalProcessing, KSPROPERTY_AUDIOSIGNALPROCESSING_MODES,
                                        KSPROPERTY_TYPE_GET, pinId));
}

HANDLE Client::CreatePin(HANDLE filter, const Bytes &connect, ACCESS_MASK access, NTSTATUS *status)
{
    static const char16_t kName[] = u"{146F1A80-4791-11D0-A5D6-28DB04C10000}\\";
    // The name is the braced GUID string and backslash without its terminating null, followed by
    // the connect bytes, and is opened relative to the filter handle.
    Bytes name((sizeof(kName) - sizeof(char16_t)));
    memcpy(name.data(), kName, name.size());
    name.insert(name.end(), connect.begin(), connect.end());
    HANDLE pin = m_process->CreateFileRelative(filter, name.data(), name.size(), access, status);
    if (pin) {
        std::lock_guard<std::mutex> guard(m_lock);
        // The pin is recorded with its filter, so removing the filter's interface also closes the
        // pin.
        m_pins.push_back(Pin{pin, filter});
        m_closedByRemoval.erase(std::remove(m_closedByRemoval.begin(), m_closedByRemoval.end(), pin),
                                m_closedByRemoval.end());
    }
    return pin;
}

NTSTATUS Client::GetState(HANDLE pin, KSSTATE *state)
{
    Answer answer = Get(pin, Property(KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_GET),
                        sizeof(ULONG));
    if (NT_SUCCESS(answer.status)) {
        memcpy(state, answer.value.data(), sizeof(ULONG));
    }
    return answer.status;
}

// SetState moves one state at a time toward the target and stops at the first failure, returning
// it. From STOP to RUN it sends three sets: ACQUIRE, PAUSE, RUN.
NTSTATUS Client::SetState(HANDLE pin, KSSTATE state)
{
    KSSTATE current = KSSTATE_STOP;
    NTSTATUS status = GetState(pin, &current);
    while (NT_SUCCESS(status) && current != state) {
        // This relies on KSSTATE being ordered STOP, ACQUIRE, PAUSE, RUN, so that stepping by one
        // visits each state in between.
        current = (KSSTATE)(state > current ? current + 1 : current - 1);
        status = Set(pin, Property(KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_SET),
                     AsBytes((ULONG)current))
                     .status;
    }
    return status;
}

NTSTATUS Client::GetPosition(HANDLE pin, KSAUDIO_POSITION *position)
{
    Answer answer = Get(pin, Property(KSPROPSETID_Audio, KSPROPERTY_AUDIO_POSITION, KSPROPERTY_TYPE_GET),
                        sizeof(KSAUDIO_POSITION));
    if (NT_SUCCESS(answer.status)) {
        memcpy(position, answer.value.data(), sizeof(KSAUDIO_POSITION));
    }
    return answer.status;
}

Client::StreamRequest Client::Stream(HANDLE pin, ULONG ioControlCode, uint8_t *data, ULONG length, ULONG used)
{
    StreamRequest stream;
    // The header is heap-allocated so its address stays fixed while the asynchronous request is
    // pending. FrameExtent is the buffer size and DataUsed the bytes holding data.
    stream.header = std::make_unique<KSSTREAM_HEADER>();
    memset(stream.header.get(), 0, sizeof(KSSTREAM_HEADER));
    stream.header->Size = sizeof(KSSTREAM_HEADER);
    stream.header->FrameExtent = length;
    stream.header->DataUsed = used;
    stream.header->Data = data;
    stream.request = m_process->DeviceIoControlAsync(pin, ioControlCode, nullptr, 0, stream.header.get(),
                                                     sizeof(KSSTREAM_HEADER));
    return stream;
}

std::unique_ptr<host::io::PendingRequest> Client::Write(HANDLE pin, const uint8_t *data, ULONG length)
{
    StreamRequest stream = Stream(pin, IOCTL_KS_WRITE_STREAM, const_cast<uint8_t *>(data), length, length);
    // The header is kept until the client is destroyed, since the pending request still refers to
    // it.
    m_headers.push_back(std::move(stream.header));
    return std::move(stream.request);
}

std::unique_ptr<host::io::PendingRequest> Client::Read(HANDLE pin, uint8_t *data, ULONG length)
{
    // A read starts with no data used; the driver reports what it fills.
    StreamRequest stream = Stream(pin, IOCTL_KS_READ_STREAM, data, length, 0);
    m_headers.push_back(std::move(stream.header));
    return std::move(stream.request);
}

NTSTATUS Client::Reset(HANDLE pin, KSRESET reset)
{
    // The reset kind is passed as a ULONG input with no output buffer.
    ULONG value = reset;
    return m_process->DeviceIoControl(pin, IOCTL_KS_RESET_STATE, &value, sizeof(value), nullptr, 0);
}

NTSTATUS Client::SetContentId(HANDLE pin, ULONG contentId, const DRMRIGHTS &rights)
{
    // This goes to the port class directly with the pin's file object instead of through an IOCTL.
    return host::portcls::SetContentId(m_process->FileObject(pin), contentId, rights);
}

// Replay decodes a request from bytes. Byte 0 mod 4 picks property, enable event, disable event or
// pin creation. Byte 1 mod the target count picks the handle. Bytes 2–3 are the little-endian
// output length, and byte 4 is the input length, clipped to what remains. For example, {1, 3, 16,
// 0, 2, a, b, c} with two targets enables an event on target 1 with input ab and a 16-byte output
// starting with c, then zeros.
Answer Client::Replay(const std::vector<HANDLE> &targets, const Bytes &bytes)
{
    Answer answer;
    answer.status = STATUS_INVALID_PARAMETER;  // too short to name a request
    if (bytes.size() < 5 || targets.empty()) {
        return answer;
    }
    HANDLE target = targets[bytes[1] % targets.size()];
    size_t outputLength = bytes[2] | (bytes[3] << 8);
    size_t inputLength = std::min<size_t>(bytes[4], bytes.size() - 5);
    Bytes input(bytes.begin() + 5, bytes.begin() + 5 + inputLength);
    Bytes output(bytes.begin() + 5 + inputLength, bytes.end());
    // Whatever bytes follow the input seed the output, which is then cut or zero-padded to the
    // requested length.
    output.resize(outputLength);
    switch (bytes[0] % 4) {
    case 0:
        return Raw(target, IOCTL_KS_PROPERTY, input, output);
    case 1:
        return Raw(target, IOCTL_KS_ENABLE_EVENT, input, output);
    case 2:
        return Raw(target, IOCTL_KS_DISABLE_EVENT, input, Bytes());
    default: {
        // The input is used as the connect request. A created pin is closed at once, and only the
        // creation status is returned.
        HANDLE pin = CreatePin(target, input, GENERIC_READ | GENERIC_WRITE, &answer.status);
        if (pin) {
            Close(pin);
        }
        return answer;
    }
    }
}

} // namespace sim::ks
