//
// The audio functions of families B, C and D through the real configuration parse and device
// start: the function and its default record, the family-D variant, the class of every unit id,
// the family-C terminal rewrite, family D's render formats and effect nodes, refused devices,
// status words, power, and the played and recorded audio.
//
#include "UsbFunctionTest.h"
#include "MessageRecorder.h"

#include "config/BuildConfig.h"
#include "driver/AdapterExtension.h"
#include "model/IBoolControl.h"
#include "model/TerminalCategory.h"
#include "usb/device/UsbAudioDevice.h"
#include "usb/function/Uac1FamilyFunction.h"
#include "usb/units/FamilyBFeatureUnits.h"
#include "usb/units/FamilyCFeatureUnits.h"
#include "usb/units/FamilyDFeatureUnit.h"
#include "usb/units/FamilyTerminals.h"
#include "usb/stream/FamilyDRenderStream.h"
#include "usb/units/Uac1FeatureUnit.h"
#include "usb/units/Uac1InputTerminal.h"
#include "usb/units/Uac1OutputTerminal.h"

#include "tools/PlayRecord.h"
#include "tools/WaveFilterView.h"

#include <host/Pool.h>
#include <host/PortCls.h>
#include <host/Time.h>

#include <usbaudio.h>

#include <algorithm>
#include <functional>

namespace fx = usbsim::fixtures;

namespace {

// Offset in configuration 0 of the AudioControl descriptor of a subtype with the id.
size_t UnitAt(const usbsim::Fixture &fixture, uint8_t subtype, uint8_t id)
{
    const usbsim::Bytes &c = fixture.descriptors.configurations[0];
    for (size_t p = 0; p + 4 <= c.size() && c[p] >= 2; p += c[p]) {
        if (c[p + 1] == USB_AUDIO_CS_INTERFACE && c[p + 2] == subtype && c[p + 3] == id) {
            return p;
        }
    }
    ADD_FAILURE() << "no descriptor of subtype " << int(subtype) << " with id " << int(id);
    return 0;
}

// The fixture with bytes of one unit's descriptor overwritten from offset `at` of it on.
usbsim::Fixture Patched(usbsim::Fixture fixture, const std::string &name, uint8_t subtype, uint8_t id,
                        size_t at, const usbsim::Bytes &bytes)
{
    fixture.descriptors.Patch(UnitAt(fixture, subtype, id) + at, bytes);
    fixture.name = name;
    return fixture;
}

// Offset in configuration 0 of the nth FORMAT_TYPE descriptor of the AudioStreaming interfaces.
size_t FormatTypeAt(const usbsim::Fixture &fixture, size_t n)
{
    const usbsim::Bytes &c = fixture.descriptors.configurations[0];
    bool streaming = false;
    for (size_t p = 0; p + 7 <= c.size() && c[p] >= 2; p += c[p]) {
        if (c[p + 1] == USB_INTERFACE_DESCRIPTOR_TYPE) {
            streaming = c[p + 6] == USB_AUDIO_SUBCLASS_AUDIOSTREAMING;
        } else if (streaming && c[p + 1] == USB_AUDIO_CS_INTERFACE && c[p + 2] == USB_AUDIO_AS_FORMAT_TYPE &&
                   n-- == 0) {
            return p;
        }
    }
    ADD_FAILURE() << "no such FORMAT_TYPE";
    return 0;
}

// The family-D device with another identification string.
usbsim::Fixture WithIdString(usbsim::Fixture fixture, const std::string &name, const std::u16string &id)
{
    std::u16string text = id;
    usbsim::Bytes string{uint8_t(2 + 2 * text.size()), 3};
    for (char16_t c : text) {
        string.push_back(uint8_t(c));
        string.push_back(uint8_t(c >> 8));
    }
    fixture.descriptors.strings[0x50] = string;
    fixture.name = name;
    return fixture;
}

usbsim::Fixture WithVendor(usbsim::Fixture fixture, uint16_t vendorId)
{
    fixture.descriptors.device[8] = uint8_t(vendorId);
    fixture.descriptors.device[9] = uint8_t(vendorId >> 8);
    return fixture;
}

// Whether the unit is an object of class T itself: the same virtual table as a new T.
template <class T> bool IsOfClass(ITopoEntity *entity)
{
    T *reference = new (NonPagedPoolNx, POOL_TAG('T', 'e', 's', 't')) T(nullptr, 0);
    reference->AddRef();
    const void *expected = *reinterpret_cast<void *const *>(static_cast<CUacUnit *>(reference));
    const void *actual = *reinterpret_cast<void *const *>(static_cast<CUacUnit *>(static_cast<CTopoEntity *>(entity)));
    reference->Release();
    return expected == actual;
}

typedef bool (*IsClassFn)(ITopoEntity *);
#define CLASS(C) IsOfClass<C>, #C

struct UnitClass {
    UCHAR id;
    IsClassFn isClass;
    const char *className;
};

class FamilyFunctionTest : public UsbFunctionTest {
protected:
    void TearDown() override
    {
        m_messages.Detach();
        UsbFunctionTest::TearDown();
    }

