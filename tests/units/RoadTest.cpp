//
// One control change on the simulated headset: a set reaches the device's cell in the wire's
// scale, a refusal leaves the cache and "Settings" as they were, and the function pushes every
// cached value again after building its graph and on each return to D0.
//
#include "UnitFixture.h"

#include "usb/units/UacBind.h"

#include <usbaudio.h>

#include <cstring>

namespace unit_test {
namespace {



class RoadTest : public UnitTest {
protected:
    void SetUp() override
    {
        UnitTest::SetUp();
        CFramedFeatureUnit::BindNodes = true;
        CFramedFeatureUnit *unit = nullptr;
        ASSERT_EQ(Build(&unit, FeatureUnit(2, 1), 0u), STATUS_SUCCESS);
        ASSERT_EQ(Function().AddEntity(unit), STATUS_SUCCESS);
        unit->Release();

        ITopoEntity *mute = nullptr, *volume = nullptr;
        ASSERT_EQ(Function().GetEntity(0, &mute), STATUS_SUCCESS);
        ASSERT_EQ(Function().GetEntity(1, &volume), STATUS_SUCCESS);
        m_mute = NodeAs<CUacMuteControl>(mute);
        m_volume = NodeAs<CUacVolumeControl>(volume);
        Model().ClearLog();
    }

    // The SET_CUR requests the device saw, as (control selector, channel).
    std::vector<std::pair<int, int>> Sets()
    {
        std::vector<std::pair<int, int>> sets;
        for (const usbsim::RequestRecord &r : Model().Log()) {
            if (r.setup.bRequest == USB_AUDIO_REQUEST_SET_CUR) {
                sets.emplace_back(r.setup.wValue >> 8, r.setup.wValue & 0xFF);
            }
        }
        return sets;
    }

    std::vector<LONG> Levels()
    {
        LONG levels[2] = {};
        m_volume->GetLevel(0, &levels[0]);
        m_volume->GetLevel(1, &levels[1]);
        return {levels[0], levels[1]};
    }

    bool Saved(const std::u16string &name, LONG *value)
    {
        auto saved = UnitTest::Saved(name);
        if (!saved || saved->size() != 4) {
            return false;
        }
        std::memcpy(value, saved->data(), 4);
        return true;
    }

    CUacMuteControl *m_mute = nullptr;
    CUacVolumeControl *m_volume = nullptr;
};

TEST_F(RoadTest, AVolumeSetReachesTheCellTruncatedAndARefusalChangesNothing)
{
    // -10.3 dB goes out as 0xF5B4 (-10.3 dB truncated toward zero to 1/256 dB).
    EXPECT_EQ(m_volume->SetLevel(0, -675021), STATUS_SUCCESS);
    EXPECT_EQ(Model().Cell(2, UAC_CONTROL_VOLUME, 1).cur, SHORT(0xF5B4));
    EXPECT_EQ(Levels()[0], -675021);
    LONG saved = 0;
    ASSERT_TRUE(Saved(u"Unit01_ 0_0", &saved));
    EXPECT_EQ(saved, -675021);

    const usbsim::ControlMatch kVolumeSet{0x21, USB_AUDIO_REQUEST_SET_CUR, 0x0201, std::nullopt};
    struct Case {
        const char *name;
        usbsim::ControlFault fault;
        host::Ticks elapsed;
    } const cases[] = {
        {"stalled", usbsim::ControlFault::Stalled(), 0},
        {"never answered", usbsim::ControlFault::Hanging(), host::Milliseconds(500)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Model().ClearFaults();
        Model().AddControlFault(kVolumeSet, c.fault, 1);
        host::Ticks start = Now();
        EXPECT_EQ(m_volume->SetLevel(0, -20 * kDb), STATUS_SUCCESS);
        EXPECT_EQ(Now() - start, c.elapsed);
        EXPECT_EQ(Model().Cell(2, UAC_CONTROL_VOLUME, 1).cur, SHORT(0xF5B4));
        EXPECT_EQ(Levels()[0], -675021);
        ASSERT_TRUE(Saved(u"Unit01_ 0_0", &saved));
        EXPECT_EQ(saved, -675021);
    }
    EXPECT_EQ(Controller().PendingCount(), 0u);
}

TEST_F(RoadTest, TheFunctionRestoresEveryEntityAfterBuildingAndOnEachReturnToD0)
{
    m_mute->CBoolControl::SetValue(0, 1);
    m_volume->CLevelControl::SetLevel(0, -5 * kDb);
    m_volume->CLevelControl::SetLevel(1, -7 * kDb);

    ASSERT_EQ(Function().BuildGraph(), STATUS_SUCCESS);
    EXPECT_EQ(Model().Cell(2, UAC_CONTROL_MUTE, 0).cur, 1);
    EXPECT_EQ(Model().Cell(2, UAC_CONTROL_VOLUME, 1).cur, -5 * 256);
    EXPECT_EQ(Model().Cell(2, UAC_CONTROL_VOLUME, 2).cur, -7 * 256);

    const std::vector<std::pair<int, int>> once = {{UAC_CONTROL_MUTE, 0}, {UAC_CONTROL_VOLUME, 1},
                                                   {UAC_CONTROL_VOLUME, 2}};
    EXPECT_EQ(Sets(), once);

    struct Step {
        DEVICE_POWER_STATE state;
        std::vector<std::pair<int, int>> sets;
    } const steps[] = {
        {PowerDeviceD0, {}},
        {PowerDeviceD3, {}},
        {PowerDeviceD0, once},
        {PowerDeviceD0, {}},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.state);
        Model().ClearLog();
        POWER_STATE state;
        state.DeviceState = step.state;
        Function().PowerChangeState(state);
        EXPECT_EQ(Sets(), step.sets);
    }

    // A stalled set does not stop the walk: the device start would otherwise fail.
    Model().AddControlFault({0x21, USB_AUDIO_REQUEST_SET_CUR, std::nullopt, std::nullopt},
                            usbsim::ControlFault::Stalled(), 1);
    Model().ClearLog();
    EXPECT_EQ(Function().BuildGraph(), STATUS_SUCCESS);
    EXPECT_EQ(Sets(), once);

    // The returns to D0 started the status thread: the owner stops the function before it goes.
    Function().Stop();
}

} // namespace
} // namespace unit_test
