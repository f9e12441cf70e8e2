//
// The ASIO clients and settings through the driver's hooks: names, channels, sample types,
// latencies, buffer sizes, rates and format kinds on engines with chosen format lists; the notify
// events; the reset cycle; what is stored and read back at the next start.
//
#include "AsioTestDevice.h"

#include "asio/AsioIoctl.h"

#include <host/Registry.h>

namespace {

using host::io::UserProcess;

// A client of its own process with its file open on the ASIO interface.
struct Client {
    // Each Client runs in a process of its own, 32-bit when asked. Destroying the Client ends that
    // process, so the reset test can drop a client whose file is still open.
    Client(const std::u16string &link, bool is32Bit = false) : process("asiohost.exe", is32Bit)
    {
        // The struct never closes this handle itself. A test either closes it through the process
        // or leaves it open until the process ends.
        file = process.CreateFile(link, GENERIC_READ | GENERIC_WRITE);
    }
    // Sends raw input bytes and asks for out bytes back. The whole reply comes back, status
    // included, and callers decide what a failure means.
    AsioReply Call(ULONG code, const std::vector<uint8_t> &input, ULONG out)
    {
        return AsioCall(process, file, code, input, out);
    }
    // Sends a single ULONG as the input, for codes that take one value such as a rate, a latency
    // index, a sample type or a format kind.
    AsioReply Call(ULONG code, ULONG value, ULONG out) { return AsioCall(process, file, code, value, out); }
    // With out 0 this asks only for the size: the driver-name test gets STATUS_BUFFER_OVERFLOW
    // with the needed size in information.
    AsioReply Query(ULONG code, ULONG out) { return AsioCall(process, file, code, std::vector<uint8_t>(), out); }
    std::vector<ULONG> Words(ULONG code, ULONG out)
    {
        AsioReply reply = Query(code, out);
        std::vector<ULONG> words;
        // The word count comes from the bytes the driver reports, not from out. An information of
        // 16 gives 4 words, a trailing partial word is dropped, and a failed call reporting 0
        // gives an empty vector.
        for (size_t i = 0; i < reply.information / 4; i++) {
            words.push_back(WordAt(reply.output, i));
        }
        return words;
    }
    AsioReply ChannelInfo(LONG channel, bool input)
    {
        // The reply has the same size as the request, so out is sizeof(info). Every other field is
        // zeroed before the call.
        ASIOChannelInfo info{};
        info.channel = channel;
        info.isInput = input;
        std::vector<uint8_t> bytes(sizeof(info));
        memcpy(bytes.data(), &info, sizeof(info));
        return Call(IOCTL_ASIO_GET_CHANNEL_INFO, bytes, sizeof(info));
    }
    static std::string NameOf(const AsioReply &reply)
    {
        // The name is read as a NUL-terminated string at byte 20, past the five leading words. The
        // tests read the active flag at word 2 and the type at word 4.
        return std::string(reinterpret_cast<const char *>(reply.output.data()) + 20);
    }
    NTSTATUS SetNotify(HANDLE event)
    {
        // The handle is sent in the width of the calling process, 4 bytes from a 32-bit one and 8
        // from a 64-bit one. The host transcripts check that this is the only input whose width
        // differs.
        std::vector<uint8_t> bytes(process.Is32Bit() ? 4 : 8);
        memcpy(bytes.data(), &event, bytes.size());
        return Call(IOCTL_ASIO_SET_NOTIFY_EVENT, bytes, 0).status;
    }
    std::string DriverName(ULONG out)
    {
        AsioReply reply = Query(IOCTL_ASIO_GET_DRIVER_NAME, out);
        return reply.status == STATUS_SUCCESS ? std::string(reinterpret_cast<const char *>(reply.output.data()))
                                              : "";
    }

