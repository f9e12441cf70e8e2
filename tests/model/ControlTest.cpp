//
// On/off and level controls: channel bounds, the channels shown per control mode, ranges and
// failed initialisation.
//

#include <gtest/gtest.h>

#include "EntityTestSupport.h"
#include "model/BoolControl.h"
#include "model/LevelControl.h"

namespace {

using model_test::Entity;
using model_test::kTopoTag;

// Pool tags of the on/off and level controls. The allocation test below fails the first block
// under each and checks that none stays live.
const ULONG kBoolTag = POOL_TAG('M', 'T', 'a', 'g');
const ULONG kLevelTag = POOL_TAG('V', 'T', 'a', 'g');

class ControlTest : public KernelTest
{
};

TEST_F(ControlTest, OnOffChannelsRunFromZeroBelowTheCount)
{
    Entity<CMuteControl> mute(5u);
    // Two channels from source 40, so the valid channels are 0 and 1.
    ASSERT_EQ(mute->Initialize(40, 2), STATUS_SUCCESS);

    // count = 1 gives room for one source id. It comes back as 1, holding the source passed to
    // Initialize.
    ULONG count = 1, source = 0;
    ASSERT_EQ(mute->GetSourceIds(&count, &source), STATUS_SUCCESS);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(source, 40u);

    // Channel 2 equals the count and is refused. 0xFFFFFFFF is refused too, so the bounds check
    // does not wrap.
    struct {
        ULONG channel;
        NTSTATUS status;
    } const cases[] = {
        {0, STATUS_SUCCESS}, {1, STATUS_SUCCESS}, {2, STATUS_INVALID_PARAMETER},
        {0xFFFFFFFF, STATUS_INVALID_PARAMETER},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.channel);
        // Each channel gets its own value, channel + 1, so a read from the wrong slot would show.
        // A rejected channel leaves the output byte at 0xEE.
        EXPECT_EQ(mute->SetValue(c.channel, BYTE(c.channel + 1)), c.status);
        BYTE value = 0xEE;
        EXPECT_EQ(mute->GetValue(c.channel, &value), c.status);
        EXPECT_EQ(value, NT_SUCCESS(c.status) ? BYTE(c.channel + 1) : BYTE(0xEE));
    }
    EXPECT_EQ(mute->GetValue(0, nullptr), STATUS_INVALID_PARAMETER);
}

