//
// The wave miniport on the port harness of the PortCls stand-in, over real stream engines with
// scripted format lists and terminals: the data ranges and the filter it describes, the
// intersection, the checks of a stream's format, the modes, the private properties, the
// streaming terminal and Init's failures.
//
#include "support/FakeAudioFunction.h"
#include "support/KernelTest.h"

#include "config/BuildConfig.h"
#include "driver/Adapter.h"
#include "engine/EngineFakes.h"
#include "ks/MiniportCreate.h"
#include "ks/MiniportWaveCyclic.h"
#include "ks/TopologyGuids.h"

#include "sim/pnp/PnpManager.h"
#include "sim/pnp/SimpleBus.h"

#include <host/Pool.h>
#include <host/PortCls.h>

#include <ksmedia.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using Connection = std::array<ULONG, 4>;
// Stands for the filter itself in a connection's FromNode or ToNode, so the pin number that goes
// with it is one of the filter's own pins and not a node pin.
const ULONG kFilter = KSFILTER_NODE;
// The pool tag of the miniport's blocks: TearDown and the tests that rebuild the miniport check
// that no block with this tag is still live.
const ULONG kWavc = host::pool::Tag("WAVC");

// The DSD subformat is the PCM GUID with only Data1 replaced by the build's value, so a range or
// format that compares the whole GUID can tell the two apart.
GUID DsdSubformat()
{
    GUID dsd = KSDATAFORMAT_SUBTYPE_PCM;
    dsd.Data1 = BuildConfig::DsdSubformatData1;
    return dsd;
}

// A GUID no engine lists and no handler knows. It serves as an unlisted subformat, as a foreign
// attribute id and as the filler the modes query must leave alone.
const GUID kUnknownSubformat = {0x12345678, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};

// Short names for the three subformats the ranges may carry. Any other GUID, DSD included, reads
// as "other", so a DSD range that showed up would be plain in the expected strings.
std::string SubformatText(const GUID &guid)
{
    if (IsEqualGUID(guid, KSDATAFORMAT_SUBTYPE_PCM)) {
        return "PCM";
    }
    if (IsEqualGUID(guid, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT)) {
        return "FLOAT";
    }
    if (IsEqualGUID(guid, KSDATAFORMAT_SUBTYPE_IEC61937_DOLBY_DIGITAL)) {
        return "IEC";
    }
    return "other";
}

// A range as "SUB ch bits min..max rate min..max".
std::string RangeText(const KSDATARANGE_AUDIO &range)
{
    // For example, PCM with 2 channels, 16 to 24 bits and 44100 to 48000 Hz gives "PCM 2 16..24
    // 44100..48000", which is the text the range cases compare against.
    return SubformatText(range.DataRange.SubFormat) + " " + std::to_string(range.MaximumChannels) + " " +
           std::to_string(range.MinimumBitsPerSample) + ".." + std::to_string(range.MaximumBitsPerSample) + " " +
           std::to_string(range.MinimumSampleFrequency) + ".." + std::to_string(range.MaximumSampleFrequency);
}

// The engine index the harness's create routine hands on.
ULONG g_EngineIndex = 0;

// The harness only takes a create routine of the standard shape, so the engine index reaches the
// miniport through g_EngineIndex. SetUp resets it to 0 before each test.
NTSTATUS CreateWaveMiniport(PUNKNOWN *Unknown, REFCLSID ClassId, PUNKNOWN UnknownOuter, POOL_TYPE PoolType)
{
    return CreateMiniportWaveCyclic(Unknown, ClassId, UnknownOuter, PoolType, g_EngineIndex);
}

// Each test builds an engine with Engine, starts the function and the miniport with Start, and
// tears them down with Stop. A case loop repeats these three calls on the same simulated device.
class WaveTest : public KernelTest
{
protected:
    // The driver must be loaded before AddDevice, and the FDO can only be taken from the top of
    // the PDO's stack once AddDevice has attached it.
    void SetUp() override
    {
        KernelTest::SetUp();
        m_Bus = std::make_unique<sim::pnp::SimpleBus>();
        m_Pnp = std::make_unique<sim::pnp::PnpManager>();
        ASSERT_EQ(m_Pnp->LoadDriver(DriverEntry, u"usbaudio"), STATUS_SUCCESS);
        m_Pdo = m_Bus->CreatePdo();
        ASSERT_EQ(m_Pnp->AddDevice(m_Pdo, sim::pnp::UsbDeviceDescription(0x1234, 0x5678)), STATUS_SUCCESS);
        m_Fdo = host::io::TopOfStack(m_Pdo);
        g_EngineIndex = 0;
    }

    // Stop runs first so the miniport, the function and the engine are gone before the device is
    // removed and the driver unloaded. The final tag check then covers every block the test
    // allocated.
    void TearDown() override
    {
        Stop();
        if (m_Pdo) {
            m_Pnp->RemoveDevice(m_Pdo);
        }
        m_Pnp->UnloadDriver();
        m_Pnp.reset();
        m_Bus.reset();
        EXPECT_EQ(host::pool::StatsOf(kWavc).liveBlocks, 0u);
        KernelTest::TearDown();
    }

    // A new engine with these formats and name; the function answers it as engine 0.
    CStreamEngine *Engine(ULONG Capture, const std::vector<WAVEFORMATEXTENSIBLE> &Formats,
                          const char16_t *Name = u"SPKOut00")
    {
        // Anything built on the previous engine is torn down before it is replaced, so an old
        // harness never outlives the engine it was started on.
        Stop();
        m_Engine = NewTestEngine(Capture);
        EXPECT_NE(m_Engine, nullptr);
        for (const WAVEFORMATEXTENSIBLE &format : Formats) {
            EXPECT_EQ(m_Engine->AddFormat(&format), STATUS_SUCCESS);
        }
        EXPECT_EQ(m_Engine->SetName(PCWSTR(Name)), STATUS_SUCCESS);
        return m_Engine;
    }

    // The function and the miniport on a harness port: the miniport's Init status.
    NTSTATUS Start()
    {
        // A new function each time, told to report m_Engine as its only engine. Its Init must
        // succeed here, so a failing status from Start always comes from the miniport's Init.
        m_Hal = FakeAudioFunction::Create();
        EXPECT_NE(m_Hal, nullptr);
        m_Hal->AnswerEngines({m_Engine});
        EXPECT_EQ(m_Hal->Init(NULL, m_Fdo, m_Pdo, m_Pdo), STATUS_SUCCESS);
        return StartMiniport();
    }

