//
// Clock and effect switch: the rate list's limits, the stored values and the base switch that
// refuses to act.
//

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "EntityTestSupport.h"
#include "model/ClockEntity.h"
#include "model/DspSwitchEntity.h"

namespace {

using model_test::Entity;

// Pool tag the clock allocates under. Failing its first block makes Initialize fail, and
// LiveBlocks counts what stays live under it.
const ULONG kClockTag = POOL_TAG('c', 'l', 'o', 'c');

class ClockTest : public KernelTest
{
};

TEST_F(ClockTest, AtMostThirtyRatesAreKept)
{
    // Builds 31 distinct rates, 8000, 9000, … 38000, which is one more than the limit.
    std::vector<ULONG> rates;
    for (ULONG i = 0; i < 31; i++) {
        rates.push_back(8000 + 1000 * i);
    }
    // Thirty rates fit and thirty-one are refused. A nonzero count with no array is refused with
    // the same status. Zero rates with an array succeed.
    struct {
        ULONG count;
        bool rates;
        NTSTATUS status;
    } const cases[] = {
        {30, true, STATUS_SUCCESS},
        {31, true, STATUS_INSUFFICIENT_RESOURCES},
        {1, false, STATUS_INSUFFICIENT_RESOURCES},
        {0, true, STATUS_SUCCESS},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.count);
        {
            // Scoped so the clock is released before the per-case leak count below.
            Entity<CClockEntity> clock(20u);
            EXPECT_EQ(clock->Initialize(c.count, c.rates ? rates.data() : nullptr), c.status);
            // The 0xEE fill shows whether GetRateCount actually wrote a value.
            ULONG count = 0xEE;
            ASSERT_EQ(clock->GetRateCount(&count), STATUS_SUCCESS);
            // A refused Initialize leaves the clock with no rates at all, not a partial list.
            EXPECT_EQ(count, NT_SUCCESS(c.status) ? c.count : 0u);
            // A clock reports no sources, whether or not Initialize succeeded.
            EXPECT_EQ(clock->GetSourceCount(), 0u);
        }
        EXPECT_EQ(LiveBlocks(kClockTag), 0u);
    }

    Entity<CClockEntity> clock(20u);
    // Failing the first block under the clock's tag makes even a two-rate Initialize fail with
    // STATUS_INSUFFICIENT_RESOURCES.
    host::pool::FailNthOfTag(kClockTag, 1);
    EXPECT_EQ(clock->Initialize(2, rates.data()), STATUS_INSUFFICIENT_RESOURCES);
    // Removes the injected failure so later allocations in this test are not affected.
    host::pool::ClearFailures();
}

TEST_F(ClockTest, GetRatesNeedsRoomForEveryRate)
{
    Entity<CClockEntity> clock(20u);
    const ULONG rates[] = {44100, 48000, 96000};
    ASSERT_EQ(clock->Initialize(3, rates), STATUS_SUCCESS);

    // room is the capacity passed in through count, and buffer says whether an output array is
    // given. Room 2 is below the 3 rates, so it is refused, as is a missing array even when the
    // room is large.
    struct {
        ULONG room;
        bool buffer;
        NTSTATUS status;
    } const cases[] = {
        {2, true, STATUS_INVALID_PARAMETER},
        {3, true, STATUS_SUCCESS},
        {8, true, STATUS_SUCCESS},
        {8, false, STATUS_INVALID_PARAMETER},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.room);
        // Eight slots filled with 0xEE show exactly how many the call wrote.
        std::vector<ULONG> out(8, 0xEE);
        ULONG count = c.room;
        EXPECT_EQ(clock->GetRates(&count, c.buffer ? out.data() : nullptr), c.status);
        // On success, count is rewritten to 3 and only the first three slots change. On failure,
        // neither count nor the buffer is touched.
        if (NT_SUCCESS(c.status)) {
            EXPECT_EQ(count, 3u);
            EXPECT_EQ(std::vector<ULONG>(out.begin(), out.begin() + 3),
                      std::vector<ULONG>(rates, rates + 3));
            EXPECT_EQ(out[3], 0xEEu);
        } else {
            EXPECT_EQ(count, c.room);
            EXPECT_EQ(out[0], 0xEEu);
        }
    }
    ULONG out[3];
    // A null count is refused even when the buffer is large enough.
    EXPECT_EQ(clock->GetRates(nullptr, out), STATUS_INVALID_PARAMETER);
}