TEST_F(ControlTest, LevelIndexesRunFromZeroToTheCountAndAreNotRangeChecked)
{
    Entity<CVolumeControl> volume(6u);
    // The shifts give a minimum of -6291456 and a step of 32768.
    const LONG maximum = 0, minimum = -(96 << 16), step = 1 << 15;
    ASSERT_EQ(volume->Initialize(41, 2, maximum, minimum, step), STATUS_SUCCESS);

    // Unlike the on/off control, an index equal to the channel count (2) is accepted. Only 3 and
    // above are refused, so two channels have three level slots.
    struct {
        ULONG index;
        NTSTATUS status;
    } const cases[] = {
        {0, STATUS_SUCCESS}, {1, STATUS_SUCCESS}, {2, STATUS_SUCCESS},
        {3, STATUS_INVALID_PARAMETER}, {0xFFFFFFFF, STATUS_INVALID_PARAMETER},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.index);
        // Far outside the range: the base class stores what it is given.
        const LONG level = 100 << 16;
        EXPECT_EQ(volume->SetLevel(c.index, level + LONG(c.index)), c.status);
        LONG out = -1;
        EXPECT_EQ(volume->GetLevel(c.index, &out), c.status);
        // A rejected index leaves the -1 sentinel untouched.
        EXPECT_EQ(out, NT_SUCCESS(c.status) ? level + LONG(c.index) : -1);
    }
    EXPECT_EQ(volume->GetLevel(0, nullptr), STATUS_INVALID_PARAMETER);

    LONG outMax = 1, outMin = 1, outStep = 1;
    ASSERT_EQ(volume->GetRange(&outMax, &outMin, &outStep), STATUS_SUCCESS);
    EXPECT_EQ(outMax, maximum);
    EXPECT_EQ(outMin, minimum);
    EXPECT_EQ(outStep, step);
    // A single null output pointer refuses the whole call.
    EXPECT_EQ(volume->GetRange(nullptr, &outMin, &outStep), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(volume->GetRange(&outMax, nullptr, &outStep), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(volume->GetRange(&outMax, &outMin, nullptr), STATUS_INVALID_PARAMETER);
}

TEST_F(ControlTest, AnUninitialisedLevelControlHasNoLevels)
{
    Entity<CVolumeControl> volume(6u);
    LONG level = 0;
    // Without Initialize there are no level slots, so even index 0 is refused for both reading and
    // writing.
    EXPECT_EQ(volume->GetLevel(0, &level), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(volume->SetLevel(0, 1), STATUS_INVALID_PARAMETER);
}

//
// Modes 0, 1, 4 and 6 show every channel; every other mode at most two.
//
TEST_F(ControlTest, TheModeLimitsTheChannelsShown)
{
    // Each case gives the channels passed to Initialize, the mode passed to SetMode, and the count
    // expected back. A count already below two is reported unchanged (1 stays 1, 0 stays 0), and
    // in the modes that show everything, 3 channels stay 3.
    struct {
        ULONG channels;
        ULONG mode;
        ULONG shown;
    } const cases[] = {
        {6, 0, 6},  {6, 1, 6},  {6, 4, 6},  {6, 6, 6},              // Stream, SPK, HDMI, Line
        {6, 2, 2},  {6, 3, 2},  {6, 5, 2},  {6, 7, 2},  {6, 18, 2}, // HP, SPDIF, DP, Mic, Rec
        {6, 19, 2}, {6, 0xFFFFFFFF, 2},                             // not categories
        {1, 2, 1},  {2, 2, 2},  {0, 2, 0},  {3, 1, 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.channels << " channels, mode " << c.mode);
        // One control of each Initialize form runs the same case, so both kinds must apply the
        // same mode rule.
        Entity<CAgcControl> agc(1u);
        Entity<CBassControl> bass(2u);
        ASSERT_EQ(agc->Initialize(9, c.channels), STATUS_SUCCESS);
        ASSERT_EQ(bass->Initialize(9, c.channels, 0, 0, 0), STATUS_SUCCESS);
        // SetMode with a null callback object succeeds for every mode, even those outside the
        // categories.
        EXPECT_EQ(agc->SetMode(c.mode, nullptr), STATUS_SUCCESS);
        EXPECT_EQ(bass->SetMode(c.mode, nullptr), STATUS_SUCCESS);

        ULONG shown = 0xEE;
        EXPECT_EQ(agc->GetChannelCount(&shown), STATUS_SUCCESS);
        EXPECT_EQ(shown, c.shown);
        shown = 0xEE;
        EXPECT_EQ(bass->GetChannelCount(&shown), STATUS_SUCCESS);
        EXPECT_EQ(shown, c.shown);
    }

    Entity<CAgcControl> agc(1u);
    Entity<CBassControl> bass(2u);
    // A null output pointer is refused even on uninitialised controls.
    EXPECT_EQ(agc->GetChannelCount(nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(bass->GetChannelCount(nullptr), STATUS_INVALID_PARAMETER);
}

TEST_F(ControlTest, AFailedAllocationLeavesTheControlWithoutValues)
{
    // Failing the first block under either tag must make Initialize fail with
    // STATUS_INSUFFICIENT_RESOURCES and leave no on/off block live.
    for (ULONG tag : {kBoolTag, kTopoTag}) {
        SCOPED_TRACE(tag);
        Entity<CLoudnessControl> loudness(3u);
        host::pool::FailNthOfTag(tag, 1);
        EXPECT_EQ(loudness->Initialize(9, 2), STATUS_INSUFFICIENT_RESOURCES);
        host::pool::ClearFailures();
        EXPECT_EQ(LiveBlocks(kBoolTag), 0u);
        BYTE value;
        // After the failure the control has no channels, so channel 0 is refused.
        EXPECT_EQ(loudness->GetValue(0, &value), STATUS_INVALID_PARAMETER);
    }
    // The same check for the level form: failing either its own tag or kTopoTag leaves no level
    // slots and no level block.
    for (ULONG tag : {kLevelTag, kTopoTag}) {
        SCOPED_TRACE(tag);
        Entity<CTrebleControl> treble(4u);
        host::pool::FailNthOfTag(tag, 1);
        EXPECT_EQ(treble->Initialize(9, 2, 0, 0, 0), STATUS_INSUFFICIENT_RESOURCES);
        host::pool::ClearFailures();
        EXPECT_EQ(LiveBlocks(kLevelTag), 0u);
        LONG level;
        EXPECT_EQ(treble->GetLevel(0, &level), STATUS_INVALID_PARAMETER);
    }
}

} // namespace