    NTSTATUS StartMiniport()
    {
        // The harness runs the miniport's Init as it is built and keeps the status. StartMiniport
        // is separate from Start so the allocation test can rebuild only the miniport over the
        // same function.
        m_Harness = std::make_unique<host::portcls::PortHarness>(CreateWaveMiniport, GUID_NULL,
                                                                 CLSID_PortWaveCyclic, m_Fdo, Adapter());
        return m_Harness->InitStatus();
    }

    // The miniport first, then the function and the engine.
    void Stop()
    {
        // The harness goes first because the miniport was created against the function and the
        // engine, and it must be destroyed while both still exist.
        m_Harness.reset();
        if (m_Hal) {
            m_Hal->Release();
            m_Hal = NULL;
        }
        if (m_Engine) {
            m_Engine->Release();
            m_Engine = NULL;
        }
    }

    // The function is cast to its IAudioFunction base before it becomes a PUNKNOWN, so the adapter
    // the miniport receives is that interface's pointer.
    PUNKNOWN Adapter() { return PUNKNOWN(static_cast<IAudioFunction *>(m_Hal)); }
    const PCFILTER_DESCRIPTOR &Filter() { return *m_Harness->Descriptor(); }
    CMiniportWaveCyclic *Miniport()
    {
        return static_cast<CMiniportWaveCyclic *>(PMINIPORTWAVECYCLIC(m_Harness->Miniport()));
    }
    // The streaming pin's DataRanges alternate a range and its attribute list, so range Index sits
    // at entry 2 * Index.
    PKSDATARANGE Range(ULONG Index) { return Filter().Pins[0].KsPinDescriptor.DataRanges[2 * Index]; }

    // Checks every range and attribute-list pair on the streaming pin, then returns the ranges as
    // RangeText strings in pin order. Each list must hold exactly one attribute, the
    // signal-processing mode.
    std::vector<std::string> Ranges()
    {
        std::vector<std::string> ranges;
        const KSPIN_DESCRIPTOR &pin = Filter().Pins[0].KsPinDescriptor;
        // An odd count would leave a range without its attribute list.
        EXPECT_EQ(pin.DataRangesCount % 2, 0u);
        for (ULONG i = 0; i + 1 < pin.DataRangesCount; i += 2) {
            const KSDATARANGE &range = *pin.DataRanges[i];
            EXPECT_EQ(range.FormatSize, sizeof(KSDATARANGE_AUDIO));
            EXPECT_EQ(range.Flags, ULONG(KSDATARANGE_ATTRIBUTES));
            // Both fields are unsigned and must be zero, so their sum is checked at once.
            EXPECT_EQ(range.SampleSize + range.Reserved, 0u);
            EXPECT_TRUE(IsEqualGUID(range.MajorFormat, KSDATAFORMAT_TYPE_AUDIO));
            EXPECT_TRUE(IsEqualGUID(range.Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX));
            const KSATTRIBUTE_LIST *list = (const KSATTRIBUTE_LIST *)pin.DataRanges[i + 1];
            EXPECT_EQ(list->Count, 1u);
            EXPECT_EQ(list->Attributes[0]->Size, sizeof(KSATTRIBUTE));
            EXPECT_EQ(list->Attributes[0]->Flags, 0u);
            EXPECT_TRUE(IsEqualGUID(list->Attributes[0]->Attribute, KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE));
            ranges.push_back(RangeText(*(const KSDATARANGE_AUDIO *)&range));
        }
        return ranges;
    }

    std::unique_ptr<sim::pnp::SimpleBus> m_Bus;
    std::unique_ptr<sim::pnp::PnpManager> m_Pnp;
    PDEVICE_OBJECT m_Pdo = NULL;
    PDEVICE_OBJECT m_Fdo = NULL;
    CStreamEngine *m_Engine = NULL;
    FakeAudioFunction *m_Hal = NULL;
    std::unique_ptr<host::portcls::PortHarness> m_Harness;
};

// Thin wrappers over MakeFormat. Iec is always 2 channels at 16 bits and Dsd 2 channels at 32 bits
// with the build's DSD subformat.
WAVEFORMATEXTENSIBLE Pcm(USHORT Channels, ULONG Rate, USHORT Bits) { return MakeFormat(Channels, Rate, Bits); }
WAVEFORMATEXTENSIBLE Float(USHORT Channels, ULONG Rate)
{
    return MakeFormat(Channels, Rate, 32, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT);
}
WAVEFORMATEXTENSIBLE Iec(ULONG Rate) { return MakeFormat(2, Rate, 16, KSDATAFORMAT_SUBTYPE_IEC61937_DOLBY_DIGITAL); }
WAVEFORMATEXTENSIBLE Dsd(ULONG Rate) { return MakeFormat(2, Rate, 32, DsdSubformat()); }

