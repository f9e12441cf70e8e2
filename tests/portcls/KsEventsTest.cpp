//
// Kernel-streaming events through the client's helpers: basic support, events of a pin, the
// client's counting and waiting, and a disable racing a generate.
//
#include "KernelStreaming.h"

#include <host/Threads.h>

#include <atomic>

namespace {

using sim::ks::Client;

const GUID kControlChange = KSEVENTSETID_AudioControlChange;

class KsEvents : public KernelStreaming {
protected:
    PPORTEVENTS Events(PPORT port) { return Query<IPortEvents>(port, IID_IPortEvents); }

    // A generate as a miniport makes it, at DISPATCH_LEVEL.
    static void Generate(PPORTEVENTS events, const GUID &set, ULONG id, BOOL pinEvent, ULONG pin, BOOL nodeEvent,
                         ULONG node)
    {
        GUID copy = set;
        KIRQL irql;
        KeRaiseIrql(DISPATCH_LEVEL, &irql);
        events->GenerateEventList(&copy, id, pinEvent, pin, nodeEvent, node);
        KeLowerIrql(irql);
    }
};

TEST_F(KsEvents, BasicSupportIsTheHandlersAnswerOnTheTableTheRequestNames)
{
    struct Case {
        const char *name;
        bool onPin;
        GUID set;
        ULONG id;
        ULONG node;
        NTSTATUS handlerAnswer;
        NTSTATUS status;
        const char *handler;  // the handler that heard PCEVENT_VERB_SUPPORT, "" for none
    };
    const Case cases[] = {
        {"a node's item", false, kControlChange, KSEVENT_CONTROL_CHANGE, fake::kTableNode, STATUS_SUCCESS,
         STATUS_SUCCESS, "event"},
        {"the handler's refusal", false, kControlChange, KSEVENT_CONTROL_CHANGE, fake::kTableNode,
         STATUS_NOT_SUPPORTED, STATUS_NOT_SUPPORTED, "event"},
        {"a node without a table", false, kControlChange, KSEVENT_CONTROL_CHANGE, fake::kBareNode, STATUS_SUCCESS,
         STATUS_NOT_FOUND, ""},
        {"a node past the nodes", false, kControlChange, KSEVENT_CONTROL_CHANGE, fake::kTopologyNodeCount,
         STATUS_SUCCESS, STATUS_NOT_FOUND, ""},
        {"an id the node has not", false, kControlChange, KSEVENT_CONTROL_CHANGE + 1, fake::kTableNode,
         STATUS_SUCCESS, STATUS_NOT_FOUND, ""},
        {"a node's item asked of the filter", false, kControlChange, KSEVENT_CONTROL_CHANGE, Client::kNoNode,
         STATUS_SUCCESS, STATUS_NOT_FOUND, ""},
        {"a pin's item on its pin", true, fake::kFakeSet, fake::kPinEventItem, Client::kNoNode, STATUS_SUCCESS,
         STATUS_SUCCESS, "pin event"},
    };
    HANDLE pin = CreateRenderPin();
    ASSERT_NE(nullptr, pin);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fake::Ks().seen.clear();
        fake::Ks().eventSupportStatus = c.handlerAnswer;
        EXPECT_EQ(c.status, m_client->EventSupport(c.onPin ? pin : m_topologyFilter, c.set, c.id, c.node));
        if (*c.handler) {
            ASSERT_EQ(1u, fake::Ks().seen.size());
            EXPECT_EQ(c.handler, fake::Ks().seen[0].handler);
            EXPECT_EQ((ULONG)PCEVENT_VERB_SUPPORT, fake::Ks().seen[0].verb);
        } else {
            EXPECT_TRUE(fake::Ks().seen.empty());
        }
    }
    // The pin's item is the pin's: the wave filter itself has no event table.
    EXPECT_EQ(STATUS_NOT_FOUND, m_client->EventSupport(m_waveFilter, fake::kFakeSet, fake::kPinEventItem,
                                                       Client::kNoNode));
    EXPECT_EQ(STATUS_SUCCESS, m_client->Close(pin));
}