    UserProcess process;
    HANDLE file;
};

// Render engines come first, then capture, each marked for ASIO. Names follow engine position, so
// the second render engine's channels are StreamOut01_xx.
std::vector<AsioEngineSetup> StreamsOf(std::vector<std::vector<WAVEFORMATEXTENSIBLE>> render,
                                       std::vector<std::vector<WAVEFORMATEXTENSIBLE>> capture)
{
    std::vector<AsioEngineSetup> engines;
    for (auto &formats : render) {
        engines.push_back({false, ENGINE_INFO_FLAG_ASIO, formats});
    }
    for (auto &formats : capture) {
        engines.push_back({true, ENGINE_INFO_FLAG_ASIO, formats});
    }
    return engines;
}

std::u16string SettingsPath(usbaudio_sim::Session &session)
{
    // The device's driver key with a Settings subkey under it; StoredValue reads the persisted
    // ASIO values from here.
    return host::io::DriverKeyPath(session.Pdo()) + u"\\Settings";
}

bool StoredValue(usbaudio_sim::Session &session, const std::u16string &name, ULONG *value)
{
    host::registry::Value stored;
    // A missing value or one not exactly 4 bytes long counts as not stored, and *value is then
    // left untouched.
    if (!host::registry::GetValue(SettingsPath(session), name, &stored) || stored.data.size() != 4) {
        return false;
    }
    *value = WordAt(stored.data, 0);
    return true;
}

class AsioClients : public AsioTest {};

TEST_F(AsioClients, DriverNameFromTheProductStringOrTheFixedText)
{
    // sizeNeeded is the information reported for an out of 0, out is the size then asked for, and
    // name is the text expected in that reply. For example, "Tolvex1  " loses its trailing spaces
    // and needs 7 characters plus a NUL, so 8.
    struct Case {
        const char *what;
        usbsim::Fixture fixture;
        ULONG sizeNeeded;
        ULONG out;
        std::string name;
    } cases[] = {
        {"trailing spaces", WithProduct(u"Tolvex1  "), 8, 8, "Tolvex1"},
        {"no product string, 7 bytes", WithProduct(u""), 23, 7, "Tolvex"},
        {"descriptor of length 0", WithProductDescriptor({0, 3, 'A', 0}), 1, 1, ""},
        {"descriptor of length 1", WithProductDescriptor({1, 3, 'A', 0}), 1, 1, ""},
        {"bLength beyond what was sent", WithProductDescriptor({200, 3, 'A', 0, 'B', 0}), 3, 3, "AB"},
    };
    // Each case starts its own device and ends the session. The client lives in an inner scope so
    // its file closes before EndSession.
    for (Case &c : cases) {
        ASSERT_EQ(STATUS_SUCCESS, StartDevice(TwoRenderOneCapture(), c.fixture)) << c.what;
        {
            Client client(AsioLink());
            AsioReply query = client.Query(IOCTL_ASIO_GET_DRIVER_NAME, 0);
            EXPECT_EQ(STATUS_BUFFER_OVERFLOW, query.status) << c.what;
            EXPECT_EQ(c.sizeNeeded, query.information) << c.what;
            AsioReply read = client.Query(IOCTL_ASIO_GET_DRIVER_NAME, c.out);
            EXPECT_EQ(STATUS_SUCCESS, read.status) << c.what;
            // information equals out even when out is below sizeNeeded. An empty product string
            // needs 23 bytes, but with 7 the reply is cut to 6 characters and a terminator.
            EXPECT_EQ(c.out, read.information) << c.what;
            EXPECT_EQ(c.name, std::string(reinterpret_cast<const char *>(read.output.data()))) << c.what;
        }
        EndSession();
    }
}

TEST_F(AsioClients, ChannelsAndTheirNamesPerDirectionAndKind)
{
    // Render: 2 PCM channels (2 DSD), 6 PCM channels (2 DSD); capture: 2 PCM channels (1 DSD).
    auto engines = StreamsOf({{PcmFormat(2, 48000, 16), DsdFormat(2, 176400, 16)},
                              {PcmFormat(6, 48000, 16), PcmFormat(2, 48000, 16), DsdFormat(2, 176400, 16)}},
                             {{PcmFormat(2, 48000, 16), DsdFormat(1, 176400, 16)}});
    ASSERT_EQ(STATUS_SUCCESS, StartDevice(engines));
    Client client(AsioLink());
    // 3 streams, 8 outputs (2 + 6) and 2 inputs. Outputs 0–1 belong to the first render engine and
    // 2–7 to the second, so output 4 is StreamOut01_02.
    EXPECT_EQ((std::vector<ULONG>{3, 8, 2, 0}), client.Words(IOCTL_ASIO_GET_CHANNELS, 16));

    AsioReply fourth = client.ChannelInfo(4, false);
    ASSERT_EQ(STATUS_SUCCESS, fourth.status);
    EXPECT_EQ("StreamOut01_02 ch", Client::NameOf(fourth));
    EXPECT_EQ(0u, WordAt(fourth.output, 2));   // no owner: not active
    EXPECT_EQ(16u, WordAt(fourth.output, 4));  // the committed type
    EXPECT_EQ(STATUS_SUCCESS, client.ChannelInfo(1, true).status);
    // 8 is the first index past the 8 outputs, 108 lies far past them, and -1 is negative; each
    // must be refused.
    for (LONG beyond : {8, 2 + 6 + 100, -1}) {
        EXPECT_EQ(STATUS_INVALID_PARAMETER, client.ChannelInfo(beyond, false).status) << beyond;
    }
    // Capture has only inputs 0 and 1.
    EXPECT_EQ(STATUS_INVALID_PARAMETER, client.ChannelInfo(2, true).status);

    // A DSD client still gets the PCM totals; its channels are the DSD ones, of type 33.
    ASSERT_EQ(STATUS_SUCCESS, client.Call(IOCTL_ASIO_SET_FORMAT_KIND, 1, 0).status);
    // The DSD channels are 2 on each render stream and 1 on capture. Output 3 is then the second
    // DSD channel of the second stream, output 4 no longer exists, and only input 0 remains.
    EXPECT_EQ((std::vector<ULONG>{3, 8, 2, 0}), client.Words(IOCTL_ASIO_GET_CHANNELS, 16));
    AsioReply dsd = client.ChannelInfo(3, false);
    ASSERT_EQ(STATUS_SUCCESS, dsd.status);
    EXPECT_EQ("StreamOut01_01 ch", Client::NameOf(dsd));
    EXPECT_EQ(33u, WordAt(dsd.output, 4));
    EXPECT_EQ(STATUS_INVALID_PARAMETER, client.ChannelInfo(4, false).status);
    EXPECT_EQ(STATUS_SUCCESS, client.ChannelInfo(0, true).status);
    EXPECT_EQ(STATUS_INVALID_PARAMETER, client.ChannelInfo(1, true).status);
}

TEST_F(AsioClients, SampleTypesAreThoseEveryStreamGives)
{
    auto engines = StreamsOf({{PcmFormat(2, 48000, 16), PcmFormat(2, 48000, 24)}, {PcmFormat(2, 48000, 16)}}, {});
    ASSERT_EQ(STATUS_SUCCESS, StartDevice(engines));
    Client client(AsioLink());
    // The reply holds the current type, the count offered, then the offered types. Only 16 is
    // here, since the second stream lacks the 24-bit format the first one has.
    EXPECT_EQ((std::vector<ULONG>{16, 1, 16}), client.Words(IOCTL_ASIO_GET_SAMPLE_TYPES, 28));

    // A new type is reported at once; the channels keep the committed one until a reset.
    ASSERT_EQ(STATUS_SUCCESS, client.Call(IOCTL_ASIO_SET_SAMPLE_TYPE, 18, 0).status);
    // Type 18 is offered by neither stream, yet it is reported as current at once.
    EXPECT_EQ((std::vector<ULONG>{18, 1, 16}), client.Words(IOCTL_ASIO_GET_SAMPLE_TYPES, 28));
    EXPECT_EQ(16u, WordAt(client.ChannelInfo(0, false).output, 4));
}

TEST_F(AsioClients, CollectedTypesFollowContainerAndValidBits)
{
    // A 24-bit container maps to 17. In a 32-bit container the valid bits decide: 16 gives 24, 24
    // gives 27 and 32 gives 18. 8-bit PCM gives no type at all.
    struct Case {
        WAVEFORMATEXTENSIBLE format;
        std::vector<ULONG> types;
    } cases[] = {
        {PcmFormat(2, 48000, 16), {16}},
        {PcmFormat(2, 48000, 24), {17}},
        {PcmFormat(2, 48000, 32, 16), {24}},
        {PcmFormat(2, 48000, 32, 24), {27}},
        {PcmFormat(2, 48000, 32, 32), {18}},
        {PcmFormat(2, 48000, 8), {}},
    };
    for (Case &c : cases) {
        ASSERT_EQ(STATUS_SUCCESS, StartDevice(StreamsOf({{c.format}}, {})));
        {
            Client client(AsioLink());
            std::vector<ULONG> words = client.Words(IOCTL_ASIO_GET_SAMPLE_TYPES, 28);
            // The two leading words are present even when no type is offered.
            ASSERT_GE(words.size(), 2u);
            EXPECT_EQ(c.types, std::vector<ULONG>(words.begin() + 2, words.end())) << c.format.Format.wBitsPerSample;
        }
        EndSession();
    }
}

TEST_F(AsioClients, LatenciesAndBufferSizesForPcmAndDsd)
{
    ASSERT_EQ(STATUS_SUCCESS, StartDevice(TwoRenderOneCapture()));
    Client client(AsioLink());
    ASSERT_EQ(STATUS_SUCCESS, client.Call(IOCTL_ASIO_SET_SAMPLE_RATE, 44100, 0).status);
    AsioReply set = client.Call(IOCTL_ASIO_SET_LATENCY, 4, 8);
    // At 44100 Hz the sizes are 44 frames per table millisecond. Index 4 is 20 ms, so the first
    // latency is 20 × 44 = 880 and the second is twice that.
    EXPECT_EQ((std::vector<ULONG>{880, 1760}), (std::vector<ULONG>{WordAt(set.output, 0), WordAt(set.output, 1)}));
    EXPECT_EQ((std::vector<ULONG>{880, 1760}), client.Words(IOCTL_ASIO_GET_LATENCIES, 8));
    // Min, max, preferred and granularity: 176 = 4 × 44 and 2200 = 50 × 44 come from the table's
    // two ends, and 880 from the chosen entry.
    EXPECT_EQ((std::vector<ULONG>{176, 2200, 880, 1}), client.Words(IOCTL_ASIO_GET_BUFFER_SIZE, 16));
    // The current index, the entry count 8, then the eight entries in ms.
    EXPECT_EQ((std::vector<ULONG>{4, 8, 4, 6, 8, 10, 20, 30, 40, 50}),
              client.Words(IOCTL_ASIO_GET_LATENCY_TABLE, 40));

    // 2822400 is a DSD rate: refused to a PCM client, stored for a DSD one.
    EXPECT_EQ(STATUS_INVALID_PARAMETER, client.Call(IOCTL_ASIO_SET_SAMPLE_RATE, 2822400, 0).status);
    // The refused rate leaves the stored rate at 44100.
    EXPECT_EQ((std::vector<ULONG>{44100}), client.Words(IOCTL_ASIO_GET_SAMPLE_RATE, 4));
    ASSERT_EQ(STATUS_SUCCESS, client.Call(IOCTL_ASIO_SET_FORMAT_KIND, 1, 0).status);
    // Once the kind is DSD, a PCM rate is refused with the same status a DSD rate got under PCM.
    EXPECT_EQ(STATUS_INVALID_PARAMETER, client.Call(IOCTL_ASIO_SET_SAMPLE_RATE, 48000, 0).status);
    EXPECT_EQ(STATUS_SUCCESS, client.Call(IOCTL_ASIO_SET_SAMPLE_RATE, 2822400, 0).status);
    ULONG stored = 0;
    EXPECT_TRUE(StoredValue(*m_session, u"ASIOMLSampleRate", &stored));
    EXPECT_EQ(2822400u, stored);
    // A DSD rate that no engine offers fails with STATUS_UNSUCCESSFUL, not
    // STATUS_INVALID_PARAMETER.
    EXPECT_EQ(STATUS_UNSUCCESSFUL, client.Call(IOCTL_ASIO_SET_SAMPLE_RATE, 11289600, 0).status);

    // DSD 128 at latency index 0: the preferred size takes the second entry.
    ASSERT_EQ(STATUS_SUCCESS, client.Call(IOCTL_ASIO_SET_SAMPLE_RATE, 5644800, 0).status);
    AsioReply dsd = client.Call(IOCTL_ASIO_SET_LATENCY, 0, 8);
    // At 5644800 a table millisecond is 44 × 128 = 5632 frames, so index 0 (4 ms) gives 4 × 128 ×
    // 44.
    EXPECT_EQ(4u * 128 * 44, WordAt(dsd.output, 0));
    // The minimum and preferred sizes take 6 ms, the second entry, and the maximum takes 50 ms.
    // Granularity becomes 128.
    EXPECT_EQ((std::vector<ULONG>{6 * 5632, 50 * 5632, 6 * 5632, 128}), client.Words(IOCTL_ASIO_GET_BUFFER_SIZE, 16));
}

TEST_F(AsioClients, DsdRateTestNeverDividesByZero)
{
    // One channel of 8-bit DSD, and a DSD format that names no bits: neither carries any rate.
    auto engines = StreamsOf({{DsdFormat(1, 352800, 8), DsdFormat(2, 0, 0)}}, {});
    ASSERT_EQ(STATUS_SUCCESS, StartDevice(engines));
    Client client(AsioLink());
    ASSERT_EQ(STATUS_SUCCESS, client.Call(IOCTL_ASIO_SET_FORMAT_KIND, 1, 0).status);
    // Neither the offered rate nor 0 may be accepted, whatever the zero-bit format would give in a
    // division.
    for (ULONG rate : {2822400u, 0u}) {
        EXPECT_EQ(STATUS_UNSUCCESSFUL, client.Call(IOCTL_ASIO_CAN_SAMPLE_RATE, rate, 0).status) << rate;
    }
}

TEST_F(AsioClients, NotifyEventsMustBeTheCallersOwnAndSettable)
{
    ASSERT_EQ(STATUS_SUCCESS, StartDevice(TwoRenderOneCapture()));
    Client client(AsioLink());
    UserProcess other("other.exe", false);
    // Eight events move the other process's next handle value on. The value passed below is then
    // expected to name nothing in the client's process, and INVALID_HANDLE checks that.
    for (int i = 0; i < 8; i++) {
        other.CreateEvent(false, false);
    }
    struct Case {
        const char *what;
        HANDLE handle;
        NTSTATUS status;
    } cases[] = {
        {"a file handle", client.file, STATUS_OBJECT_TYPE_MISMATCH},
        {"another process's event", other.CreateEvent(false, false), STATUS_INVALID_HANDLE},
        {"an event it may only wait on", client.process.CreateEvent(false, false, SYNCHRONIZE), STATUS_ACCESS_DENIED},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.status, client.SetNotify(c.handle)) << c.what;
    }

