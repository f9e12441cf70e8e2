//
// The private control codes through the driver's hooks, from 64-bit and 32-bit callers: each
// row's checks, status and Information, the handle widths, the 32-bit address array, and that no
// reply carries memory the driver did not write.
//
#include "AsioTestDevice.h"

#include "asio/AsioIoctl.h"

#include <host/Pool.h>

namespace {

// Drives the driver's private control codes through a simulated user process, once as a native
// caller and once as a 32-bit one, and checks each reply's status, Information and output bytes.
// The fixture starts a two-render, one-capture device, opens the ASIO link from that process, and
// records a live-block baseline so tests can tell whether a request left blocks behind. Every
// request goes through Call on that one file, so state set by one call (sample type, format kind,
// latency index, notify event) holds for the calls after it within a test. kAddressArrayTag is the
// pool tag whose counts show the temporary 32-bit address array being taken and freed.
constexpr ULONG kAddressArrayTag = host::pool::Tag("adap");

// The bool parameter is the caller's width: true makes a 32-bit process, which the suite names
// Wow64.
class AsioIoctl : public AsioTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override
    {
        AsioTest::SetUp();
        // The device must be running before the process opens its link; a failed ASSERT here also
        // skips the test body.
        ASSERT_EQ(STATUS_SUCCESS, StartDevice(TwoRenderOneCapture()));
        m_process = std::make_unique<host::io::UserProcess>("asiohost.exe", GetParam());
        m_file = m_process->CreateFile(AsioLink(), GENERIC_READ | GENERIC_WRITE);
        ASSERT_NE(nullptr, m_file);
        // Taken after the open, so later comparisons already include whatever blocks the open
        // itself made.
        m_liveDeviceBlocks = host::pool::StatsOf(host::pool::Tag("USBd")).liveBlocks;
    }

    void TearDown() override
    {
        // The process goes first so its file closes while the device still exists;
        // AsioTest::TearDown then ends the device.
        m_process.reset();
        AsioTest::TearDown();
    }

    // Sends one request with an output buffer of outputLength bytes and returns the status,
    // Information and output bytes.
    AsioReply Call(ULONG code, const std::vector<uint8_t> &input, ULONG outputLength)
    {
        return AsioCall(*m_process, m_file, code, input, outputLength);
    }

    std::unique_ptr<host::io::UserProcess> m_process;
    HANDLE m_file = nullptr;
    uint64_t m_liveDeviceBlocks = 0;
};

// Zero-filled input of count bytes, for rows where only the input's length matters.
std::vector<uint8_t> Bytes(size_t count) { return std::vector<uint8_t>(count, 0); }

