//
// The engine's client lists and processor lists.
//

#include <gtest/gtest.h>

#include "EngineTest.h"

namespace {

class ClientListsTest : public EngineTest
{
};

// Builds a zeroed record with only the priority and the handle set. The handle is a plain integer
// cast to PVOID and is never dereferenced, so the lists can match records only by that pointer
// value.
CyclicClientRecord MakeClient(ULONG Priority, ULONG_PTR Handle)
{
    CyclicClientRecord client = {};
    client.Priority = Priority;
    client.Registration = (PVOID)Handle;
    return client;
}

struct PriorityCase {
    const char *name;
    std::vector<std::pair<ULONG, ULONG_PTR>> inserts;  // priority, handle, in insertion order
    std::vector<ULONG_PTR> expected;                   // handles, head first
};

// Expected orders follow from the inserts. In "equal priority goes ahead of its equals", inserting
// (3,1), (5,2), (3,3) puts 5 at the head, then the later 3 (handle 3) ahead of the earlier 3
// (handle 1), giving {2, 3, 1}. In the unsigned cases, 0x80000000 is 2147483648 as a ULONG, so it
// ranks above 5 and 0x7FFFFFFF; a signed compare would treat it as negative and put it last.
const PriorityCase kPriorityCases[] = {
    {"higher priority goes first", {{3, 1}, {5, 2}}, {2, 1}},
    {"lower priority goes last", {{5, 1}, {3, 2}}, {1, 2}},
    {"equal priority goes ahead of its equals", {{3, 1}, {5, 2}, {3, 3}}, {2, 3, 1}},
    {"three equals, latest first", {{4, 1}, {4, 2}, {4, 3}}, {3, 2, 1}},
    {"priorities compare unsigned", {{5, 1}, {0x80000000, 2}, {0, 3}}, {2, 1, 3}},
    {"top bit set stays ahead", {{0x80000000, 1}, {0x7FFFFFFF, 2}}, {1, 2}},
};

TEST_F(ClientListsTest, AttachedAndStartedListsKeepPriorityOrder)
{
    // Every case runs against both the attached and the started list. Each run uses a fresh
    // engine, so no list carries entries from an earlier case.
    for (bool started : {false, true}) {
        for (const PriorityCase &test : kPriorityCases) {
            SCOPED_TRACE(std::string(test.name) + (started ? " (started)" : " (attached)"));
            CStreamEngine *engine = NewTestEngine(0);
            ASSERT_NE(engine, nullptr);

            // The vector is filled completely before any record's address is given to the engine.
            // A push_back after that point could reallocate and leave the engine holding pointers
            // into freed storage.
            std::vector<CyclicClientRecord> clients;
            for (const auto &insert : test.inserts) {
                clients.push_back(MakeClient(insert.first, insert.second));
            }
            for (CyclicClientRecord &client : clients) {
                NTSTATUS status = started ? engine->InsertStartedClient(&client)
                                          : engine->InsertAttachedClient(&client);
                ASSERT_EQ(status, STATUS_SUCCESS);
            }

            std::vector<ULONG_PTR> order;
            // Drains the list from the head: peek, note the handle, remove by that handle. Handles
            // are unique within a case, so each removal takes exactly the peeked record.
            for (PCyclicClientRecord head = started ? engine->PeekStartedClient() : engine->PeekAttachedClient();
                 head != NULL;
                 head = started ? engine->PeekStartedClient() : engine->PeekAttachedClient()) {
                order.push_back((ULONG_PTR)head->Registration);
                PCyclicClientRecord removed = started ? engine->RemoveStartedClient(head->Registration)
                                                      : engine->RemoveAttachedClient(head->Registration);
                // If removal did not take the head, the head would stay the same and the loop
                // would never end. The ASSERT leaves the test at the first mismatch instead.
                ASSERT_EQ(removed, head);
            }
            EXPECT_EQ(order, test.expected);
            engine->Release();
        }
    }
}

TEST_F(ClientListsTest, FindAndRemoveByHandle)
{
    CStreamEngine *engine = NewTestEngine(0);
    ASSERT_NE(engine, nullptr);

    // first and second share handle 7 but differ in priority. The registered list keeps
    // registration order rather than priority order, so a lookup of 7 finds first.
    CyclicClientRecord first = MakeClient(3, 7);
    CyclicClientRecord second = MakeClient(5, 7);
    CyclicClientRecord other = MakeClient(3, 9);

    // The registered list keeps the order of registration.
    ASSERT_EQ(engine->AddRegisteredClient(&first), STATUS_SUCCESS);
    ASSERT_EQ(engine->AddRegisteredClient(&second), STATUS_SUCCESS);
    ASSERT_EQ(engine->AddRegisteredClient(&other), STATUS_SUCCESS);
    EXPECT_EQ(engine->FindRegisteredClient((PVOID)7), &first);
    EXPECT_EQ(engine->FindRegisteredClient((PVOID)9), &other);
    EXPECT_EQ(engine->FindRegisteredClient((PVOID)8), nullptr);

    // Each removal by a shared handle takes the earliest remaining match. Once both records with
    // handle 7 are gone, a third removal returns null.
    EXPECT_EQ(engine->RemoveRegisteredClient((PVOID)7), &first);
    EXPECT_EQ(engine->RemoveRegisteredClient((PVOID)7), &second);
    EXPECT_EQ(engine->RemoveRegisteredClient((PVOID)7), nullptr);
    EXPECT_EQ(engine->RemoveRegisteredClient((PVOID)9), &other);

    // Records are only referred to: a removed record is handed back intact.
    EXPECT_EQ(first.Priority, 3u);

    // The attached list is separate from the registered one, so a record just removed from the
    // registered list can be inserted here.
    ASSERT_EQ(engine->InsertAttachedClient(&other), STATUS_SUCCESS);
    EXPECT_EQ(engine->FindAttachedClient((PVOID)9), &other);
    EXPECT_EQ(engine->FindAttachedClient((PVOID)7), nullptr);
    EXPECT_EQ(engine->RemoveAttachedClient((PVOID)9), &other);
    // With its only entry removed, the attached list is empty, and the started list was never
    // used.
    EXPECT_EQ(engine->PeekAttachedClient(), nullptr);
    EXPECT_EQ(engine->PeekStartedClient(), nullptr);

    engine->Release();
}

TEST_F(ClientListsTest, ListInsertionFailsOnlyWhenNoNodeCanBeAllocated)
{
    CStreamEngine *engine = NewTestEngine(0);
    ASSERT_NE(engine, nullptr);
    CyclicClientRecord client = MakeClient(3, 1);

    // The next pool allocation with the list-node tag fails. The insert must then report
    // STATUS_INSUFFICIENT_RESOURCES and leave the list unchanged.
    FailNextListNodeAllocation();
    EXPECT_EQ(engine->InsertAttachedClient(&client), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(engine->PeekAttachedClient(), nullptr);

    // Each call arms a single failure, so it is armed again before the registered list is tried.
    FailNextListNodeAllocation();
    EXPECT_EQ(engine->AddRegisteredClient(&client), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(engine->FindRegisteredClient((PVOID)1), nullptr);

    engine->Release();
}

TEST_F(ClientListsTest, ProcessorListsHoldOneReferencePerEntry)
{
    CStreamEngine *engine = NewTestEngine(0);
    ASSERT_NE(engine, nullptr);
    // Both fakes start with m_Refs at 1, the creator's reference from FAKE_REFERENCE_COUNT.
    FakeProcessor listed, stranger;

    // A processor that is not in the list is refused and keeps its references.
    EXPECT_EQ(engine->RemoveProcessorB(&stranger), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(engine->RemoveProcessorC(&stranger), STATUS_UNSUCCESSFUL);
    // A refused removal must not call Release, so the count stays at the creator's 1.
    EXPECT_EQ(stranger.m_Refs, 1);

    ASSERT_EQ(engine->AddProcessorB(&listed), STATUS_SUCCESS);
    ASSERT_EQ(engine->AddProcessorC(&listed), STATUS_SUCCESS);
    // 1 (creator) + 1 (list B) + 1 (list C) = 3.
    EXPECT_EQ(listed.m_Refs, 3);
    EXPECT_EQ(engine->RemoveProcessorC(&stranger), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(engine->RemoveProcessorB(&listed), STATUS_SUCCESS);
    EXPECT_EQ(engine->RemoveProcessorB(&listed), STATUS_UNSUCCESSFUL);
    // B's reference has been given back and C still holds its own: 3 - 1 = 2.
    EXPECT_EQ(listed.m_Refs, 2);

    // List A takes a processor once, however often it is added.
    ASSERT_EQ(engine->AddProcessor(&stranger), STATUS_SUCCESS);
    ASSERT_EQ(engine->AddProcessor(&stranger), STATUS_SUCCESS);
    // Adding the same processor to list A twice takes only one reference: 1 + 1 = 2.
    EXPECT_EQ(stranger.m_Refs, 2);
    EXPECT_EQ(engine->AddProcessor(NULL), STATUS_INVALID_PARAMETER);

    // The engine releases what its lists still hold.
    engine->Release();
    // The engine's Release gave back list C's reference on listed and list A's reference on
    // stranger, so both return to 1. The fakes are stack objects that Release never frees.
    EXPECT_EQ(listed.m_Refs, 1);
    EXPECT_EQ(stranger.m_Refs, 1);
}

}  // namespace
