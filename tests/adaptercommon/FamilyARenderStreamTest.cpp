//
// The family-A render stream on the simulated family-A chip, built on the started function the
// way the family-A parser builds it: the formats it offers after each naming of its engine, the
// chip register writes of its allocations, and the chip's register 0 when an output-mode switch
// races an allocation.
//
#include "FamilyAUnitFixture.h"

#include "model/IBoolControl.h"
#include "model/IControlMode.h"
#include "model/ILevelControl.h"
#include "model/SoftwareMuteControl.h"
#include "usb/units/ChannelSwapProcessor.h"
#include "usb/units/FamilyASoftwareNodes.h"
#include "usb/units/HeadsetStateProcessor.h"

#include "model/EntityKind.h"
#include "model/TerminalCategory.h"
#include "usb/stream/FamilyARenderStream.h"

#include "driver/AdapterExtension.h"
#include "model/IOutputType.h"
#include "usb/device/UsbAudioDevice.h"
#include "sim/ksclient/KsClient.h"
#include "support/ScriptedEntity.h"

#include <host/Debug.h>
#include <host/Io.h>
#include <host/Threads.h>
#include <host/UsbHost.h>

#include <ksmedia.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>

namespace fx = usbsim::fixtures;

namespace {

constexpr ULONG kRenderInterface = 1;
constexpr ULONG kStreamTag = POOL_TAG('T', 'F', 'A', 'S');

// The stream's format nodes, as the tests read them.
struct FamilyAStream : public CFamilyARenderStream {
    using CFamilyARenderStream::CFamilyARenderStream;

    std::vector<std::pair<WAVEFORMATEXTENSIBLE, ULONG>> Nodes()
    {
        std::vector<std::pair<WAVEFORMATEXTENSIBLE, ULONG>> nodes;
        for (PLIST_ENTRY entry = m_FormatNodes.Flink; entry != &m_FormatNodes; entry = entry->Flink) {
            PStreamFormatNode node = CONTAINING_RECORD(entry, StreamFormatNode, Links);
            WAVEFORMATEXTENSIBLE format;
            RtlCopyMemory(&format, &node->Format, sizeof(format));
            nodes.push_back({format, node->AlternateSetting});
        }
        return nodes;
    }
};

// An output terminal whose category the test sets.
class KindTerminal : public ScriptedEntity {
public:
    KindTerminal() : ScriptedEntity(3, EntityKindOutputTerminal, {}, EntityScript{ULONG(TerminalCategorySpeaker), std::nullopt}) {}
    STDMETHODIMP_(NTSTATUS) GetCategory(PULONG Category) override
    {
        *Category = category;
        return STATUS_SUCCESS;
    }
    ULONG category = TerminalCategorySpeaker;
};

WAVEFORMATEXTENSIBLE Stereo16(DWORD rate, WORD channels = 2)
{
    WAVEFORMATEXTENSIBLE f{};
    f.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    f.Format.nChannels = channels;
    f.Format.nSamplesPerSec = rate;
    f.Format.nBlockAlign = WORD(channels * 2);
    f.Format.nAvgBytesPerSec = rate * f.Format.nBlockAlign;
    f.Format.wBitsPerSample = 16;
    f.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
    f.Samples.wValidBitsPerSample = 16;
    f.dwChannelMask = channels == 2 ? (SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT) : 0x63F;
    f.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    return f;
}

// The AC-3 record the engine offers at a rate.
WAVEFORMATEXTENSIBLE Ac3(DWORD rate)
{
    WAVEFORMATEXTENSIBLE f = Stereo16(rate);
    f.Format.cbSize = 0;
    f.dwChannelMask = 0;
    f.SubFormat = KSDATAFORMAT_SUBTYPE_IEC61937_DOLBY_DIGITAL;
    return f;
}

// "PCM 2x48000" or "AC3 2x96000" (and the alternate setting of a node).
std::string Describe(const WAVEFORMATEXTENSIBLE &f, int alternate = -1)
{
    USHORT tag = StreamFormatTag(&f);
    char text[64];
    snprintf(text, sizeof(text), "%s %ux%u", tag == WAVE_FORMAT_PCM ? "PCM" : tag == 0x0092 ? "AC3" : "?",
             unsigned(f.Format.nChannels), unsigned(f.Format.nSamplesPerSec));
    std::string s = text;
    if (alternate >= 0) {
        s += " alt " + std::to_string(alternate);
    }
    return s;
}

using Texts = std::vector<std::string>;

// The descriptor's formats of the render interface (alternate setting 5 at 48 kHz, as the raw
// fixture declares it), and 32 kHz on alternate setting 2 for a rate the chip has no code for.
const std::vector<std::pair<WAVEFORMATEXTENSIBLE, ULONG>> kDescriptorFormats = {
    {Stereo16(44100, 8), 1}, {Stereo16(48000, 8), 1}, {Stereo16(44100), 2},
    {Stereo16(48000), 2},    {Stereo16(32000), 2},    {Stereo16(48000), 5},
};

// A client of the stream that counts its fills and writes what its source gives (zeros when
// it has none).
struct Client {
    PCyclicClientRecord record = nullptr;
    ULONG frame = 0;    // the attach's current frame
    ULONG fills = 0;
    uint64_t filled = 0;
    std::function<uint8_t(uint64_t)> source;   // the byte at an offset of the client's stream
    static VOID Callback(PVOID context, PVOID argument1, PVOID)
    {
        auto *message = static_cast<PCyclicControlMessage>(argument1);
        auto *client = static_cast<Client *>(context);
        if (message->Owner == client->record && message->Code == CYCLIC_NOTIFY_RENDER_FILL) {
            client->fills++;
            auto *buffer = static_cast<uint8_t *>(message->Data.Buffer.Buffer);
            for (ULONG i = 0; client->source && i < message->Data.Buffer.Length; i++) {
                buffer[i] = client->source(client->filled + i);
            }
            client->filled += message->Data.Buffer.Length;
        }
    }
};

class FamilyARenderStreamTest : public FamilyAUnitTest {
protected:
    void TearDown() override
    {
        for (auto &[stream, clients] : m_clients) {
            for (Client *client : clients) {
                PVOID handle = client->record->Registration;
                stream->StopClient(handle, nullptr);
                stream->DetachClient(handle);
                EXPECT_EQ(stream->UnregisterClient(handle), STATUS_SUCCESS);
            }
        }
        for (FamilyAStream *stream : m_streams) {
            stream->Release();
        }
        m_streams.clear();
        m_clients.clear();
        m_clientStore.clear();
        for (const std::function<void()> &release : m_releases) {
            release();
        }
        FamilyAUnitTest::TearDown();
    }

    // An object the test releases at its end, after the streams.
    template <class T> T *Keep(T *object)
    {
        object->AddRef();
        m_releases.push_back([object] { object->Release(); });
        return object;
    }

