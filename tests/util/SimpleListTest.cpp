//
// CSimpleList: the edge cases of each operation, failed node allocations, and a long random
// sequence of operations checked against std::list after every step.
//

#include <gtest/gtest.h>

#include <iterator>
#include <list>
#include <random>
#include <vector>

#include "support/KernelTest.h"
#include <host/Pool.h>
#include "util/PoolTag.h"
#include "util/SimpleList.h"

namespace {

// Tests count and fail node allocations under this tag: five AddTail calls leave five live blocks,
// and failing its next allocation makes every insertion return nullptr.
const ULONG kListTag = POOL_TAG('L', 'i', 's', 0);

// Counts blocks allocated under tag and not yet freed, so the tests can show that removal and
// destruction free every node.
uint64_t LiveBlocks(ULONG tag)
{
    return host::pool::StatsOf(tag).liveBlocks;
}

// Turns a number into an opaque data pointer that is never dereferenced, so values such as 0xaa
// and 0xdead can mark outputs that a call must leave untouched or overwrite.
PVOID Item(ULONG_PTR n)
{
    return reinterpret_cast<PVOID>(n);
}

class SimpleListTest : public KernelTest
{
protected:
    // The elements in order, read through the public iteration.
    static std::vector<PVOID> Contents(const CSimpleList &list)
    {
        std::vector<PVOID> items;
        // Iteration starts at the head position; GetNext hands out the data and advances position
        // until it reports false.
        PSIMPLE_LIST_NODE position = list.GetHeadPosition();
        PVOID data;
        while (list.GetNext(&position, &data)) {
            items.push_back(data);
        }
        return items;
    }

    // The nodes in order, with their links checked both ways.
    static std::vector<PSIMPLE_LIST_NODE> CheckedNodes(const CSimpleList &list)
    {
        std::vector<PSIMPLE_LIST_NODE> nodes;
        PSIMPLE_LIST_NODE previous = nullptr;
        // Walks the Next links directly and checks that each node's Prev is the node visited
        // before it, so the head's Prev must be nullptr.
        for (PSIMPLE_LIST_NODE node = list.GetHeadPosition(); node; node = node->Next) {
            EXPECT_EQ(node->Prev, previous);
            nodes.push_back(node);
            previous = node;
        }
        return nodes;
    }

    static void ExpectMatches(const CSimpleList &list, const std::list<PVOID> &model)
    {
        // Checks every read-only view against the model. An ASSERT failure here returns only from
        // this helper, which is why the random test checks HasFailure itself.
        std::vector<PSIMPLE_LIST_NODE> nodes = CheckedNodes(list);
        ASSERT_EQ(nodes.size(), model.size());
        ASSERT_EQ(list.GetCount(), LONG(model.size()));
        EXPECT_EQ(list.IsEmpty(), model.empty());
        EXPECT_EQ(Contents(list), std::vector<PVOID>(model.begin(), model.end()));

        // Preset to a marker so that an empty list's peeks must overwrite the outputs with
        // nullptr, not merely leave them alone.
        PVOID head = Item(0xdead), tail = Item(0xdead);
        EXPECT_EQ(list.PeekHead(&head), !model.empty());
        EXPECT_EQ(list.PeekTail(&tail), !model.empty());
        EXPECT_EQ(head, model.empty() ? nullptr : model.front());
        EXPECT_EQ(tail, model.empty() ? nullptr : model.back());
    }
};

TEST_F(SimpleListTest, GetAtReadsOnlyIndexesBelowTheCount)
{
    CSimpleList list;
    for (ULONG_PTR n = 1; n <= 3; n++) {
        ASSERT_NE(list.AddTail(Item(n)), nullptr);
    }

    struct {
        LONG index;
        BOOLEAN found;
        PVOID data;
    } const cases[] = {
        {0, TRUE, Item(1)},       {2, TRUE, Item(3)},         {3, FALSE, Item(0xaa)},
        {-1, FALSE, Item(0xaa)},  {MINLONG, FALSE, Item(0xaa)}, {MAXLONG, FALSE, Item(0xaa)},
    };
    // A miss must leave data at 0xaa. MINLONG and MAXLONG test that negative and huge indexes are
    // refused rather than wrapping onto a node.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.index);
        PVOID data = Item(0xaa);
        EXPECT_EQ(list.GetAt(c.index, &data), c.found);
        EXPECT_EQ(data, c.data);
    }

    CSimpleList empty;
    PVOID data = Item(0xaa);
    // On an empty list even index 0 is out of range.
    EXPECT_FALSE(empty.GetAt(0, &data));
    EXPECT_EQ(data, Item(0xaa));
}