    usbsim::SimUacDevice &Device() { return m_session->Device(); }

    ITopoEntity *Unit(ULONG id)
    {
        ITopoEntity *unit = nullptr;
        EXPECT_EQ(Function().FindEntityById(id, &unit), STATUS_SUCCESS) << "unit " << id;
        return unit;
    }

    // The device object of the driver's own start (StartWithDriver).
    CUsbAudioDevice &DriverDevice()
    {
        PAUDIOFUNCTION adapter = GetAdapterExtension(m_session->Fdo())->AudioFunction;
        return *static_cast<CUsbAudioDevice *>(static_cast<CAudioHal *>(adapter));
    }

    // The function the driver's device object aggregates.
    CUsbAudioFunction &DriverFunction()
    {
        return *static_cast<CUsbAudioFunction *>(static_cast<CAudioHal *>(DeviceState::Function(DriverDevice())));
    }

    std::vector<std::u16string> Subdevices()
    {
        std::vector<std::u16string> names = host::portcls::Subdevices(m_session->Fdo());
        std::sort(names.begin(), names.end());
        return names;
    }

    // Class requests the device received since its log was cleared.
    size_t ClassRequests()
    {
        size_t n = 0;
        for (const usbsim::RequestRecord &r : Device().Log()) {
            n += (r.setup.bmRequestType & 0x60) == 0x20;
        }
        return n;
    }