// Each subformat gets one range whose bounds widen over all of its formats, and PCM's range comes
// first. For the second case, {2, 48000, 24}, {6, 96000, 16} and {1, 32000, 20} give 6 channels,
// 16..24 bits and 32000..96000 Hz. In the float-first case the subformats appear as FLOAT, IEC,
// PCM, and PCM swaps with FLOAT, giving PCM, IEC, FLOAT. Without any PCM format Init fails with
// STATUS_INSUFFICIENT_RESOURCES.
TEST_F(WaveTest, DataRangesAreOnePerSubformatWidenedPcmFirstAndNeverDsd)
{
    struct Case {
        const char *what;
        std::vector<WAVEFORMATEXTENSIBLE> formats;
        NTSTATUS status;
        std::vector<std::string> ranges;
    } cases[] = {
        {"16/24 bits at 44.1/48 kHz",
         {Pcm(2, 44100, 16), Pcm(2, 48000, 16), Pcm(2, 44100, 24), Pcm(2, 48000, 24)},
         STATUS_SUCCESS, {"PCM 2 16..24 44100..48000"}},
        {"widening both ways, most channels",
         {Pcm(2, 48000, 24), Pcm(6, 96000, 16), Pcm(1, 32000, 20)},
         STATUS_SUCCESS, {"PCM 6 16..24 32000..96000"}},
        {"float first: PCM trades places with it",
         {Float(2, 48000), Iec(48000), Pcm(2, 48000, 16), Float(2, 96000)},
         STATUS_SUCCESS, {"PCM 2 16..16 48000..48000", "IEC 2 16..16 48000..48000", "FLOAT 2 32..32 48000..96000"}},
        {"PCM and IEC 61937", {Pcm(2, 48000, 16), Iec(48000)},
         STATUS_SUCCESS, {"PCM 2 16..16 48000..48000", "IEC 2 16..16 48000..48000"}},
        {"DSD left out", {Dsd(2822400), Pcm(2, 44100, 16), Dsd(5644800)},
         STATUS_SUCCESS, {"PCM 2 16..16 44100..44100"}},
        {"only DSD", {Dsd(2822400)}, STATUS_INSUFFICIENT_RESOURCES, {}},
        {"no PCM", {Float(2, 48000), Iec(48000)}, STATUS_INSUFFICIENT_RESOURCES, {}},
        {"no formats", {}, STATUS_INSUFFICIENT_RESOURCES, {}},
    };
    // Each case gets its own engine and miniport, and the tag check after Stop ties any leak to
    // that case.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Engine(0, c.formats);
        ASSERT_EQ(Start(), c.status);
        if (NT_SUCCESS(c.status)) {
            EXPECT_EQ(Ranges(), c.ranges);
            // Twice the ranges, since each range is followed by its attribute list.
            EXPECT_EQ(Filter().Pins[0].KsPinDescriptor.DataRangesCount, 2 * c.ranges.size());
        }
        Stop();
        EXPECT_EQ(host::pool::StatsOf(kWavc).liveBlocks, 0u);
    }
}

// The filter name is the engine name plus "Wave", cut to 50 characters: 48 characters plus "Wave"
// leaves "Wa", and 60 characters are cut to their first 50 with no suffix.
TEST_F(WaveTest, TheFilterFollowsTheEngineDirectionAndIsNamedAfterIt)
{
    const std::u16string fortyEight(48, u'a');
    const std::u16string sixty(60, u'b');
    struct Case {
        ULONG capture;
        std::u16string engineName, name;
    } cases[] = {
        {0, u"SPKOut00", u"SPKOut00Wave"},
        {1, u"MicIn00", u"MicIn00Wave"},
        {0, fortyEight, fortyEight + u"Wa"},
        {1, sixty, sixty.substr(0, 50)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.capture ? "capture" : "render");
        Engine(c.capture, {Pcm(2, 48000, 16)}, c.engineName.c_str());
        ASSERT_EQ(Start(), STATUS_SUCCESS);
        const PCFILTER_DESCRIPTOR &filter = Filter();

        // The filter's only properties are the two private ones: engine info, which is get-only,
        // and format supported, which is set-only.
        EXPECT_EQ(filter.Version, 0u);
        ASSERT_NE(filter.AutomationTable, nullptr);
        ASSERT_EQ(filter.AutomationTable->PropertyCount, 2u);
        EXPECT_EQ(filter.AutomationTable->Properties[0].Id, ULONG(KSPROPERTY_DRIVERPRIVATE_ENGINE_INFO));
        EXPECT_EQ(filter.AutomationTable->Properties[0].Flags, ULONG(PCPROPERTY_ITEM_FLAG_GET));
        EXPECT_EQ(filter.AutomationTable->Properties[1].Id, ULONG(KSPROPERTY_DRIVERPRIVATE_FORMAT_SUPPORTED));
        EXPECT_EQ(filter.AutomationTable->Properties[1].Flags, ULONG(PCPROPERTY_ITEM_FLAG_SET));
        EXPECT_EQ(filter.AutomationTable->MethodCount + filter.AutomationTable->EventCount, 0u);

        ASSERT_EQ(filter.PinSize, sizeof(PCPIN_DESCRIPTOR));
        // Pin 0 is the streaming pin and pin 1 is the bridge. The streaming pin takes data in on
        // render and gives it out on capture, and the bridge runs the other way.
        ASSERT_EQ(filter.PinCount, 2u);
        const PCPIN_DESCRIPTOR &stream = filter.Pins[0];
        EXPECT_EQ(stream.MaxGlobalInstanceCount, 1u);
        EXPECT_EQ(stream.MaxFilterInstanceCount, 1u);
        EXPECT_EQ(stream.MinFilterInstanceCount, 1u);
        ASSERT_EQ(stream.KsPinDescriptor.InterfacesCount, 1u);
        EXPECT_TRUE(IsEqualGUID(stream.KsPinDescriptor.Interfaces[0].Set, KSINTERFACESETID_Standard));
        EXPECT_EQ(stream.KsPinDescriptor.Interfaces[0].Id, ULONG(KSINTERFACE_STANDARD_STREAMING));
        EXPECT_EQ(stream.KsPinDescriptor.DataFlow, c.capture ? KSPIN_DATAFLOW_OUT : KSPIN_DATAFLOW_IN);
        EXPECT_EQ(stream.KsPinDescriptor.Communication, KSPIN_COMMUNICATION_SINK);
        const PCPIN_DESCRIPTOR &bridge = filter.Pins[1];
        EXPECT_EQ(bridge.MaxGlobalInstanceCount + bridge.MaxFilterInstanceCount + bridge.MinFilterInstanceCount, 0u);
        EXPECT_EQ(bridge.KsPinDescriptor.InterfacesCount, 0u);
        ASSERT_EQ(bridge.KsPinDescriptor.DataRangesCount, 1u);
        EXPECT_TRUE(IsEqualGUID(bridge.KsPinDescriptor.DataRanges[0]->SubFormat, KSDATAFORMAT_SUBTYPE_ANALOG));
        EXPECT_EQ(bridge.KsPinDescriptor.DataRanges[0]->FormatSize, sizeof(KSDATARANGE));
        EXPECT_EQ(bridge.KsPinDescriptor.DataFlow, c.capture ? KSPIN_DATAFLOW_IN : KSPIN_DATAFLOW_OUT);
        EXPECT_EQ(bridge.KsPinDescriptor.Communication, KSPIN_COMMUNICATION_NONE);
        for (const PCPIN_DESCRIPTOR *pin : {&stream, &bridge}) {
            EXPECT_EQ(pin->AutomationTable, nullptr);
            EXPECT_EQ(pin->KsPinDescriptor.MediumsCount, 0u);
            EXPECT_TRUE(IsEqualGUID(*pin->KsPinDescriptor.Category, KSCATEGORY_AUDIO));
            EXPECT_EQ(pin->KsPinDescriptor.Name, nullptr);
        }

        ASSERT_EQ(filter.NodeSize, sizeof(PCNODE_DESCRIPTOR));
        ASSERT_EQ(filter.NodeCount, 1u);
        // The one node is a DAC on render and an ADC on capture.
        EXPECT_TRUE(IsEqualGUID(*filter.Nodes[0].Type, c.capture ? KSNODETYPE_ADC : KSNODETYPE_DAC));
        EXPECT_EQ(filter.Nodes[0].Name, nullptr);
        EXPECT_EQ(filter.Nodes[0].AutomationTable, nullptr);

        // Each connection is FromNode, FromNodePin, ToNode, ToNodePin. On render, filter pin 0
        // feeds node pin 1 and node pin 0 feeds filter pin 1. On capture, bridge pin 1 feeds the
        // node and the node feeds streaming pin 0.
        ASSERT_EQ(filter.ConnectionCount, 2u);
        std::vector<Connection> connections;
        for (ULONG i = 0; i < 2; i++) {
            const PCCONNECTION_DESCRIPTOR &k = filter.Connections[i];
            connections.push_back({k.FromNode, k.FromNodePin, k.ToNode, k.ToNodePin});
        }
        EXPECT_EQ(connections, c.capture ? (std::vector<Connection>{{kFilter, 1, 0, 1}, {0, 0, kFilter, 0}})
                                         : (std::vector<Connection>{{kFilter, 0, 0, 1}, {0, 0, kFilter, 1}}));

        ASSERT_EQ(filter.CategoryCount, 3u);
        EXPECT_TRUE(IsEqualGUID(filter.Categories[0], KSCATEGORY_AUDIO));
        EXPECT_TRUE(IsEqualGUID(filter.Categories[1], c.capture ? KSCATEGORY_CAPTURE : KSCATEGORY_RENDER));
        const GUID enumInterface = {0xF498FBA8, 0x529C, 0x40B7, {0x91, 0x95, 0x30, 0x17, 0x93, 0xDC, 0x2E, 0x48}};
        EXPECT_TRUE(IsEqualGUID(filter.Categories[2], enumInterface));

        // The name comes through ISubdeviceInfo, and a NULL out pointer is refused and not written
        // through.
        PSUBDEVICEINFO info = NULL;
        ASSERT_EQ(m_Harness->Miniport()->QueryInterface(IID_ISubdeviceInfo, (PVOID *)&info), STATUS_SUCCESS);
        PWSTR name = NULL;
        EXPECT_EQ(info->GetName(&name), STATUS_SUCCESS);
        EXPECT_EQ(std::u16string((const char16_t *)name), c.name);
        EXPECT_EQ(info->GetName(NULL), STATUS_INVALID_PARAMETER);
        info->Release();
        Stop();
    }
}

