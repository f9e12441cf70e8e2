//
// The kernel-streaming client acting as the audio engine.
//
#include "KsClient.h"

#include <mmreg.h>

#include <algorithm>
#include <cstring>

namespace sim::ks {
namespace {

const uint8_t kGuard = 0xA5;
const size_t kGuardBytes = 16;

// A buffer with guard bytes on both sides.
class Guarded {
public:
    explicit Guarded(const Bytes &content) : m_size(content.size()), m_all(content.size() + 2 * kGuardBytes, kGuard)
    {
        if (!content.empty()) {
            memcpy(m_all.data() + kGuardBytes, content.data(), content.size());
        }
    }
    uint8_t *Data() { return m_size ? m_all.data() + kGuardBytes : nullptr; }
    ULONG Size() const { return (ULONG)m_size; }
    Bytes Content() const { return Bytes(m_all.begin() + kGuardBytes, m_all.begin() + kGuardBytes + m_size); }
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

Bytes NodeProperty(const GUID &set, ULONG id, ULONG flags, ULONG nodeId)
{
    KSP_NODE property = {};
    property.Property.Set = set;
    property.Property.Id = id;
    property.Property.Flags = flags | KSPROPERTY_TYPE_TOPOLOGY;
    property.NodeId = nodeId;
    return AsBytes(property);
}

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

Client::Client(const std::string &name) : m_process(std::make_unique<host::io::UserProcess>(name, false)) {}

Client::~Client() = default;

std::vector<std::u16string> Client::Enumerate(const GUID &category)
{
    return host::io::EnabledInterfaces(category);
}

HANDLE Client::Open(const std::u16string &link, NTSTATUS *status)
{
    return m_process->CreateFile(link, GENERIC_READ | GENERIC_WRITE, status);
}

NTSTATUS Client::Close(HANDLE handle)
{
    return m_process->CloseHandle(handle);
}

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
    return Raw(handle, IOCTL_KS_PROPERTY, property, Bytes(length));
}

Answer Client::Set(HANDLE handle, const Bytes &property, const Bytes &value)
{
    return Raw(handle, IOCTL_KS_PROPERTY, property, value);
}

Answer Client::GetSized(HANDLE handle, const Bytes &property)
{
    Answer size = Get(handle, property, 0);
    if (size.status != STATUS_BUFFER_OVERFLOW) {
        return size;
    }
    return Get(handle, property, size.bytes);
}

NTSTATUS Client::PinCount(HANDLE filter, ULONG *count)
{
    Answer answer = Get(filter, Property(KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES, KSPROPERTY_TYPE_GET), sizeof(ULONG));
    if (NT_SUCCESS(answer.status)) {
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
    request.insert(request.end(), clientRanges.begin(), clientRanges.end());
    return GetSized(filter, request);
}

HANDLE Client::CreatePin(HANDLE filter, const Bytes &connect, ACCESS_MASK access, NTSTATUS *status)
{
    static const char16_t kName[] = u"{146F1A80-4791-11D0-A5D6-28DB04C10000}\\";
    Bytes name((sizeof(kName) - sizeof(char16_t)));
    memcpy(name.data(), kName, name.size());
    name.insert(name.end(), connect.begin(), connect.end());
    return m_process->CreateFileRelative(filter, name.data(), name.size(), access, status);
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

NTSTATUS Client::SetState(HANDLE pin, KSSTATE state)
{
    KSSTATE current = KSSTATE_STOP;
    NTSTATUS status = GetState(pin, &current);
    while (NT_SUCCESS(status) && current != state) {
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

std::unique_ptr<host::io::PendingRequest> Client::Write(HANDLE pin, const uint8_t *data, ULONG length)
{
    auto header = std::make_unique<KSSTREAM_HEADER>();
    memset(header.get(), 0, sizeof(KSSTREAM_HEADER));
    header->Size = sizeof(KSSTREAM_HEADER);
    header->FrameExtent = length;
    header->DataUsed = length;
    header->Data = const_cast<uint8_t *>(data);
    auto request = m_process->DeviceIoControlAsync(pin, IOCTL_KS_WRITE_STREAM, nullptr, 0, header.get(),
                                                   sizeof(KSSTREAM_HEADER));
    m_headers.push_back(std::move(header));
    return request;
}

std::unique_ptr<host::io::PendingRequest> Client::Read(HANDLE pin, uint8_t *data, ULONG length)
{
    auto header = std::make_unique<KSSTREAM_HEADER>();
    memset(header.get(), 0, sizeof(KSSTREAM_HEADER));
    header->Size = sizeof(KSSTREAM_HEADER);
    header->FrameExtent = length;
    header->Data = data;
    auto request = m_process->DeviceIoControlAsync(pin, IOCTL_KS_READ_STREAM, nullptr, 0, header.get(),
                                                   sizeof(KSSTREAM_HEADER));
    m_headers.push_back(std::move(header));
    return request;
}

NTSTATUS Client::Reset(HANDLE pin, KSRESET reset)
{
    ULONG value = reset;
    return m_process->DeviceIoControl(pin, IOCTL_KS_RESET_STATE, &value, sizeof(value), nullptr, 0);
}

NTSTATUS Client::SetContentId(HANDLE pin, ULONG contentId, const DRMRIGHTS &rights)
{
    return host::portcls::SetContentId(m_process->FileObject(pin), contentId, rights);
}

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
    output.resize(outputLength);
    switch (bytes[0] % 4) {
    case 0:
        return Raw(target, IOCTL_KS_PROPERTY, input, output);
    case 1:
        return Raw(target, IOCTL_KS_ENABLE_EVENT, input, output);
    case 2:
        return Raw(target, IOCTL_KS_DISABLE_EVENT, input, Bytes());
    default: {
        HANDLE pin = CreatePin(target, input, GENERIC_READ | GENERIC_WRITE, &answer.status);
        if (pin) {
            Close(pin);
        }
        return answer;
    }
    }
}

} // namespace sim::ks