TEST_F(SimpleListTest, InsertBeforeTheHeadOrNothingAddsAtTheHead)
{
    CSimpleList list;
    PSIMPLE_LIST_NODE one = list.AddTail(Item(1));
    PSIMPLE_LIST_NODE three = list.AddTail(Item(3));

    ASSERT_NE(list.InsertBefore(three, Item(2)), nullptr);      // middle
    ASSERT_NE(list.InsertBefore(one, Item(0)), nullptr);        // the head
    // A nullptr position puts the new node at the head, so 9 ends up first, ahead of the 0
    // inserted before the old head.
    ASSERT_NE(list.InsertBefore(nullptr, Item(9)), nullptr);    // no node

    ExpectMatches(list, {Item(9), Item(0), Item(1), Item(2), Item(3)});
}

TEST_F(SimpleListTest, RemovingTheLastNodeEmptiesTheList)
{
    PVOID data = nullptr;
    {
        CSimpleList list;
        // Removing the only node must clear both ends, so the head position is nullptr again.
        list.RemoveAt(list.AddHead(Item(1)));
        ExpectMatches(list, {});
        EXPECT_EQ(list.GetHeadPosition(), nullptr);
    }
    {
        CSimpleList list;
        list.AddTail(Item(1));
        EXPECT_TRUE(list.RemoveHead(&data));
        EXPECT_EQ(data, Item(1));
        ExpectMatches(list, {});
        EXPECT_FALSE(list.RemoveHead(&data));
    }
    // Both lists have gone out of scope, so no node of this tag may remain.
    EXPECT_EQ(LiveBlocks(kListTag), 0u);
}

TEST_F(SimpleListTest, NullAddressesAndPositionsAreRefused)
{
    CSimpleList list;
    list.AddTail(Item(1));

    EXPECT_FALSE(list.RemoveHead(nullptr));
    EXPECT_FALSE(list.PeekHead(nullptr));
    EXPECT_FALSE(list.PeekTail(nullptr));
    EXPECT_FALSE(list.GetAt(0, nullptr));
    PSIMPLE_LIST_NODE end = nullptr;
    PVOID data = Item(0xaa);
    EXPECT_FALSE(list.GetNext(&end, &data));
    EXPECT_EQ(data, Item(0xaa));
    ExpectMatches(list, {Item(1)});

    CSimpleList empty;
    data = Item(0xaa);
    EXPECT_FALSE(empty.PeekHead(&data));
    // Unlike GetAt, PeekHead on an empty list writes nullptr to its output while still returning
    // false.
    EXPECT_EQ(data, nullptr);
}

TEST_F(SimpleListTest, AFailedNodeAllocationLeavesTheListUnchanged)
{
    CSimpleList list;
    PSIMPLE_LIST_NODE two = list.AddTail(Item(2));
    list.AddTail(Item(3));

    // Each of the four insertion routes runs with the next allocation under the list's tag
    // failing. two->Next is the node holding 3, so case 2 inserts in the middle.
    for (int operation = 0; operation < 4; operation++) {
        SCOPED_TRACE(operation);
        host::pool::FailNthOfTag(kListTag, 1);
        PSIMPLE_LIST_NODE node = nullptr;
        switch (operation) {
        case 0: node = list.AddHead(Item(7)); break;
        case 1: node = list.AddTail(Item(7)); break;
        case 2: node = list.InsertBefore(two->Next, Item(7)); break;
        case 3: node = list.InsertBefore(nullptr, Item(7)); break;
        }
        // Cleared at once so that an unconsumed failure cannot carry into the next operation.
        host::pool::ClearFailures();
        EXPECT_EQ(node, nullptr);
        ExpectMatches(list, {Item(2), Item(3)});
    }
}

TEST_F(SimpleListTest, DestroyingAListFreesItsNodes)
{
    {
        CSimpleList list;
        for (ULONG_PTR n = 0; n < 5; n++) {
            list.AddTail(Item(n));
        }
        EXPECT_EQ(LiveBlocks(kListTag), 5u);
    }
    EXPECT_EQ(LiveBlocks(kListTag), 0u);

    // A list of its own, under its owner's tag.
    const ULONG ownerTag = POOL_TAG('H', 'A', 'L', 'B');
    // The list object itself is the one block under ownerTag, while its node is counted under
    // kListTag; deleting the list frees both.
    CSimpleList *owned = new (NonPagedPoolNx, ownerTag) CSimpleList();
    ASSERT_NE(owned, nullptr);
    EXPECT_TRUE(owned->IsEmpty());
    owned->AddTail(Item(1));
    EXPECT_EQ(LiveBlocks(ownerTag), 1u);
    delete owned;
    EXPECT_EQ(LiveBlocks(ownerTag), 0u);
    EXPECT_EQ(LiveBlocks(kListTag), 0u);

    host::pool::FailNthOfTag(ownerTag, 1);
    // A failed placement allocation yields nullptr rather than throwing.
    EXPECT_EQ(new (NonPagedPoolNx, ownerTag) CSimpleList(), nullptr);
    host::pool::ClearFailures();
}