TEST_F(KsEvents, APinsEventFollowsItsPinAndTheClientCountsAndWaitsForSignals)
{
    HANDLE pin = CreateRenderPin();
    ASSERT_NE(nullptr, pin);
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    int onPin = m_client->EnableEvent(pin, fake::kFakeSet, fake::kPinEventItem, Client::kNoNode, true, &status);
    ASSERT_NE(0, onPin) << std::hex << status;
    int onNode = m_client->EnableEvent(m_topologyFilter, kControlChange, KSEVENT_CONTROL_CHANGE, fake::kTableNode,
                                       false, &status);
    ASSERT_NE(0, onNode) << std::hex << status;
    EXPECT_EQ(0, m_client->EnableEvent(m_waveFilter, fake::kFakeSet, fake::kPinEventItem, Client::kNoNode, true,
                                       &status));
    EXPECT_EQ(STATUS_NOT_FOUND, status);

    PPORTEVENTS wave = Events(m_wave);
    PPORTEVENTS topology = Events(m_topology);
    Generate(wave, fake::kFakeSet, fake::kPinEventItem, TRUE, fake::kCapturePin, FALSE, 0);  // another pin
    EXPECT_EQ(0u, m_client->Signals(onPin));
    for (int i = 0; i < 3; i++) {
        Generate(wave, fake::kFakeSet, fake::kPinEventItem, TRUE, fake::kRenderPin, FALSE, 0);
    }
    EXPECT_EQ(3u, m_client->Signals(onPin));  // a semaphore keeps every signal
    EXPECT_EQ(3u, m_client->Signals(onPin));
    EXPECT_EQ(0u, m_client->Signals(onNode));

    // A wait that nothing ends takes its time-out of virtual time; a signal from another thread
    // ends the next one.
    host::Ticks before = Now();
    EXPECT_EQ(STATUS_TIMEOUT, m_client->WaitForSignal(onNode, host::Milliseconds(30)));
    EXPECT_EQ(host::Milliseconds(30), Now() - before);
    PKTHREAD later = host::threads::Create("control change", [topology] {
        LARGE_INTEGER delay = RelativeTime(host::Milliseconds(5));
        KeDelayExecutionThread(KernelMode, FALSE, &delay);
        Generate(topology, kControlChange, KSEVENT_CONTROL_CHANGE, FALSE, 0, TRUE, fake::kTableNode);
    });
    EXPECT_EQ(STATUS_SUCCESS, m_client->WaitForSignal(onNode, host::Milliseconds(100)));
    host::threads::Join(later);
    EXPECT_EQ(1u, m_client->Signals(onNode));

    // Disabled, an event hears nothing more; closing the pin removes what it still has.
    EXPECT_EQ(STATUS_SUCCESS, m_client->DisableEvent(onNode));
    EXPECT_EQ(STATUS_INVALID_HANDLE, m_client->DisableEvent(onNode));
    Generate(topology, kControlChange, KSEVENT_CONTROL_CHANGE, FALSE, 0, TRUE, fake::kTableNode);
    EXPECT_EQ(1u, host::portcls::EventCountersOf(m_topology).entriesSignalled);
    fake::Ks().seen.clear();
    EXPECT_EQ(STATUS_SUCCESS, m_client->Close(pin));
    ASSERT_EQ(1u, fake::Ks().seen.size());
    EXPECT_EQ("pin event", fake::Ks().seen[0].handler);
    EXPECT_EQ((ULONG)PCEVENT_VERB_REMOVE, fake::Ks().seen[0].verb);
    EXPECT_EQ(0u, m_client->Signals(onPin));  // forgotten with its pin

    // A 0-length disable takes every event of the file.
    int first = m_client->EnableEvent(m_topologyFilter, kControlChange, KSEVENT_CONTROL_CHANGE, fake::kTableNode, true);
    int second = m_client->EnableEvent(m_topologyFilter, kControlChange, KSEVENT_CONTROL_CHANGE, fake::kTableNode, false);
    ASSERT_NE(0, first);
    ASSERT_NE(0, second);
    EXPECT_EQ(STATUS_SUCCESS, m_client->DisableAllEvents(m_topologyFilter));
    Generate(topology, kControlChange, KSEVENT_CONTROL_CHANGE, FALSE, 0, TRUE, fake::kTableNode);
    EXPECT_EQ(1u, host::portcls::EventCountersOf(m_topology).entriesSignalled);
    wave->Release();
    topology->Release();
}

//
// A miniport generates events from its own thread while clients enable and disable them on two
// files: each generate signals only entries still enabled, a disable never races into a signal
// of freed memory, and two enables at once each find their own entry (the sanitizers watch).
//
TEST_F(KsEvents, DisablesAndEnablesRacingGeneratesStayClean)
{
    const int kCycles = 200;
    PPORTEVENTS topology = Events(m_topology);
    std::atomic<bool> done{false};
    std::atomic<ULONG> generated{0};
    PKTHREAD generator = host::threads::Create("generator", [&] {
        while (!done) {
            Generate(topology, kControlChange, KSEVENT_CONTROL_CHANGE, FALSE, 0, TRUE, fake::kTableNode);
            generated++;
        }
    });
    HANDLE otherFilter = m_client->Open(LinkOf(u"KsTopo"));
    ASSERT_NE(nullptr, otherFilter);
    std::atomic<int> failures{0};
    auto cycle = [&](HANDLE filter, bool semaphore) {
        for (int i = 0; i < kCycles; i++) {
            int event = m_client->EnableEvent(filter, kControlChange, KSEVENT_CONTROL_CHANGE, fake::kTableNode,
                                              semaphore);
            if (!event || !NT_SUCCESS(m_client->DisableEvent(event))) {
                failures++;
            }
        }
    };
    PKTHREAD second = host::threads::Create("second client thread", [&] { cycle(otherFilter, false); });
    cycle(m_topologyFilter, true);
    host::threads::Join(second);
    done = true;
    host::threads::Join(generator);

    EXPECT_EQ(0, failures.load());
    EXPECT_EQ(generated.load(), host::portcls::EventCountersOf(m_topology).generateCalls);
    // Nothing is left enabled.
    ULONG signalled = host::portcls::EventCountersOf(m_topology).entriesSignalled;
    Generate(topology, kControlChange, KSEVENT_CONTROL_CHANGE, FALSE, 0, TRUE, fake::kTableNode);
    EXPECT_EQ(signalled, host::portcls::EventCountersOf(m_topology).entriesSignalled);
    topology->Release();
    m_client->Close(otherFilter);
}

} // namespace
