//
// AsioHost.cpp
//
#include "sim/asio/AsioHost.h"

#include "asio/AsioIoctl.h"
#include "driver/DeviceInterfaces.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace usbaudio_sim {

namespace {

// The rates a host tries, per format kind.
const ULONG kPcmRates[] = {44100, 48000, 88200, 96000, 176400, 192000};
const ULONG kDsdRates[] = {2822400, 3072000, 5644800, 6144000, 11289600};

// Reads the index-th 4-byte word in host byte order, or 0 when the reply is too short. Example: a
// 10-byte reply has no word 2, which needs 12 bytes. Fields the driver did not return therefore
// read as 0.
ULONG Word(const std::vector<uint8_t> &bytes, size_t index)
{
    ULONG value = 0;
    if (bytes.size() >= (index + 1) * 4) {
        memcpy(&value, bytes.data() + index * 4, 4);
    }
    return value;
}

} // namespace

AsioHost::AsioHost(const std::string &processName, bool is32Bit) : m_process(processName, is32Bit) {}

namespace {

// The parent of a child that inherits the opener's file, or none.
host::io::UserProcess *InheritingParent(AsioHost &opener, bool inherit)
{
    // This runs inside m_process's initializer, so the handle is already marked inheritable when
    // the child process is created.
    if (!inherit) {
        return nullptr;
    }
    opener.Process().SetHandleInheritance(opener.File(), true);
    return &opener.Process();
}

} // namespace

// Copies the opener's negotiation result, so Summary and the default slot count of CreateBuffers
// work without negotiating again.
AsioHost::AsioHost(const std::string &processName, AsioHost &opener, bool inherit)
    : m_process(processName, opener.Process().Is32Bit(), InheritingParent(opener, inherit)),
      m_result(opener.m_result)
{
    // An inherited handle keeps its value in the child. Without inheritance, the file is
    // duplicated into the new process.
    m_file = inherit ? opener.File() : opener.Process().DuplicateHandle(opener.File(), m_process);
}

AsioHost::~AsioHost() { Close(); }

// Every request goes into m_transcript, failures included. The reply holds only the returned
// bytes, and it stays empty when the driver reports more than outputLength.
NTSTATUS AsioHost::Control(ULONG code, const void *input, ULONG inputLength, ULONG outputLength,
                           std::vector<uint8_t> *reply)
{
    std::vector<uint8_t> output(outputLength);
    ULONG returned = 0;
    NTSTATUS status = m_process.DeviceIoControl(m_file, code, input, inputLength,
                                                outputLength ? output.data() : nullptr, outputLength, &returned);
    AsioRequest request{code, inputLength, outputLength, status, returned, {}};
    if (returned <= outputLength) {
        request.reply.assign(output.begin(), output.begin() + returned);
    }
    m_transcript.push_back(request);
    // Disposed buffers are no longer mapped: the host forgets them, whoever asked.
    if (code == IOCTL_ASIO_DISPOSE_BUFFERS && NT_SUCCESS(status)) {
        m_addresses.clear();
        m_rings.clear();
    }
    if (reply) {
        *reply = request.reply;
    }
    return status;
}

// Gives fallback when the request fails. A successful reply shorter than 4 bytes gives 0 through
// Word.
ULONG AsioHost::QueryUlong(ULONG code, ULONG fallback)
{
    std::vector<uint8_t> reply;
    return NT_SUCCESS(Control(code, nullptr, 0, sizeof(ULONG), &reply)) ? Word(reply, 0) : fallback;
}