// Owners fill and drain their lists under spin locks.
TEST_F(SimpleListTest, NodesComeAndGoAtDispatchLevel)
{
    CSimpleList list;
    KIRQL oldIrql;
    // Every list call runs at DISPATCH_LEVEL; the checks wait until the level is lowered. Trace:
    // [2], [1,2], [1,3,2], remove 2 gives [1,3], and RemoveHead returns 1, leaving [3].
    KeRaiseIrql(DISPATCH_LEVEL, &oldIrql);
    PSIMPLE_LIST_NODE two = list.AddTail(Item(2));
    list.AddHead(Item(1));
    list.InsertBefore(two, Item(3));
    list.RemoveAt(two);
    PVOID data = nullptr;
    BOOLEAN removed = list.RemoveHead(&data);
    KeLowerIrql(oldIrql);

    EXPECT_TRUE(removed);
    EXPECT_EQ(data, Item(1));
    ExpectMatches(list, {Item(3)});
}

TEST_F(SimpleListTest, RandomOperationsMatchAReferenceList)
{
    // A fixed seed makes every run take the same 4000 steps.
    std::mt19937 random(20261214);
    CSimpleList list;
    std::list<PVOID> model;
    ULONG_PTR next = 1;

    // The bound is inclusive, so pick(7) gives eight outcomes: 4 and 5 both remove, and 6 and 7
    // both look up, doubling their weight.
    auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n)(random); };
    // The node at a position of the model, or nullptr one past the end.
    auto nodeAt = [&](size_t index) {
        PSIMPLE_LIST_NODE node = list.GetHeadPosition();
        // An index equal to the count walks off the tail and gives nullptr.
        while (index-- && node) {
            node = node->Next;
        }
        return node;
    };

    for (int step = 0; step < 4000; step++) {
        int operation = int(pick(7));
        SCOPED_TRACE(testing::Message() << "step " << step << " operation " << operation);
        PVOID data = nullptr;

        switch (operation) {
        case 0:
            ASSERT_NE(list.AddHead(Item(next)), nullptr);
            model.push_front(Item(next++));
            break;
        case 1:
            ASSERT_NE(list.AddTail(Item(next)), nullptr);
            model.push_back(Item(next++));
            break;
        case 2: {
            size_t index = pick(model.size());
            PSIMPLE_LIST_NODE before = nodeAt(index);
            // For index == size, nodeAt returns nullptr, which InsertBefore treats as the head, so
            // the model inserts at position 0.
            if (!before) {
                // Before "nothing": the head.
                index = 0;
            }
            ASSERT_NE(list.InsertBefore(before, Item(next)), nullptr);
            model.insert(std::next(model.begin(), index), Item(next++));
            break;
        }
        case 3:
            EXPECT_EQ(list.RemoveHead(&data), !model.empty());
            if (!model.empty()) {
                EXPECT_EQ(data, model.front());
                model.pop_front();
            }
            break;
        case 4:
        case 5:
            if (!model.empty()) {
                // pick(size - 1) picks only existing nodes, so RemoveAt is never given nullptr.
                size_t index = pick(model.size() - 1);
                list.RemoveAt(nodeAt(index));
                model.erase(std::next(model.begin(), index));
            }
            break;
        default: {
            // The index runs from -1 to size, one step outside the list at each end.
            LONG index = LONG(pick(model.size() + 2)) - 1;
            data = Item(0xaa);
            bool inside = index >= 0 && size_t(index) < model.size();
            EXPECT_EQ(list.GetAt(index, &data), inside);
            EXPECT_EQ(data, inside ? *std::next(model.begin(), index) : Item(0xaa));
            break;
        }
        }
        ExpectMatches(list, model);
        // Stops at the first mismatch, since the list and the model would then differ at every
        // later step.
        if (HasFailure()) {
            return;
        }
    }
}

} // namespace