// Rows run in order on the same file, so a row that sets state, such as the latency or sample
// rate, holds for the rows after it.
TEST_P(AsioIoctl, EachCodeChecksItsBuffersAndReportsStatusAndInformation)
{
    // "Tolvex Studio 4" and its NUL; sample types {16, 17} give an 16-byte reply.
    struct Case {
        const char *what;
        ULONG code;
        std::vector<uint8_t> input;
        // Length of the output buffer offered; information is the Information value expected back.
        ULONG out;
        NTSTATUS status;
        ULONG information;
    } cases[] = {
        {"name size query", IOCTL_ASIO_GET_DRIVER_NAME, {}, 0, STATUS_BUFFER_OVERFLOW, 16},
        {"name", IOCTL_ASIO_GET_DRIVER_NAME, {}, 16, STATUS_SUCCESS, 16},
        {"name, short buffer", IOCTL_ASIO_GET_DRIVER_NAME, {}, 8, STATUS_BUFFER_TOO_SMALL, 0},
        {"channels, 15 bytes", IOCTL_ASIO_GET_CHANNELS, {}, 15, STATUS_INVALID_PARAMETER, 0},
        {"channels, 16 bytes", IOCTL_ASIO_GET_CHANNELS, {}, 16, STATUS_SUCCESS, 16},
        {"channels, 17 bytes", IOCTL_ASIO_GET_CHANNELS, {}, 17, STATUS_INVALID_PARAMETER, 0},
        {"channel info", IOCTL_ASIO_GET_CHANNEL_INFO, Bytes(52), 52, STATUS_SUCCESS, 52},
        {"channel info, 51 bytes", IOCTL_ASIO_GET_CHANNEL_INFO, Bytes(52), 51, STATUS_INVALID_PARAMETER, 0},
        {"channel info without input", IOCTL_ASIO_GET_CHANNEL_INFO, {}, 52, STATUS_INVALID_PARAMETER, 0},
        {"channel info, 4-byte input", IOCTL_ASIO_GET_CHANNEL_INFO, Bytes(4), 52, STATUS_INVALID_PARAMETER, 0},
        {"sample types size query", IOCTL_ASIO_GET_SAMPLE_TYPES, {}, 0, STATUS_BUFFER_OVERFLOW, 16},
        {"sample types size query with input", IOCTL_ASIO_GET_SAMPLE_TYPES, Bytes(8), 0, STATUS_BUFFER_OVERFLOW, 16},
        {"sample types", IOCTL_ASIO_GET_SAMPLE_TYPES, {}, 28, STATUS_SUCCESS, 16},
        {"sample types, short", IOCTL_ASIO_GET_SAMPLE_TYPES, {}, 12, STATUS_BUFFER_TOO_SMALL, 0},
        {"latency table, no buffers", IOCTL_ASIO_GET_LATENCY_TABLE, {}, 0, STATUS_BUFFER_OVERFLOW, 40},
        {"latency table, 64 bytes", IOCTL_ASIO_GET_LATENCY_TABLE, {}, 64, STATUS_SUCCESS, 64},
        {"latency table, short", IOCTL_ASIO_GET_LATENCY_TABLE, {}, 39, STATUS_BUFFER_TOO_SMALL, 0},
        {"owner state size query", IOCTL_ASIO_GET_OWNER_STATE, {}, 0, STATUS_BUFFER_OVERFLOW, 4},
        {"owner state, 2 bytes", IOCTL_ASIO_GET_OWNER_STATE, {}, 2, STATUS_BUFFER_TOO_SMALL, 0},
        {"owner state", IOCTL_ASIO_GET_OWNER_STATE, {}, 4, STATUS_SUCCESS, 4},
        {"sample type, 2-byte input", IOCTL_ASIO_SET_SAMPLE_TYPE, Bytes(2), 0, STATUS_SUCCESS, 0},
        {"latency and latencies", IOCTL_ASIO_SET_LATENCY, UlongBytes(4), 8, STATUS_SUCCESS, 8},
        {"latency only", IOCTL_ASIO_SET_LATENCY, UlongBytes(4), 0, STATUS_SUCCESS, 0},
        {"latency 8", IOCTL_ASIO_SET_LATENCY, UlongBytes(8), 8, STATUS_INVALID_PARAMETER, 0},
        {"latencies, 4 bytes", IOCTL_ASIO_GET_LATENCIES, {}, 4, STATUS_SUCCESS, 0},
        {"latencies", IOCTL_ASIO_GET_LATENCIES, {}, 8, STATUS_SUCCESS, 8},
        {"sample rate", IOCTL_ASIO_GET_SAMPLE_RATE, {}, 4, STATUS_SUCCESS, 4},
        {"can 44100", IOCTL_ASIO_CAN_SAMPLE_RATE, UlongBytes(44100), 0, STATUS_SUCCESS, 0},
        {"can 22050", IOCTL_ASIO_CAN_SAMPLE_RATE, UlongBytes(22050), 0, STATUS_UNSUCCESSFUL, 0},
        {"set 48000", IOCTL_ASIO_SET_SAMPLE_RATE, UlongBytes(48000), 0, STATUS_SUCCESS, 0},
        {"set rate, no input", IOCTL_ASIO_SET_SAMPLE_RATE, {}, 0, STATUS_SUCCESS, 0},
        {"buffer size", IOCTL_ASIO_GET_BUFFER_SIZE, {}, 16, STATUS_SUCCESS, 16},
        {"buffer size, 12 bytes", IOCTL_ASIO_GET_BUFFER_SIZE, {}, 12, STATUS_SUCCESS, 0},
        {"create buffers, no input", IOCTL_ASIO_CREATE_BUFFERS, {}, 16, STATUS_SUCCESS, 0},
        {"create buffers, short head", IOCTL_ASIO_CREATE_BUFFERS, Bytes(8), 16, STATUS_INVALID_PARAMETER, 0},
        {"dispose, not the owner", IOCTL_ASIO_DISPOSE_BUFFERS, {}, 0, STATUS_INVALID_PARAMETER, 0},
        {"stop with input", IOCTL_ASIO_STOP, Bytes(4), 0, STATUS_SUCCESS, 0},
        {"clear notify with input", IOCTL_ASIO_CLEAR_NOTIFY_EVENT, Bytes(4), 0, STATUS_SUCCESS, 0},
        {"clear notify, none held", IOCTL_ASIO_CLEAR_NOTIFY_EVENT, {}, 0, STATUS_INVALID_PARAMETER, 0},
        {"can DSD", IOCTL_ASIO_CAN_FORMAT_KIND, UlongBytes(1), 0, STATUS_SUCCESS, 0},
        {"can kind 2", IOCTL_ASIO_CAN_FORMAT_KIND, UlongBytes(2), 0, STATUS_UNSUCCESSFUL, 0},
        {"format kind", IOCTL_ASIO_GET_FORMAT_KIND, {}, 8, STATUS_SUCCESS, 4},
        {"function 0x812", CTL_CODE(FILE_DEVICE_SOUND, 0x812, METHOD_BUFFERED, FILE_WRITE_ACCESS), {}, 0,
         STATUS_NOT_SUPPORTED, 0},
        {"function 0x817", CTL_CODE(FILE_DEVICE_SOUND, 0x817, METHOD_BUFFERED, FILE_READ_ACCESS), {}, 4,
         STATUS_NOT_SUPPORTED, 0},
        {"another device type", CTL_CODE(FILE_DEVICE_UNKNOWN, 0x801, METHOD_BUFFERED, FILE_READ_ACCESS), {}, 16,
         STATUS_NOT_SUPPORTED, 0},
    };
    for (const Case &c : cases) {
        AsioReply reply = Call(c.code, c.input, c.out);
        EXPECT_EQ(c.status, reply.status) << c.what;
        // Information is checked on failures too: a zero-length query gets STATUS_BUFFER_OVERFLOW
        // with the size needed (16 for the name, 40 for the latency table), while a short buffer
        // gets STATUS_BUFFER_TOO_SMALL with 0.
        EXPECT_EQ(c.information, reply.information) << c.what;
    }
}

