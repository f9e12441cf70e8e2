//
// AsioSteps.cpp: device controls, opens, closes and process exits on the ASIO interface.
//
#include "AsioSteps.h"

#include "sim/asio/AsioHost.h"
#include "tools/StatusNames.h"

#include "asio/AsioClientRecord.h"
#include "asio/AsioIoctl.h"
#include "driver/DeviceInterfaces.h"
#include "usb/device/AsioStreamEntry.h"

#include <host/Clock.h>
#include <host/Pool.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>

namespace asiofuzz {

namespace {

// A byte below 0xF0 picks from these 22 codes modulo the count, so pick 23 selects the second
// entry; the sharer's control step indexes the same way.
const ULONG kCodes[] = {
    IOCTL_ASIO_GET_DRIVER_NAME,   IOCTL_ASIO_GET_CHANNELS,       IOCTL_ASIO_GET_CHANNEL_INFO,
    IOCTL_ASIO_GET_SAMPLE_TYPES,  IOCTL_ASIO_GET_LATENCY_TABLE,  IOCTL_ASIO_SET_NOTIFY_EVENT,
    IOCTL_ASIO_GET_OWNER_STATE,   IOCTL_ASIO_SET_SAMPLE_TYPE,    IOCTL_ASIO_SET_LATENCY,
    IOCTL_ASIO_GET_LATENCIES,     IOCTL_ASIO_GET_SAMPLE_RATE,    IOCTL_ASIO_CAN_SAMPLE_RATE,
    IOCTL_ASIO_SET_SAMPLE_RATE,   IOCTL_ASIO_GET_BUFFER_SIZE,    IOCTL_ASIO_CREATE_BUFFERS,
    IOCTL_ASIO_DISPOSE_BUFFERS,   IOCTL_ASIO_START,              IOCTL_ASIO_STOP,
    IOCTL_ASIO_CLEAR_NOTIFY_EVENT, IOCTL_ASIO_CAN_FORMAT_KIND,   IOCTL_ASIO_SET_FORMAT_KIND,
    IOCTL_ASIO_GET_FORMAT_KIND,
};

// Eight entries so that a byte modulo 8 selects one, both for the host's preferred rate and for
// the value the sharer sends with its control.
const ULONG kRates[] = {0, 44100, 48000, 88200, 96000, 2822400, 5644800, 7};

// Bounds the steps of one input; bytes left after this many steps are never read.
constexpr size_t kMaxSteps = 256;
// Caps both lengths of a control: a 16-bit length modulo 4097 lies in 0..4096, so 5000 becomes
// 903.
constexpr ULONG kMaxBuffer = 4096;

// A user process of the run with its events and the files it opened.
struct Caller {
    std::unique_ptr<host::io::UserProcess> process;
    // Handles valid only in this process; a control copies one into the start of its input when
    // the flags byte asks.
    HANDLE events[2] = {};
    // At most eight, kept by the open step; cleared whenever the process is replaced.
    std::vector<HANDLE> files;
};

// Holds the state that lasts across steps: two callers, an optional host and sharer, and the cap
// flag; Steps drives every step and tears everything down at the end.
class Run {
public:
    Run(fuzzcase::Input &input, std::string *answers) : m_in(input), m_answers(answers) {}

    std::string Steps();

private:
    // Index 0 is the 64-bit process and 1 the 32-bit one. The old process is destroyed before its
    // replacement is made, and its file list is cleared, so no handle of the old process stays in
    // the list.
    void StartProcess(unsigned who)
    {
        Caller &c = m_callers[who];
        c.files.clear();
        c.process.reset();
        c.process = std::make_unique<host::io::UserProcess>(who ? "asio32.exe" : "asio64.exe", who == 1);
        c.events[0] = c.process->CreateEvent(false, false);
        c.events[1] = c.process->CreateEvent(false, false);
    }

    // Always consumes one byte, even with no files, so the bytes that follow keep their meaning;
    // with three files, byte 7 selects files[1].
    HANDLE File(Caller &c)
    {
        uint8_t which = m_in.Byte();
        return c.files.empty() ? nullptr : c.files[which % c.files.size()];
    }

    void Control(Caller &c);
    void Host(uint8_t op);
    std::string Sharer(uint8_t op);
    std::string OpensPastTheCap(Caller &c, const std::u16string &link);

