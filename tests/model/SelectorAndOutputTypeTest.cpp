//
// Selector and output type: bounds, the order of notifications, listener failures and the
// references held on listeners.
//

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "EntityTestSupport.h"
#include "model/OutputTypeEntity.h"
#include "model/SelectorEntity.h"

namespace {

using model_test::Entity;
using model_test::RecordingListener;
using Log = std::vector<std::string>;

// Pool tag whose first failure makes the selector's Initialize return STATUS_UNSUCCESSFUL instead
// of a resource status.
const ULONG kSelectorTag = POOL_TAG('S', 'e', 'l', 'T');
// Pool tag of the listener list. Failing its first block makes AddListener fail, and no block
// under it may stay live once the selector is gone.
const ULONG kListTag = POOL_TAG('L', 'i', 's', 0);

class SelectorTest : public KernelTest
{
protected:
    // The log and listeners live in the fixture so they outlast each entity, and their reference
    // counts can be checked after it is released. All three write to the one log, which records
    // the order of calls across them.
    Log m_Log;
    RecordingListener m_A{"a", &m_Log};
    RecordingListener m_B{"b", &m_Log};
    RecordingListener m_C{"c", &m_Log};
};

TEST_F(SelectorTest, SelectionsUpToTheInputCountNotifyEveryListenerInOrder)
{
    // Each step gives the selection requested, the status expected, the selection read back
    // afterwards, and the exact log of notifications.
    struct {
        ULONG selection;
        NTSTATUS status;
        ULONG after;
        Log log;
    } const steps[] = {
        {3, STATUS_SUCCESS, 3,
         {"a changing 1->3", "b changing 1->3", "a changed 3", "b changed 3"}},
        // The current value again still notifies.
        {3, STATUS_SUCCESS, 3,
         {"a changing 3->3", "b changing 3->3", "a changed 3", "b changed 3"}},
        // No input is selected.
        {0, STATUS_SUCCESS, 0,
         {"a changing 3->0", "b changing 3->0", "a changed 0", "b changed 0"}},
        {4, STATUS_INVALID_PARAMETER, 0, {}},
        {0xFFFFFFFF, STATUS_INVALID_PARAMETER, 0, {}},
    };

    Entity<CSelectorEntity> selector(10u);
    const ULONG sources[] = {1, 2, 3};
    // Three inputs, so the valid selections are 0 to 3, with 0 meaning no input.
    ASSERT_EQ(selector->Initialize(3, sources), STATUS_SUCCESS);
    ASSERT_EQ(selector->AddListener(&m_A), STATUS_SUCCESS);
    ASSERT_EQ(selector->AddListener(&m_B), STATUS_SUCCESS);

    ULONG value = 0;
    ASSERT_EQ(selector->GetSelection(&value), STATUS_SUCCESS);
    // After Initialize the selection is 1, not 0.
    EXPECT_EQ(value, 1u);
    ASSERT_EQ(selector->GetInputCount(&value), STATUS_SUCCESS);
    EXPECT_EQ(value, 3u);

    for (const auto &s : steps) {
        SCOPED_TRACE(s.selection);
        m_Log.clear();
        // Every listener gets its changing call before any listener gets a changed call, each
        // round in the order the listeners were added. Rejected values (4 and 0xFFFFFFFF) notify
        // nobody and leave the selection at 0.
        EXPECT_EQ(selector->SetSelection(s.selection), s.status);
        EXPECT_EQ(m_Log, s.log);
        ASSERT_EQ(selector->GetSelection(&value), STATUS_SUCCESS);
        EXPECT_EQ(value, s.after);
    }
    EXPECT_EQ(selector->GetSelection(nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(selector->GetInputCount(nullptr), STATUS_INVALID_PARAMETER);
}

//
// A failing listener ends that round of notifications; the selection is stored anyway and the
// caller is told of success.
//
TEST_F(SelectorTest, AFailingListenerStopsTheRoundButNotTheChange)
{
    // When b refuses the change, c misses only the changing call and the changed round still
    // reaches everyone. When b fails the changed call, c misses only that call.
    struct {
        const char *name;
        bool failChanging;
        bool failChanged;
        Log log;
    } const cases[] = {
        {"b refuses the change", true, false,
         {"a changing 1->2", "b changing 1->2", "a changed 2", "b changed 2", "c changed 2"}},
        {"b fails after the change", false, true,
         {"a changing 1->2", "b changing 1->2", "c changing 1->2", "a changed 2", "b changed 2"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        m_Log.clear();
        // Both results are set on every pass, so a failure set for one case does not carry into
        // the next.
        m_B.m_ChangingResult = c.failChanging ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
        m_B.m_ChangedResult = c.failChanged ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;

        // A new selector per case, so the listeners are added freshly in the order a, b, c. It is
        // released at the end of each pass, giving back its references.
        Entity<CSelectorEntity> selector(10u);
        const ULONG sources[] = {1, 2};
        ASSERT_EQ(selector->Initialize(2, sources), STATUS_SUCCESS);
        for (RecordingListener *listener : {&m_A, &m_B, &m_C}) {
            ASSERT_EQ(selector->AddListener(listener), STATUS_SUCCESS);
        }

        // The caller still sees success, whichever listener failed.
        EXPECT_EQ(selector->SetSelection(2), STATUS_SUCCESS);
        EXPECT_EQ(m_Log, c.log);
        ULONG selection = 0;
        ASSERT_EQ(selector->GetSelection(&selection), STATUS_SUCCESS);
        EXPECT_EQ(selection, 2u);
    }
}

TEST_F(SelectorTest, ListenersAreHeldUntilTheSelectorGoes)
{
    {
        Entity<CSelectorEntity> selector(10u);
        // Zero inputs with no array is accepted.
        ASSERT_EQ(selector->Initialize(0, nullptr), STATUS_SUCCESS);
        ASSERT_EQ(selector->AddListener(&m_A), STATUS_SUCCESS);
        ASSERT_EQ(selector->AddListener(&m_B), STATUS_SUCCESS);
        // AddListener takes exactly one reference on each listener.
        EXPECT_EQ(m_A.m_References, 1);
        EXPECT_EQ(m_B.m_References, 1);

        EXPECT_EQ(selector->AddListener(nullptr), STATUS_INVALID_PARAMETER);

        // A failed list allocation refuses the listener without keeping any reference to it.
        host::pool::FailNthOfTag(kListTag, 1);
        EXPECT_EQ(selector->AddListener(&m_C), STATUS_INSUFFICIENT_RESOURCES);
        host::pool::ClearFailures();
        EXPECT_EQ(m_C.m_References, 0);
    }
    // Releasing the selector gives back every reference it held, and no list block remains.
    EXPECT_EQ(m_A.m_References, 0);
    EXPECT_EQ(m_B.m_References, 0);
    EXPECT_EQ(LiveBlocks(kListTag), 0u);
}

TEST_F(SelectorTest, WithoutItsListenerListTheSelectorFailsToInitialise)
{
    Entity<CSelectorEntity> selector(10u);
    const ULONG sources[] = {1, 2};
    host::pool::FailNthOfTag(kSelectorTag, 1);
    // Failing the first block under the selector's tag yields STATUS_UNSUCCESSFUL.
    EXPECT_EQ(selector->Initialize(2, sources), STATUS_UNSUCCESSFUL);
    host::pool::ClearFailures();
    // After a failed Initialize, AddListener is refused and takes no reference.
    EXPECT_EQ(selector->AddListener(&m_A), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(m_A.m_References, 0);
}

// Reuses the selector fixture's listeners and shared log.
class OutputTypeTest : public SelectorTest
{
};

TEST_F(OutputTypeTest, OnlyAChangeToAListedValueNotifiesAndMarksTheChange)
{
    Entity<COutputTypeEntity> outputType(12u);
    // Listed values 2, 1, 3. The current value starts as the first of them, 2, with no change
    // marked.
    const ULONG values[] = {2, 1, 3};
    ASSERT_EQ(outputType->Initialize(7, 3, values), STATUS_SUCCESS);
    ASSERT_EQ(outputType->AddListener(&m_A), STATUS_SUCCESS);
    ASSERT_EQ(outputType->AddListener(&m_B), STATUS_SUCCESS);

    ULONG value = 0;
    ASSERT_EQ(outputType->GetCurrent(&value), STATUS_SUCCESS);
    EXPECT_EQ(value, 2u);
    EXPECT_EQ(outputType->GetChanged(), 0u);

    // Setting the current value again is a no-op with no notifications. A value not in the list is
    // refused. A real change calls SetMode on each listener with the new value and no callback,
    // and leaves the changed mark at 1, so two changes still read 1.
    struct {
        ULONG value;
        NTSTATUS status;
        ULONG current;
        ULONG changed;
        Log log;
    } const steps[] = {
        {2, STATUS_SUCCESS, 2, 0, {}},                          // the current value: a no-op
        {7, STATUS_INVALID_PARAMETER, 2, 0, {}},                // not a listed value
        {1, STATUS_SUCCESS, 1, 1, {"a mode 1", "b mode 1"}},
        {3, STATUS_SUCCESS, 3, 1, {"a mode 3", "b mode 3"}},
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(s.value);
        m_Log.clear();
        EXPECT_EQ(outputType->SetValue(s.value), s.status);
        EXPECT_EQ(m_Log, s.log);
        ASSERT_EQ(outputType->GetCurrent(&value), STATUS_SUCCESS);
        EXPECT_EQ(value, s.current);
        EXPECT_EQ(outputType->GetChanged(), s.changed);
    }

    // ClearChanged resets the mark so the next change can be seen.
    outputType->ClearChanged();
    EXPECT_EQ(outputType->GetChanged(), 0u);

    // A failing listener ends the notifications; the value is taken all the same.
    m_Log.clear();
    // With a failing, b is never called, yet the value is taken and the change is marked.
    m_A.m_SetModeResult = STATUS_UNSUCCESSFUL;
    EXPECT_EQ(outputType->SetValue(2), STATUS_SUCCESS);
    EXPECT_EQ(m_Log, Log({"a mode 2"}));
    ASSERT_EQ(outputType->GetCurrent(&value), STATUS_SUCCESS);
    EXPECT_EQ(value, 2u);
    EXPECT_EQ(outputType->GetChanged(), 1u);

    ULONG count = 0;
    ULONG copied[3] = {};
    ASSERT_EQ(outputType->GetValueCount(&count), STATUS_SUCCESS);
    EXPECT_EQ(count, 3u);
    // The values come back in the order they were given to Initialize.
    ASSERT_EQ(outputType->GetValues(copied), STATUS_SUCCESS);
    EXPECT_EQ(std::vector<ULONG>(copied, copied + 3), std::vector<ULONG>(values, values + 3));
}

TEST_F(OutputTypeTest, OneToFiveValuesAreAccepted)
{
    // Six values, one more than the limit.
    const ULONG values[6] = {1, 2, 3, 6, 14, 7};
    // A count of 0 or 6 is refused, and so is a missing array. Counts of 1 and 5 are accepted.
    struct {
        ULONG count;
        const ULONG *values;
        NTSTATUS status;
    } const cases[] = {
        {0, values, STATUS_INVALID_PARAMETER},
        {6, values, STATUS_INVALID_PARAMETER},
        {2, nullptr, STATUS_INVALID_PARAMETER},
        {1, values, STATUS_SUCCESS},
        {5, values, STATUS_SUCCESS},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.count);
        Entity<COutputTypeEntity> outputType(12u);
        EXPECT_EQ(outputType->Initialize(7, c.count, c.values), c.status);
        ULONG count = 0xEE;
        ASSERT_EQ(outputType->GetValueCount(&count), STATUS_SUCCESS);
        EXPECT_EQ(count, NT_SUCCESS(c.status) ? c.count : 0u);
        // A failed Initialize leaves no values and no source. A successful one gives exactly one
        // source.
        EXPECT_EQ(outputType->GetSourceCount(), NT_SUCCESS(c.status) ? 1u : 0u);
        // Without values nothing can be set.
        EXPECT_EQ(outputType->SetValue(1), NT_SUCCESS(c.status) ? STATUS_SUCCESS
                                                                : STATUS_INVALID_PARAMETER);
    }
}

TEST_F(OutputTypeTest, ListenersAreHeldUntilTheOutputTypeGoes)
{
    {
        Entity<COutputTypeEntity> outputType(12u);
        const ULONG values[] = {2, 1};
        ASSERT_EQ(outputType->Initialize(7, 2, values), STATUS_SUCCESS);
        ASSERT_EQ(outputType->AddListener(&m_A), STATUS_SUCCESS);
        // A null listener is refused and takes no reference.
        EXPECT_EQ(outputType->AddListener(nullptr), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(m_A.m_References, 1);
    }
    // Releasing the output type gives back the reference it took on the listener.
    EXPECT_EQ(m_A.m_References, 0);
}

} // namespace