// Six interface ids must succeed, and the topology and stream-engine ids must be refused.
TEST_F(WaveTest, OnlyItsFourInterfacesAreOffered)
{
    Engine(0, {Pcm(2, 48000, 16)});
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    struct Case {
        const GUID *iid;
        NTSTATUS status;
    } cases[] = {
        {&IID_IUnknown, STATUS_SUCCESS}, {&IID_IMiniport, STATUS_SUCCESS},
        {&IID_IMiniportWaveCyclic, STATUS_SUCCESS}, {&IID_IMiniportAudioSignalProcessing, STATUS_SUCCESS},
        {&IID_ISubdeviceInfo, STATUS_SUCCESS}, {&IID_IPowerNotify, STATUS_SUCCESS},
        {&IID_IMiniportTopology, STATUS_INVALID_PARAMETER}, {&IID_IStreamEngine, STATUS_INVALID_PARAMETER},
    };
    for (const Case &c : cases) {
        // The out pointer starts as a non-null address, so the failure branch shows that
        // QueryInterface cleared it.
        PVOID object = const_cast<Case *>(&c);
        EXPECT_EQ(m_Harness->Miniport()->QueryInterface(*c.iid, &object), c.status);
        if (NT_SUCCESS(c.status)) {
            ASSERT_NE(object, nullptr);
            PUNKNOWN(object)->Release();
        } else {
            EXPECT_EQ(object, nullptr);
        }
    }
}

// A client range of the given subformat and bounds (88 bytes unless cut).
KSDATARANGE_AUDIO ClientRange(const GUID &Specifier, ULONG Channels, ULONG MinBits, ULONG MaxBits, ULONG MinRate,
                              ULONG MaxRate, const GUID &SubFormat = KSDATAFORMAT_SUBTYPE_PCM)
{
    // Zeroed first so Flags, SampleSize and Reserved stay zero. FormatSize is the full audio
    // range, so the bounds lie inside the size the range claims.
    KSDATARANGE_AUDIO range = {};
    range.DataRange.FormatSize = sizeof(KSDATARANGE_AUDIO);
    range.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    range.DataRange.SubFormat = SubFormat;
    range.DataRange.Specifier = Specifier;
    range.MaximumChannels = Channels;
    range.MinimumBitsPerSample = MinBits;
    range.MaximumBitsPerSample = MaxBits;
    range.MinimumSampleFrequency = MinRate;
    range.MaximumSampleFrequency = MaxRate;
    return range;
}