    // One event at a time: the second is refused and the first stays.
    HANDLE first = client.process.CreateEvent(false, false);
    // Both events are the client's own and may be set, so only the order of the calls decides
    // which one is taken.
    HANDLE second = client.process.CreateEvent(false, false);
    EXPECT_EQ(STATUS_SUCCESS, client.SetNotify(first));
    EXPECT_EQ(STATUS_INVALID_PARAMETER, client.SetNotify(second));
    // Its status is not checked. What matters is the notification it sends to the event already
    // taken.
    client.Call(IOCTL_ASIO_SET_LATENCY, 3, 0);
    // A wait of 0 only tests the state: the first event was set and the refused second one was
    // not.
    EXPECT_EQ(STATUS_WAIT_0, client.process.WaitForSingleObject(first, 0));
    EXPECT_EQ(STATUS_TIMEOUT, client.process.WaitForSingleObject(second, 0));
}

TEST_F(AsioClients, ResetCycleCommitsTheNewTypeWhenTheClientsHaveClosed)
{
    ASSERT_EQ(STATUS_SUCCESS, StartDevice(TwoRenderOneCapture()));
    // The two clients differ in width, so the notification reaches both a 64-bit and a 32-bit
    // event handle.
    auto a = std::make_unique<Client>(AsioLink(), false);
    auto b = std::make_unique<Client>(AsioLink(), true);
    HANDLE eventA = a->process.CreateEvent(false, false);
    HANDLE eventB = b->process.CreateEvent(false, false);
    ASSERT_EQ(STATUS_SUCCESS, a->SetNotify(eventA));
    ASSERT_EQ(STATUS_SUCCESS, b->SetNotify(eventB));

    ASSERT_EQ(STATUS_SUCCESS, a->Call(IOCTL_ASIO_SET_SAMPLE_TYPE, 17, 0).status);
    // One client's type change signals every registered event, its own included.
    EXPECT_EQ(STATUS_WAIT_0, a->process.WaitForSingleObject(eventA, 0));
    EXPECT_EQ(STATUS_WAIT_0, b->process.WaitForSingleObject(eventB, 0));
    ULONG stored = 0;
    // While clients are open, either nothing is stored or the old value remains.
    EXPECT_FALSE(StoredValue(*m_session, u"ASIOMLDataBitDepth", &stored) && stored == 17);

    // Both close (b's process exits with its file open); the type is stored and committed.
    a->process.CloseHandle(a->file);
    // b's process exits with its file open. Only after this last close is 17 written and
    // committed.
    b.reset();
    EXPECT_TRUE(StoredValue(*m_session, u"ASIOMLDataBitDepth", &stored));
    EXPECT_EQ(17u, stored);
    Client reopened(AsioLink());
    // A fresh client sees the committed type on its channels.
    EXPECT_EQ(17u, WordAt(reopened.ChannelInfo(0, false).output, 4));
}