// Opens the first enabled interface. The notify event is created once and reused across Close and
// Open, so Reset keeps the same event. The event's handle is then given to the driver.
NTSTATUS AsioHost::Open()
{
    std::vector<std::u16string> links = host::io::EnabledInterfaces(GUID_TXASIOPrivateInterface);
    if (links.empty()) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    m_file = m_process.CreateFile(links[0], GENERIC_READ | GENERIC_WRITE, &status);
    if (!m_file) {
        return status;
    }
    if (!m_notify) {
        m_notify = m_process.CreateEvent(false, false);
    }
    // The handle travels in the width of the process.
    if (m_process.Is32Bit()) {
        // A 32-bit process receives the handle as a 4-byte value.
        ULONG handle = ULONG(ULONG_PTR(m_notify));
        return Control(IOCTL_ASIO_SET_NOTIFY_EVENT, &handle, sizeof(handle), 0);
    }
    HANDLE handle = m_notify;
    return Control(IOCTL_ASIO_SET_NOTIFY_EVENT, &handle, sizeof(handle), 0);
}

// Stores the preferences for Reset and rebuilds m_result from scratch, in query order. Only a
// failed channel query ends negotiation early with its status. Other failures leave their fields
// at defaults, and the result is decided by the owner state.
NTSTATUS AsioHost::Negotiate(const AsioPreferences &preferences)
{
    m_preferences = preferences;
    m_result = AsioNegotiation();
    std::vector<uint8_t> reply;

    // The driver name: how long, then the text.
    Control(IOCTL_ASIO_GET_DRIVER_NAME, nullptr, 0, 0);
    // The zero-length probe's information, read back from the transcript, gives the size that the
    // second request needs.
    ULONG nameLength = m_transcript.back().information;
    if (nameLength && NT_SUCCESS(Control(IOCTL_ASIO_GET_DRIVER_NAME, nullptr, 0, nameLength, &reply))) {
        m_result.driverName.assign(reply.begin(), reply.end());
        // Reassigning from c_str cuts the name at its first NUL, dropping the terminator and any
        // padding the reply carried.
        m_result.driverName = m_result.driverName.c_str();
    }

    // The 16-byte reply carries four words, of which only the first three are kept.
    NTSTATUS status = Control(IOCTL_ASIO_GET_CHANNELS, nullptr, 0, 16, &reply);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    m_result.streams = Word(reply, 0);
    m_result.outputs = Word(reply, 1);
    m_result.inputs = Word(reply, 2);

    // The format kind, when the device offers it.
    ULONG kind = preferences.formatKind;
    if (NT_SUCCESS(Control(IOCTL_ASIO_CAN_FORMAT_KIND, &kind, sizeof(kind), 0))) {
        Control(IOCTL_ASIO_SET_FORMAT_KIND, &kind, sizeof(kind), 0);
    }
    m_result.formatKind = QueryUlong(IOCTL_ASIO_GET_FORMAT_KIND, 0);

    // Each channel's description, outputs first, until the driver knows no more.
    for (LONG input = 0; input <= 1; input++) {
        ULONG total = input ? m_result.inputs : m_result.outputs;
        // A break ends only the current direction, so inputs are still queried after an output
        // channel fails.
        for (LONG channel = 0; channel < LONG(total); channel++) {
            ASIOChannelInfo info{};
            info.channel = channel;
            info.isInput = input;
            std::vector<uint8_t> bytes(sizeof(info));
            if (!NT_SUCCESS(Control(IOCTL_ASIO_GET_CHANNEL_INFO, &info, sizeof(info), sizeof(info), &bytes)) ||
                bytes.size() != sizeof(info)) {
                break;
            }
            memcpy(&info, bytes.data(), sizeof(info));
            // Forces termination, so a name without a NUL cannot run past the array.
            info.name[sizeof(info.name) - 1] = '\0';
            m_result.channels.push_back({input != 0, info.channel, info.isActive, info.type, info.name});
        }
    }

    // Sample types: how many bytes, then the list.
    Control(IOCTL_ASIO_GET_SAMPLE_TYPES, nullptr, 0, 0);
    ULONG typesLength = m_transcript.back().information;
    if (typesLength && NT_SUCCESS(Control(IOCTL_ASIO_GET_SAMPLE_TYPES, nullptr, 0, typesLength, &reply))) {
        m_result.currentSampleType = Word(reply, 0);
        // At most 5 types are kept even if the reply's count is larger. For example, a count of 7
        // keeps 5.
        for (ULONG i = 0; i < Word(reply, 1) && i < 5; i++) {
            m_result.sampleTypes.push_back(Word(reply, 2 + i));
        }
    }

    // The rates it can set, and the one it sets.
    const ULONG *rates = kind == ASIO_FORMAT_KIND_DSD ? kDsdRates : kPcmRates;
    size_t rateCount = kind == ASIO_FORMAT_KIND_DSD ? std::size(kDsdRates) : std::size(kPcmRates);
    for (size_t i = 0; i < rateCount; i++) {
        ULONG rate = rates[i];
        if (NT_SUCCESS(Control(IOCTL_ASIO_CAN_SAMPLE_RATE, &rate, sizeof(rate), 0))) {
            m_result.rates.push_back(rate);
        }
    }
    // Example: with no preferred rate and settable rates {48000, 96000}, 48000 is set. With
    // nothing settable and no preference, nothing is set.
    ULONG rate = preferences.sampleRate ? preferences.sampleRate
                                        : (m_result.rates.empty() ? 0 : m_result.rates.front());
    if (rate) {
        Control(IOCTL_ASIO_SET_SAMPLE_RATE, &rate, sizeof(rate), 0);
    }
    m_result.sampleRate = QueryUlong(IOCTL_ASIO_GET_SAMPLE_RATE, 0);

    // The latency table (its size first), then the latency, which answers the latencies.
    Control(IOCTL_ASIO_GET_LATENCY_TABLE, nullptr, 0, 0);
    ULONG tableLength = m_transcript.back().information;
    if (tableLength && NT_SUCCESS(Control(IOCTL_ASIO_GET_LATENCY_TABLE, nullptr, 0, tableLength, &reply))) {
        m_result.latencyIndex = Word(reply, 0);
        // At most 8 table entries are kept.
        for (ULONG i = 0; i < Word(reply, 1) && i < 8; i++) {
            m_result.latencyTable.push_back(Word(reply, 2 + i));
        }
    }
    ULONG index = preferences.latencyIndex;
    // latencyIndex is replaced by the requested index only when the driver accepts it. Otherwise
    // the table's current index stays.
    if (NT_SUCCESS(Control(IOCTL_ASIO_SET_LATENCY, &index, sizeof(index), 8, &reply))) {
        m_result.latencyIndex = index;
        m_result.latencies[0] = Word(reply, 0);
        m_result.latencies[1] = Word(reply, 1);
    }
    // The four words are minimum, maximum, preferred and granularity, in that order, as Summary
    // prints them.
    if (NT_SUCCESS(Control(IOCTL_ASIO_GET_BUFFER_SIZE, nullptr, 0, 16, &reply))) {
        for (size_t i = 0; i < 4; i++) {
            m_result.bufferSizes[i] = Word(reply, i);
        }
    }
    // If the owner-state query fails, the fallback of 1 reports the device as busy.
    return QueryUlong(IOCTL_ASIO_GET_OWNER_STATE, 1) == 0 ? STATUS_SUCCESS : STATUS_DEVICE_BUSY;
}