TEST_F(ClockTest, TheRateIsStoredAsGivenAndTheClockIsValid)
{
    Entity<CClockEntity> clock(20u);
    const ULONG rates[] = {48000};
    ASSERT_EQ(clock->Initialize(1, rates), STATUS_SUCCESS);

    ULONG rate = 0xEE;
    ASSERT_EQ(clock->GetRate(&rate), STATUS_SUCCESS);
    // The current rate starts at 0, not at the first listed rate.
    EXPECT_EQ(rate, 0u);
    EXPECT_EQ(clock->SetRate(12345), STATUS_SUCCESS);   // not a listed rate: kept all the same
    ASSERT_EQ(clock->GetRate(&rate), STATUS_SUCCESS);
    EXPECT_EQ(rate, 12345u);

    // Starts FALSE so that a written TRUE is visible.
    BOOLEAN valid = FALSE;
    ASSERT_EQ(clock->IsClockValid(&valid), STATUS_SUCCESS);
    EXPECT_TRUE(valid);

    EXPECT_EQ(clock->GetRate(nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(clock->GetRateCount(nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(clock->IsClockValid(nullptr), STATUS_INVALID_PARAMETER);
}

class DspSwitchTest : public KernelTest
{
};

TEST_F(DspSwitchTest, TheBaseSwitchKeepsItsStateButReportsThatItCannotAct)
{
    Entity<CDspSwitchEntity> effect(30u);
    ASSERT_EQ(effect->Initialize(29), STATUS_SUCCESS);
    // The switch was given one source id in Initialize, so it reports one source.
    EXPECT_EQ(effect->GetSourceCount(), 1u);

    // The effect nodes set their node type; the base has none.
    GUID nodeType;
    // The 0xCD fill shows that GetNodeType really writes a zeroed GUID instead of leaving the
    // buffer as it was.
    std::memset(&nodeType, 0xCD, sizeof(nodeType));
    ASSERT_EQ(effect->GetNodeType(&nodeType), STATUS_SUCCESS);
    EXPECT_TRUE(IsEqualGUID(nodeType, GUID{}));
    EXPECT_EQ(effect->GetNodeType(nullptr), STATUS_INVALID_PARAMETER);

    BOOLEAN on = TRUE;
    ASSERT_EQ(effect->GetOn(&on), STATUS_SUCCESS);
    EXPECT_FALSE(on);
    // SetOn keeps the new state even though it reports STATUS_UNSUCCESSFUL, as the next GetOn
    // shows.
    EXPECT_EQ(effect->SetOn(TRUE), STATUS_UNSUCCESSFUL);
    ASSERT_EQ(effect->GetOn(&on), STATUS_SUCCESS);
    EXPECT_TRUE(on);
    // Unlike the other getters, a null pointer here yields STATUS_UNSUCCESSFUL instead of
    // STATUS_INVALID_PARAMETER.
    EXPECT_EQ(effect->GetOn(nullptr), STATUS_UNSUCCESSFUL);

    ULONG current = 0xEE;
    ASSERT_EQ(effect->GetCurrent(&current), STATUS_SUCCESS);
    EXPECT_EQ(current, 0u);
    EXPECT_EQ(effect->GetCurrent(nullptr), STATUS_INVALID_PARAMETER);

    ULONG values[2] = {7, 7};
    // The base switch refuses every parameter call. The sum staying 14 confirms that none of them
    // wrote into values.
    EXPECT_EQ(effect->GetParams(0, 0, values), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(effect->SetParams(0, 1, values), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(effect->QueryParam(0, &values[0], &values[1], &values[1]), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(values[0] + values[1], 14u);
}

} // namespace
