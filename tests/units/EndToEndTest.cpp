//
// Units on the class 1.0 function of the simulated headset: their nodes join the function's
// entity list bound to the device's values, and go when the function goes.
//
#include "UnitFixture.h"

#include "support/FakeUnit.h"
#include "usb/units/UacBind.h"
#include "model/TerminalCategory.h"

#include "model/IBoolControl.h"
#include "model/ILevelControl.h"

#include <cstring>

#include <usbaudio.h>

namespace unit_test {
namespace {



// Fixture that builds feature units on the simulated headset model and hands them to the audio
// function's entity list.
class EndToEndTest : public UnitTest {
protected:
    void SetUp() override
    {
        UnitTest::SetUp();
        // Set before each test builds, so the feature units built here create and bind their
        // control nodes.
        CFramedFeatureUnit::BindNodes = true;
    }

    // Hands the unit to the function's unit list, as the parser does, and drops the test's
    // reference.
    void Adopt(CUacUnit *unit)
    {
        // After AddEntity, the test's reference from Build or Create is dropped, leaving the unit
        // to the function's list. The release test relies on this to see no live blocks
        // afterwards.
        EXPECT_EQ(Function().AddEntity(unit), STATUS_SUCCESS);
        unit->Release();
    }
};

// A feature unit with id 2 adds a mute node and a volume node as entities 0 and 1. Mute channel 0
// and volume channel 0 read the device's values, 1 and -20 dB. Volume channel 1 takes the saved -3
// dB over the device's value. The bind sends only device-to-host requests.
TEST_F(EndToEndTest, NodesJoinTheFunctionChainedAndBoundToTheDevicesValues)
{
    // The volume node will be entity 1: its second channel has a saved level.
    std::vector<uint8_t> saved(4);
    LONG level = -3 * kDb;
    std::memcpy(saved.data(), &level, 4);
    // The name follows Unit<entity>_<mode>_<channel>: entity 1, mode 0, channel 1.
    host::registry::SetValue(SettingsKey(), u"Unit01_ 0_1", REG_BINARY, saved);
    Model().Cell(2, UAC_CONTROL_MUTE, 0).Cur(1);
    // The model holds -20 * 256 for USB channel 1, which node channel 0 reports as -20 * kDb.
    Model().Cell(2, UAC_CONTROL_VOLUME, 1).Cur(-20 * 256);

    CFramedFeatureUnit *unit = nullptr;
    ASSERT_EQ(Build(&unit, FeatureUnit(2, 1), 0u), STATUS_SUCCESS);
    Adopt(unit);

    ITopoEntity *found = nullptr;
    ASSERT_EQ(Function().FindEntityById(2, &found), STATUS_SUCCESS);
    // The unit itself is found by its descriptor id, apart from the nodes.
    EXPECT_EQ(found, static_cast<ITopoEntity *>(unit));

    // The count covers the two nodes only, not the unit.
    ASSERT_EQ(Function().GetEntityCount(), 2u);
    ITopoEntity *mute = nullptr, *volume = nullptr;
    ASSERT_EQ(Function().GetEntity(0, &mute), STATUS_SUCCESS);
    ASSERT_EQ(Function().GetEntity(1, &volume), STATUS_SUCCESS);
    // The first node waits for the parser to link it to the unit's source.
    EXPECT_EQ(View(mute), (NodeView{0, EntityKindMute, {0}}));
    EXPECT_EQ(View(volume), (NodeView{1, EntityKindVolume, {0}}));

    BYTE on = 0;
    EXPECT_EQ(NodeAs<CUacMuteControl>(mute)->GetValue(0, &on), STATUS_SUCCESS);
    EXPECT_EQ(on, 1);
    CUacVolumeControl *levels = NodeAs<CUacVolumeControl>(volume);
    LONG values[2] = {};
    EXPECT_EQ(levels->GetLevel(0, &values[0]), STATUS_SUCCESS);
    EXPECT_EQ(levels->GetLevel(1, &values[1]), STATUS_SUCCESS);
    EXPECT_EQ(values[0], -20 * kDb);    // the device's
    EXPECT_EQ(values[1], -3 * kDb);     // the saved one wins
    LONG maximum, minimum, step;
    EXPECT_EQ(levels->GetRange(&maximum, &minimum, &step), STATUS_SUCCESS);
    EXPECT_EQ(maximum, 0);
    EXPECT_EQ(minimum, -60 * kDb);
    EXPECT_EQ(step, 256);

    // Binding only read, and read the volume of USB channels 1 and 2.
    std::vector<USHORT> volumeReads;
    for (const usbsim::RequestRecord &r : Model().Log()) {
        // Bit 7 of bmRequestType set means device-to-host, so the bind wrote nothing to the
        // device.
        EXPECT_NE(r.setup.bmRequestType & 0x80, 0) << std::hex << r.setup.bmRequestType;
        // For a GET_CUR, wValue's high byte is the control selector and its low byte the channel.
        if (r.setup.bRequest == USB_AUDIO_REQUEST_GET_CUR && (r.setup.wValue >> 8) == UAC_CONTROL_VOLUME) {
            volumeReads.push_back(r.setup.wValue);
        }
    }
    // Volume reads of USB channels 1 and 2, which back node channels 0 and 1.
    EXPECT_EQ(volumeReads, (std::vector<USHORT>{0x0201, 0x0202}));
}

// Every class GET_CUR to an interface (0xA1) answers with one byte. Volume channel 0 ends at 0,
// and channel 1 keeps the saved -3 dB.
TEST_F(EndToEndTest, AShortReplyAtBindLeavesTheValueAsItWas)
{
    std::vector<uint8_t> saved(4);
    LONG level = -3 * kDb;
    std::memcpy(saved.data(), &level, 4);
    host::registry::SetValue(SettingsKey(), u"Unit01_ 0_1", REG_BINARY, saved);
    Model().AddControlFault({0xA1, USB_AUDIO_REQUEST_GET_CUR, std::nullopt, std::nullopt},
                            usbsim::ControlFault::Short(1));

    CFramedFeatureUnit *unit = nullptr;
    ASSERT_EQ(Build(&unit, FeatureUnit(2, 1), 0u), STATUS_SUCCESS);
    Adopt(unit);

    ITopoEntity *volume = nullptr;
    ASSERT_EQ(Function().GetEntity(1, &volume), STATUS_SUCCESS);
    // Starts at 1, so a zero result must have come from GetLevel.
    LONG values[2] = {1, 1};
    EXPECT_EQ(NodeAs<CUacVolumeControl>(volume)->GetLevel(0, &values[0]), STATUS_SUCCESS);
    EXPECT_EQ(NodeAs<CUacVolumeControl>(volume)->GetLevel(1, &values[1]), STATUS_SUCCESS);
    EXPECT_EQ(values[0], 0);            // one byte of two is no value
    EXPECT_EQ(values[1], -3 * kDb);     // the saved value stands
}

// Binds for the fake unit's nodes: Context is the audio function.
NTSTATUS BindSelectorNode(ITopoEntity *node, CUacUnit *unit, PDEVICE_OBJECT device, PVOID)
{
    return BindSelector(NodeAs<CUacSelectorEntity>(node), unit, device);
}
NTSTATUS BindOutputTypeNode(ITopoEntity *node, CUacUnit *unit, PDEVICE_OBJECT device, PVOID context)
{
    // The context given in the nodesToBuild entry is the function, cast back to CAudioHal here.
    return BindOutputType(NodeAs<CUacOutputTypeEntity>(node), unit, device, static_cast<CAudioHal *>(context));
}
NTSTATUS BindInputTerminalNode(ITopoEntity *node, CUacUnit *unit, PDEVICE_OBJECT, PVOID)
{
    // The terminal binds get a zero-filled EngineInfo that lives only for the call.
    const EngineInfo info = {};
    return BindInputTerminal(NodeAs<CUacInputTerminalEntity>(node), unit, &info);
}
NTSTATUS BindOutputTerminalNode(ITopoEntity *node, CUacUnit *unit, PDEVICE_OBJECT, PVOID)
{
    const EngineInfo info = {};
    return BindOutputTerminal(NodeAs<CUacOutputTerminalEntity>(node), unit, &info);
}
ITopoEntity *NewSecondOutputTerminal(ULONG id, ULONG tag, PVOID)
{
    // Allocates from non-paged pool under the given tag and returns nullptr if the allocation
    // fails. The cast goes through CTopoEntity before the conversion to ITopoEntity.
    auto *node = new (NonPagedPoolNx, tag) CUacOutputTerminalEntity(nullptr, id, 1);
    return node ? static_cast<CTopoEntity *>(node) : nullptr;
}
NTSTATUS BindMixerNode(ITopoEntity *node, CUacUnit *unit, PDEVICE_OBJECT, PVOID)
{
    return BindMixer(NodeAs<CUacMixerEntity>(node), unit);
}
NTSTATUS BindClockNode(ITopoEntity *node, CUacUnit *unit, PDEVICE_OBJECT, PVOID)
{
    return BindClock(NodeAs<CUacClockEntity>(node), unit);
}
NTSTATUS BindSoftVolumeNode(ITopoEntity *node, CUacUnit *unit, PDEVICE_OBJECT device, PVOID)
{
    return BindSoftVolume(NodeAs<CUacSoftVolumeControl>(node), unit, UAC_CONTROL_VOLUME, device);
}
NTSTATUS BindDspSwitchNode(ITopoEntity *node, CUacUnit *unit, PDEVICE_OBJECT device, PVOID)
{
    // This selector matches the one-channel table the release test sets for it.
    return BindDspSwitch(NodeAs<CUacDspSwitchEntity>(node), unit, 0x81, device);
}

// Releasing the device must free every block under the listed pool tags. Each tag has allocations
// while the units live, and none may remain afterwards.
TEST_F(EndToEndTest, ReleasingTheFunctionReleasesUnitsAndNodes)
{
    CFramedFeatureUnit *framed = nullptr;
    ASSERT_EQ(Build(&framed, FeatureUnit(2, 1), 0u), STATUS_SUCCESS);
    Adopt(framed);

    // A unit with a node of every other kind, answering from its tables.
    FakeUnit *fake = FakeUnit::Create(1, {}, USB_AUDIO_AC_MIXER_UNIT);
    fake->levels[UAC_CONTROL_VOLUME] = {0, 0};
    fake->ranges[UAC_CONTROL_VOLUME] = {0, -60 * kDb, kDb};
    fake->bools[0x81] = {1};
    fake->inputCount = 2;
    fake->categories = {TerminalCategoryHeadphones, TerminalCategorySpeaker};
    fake->category = TerminalCategoryHeadphones;
    fake->rates = {48000};
    JackDescriptionRecord jack = {};
    fake->jacks[0] = {jack};
    fake->jacks[1] = {jack, jack};
    // Each entry pairs a node factory with its bind and the context passed to that bind, followed
    // by a flag.
    fake->nodesToBuild = {
        {NewUnitNode<CUacSelectorEntity>, BindSelectorNode, nullptr, true},
        {NewUnitNode<CUacOutputTypeEntity>, BindOutputTypeNode, &Function(), true},
        {NewUnitNode<CUacInputTerminalEntity>, BindInputTerminalNode, nullptr, true},
        {NewSecondOutputTerminal, BindOutputTerminalNode, nullptr, true},
        {NewUnitNode<CUacMixerEntity>, BindMixerNode, nullptr, true},
        {NewUnitNode<CUacClockEntity>, BindClockNode, nullptr, true},
        {NewUnitNode<CUacSoftVolumeControl>, BindSoftVolumeNode, nullptr, true},
        {NewUnitNode<CUacDspSwitchEntity>, BindDspSwitchNode, nullptr, true},
    };
    std::vector<UCHAR> mixer = MixerUnit(9, {2, 3});
    ASSERT_EQ(fake->InitFromDescriptor(PVOID(mixer.data()), Owner(), &Function()), STATUS_SUCCESS);
    Adopt(fake);
    // The framed unit's two nodes plus the fake unit's eight.
    EXPECT_EQ(Function().GetEntityCount(), 2u + 8u);

    const ULONG tags[] = {host::pool::Tag("AUAT"), host::pool::Tag("UA10"), host::pool::Tag("MTag"),
                          host::pool::Tag("VTag"), host::pool::Tag("SelT"), host::pool::Tag("Term"),
                          host::pool::Tag("TMix"), host::pool::Tag("cloc")};
    for (ULONG tag : tags) {
        // Without this check, a tag that was never allocated would pass the zero-live check after
        // release.
        EXPECT_GT(host::pool::StatsOf(tag).totalBlocks, 0u) << host::pool::TagText(tag);
    }

    ReleaseDevice();
    for (ULONG tag : tags) {
        EXPECT_EQ(host::pool::StatsOf(tag).liveBlocks, 0u) << host::pool::TagText(tag);
    }
}

} // namespace
} // namespace unit_test