void AsioHost::Close()
{
    // Mappings are forgotten even when no file was open.
    if (m_file) {
        m_process.CloseHandle(m_file);
        m_file = nullptr;
    }
    // The handle's cleanup took the mappings.
    m_addresses.clear();
    m_rings.clear();
}

bool AsioHost::ResetRequested(host::Ticks timeout)
{
    // Returns false when no notify event exists or the wait does not end signalled within timeout.
    return m_notify && m_process.WaitForSingleObject(m_notify, timeout) == STATUS_WAIT_0;
}

NTSTATUS AsioHost::Reset()
{
    // Reopens and renegotiates with the stored preferences. The notify event from the first Open
    // is reused.
    Close();
    NTSTATUS status = Open();
    if (NT_SUCCESS(status)) {
        status = Negotiate(m_preferences);
    }
    return status;
}

std::string AsioHost::TranscriptText() const
{
    std::string text;
    char line[96];
    // Writes one line per request, with code, lengths, status and information, followed by a hex
    // dump of any reply bytes.
    for (const AsioRequest &request : m_transcript) {
        snprintf(line, sizeof(line), "0x%08X in %u out %u -> 0x%08X info %u", unsigned(request.code),
                 unsigned(request.inputLength), unsigned(request.outputLength), unsigned(request.status),
                 unsigned(request.information));
        text += line;
        if (!request.reply.empty()) {
            text += " :";
            for (uint8_t byte : request.reply) {
                snprintf(line, sizeof(line), " %02X", byte);
                text += line;
            }
        }
        text += "\n";
    }
    return text;
}