// Each step sends a request and then reads the state back, so a request that reports success
// without applying its change shows up.
TEST_P(AsioIoctl, RefusedChecksChangeNothing)
{
    // A 2-byte sample type is not read; a 4-byte one is.
    Call(IOCTL_ASIO_SET_SAMPLE_TYPE, {18, 0}, 0);
    // WordAt(output, 0) reads the first ULONG, the client's current sample type: 16 after the
    // 2-byte set, 18 after the 4-byte one.
    EXPECT_EQ(16u, WordAt(Call(IOCTL_ASIO_GET_SAMPLE_TYPES, {}, 28).output, 0));
    Call(IOCTL_ASIO_SET_SAMPLE_TYPE, UlongBytes(18), 0);
    EXPECT_EQ(18u, WordAt(Call(IOCTL_ASIO_GET_SAMPLE_TYPES, {}, 28).output, 0));

    // 0x814 asks, 0x815 sets.
    Call(IOCTL_ASIO_CAN_FORMAT_KIND, UlongBytes(1), 0);
    // Asking with kind 1 leaves the reported kind at 0 until the set below.
    EXPECT_EQ(0u, WordAt(Call(IOCTL_ASIO_GET_FORMAT_KIND, {}, 4).output, 0));
    Call(IOCTL_ASIO_SET_FORMAT_KIND, UlongBytes(1), 0);
    EXPECT_EQ(1u, WordAt(Call(IOCTL_ASIO_GET_FORMAT_KIND, {}, 4).output, 0));
    // Puts the kind back to 0 so the rest of the test starts from the original kind.
    Call(IOCTL_ASIO_SET_FORMAT_KIND, UlongBytes(0), 0);

    // A short output for the sample types leaves the caller's bytes as they were, and the client's
    // type too.
    AsioReply shortTypes = Call(IOCTL_ASIO_GET_SAMPLE_TYPES, {}, 12);
    // The expected bytes are the buffer's contents as the caller sent it, so any byte the driver
    // wrote would differ.
    EXPECT_EQ(std::vector<uint8_t>(12, 0xEE), shortTypes.output);

    // Latency 8 is refused through 0x808 as well: the index stays.
    EXPECT_EQ(STATUS_INVALID_PARAMETER, Call(IOCTL_ASIO_SET_LATENCY, UlongBytes(9), 0).status);
    // The first word of the latency table is the current index, still 4 after the refused request.
    EXPECT_EQ(4u, WordAt(Call(IOCTL_ASIO_GET_LATENCY_TABLE, {}, 40).output, 0));
    AsioReply set = Call(IOCTL_ASIO_SET_LATENCY, UlongBytes(2), 8);
    EXPECT_EQ(STATUS_SUCCESS, set.status);
    // A set with 8 output bytes also returns the latencies: 48 samples per millisecond times 8 ms
    // gives 384.
    EXPECT_EQ(48u * 8, WordAt(set.output, 0));  // 48 kHz, 8 ms
    EXPECT_EQ(2u, WordAt(Call(IOCTL_ASIO_GET_LATENCY_TABLE, {}, 40).output, 0));
}

