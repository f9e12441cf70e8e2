//
// The class 2.0 DAC's clock and feature units on the function: their nodes join the function's
// entity list bound to the device's values, the graph's build hands every value back to the
// device, and nothing stays once the function goes.
//
#include "Uac2UnitFixture.h"
#include "NodeHolder.h"

#include "usb/units/Uac2ClockSource.h"
#include "usb/units/Uac2FeatureUnit.h"
#include "usb/units/UacNodes.h"

#include <usbaudio.h>

namespace unit_test {
namespace {



class Uac2EndToEndTest : public Uac2UnitTest {
protected:
    // Builds the unit from the DAC's own descriptor and hands it to the function's unit list,
    // as the parser does.
    template <class TUnit> void BuildAndAdopt(UCHAR subtype, UCHAR id)
    {
        const usbsim::Bytes &configuration = Model().Descriptors().configurations[0];
        for (size_t at = 0; at + 4 < configuration.size() && configuration[at]; at += configuration[at]) {
            if (configuration[at + 1] == USB_AUDIO_CS_INTERFACE && configuration[at + 2] == subtype &&
                configuration[at + 3] == id) {
                TUnit *unit = nullptr;
                ASSERT_EQ(Build(&unit, std::vector<UCHAR>(&configuration[at], &configuration[at] + configuration[at]),
                                0u),
                          STATUS_SUCCESS);
                EXPECT_EQ(Function().AddEntity(unit), STATUS_SUCCESS);
                unit->Release();
                return;
            }
        }
        FAIL() << "no unit " << int(id);
    }

    ITopoEntity *Entity(ULONG index)
    {
        ITopoEntity *entity = nullptr;
        EXPECT_EQ(Function().GetEntity(index, &entity), STATUS_SUCCESS);
        return entity;
    }
};

TEST_F(Uac2EndToEndTest, TheDacsUnitsBuildBoundNodesThatTheGraphHandsBack)
{
    // Node 2 will be unit 2's volume and node 9 unit 5's software volume: saved levels for them.
    host::registry::SetValue(SettingsKey(), u"Unit02_ 0_1", REG_BINARY, LongBytes(-3 * kDb));
    host::registry::SetValue(SettingsKey(), u"Unit09_ 0_0", REG_BINARY, LongBytes(-6 * kDb));
    Model().Cell(2, UAC_CONTROL_MUTE, 0).Cur(1);
    Model().Cell(2, UAC_CONTROL_VOLUME, 1).Cur(-20 * 256);

    BuildAndAdopt<CUac2ClockSource>(USB_AUDIO2_AC_CLOCK_SOURCE, 41);
    BuildAndAdopt<CUac2FeatureUnit>(USB_AUDIO_AC_FEATURE_UNIT, 2);
    BuildAndAdopt<CUac2FeatureUnit>(USB_AUDIO_AC_FEATURE_UNIT, 5);

    const std::vector<NodeView> expected{
        {0, EntityKindClock, {}},
        {1, EntityKindMute, {0}}, {2, EntityKindVolume, {1}},
        {3, EntityKindMute, {0}}, {4, EntityKindVolume, {3}}, {5, EntityKindAgc, {4}}, {6, EntityKindLoudness, {5}},
        {7, EntityKindGainPad, {6}}, {8, EntityKindVendorSwitch, {7}}, {9, EntityKindVolume, {8}},
    };
    ASSERT_EQ(Function().GetEntityCount(), expected.size());
    for (ULONG i = 0; i < expected.size(); i++) {
        EXPECT_EQ(View(Entity(i)), expected[i]);
    }

    // Bound with the device's values, a saved one winning.
    ULONG rates[8], count = 8;
    ASSERT_EQ(NodeAs<CUacClockEntity>(Entity(0))->GetRates(&count, rates), STATUS_SUCCESS);
    EXPECT_EQ(std::vector<ULONG>(rates, rates + count), (std::vector<ULONG>{44100, 48000, 88200, 96000, 176400, 192000}));
    BYTE on = 0;
    EXPECT_EQ(NodeAs<CUacMuteControl>(Entity(1))->GetValue(0, &on), STATUS_SUCCESS);
    EXPECT_EQ(on, 1);
    LONG levels[2] = {};
    EXPECT_EQ(NodeAs<CUacVolumeControl>(Entity(2))->GetLevel(0, &levels[0]), STATUS_SUCCESS);
    EXPECT_EQ(NodeAs<CUacVolumeControl>(Entity(2))->GetLevel(1, &levels[1]), STATUS_SUCCESS);
    EXPECT_EQ(levels[0], -20 * kDb);
    EXPECT_EQ(levels[1], -3 * kDb);
    CUacSoftVolumeControl *softVolume = NodeAs<CUacSoftVolumeControl>(Entity(9));
    EXPECT_EQ(softVolume->GetLevel(0, &levels[0]), STATUS_SUCCESS);
    EXPECT_EQ(levels[0], -6 * kDb);
    EXPECT_NEAR(softVolume->GetGain(0), 0.501f, 0.002f);

    // The graph's build leaves every cached value in the device.
    ASSERT_EQ(Function().BuildGraph(), STATUS_SUCCESS);
    EXPECT_EQ(Model().Cell(2, UAC_CONTROL_MUTE, 0).cur, 1);
    EXPECT_EQ(Model().Cell(2, UAC_CONTROL_VOLUME, 1).cur, -20 * 256);
    EXPECT_EQ(Model().Cell(2, UAC_CONTROL_VOLUME, 2).cur, -3 * 256);
    EXPECT_EQ(Model().Cell(5, UAC2_CONTROL_SOFT_VOLUME, 0).cur, -6 * 256);
    EXPECT_TRUE(Model().Unexpected().empty());

    const ULONG tags[] = {host::pool::Tag("UA20"), host::pool::Tag("AUAT"), host::pool::Tag("MTag"),
                          host::pool::Tag("VTag"), host::pool::Tag("cloc")};
    ReleaseDevice();
    for (ULONG tag : tags) {
        EXPECT_EQ(host::pool::StatsOf(tag).liveBlocks, 0u) << host::pool::TagText(tag);
    }
}

} // namespace
} // namespace unit_test