    // The stream as the parser builds it on the started chip's function, its engine's terminal
    // of the given category.
    FamilyAStream *MakeStream(ULONG category = TerminalCategorySpeaker)
    {
        auto *stream = new (NonPagedPoolNx, kStreamTag) FamilyAStream(nullptr, kRenderInterface, 1);
        EXPECT_NE(stream, nullptr);
        stream->AddRef();
        m_streams.push_back(stream);
        EXPECT_EQ(stream->InitializeStream(0, PUNKNOWN(static_cast<IAudioFunction *>(&FamilyA())), &FamilyA()),
                  STATUS_SUCCESS);
        for (const auto &[format, alternate] : kDescriptorFormats) {
            EXPECT_EQ(stream->AddStreamFormat(&format, alternate), STATUS_SUCCESS);
        }
        EXPECT_EQ(stream->AllocateBuffers(), STATUS_SUCCESS);
        m_terminal.category = category;
        EXPECT_EQ(stream->AddTerminal(&m_terminal), STATUS_SUCCESS);
        return stream;
    }

    NTSTATUS Name(FamilyAStream *stream, ULONG category, PCWSTR name = u"SPDIFOut00")
    {
        m_terminal.category = category;
        return static_cast<IStreamEngine *>(stream)->SetName(name);
    }

    template <class S> static Texts Offered(S *stream)
    {
        Texts texts;
        ULONG count = stream->GetFormatCount();
        for (ULONG i = 0; i < count; i++) {
            WAVEFORMATEXTENSIBLE f;
            EXPECT_EQ(stream->GetFormat(i, &f), STATUS_SUCCESS);
            texts.push_back(Describe(f));
        }
        return texts;
    }

    static Texts NodeTexts(FamilyAStream *stream)
    {
        Texts texts;
        for (const auto &[format, alternate] : stream->Nodes()) {
            texts.push_back(Describe(format, int(alternate)));
        }
        return texts;
    }

    // Registers and attaches a client of the format; the attach's status.
    NTSTATUS Attach(FamilyAStream *stream, Client &client, const WAVEFORMATEXTENSIBLE &format,
                    ULONG priority = 3)
    {
        NTSTATUS status = stream->RegisterClient(priority, &format, 10, 3, Client::Callback, &client, &client.record);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        m_clients[stream].push_back(&client);
        ULONG ms = 0;
        return stream->AttachClient(client.record->Registration, &ms, &client.frame);
    }

    // Register 0's writes since `from`, as {value & mask} per write, and the alternate settings
    // selected on the render interface.
    std::vector<uint16_t> Register0Writes(size_t from)
    {
        std::vector<uint16_t> values;
        const auto &writes = Chip().RegisterWrites();
        for (size_t i = from; i < writes.size(); i++) {
            if (writes[i].reg == 0) {
                values.push_back(writes[i].value);
            }
        }
        return values;
    }
    std::vector<unsigned> Selections()
    {
        std::vector<unsigned> alternates;
        for (const usbsim::RequestRecord &r : Chip().Log()) {
            if (r.setup.bmRequestType == 0x01 && r.setup.bRequest == USB_REQUEST_SET_INTERFACE &&
                r.setup.wIndex == kRenderInterface && r.setup.wValue != 0) {
                alternates.push_back(r.setup.wValue);
            }
        }
        return alternates;
    }

    // The status lines of the recoveries in the debug output since it was cleared.
    static std::vector<std::string> RecoveryStatusLines()
    {
        std::vector<std::string> lines;
        for (const std::string &line : host::debug::Output()) {
            if (line.rfind("Error_ErrorOccur ntStatus", 0) == 0) {
                lines.push_back(line);
            }
        }
        return lines;
    }

    // A client the fixture keeps until the end of the test.
    Client &NewClient()
    {
        m_clientStore.emplace_back();
        return m_clientStore.back();
    }