//
// The engine lists 2 channels at 16 bits for 44.1 and 48 kHz and at 24 bits for 48 kHz only, so its
// range (2, 16..24, 44100..48000) holds combinations it does not list.
//
TEST_F(WaveTest, TheIntersectionGivesOnlyFormatsTheEngineLists)
{
    // 44.1 kHz at 24 bits falls inside the engine's range but is not listed, which the clipped
    // case below relies on.
    const std::vector<WAVEFORMATEXTENSIBLE> formats = {Pcm(2, 44100, 16), Pcm(2, 48000, 16), Pcm(2, 48000, 24)};
    const GUID &wfx = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    // Only MajorFormat differs from an ordinary client range, so the "not audio" case fails on
    // that field alone.
    KSDATARANGE_AUDIO video = ClientRange(wfx, 2, 16, 16, 8000, 48000);
    video.DataRange.MajorFormat = KSDATAFORMAT_SPECIFIER_NONE;
    // Its FormatSize ends before the audio fields, so the channel, bit and rate bounds lie outside
    // the range it claims.
    KSDATARANGE_AUDIO cut = ClientRange(wfx, 2, 16, 16, 8000, 48000);
    cut.DataRange.FormatSize = sizeof(KSDATARANGE);

    struct Case {
        const char *what;
        KSDATARANGE_AUDIO client;
        ULONG outputLength;
        NTSTATUS status;
        int format;         // index of the engine format returned, or -1
        ULONG sampleSize;
    } cases[] = {
        // Also through the client's two-step PIN_DATAINTERSECTION:
        {"wildcard, size query", ClientRange(GUID_NULL, 0, 0, 0, 0, 0), 0, STATUS_BUFFER_OVERFLOW, -1, 0},
        {"wildcard, 103 bytes", ClientRange(GUID_NULL, 0, 0, 0, 0, 0), 103, STATUS_BUFFER_TOO_SMALL, -1, 0},
        {"wildcard: the widest", ClientRange(GUID_NULL, 0, 0, 0, 0, 0), 104, STATUS_SUCCESS, 2, 0},
        {"WAVEFORMATEX: the smaller bounds", ClientRange(wfx, 8, 8, 16, 8000, 96000), 104, STATUS_SUCCESS, 1, 4},
        {"WAVEFORMATEX: 44.1 kHz 16 bits", ClientRange(wfx, 2, 16, 16, 8000, 44100), 104, STATUS_SUCCESS, 0, 4},
        {"clipped to 44.1 kHz 24 bits, not listed", ClientRange(wfx, 2, 16, 32, 8000, 44100), 104, STATUS_NO_MATCH,
         -1, 0},
        {"disjoint rates", ClientRange(wfx, 2, 16, 24, 88200, 192000), 104, STATUS_NO_MATCH, -1, 0},
        {"disjoint bits", ClientRange(wfx, 2, 32, 32, 8000, 48000), 104, STATUS_NO_MATCH, -1, 0},
        {"unknown subformat", ClientRange(KSDATAFORMAT_SPECIFIER_DSOUND, 2, 16, 16, 8000, 48000, kUnknownSubformat),
         104, STATUS_NO_MATCH, -1, 0},
        {"not audio", video, 104, STATUS_NO_MATCH, -1, 0},
        // Only through the harness: the port answers these before the miniport is asked.
        {"64-byte client range", cut, 104, STATUS_INVALID_PARAMETER, -1, 0},
        {"DirectSound", ClientRange(KSDATAFORMAT_SPECIFIER_DSOUND, 2, 16, 16, 8000, 48000), 104,
         STATUS_NOT_SUPPORTED, -1, 0},
    };

    Engine(0, formats);
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // 16 spare bytes filled with 0xCD and a resultLength that is not 104 make any write past
        // the format, or any write on failure, show.
        std::vector<uint8_t> result(sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE) + 16, 0xCD);
        ULONG resultLength = 0xFFFF;
        KSDATARANGE_AUDIO client = c.client;
        NTSTATUS status = m_Harness->DataRangeIntersection(0, &client.DataRange, Range(0), c.outputLength,
                                                           result.data(), &resultLength);
        EXPECT_EQ(status, c.status);
        if (c.status == STATUS_BUFFER_OVERFLOW) {
            EXPECT_EQ(resultLength, 104u);
        }
        if (c.format < 0) {
            // On failure not even the first byte may be written.
            EXPECT_EQ(result[0], 0xCD);
            continue;
        }
        EXPECT_EQ(resultLength, 104u);
        const KSDATAFORMAT_WAVEFORMATEXTENSIBLE *format = (const KSDATAFORMAT_WAVEFORMATEXTENSIBLE *)result.data();
        EXPECT_EQ(format->DataFormat.FormatSize, 104u);
        EXPECT_EQ(format->DataFormat.Flags & KSDATAFORMAT_ATTRIBUTES, 0u);
        EXPECT_EQ(format->DataFormat.SampleSize, c.sampleSize);
        EXPECT_TRUE(IsEqualGUID(format->DataFormat.MajorFormat, KSDATAFORMAT_TYPE_AUDIO));
        EXPECT_TRUE(IsEqualGUID(format->DataFormat.SubFormat, KSDATAFORMAT_SUBTYPE_PCM));
        EXPECT_TRUE(IsEqualGUID(format->DataFormat.Specifier, wfx));
        EXPECT_EQ(std::memcmp(&format->WaveFormatExt, &formats[c.format], sizeof(WAVEFORMATEXTENSIBLE)), 0);
        // The byte just past the 104-byte format must be untouched.
        EXPECT_EQ(result[104], 0xCD);
    }
    Stop();

    // A float request on an engine with 32-bit PCM and 32-bit float is answered with float.
    const std::vector<WAVEFORMATEXTENSIBLE> both = {Pcm(2, 48000, 32), Float(2, 48000)};
    Engine(0, both);
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    // With PCM and float both present, the float range comes second.
    ASSERT_TRUE(IsEqualGUID(Range(1)->SubFormat, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT));
    KSDATARANGE_AUDIO client = ClientRange(GUID_NULL, 0, 0, 0, 0, 0, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT);
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE format = {};
    ULONG resultLength = 0;
    ASSERT_EQ(m_Harness->DataRangeIntersection(0, &client.DataRange, Range(1), sizeof(format), &format,
                                               &resultLength),
              STATUS_SUCCESS);
    EXPECT_TRUE(IsEqualGUID(format.DataFormat.SubFormat, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT));
    EXPECT_EQ(std::memcmp(&format.WaveFormatExt, &both[1], sizeof(WAVEFORMATEXTENSIBLE)), 0);
}