TEST_F(AsioClients, ASettingIsWrittenAgainOnlyWhenItsValueChanges)
{
    ASSERT_EQ(STATUS_SUCCESS, StartDevice(TwoRenderOneCapture()));
    // Counts the recorded registry writes that carry the given value name.
    auto writes = [](const std::u16string &name) {
        size_t count = 0;
        for (const host::registry::Write &write : host::registry::Writes()) {
            count += write.name == name;
        }
        return count;
    };
    // Only writes made after this point are counted.
    host::registry::ClearWrites();
    { Client first(AsioLink()); }  // the first close since the start stores the type
    { Client again(AsioLink()); }
    // The second close found the type unchanged, so it added no write.
    EXPECT_EQ(1u, writes(u"ASIOMLDataBitDepth"));
    {
        Client client(AsioLink());
        ASSERT_EQ(STATUS_SUCCESS, client.Call(IOCTL_ASIO_SET_LATENCY, 2, 0).status);
        ASSERT_EQ(STATUS_SUCCESS, client.Call(IOCTL_ASIO_SET_LATENCY, 2, 0).status);
        // Repeating the same index does not write again, while index 3 below does.
        EXPECT_EQ(1u, writes(u"ASIOMLDataLatency"));
        ASSERT_EQ(STATUS_SUCCESS, client.Call(IOCTL_ASIO_SET_LATENCY, 3, 0).status);
        EXPECT_EQ(2u, writes(u"ASIOMLDataLatency"));
        // The new type is only written when this client closes, giving the second write.
        ASSERT_EQ(STATUS_SUCCESS, client.Call(IOCTL_ASIO_SET_SAMPLE_TYPE, 17, 0).status);
    }
    EXPECT_EQ(2u, writes(u"ASIOMLDataBitDepth"));
    { Client after(AsioLink()); }
    // Closing again with the type unchanged adds nothing.
    EXPECT_EQ(2u, writes(u"ASIOMLDataBitDepth"));
    ULONG stored = 0;
    EXPECT_TRUE(StoredValue(*m_session, u"ASIOMLDataBitDepth", &stored));
    EXPECT_EQ(17u, stored);
    EXPECT_TRUE(StoredValue(*m_session, u"ASIOMLDataLatency", &stored));
    EXPECT_EQ(3u, stored);
}