std::string AsioHost::Summary() const
{
    auto list = [](const std::vector<ULONG> &values) {
        std::string text;
        for (ULONG value : values) {
            text += (text.empty() ? "" : ", ") + std::to_string(value);
        }
        return text;
    };
    const AsioNegotiation &r = m_result;
    std::string text = "driver name: \"" + r.driverName + "\"\n";
    text += "streams " + std::to_string(r.streams) + ", outputs " + std::to_string(r.outputs) + ", inputs " +
            std::to_string(r.inputs) + ", format kind " + (r.formatKind ? "DSD" : "PCM") + "\n";
    for (const AsioChannel &channel : r.channels) {
        text += std::string(channel.input ? "  in " : "  out ") + std::to_string(channel.channel) + ": \"" +
                channel.name + "\" type " + std::to_string(channel.type) + "\n";
    }
    text += "sample types: current " + std::to_string(r.currentSampleType) + ", offered " + list(r.sampleTypes) +
            "\n";
    text += "settable rates: " + list(r.rates) + "; rate " + std::to_string(r.sampleRate) + "\n";
    text += "latency table (ms): " + list(r.latencyTable) + "; index " + std::to_string(r.latencyIndex) +
            ", latencies " + std::to_string(r.latencies[0]) + "/" + std::to_string(r.latencies[1]) + "\n";
    text += "buffer sizes: min " + std::to_string(r.bufferSizes[0]) + ", max " + std::to_string(r.bufferSizes[1]) +
            ", preferred " + std::to_string(r.bufferSizes[2]) + ", granularity " +
            std::to_string(r.bufferSizes[3]) + "\n";
    return text;
}

} // namespace usbaudio_sim