// written is how many bytes each code fills; since Information equals the full length, the tail
// must be zeros, for example 24 zero bytes after the latency table's 40.
TEST_P(AsioIoctl, RepliesCarryZerosPastWhatTheOperationWrote)
{
    struct Case {
        ULONG code;
        ULONG out;
        size_t written;
    } cases[] = {
        {IOCTL_ASIO_GET_LATENCY_TABLE, 64, 40},
        {IOCTL_ASIO_GET_LATENCIES, 32, 8},
        {IOCTL_ASIO_GET_SAMPLE_RATE, 32, 4},
        {IOCTL_ASIO_GET_BUFFER_SIZE, 48, 16},
    };
    for (const Case &c : cases) {
        AsioReply reply = Call(c.code, {}, c.out);
        // ASSERT stops at the first failing row, because the tail comparison below assumes the
        // full length came back.
        ASSERT_EQ(STATUS_SUCCESS, reply.status) << std::hex << c.code;
        ASSERT_EQ(c.out, reply.information) << std::hex << c.code;
        EXPECT_EQ(std::vector<uint8_t>(c.out - c.written, 0),
                  std::vector<uint8_t>(reply.output.begin() + c.written, reply.output.end()))
            << std::hex << c.code;
    }
}

TEST_P(AsioIoctl, EventHandlesTravelInTheCallersWidth)
{
    bool is32 = GetParam();
    HANDLE event = m_process->CreateEvent(false, false);
    // Truncating the handle to 32 bits gives the 4-byte form a 32-bit caller sends.
    ULONG narrow = ULONG(ULONG_PTR(event));
    std::vector<uint8_t> four = UlongBytes(narrow);
    std::vector<uint8_t> eight(sizeof(HANDLE));
    memcpy(eight.data(), &event, sizeof(HANDLE));

    // The other width is not read: success, nothing held (clearing finds no event).
    EXPECT_EQ(STATUS_SUCCESS, Call(IOCTL_ASIO_SET_NOTIFY_EVENT, is32 ? eight : four, 0).status);
    EXPECT_EQ(STATUS_INVALID_PARAMETER, Call(IOCTL_ASIO_CLEAR_NOTIFY_EVENT, {}, 0).status);
    // The caller's width is.
    EXPECT_EQ(STATUS_SUCCESS, Call(IOCTL_ASIO_SET_NOTIFY_EVENT, is32 ? four : eight, 0).status);
    EXPECT_EQ(STATUS_SUCCESS, Call(IOCTL_ASIO_CLEAR_NOTIFY_EVENT, {}, 0).status);
    // Start reads the same width; it reaches the operation, which refuses a client without buffers.
    EXPECT_EQ(STATUS_SUCCESS, Call(IOCTL_ASIO_START, is32 ? eight : four, 0).status);
    // The right width reaches the start operation, which refuses this client because it has
    // created no buffers.
    EXPECT_EQ(STATUS_INVALID_PARAMETER, Call(IOCTL_ASIO_START, is32 ? four : eight, 0).status);
    m_process->CloseHandle(event);
}

