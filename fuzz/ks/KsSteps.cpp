//
// KsSteps.cpp: property, event and pin-create requests from the fuzzer's bytes against a started
// device's filters.
//
#include "KsSteps.h"

#include "ks/TopologyGuids.h"

#include <host/Clock.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>

namespace ksfuzz_case {

namespace {

using sim::ks::Bytes;

// Property and event sets a set byte below 16 picks by index; any other byte makes SetFrom read a
// raw GUID from the input instead.
const GUID *const kSets[] = {
    &KSPROPSETID_General, &KSPROPSETID_Pin, &KSPROPSETID_Topology, &KSPROPSETID_Connection,
    &KSPROPSETID_Audio, &KSPROPSETID_Jack, &KSPROPSETID_AudioSignalProcessing, &KSPROPSETID_DrmAudioStream,
    &KSPROPSETID_DriverPrivate, &KSPROPSETID_PinFeatureRecord, &KSPROPSETID_NodeClass, &KSPROPSETID_OutputType,
    &KSPROPSETID_EffectNode, &KSPROPSETID_NodeEnable, &KSPROPSETID_ParamNode, &KSEVENTSETID_AudioControlChange,
};
// Verb flags a verb byte below 10 picks. Any other byte reads the flags from a dword. The GET|SET
// entry lets Check catch a driver that succeeds for both verbs at once.
const ULONG kVerbs[] = {
    KSPROPERTY_TYPE_GET,
    KSPROPERTY_TYPE_SET,
    KSPROPERTY_TYPE_BASICSUPPORT,
    KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_TOPOLOGY,
    KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_TOPOLOGY,
    KSPROPERTY_TYPE_BASICSUPPORT | KSPROPERTY_TYPE_TOPOLOGY,
    KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET,
    KSPROPERTY_TYPE_SETSUPPORT,
    KSPROPERTY_TYPE_DEFAULTVALUES,
    0,
};
// Indexed by bits 3 to 5 of CreatePin's shape byte modulo 5, so values 5, 6 and 7 reuse 16, 24 and
// 32 bits.
const ULONG kBits[] = {16, 24, 32, 8, 20};
// A rate byte below 8 picks from here; any larger byte reads the rate from a dword.
const ULONG kRates[] = {48000, 44100, 16000, 8000, 96000, 32000, 22050, 192000};
// The headset's controls: {entity, selector, channel}.
const uint8_t kCells[][3] = {{2, 1, 0}, {2, 2, 1}, {2, 2, 2}, {5, 1, 0}, {5, 2, 0}, {5, 7, 0}};
// Pins created beyond this many are closed at once, so at most four stay open for later steps.
constexpr size_t kMaxPins = 4;
// Caps the output buffer a property request asks for, which a word could otherwise make up to
// 65535 bytes.
constexpr size_t kMaxValue = 4096;
// Run stops after this many steps even when input remains.
constexpr int kMaxSteps = 64;

// The raw GUID starts zeroed, and only the bytes Take returns are copied over it, so a short input
// leaves the tail zero.
GUID SetFrom(fuzzcase::Input &in)
{
    uint8_t index = in.Byte();
    if (index < sizeof(kSets) / sizeof(kSets[0])) {
        return *kSets[index];
    }
    GUID raw = {};
    Bytes bytes = in.Take(sizeof(raw));
    if (!bytes.empty()) {
        memcpy(&raw, bytes.data(), bytes.size());
    }
    return raw;
}

ULONG IdFrom(fuzzcase::Input &in)
{
    uint8_t id = in.Byte();
    // Byte 0xFF escapes to a full 32-bit id; for example, byte 7 gives id 7 and byte 0xFF followed
    // by a dword gives that dword.
    return id == 0xFF ? in.Dword() : id;
}

// A cut byte of 0 keeps the request whole; otherwise the request is truncated to at most cut-1
// bytes. For example, 1 empties it and 9 keeps at most 8 bytes, so short headers reach the driver.
void Cut(fuzzcase::Input &in, Bytes &request)
{
    uint8_t cut = in.Byte();
    if (cut != 0) {
        request.resize(std::min<size_t>(request.size(), cut - 1u));
    }
}

void Append(Bytes &to, const Bytes &bytes) { to.insert(to.end(), bytes.begin(), bytes.end()); }

} // namespace

const std::vector<usbsim::Fixture> &Devices()
{
    static const std::vector<usbsim::Fixture> devices = {
        usbsim::fixtures::Uac1Headset(), usbsim::fixtures::FamilyA(), usbsim::fixtures::FamilyD(),
        usbsim::fixtures::Uac2Dac(),
    };
    return devices;
}

size_t DeviceFrom(fuzzcase::Input &in)
{
    constexpr uint8_t kDeviceChoice = 0xD0;
    uint8_t first = in.Peek();
    // With the four fixtures, only bytes 0xD0 to 0xD3 choose a device and are consumed; any other
    // first byte is left for the steps and the headset is used.
    if (!in.Empty() && first >= kDeviceChoice && first < kDeviceChoice + Devices().size()) {
        in.Byte();
        return first - kDeviceChoice;
    }
    return 0;
}

std::vector<HANDLE> OpenFilters(sim::ks::Client &client, PDEVICE_OBJECT pdo)
{
    // Topology and audio links are merged without duplicates, since one filter can be registered
    // in both categories.
    std::vector<std::u16string> links = sim::ks::Client::Enumerate(KSCATEGORY_TOPOLOGY);
    for (const std::u16string &link : sim::ks::Client::Enumerate(KSCATEGORY_AUDIO)) {
        if (std::find(links.begin(), links.end(), link) == links.end()) {
            links.push_back(link);
        }
    }
    if (pdo != nullptr) {
        const std::vector<host::io::InterfaceInfo> interfaces = host::io::Interfaces();
        // With a pdo, this drops links whose registered interface belongs to another device, so
        // steps reach only the chosen device's filters.
        links.erase(std::remove_if(links.begin(), links.end(), [&](const std::u16string &link) {
                        return std::none_of(interfaces.begin(), interfaces.end(), [&](const host::io::InterfaceInfo &info) {
                            return info.symbolicLink == link && info.pdo == pdo;
                        });
                    }), links.end());
    }
    std::vector<HANDLE> filters;
    for (const std::u16string &link : links) {
        // Links that fail to open are skipped rather than failing the run.
        if (HANDLE filter = client.Open(link)) {
            filters.push_back(filter);
        }
    }
    return filters;
}

std::string Steps::Run(fuzzcase::Input &in)
{
    std::string failure;
    // Stops at the first failure so the returned text names the request that caused it.
    for (int step = 0; step < kMaxSteps && !in.Empty() && failure.empty(); step++) {
        failure = Step(in);
    }
    return failure;
}

void Steps::CloseAll()
{
    // Events are disabled before the pins close and both lists are cleared, so a second call does
    // nothing.
    for (int event : m_events) {
        m_client.DisableEvent(event);
    }
    m_events.clear();
    for (HANDLE pin : m_pins) {
        m_client.Close(pin);
    }
    m_pins.clear();
}

std::string Steps::Step(fuzzcase::Input &in)
{
    // Ops 0 and 1 both send a property, making it twice as likely as each other op; 7 is the
    // device change.
    switch (in.Byte() % 8) {
    case 0:
    case 1:
        return Property(in);
    case 2:
        return EnableEvent(in);
    case 3:
        return DisableEvent(in);
    case 4:
        return CreatePin(in);
    case 5: {
        HANDLE pin = PinFrom(in);
        // The state byte is read even when there is no pin, so the bytes after it decode the same
        // way either way.
        KSSTATE state = KSSTATE(in.Byte() % 4);
        if (pin) {
            Note("state", m_client.SetState(pin, state), Bytes(), 0);
        }
        return std::string();
    }
    case 6: {
        uint8_t index = in.Byte();
        if (!m_pins.empty()) {
            // The index byte is consumed whether or not a pin exists; the pin leaves m_pins before
            // it is closed so no later step reuses the handle.
            HANDLE pin = m_pins[index % m_pins.size()];
            m_pins.erase(std::find(m_pins.begin(), m_pins.end(), pin));
            m_client.Close(pin);
        }
        return std::string();
    }
    default: {
        const uint8_t *cell = kCells[in.Byte() % (sizeof(kCells) / sizeof(kCells[0]))];
        int16_t value = int16_t(in.Word());
        // Cells the chosen device lacks are skipped, but their value word has already been
        // consumed.
        if (m_device.HasCell(cell[0], cell[1], cell[2])) {
            m_device.ChangeAndNotify(cell[0], cell[1], cell[2], value);
        }
        // Time is drawn from the shared budget. For example, with 10 ms left, a byte of 200 runs
        // 10 ms and leaves every later change 0 ms.
        ULONG milliseconds = std::min<ULONG>(in.Byte(), m_timeLeft);
        m_timeLeft -= milliseconds;
        host::clock::RunFor(host::Milliseconds(milliseconds));
        return std::string();
    }
    }
}

HANDLE Steps::TargetFrom(fuzzcase::Input &in)
{
    uint8_t index = in.Byte();
    size_t count = m_filters.size() + m_pins.size();
    // One index spans filters first, then pins; for example, with 2 filters and 1 pin, byte 5
    // gives 5 % 3 = 2, which is pin 0.
    size_t at = index % count;
    return at < m_filters.size() ? m_filters[at] : m_pins[at - m_filters.size()];
}

HANDLE Steps::PinFrom(fuzzcase::Input &in)
{
    uint8_t index = in.Byte();
    return m_pins.empty() ? nullptr : m_pins[index % m_pins.size()];
}

void Steps::Note(const char *what, NTSTATUS status, const Bytes &value, ULONG bytes)
{
    // Only the bytes the answer claims, and no more than were returned, are hashed. The line then
    // changes whenever status, length or content changes.
    const size_t shown = std::min<size_t>(bytes, value.size());
    const size_t hash = std::hash<std::string>()(std::string(value.begin(), value.begin() + shown));
    char line[96];
    snprintf(line, sizeof(line), "%s %08X %u %zx\n", what, unsigned(status), unsigned(bytes), hash);
    m_answers += line;
}

std::string Steps::Check(const char *what, ULONG flags, const Bytes &output, const sim::ks::Answer &answer)
{
    // Every answer is noted before checking. Reasons accumulate so that one answer can report
    // several problems, and an empty string means the answer was clear.
    Note(what, answer.status, answer.value, answer.bytes);
    std::string why;
    if (!answer.guardsIntact) {
        why += "a byte outside the caller's buffers changed; ";
    }
    if (answer.status == STATUS_PENDING) {
        why += "the answer stayed pending; ";
    }
    if (answer.status == STATUS_SUCCESS && answer.bytes > output.size()) {
        why += "success with " + std::to_string(answer.bytes) + " bytes in a buffer of " +
               std::to_string(output.size()) + "; ";
    }
    // Applies only when both GET and SET bits are set, whether the flags came from kVerbs or a raw
    // dword.
    if (answer.status == STATUS_SUCCESS && (flags & (KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET)) ==
                                               (KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET)) {
        why += "success for GET and SET at once; ";
    }
    return why.empty() ? why : std::string(what) + ": " + why;
}

std::string Steps::Property(fuzzcase::Input &in)
{
    HANDLE target = TargetFrom(in);
    KSPROPERTY property = {};
    property.Set = SetFrom(in);
    property.Id = IdFrom(in);
    uint8_t verbs = in.Byte();
    property.Flags = verbs < sizeof(kVerbs) / sizeof(kVerbs[0]) ? kVerbs[verbs] : in.Dword();
    uint8_t shape = in.Byte();
    Bytes request(sizeof(property));
    memcpy(request.data(), &property, sizeof(property));
    // The instance byte is read for every shape, so the bytes after it decode the same way whether
    // or not an instance is appended.
    ULONG where = in.Byte();
    // Shape bits 0 and 1 equal to 1 or 2 append an 8-byte pin or node instance; bits 2 to 7 add 0
    // to 63 raw bytes after it, and all of it may then be cut.
    if ((shape & 3) == 1 || (shape & 3) == 2) {
        ULONG instance[2] = {where == 0xFF ? 0xFFFFFFFF : where, 0};  // pin or node id, reserved
        request.resize(request.size() + sizeof(instance));
        memcpy(request.data() + sizeof(property), instance, sizeof(instance));
    }
    Append(request, in.Take(shape >> 2));
    Cut(in, request);
    Bytes output(std::min<size_t>(in.Word(), kMaxValue));
    // Up to a byte's count of input prefills the start of the output buffer, never past its size,
    // so SET requests carry fuzzer data.
    Bytes first = in.Take(std::min<size_t>(in.Byte(), output.size()));
    std::copy(first.begin(), first.end(), output.begin());
    sim::ks::Answer answer = m_client.Raw(target, IOCTL_KS_PROPERTY, request, output);
    return Check("property", property.Flags, output, answer);
}

std::string Steps::EnableEvent(fuzzcase::Input &in)
{
    HANDLE target = TargetFrom(in);
    GUID set = SetFrom(in);
    ULONG id = IdFrom(in);
    uint8_t node = in.Byte();
    uint8_t kind = in.Byte();
    // With the high bit clear, the client's own enable path is used, and a nonzero event is kept
    // for later disabling; node byte 0xFF means no node.
    if ((kind & 0x80) == 0) {
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        int event = m_client.EnableEvent(target, set, id, node == 0xFF ? sim::ks::Client::kNoNode : node,
                                         (kind & 1) != 0, &status);
        Note("event", status, Bytes(), 0);
        if (event != 0) {
            m_events.push_back(event);
        }
        return std::string();
    }
    // Otherwise a raw KSE_NODE and KSEVENTDATA are built from input dwords and each may be cut
    // short; Check gets flags 0 because verb bits do not apply here.
    KSE_NODE request = {};
    request.Event.Set = set;
    request.Event.Id = id;
    request.Event.Flags = in.Dword();
    request.NodeId = node;
    Bytes input(sizeof(request));
    memcpy(input.data(), &request, sizeof(request));
    Cut(in, input);
    KSEVENTDATA data = {};
    data.NotificationType = in.Dword();
    data.EventHandle.Event = reinterpret_cast<HANDLE>(uintptr_t(in.Dword()));
    data.EventHandle.Reserved[0] = in.Dword();
    Bytes output(sizeof(data));
    memcpy(output.data(), &data, sizeof(data));
    Cut(in, output);
    sim::ks::Answer answer = m_client.Raw(target, IOCTL_KS_ENABLE_EVENT, input, output);
    return Check("enable event", 0, output, answer);
}

std::string Steps::DisableEvent(fuzzcase::Input &in)
{
    uint8_t how = in.Byte();
    // With no events recorded, a how of 0 modulo 3 falls through to the raw request, just like 2.
    if (how % 3 == 0 && !m_events.empty()) {
        size_t at = in.Byte() % m_events.size();
        m_client.DisableEvent(m_events[at]);
        m_events.erase(m_events.begin() + at);
        return std::string();
    }
    HANDLE target = TargetFrom(in);
    if (how % 3 == 1) {
        m_client.DisableAllEvents(target);
        return std::string();
    }
    // The input takes 0 to sizeof(KSEVENTDATA)+7 bytes, so the driver sees short, exact and
    // oversized data with no output buffer.
    Bytes input = in.Take(in.Byte() % (sizeof(KSEVENTDATA) + 8));
    sim::ks::Answer answer = m_client.Raw(target, IOCTL_KS_DISABLE_EVENT, input, Bytes());
    return Check("disable event", 0, Bytes(), answer);
}

std::string Steps::CreatePin(fuzzcase::Input &in)
{
    HANDLE filter = m_filters[in.Byte() % m_filters.size()];
    // Bits 0 to 6 are the pin id; bit 7 picks the RAW rather than the DEFAULT mode when shape bit
    // 7 asks for a mode attribute.
    ULONG pinId = in.Byte();
    uint8_t shape = in.Byte();
    // Shape bits 0 to 2 give 1 to 7 channels; 0 reads the count from the next byte, which allows 0
    // or more than 7 channels.
    ULONG channels = shape & 7 ? shape & 7 : in.Byte();
    ULONG bits = kBits[((shape >> 3) & 7) % 5];
    uint8_t rate = in.Byte();
    Bytes format = sim::ks::WaveFormat(channels, bits, rate < 8 ? kRates[rate] : in.Dword());
    if (shape & 0x40) {
        // As WAVEFORMATEXTENSIBLE: the same PCM format, valid bits and channel mask from the bytes.
        KSDATAFORMAT_WAVEFORMATEXTENSIBLE extensible = {};
        memcpy(&extensible, format.data(), format.size());
        extensible.DataFormat.FormatSize = sizeof(extensible);
        extensible.WaveFormatExt.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
        extensible.WaveFormatExt.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
        // Valid bits are the container size minus 0 to 7.
        extensible.WaveFormatExt.Samples.wValidBitsPerSample = WORD(bits - (in.Byte() & 7));
        extensible.WaveFormatExt.dwChannelMask = in.Dword();
        extensible.WaveFormatExt.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
        format.assign(reinterpret_cast<const uint8_t *>(&extensible),
                      reinterpret_cast<const uint8_t *>(&extensible) + sizeof(extensible));
    }
    if (shape & 0x80) {
        format = sim::ks::WithModeAttribute(format, (pinId & 0x80) ? AUDIO_SIGNALPROCESSINGMODE_RAW
                                                                     : AUDIO_SIGNALPROCESSINGMODE_DEFAULT);
    }
    Bytes connect = sim::ks::PinConnect(pinId & 0x7F, format);
    // Up to 8 single-byte overwrites land at positions modulo the request size before the cut, so
    // any header field can be corrupted.
    for (uint8_t patches = in.Byte() % 9; patches > 0; patches--) {
        uint8_t at = in.Byte();
        uint8_t value = in.Byte();
        connect[at % connect.size()] = value;
    }
    Cut(in, connect);
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    HANDLE pin = m_client.CreatePin(filter, connect, GENERIC_READ | GENERIC_WRITE, &status);
    Note("pin", status, Bytes(), 0);
    if (pin && m_pins.size() < kMaxPins) {
        m_pins.push_back(pin);
    } else if (pin) {
        m_client.Close(pin);
    }
    // A pending create is the only failure CreatePin reports; other statuses are only noted.
    if (status == STATUS_PENDING) {
        return "pin create: the answer stayed pending";
    }
    return std::string();
}

} // namespace ksfuzz_case