//
// A data format of Size bytes in a heap block of exactly that many bytes plus the attribute list,
// so that the sanitizer build sees any read past either.
//
struct DataFormat {
    // Owns the exact-size block so the sanitizer sees reads past it. Get views its start as the
    // KSDATAFORMAT header.
    std::unique_ptr<uint8_t[]> bytes;
    PKSDATAFORMAT Get() { return PKSDATAFORMAT(bytes.get()); }
};

// The attribute list starts at Size rounded up to 8, so 82 puts it at 88 and 90 at 96. The wave
// copy is clipped to the bytes between WaveOffset and Size: an extensible format in 82 bytes at
// offset 64 gets only 18 of its 40 bytes, while a plain 18-byte WAVEFORMATEX fills exactly 64 to
// 82.
DataFormat MakeDataFormat(ULONG Size, ULONG WaveOffset, const WAVEFORMATEXTENSIBLE &Wave,
                          const std::vector<uint8_t> &Attributes = {})
{
    ULONG listOffset = (Size + 7) & ~7u;
    ULONG total = Attributes.empty() ? Size : listOffset + ULONG(Attributes.size());
    DataFormat format{std::make_unique<uint8_t[]>(total)};
    std::memset(format.bytes.get(), 0, total);
    PKSDATAFORMAT header = format.Get();
    header->FormatSize = Size;
    // The attributes flag is set only when a list follows, so the no-attribute cases carry none.
    header->Flags = Attributes.empty() ? 0 : KSDATAFORMAT_ATTRIBUTES;
    header->MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    header->SubFormat = Wave.SubFormat;
    header->Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    ULONG waveBytes = Wave.Format.wFormatTag == WAVE_FORMAT_EXTENSIBLE ? sizeof(WAVEFORMATEXTENSIBLE)
                                                                      : sizeof(WAVEFORMATEX);
    std::memcpy(format.bytes.get() + WaveOffset, &Wave, std::min(waveBytes, Size - WaveOffset));
    if (!Attributes.empty()) {
        std::memcpy(format.bytes.get() + listOffset, Attributes.data(), Attributes.size());
    }
    return format;
}

// An attribute list: its Size, then attributes of (Size, attribute GUID, mode) each.
struct Attribute {
    ULONG size;
    GUID attribute;
    GUID mode;
};

// Builds a KSMULTIPLE_ITEM header followed by one 40-byte mode entry per attribute. Count is
// always the number of attributes, and only Size is shifted by SizeAdjust. With one entry the list
// is 48 bytes, so -44 leaves Size 4, -20 leaves 28 and -30 leaves 18.
std::vector<uint8_t> AttributeList(const std::vector<Attribute> &Attributes, LONG SizeAdjust = 0)
{
    std::vector<uint8_t> list(sizeof(KSMULTIPLE_ITEM));
    for (const Attribute &a : Attributes) {
        KSATTRIBUTE_AUDIOSIGNALPROCESSING_MODE entry = {};
        // Each entry's own Size is written as given, so 48 can claim more than the 40 bytes the
        // entry has.
        entry.AttributeHeader.Size = a.size;
        entry.AttributeHeader.Attribute = a.attribute;
        entry.SignalProcessingMode = a.mode;
        const uint8_t *bytes = (const uint8_t *)&entry;
        list.insert(list.end(), bytes, bytes + sizeof(entry));
    }
    PKSMULTIPLE_ITEM item = PKSMULTIPLE_ITEM(list.data());
    item->Size = ULONG(LONG(list.size()) + SizeAdjust);
    item->Count = ULONG(Attributes.size());
    return list;
}

// Without a list, the accepted sizes are 82 and 90 for a plain format, 64 or 72 bytes of header
// plus 18, and 104 for an extensible one. With a list they are 88, 96 and 104. A list must carry
// RAW, and any other attribute id gives STATUS_NOT_SUPPORTED.
TEST_F(WaveTest, AStreamFormatIsCheckedBySizePlaceAndModeBeforeAnythingIsRead)
{
    Engine(0, {Pcm(2, 48000, 16), Pcm(2, 48000, 24)});
    ASSERT_EQ(Start(), STATUS_SUCCESS);

    const WAVEFORMATEXTENSIBLE ext = Pcm(2, 48000, 24);
    const WAVEFORMATEXTENSIBLE plain = MakePlainFormat(WAVE_FORMAT_PCM, 2, 48000, 16);
    const WAVEFORMATEXTENSIBLE unlisted = Pcm(2, 44100, 16);
    const GUID &modeId = KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE;
    const GUID &raw = AUDIO_SIGNALPROCESSINGMODE_RAW;
    const std::vector<uint8_t> rawList = AttributeList({{40, modeId, raw}});

    struct Case {
        const char *what;
        ULONG size, offset;
        WAVEFORMATEXTENSIBLE wave;
        std::vector<uint8_t> attributes;
        NTSTATUS status;    // of the format checks
    } cases[] = {
        {"82, plain", 82, 64, plain, {}, STATUS_SUCCESS},
        {"90, plain, 8 bytes in", 90, 72, plain, {}, STATUS_SUCCESS},
        {"104, extensible", 104, 64, ext, {}, STATUS_SUCCESS},
        {"104, not listed", 104, 64, unlisted, {}, STATUS_INVALID_PARAMETER},
        {"88 without attributes", 88, 64, plain, {}, STATUS_INVALID_PARAMETER},
        {"96 without attributes", 96, 72, plain, {}, STATUS_INVALID_PARAMETER},
        {"100", 100, 64, plain, {}, STATUS_INVALID_PARAMETER},
        {"81", 81, 64, plain, {}, STATUS_INVALID_PARAMETER},
        {"extensible in 82 bytes", 82, 64, ext, {}, STATUS_INVALID_PARAMETER},
        {"extensible in 90 bytes", 90, 72, ext, {}, STATUS_INVALID_PARAMETER},
        {"88, plain, RAW", 88, 64, plain, rawList, STATUS_SUCCESS},
        {"96, plain, RAW", 96, 72, plain, rawList, STATUS_SUCCESS},
        {"104, extensible, RAW", 104, 64, ext, rawList, STATUS_SUCCESS},
        {"82 with attributes", 82, 64, plain, rawList, STATUS_INVALID_PARAMETER},
        {"90 with attributes", 90, 72, plain, rawList, STATUS_INVALID_PARAMETER},
        {"two modes, RAW last", 104, 64, ext,
         AttributeList({{40, modeId, AUDIO_SIGNALPROCESSINGMODE_DEFAULT}, {40, modeId, raw}}), STATUS_SUCCESS},
        {"the default mode", 104, 64, ext, AttributeList({{40, modeId, AUDIO_SIGNALPROCESSINGMODE_DEFAULT}}),
         STATUS_INVALID_DEVICE_REQUEST},
        {"another attribute", 104, 64, ext, AttributeList({{40, kUnknownSubformat, raw}}), STATUS_NOT_SUPPORTED},
        {"list Size below 8", 104, 64, ext, AttributeList({{40, modeId, raw}}, -44), STATUS_INVALID_PARAMETER},
        {"attribute cut short", 104, 64, ext, AttributeList({{40, modeId, raw}}, -20), STATUS_INVALID_PARAMETER},
        {"attribute header cut short", 104, 64, ext, AttributeList({{40, modeId, raw}}, -30),
         STATUS_INVALID_PARAMETER},
        {"attribute Size 48", 104, 64, ext, AttributeList({{48, modeId, raw}}), STATUS_INVALID_PARAMETER},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        DataFormat format = MakeDataFormat(c.size, c.offset, c.wave, c.attributes);
        // Both out pointers start as a non-null address, so the failure branch shows that
        // NewStream cleared them.
        PMINIPORTWAVECYCLICSTREAM stream = (PMINIPORTWAVECYCLICSTREAM)&format;
        PDMACHANNEL dma = (PDMACHANNEL)&format;
        PSERVICEGROUP serviceGroup = NULL;
        NTSTATUS status = m_Harness->NewStream(&stream, 0, FALSE, format.Get(), &dma, &serviceGroup);
        EXPECT_EQ(status, c.status);
        if (NT_SUCCESS(status)) {
            ASSERT_NE(stream, nullptr);
            ASSERT_NE(dma, nullptr);
            ASSERT_NE(serviceGroup, nullptr);
            dma->Release();
            serviceGroup->Release();
            stream->Release();
        } else {
            EXPECT_EQ(stream, nullptr);
            EXPECT_EQ(dma, nullptr);
        }
    }
    // A NULL data format is refused whatever the second argument points at.
    EXPECT_EQ(Miniport()->ValidateFormat(NULL, (PWAVEFORMATEX *)&cases), STATUS_INVALID_PARAMETER);
}