TEST_P(AsioIoctl, CreateBuffersChecksTheWholeRequestAndFreesTheTemporaryArray)
{
    // Builds a 12-byte head with m as the ULONG at offset 4, followed by entries zeroed 8-byte
    // entries; request(2, 2) is 28 bytes.
    auto request = [](ULONG count, size_t entries) {
        std::vector<uint8_t> bytes(12 + 8 * entries, 0);
        memcpy(&bytes[4], &count, 4);
        return bytes;
    };
    uint64_t arraysBefore = host::pool::StatsOf(kAddressArrayTag).totalBlocks;
    // m entries given: the request reaches the operation, which wants a slot for each of the
    // three streams.
    EXPECT_EQ(STATUS_INVALID_PARAMETER, Call(IOCTL_ASIO_CREATE_BUFFERS, request(2, 2), 8).status);
    // The live count back at the baseline shows the refused create left no device blocks behind.
    EXPECT_EQ(0u, host::pool::StatsOf(host::pool::Tag("USBd")).liveBlocks - m_liveDeviceBlocks);
    // Fewer entries than m, and an m whose 8 * m wraps 32 bits.
    EXPECT_EQ(STATUS_INVALID_PARAMETER, Call(IOCTL_ASIO_CREATE_BUFFERS, request(3, 2), 8).status);
    // 0x20000000 * 8 is 0x100000000, which wraps to 0 in 32 bits, with one entry given.
    EXPECT_EQ(STATUS_INVALID_PARAMETER, Call(IOCTL_ASIO_CREATE_BUFFERS, request(0x20000000, 1), 8).status);
    // 0xFFFFFFFF * 8 wraps to 0xFFFFFFF8, with no entries at all.
    EXPECT_EQ(STATUS_INVALID_PARAMETER, Call(IOCTL_ASIO_CREATE_BUFFERS, request(0xFFFFFFFF, 0), 8).status);

    // Only the 32-bit caller's request that got past the checks took an array, and gave it back.
    host::pool::TagStats arrays = host::pool::StatsOf(kAddressArrayTag);
    // Only request(2, 2) passes the checks, and only the 32-bit run takes an array for it: one
    // block there, none natively.
    EXPECT_EQ(GetParam() ? 1u : 0u, arrays.totalBlocks - arraysBefore);
    EXPECT_EQ(0u, arrays.liveBlocks);
}

// Every test runs twice, named Native for false and Wow64 for true.
INSTANTIATE_TEST_SUITE_P(Callers, AsioIoctl, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) { return info.param ? "Wow64" : "Native"; });

} // namespace