    MessageRecorder m_messages;
};

//
// Start and identification
//

TEST_F(FamilyFunctionTest, EachFamilyStartsWithItsFunctionAndDefaultRecord)
{
    struct Case {
        std::string name;
        usbsim::Fixture fixture;
        ULONG tag;
        size_t objectSize;
        BuildConfig::FeatureDefaults record;
        UCHAR variant;                      // family D
        std::vector<uint8_t> stringsRead;
    };
    const ULONG B = host::pool::Tag("FMLB"), C = host::pool::Tag("FMLC"), D = host::pool::Tag("FMLD");
    const size_t sizeB = sizeof(CUac1FamilyBFunction), sizeC = sizeof(CUac1FamilyCFunction),
                 sizeD = sizeof(CUac1FamilyDFunction);
    // Family D reads its string once more for the variant; nothing else of the class 1.0
    // identification runs.
    const std::vector<uint8_t> once = {0x50}, twice = {0x50, 0x50};
    const std::vector<Case> cases = {
        {"family-b", fx::FamilyB(), B, sizeB, {0x003FE02F, 12, 0}, 0, once},
        {"family-c (listed)", fx::FamilyC(), C, sizeC, {0x24, 0, 0}, 0, once},
        {"family-c, another product", WithProduct(fx::FamilyC(), 0x0502), C, sizeC, {0xF, 0, 0}, 0, once},
        {"family-d 0x0601", fx::FamilyD(), D, sizeD, {0x003E0084, 0, 0x41}, 6, twice},
        {"family-d 0x0606", WithProduct(fx::FamilyD(), 0x0606), D, sizeD, {0x003E0084, 0, 0}, 6, twice},
        {"family-d 0x060B", WithProduct(fx::FamilyD(), 0x060B), D, sizeD, {0x003E0084, 0, 0x40}, 6, twice},
        {"family-d 0x0615", WithProduct(fx::FamilyD(), 0x0615), D, sizeD, {0x003E1080, 0, 0}, 6, twice},
        {"family-d, unlisted product", WithProduct(fx::FamilyD(), 0x0616), D, sizeD, {0x003E1084, 0, 0}, 6, twice},
        {"family-d variant 5", WithProduct(fx::FamilyD(u'5'), 0x0606), D, sizeD, {0x00020006, 8, 0}, 5, twice},
        {"family-d, string 0x32 only", OnlyAlternateString(fx::FamilyD()), D, sizeD, {0x003E0084, 0, 0x41}, 6,
         {0x50, 0x32, 0x50, 0x32}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(Start(c.fixture), STATUS_SUCCESS);

        host::pool::BlockInfo block;
        ASSERT_TRUE(host::pool::FindBlock(&Function(), &block));
        EXPECT_EQ(block.tag, c.tag);
        EXPECT_EQ(block.size, c.objectSize);
        EXPECT_EQ(block.type, NonPagedPoolNx);
        if (c.tag == D) {
            EXPECT_EQ(static_cast<CUac1FamilyDFunction &>(Function()).GetVariant(), c.variant);
        }

        // No builder: the parse keeps none, the function answers no query for one, and the
        // device's count is where it was.
        EXPECT_EQ(Adapter().FunctionBuilder(), nullptr);
        PVOID builder = nullptr;
        EXPECT_NE(Function().QueryInterface(IID_IAudioFunctionBuilder, &builder), STATUS_SUCCESS);
        EXPECT_EQ(builder, nullptr);
        EXPECT_EQ(Adapter().referencesAfterParse, Adapter().referencesBeforeParse);
        EXPECT_EQ(StringsRead(), c.stringsRead);

        // Every engine (render headphones, capture microphone) serves the record.
        ULONG engines = Function().GetEngineCount();
        ASSERT_EQ(engines, 2u);
        for (ULONG index = 0; index < engines; index++) {
            EngineInfo info = {};
            EXPECT_EQ(Function().GetEngineInfo(index, &info), STATUS_SUCCESS);
            EXPECT_EQ(info.FeatureMask, c.record.FeatureMask);
            EXPECT_EQ(info.FeatureMask2, c.record.SecondFeatureWord);
            EXPECT_EQ(info.Flags, c.record.Flags);
        }
        EndSession();
        RestartSystem();
    }
}

// The variant is the string's seventh code unit. Any other, or none, refuses the device before a
// unit or a stream is made, and leaves nothing behind.
TEST_F(FamilyFunctionTest, FamilyDOfAnUnknownVariantIsRefusedBeforeAnythingIsBuilt)
{
    // The string answers the configuration parse and then no more.
    usbsim::Fixture unreadable = fx::FamilyD();
    unreadable.name = "family-d, string unreadable the second time";
    auto configure = unreadable.configure;
    unreadable.configure = [configure](usbsim::SimUacDevice &d) {
        configure(d);
        const usbsim::ControlMatch string50{0x80, 0x06, 0x0350, 0x0409};
        d.OnRequest(string50, [&d, string50] { d.AddControlFault(string50, usbsim::ControlFault::Stalled()); });
    };
    const std::vector<usbsim::Fixture> cases = {
        fx::MalformedByName("family-d-unknown-variant"),
        WithIdString(fx::FamilyD(), "family-d, \"TXK7Q2\" alone", u"TXK7Q2"),
        WithIdString(fx::FamilyD(), "family-d, variant 'a'", u"TXK7Q2a AUDIO"),
        unreadable,
    };
    for (const usbsim::Fixture &fixture : cases) {
        SCOPED_TRACE(fixture.name);
        EXPECT_EQ(Start(fixture), STATUS_UNSUCCESSFUL);
        // The function object is the family's only block and the unit list the only one of the
        // streams' tag: no unit, node or stream was made.
        EXPECT_EQ(host::pool::StatsOf(host::pool::Tag("FMLD")).totalBlocks, 1u);
        EXPECT_EQ(host::pool::StatsOf(host::pool::Tag("UAC1")).totalBlocks, 1u);
        EndSession();
        for (ULONG tag : {host::pool::Tag("FMLD"), host::pool::Tag("UAC1"), host::pool::Tag("pmet")}) {
            EXPECT_EQ(host::pool::StatsOf(tag).liveBlocks, 0u) << host::pool::TagText(tag);
        }
        RestartSystem();
    }
}

TEST_F(FamilyFunctionTest, EachUnitIdGetsItsFamilysClass)
{
    struct Case {
        usbsim::Fixture fixture;
        ULONG unitCount;
        std::vector<UnitClass> units;
    };
    const std::vector<Case> cases = {
        {fx::FamilyB(), 11,
         {{9, CLASS(CFamilyBFeatureUnitId9)},
          {13, CLASS(CFamilyBFeatureUnitId13)},
          {14, CLASS(CFamilyBFeatureUnitId13)},
          {10, CLASS(CFamilyBFeatureUnitId10)},
          {11, CLASS(CFamilyBFeatureUnitId10)},
          {12, CLASS(CFamilyBFeatureUnitId10)},
          {15, CLASS(CUac1FeatureUnit)},
          {1, CLASS(CFamilyBInputTerminal)},
          {4, CLASS(CFamilyBInputTerminal)},
          {3, CLASS(CFamilyBOutputTerminal)},
          {5, CLASS(CFamilyBOutputTerminal)}}},
        {fx::FamilyC(), 11,
         {{9, CLASS(CFamilyCFeatureUnitId9)},
          {10, CLASS(CFamilyCFeatureUnitId10)},
          {13, CLASS(CFamilyCFeatureUnitId13)},
          {11, CLASS(CUac1FeatureUnit)},
          {12, CLASS(CUac1FeatureUnit)},
          {14, CLASS(CUac1FeatureUnit)},
          {15, CLASS(CUac1FeatureUnit)},
          {1, CLASS(CFamilyCInputTerminal)},
          {3, CLASS(CFamilyCOutputTerminal)}}},
        {fx::FamilyD(), 6,
         {{2, CLASS(CFamilyDFeatureUnit)},
          {5, CLASS(CFamilyDFeatureUnit)},
          {1, CLASS(CUac1InputTerminal)},
          {4, CLASS(CUac1InputTerminal)},
          {3, CLASS(CUac1OutputTerminal)},
          {6, CLASS(CUac1OutputTerminal)}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fixture.name);
        ASSERT_EQ(Start(c.fixture), STATUS_SUCCESS);
        EXPECT_EQ(Function().GetUnitCount(), c.unitCount);
        for (const UnitClass &u : c.units) {
            ITopoEntity *unit = Unit(u.id);
            ASSERT_NE(unit, nullptr);
            EXPECT_TRUE(u.isClass(unit)) << "unit " << int(u.id) << " is not a " << u.className;
        }
        EndSession();
        RestartSystem();
    }
}

// The maker's family-C devices call their headphones a speaker: terminal 3's type is rewritten
// in the stored descriptor, so the render engine is named for a speaker. Family B, another
// maker's family-C device and another terminal id keep theirs.
TEST_F(FamilyFunctionTest, FamilyCsRewriteRowNamesTheRenderEngineForASpeaker)
{
    struct Case {
        std::string name;
        usbsim::Fixture fixture;
        USHORT storedType;
        std::u16string renderFilter;
    };
    usbsim::Fixture otherId = Patched(fx::FamilyC(), "family-c, output terminal 7", USB_AUDIO_AC_OUTPUT_TERMINAL, 3,
                                      3, {7});
    const std::vector<Case> cases = {
        {"family-c", fx::FamilyC(), 0x0301, u"SPKOut00Wave"},
        {"family-c, another vendor", WithVendor(fx::FamilyC(), 0x1234), 0x0302, u"HPOut00Wave"},
        {"family-c, output terminal 7", otherId, 0x0302, u"HPOut00Wave"},
        {"family-b", fx::FamilyB(), 0x0302, u"HPOut00Wave"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(StartWithDriver(c.fixture), STATUS_SUCCESS);
        const UCHAR terminalId = c.fixture.name == otherId.name ? 7 : 3;
        const UCHAR *terminal = reinterpret_cast<const UCHAR *>(DriverDevice().GetConfigurationDescriptor()) +
                                UnitAt(c.fixture, USB_AUDIO_AC_OUTPUT_TERMINAL, terminalId);
        EXPECT_EQ(USHORT(terminal[4] | terminal[5] << 8), c.storedType);
        std::vector<std::u16string> names = Subdevices();
        EXPECT_NE(std::find(names.begin(), names.end(), c.renderFilter), names.end());
        EXPECT_NE(std::find(names.begin(), names.end(), u"MicIn00Wave"), names.end());
        EndSession();
        RestartSystem();
    }
}

//
// Family D's streams
//

struct EngineState : public CStreamEngine {
    static CSimpleList *ListA(CStreamEngine &e) { return static_cast<EngineState &>(e).m_ProcessorListA; }
};

struct FamilyFormatRow {
    ULONG rate;
    USHORT channels, blockAlign, validBits;
    ULONG mask;
};

std::vector<FamilyFormatRow> FormatsOf(IStreamEngine *engine)
{
    std::vector<FamilyFormatRow> rows;
    for (ULONG i = 0; i < engine->GetFormatCount(); i++) {
        WAVEFORMATEXTENSIBLE f = {};
        EXPECT_EQ(engine->GetFormat(i, &f), STATUS_SUCCESS);
        EXPECT_TRUE(IsEqualGUID(f.SubFormat, KSDATAFORMAT_SUBTYPE_PCM));
        EXPECT_EQ(f.Format.nAvgBytesPerSec, f.Format.nSamplesPerSec * f.Format.nBlockAlign);
        rows.push_back({f.Format.nSamplesPerSec, f.Format.nChannels, f.Format.nBlockAlign,
                        f.Samples.wValidBitsPerSample, f.dwChannelMask});
    }
    return rows;
}

bool operator==(const FamilyFormatRow &a, const FamilyFormatRow &b)
{
    return a.rate == b.rate && a.channels == b.channels && a.blockAlign == b.blockAlign &&
           a.validBits == b.validBits && a.mask == b.mask;
}

std::ostream &operator<<(std::ostream &out, const FamilyFormatRow &f)
{
    return out << f.rate << " Hz " << f.channels << " ch align " << f.blockAlign << " valid " << f.validBits
               << " mask 0x" << std::hex << f.mask << std::dec;
}

// The render interface's stereo alternate settings become eight-channel formats, offered although
// the engine plays to headphones, and the wave filter offers them; capture is the class 1.0
// parse's. A type III alternate setting adds nothing and changes nothing else.
TEST_F(FamilyFunctionTest, FamilyDRendersInEightChannelsWhateverTheTerminal)
{
    usbsim::Fixture typeThree = fx::FamilyD();
    typeThree.descriptors.Patch(FormatTypeAt(typeThree, 1) + 3, {USB_AUDIO_FORMAT_TYPE_III});
    typeThree.name = "family-d, the 24-bit setting of type III";

    const FamilyFormatRow f44{44100, 8, 16, 16, 0x63F}, f48{48000, 8, 16, 16, 0x63F}, f48x24{48000, 8, 24, 24, 0x63F};
    struct Case {
        usbsim::Fixture fixture;
        std::vector<FamilyFormatRow> render;
    };
    const std::vector<Case> cases = {
        {fx::FamilyD(), {f44, f48, f48x24}},
        {typeThree, {f44, f48}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fixture.name);
        ASSERT_EQ(StartWithDriver(c.fixture), STATUS_SUCCESS);
        CUsbAudioFunction &function = DriverFunction();
        ASSERT_EQ(function.GetEngineCount(), 2u);
        for (ULONG index = 0; index < 2; index++) {
            PSTREAMENGINE engine = nullptr;
            ASSERT_EQ(function.GetEngine(index, &engine), STATUS_SUCCESS);
            if (engine->IsCapture()) {
                EXPECT_EQ(FormatsOf(engine), (std::vector<FamilyFormatRow>{{48000, 1, 2, 16, KSAUDIO_SPEAKER_MONO},
                                                                      {48000, 1, 2, 16, 0}}));
                continue;
            }
            EXPECT_EQ(engine->GetKind(), ULONG(TerminalCategoryHeadphones));
            EXPECT_EQ(FormatsOf(engine), c.render);
            host::pool::BlockInfo block;
            ASSERT_TRUE(host::pool::FindBlock(static_cast<CStreamEngine *>(engine), &block));
            EXPECT_EQ(block.tag, host::pool::Tag("UAC1"));
            EXPECT_EQ(block.size, sizeof(CFamilyDRenderStream));
        }
        EXPECT_NE(usbaudio_sim::DescribeWaveFilters().find("render filter HPOut00Wave\n    range: PCM, up to 8 channels,"),
                  std::string::npos)
            << usbaudio_sim::DescribeWaveFilters();
        EndSession();
        RestartSystem();
    }
}

// Unit 2's effect nodes run in the render engine's list A in the order of the path: the ZPR node
// (the unit's last) before the virtualizer.
TEST_F(FamilyFunctionTest, FamilyDEffectNodesRunInPathOrder)
{
    ASSERT_EQ(Start(fx::FamilyD()), STATUS_SUCCESS);
    CUacUnit *unit = static_cast<CUacUnit *>(static_cast<CTopoEntity *>(Unit(2)));
    std::vector<PVOID> effects;
    ULONG nodes = 0;
    ASSERT_EQ(unit->GetNodeCount(&nodes), STATUS_SUCCESS);
    for (ULONG i = 0; i < nodes; i++) {
        ITopoEntity *node = nullptr;
        ASSERT_EQ(unit->GetNode(i, &node), STATUS_SUCCESS);
        PSTREAMPROCESSOR processor = nullptr;
        if (NT_SUCCESS(node->QueryInterface(IID_IStreamProcessor, (PVOID *)&processor))) {
            effects.push_back(processor);
            processor->Release();
        }
    }
    ASSERT_EQ(effects.size(), 2u);

    PSTREAMENGINE render = nullptr;
    for (ULONG index = 0; index < Function().GetEngineCount(); index++) {
        PSTREAMENGINE engine;
        if (NT_SUCCESS(Function().GetEngine(index, &engine)) && !engine->IsCapture()) {
            render = engine;
        }
    }
    ASSERT_NE(render, nullptr);
    CSimpleList *listA = EngineState::ListA(*static_cast<CStreamEngine *>(render));
    std::vector<PVOID> run;
    PSIMPLE_LIST_NODE position = listA->GetHeadPosition();
    PVOID data;
    while (listA->GetNext(&position, &data)) {
        run.push_back(data);
    }
    EXPECT_EQ(run, (std::vector<PVOID>{effects[1], effects[0]}));
}

//
// Refusals
//

// Malformed AudioControl interfaces end the start with the parse's status; the units already
// built go with the function.
TEST_F(FamilyFunctionTest, MalformedAudioControlInterfacesFailTheStartCleanly)
{
    const uint8_t FU = USB_AUDIO_AC_FEATURE_UNIT;
    struct Case {
        usbsim::Fixture fixture;
        NTSTATUS status;
    };
    const std::vector<Case> cases = {
        {Patched(fx::FamilyB(), "b: a processing unit", FU, 13, 2, {USB_AUDIO_AC_PROCESSING_UNIT}), STATUS_UNSUCCESSFUL},
        {Patched(fx::FamilyB(), "b: a zero-length descriptor", FU, 13, 0, {0}), STATUS_UNSUCCESSFUL},
        {Patched(fx::FamilyB(), "b: a source cycle", FU, 9, 4, {14}), STATUS_UNSUCCESSFUL},
        {Patched(fx::FamilyB(), "b: a feature unit without mute", FU, 15, 6, {0x02}), STATUS_INSUFFICIENT_RESOURCES},
        {Patched(fx::FamilyC(), "c: a processing unit", FU, 13, 2, {USB_AUDIO_AC_PROCESSING_UNIT}), STATUS_UNSUCCESSFUL},
        {Patched(fx::FamilyC(), "c: a zero-length descriptor", FU, 13, 0, {0}), STATUS_UNSUCCESSFUL},
        {Patched(fx::FamilyC(), "c: a source cycle", FU, 9, 4, {14}), STATUS_UNSUCCESSFUL},
        {Patched(fx::FamilyC(), "c: a feature unit without mute", FU, 15, 6, {0x02}), STATUS_INSUFFICIENT_RESOURCES},
        {Patched(fx::FamilyD(), "d: a processing unit", FU, 2, 2, {USB_AUDIO_AC_PROCESSING_UNIT}), STATUS_UNSUCCESSFUL},
        {Patched(fx::FamilyD(), "d: a zero-length descriptor", FU, 5, 0, {0}), STATUS_UNSUCCESSFUL},
        {Patched(fx::FamilyD(), "d: a source cycle", FU, 2, 4, {3}), STATUS_UNSUCCESSFUL},
        {Patched(fx::FamilyD(), "d: a feature unit without mute", FU, 5, 6, {0x02}), STATUS_INSUFFICIENT_RESOURCES},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fixture.name);
        EXPECT_EQ(Start(c.fixture), c.status);
        EndSession();
        for (ULONG tag : {host::pool::Tag("FMLB"), host::pool::Tag("FMLC"), host::pool::Tag("FMLD"),
                          host::pool::Tag("UAC1"), host::pool::Tag("UA10")}) {
            EXPECT_EQ(host::pool::StatsOf(tag).liveBlocks, 0u) << host::pool::TagText(tag);
        }
        RestartSystem();
    }
}

//
// Status words and power
//

// Family B's unit 14 re-reads its node and reports it; unit 9 reads nothing back; an output
// terminal makes every engine install again (a wave filter taken away comes back).
TEST_F(FamilyFunctionTest, FamilyBsStatusWordsRefreshWhatTheyName)
{
    ASSERT_EQ(StartWithDriver(fx::FamilyB()), STATUS_SUCCESS);
    RunFor(host::Milliseconds(20));
    CUsbAudioFunction &function = DriverFunction();
    m_messages.Attach(static_cast<IAudioFunction *>(&function));

    ITopoEntity *unit14 = nullptr;
    ASSERT_EQ(function.FindEntityById(14, &unit14), STATUS_SUCCESS);
    ITopoEntity *muteNode = nullptr;
    ASSERT_EQ(static_cast<CUacUnit *>(static_cast<CTopoEntity *>(unit14))->GetNode(0, &muteNode), STATUS_SUCCESS);

    struct Case {
        std::string name;
        usbsim::Bytes word;
        std::vector<ULONG> messages;
        bool reinstalls;
    };
    const std::vector<Case> cases = {
        {"unit 14 (mute only)", {0x80, 14}, {muteNode->GetId()}, false},
        {"unit 9", {0x80, 9}, {}, false},
        {"output terminal 3", {0x80, 3}, {}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The render engine's wave filter goes away behind the function's back.
        PSTREAMENGINE render = nullptr;
        for (ULONG index = 0; index < function.GetEngineCount(); index++) {
            PSTREAMENGINE engine;
            if (NT_SUCCESS(function.GetEngine(index, &engine)) && !engine->IsCapture()) {
                render = engine;
            }
        }
        ASSERT_NE(render, nullptr);
        ASSERT_EQ(render->RemoveMiniport(m_session->Fdo(), nullptr, static_cast<IAudioFunction *>(&function)),
                  STATUS_SUCCESS);
        std::vector<std::u16string> before = Subdevices();
        ASSERT_EQ(std::count(before.begin(), before.end(), u"HPOut00Wave"), 0);

        Device().Cell(14, USB_AUDIO_FU_MUTE_CONTROL, 0).cur ^= 1;
        Device().PostStatus(c.word);
        RunFor(host::Milliseconds(20));
        EXPECT_EQ(m_messages.Take(), c.messages);
        std::vector<std::u16string> names = Subdevices();
        EXPECT_EQ(std::count(names.begin(), names.end(), u"HPOut00Wave"), c.reinstalls ? 1 : 0);
        if (!c.reinstalls) {
            ASSERT_EQ(function.InstallEngines(), STATUS_SUCCESS);
        }
    }
    m_messages.Detach();
}

// A device that lost its control values in D3 gets them back at D0; no chip setting is sent on
// the way (the families keep none).
TEST_F(FamilyFunctionTest, D3ThenD0RestoresEveryControlValue)
{
    struct CellId {
        uint8_t unit, selector, channel;
    };
    struct Case {
        usbsim::Fixture fixture;
        std::vector<CellId> cells;
    };
    const std::vector<CellId> cellsBc = {
        {14, USB_AUDIO_FU_MUTE_CONTROL, 0}, {15, USB_AUDIO_FU_MUTE_CONTROL, 0},
        {11, USB_AUDIO_FU_VOLUME_CONTROL, 0}, {9, USB_AUDIO_FU_VOLUME_CONTROL, 1},
    };
    const std::vector<Case> cases = {
        {fx::FamilyB(), cellsBc},
        {fx::FamilyC(), cellsBc},
        {fx::FamilyD(),
         {{2, USB_AUDIO_FU_MUTE_CONTROL, 0}, {5, USB_AUDIO_FU_MUTE_CONTROL, 0}, {2, USB_AUDIO_FU_VOLUME_CONTROL, 1}}},
    };
    for (const Case &c : cases) {
        const usbsim::Fixture &fixture = c.fixture;
        const std::vector<CellId> &cells = c.cells;
        SCOPED_TRACE(fixture.name);
        ASSERT_EQ(Start(fixture), STATUS_SUCCESS);
        ASSERT_EQ(Function().Start(), STATUS_SUCCESS);
        RunFor(host::Milliseconds(20));

        std::vector<int32_t> before;
        for (const CellId &cell : cells) {
            before.push_back(Device().Cell(cell.unit, cell.selector, cell.channel).cur);
        }

        POWER_STATE d3, d0;
        d3.DeviceState = PowerDeviceD3;
        d0.DeviceState = PowerDeviceD0;
        Function().PowerChangeState(d3);
        for (const CellId &cell : cells) {
            int32_t &cur = Device().Cell(cell.unit, cell.selector, cell.channel).cur;
            cur = cell.selector == USB_AUDIO_FU_MUTE_CONTROL ? cur ^ 1 : cur - 256;
        }
        Device().ClearLog();
        Function().PowerChangeState(d0);
        RunFor(host::Milliseconds(20));

        for (size_t i = 0; i < cells.size(); i++) {
            EXPECT_EQ(Device().Cell(cells[i].unit, cells[i].selector, cells[i].channel).cur, before[i])
                << "unit " << int(cells[i].unit) << " selector " << int(cells[i].selector);
        }
        // No vendor request or HID report carries chip settings to the device; family D's
        // feature unit 2 gets its own vendor controls (the effect switches) back.
        for (const usbsim::RequestRecord &r : Device().Log()) {
            bool effectSwitch = (r.setup.wIndex >> 8) == 2 && ((r.setup.wValue >> 8) == 0x8B || (r.setup.wValue >> 8) == 0x8C);
            EXPECT_TRUE((r.setup.bmRequestType & 0xE0) != 0x40 || (fixture.name == "family-d" && effectSwitch))
                << "a vendor request to the device: " << std::hex << r.setup.wValue << " " << r.setup.wIndex;
            EXPECT_FALSE(r.setup.bmRequestType == 0x21 && r.setup.bRequest == 0x09) << "a HID output report";
        }
        EXPECT_EQ(Function().Stop(), STATUS_SUCCESS);
        EndSession();
        RestartSystem();
    }
}

//
// Played and recorded audio
//

// Families B and C deliver the played audio itself. Family D plays eight channels and the device
// gets the front pair after the render path's limiters, the tail still in them at the end. The
// recording is what the device sent.
TEST_F(FamilyFunctionTest, PlaysAndRecordsBitExactly)
{
    for (const usbsim::Fixture &fixture : {fx::FamilyB(), fx::FamilyC(), fx::FamilyD()}) {
        SCOPED_TRACE(fixture.name);
        usbaudio_sim::Session session(fixture);
        ASSERT_EQ(session.Run(), STATUS_SUCCESS);
        usbaudio_sim::PlayRecordOptions options;
        options.play = usbaudio_sim::ToneClip(48000, 2, 16, 1);
        if (fixture.name == "family-d") {
            usbaudio_sim::ForFamilyD(&options);
            ASSERT_EQ(options.play.channels, 8);
        }
        usbaudio_sim::PlayRecordResult r = usbaudio_sim::PlayAndRecord(session, options);
        std::string report = usbaudio_sim::FormatPlayRecord(r, "tone", "-");
        ASSERT_TRUE(r.ran) << report;
        EXPECT_TRUE(r.render.comparison.Equal()) << report;
        EXPECT_TRUE(r.capture.comparison.Equal(true)) << report;
        EXPECT_TRUE(usbaudio_sim::PlayRecordHolds(r)) << report;
        EXPECT_TRUE(r.loopbackChecked) << report;
    }
}

} // namespace