namespace usbaudio_sim {

namespace {

// The fields of a shared header, read and written as the client's plain memory.
ULONG HeaderField(const uint8_t *base, size_t field)
{
    // Reads the 4-byte field at position field in host order, with no bound check against the
    // mapping.
    ULONG value;
    memcpy(&value, base + field * 4, 4);
    return value;
}

// The header is ten 4-byte fields in this order, which is why kHeaderBytes is 40. The ring data
// starts right after it.
enum HeaderFields { kActive, kIsInput, kChannels, kFirstChannel, kDataBytes, kRingPosition, kStartOffset,
                    kPeriodBytes, kClockFlag, kTransferCounter };
constexpr size_t kHeaderBytes = 40;

} // namespace

NTSTATUS AsioHost::CreateBuffers(const std::vector<std::pair<ULONG, ULONG>> &channels, ULONG bufferFrames,
                                 ULONG slots)
{
    // Request layout: a zero word, the channel count, bufferFrames, then 8 bytes per channel
    // holding first and second. Example: 2 channels make 28 bytes.
    std::vector<uint8_t> request(12 + 8 * channels.size(), 0);
    ULONG count = ULONG(channels.size());
    memcpy(&request[4], &count, 4);
    memcpy(&request[8], &bufferFrames, 4);
    for (size_t i = 0; i < channels.size(); i++) {
        memcpy(&request[12 + 8 * i], &channels[i].first, 4);
        memcpy(&request[16 + 8 * i], &channels[i].second, 4);
    }
    if (slots == 0) {
        // With slots 0, one address slot per stream is asked for. Each slot is the pointer width
        // of the process.
        slots = m_result.streams;
    }
    ULONG slotBytes = m_process.Is32Bit() ? 4 : 8;
    std::vector<uint8_t> reply;
    NTSTATUS status = Control(IOCTL_ASIO_CREATE_BUFFERS, request.data(), ULONG(request.size()), slots * slotBytes,
                              &reply);
    // Cleared before the status check, so a failed create leaves no earlier rings behind.
    m_addresses.clear();
    m_rings.clear();
    if (!NT_SUCCESS(status)) {
        return status;
    }
    for (size_t offset = 0; offset + slotBytes <= reply.size(); offset += slotBytes) {
        uint64_t address = 0;
        // A 32-bit address fills only the low 4 bytes of the zeroed 64-bit value on this
        // little-endian platform.
        memcpy(&address, &reply[offset], slotBytes);
        m_addresses.push_back(address);
        AsioHostRing ring;
        ring.base = reinterpret_cast<uint8_t *>(uintptr_t(address));
        // A null slot still gets a ring entry, so m_rings stays indexed like the reply's slots.
        if (ring.base) {
            ring.active = HeaderField(ring.base, kActive) != 0;
            ring.input = HeaderField(ring.base, kIsInput) != 0;
            ring.clock = HeaderField(ring.base, kClockFlag) != 0;
            ring.channels = HeaderField(ring.base, kChannels);
            ring.dataBytes = HeaderField(ring.base, kDataBytes);
        }
        m_rings.push_back(ring);
    }
    return status;
}

NTSTATUS AsioHost::DisposeBuffers() { return Control(IOCTL_ASIO_DISPOSE_BUFFERS, nullptr, 0, 0); }

NTSTATUS AsioHost::Start()
{
    // Each Start creates a fresh period event for the driver to signal.
    if (m_period) {
        m_process.CloseHandle(m_period);
    }
    m_period = m_process.CreateEvent(false, false);
    NTSTATUS status;
    if (m_process.Is32Bit()) {
        ULONG handle = ULONG(ULONG_PTR(m_period));
        status = Control(IOCTL_ASIO_START, &handle, sizeof(handle), 0);
    } else {
        HANDLE handle = m_period;
        status = Control(IOCTL_ASIO_START, &handle, sizeof(handle), 0);
    }
    // What the driver set up for streaming: the host follows the positions from here.
    for (AsioHostRing &ring : m_rings) {
        if (ring.base) {
            ring.periodBytes = HeaderField(ring.base, kPeriodBytes);
            // The modulo keeps the offset inside the ring, and max(…, 1) avoids division by zero.
            // Example: dataBytes 4096 and offset 5000 give 904.
            ring.startOffset = HeaderField(ring.base, kStartOffset) % std::max<ULONG>(ring.dataBytes, 1);
            ring.lastPosition = ring.startOffset;
            ring.progress = ring.written = ring.rampStart = 0;
            ring.started = false;
            ring.captured.clear();
            ring.captureMismatches = 0;
        }
    }
    return status;
}

NTSTATUS AsioHost::Stop() { return Control(IOCTL_ASIO_STOP, nullptr, 0, 0); }

// Waits for up to periods period signals. Each timeout is counted, and that period skips the rings
// entirely.
AsioStreamRun AsioHost::Stream(ULONG periods, host::Ticks timeout, const usbsim::StreamFormat &render,
                               const usbsim::StreamFormat &capture)
{
    AsioStreamRun run;
    ULONG lastCounter = 0;
    // The counter is seeded from the clock ring, or from the last one if several carry the flag.
    for (const AsioHostRing &ring : m_rings) {
        if (ring.clock && ring.base) {
            lastCounter = HeaderField(ring.base, kTransferCounter);
        }
    }
    for (ULONG period = 0; period < periods; period++) {
        if (m_process.WaitForSingleObject(m_period, timeout) != STATUS_WAIT_0) {
            run.timeouts++;
            continue;
        }
        run.periods++;
        for (AsioHostRing &ring : m_rings) {
            if (!ring.active || !ring.base || ring.dataBytes == 0) {
                continue;
            }
            uint8_t *data = ring.base + kHeaderBytes;
            ULONG position = HeaderField(ring.base, kRingPosition);
            if (position >= ring.dataBytes) {
                continue;  // not a position of this ring: a scribbled header
            }
            // The modular distance handles wrap-around. Example: dataBytes 1000, last 900,
            // position 100 gives 200. A move of a whole ring or more cannot be seen.
            ULONG moved = (position + ring.dataBytes - ring.lastPosition) % ring.dataBytes;
            ring.lastPosition = position;
            ring.progress += moved;
            if (ring.clock) {
                ULONG counter = HeaderField(ring.base, kTransferCounter);
                // Counts only the periods where the counter advanced by exactly one.
                run.counterSteps += counter == lastCounter + 1;
                lastCounter = counter;
            }
            if (ring.input) {
                // Everything the driver wrote since the last period.
                uint64_t from = ring.written;
                // Index i is the byte's place in the stream counted from startOffset, which is
                // also the pattern index it is compared with.
                for (uint64_t i = from; i < ring.progress; i++) {
                    uint8_t byte = data[(ring.startOffset + i) % ring.dataBytes];
                    if (byte != usbsim::PatternByte(capture, i)) {
                        ring.captureMismatches++;
                    }
                    if (m_keepCapture) {
                        ring.captured.push_back(byte);
                    }
                }
                ring.written = ring.progress;
            } else {
                // The host fills the period after the one at the ring position: the stream's
                // completion that signalled this period may be handing the bytes there to the
                // device at this very moment. The ramp then keeps a lead over the driver.
                uint64_t lead = std::min<uint64_t>(2ull * std::max<ULONG>(ring.periodBytes, 1),
                                                   ring.dataBytes * 3ull / 4);
                if (!ring.started) {
                    uint64_t margin = std::min<uint64_t>(ring.periodBytes, lead / 2);
                    ring.started = true;
                    // Continuing the example with progress 0 and blockAlign 8: the margin is 960,
                    // already a whole number of frames, so the ramp starts 960 bytes in.
                    ring.rampStart = ring.progress + margin - margin % std::max<ULONG>(render.blockAlign, 1);
                    ring.written = 0;
                }
                // until is how many ramp bytes should now exist. Example: with progress 960, it is
                // 960 + 1920 − 960 = 1920.
                uint64_t until = ring.progress + lead > ring.rampStart ? ring.progress + lead - ring.rampStart : 0;
                uint64_t startPosition = ring.startOffset + ring.rampStart;
                for (uint64_t j = ring.written; j < until; j++) {
                    // The pattern index is offset by blockAlign, matching the offset CheckRamp
                    // compares with.
                    data[(startPosition + j) % ring.dataBytes] = usbsim::PatternByte(render, j + render.blockAlign);
                }
                if (until > ring.written) {
                    ring.written = until;
                }
            }
        }
    }
    return run;
}

// Skips the leading idle bytes, rounds the start down to a frame boundary, then compares up to
// written bytes with the pattern. firstWrong equals count when all of them match. Example:
// blockAlign 4 and 10 idle bytes give start 8.
AsioRampCheck CheckRamp(const std::vector<uint8_t> &received, const usbsim::StreamFormat &format, uint8_t idle,
                        uint64_t written)
{
    AsioRampCheck check;
    uint64_t frame = std::max<uint32_t>(format.blockAlign, 1);
    while (check.start < received.size() && received[check.start] == idle) {
        check.start++;
    }
    check.start -= check.start % frame;
    // When every byte is idle, start equals the size and count is 0.
    check.count = check.start < received.size() ? std::min<uint64_t>(received.size() - check.start, written) : 0;
    check.firstWrong = check.count;
    for (uint64_t j = 0; j < check.count; j++) {
        if (received[check.start + j] != usbsim::PatternByte(format, j + format.blockAlign)) {
            check.firstWrong = j;
            break;
        }
    }
    return check;
}

} // namespace usbaudio_sim