// Only pin 0 has modes. A NULL modes array is a size query answering 1 with success, a count of 0
// gets STATUS_BUFFER_TOO_SMALL with the needed count of 1, and room for two fills only the first
// slot with RAW.
TEST_F(WaveTest, RawIsTheOnlyModeOfTheStreamingPin)
{
    Engine(0, {Pcm(2, 48000, 16)});
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    const GUID untouched = kUnknownSubformat;
    struct Case {
        const char *what;
        ULONG pin;
        bool modes, count;
        ULONG countIn;
        NTSTATUS status;
        ULONG countOut;
        bool raw;
    } cases[] = {
        {"count NULL", 0, true, false, 1, STATUS_INVALID_PARAMETER, 1, false},
        {"bridge pin", 1, true, true, 1, STATUS_NOT_SUPPORTED, 1, false},
        {"modes NULL", 0, false, true, 5, STATUS_SUCCESS, 1, false},
        {"no room", 0, true, true, 0, STATUS_BUFFER_TOO_SMALL, 1, false},
        {"room for two", 0, true, true, 2, STATUS_SUCCESS, 1, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Both slots start as the unknown GUID, so any slot the call writes differs from it.
        GUID modes[2] = {untouched, untouched};
        ULONG count = c.countIn;
        EXPECT_EQ(m_Harness->GetModes(c.pin, c.modes ? modes : NULL, c.count ? &count : NULL), c.status);
        EXPECT_EQ(count, c.countOut);
        EXPECT_TRUE(IsEqualGUID(modes[0], c.raw ? AUDIO_SIGNALPROCESSINGMODE_RAW : untouched));
        EXPECT_TRUE(IsEqualGUID(modes[1], untouched));
    }
}

TEST_F(WaveTest, ThePrivatePropertiesAnswerTheEngineRecordAndListedFormats)
{
    Engine(0, {Pcm(2, 48000, 16), Float(2, 48000)});
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    EngineInfo info = {};
    // Filled with 0x5A so that a copied answer differs from the 0xEE value buffer.
    std::memset(&info, 0x5A, sizeof(info));
    ULONG askedIndex = 99;
    // Records the engine index the miniport asks for; the successful cases expect 0.
    m_Hal->On.GetEngineInfo = [&](ULONG Index, EngineInfo *Info) {
        askedIndex = Index;
        *Info = info;
        return NTSTATUS(STATUS_SUCCESS);
    };
    const PCPROPERTY_ITEM *engineInfo = &Filter().AutomationTable->Properties[0];
    const PCPROPERTY_ITEM *formatSupported = &Filter().AutomationTable->Properties[1];

    // The answer takes 32 bytes. With 16 the request fails and the size is left at 16, and with 64
    // only 32 are reported.
    struct InfoCase {
        ULONG bytes;
        NTSTATUS status;
        ULONG valueSize;
    } infoCases[] = {
        {16, STATUS_INVALID_DEVICE_REQUEST, 16},
        {32, STATUS_SUCCESS, 32},
        {64, STATUS_SUCCESS, 32},
    };
    for (const InfoCase &c : infoCases) {
        SCOPED_TRACE(std::to_string(c.bytes) + " bytes");
        auto result = m_Harness->CallProperty(engineInfo, KSPROPERTY_TYPE_GET, ULONG(-1), {},
                                              std::vector<uint8_t>(c.bytes, 0xEE));
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.valueSize, c.valueSize);
        if (NT_SUCCESS(c.status)) {
            EXPECT_EQ(askedIndex, 0u);
            EXPECT_EQ(std::memcmp(result.value.data(), &info, sizeof(info)), 0);
        }
    }
    // Another item on either handler.
    PCPROPERTY_ITEM other = *engineInfo;
    // Each handler serves only its own item, so another id on the engine-info handler, or any id
    // on the format handler by GET, gets STATUS_INVALID_DEVICE_REQUEST.
    other.Id = KSPROPERTY_DRIVERPRIVATE_VERSION;
    EXPECT_EQ(m_Harness->CallProperty(&other, KSPROPERTY_TYPE_GET, ULONG(-1), {}, std::vector<uint8_t>(32)).status,
              STATUS_INVALID_DEVICE_REQUEST);
    other.Handler = WaveFormatSupportedHandler;
    EXPECT_EQ(m_Harness->CallProperty(&other, KSPROPERTY_TYPE_GET, ULONG(-1), {}, std::vector<uint8_t>(40)).status,
              STATUS_INVALID_DEVICE_REQUEST);

    // Copies the first size bytes of the format, with zero padding past its 40 bytes, so 39 yields
    // a value one byte short.
    auto bytesOf = [](const WAVEFORMATEXTENSIBLE &format, size_t size) {
        const uint8_t *bytes = (const uint8_t *)&format;
        std::vector<uint8_t> value(bytes, bytes + std::min(size, sizeof(format)));
        value.resize(size);
        return value;
    };
    WAVEFORMATEXTENSIBLE otherMask = Float(2, 48000);
    // The format-supported check ignores the channel mask, so zeroing it still matches the listed
    // float format.
    otherMask.dwChannelMask = 0;  // not compared
    struct FormatCase {
        const char *what;
        std::vector<uint8_t> value;
        NTSTATUS status;
    } formatCases[] = {
        {"listed", bytesOf(Pcm(2, 48000, 16), 40), STATUS_SUCCESS},
        {"listed float, other mask", bytesOf(otherMask, 40), STATUS_SUCCESS},
        {"not listed", bytesOf(Pcm(2, 44100, 16), 40), STATUS_INVALID_PARAMETER},
        {"39 bytes", bytesOf(Pcm(2, 48000, 16), 39), STATUS_INVALID_PARAMETER},
    };
    for (const FormatCase &c : formatCases) {
        SCOPED_TRACE(c.what);
        auto result = m_Harness->CallProperty(formatSupported, KSPROPERTY_TYPE_SET, ULONG(-1), {}, c.value);
        EXPECT_EQ(result.status, c.status);
        // A SET leaves the value buffer as it was sent, whether or not the format is listed.
        EXPECT_EQ(result.value, c.value);
    }
}