    KindTerminal m_terminal;
    std::deque<Client> m_clientStore;
    std::vector<FamilyAStream *> m_streams;
    std::map<FamilyAStream *, std::vector<Client *>> m_clients;
    std::vector<std::function<void()>> m_releases;
};

//
// Naming: the offered formats and the format nodes follow the engine's kind.
//
const Texts kDescriptorOffered = {"PCM 8x44100", "PCM 8x48000", "PCM 2x44100", "PCM 2x48000", "PCM 2x32000",
                                  "PCM 2x48000"};
const Texts kDescriptorNodes = {"PCM 8x44100 alt 1", "PCM 8x48000 alt 1", "PCM 2x44100 alt 2",
                                "PCM 2x48000 alt 2", "PCM 2x32000 alt 2", "PCM 2x48000 alt 5"};
const Texts kStereoOffered = {"PCM 2x44100", "PCM 2x48000", "PCM 2x32000", "PCM 2x48000"};
const Texts kSpdifOffered = {"PCM 2x44100", "PCM 2x48000", "PCM 2x32000", "PCM 2x48000",
                             "AC3 2x44100", "AC3 2x48000", "AC3 2x96000", "PCM 2x96000"};

Texts Plus(Texts texts, const Texts &more)
{
    texts.insert(texts.end(), more.begin(), more.end());
    return texts;
}

TEST_F(FamilyARenderStreamTest, NamingEditsTheOfferedFormatsByTheEnginesKind)
{
    ASSERT_EQ(StartChip(fx::FamilyA(0x0700, 0x00)), STATUS_SUCCESS);
    struct Row {
        const char *name;
        ULONG category;
        Texts offered;
        Texts nodes;
    };
    const Row rows[] = {
        {"speaker", TerminalCategorySpeaker, kDescriptorOffered, kDescriptorNodes},
        {"headphones", TerminalCategoryHeadphones, Plus(kStereoOffered, {"PCM 2x96000"}),
         Plus(kDescriptorNodes, {"PCM 2x96000 alt 5"})},
        {"S/PDIF", TerminalCategorySpdif, kSpdifOffered,
         Plus(kDescriptorNodes, {"AC3 2x44100 alt 2", "AC3 2x48000 alt 2", "AC3 2x96000 alt 5", "PCM 2x96000 alt 5"})},
        {"line", TerminalCategoryLine, kDescriptorOffered, kDescriptorNodes},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        FamilyAStream *stream = MakeStream();
        ASSERT_EQ(Name(stream, row.category), STATUS_SUCCESS);
        EXPECT_EQ(Offered(stream), row.offered);
        EXPECT_EQ(NodeTexts(stream), row.nodes);
    }

    // Speaker after S/PDIF takes the additions away again, and S/PDIF brings them back.
    FamilyAStream *stream = MakeStream();
    ASSERT_EQ(Name(stream, TerminalCategorySpdif), STATUS_SUCCESS);
    ASSERT_EQ(Name(stream, TerminalCategorySpeaker), STATUS_SUCCESS);
    EXPECT_EQ(Offered(stream), kDescriptorOffered);
    // The 96 kHz PCM node stays for a client whose resources were built on it.
    EXPECT_EQ(NodeTexts(stream), Plus(kDescriptorNodes, {"PCM 2x96000 alt 5"}));
    ASSERT_EQ(Name(stream, TerminalCategorySpdif), STATUS_SUCCESS);
    EXPECT_EQ(Offered(stream), kSpdifOffered);

    // Headphones twice: one 96 kHz format offered, one node more per naming.
    stream = MakeStream();
    ASSERT_EQ(Name(stream, TerminalCategoryHeadphones), STATUS_SUCCESS);
    ASSERT_EQ(Name(stream, TerminalCategoryHeadphones), STATUS_SUCCESS);
    EXPECT_EQ(Offered(stream), Plus(kStereoOffered, {"PCM 2x96000"}));
    EXPECT_EQ(NodeTexts(stream), Plus(kDescriptorNodes, {"PCM 2x96000 alt 5", "PCM 2x96000 alt 5"}));

    // A name the engine refuses edits nothing.
    stream = MakeStream();
    ASSERT_EQ(Name(stream, TerminalCategorySpdif), STATUS_SUCCESS);
    const std::u16string tooLong(STREAM_ENGINE_MAX_NAME_CHARS + 1, u'x');
    EXPECT_FALSE(NT_SUCCESS(Name(stream, TerminalCategorySpeaker, tooLong.c_str())));
    m_terminal.category = TerminalCategorySpdif;
    EXPECT_EQ(Offered(stream), kSpdifOffered);
}

//
// Allocation: register 0 learns the rate and whether the data is PCM, right after the
// selection; only the masked bits change.
//
TEST_F(FamilyARenderStreamTest, AllocationTellsTheChipTheRateAndWhetherTheDataIsPcm)
{
    ASSERT_EQ(StartChip(fx::FamilyA(0x0700, 0x00)), STATUS_SUCCESS);
    struct Row {
        const char *name;
        WAVEFORMATEXTENSIBLE format;
        std::vector<std::pair<uint16_t, uint16_t>> writes;   // {value, mask}
        unsigned alternate;
    };
    const Row rows[] = {
        {"AC-3 48 kHz", Ac3(48000), {{0x2000, 0x7000}, {2, 0x0002}}, 2},
        {"AC-3 44.1 kHz", Ac3(44100), {{0x0000, 0x7000}, {2, 0x0002}}, 2},
        {"AC-3 96 kHz", Ac3(96000), {{0x6000, 0x7000}, {2, 0x0002}}, 5},
        {"PCM 44.1 kHz", Stereo16(44100), {{0x0000, 0x7000}, {0, 0x0002}}, 2},
        {"PCM 96 kHz", Stereo16(96000), {{0x6000, 0x7000}, {0, 0x0002}}, 5},
        {"PCM 32 kHz", Stereo16(32000), {{0, 0x0002}}, 2},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        FamilyAStream *stream = MakeStream();
        ASSERT_EQ(Name(stream, TerminalCategorySpdif), STATUS_SUCCESS);
        // Bits outside the stream's fields that another writer set stay.
        ASSERT_EQ(FamilyA().WriteChipRegister(0, 0x8000 | (row.format.Format.nSamplesPerSec == 32000 ? 0x4000 : 0x1000) | 0x0002,
                                              0xF002),
                  STATUS_SUCCESS);
        uint16_t value = Chip().Register(0);
        const size_t from = Chip().RegisterWrites().size();
        Chip().ClearLog();
        Client &client = NewClient();
        ASSERT_EQ(Attach(stream, client, row.format), STATUS_SUCCESS);

        std::vector<uint16_t> expected;
        for (const auto &[bits, mask] : row.writes) {
            value = uint16_t((value & ~mask) | bits);
            expected.push_back(value);
        }
        EXPECT_EQ(Register0Writes(from), expected);
        EXPECT_EQ(Selections(), std::vector<unsigned>{row.alternate});
        // The writes come after the selection.
        const std::vector<usbsim::RequestRecord> log = Chip().Log();
        auto select = std::find_if(log.begin(), log.end(), [](const usbsim::RequestRecord &r) {
            return r.setup.bRequest == USB_REQUEST_SET_INTERFACE && r.setup.bmRequestType == 0x01;
        });
        auto report = std::find_if(log.begin(), log.end(), [](const usbsim::RequestRecord &r) {
            return r.setup.bmRequestType == 0x21 && r.setup.bRequest == 0x09;
        });
        EXPECT_LT(select - log.begin(), report - log.begin());
        EXPECT_EQ(Chip().Register(0), value);
    }
}

// A client of higher priority that takes the resources over reprograms both fields.
TEST_F(FamilyARenderStreamTest, OwnerSwitchFromPcmToAc3ReprogramsBothFields)
{
    ASSERT_EQ(StartChip(fx::FamilyA(0x0700, 0x00)), STATUS_SUCCESS);
    FamilyAStream *stream = MakeStream();
    ASSERT_EQ(Name(stream, TerminalCategorySpdif), STATUS_SUCCESS);
    Client &pcm = NewClient(), &ac3 = NewClient();
    ASSERT_EQ(Attach(stream, pcm, Stereo16(44100)), STATUS_SUCCESS);
    EXPECT_EQ(Chip().Register(0) & 0x7002, 0x0000);
    ASSERT_EQ(Attach(stream, ac3, Ac3(48000), 5), STATUS_SUCCESS);
    EXPECT_EQ(Chip().Register(0) & 0x7002, 0x2002);
}

// A chip that stalls the register write still gets its stream.
TEST_F(FamilyARenderStreamTest, AStalledRegisterWriteLeavesTheAllocationAndTheStream)
{
    ASSERT_EQ(StartChip(fx::FamilyA(0x0700, 0x00)), STATUS_SUCCESS);
    FamilyAStream *stream = MakeStream();
    ASSERT_EQ(Name(stream, TerminalCategorySpdif), STATUS_SUCCESS);
    Chip().AddControlFault(kSetReport, usbsim::ControlFault::Stalled(), 2);
    Client &client = NewClient();
    ASSERT_EQ(Attach(stream, client, Ac3(48000)), STATUS_SUCCESS);
    ULONG ms = 0;
    ASSERT_EQ(stream->StartClient(client.record->Registration, client.frame + 2, &ms, nullptr), STATUS_SUCCESS);
    host::clock::RunFor(host::Milliseconds(50));
    EXPECT_GE(client.fills, 3u);
    EXPECT_EQ(Chip().Register(0) & 0x0002, FamilyAState::Cached(FamilyA(), 0).Value & 0x0002);
}

//
// An output-mode switch to S/PDIF (bit 15 of register 0, from the output-type request's thread)
// races an AC-3 allocation on a client's thread. The chip holds the first thread's SET_REPORT
// until the second thread has begun its own write, in both orders: register 0 ends with bit 15,
// the AC-3 rate code and the non-PCM bit together.
//
class FamilyAOutputModeRaceTest : public FamilyARenderStreamTest, public ::testing::WithParamInterface<bool> {};

TEST_P(FamilyAOutputModeRaceTest, RegisterZeroKeepsEveryField)
{
    const bool allocationFirst = GetParam();
    {
        ASSERT_EQ(StartChip(fx::FamilyA(0x0700, 0x00)), STATUS_SUCCESS);
        FamilyAStream *stream = MakeStream();
        ASSERT_EQ(Name(stream, TerminalCategorySpdif), STATUS_SUCCESS);
        ASSERT_EQ(FamilyA().WriteChipRegister(0, 0x0000, 0x8000), STATUS_SUCCESS);
        CUac1FamilyAFunction *function = &FamilyA();
        Client &client = NewClient();

        NTSTATUS allocated = STATUS_PENDING, switched = STATUS_PENDING;
        auto allocate = [&] { allocated = Attach(stream, client, Ac3(48000)); };
        auto toSpdif = [&] { switched = function->WriteChipRegister(0, 0x8000, 0x8000); };
        PKTHREAD second = nullptr;
        // Once the chip has the first writer's request, the bus holds it for 20 frames, while
        // the second thread starts, its own requests go through at once, and it runs until it
        // waits for the register (the clock moves only when every thread waits).
        auto &policy = m_session->Port().Controller().Policy();
        Chip().OnRequest(kSetReport, [&] {
            policy.controlDelayFrames = 20;
            Chip().OnRequest(usbsim::ControlMatch{}, [&] { policy.controlDelayFrames = 0; }, -1);
            second = host::threads::Create("second writer", allocationFirst ? std::function<void()>(toSpdif)
                                                                           : std::function<void()>(allocate));
        });
        PKTHREAD first = host::threads::Create("first writer", allocationFirst ? std::function<void()>(allocate)
                                                                              : std::function<void()>(toSpdif));
        host::threads::Join(first);
        ASSERT_NE(second, nullptr);
        host::threads::Join(second);

        EXPECT_EQ(allocated, STATUS_SUCCESS);
        EXPECT_EQ(switched, STATUS_SUCCESS);
        EXPECT_EQ(Chip().Register(0) & 0xF002, 0x8000 | 0x2000 | 0x0002);
        EXPECT_EQ(FamilyAState::Cached(FamilyA(), 0).Value, Chip().Register(0));
    }
}

INSTANTIATE_TEST_SUITE_P(Orders, FamilyAOutputModeRaceTest, ::testing::Bool(), [](const ::testing::TestParamInfo<bool> &info) {
    return std::string(info.param ? "AllocationHeld" : "SwitchHeld");
});

//
// Renames race a client's life on the same engine: one thread names the engine S/PDIF and then
// speaker (which frees the AC-3 and 96 kHz entries) again and again, while another registers,
// attaches, starts (through a failed packet, so that the stream recovers), stops, detaches and
// unregisters a client. Nothing hangs, every client step succeeds, and (under the sanitizers)
// no freed entry is read and no access races.
//
TEST_F(FamilyARenderStreamTest, RenamesBesideAClientThatAttachesAndRecovers)
{
    ASSERT_EQ(StartChip(fx::FamilyA(0x0700, 0x00)), STATUS_SUCCESS);
    FamilyAStream *stream = MakeStream();
    std::atomic<bool> done{false};
    std::vector<std::string> renameFailures, failures;
    PKTHREAD renamer = host::threads::Create("renamer", [&] {
        LARGE_INTEGER delay;
        delay.QuadPart = -3 * 10000;   // 3 ms
        while (!done) {
            for (ULONG category : {ULONG(TerminalCategorySpdif), ULONG(TerminalCategorySpeaker)}) {
                if (!NT_SUCCESS(Name(stream, category))) {
                    renameFailures.push_back("rename");
                }
            }
            KeDelayExecutionThread(KernelMode, FALSE, &delay);
        }
    });
    PKTHREAD user = host::threads::Create("client", [&] {
        LARGE_INTEGER delay;
        delay.QuadPart = -20 * 10000;   // 20 ms
        for (int round = 0; round < 8; round++) {
            Client client;
            const WAVEFORMATEXTENSIBLE format = Stereo16(48000);
            NTSTATUS status = stream->RegisterClient(3, &format, 10, 3, Client::Callback, &client, &client.record);
            if (!NT_SUCCESS(status)) {
                failures.push_back("register");
                continue;
            }
            PVOID handle = client.record->Registration;
            ULONG ms = 0;
            status = stream->AttachClient(handle, &ms, &client.frame);
            if (NT_SUCCESS(status)) {
                Chip().AddIsoFault(0x01, {usbsim::IsoFault::Kind::PacketError, USBD_STATUS_CRC},
                                   Chip().IsoPacketCount(0x01) + 4, 1);
                status = stream->StartClient(handle, client.frame + 2, &ms, nullptr);
            }
            if (!NT_SUCCESS(status)) {
                failures.push_back("attach or start");
            }
            KeDelayExecutionThread(KernelMode, FALSE, &delay);
            stream->StopClient(handle, nullptr);
            stream->DetachClient(handle);
            if (!NT_SUCCESS(stream->UnregisterClient(handle))) {
                failures.push_back("unregister");
            }
        }
        done = true;
    });
    host::threads::Join(user);
    host::threads::Join(renamer);
    EXPECT_EQ(renameFailures, std::vector<std::string>{});
    EXPECT_EQ(failures, std::vector<std::string>{});
    EXPECT_EQ(Offered(stream), kDescriptorOffered);
}

//
// Recovery from one failed packet, by a restart of the stream alone or through the port reset
// (the function's D3 and D0, which writes the cached registers again): register 0 keeps the
// stream's rate code and PCM bit, and the chip plays on at the client's rate.
//
// The adapter's device object and the function it aggregates (the driver's own start).
struct AdapterDevice : public CUsbAudioDevice {
    static PAUDIOFUNCTION Function(CUsbAudioDevice &d) { return static_cast<AdapterDevice &>(d).m_FunctionAudio; }
};

// The chip started by the driver itself (its wave filters installed), and the output-mode
// terminal's node and engine.
class FamilyADriverStartTest : public FamilyARenderStreamTest {
protected:
    void StartDriver()
    {
        ASSERT_EQ(StartWithDriver(fx::FamilyA(0x0700, 0x03)), STATUS_SUCCESS);
        PAUDIOFUNCTION adapter = GetAdapterExtension(m_session->Fdo())->AudioFunction;
        CUsbAudioDevice &device = *static_cast<CUsbAudioDevice *>(static_cast<CAudioHal *>(adapter));
        m_function = static_cast<CUac1FamilyAFunction *>(static_cast<CAudioHal *>(AdapterDevice::Function(device)));
    }