TEST_F(AsioClients, LatencyAndRateAreStoredAndReadBackAtTheNextStart)
{
    ASSERT_EQ(STATUS_SUCCESS, StartDevice(TwoRenderOneCapture()));
    {
        Client client(AsioLink());
        ASSERT_EQ(STATUS_SUCCESS, client.Call(IOCTL_ASIO_SET_LATENCY, 2, 0).status);
        ASSERT_EQ(STATUS_SUCCESS, client.Call(IOCTL_ASIO_SET_SAMPLE_RATE, 44100, 0).status);
    }
    ASSERT_EQ(STATUS_SUCCESS, RestartDevice());
    {
        Client client(AsioLink());
        // Word 0 of the table reply is the current index, read back from the stored value.
        EXPECT_EQ(2u, client.Words(IOCTL_ASIO_GET_LATENCY_TABLE, 40).at(0));
        EXPECT_EQ((std::vector<ULONG>{44100}), client.Words(IOCTL_ASIO_GET_SAMPLE_RATE, 4));
    }

    // An index the table has no entry for falls back to the default.
    host::registry::SetValue(SettingsPath(*m_session), u"ASIOMLDataLatency", REG_BINARY, UlongBytes(9));
    // 9 is past the table's indices 0–7, so the restart falls back to index 4.
    ASSERT_EQ(STATUS_SUCCESS, RestartDevice());
    Client client(AsioLink());
    EXPECT_EQ(4u, client.Words(IOCTL_ASIO_GET_LATENCY_TABLE, 40).at(0));
}

TEST_F(AsioClients, EnginesNotOfferedToAsioAreSkipped)
{
    auto engines = StreamsOf({{PcmFormat(2, 48000, 16)}}, {});
    // An engine without the ASIO flag is put first; neither its 8 channels nor its 96000 rate may
    // appear.
    engines.insert(engines.begin(), {false, 0, {PcmFormat(8, 96000, 32)}});
    ASSERT_EQ(STATUS_SUCCESS, StartDevice(engines));
    Client client(AsioLink());
    EXPECT_EQ((std::vector<ULONG>{1, 2, 0, 0}), client.Words(IOCTL_ASIO_GET_CHANNELS, 16));
    EXPECT_EQ(STATUS_UNSUCCESSFUL, client.Call(IOCTL_ASIO_CAN_SAMPLE_RATE, 96000, 0).status);
    // The skipped engine still holds position 00, so the first offered channel is named
    // StreamOut01_00.
    EXPECT_EQ("StreamOut01_00 ch", Client::NameOf(client.ChannelInfo(0, false)));
}

} // namespace
