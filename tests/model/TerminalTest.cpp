//
// Terminals and the mixer: categories, jack records, the feature record, and the mixer's
// change into a terminal and back.
//

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "EntityTestSupport.h"
#include "model/MixerEntity.h"
#include "model/TerminalEntity.h"

namespace {

using model_test::Entity;
using model_test::kTopoTag;

// LiveBlocks counts this tag to prove that every terminal allocation is given back.
const ULONG kTerminalTag = POOL_TAG('T', 'e', 'r', 'T');

// Treats the record as nine ULONG fields and fills them with seed * 100 + i, so seed 2 gives 200
// through 208 and records made from different seeds differ in every field. The jack test's 72
// bytes for two records match this nine-field size.
JackDescriptionRecord Jack(ULONG seed)
{
    JackDescriptionRecord jack;
    ULONG *fields = reinterpret_cast<ULONG *>(&jack);
    for (ULONG i = 0; i < 9; i++) {
        fields[i] = seed * 100 + i;
    }
    return jack;
}

class TerminalTest : public KernelTest
{
};

TEST_F(TerminalTest, OneToFiveCategoriesAreAccepted)
{
    // Six categories, one more than the accepted maximum. Each case passes the first count of
    // them.
    const ULONG categories[6] = {2, 14, 7, 1, 6, 3};
    const JackDescriptionRecord jacks[1] = {Jack(1)};
    struct {
        ULONG count;
        const ULONG *categories;
        ULONG jackCount;
        const JackDescriptionRecord *jacks;
        NTSTATUS status;
    } const cases[] = {
        {0, categories, 0, nullptr, STATUS_INVALID_PARAMETER},
        {6, categories, 0, nullptr, STATUS_INVALID_PARAMETER},
        {1, nullptr, 0, nullptr, STATUS_INVALID_PARAMETER},
        {2, categories, 1, nullptr, STATUS_INVALID_PARAMETER},  // jacks promised, none given
        {1, categories, 0, nullptr, STATUS_SUCCESS},
        {5, categories, 1, jacks, STATUS_SUCCESS},
    };
    // Fresh entities are made each round, so one case's state cannot leak into the next.
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.count << " categories, " << c.jackCount << " jacks");
        Entity<CInputTerminalEntity> input(1u);
        Entity<COutputTerminalEntity> output(2u);
        EXPECT_EQ(input->Initialize(c.count, c.categories, c.jackCount, c.jacks), c.status);
        // The output terminal's Initialize takes an extra leading argument, 30, before the same
        // four arguments the input terminal takes.
        EXPECT_EQ(output->Initialize(30, c.count, c.categories, c.jackCount, c.jacks), c.status);

        // The 0xEE sentinel shows that the getters still succeed after a failed Initialize and
        // overwrite it with 0.
        ULONG count = 0xEE, current = 0xEE;
        ASSERT_EQ(output->GetCategoryCount(&count), STATUS_SUCCESS);
        ASSERT_EQ(output->GetCategory(&current), STATUS_SUCCESS);
        if (NT_SUCCESS(c.status)) {
            EXPECT_EQ(count, c.count);
            // The current category starts as the first one in the list given.
            EXPECT_EQ(current, categories[0]);
            std::vector<ULONG> copied(c.count);
            ASSERT_EQ(output->GetCategories(copied.data()), STATUS_SUCCESS);
            EXPECT_EQ(copied, std::vector<ULONG>(categories, categories + c.count));
            // A successful Initialize gives the output terminal one source and the input terminal
            // none. A failed one leaves the output terminal with no source.
            EXPECT_EQ(input->GetSourceCount(), 0u);
            EXPECT_EQ(output->GetSourceCount(), 1u);
        } else {
            EXPECT_EQ(count, 0u);
            EXPECT_EQ(output->GetSourceCount(), 0u);
        }
    }
    // Once the loop's entities are destroyed, no terminal-tagged block may remain.
    EXPECT_EQ(LiveBlocks(kTerminalTag), 0u);
}