    // The output-type node of the output-mode terminal (unit 3).
    IOutputType *OutputType()
    {
        ITopoEntity *entity = nullptr;
        EXPECT_EQ(m_function->FindEntityById(3, &entity), STATUS_SUCCESS);
        if (!entity) {
            return nullptr;
        }
        CUacUnit *unit = static_cast<CUacUnit *>(static_cast<CTopoEntity *>(entity));
        ULONG count = 0;
        unit->GetNodeCount(&count);
        for (ULONG i = 0; i < count; i++) {
            if (Node(unit, i)->GetKind() == EntityKindOutputType) {
                return Query<IOutputType>(Node(unit, i), IID_IOutputType);
            }
        }
        return nullptr;
    }

    // The parsed render engine whose terminal is the output-type node.
    CUsbAudioStream *SwitchedEngine()
    {
        for (ULONG i = 0; i < m_function->GetEngineCount(); i++) {
            IStreamEngine *engine = nullptr;
            EXPECT_EQ(m_function->GetEngine(i, &engine), STATUS_SUCCESS);
            for (ULONG t = 0; engine && t < engine->GetTerminalCount(); t++) {
                ITopoEntity *terminal = nullptr;
                if (NT_SUCCESS(engine->GetTerminal(t, &terminal)) && terminal->GetKind() == EntityKindOutputType) {
                    return static_cast<CUsbAudioStream *>(static_cast<CStreamEngine *>(engine));
                }
            }
        }
        return nullptr;
    }

