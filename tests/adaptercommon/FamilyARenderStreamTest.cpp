//
// The family-A render stream on the simulated family-A chip, built on the started function the
// way the family-A parser builds it: the formats it offers after each naming of its engine, the
// chip register writes of its allocations, and the chip's register 0 when an output-mode switch
// races an allocation.
//
#include "FamilyAFunctionTest.h"

#include "model/EntityKind.h"
#include "model/TerminalCategory.h"
#include "usb/stream/FamilyARenderStream.h"

#include "support/ScriptedEntity.h"

#include <host/Threads.h>
#include <host/UsbHost.h>

#include <ksmedia.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <map>

namespace fx = usbsim::fixtures;

namespace {

constexpr ULONG kRenderInterface = 1;
constexpr ULONG kStreamTag = POOL_TAG('T', 'F', 'A', 'S');
const usbsim::ControlMatch kSetReport{0x21, 0x09, 0x0200, 3};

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

// A client of the stream that fills nothing and counts its messages.
struct Client {
    PCyclicClientRecord record = nullptr;
    ULONG frame = 0;    // the attach's current frame
    ULONG fills = 0;
    static VOID Callback(PVOID context, PVOID argument1, PVOID)
    {
        auto *message = static_cast<PCyclicControlMessage>(argument1);
        auto *client = static_cast<Client *>(context);
        if (message->Owner == client->record && message->Code == CYCLIC_NOTIFY_RENDER_FILL) {
            client->fills++;
        }
    }
};

class FamilyARenderStreamTest : public FamilyAFunctionTest {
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
        FamilyAFunctionTest::TearDown();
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

    static Texts Offered(FamilyAStream *stream)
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

} // namespace