    fuzzcase::Input &m_in;
    std::string *m_answers;
    Caller m_callers[2];
    std::unique_ptr<usbaudio_sim::AsioHost> m_host;
    bool m_hostOpen = false;
    bool m_capTried = false;  // whether the input opened past the device's clients
    // A process holding the host's file through a duplicated or inherited handle.
    std::unique_ptr<usbaudio_sim::AsioHost> m_sharer;
};

// Every field is read before the file is checked, so a process without files still consumes the
// same bytes.
void Run::Control(Caller &c)
{
    HANDLE file = File(c);
    uint8_t pick = m_in.Byte();
    ULONG code = pick < 0xF0 ? kCodes[pick % (sizeof(kCodes) / sizeof(kCodes[0]))] : m_in.Dword();
    uint8_t flags = m_in.Byte();
    ULONG inLength = m_in.Word() % (kMaxBuffer + 1);
    std::vector<uint8_t> input = m_in.Take(inLength);
    // Take can return fewer bytes at the end of the input; the rest of the input is zero-filled up
    // to inLength.
    input.resize(inLength, 0);
    // Both copies go to offset 0, so with both flag bits set the second event's handle wins; it is
    // 4 bytes wide for a 32-bit process, else 8, cut short by a shorter input.
    for (unsigned e = 0; e < 2 && !input.empty(); e++) {
        if (flags & (1u << e)) {
            uint64_t handle = uint64_t(ULONG_PTR(c.events[e]));
            memcpy(input.data(), &handle, std::min<size_t>(input.size(), c.process->Is32Bit() ? 4 : 8));
        }
    }
    ULONG outLength = m_in.Word() % (kMaxBuffer + 1);
    std::vector<uint8_t> output(outLength);
    if (file == nullptr) {
        return;
    }
    // A reply beyond the output buffer is the stand-in's bug check; an empty output buffer takes
    // the size the caller asks for.
    ULONG returned = 0;
    // A zero length passes a null pointer instead of the data of an empty vector.
    NTSTATUS status = c.process->DeviceIoControl(file, code, inLength ? input.data() : nullptr, inLength,
                                                 outLength ? output.data() : nullptr, outLength, &returned);
    if (m_answers) {
        // returned can exceed the output buffer, so the hash covers only the bytes inside it.
        const size_t shown = std::min<size_t>(returned, output.size());
        char line[80];
        snprintf(line, sizeof(line), "control %08X %08X %u %zx\n", unsigned(code), unsigned(status),
                 unsigned(returned), std::hash<std::string>()(std::string(output.begin(), output.begin() + shown)));
        *m_answers += line;
    }
}

// Kind 5 creates the host if there is none (bit 7: 32-bit) and retries the open until one
// succeeds; its three preference bytes are read even when the open failed. Kinds 6 and 7 do
// nothing without an open host.
void Run::Host(uint8_t op)
{
    const unsigned kind = op & 0x0F;
    if (kind == 5) {
        if (!m_host) {
            m_host = std::make_unique<usbaudio_sim::AsioHost>("asiohost.exe", (op & 0x80) != 0);
            m_hostOpen = false;
        }
        if (!m_hostOpen) {
            m_hostOpen = NT_SUCCESS(m_host->Open());
        }
        usbaudio_sim::AsioPreferences preferences;
        preferences.formatKind = m_in.Byte() & 1;
        preferences.sampleRate = kRates[m_in.Byte() % 8];
        preferences.latencyIndex = m_in.Byte() % 10;
        if (m_hostOpen) {
            m_host->Negotiate(preferences);
        }
        return;
    }
    if (!m_host || !m_hostOpen) {
        return;
    }
    if (kind == 6) {
        // Up to eight channels; each byte splits into its top bit and low seven bits, e.g. 0x85
        // gives {1, 5}. A 16-bit frame count and a final byte modulo 9 follow.
        std::vector<std::pair<ULONG, ULONG>> channels(m_in.Byte() % 9);
        for (auto &channel : channels) {
            uint8_t b = m_in.Byte();
            channel = {b >> 7, b & 0x7F};
        }
        ULONG frames = m_in.Word();
        m_host->CreateBuffers(channels, frames, m_in.Byte() % 9);
        return;
    }
    switch ((op >> 4) & 3) {
    case 0: m_host->Start(); break;
    case 1: m_host->Stop(); break;
    case 2: m_host->DisposeBuffers(); break;
    // Destroying the host leaves m_hostOpen set; the null check above guards later steps, and kind
    // 5 clears the flag when it creates a new host.
    default: m_host.reset(); break;
    }
}

std::string Run::Sharer(uint8_t op)
{
    const unsigned kind = op & 0x0F;
    if (kind == 8) {
        // Only one sharer at a time, and only from a host that holds an open file; bit 4 goes to
        // the constructor.
        if (m_host && m_hostOpen && m_host->File() && !m_sharer) {
            m_sharer = std::make_unique<usbaudio_sim::AsioHost>("sharer.exe", *m_host, (op & 0x10) != 0);
        }
        return std::string();
    }
    if (kind == 10) {
        m_sharer.reset();
        return std::string();
    }
    // A sharer-action step with no sharer, or one without a file, reads no further bytes.
    if (!m_sharer || !m_sharer->File()) {
        return std::string();
    }
    // Only the opener's process may act on its file: every control from the sharer is refused.
    NTSTATUS status;
    uint8_t pick = m_in.Byte();
    switch ((op >> 4) & 3) {
    case 0: {
        // Pick 0x35 gives channels {0, 5} and {1, 3}; the size runs from 96 to 96 + 8 * 255 =
        // 2136.
        std::vector<std::pair<ULONG, ULONG>> channels = {{0, ULONG(pick & 7)}, {1, ULONG(pick >> 4)}};
        status = m_sharer->CreateBuffers(channels, 96 + 8 * m_in.Byte(), 0);
        break;
    }
    case 1: status = m_sharer->Start(); break;
    case 2: status = m_sharer->DisposeBuffers(); break;
    default: {
        ULONG code = kCodes[pick % (sizeof(kCodes) / sizeof(kCodes[0]))];
        ULONG value = kRates[m_in.Byte() % 8];
        status = m_sharer->Control(code, &value, sizeof(value), 16);
        break;
    }
    }
    // Any other status, success included, fails the run.
    if (status != STATUS_ACCESS_DENIED) {
        return "a control from a process that did not open the file answered " + usbaudio_sim::StatusText(status);
    }
    return std::string();
}

std::string Run::OpensPastTheCap(Caller &c, const std::u16string &link)
{
    // However many files are open already, an open past the device's clients fails.
    std::vector<HANDLE> opened;
    bool refused = false;
    // At most ASIO_MAX_CLIENTS + 1 attempts, stopping at the first refusal; the files opened are
    // closed in every case and never enter the caller's list.
    for (ULONG attempt = 0; attempt <= ASIO_MAX_CLIENTS && !refused; attempt++) {
        if (HANDLE file = c.process->CreateFile(link, GENERIC_READ | GENERIC_WRITE)) {
            opened.push_back(file);
        } else {
            refused = true;
        }
    }
    for (HANDLE file : opened) {
        c.process->CloseHandle(file);
    }
    return refused ? std::string() : "more opens than one device serves succeeded";
}

std::string Run::Steps()
{
    StartProcess(0);
    StartProcess(1);
    // Only the first enabled interface is used by every open.
    std::vector<std::u16string> links = host::io::EnabledInterfaces(GUID_TXASIOPrivateInterface);
    if (links.empty()) {
        return "the ASIO interface is not enabled";
    }
    // Indexed by bits 4-5 of the op; the last entry asks for no access.
    static const ACCESS_MASK kAccess[] = {GENERIC_READ | GENERIC_WRITE, GENERIC_READ, GENERIC_WRITE, 0};
    std::string failure;
    // Stops after kMaxSteps steps, at the end of the input, or at the first failure a step
    // reports.
    for (size_t step = 0; step < kMaxSteps && !m_in.Empty() && failure.empty(); step++) {
        const uint8_t op = m_in.Byte();
        Caller &c = m_callers[op >> 7];
        switch (op & 0x0F) {
        case 0:
            StartProcess(op >> 7);
            break;
        case 1:
            if (c.files.size() < 8) {
                if (HANDLE file = c.process->CreateFile(links[0], kAccess[(op >> 4) & 3])) {
                    c.files.push_back(file);
                }
            }
            break;
        case 2:
            if (HANDLE file = File(c)) {
                c.process->CloseHandle(file);
                // The handle came from c.files, so find succeeds; if the list held the same handle
                // twice, only the first is removed.
                c.files.erase(std::find(c.files.begin(), c.files.end(), file));
            }
            break;
        case 3:
            Control(c);
            break;
        case 4:
            host::clock::RunFor(host::Milliseconds(m_in.Byte()));
            break;
        case 8:
        case 9:
        case 10:
            failure = Sharer(op);
            break;
        case 11:
            // The host's next buffers meet a user mapping that cannot be made.
            host::pool::FailNthOfTag(host::pool::Tag("MmMp"), 1 + ((op >> 4) & 3));
            // Keeps bit 7 and forces kind 6, so the host creates buffers while the failure is
            // armed.
            Host(uint8_t(op & 0x80) | 6);
            host::pool::ClearFailures();
            break;
        case 12:
            // Once an input: reaching the cap takes as many opens and closes as the device has
            // clients, which would otherwise be most of what an input does.
            if (!m_capTried) {
                // Set before the attempt, so the cap is probed at most once per run.
                m_capTried = true;
                failure = OpensPastTheCap(c, links[0]);
            }
            break;
        default:
            // Ops 5-7 and 13-15 reach here; modulo 8 maps 13 to 5, 14 to 6 and 15 to 7, keeping
            // bit 7 and bits 4-5.
            Host(uint8_t(op & 0x80) | uint8_t((op & 0x0F) % 8) | uint8_t(op & 0x30));
            break;
        }
    }
    // The sharer exits before the host, and both before the user processes.
    m_sharer.reset();
    m_host.reset();
    m_callers[0].process.reset();
    m_callers[1].process.reset();
    return failure;
}

} // namespace

const usbsim::Fixture &AsioDevice()
{
    // Built on first use and shared by every later run.
    static const usbsim::Fixture device = [] {
        usbsim::Fixture f = usbsim::fixtures::ChipQ0(std::make_pair(uint8_t(0x0E), uint8_t(0x00)));
        f.name = "chip-q0-asio";
        return f;
    }();
    return device;
}

host::SystemOptions AsioSystemOptions()
{
    host::SystemOptions options;
    options.specialPoolTags = {ASIO_BUFFER_TAG};
    return options;
}

std::string RunSteps(fuzzcase::Input &input, std::string *answers)
{
    // One Run per call, reading from the caller's input in place.
    Run run(input, answers);
    return run.Steps();
}

} // namespace asiofuzz