TEST_F(TerminalTest, OnlyItsOwnCategoriesCanBeSelected)
{
    Entity<COutputTerminalEntity> terminal(2u);
    ULONG current = 0;
    EXPECT_EQ(terminal->SelectCategory(0), STATUS_INVALID_PARAMETER);   // no categories yet

    const ULONG categories[] = {2, 14};
    ASSERT_EQ(terminal->Initialize(30, 2, categories, 0, nullptr), STATUS_SUCCESS);

    // The steps run in order on one terminal. A refused selection keeps the previous choice, so
    // after 14 is selected, trying 1 and then 19 still reads back 14.
    struct {
        ULONG category;
        NTSTATUS status;
        ULONG current;
    } const steps[] = {
        {14, STATUS_SUCCESS, 14},
        {1, STATUS_INVALID_PARAMETER, 14},
        {19, STATUS_INVALID_PARAMETER, 14},
        {2, STATUS_SUCCESS, 2},
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(s.category);
        EXPECT_EQ(terminal->SelectCategory(s.category), s.status);
        ASSERT_EQ(terminal->GetCategory(&current), STATUS_SUCCESS);
        EXPECT_EQ(current, s.current);
    }
    // Each getter refuses a null output pointer.
    EXPECT_EQ(terminal->GetCategory(nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(terminal->GetCategoryCount(nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(terminal->GetCategories(nullptr), STATUS_INVALID_PARAMETER);
}

//
// The copy is the smaller of the buffer and the records; nothing is written past it.
//
TEST_F(TerminalTest, JackDescriptionsFillAtMostTheBuffer)
{
    const ULONG categories[] = {2};
    // Two records of 36 bytes each, 72 bytes in all.
    const JackDescriptionRecord jacks[2] = {Jack(1), Jack(2)};
    Entity<CInputTerminalEntity> withJacks(1u);
    Entity<CInputTerminalEntity> withoutJacks(2u);
    ASSERT_EQ(withJacks->Initialize(1, categories, 2, jacks), STATUS_SUCCESS);
    ASSERT_EQ(withoutJacks->Initialize(1, categories, 0, nullptr), STATUS_SUCCESS);

    ULONG count = 0xEE;
    ASSERT_EQ(withJacks->GetJackCount(&count, 0), STATUS_SUCCESS);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(withJacks->GetJackCount(nullptr, 0), STATUS_INVALID_PARAMETER);

    // Here size is the buffer size passed in, and copied is how many leading bytes must match the
    // records; the rest of the 128-byte buffer must keep 0xCD. Size 40 copies the first record
    // plus 4 bytes of the second, and size 100 still copies only 72. Size 0, a null buffer, or a
    // terminal without jacks fails and writes nothing.
    struct {
        CInputTerminalEntity *terminal;
        ULONG size;
        bool buffer;
        NTSTATUS status;
        size_t copied;
    } const cases[] = {
        {withJacks.get(), 72, true, STATUS_SUCCESS, 72},
        {withJacks.get(), 100, true, STATUS_SUCCESS, 72},
        {withJacks.get(), 36, true, STATUS_SUCCESS, 36},
        {withJacks.get(), 40, true, STATUS_SUCCESS, 40},
        {withJacks.get(), 1, true, STATUS_SUCCESS, 1},
        {withJacks.get(), 0, true, STATUS_INVALID_PARAMETER, 0},
        {withJacks.get(), 72, false, STATUS_INVALID_PARAMETER, 0},
        {withoutJacks.get(), 72, true, STATUS_INVALID_PARAMETER, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "size " << c.size);
        unsigned char buffer[128];
        std::memset(buffer, 0xCD, sizeof(buffer));
        EXPECT_EQ(c.terminal->GetJackDescriptions(c.size, c.buffer ? buffer : nullptr, 0),
                  c.status);
        // Compared against jacks because the terminal holds Jack(1) and Jack(2) in that order.
        EXPECT_EQ(std::memcmp(buffer, jacks, c.copied), 0);
        for (size_t i = c.copied; i < sizeof(buffer); i++) {
            ASSERT_EQ(buffer[i], 0xCD) << "byte " << i;
        }
    }
}

TEST_F(TerminalTest, AFailedAllocationLeavesNothingBehind)
{
    const ULONG categories[] = {2};
    const JackDescriptionRecord jacks[1] = {Jack(1)};
    // The categories, the jack records, the sources.
    struct {
        ULONG tag;
        uint64_t nth;
    } const cases[] = {{kTerminalTag, 1}, {kTerminalTag, 2}, {kTopoTag, 1}};
    // Whichever single allocation fails, Initialize must report STATUS_INSUFFICIENT_RESOURCES,
    // free everything it had already taken under both tags, and leave a jack count of 0.
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "allocation " << c.nth << " of its tag fails");
        Entity<COutputTerminalEntity> terminal(2u);
        host::pool::FailNthOfTag(c.tag, c.nth);
        EXPECT_EQ(terminal->Initialize(30, 1, categories, 1, jacks), STATUS_INSUFFICIENT_RESOURCES);
        // Failures are cleared before the checks so that no later allocation fails by accident.
        host::pool::ClearFailures();
        EXPECT_EQ(LiveBlocks(kTerminalTag), 0u);
        EXPECT_EQ(LiveBlocks(kTopoTag), 0u);
        ULONG count = 0xEE;
        ASSERT_EQ(terminal->GetJackCount(&count, 0), STATUS_SUCCESS);
        EXPECT_EQ(count, 0u);
    }
}

// The terminal nodes fill the record from their binding; until then it is zero.
TEST_F(TerminalTest, TheFeatureRecordIsCopiedOut)
{
    Entity<COutputTerminalEntity> terminal(1u);
    EngineInfo record;
    // Prefilled with 0xCD, so comparing against a zeroed record shows that every byte was written.
    std::memset(&record, 0xCD, sizeof(record));
    ASSERT_EQ(terminal->GetFeatureRecord(&record), STATUS_SUCCESS);
    const EngineInfo zero = {};
    EXPECT_EQ(std::memcmp(&record, &zero, sizeof(record)), 0);
    EXPECT_EQ(terminal->GetFeatureRecord(nullptr), STATUS_INVALID_PARAMETER);
}

TEST_F(TerminalTest, AMixerBecomesAStereoMixTerminalWhileEnabled)
{
    Entity<CMixerEntity> mixer(8u);
    const ULONG sources[] = {3, 4, 5};
    // The mixer starts with three sources.
    ASSERT_EQ(mixer->Initialize(3, sources), STATUS_SUCCESS);

    struct {
        const char *step;
        int enable;   // -1: as initialised
        ULONG kind;
        ULONG sources;
        bool terminal;
    } const steps[] = {
        {"initialised", -1, 5, 3, false},
        {"enabled", TRUE, 0, 0, true},
        {"disabled", FALSE, 5, 3, false},
        {"enabled again", TRUE, 0, 0, true},
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(s.step);
        if (s.enable >= 0) {
            EXPECT_EQ(mixer->SetEnable(BOOLEAN(s.enable)), STATUS_SUCCESS);
        }
        EXPECT_EQ(mixer->GetKind(), s.kind);
        EXPECT_EQ(mixer->GetSourceCount(), s.sources);
        EXPECT_NE(mixer.Query<IMixerEnable>(IID_IMixerEnable), nullptr);
        ITerminal *terminal = mixer.Query<ITerminal>(IID_ITerminal);
        EXPECT_EQ(terminal != nullptr, s.terminal);
        if (terminal) {
            ULONG category = 0, count = 0;
            ASSERT_EQ(terminal->GetCategory(&category), STATUS_SUCCESS);
            ASSERT_EQ(terminal->GetCategoryCount(&count), STATUS_SUCCESS);
            // As a terminal, the mixer reports a single category, 16, and exactly one jack record.
            EXPECT_EQ(category, 16u);
            EXPECT_EQ(count, 1u);

            JackDescriptionRecord jack;
            ASSERT_EQ(terminal->GetJackCount(&count, 0), STATUS_SUCCESS);
            EXPECT_EQ(count, 1u);
            ASSERT_EQ(terminal->GetJackDescriptions(sizeof(jack), &jack, 0), STATUS_SUCCESS);
            // The record the enabled mixer must copy out, given field by field.
            const JackDescriptionRecord expected = {3, 0, 7, 14, 1, 1, 0, 1, 0};
            EXPECT_EQ(std::memcmp(&jack, &expected, sizeof(jack)), 0);
        }
    }
}

TEST_F(TerminalTest, AMixerWithoutPoolStillInitialisesButHasNothing)
{
    // The category, then the jack record.
    for (uint64_t nth : {1, 2}) {
        // Failing either allocation still lets Initialize succeed. The mixer then keeps no sources
        // and holds no terminal-tagged block.
        SCOPED_TRACE(nth);
        Entity<CMixerEntity> mixer(8u);
        const ULONG sources[] = {3, 4};
        host::pool::FailNthOfTag(kTerminalTag, nth);
        EXPECT_EQ(mixer->Initialize(2, sources), STATUS_SUCCESS);
        host::pool::ClearFailures();
        EXPECT_EQ(LiveBlocks(kTerminalTag), 0u);
        EXPECT_EQ(mixer->GetSourceCount(), 0u);

        // Enabling still answers ITerminal, but with zero categories and no jack record, so the
        // copy is refused.
        ASSERT_EQ(mixer->SetEnable(TRUE), STATUS_SUCCESS);
        ITerminal *terminal = mixer.Query<ITerminal>(IID_ITerminal);
        ASSERT_NE(terminal, nullptr);
        ULONG count = 0xEE;
        EXPECT_EQ(terminal->GetCategoryCount(&count), STATUS_SUCCESS);
        EXPECT_EQ(count, 0u);
        JackDescriptionRecord jack;
        EXPECT_EQ(terminal->GetJackDescriptions(sizeof(jack), &jack, 0), STATUS_INVALID_PARAMETER);
        ASSERT_EQ(mixer->SetEnable(FALSE), STATUS_SUCCESS);
        // Disabling again does not bring back the two sources that were lost during Initialize.
        EXPECT_EQ(mixer->GetSourceCount(), 0u);
    }
}

} // namespace