// On render the streaming terminal is the last stream-category input terminal, so 3 wins over 1
// and the line terminal 4 is skipped. On capture it is the stream-category output terminal, 5.
// With no such terminal the call still succeeds and leaves 0xAB.
TEST_F(WaveTest, TheStreamingTerminalIsTheLastOfTheEngineSide)
{
    struct Case {
        ULONG capture;
        std::vector<std::array<ULONG, 3>> terminals;  // id, kind, category
        ULONG expected;
    } cases[] = {
        {0, {{1, EntityKindInputTerminal, TerminalCategoryStream}, {2, EntityKindOutputTerminal, TerminalCategoryStream},
             {3, EntityKindInputTerminal, TerminalCategoryStream}, {4, EntityKindInputTerminal, TerminalCategoryLine}},
         3},
        {1, {{5, EntityKindOutputTerminal, TerminalCategoryStream}, {6, EntityKindInputTerminal, TerminalCategoryStream}},
         5},
        {0, {{7, EntityKindOutputTerminal, TerminalCategoryStream}, {8, EntityKindInputTerminal, TerminalCategorySpeaker}},
         0xAB},
        {1, {}, 0xAB},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expected);
        Engine(c.capture, {Pcm(2, 48000, 16)});
        // The terminals outlive the engine, since Stop at the end of the loop body runs before the
        // vector is destroyed.
        std::vector<std::unique_ptr<FakeTerminal>> terminals;
        for (const auto &t : c.terminals) {
            terminals.push_back(std::make_unique<FakeTerminal>(t[0], t[1], t[2]));
            ASSERT_EQ(m_Engine->AddTerminal(terminals.back().get()), STATUS_SUCCESS);
        }
        ASSERT_EQ(Start(), STATUS_SUCCESS);
        PSUBDEVICEINFO info = NULL;
        ASSERT_EQ(m_Harness->Miniport()->QueryInterface(IID_ISubdeviceInfo, (PVOID *)&info), STATUS_SUCCESS);
        ULONG terminal = 0xAB;
        EXPECT_EQ(info->ResolveTerminal(&terminal), STATUS_SUCCESS);
        EXPECT_EQ(terminal, c.expected);
        info->Release();
        Stop();
    }
}

// The function is started once, outside the loop, so only the miniport's WAVC allocations are
// counted. The loop fails the first, second and later allocations in turn until Init completes
// without an injected failure.
TEST_F(WaveTest, EveryFailedAllocationOfInitIsReturnedAndLeavesNothing)
{
    Engine(0, {Pcm(2, 48000, 16), Float(2, 48000)});
    m_Hal = FakeAudioFunction::Create();
    m_Hal->AnswerEngines({m_Engine});
    ASSERT_EQ(m_Hal->Init(NULL, m_Fdo, m_Pdo, m_Pdo), STATUS_SUCCESS);
    // The engine's reference count, read by adding one reference and dropping it. Each failed Init
    // must leave the count unchanged.
    ULONG engineReferences = m_Engine->AddRef() - 1;
    m_Engine->Release();

    for (uint64_t nth = 1;; nth++) {
        SCOPED_TRACE("allocation " + std::to_string(nth));
        host::pool::FailNthOfTag(kWavc, nth);
        NTSTATUS status = StartMiniport();
        // Read before the failures are cleared; no injection means nth went past the miniport's
        // last allocation, so that Init had to succeed.
        bool injected = host::pool::InjectedFailureCount() > 0;
        host::pool::ClearFailures();
        m_Harness.reset();
        EXPECT_EQ(host::pool::StatsOf(kWavc).liveBlocks, 0u);
        EXPECT_EQ(m_Engine->AddRef() - 1, engineReferences);
        m_Engine->Release();
        if (!injected) {
            EXPECT_EQ(status, STATUS_SUCCESS);
            break;
        }
        EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
        // Stops an endless loop if the failures were never injected.
        ASSERT_LT(nth, 20u);
    }
}

} // namespace