    CUac1FamilyAFunction *m_function = nullptr;
};

struct EngineLocks : public CUac1FamilyAFunction {
    // The thread that holds the function's engine mutex (a KMUTEX behind the lock's vtable).
    static PKTHREAD EngineLockOwner(CUac1FamilyAFunction &f)
    {
        CMutexLock &lock = static_cast<EngineLocks &>(f).m_EngineLock;
        return reinterpret_cast<PKMUTEX>(reinterpret_cast<PUCHAR>(&lock) + sizeof(PVOID))->OwnerThread;
    }
};

struct StreamWorker : public CUsbAudioStream {
    static PKTHREAD Of(CUsbAudioStream *stream) { return static_cast<StreamWorker *>(stream)->m_WorkerThread; }
};

//
// A rename through the function beside a recovery through the port reset. The output-mode
// terminal switches to S/PDIF and back through its output-type node: the chip write, then the
// re-installation, which renames the render engine under the function's engine mutex. Meanwhile
// a client of that engine streams and one packet fails; the port answers as if the device had
// gone for a moment, so the worker, holding the stream mutex, resets the port and takes the
// function through D3 and D0 (which writes the chip's registers again and installs the engines).
// They are made to overlap in both orders, on the virtual clock:
// - RenameHeld: the rename waits inside the engine mutex (where its wave filter's interface
//   goes away) while the packet fails and the worker resets the port and reaches D0;
// - PowerCycleHeld: the bus holds the worker's first chip write at D0 while the switch starts.
// Nothing hangs or reads freed memory, the recovery succeeds, the stream plays on, and the engine
// offers what its final output type asks for.
//
class FamilyARenameRecoveryTest : public FamilyADriverStartTest, public ::testing::WithParamInterface<bool> {};

TEST_P(FamilyARenameRecoveryTest, NeitherOrderHangsAndTheStreamPlaysOn)
{
    const bool renameHeld = GetParam();
    StartDriver();
    IOutputType *outputType = OutputType();
    ASSERT_NE(outputType, nullptr);
    CUsbAudioStream *stream = SwitchedEngine();
    ASSERT_NE(stream, nullptr);
    CUac1FamilyAFunction *function = m_function;
    auto &controller = m_session->Port().Controller();
    auto &policy = controller.Policy();
    constexpr uint8_t kEndpoint = usbsim::FamilyADevice::kRenderEndpoint;
    host::debug::ClearOutput();

    Client client;
    const WAVEFORMATEXTENSIBLE format = Stereo16(48000);
    ASSERT_EQ(stream->RegisterClient(3, &format, 10, 3, Client::Callback, &client, &client.record), STATUS_SUCCESS);
    PVOID handle = client.record->Registration;
    ULONG ms = 0;
    ASSERT_EQ(stream->AttachClient(handle, &ms, &client.frame), STATUS_SUCCESS);
    ASSERT_EQ(stream->StartClient(handle, client.frame + 2, &ms, nullptr), STATUS_SUCCESS);
    host::clock::RunFor(host::Milliseconds(50));

    // The port answers as if the device had gone for a moment when the recovery asks, which
    // leads the worker to the reset. (The hooks below run inside the bus's requests and touch
    // neither the controller nor the device.)
    controller.SetPortStatusScript({{STATUS_NO_SUCH_DEVICE, 0}, {STATUS_SUCCESS, USBD_PORT_ENABLED | USBD_PORT_CONNECTED}});
    // Holds the request being made for `frames` frames; the next request goes through at once.
    auto holdThisRequest = [&](uint32_t frames) {
        policy.controlDelayFrames = frames;
        Chip().OnRequest(usbsim::ControlMatch{}, [&] { policy.controlDelayFrames = 0; }, 1);
    };

    PKTHREAD renamer = nullptr, renaming = nullptr;
    std::vector<NTSTATUS> switched;
    auto switchAndBack = [&] {
        renaming = KeGetCurrentThread();
        switched.push_back(outputType->SetValue(TerminalCategorySpdif));
        switched.push_back(outputType->SetValue(TerminalCategorySpeaker));
        switched.push_back(outputType->SetValue(TerminalCategorySpdif));
    };
    // RenameHeld: the wave filter's interface goes away inside the engine mutex; its removal
    // is told on the renaming thread, which waits there until the worker's power cycle has
    // reached D0 (or a second of virtual time has passed).
    KEVENT powerCycleStarted;
    KeInitializeEvent(&powerCycleStarted, NotificationEvent, FALSE);
    bool renameHeldInsideTheEngineMutex = false, renameHeldNow = false, powerCycleWhileRenameHeld = false;
    bool powerCycleHeld = false;
    int listener = -1;
    if (renameHeld) {
        host::io::SetSynchronousInterfaceNotifications(true);
        listener = host::io::AddInterfaceListener([&](const host::io::InterfaceInfo &, bool arrived) {
            const PKTHREAD me = KeGetCurrentThread();
            if (arrived || me != renaming || renameHeldInsideTheEngineMutex ||
                EngineLocks::EngineLockOwner(*function) != me) {
                return;
            }
            renameHeldInsideTheEngineMutex = renameHeldNow = true;
            LARGE_INTEGER timeout;
            timeout.QuadPart = -1000 * 10000;
            KeWaitForSingleObject(&powerCycleStarted, Executive, KernelMode, FALSE, &timeout);
            renameHeldNow = false;
        });
    }
    // The worker's first chip write is register 5's pulse at D0, inside the power cycle.
    Chip().OnRequest(kSetReport, [&] {
        if (KeGetCurrentThread() != StreamWorker::Of(stream)) {
            return;
        }
        if (renameHeld) {
            powerCycleWhileRenameHeld = powerCycleWhileRenameHeld || renameHeldNow;
            KeSetEvent(&powerCycleStarted, IO_NO_INCREMENT, FALSE);
        } else if (!powerCycleHeld) {
            powerCycleHeld = true;
            holdThisRequest(20);
            renamer = host::threads::Create("renamer", switchAndBack);
        }
    }, -1);

    // The packet fails 8 ms on, in the RenameHeld order while the rename waits.
    Chip().AddIsoFault(kEndpoint, {usbsim::IsoFault::Kind::PacketError, USBD_STATUS_CRC}, Chip().IsoPacketCount(kEndpoint) + 8, 1);
    if (renameHeld) {
        renamer = host::threads::Create("renamer", switchAndBack);
    }
    host::clock::RunFor(host::Milliseconds(400));
    ASSERT_NE(renamer, nullptr);
    host::threads::Join(renamer);
    if (listener >= 0) {
        host::io::RemoveInterfaceListener(listener);
        host::io::SetSynchronousInterfaceNotifications(false);
    }
    const uint64_t received = Chip().Sink(kEndpoint).PacketsReceived();
    host::clock::RunFor(host::Milliseconds(200));
    host::clock::Settle();

    EXPECT_EQ(switched, (std::vector<NTSTATUS>{STATUS_SUCCESS, STATUS_SUCCESS, STATUS_SUCCESS}));
    EXPECT_EQ(renameHeldInsideTheEngineMutex, renameHeld);
    EXPECT_EQ(powerCycleWhileRenameHeld, renameHeld);
    EXPECT_EQ(powerCycleHeld, !renameHeld);
    EXPECT_EQ(controller.ResetCount(), 1u);
    EXPECT_EQ(RecoveryStatusLines(), std::vector<std::string>{"Error_ErrorOccur ntStatus = 0\n"});
    EXPECT_GT(Chip().Sink(kEndpoint).PacketsReceived(), received + 150);
    EXPECT_EQ(Chip().Register(0) & 0x8000, 0x8000);
    Texts offered = Offered(stream);
    EXPECT_NE(std::find(offered.begin(), offered.end(), "AC3 2x48000"), offered.end());

    stream->StopClient(handle, nullptr);
    stream->DetachClient(handle);
    EXPECT_EQ(stream->UnregisterClient(handle), STATUS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Orders, FamilyARenameRecoveryTest, ::testing::Bool(), [](const ::testing::TestParamInfo<bool> &info) {
    return std::string(info.param ? "RenameHeld" : "PowerCycleHeld");
});

struct RecoveryRow {
    const char *name;
    WAVEFORMATEXTENSIBLE format;
    uint16_t fields;   // register 0 under 0x7002
    bool portReset;
};

void PrintTo(const RecoveryRow &row, std::ostream *os)
{
    *os << row.name;
}

class FamilyARecoveryTest : public FamilyARenderStreamTest, public ::testing::WithParamInterface<RecoveryRow> {};

TEST_P(FamilyARecoveryTest, RegisterZeroKeepsTheRateCodeAndPcmBit)
{
    const RecoveryRow &row = GetParam();
    ASSERT_EQ(StartChip(fx::FamilyA(0x0700, 0x00)), STATUS_SUCCESS);
    auto &controller = m_session->Port().Controller();
    host::debug::ClearOutput();
    FamilyAStream *stream = MakeStream();
    ASSERT_EQ(Name(stream, TerminalCategorySpdif), STATUS_SUCCESS);
    Client &client = NewClient();
    ASSERT_EQ(Attach(stream, client, row.format), STATUS_SUCCESS);
    if (row.portReset) {
        controller.SetPortStatusScript({{STATUS_NO_SUCH_DEVICE, 0}, {STATUS_SUCCESS, USBD_PORT_ENABLED | USBD_PORT_CONNECTED}});
    }
    constexpr uint8_t kEndpoint = usbsim::FamilyADevice::kRenderEndpoint;
    Chip().AddIsoFault(kEndpoint, {usbsim::IsoFault::Kind::PacketError, USBD_STATUS_CRC}, Chip().IsoPacketCount(kEndpoint) + 20, 1);
    const size_t writesBefore = Chip().RegisterWrites().size();
    ULONG ms = 0;
    ASSERT_EQ(stream->StartClient(client.record->Registration, client.frame + 2, &ms, nullptr), STATUS_SUCCESS);
    host::clock::RunFor(host::Milliseconds(500));
    const uint64_t received = Chip().Sink(kEndpoint).PacketsReceived();
    host::clock::RunFor(host::Milliseconds(200));
    host::clock::Settle();

    EXPECT_EQ(RecoveryStatusLines(), std::vector<std::string>{"Error_ErrorOccur ntStatus = 0\n"});
    EXPECT_EQ(controller.ResetCount(), row.portReset ? 1u : 0u);
    // Only the reset's power cycle writes register 0 again, from the cache.
    EXPECT_EQ(Register0Writes(writesBefore).empty(), !row.portReset);
    EXPECT_EQ(Chip().Register(0) & 0x7002, row.fields);
    EXPECT_EQ(FamilyAState::Cached(FamilyA(), 0).Value, Chip().Register(0));
    const usbsim::IsoSink &sink = Chip().Sink(kEndpoint);
    EXPECT_GT(sink.PacketsReceived(), received + 150);
    EXPECT_EQ(sink.Format().rate, row.format.Format.nSamplesPerSec);
}

const RecoveryRow kRecoveryRows[] = {
    {"Ac3At44k1Restarted", Ac3(44100), 0x0002, false},
    {"Ac3At44k1PortReset", Ac3(44100), 0x0002, true},
    {"Pcm96kPortReset", Stereo16(96000), 0x6000, true},
};

INSTANTIATE_TEST_SUITE_P(Paths, FamilyARecoveryTest, ::testing::ValuesIn(kRecoveryRows),
                         [](const ::testing::TestParamInfo<RecoveryRow> &info) { return std::string(info.param.name); });

//
// The chip plays at the rate register 0 tells it: with the stream's writes its FIFO holds its
// level for seconds; a rate code that does not match the client's shows up as a FIFO that
// drains or fills.
//
struct RateRow {
    const char *name;
    WAVEFORMATEXTENSIBLE format;
    uint16_t overwrite;   // a rate code written after the allocation, or 0xFFFF for none
    int drift;            // -1: the FIFO drains, 0: it holds, 1: it fills
};

void PrintTo(const RateRow &row, std::ostream *os)
{
    *os << row.name;
}

class FamilyAChipRateTest : public FamilyARenderStreamTest, public ::testing::WithParamInterface<RateRow> {};

TEST_P(FamilyAChipRateTest, Row)
{
    const RateRow &row = GetParam();
    ASSERT_EQ(StartChip(fx::FamilyA(0x0700, 0x00)), STATUS_SUCCESS);
    FamilyAStream *stream = MakeStream();
    ASSERT_EQ(Name(stream, TerminalCategorySpdif), STATUS_SUCCESS);
    Client &client = NewClient();
    ASSERT_EQ(Attach(stream, client, row.format), STATUS_SUCCESS);
    if (row.overwrite != 0xFFFF) {
        ASSERT_EQ(FamilyA().WriteChipRegister(0, row.overwrite, 0x7000), STATUS_SUCCESS);
    }
    ULONG ms = 0;
    ASSERT_EQ(stream->StartClient(client.record->Registration, client.frame + 2, &ms, nullptr), STATUS_SUCCESS);
    host::clock::RunFor(host::Seconds(2));
    host::clock::Settle();

    const usbsim::IsoSink &sink = Chip().Sink(usbsim::FamilyADevice::kRenderEndpoint);
    const DWORD rate = row.format.Format.nSamplesPerSec;
    ASSERT_GT(sink.PacketsReceived(), 1900u);
    const int64_t tenMilliseconds = rate / 100;
    switch (row.drift) {
    case 0:
        EXPECT_EQ(sink.Format().rate, rate);
        EXPECT_GT(sink.FifoMin(), -tenMilliseconds);
        EXPECT_LT(sink.FifoMax(), tenMilliseconds);
        break;
    case -1:
        EXPECT_LT(sink.FifoFrames(), -10 * tenMilliseconds);
        break;
    default:
        EXPECT_GT(sink.FifoFrames(), 10 * tenMilliseconds);
        break;
    }
}

const RateRow kRateRows[] = {
    {"Pcm44k1", Stereo16(44100), 0xFFFF, 0},
    {"Pcm96k", Stereo16(96000), 0xFFFF, 0},
    {"Ac3At48k", Ac3(48000), 0xFFFF, 0},
    {"Ac3At44k1", Ac3(44100), 0xFFFF, 0},
    {"Pcm44k1ToldAs48k", Stereo16(44100), 0x2000, -1},
    {"Pcm48kToldAs44k1", Stereo16(48000), 0x0000, 1},
};

INSTANTIATE_TEST_SUITE_P(Rates, FamilyAChipRateTest, ::testing::ValuesIn(kRateRows),
                         [](const ::testing::TestParamInfo<RateRow> &info) { return std::string(info.param.name); });

//
// AC-3 over S/PDIF passes bit-exact: an IEC 61937 stream (AC-3 bursts of 1536 frames, their
// preambles, zero stuffing) reaches the chip byte for byte from its first byte, through every
// processor the render path can hold in list A: the engine's software mute, unit 13's mute and
// gain nodes in S/PDIF mode at -6 dB, the headset-state processor and the channel swap. A muted
// S/PDIF mute silences the bitstream.
//
constexpr size_t kBurstBytes = 1536 * 4;
constexpr size_t kAc3FrameBytes = 1792;

// The byte at an offset of the test's IEC 61937 stream: 16-bit words, low byte first.
uint8_t Iec61937Byte(uint64_t offset)
{
    const uint64_t burst = offset / kBurstBytes;
    const size_t at = size_t(offset % kBurstBytes);
    static const uint16_t kPreamble[4] = {0xF872, 0x4E1F, 0x0001, uint16_t(kAc3FrameBytes * 8)};
    uint16_t word;
    if (at < 8) {
        word = kPreamble[at / 2];
    } else if (at < 10) {
        word = 0x0B77;   // the AC-3 frame's sync word
    } else if (at < 8 + kAc3FrameBytes) {
        word = uint16_t(((burst + 1) * 2654435761u + (at / 2) * 40503u) >> 7);
    } else {
        word = 0;
    }
    return uint8_t(at % 2 == 0 ? word : word >> 8);
}

// The span of virtual time: minutes in the soak (USBAUDIO_SOAK_FULL), seconds otherwise.
int64_t PassThroughSeconds() { return getenv("USBAUDIO_SOAK_FULL") ? 180 : 2; }

struct PassThroughRow {
    const char *name;
    DWORD rate;
    ULONG headsetState;
    bool muted;
};

void PrintTo(const PassThroughRow &row, std::ostream *os)
{
    *os << row.name;
}

class FamilyAAc3PassThroughTest : public FamilyARenderStreamTest,
                                  public ::testing::WithParamInterface<PassThroughRow> {};

TEST_P(FamilyAAc3PassThroughTest, Row)
{
    const PassThroughRow &row = GetParam();
    StartProduct();
    for (uint8_t channel = 1; channel <= 8; channel++) {
        OpenCell(13, 2, channel);
    }
    CLedMuteFeatureUnit *unit13 = BuildFamily<CLedMuteFeatureUnit>(ChipDescriptor(kUnit13));
    ASSERT_NE(unit13, nullptr);
    ITopoEntity *mute = Node(unit13, 0), *gain = Node(unit13, 1);
    for (ITopoEntity *node : {mute, gain}) {
        ASSERT_EQ(Query<IControlMode>(node, IID_IControlMode)->SetMode(SOFTWARE_NODE_ACTIVE_MODE, nullptr),
                  STATUS_SUCCESS);
    }
    for (ULONG c = 0; c < 8; c++) {
        ASSERT_EQ(Query<ILevelControl>(gain, IID_ILevelControl)->SetLevel(c, Db(-6)), STATUS_SUCCESS);
    }
    ASSERT_EQ(Query<IBoolControl>(mute, IID_IBoolControl)->SetValue(0, row.muted ? 1 : 0), STATUS_SUCCESS);

    CSoftwareMuteControl *softwareMute =
        Keep(new (NonPagedPoolNx, kStreamTag) CSoftwareMuteControl(nullptr, 40));
    ASSERT_EQ(softwareMute->Initialize(3, 1), STATUS_SUCCESS);
    CHeadsetStateProcessor *headset = Keep(new (NonPagedPoolNx, kStreamTag) CHeadsetStateProcessor(nullptr));
    headset->SetState(row.headsetState);
    CChannelSwapProcessor *swap = Keep(new (NonPagedPoolNx, kStreamTag) CChannelSwapProcessor(nullptr));

    FamilyAStream *stream = MakeStream();
    ASSERT_EQ(Name(stream, TerminalCategorySpdif), STATUS_SUCCESS);
    for (PSTREAMPROCESSOR processor :
         {static_cast<PSTREAMPROCESSOR>(softwareMute), Query<IStreamProcessor>(mute, IID_IStreamProcessor),
          Query<IStreamProcessor>(gain, IID_IStreamProcessor), static_cast<PSTREAMPROCESSOR>(headset),
          static_cast<PSTREAMPROCESSOR>(swap)}) {
        ASSERT_EQ(stream->AddProcessor(processor), STATUS_SUCCESS);
    }

    Client &client = NewClient();
    client.source = Iec61937Byte;
    usbsim::IsoSink &sink = Chip().Sink(usbsim::FamilyADevice::kRenderEndpoint);
    ASSERT_EQ(Attach(stream, client, Ac3(row.rate)), STATUS_SUCCESS);
    ULONG ms = 0;
    ASSERT_EQ(stream->StartClient(client.record->Registration, client.frame + 2, &ms, nullptr), STATUS_SUCCESS);
    host::clock::RunFor(host::Seconds(PassThroughSeconds()));
    host::clock::Settle();

    const usbsim::Bytes &data = sink.Data();
    ASSERT_GT(data.size(), uint64_t(row.rate) * 4 * PassThroughSeconds() * 9 / 10);
    EXPECT_EQ(sink.Format().rate, row.rate);
    size_t firstDifference = data.size();
    for (size_t i = 0; i < data.size(); i++) {
        if (data[i] != (row.muted ? 0 : Iec61937Byte(i))) {
            firstDifference = i;
            break;
        }
    }
    EXPECT_EQ(firstDifference, data.size());
    EXPECT_EQ(sink.Breaks(), 0u);
}

const PassThroughRow kPassThroughRows[] = {
    {"At48kHeadsetState1", 48000, 1, false},
    {"At48kHeadsetState2", 48000, 2, false},
    {"At44k1HeadsetState1", 44100, 1, false},
    {"At44k1HeadsetState2", 44100, 2, false},
    {"At48kMuted", 48000, 1, true},
};

INSTANTIATE_TEST_SUITE_P(Rows, FamilyAAc3PassThroughTest, ::testing::ValuesIn(kPassThroughRows),
                         [](const ::testing::TestParamInfo<PassThroughRow> &info) { return std::string(info.param.name); });

//
// The same AC-3 stream end to end: the started chip's output-mode terminal switched to S/PDIF
// through its output-type node (the chip's S/PDIF bit, and the engine renamed with the AC-3
// formats), the renamed engine's wave filter, a pin opened in the AC-3 format the filter
// proposes, and the IEC 61937 stream at the chip's sink byte for byte.
//
using FamilyAAc3EndToEndTest = FamilyADriverStartTest;

// A data range of AC-3 over S/PDIF, as the client offers it to the intersection.
sim::ks::Bytes Ac3Ranges(ULONG rate)
{
    struct {
        KSMULTIPLE_ITEM header;
        KSDATARANGE_AUDIO range;
    } ranges = {};
    ranges.header.Size = sizeof(ranges);
    ranges.header.Count = 1;
    ranges.range.DataRange.FormatSize = sizeof(KSDATARANGE_AUDIO);
    ranges.range.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    ranges.range.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_IEC61937_DOLBY_DIGITAL;
    ranges.range.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    ranges.range.MaximumChannels = 2;
    ranges.range.MinimumBitsPerSample = ranges.range.MaximumBitsPerSample = 16;
    ranges.range.MinimumSampleFrequency = ranges.range.MaximumSampleFrequency = rate;
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(&ranges);
    return sim::ks::Bytes(bytes, bytes + sizeof(ranges));
}

TEST_F(FamilyAAc3EndToEndTest, TheWaveFiltersAc3PinReachesTheChipBitExact)
{
    StartDriver();
    IOutputType *outputType = OutputType();
    ASSERT_NE(outputType, nullptr);
    ASSERT_EQ(outputType->SetValue(TerminalCategorySpdif), STATUS_SUCCESS);
    EXPECT_EQ(Chip().Register(0) & 0x8000, 0x8000);

    std::u16string link;
    for (const std::u16string &candidate : sim::ks::Client::Enumerate(KSCATEGORY_RENDER)) {
        if (candidate.find(u"SPDIF") != std::u16string::npos) {
            link = candidate;
        }
    }
    ASSERT_FALSE(link.empty());
    sim::ks::Client ks;
    HANDLE filter = ks.Open(link);
    ASSERT_NE(filter, nullptr);
    sim::ks::Answer proposed = ks.Intersect(filter, 0, Ac3Ranges(48000));
    ASSERT_EQ(proposed.status, STATUS_SUCCESS);
    const sim::ks::Bytes format(proposed.value.begin(), proposed.value.begin() + proposed.bytes);
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    HANDLE pin = ks.CreatePin(filter, sim::ks::PinConnect(0, format), GENERIC_WRITE, &status);
    ASSERT_EQ(status, STATUS_SUCCESS);
    ASSERT_NE(pin, nullptr);

    sim::ks::Bytes stream(48000 * 4);   // one second
    for (size_t i = 0; i < stream.size(); i++) {
        stream[i] = Iec61937Byte(i);
    }
    sim::ks::RunOptions options;
    options.wakeUps = 130;
    sim::ks::RunResult run = ks.Render(pin, stream, options);
    EXPECT_EQ(run.status, STATUS_SUCCESS);
    EXPECT_EQ(run.bytes, stream.size());
    EXPECT_EQ(Chip().Register(0) & 0xF002, 0x8000 | 0x2000 | 0x0002);
    EXPECT_EQ(ks.Close(pin), STATUS_SUCCESS);
    EXPECT_EQ(ks.Close(filter), STATUS_SUCCESS);
    host::clock::Settle();

    // Silence may come before the stream starts and after it ends; the stream itself is whole.
    const usbsim::IsoSink &sink = Chip().Sink(usbsim::FamilyADevice::kRenderEndpoint);
    EXPECT_EQ(sink.Format().rate, 48000u);
    const usbsim::Bytes &data = sink.Data();
    size_t lead = 0;
    while (lead < data.size() && data[lead] == 0) {
        lead++;
    }
    ASSERT_GE(data.size(), lead + stream.size());
    EXPECT_EQ(lead % 4, 0u);
    EXPECT_EQ(std::mismatch(stream.begin(), stream.end(), data.begin() + lead).first - stream.begin(),
              ptrdiff_t(stream.size()));
    EXPECT_TRUE(std::all_of(data.begin() + lead + stream.size(), data.end(), [](uint8_t b) { return b == 0; }));
}

} // namespace
