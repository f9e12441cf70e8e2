//
// Installing and removing the engine's wave subdevice as jack presence changes.
//

#include <gtest/gtest.h>

#include <string>

#include "EngineTest.h"
#include "FakePortCls.h"
#include "support/FakeAudioFunction.h"

namespace {

// {B1D5EE2C-8D44-4E2A-9A79-0A4C3E5F1B77}
DEFINE_GUID(CLSID_TestWaveMiniport, 0xb1d5ee2c, 0x8d44, 0x4e2a, 0x9a, 0x79, 0x0a, 0x4c, 0x3e, 0x5f, 0x1b, 0x77);

const PDEVICE_OBJECT kDevice = (PDEVICE_OBJECT)(ULONG_PTR)0xD0D0;
// Pin offset of the topology miniport. The wave port's connection is expected on the streaming
// terminal's id plus this offset: terminal 3 gives topology pin 103.
const ULONG kTopologyPinOffset = 100;

// Each test builds two engines with MakeEngine and works on the second one. TearDown releases
// whatever engines are still set, then checks that every port, miniport, terminal and adapter
// reference the engines took has been given back.
class InstallTest : public EngineTest
{
public:
    // The engine under test. Tests that release it themselves set it to null so TearDown does not
    // release it a second time.
    CStreamEngine *m_Engine = nullptr;
    // Because it comes first in the function's list, m_Engine sits at index 1. The port creation
    // must report that index as engineIndex 1.
    CStreamEngine *m_OtherEngine = nullptr;      // listed ahead of m_Engine
    FakeAudioFunction *m_Function = nullptr;
    // Kept so a test can append an engine and hand the longer list back through
    // SetFunctionEngines.
    std::vector<IStreamEngine *> m_FunctionEngines;   // what m_Function lists
    // The fixture holds one reference to this port and one to the miniport below. TearDown expects
    // each to be back at exactly that one reference.
    FakePort m_TopologyPort;
    FakeMiniport m_TopologyMiniport;
    // Terminal ids 3 and 5 are fixed here. MakeEngine sets their kinds to match the engine's
    // direction.
    FakeTerminal m_Streaming{3, EntityKindInputTerminal, TerminalCategoryStream};
    FakeTerminal m_Jack{5, EntityKindOutputTerminal, TerminalCategoryHeadphones};

    void SetUp() override
    {
        EngineTest::SetUp();
        // FakePortCls keeps its records globally, so they are cleared before each test records
        // anything.
        FakePortCls::Reset();
        m_Function = FakeAudioFunction::Create();
        ASSERT_NE(m_Function, nullptr);
        // Marks the miniport as the topology side; its pin offset shifts the pins it resolves.
        m_TopologyMiniport.isTopology = TRUE;
        m_TopologyMiniport.pinOffset = kTopologyPinOffset;
    }

    // A render or capture engine with a streaming terminal and a jack terminal, second in the
    // audio function's engine list, given the create routine and the topology.
    void MakeEngine(ULONG Capture)
    {
        // Cleared so that each MakeEngine sees only the pins its own install resolves. The install
        // test expects exactly {3}.
        m_TopologyMiniport.resolved.clear();
        m_OtherEngine = NewTestEngine(Capture);
        m_Engine = NewTestEngine(Capture);
        ASSERT_NE(m_Engine, nullptr);
        ASSERT_NE(m_OtherEngine, nullptr);
        // The list order, not the creation order, puts m_Engine at index 1.
        SetFunctionEngines({m_OtherEngine, m_Engine});

        // A render engine streams in through an input terminal and ends at an output jack; capture
        // swaps the two kinds.
        m_Streaming.kind = Capture ? EntityKindOutputTerminal : EntityKindInputTerminal;
        m_Jack.kind = Capture ? EntityKindInputTerminal : EntityKindOutputTerminal;
        ASSERT_EQ(m_Engine->AddTerminal(&m_Streaming), STATUS_SUCCESS);
        ASSERT_EQ(m_Engine->AddTerminal(&m_Jack), STATUS_SUCCESS);
        // Both the create routine and the topology must be set before Install can succeed (see
        // WhatInstallingNeeds).
        ASSERT_EQ(m_Engine->SetMiniportCreate(CreateFakeWaveMiniport, CLSID_TestWaveMiniport), STATUS_SUCCESS);
        ASSERT_EQ(m_Engine->SetTopology(m_TopologyPort.Unknown(), &m_TopologyMiniport), STATUS_SUCCESS);
    }

    void SetFunctionEngines(const std::vector<IStreamEngine *> &Engines)
    {
        m_FunctionEngines = Engines;
        // The engine looks itself up in this answer. When m_Engine is missing from the list,
        // Install fails with STATUS_UNSUCCESSFUL.
        m_Function->AnswerEngines(Engines);
    }

    // The audio function, seen through its IAudioFunction interface, is passed as the adapter's
    // unknown.
    PUNKNOWN AdapterUnknown() { return static_cast<IAudioFunction *>(m_Function); }

    // AddRef then Release leaves the count unchanged and returns it. Release returns the count
    // left after the call, which here equals the count before it.
    static ULONG References(IUnknown *Unknown)
    {
        Unknown->AddRef();
        return Unknown->Release();
    }

    // Install is called again and again in these tests. Each call re-reads jack presence and adds
    // or removes the subdevice to match.
    NTSTATUS Install() { return m_Engine->Install(kDevice, NULL, AdapterUnknown()); }

    // An installed engine holds its wave port; nothing else does once installation is over.
    static BOOLEAN EngineHoldsAPort()
    {
        // Only ports created through FakePortCls are scanned. Any with a positive count means the
        // engine still holds its wave port.
        for (const auto &port : FakePortCls::Get().ports) {
            if (port->m_Refs > 0) {
                return TRUE;
            }
        }
        return FALSE;
    }

    void TearDown() override
    {
        // Releasing the engines first lets the checks below see whether the release gave
        // everything back.
        if (m_Engine) {
            m_Engine->Release();
        }
        if (m_OtherEngine) {
            m_OtherEngine->Release();
        }
        // Everything the engines took is given back.
        FakePortCls &fake = FakePortCls::Get();
        // Every wave port and miniport created during the test must be at zero.
        for (const auto &port : fake.ports) {
            EXPECT_EQ(port->m_Refs, 0);
        }
        for (const auto &miniport : fake.miniports) {
            EXPECT_EQ(miniport->m_Refs, 0);
        }
        // One reference, the fixture's own. An engine given this topology holds a second one until
        // it is released.
        EXPECT_EQ(m_TopologyPort.m_Refs, 1);
        EXPECT_EQ(m_TopologyMiniport.m_Refs, 1);
        EXPECT_EQ(References(AdapterUnknown()), 1u);
        m_Function->Release();
        // Every engine that took m_Jack with AddTerminal, including one built inside a test, must
        // have let it go.
        EXPECT_EQ(m_Jack.m_Refs, 1);
        // Reset only after the checks, so the records they read are still there.
        FakePortCls::Reset();
        EngineTest::TearDown();
    }
};

TEST_F(InstallTest, SubdeviceFollowsJackPresence)
{
    // Both directions run in the same test: 0 is render and 1 is capture.
    for (ULONG capture : {0u, 1u}) {
        SCOPED_TRACE(capture ? "capture" : "render");
        // Clears the render pass's records so that the counts in the capture pass start from zero.
        FakePortCls::Reset();
        ASSERT_NO_FATAL_FAILURE(MakeEngine(capture));
        FakePortCls &fake = FakePortCls::Get();
        // A single connected jack record makes the engine's side present.
        m_Jack.SetJacks({true});

        // Plugged: port and miniport created for engine index 1, subdevice registered under the
        // miniport's name, wave bridge pin 1 connected to the topology pin of the streaming
        // terminal.
        ASSERT_EQ(Install(), STATUS_SUCCESS);
        ASSERT_TRUE(EngineHoldsAPort());
        ASSERT_EQ(fake.ports.size(), 1u);
        FakePort *port = fake.ports[0].get();
        EXPECT_EQ(fake.newPortClasses[0], CLSID_TestWaveMiniport);
        ASSERT_EQ(fake.creations.size(), 1u);
        EXPECT_EQ(fake.creations[0].classId, CLSID_TestWaveMiniport);
        EXPECT_EQ(fake.creations[0].outer, nullptr);
        EXPECT_EQ(fake.creations[0].pool, NonPagedPoolNx);
        // Index 1 is m_Engine's position in the function's engine list.
        EXPECT_EQ(fake.creations[0].engineIndex, 1u);
        EXPECT_EQ(port->miniport, (PUNKNOWN)fake.miniports[0].get());
        ASSERT_EQ(fake.registrations.size(), 1u);
        EXPECT_EQ(fake.registrations[0].device, kDevice);
        EXPECT_EQ(fake.registrations[0].name, u"SPKOut00Wave");
        EXPECT_EQ(fake.registrations[0].port, port->Unknown());
        // Only the streaming terminal (id 3) is resolved to a topology pin. The jack terminal (id
        // 5) is not.
        EXPECT_EQ(m_TopologyMiniport.resolved, std::vector<ULONG>{3});
        const ULONG topologyPin = 3 + kTopologyPinOffset;
        ASSERT_EQ(fake.connections.size(), 1u);
        // Render connects wave bridge pin 1 to the topology pin; capture connects the topology pin
        // to wave pin 1.
        FakePortCls::Connection expected = capture
            ? FakePortCls::Connection{m_TopologyPort.Unknown(), topologyPin, port->Unknown(), 1}
            : FakePortCls::Connection{port->Unknown(), 1, m_TopologyPort.Unknown(), topologyPin};
        EXPECT_EQ(fake.connections[0].from, expected.from);
        EXPECT_EQ(fake.connections[0].fromPin, expected.fromPin);
        EXPECT_EQ(fake.connections[0].to, expected.to);
        EXPECT_EQ(fake.connections[0].toPin, expected.toPin);
        // The engine's reference is the only one counted on the port.
        EXPECT_EQ(port->m_Refs, 1);  // the engine's

        // Still plugged: nothing more happens.
        ASSERT_EQ(Install(), STATUS_SUCCESS);
        // A second Install while still plugged creates no port and registers nothing new.
        EXPECT_EQ(fake.ports.size(), 1u);
        EXPECT_EQ(fake.registrations.size(), 1u);

        // Unplugged: the same connection and then the subdevice are unregistered.
        m_Jack.SetJacks({false});
        // Now that the jack is unplugged, Install tears the subdevice down instead of building it.
        ASSERT_EQ(Install(), STATUS_SUCCESS);
        EXPECT_FALSE(EngineHoldsAPort());
        // The disconnection must name the very pins and ports that were connected.
        ASSERT_EQ(fake.disconnections.size(), 1u);
        EXPECT_EQ(fake.disconnections[0].from, expected.from);
        EXPECT_EQ(fake.disconnections[0].fromPin, expected.fromPin);
        EXPECT_EQ(fake.disconnections[0].to, expected.to);
        EXPECT_EQ(fake.disconnections[0].toPin, expected.toPin);
        ASSERT_EQ(fake.unregistrations.size(), 1u);
        EXPECT_EQ(fake.unregistrations[0].port, port->Unknown());
        // Unregistering drops the engine's only reference, so the port reaches zero.
        EXPECT_EQ(port->m_Refs, 0);

        // Still unplugged: nothing to do.
        ASSERT_EQ(Install(), STATUS_SUCCESS);
        // Unplugged and already removed, so the unregistration count stays at one.
        EXPECT_EQ(fake.unregistrations.size(), 1u);

        // Plugged again: a new subdevice.
        m_Jack.SetJacks({false, true});
        // In the record list {false, true}, the second, connected record is enough for presence.
        ASSERT_EQ(Install(), STATUS_SUCCESS);
        EXPECT_TRUE(EngineHoldsAPort());
        EXPECT_EQ(fake.registrations.size(), 2u);

        // Removal always unregisters; a second removal has nothing to do.
        EXPECT_EQ(m_Engine->RemoveMiniport(kDevice, NULL, NULL), STATUS_SUCCESS);
        // RemoveMiniport unregisters even while the jack is still plugged.
        EXPECT_FALSE(EngineHoldsAPort());
        // A second removal succeeds without unregistering again: the total stays at 2.
        EXPECT_EQ(m_Engine->RemoveMiniport(kDevice, NULL, NULL), STATUS_SUCCESS);
        EXPECT_EQ(fake.unregistrations.size(), 2u);

        // Released inside the loop so that the next pass's MakeEngine starts fresh. The nulls stop
        // TearDown from releasing again.
        m_Engine->Release();
        m_OtherEngine->Release();
        m_Engine = m_OtherEngine = nullptr;
    }
}

// Presence is decided only by terminals on the engine's jack side: output terminals for render,
// input terminals for capture. Stream-category terminals never count.
TEST_F(InstallTest, PresenceComesFromTheTerminalsOfTheEnginesSide)
{
    struct Case {
        const char *name;
        ULONG capture;
        ULONG kind;
        ULONG category;
        std::vector<bool> jacks;
        bool present;
    };
    // A terminal with no jack records counts as present. With records, at least one must be
    // connected. For example, {false, false} is absent and {false, true} is present.
    const Case cases[] = {
        {"no jack records", 0, EntityKindOutputTerminal, TerminalCategorySpeaker, {}, true},
        {"one jack connected", 0, EntityKindOutputTerminal, TerminalCategoryHeadphones, {true}, true},
        {"all jacks unplugged", 0, EntityKindOutputTerminal, TerminalCategoryHeadphones, {false, false}, false},
        {"second jack connected", 0, EntityKindOutputTerminal, TerminalCategoryHeadphones, {false, true}, true},
        {"streaming category", 0, EntityKindOutputTerminal, TerminalCategoryStream, {}, false},
        {"input terminal of a render engine", 0, EntityKindInputTerminal, TerminalCategoryMicrophone, {}, false},
        {"capture, microphone plugged", 1, EntityKindInputTerminal, TerminalCategoryMicrophone, {true}, true},
        {"capture, microphone unplugged", 1, EntityKindInputTerminal, TerminalCategoryMicrophone, {false}, false},
        {"output terminal of a capture engine", 1, EntityKindOutputTerminal, TerminalCategorySpeaker, {}, false},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        FakePortCls::Reset();
        ASSERT_NO_FATAL_FAILURE(MakeEngine(test.capture));
        // Terminal 7 takes each case's kind and category, so the case alone decides presence.
        FakeTerminal extra(7, test.kind, test.category);
        // Emptied so that only the case's own records count.
        extra.jacks.clear();
        for (bool plugged : test.jacks) {
            JackDescriptionRecord record = {};
            record.IsConnected = plugged;
            extra.jacks.push_back(record);
        }
        // m_Jack is unplugged here so it cannot make the engine present by itself.
        m_Jack.SetJacks({false});
        ASSERT_EQ(m_Engine->AddTerminal(&extra), STATUS_SUCCESS);

        EXPECT_EQ(Install(), STATUS_SUCCESS);
        EXPECT_EQ(EngineHoldsAPort(), (BOOLEAN)test.present);
        EXPECT_EQ(m_Engine->RemoveMiniport(kDevice, NULL, NULL), STATUS_SUCCESS);

        m_Engine->Release();
        m_OtherEngine->Release();
        m_Engine = m_OtherEngine = nullptr;
        // The engine gave back its reference to the extra terminal when it was released.
        EXPECT_EQ(extra.m_Refs, 1);
    }
}

// The jack records are read through an allocation. When it fails, presence counts as absent rather
// than as an Install error.
TEST_F(InstallTest, JackRecordsThatCannotBeReadCountAsAbsent)
{
    ASSERT_NO_FATAL_FAILURE(MakeEngine(0));
    m_Jack.SetJacks({true});
    // The failure hits the allocation that reads m_Jack's records, even though m_Jack is plugged.
    FailNextEngineAllocation();
    // Install still succeeds, but it creates no port at all.
    EXPECT_EQ(Install(), STATUS_SUCCESS);
    EXPECT_FALSE(EngineHoldsAPort());
    EXPECT_TRUE(FakePortCls::Get().ports.empty());
}

// Each case makes one step of the install fail. Install must return that step's status and leave
// no port held and no connection made.
TEST_F(InstallTest, FailuresWhileInstallingLeaveNothingBehind)
{
    struct Case {
        const char *name;
        void (*arrange)(InstallTest *);
        NTSTATUS expected;
    };
    // The first case drops m_Engine from the function's list, so its engine index cannot be found.
    const Case cases[] = {
        {"engine not in the audio function", [](InstallTest *t) { t->SetFunctionEngines({t->m_OtherEngine}); },
         STATUS_UNSUCCESSFUL},
        {"port creation fails", [](InstallTest *) { FakePortCls::Get().newPortStatus = STATUS_NO_MEMORY; },
         STATUS_NO_MEMORY},
        {"miniport creation fails",
         [](InstallTest *) { FakePortCls::Get().createMiniportStatus = STATUS_INSUFFICIENT_RESOURCES; },
         STATUS_INSUFFICIENT_RESOURCES},
        {"port initialisation fails",
         [](InstallTest *) { FakePortCls::Get().portInitStatus = STATUS_DEVICE_CONFIGURATION_ERROR; },
         STATUS_DEVICE_CONFIGURATION_ERROR},
        {"topology pin unknown",
         [](InstallTest *t) { t->m_TopologyMiniport.resolveStatus = STATUS_NOT_FOUND; }, STATUS_NOT_FOUND},
        {"registration fails",
         [](InstallTest *) { FakePortCls::Get().registerSubdeviceStatus = STATUS_OBJECT_NAME_COLLISION; },
         STATUS_OBJECT_NAME_COLLISION},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        FakePortCls::Reset();
        ASSERT_NO_FATAL_FAILURE(MakeEngine(0));
        m_Jack.SetJacks({true});
        // The failure is arranged after MakeEngine, so the setup itself still succeeds.
        test.arrange(this);

        EXPECT_EQ(Install(), test.expected);
        EXPECT_FALSE(EngineHoldsAPort());
        EXPECT_TRUE(FakePortCls::Get().connections.empty());
        // A subdevice registered on the way (the topology pin is resolved once it is) is taken back.
        EXPECT_EQ(FakePortCls::Get().registrations.size(), FakePortCls::Get().unregistrations.size());

        // Once the cause is gone, the next Install succeeds.
        FakePortCls::Get().newPortStatus = STATUS_SUCCESS;
        FakePortCls::Get().createMiniportStatus = STATUS_SUCCESS;
        FakePortCls::Get().portInitStatus = STATUS_SUCCESS;
        FakePortCls::Get().registerSubdeviceStatus = STATUS_SUCCESS;
        m_TopologyMiniport.resolveStatus = STATUS_SUCCESS;
        // m_Engine is put back at index 1 after the first case removed it.
        SetFunctionEngines({m_OtherEngine, m_Engine});
        EXPECT_EQ(Install(), STATUS_SUCCESS);
        EXPECT_TRUE(EngineHoldsAPort());
        // Exactly one registration is still live after any registrations the failed attempt took
        // back.
        EXPECT_EQ(FakePortCls::Get().registrations.size() - FakePortCls::Get().unregistrations.size(), 1u);
        EXPECT_EQ(m_Engine->RemoveMiniport(kDevice, NULL, NULL), STATUS_SUCCESS);

        m_Engine->Release();
        m_OtherEngine->Release();
        m_Engine = m_OtherEngine = nullptr;
        // Checked inside the loop, because the next pass's Reset discards these records before
        // TearDown could see them.
        for (const auto &port : FakePortCls::Get().ports) {
            EXPECT_EQ(port->m_Refs, 0);
        }
        for (const auto &miniport : FakePortCls::Get().miniports) {
            EXPECT_EQ(miniport->m_Refs, 0);
        }
    }
}

// A failed connection occurs after registration. Both directions are checked because the
// connection runs the other way for capture.
TEST_F(InstallTest, AFailedConnectionTakesTheSubdeviceBackAndTheNextInstallRetries)
{
    for (ULONG capture : {0u, 1u}) {
        SCOPED_TRACE(capture ? "capture" : "render");
        FakePortCls::Reset();
        ASSERT_NO_FATAL_FAILURE(MakeEngine(capture));
        m_Jack.SetJacks({true});

        // Registration succeeds, and then the connection fails.
        FakePortCls::Get().registerConnectionStatus = STATUS_INSUFFICIENT_RESOURCES;
        EXPECT_EQ(Install(), STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_FALSE(EngineHoldsAPort());
        // One registration is matched by one unregistration, so nothing is left registered.
        EXPECT_EQ(FakePortCls::Get().registrations.size(), 1u);
        EXPECT_EQ(FakePortCls::Get().unregistrations.size(), 1u);
        EXPECT_TRUE(FakePortCls::Get().connections.empty());

        // The next Install does the whole installation again, and removal then succeeds.
        FakePortCls::Get().registerConnectionStatus = STATUS_SUCCESS;
        EXPECT_EQ(Install(), STATUS_SUCCESS);
        EXPECT_TRUE(EngineHoldsAPort());
        // The retry registers again from scratch; it does not reuse the subdevice that was taken
        // back.
        EXPECT_EQ(FakePortCls::Get().registrations.size(), 2u);
        EXPECT_EQ(FakePortCls::Get().connections.size(), 1u);
        EXPECT_EQ(m_Engine->RemoveMiniport(kDevice, NULL, NULL), STATUS_SUCCESS);
        EXPECT_FALSE(EngineHoldsAPort());

        m_Engine->Release();
        m_OtherEngine->Release();
        m_Engine = m_OtherEngine = nullptr;
        for (const auto &port : FakePortCls::Get().ports) {
            EXPECT_EQ(port->m_Refs, 0);
        }
    }
}

// Install needs both a create routine and a topology. A null routine, port or miniport is refused
// with STATUS_NO_SUCH_DEVICE.
TEST_F(InstallTest, WhatInstallingNeeds)
{
    ASSERT_NO_FATAL_FAILURE(MakeEngine(0));
    m_Jack.SetJacks({true});

    EXPECT_EQ(m_Engine->SetMiniportCreate(NULL, CLSID_TestWaveMiniport), STATUS_NO_SUCH_DEVICE);
    EXPECT_EQ(m_Engine->SetTopology(NULL, &m_TopologyMiniport), STATUS_NO_SUCH_DEVICE);
    EXPECT_EQ(m_Engine->SetTopology(m_TopologyPort.Unknown(), NULL), STATUS_NO_SUCH_DEVICE);

    // An engine without a create routine, or without a topology, cannot install.
    CStreamEngine *bare = NewTestEngine(0);
    // This engine has only the jack terminal and neither of the two settings.
    ASSERT_NE(bare, nullptr);
    ASSERT_EQ(bare->AddTerminal(&m_Jack), STATUS_SUCCESS);
    // Appended at index 2, so the failures below come from the missing settings rather than from
    // the list lookup.
    m_FunctionEngines.push_back(bare);
    SetFunctionEngines(m_FunctionEngines);
    // Fails with no create routine.
    EXPECT_EQ(bare->Install(kDevice, NULL, AdapterUnknown()), STATUS_UNSUCCESSFUL);
    ASSERT_EQ(bare->SetMiniportCreate(CreateFakeWaveMiniport, CLSID_TestWaveMiniport), STATUS_SUCCESS);
    // Fails again with a create routine but no topology, and nothing is registered.
    EXPECT_EQ(bare->Install(kDevice, NULL, AdapterUnknown()), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(FakePortCls::Get().registrations.empty());
    // Releasing it gives back its reference to m_Jack, which TearDown checks.
    bare->Release();
}

TEST_F(InstallTest, ASecondTopologyTakesThePlaceOfTheFirst)
{
    ASSERT_NO_FATAL_FAILURE(MakeEngine(0));
    // Two references: the fixture's and the engine's.
    ASSERT_EQ(m_TopologyPort.m_Refs, 2);

    FakePort second;
    // Setting a different topology releases the first port.
    ASSERT_EQ(m_Engine->SetTopology(second.Unknown(), &m_TopologyMiniport), STATUS_SUCCESS);
    EXPECT_EQ(m_TopologyPort.m_Refs, 1);    // the first is given back
    EXPECT_EQ(second.m_Refs, 2);
    // Setting the same port again adds no reference: the count stays at 2.
    ASSERT_EQ(m_Engine->SetTopology(second.Unknown(), &m_TopologyMiniport), STATUS_SUCCESS);
    EXPECT_EQ(second.m_Refs, 2);

    m_Engine->Release();
    m_Engine = nullptr;
    // Releasing the engine gives back the second port. m_OtherEngine is still released by
    // TearDown.
    EXPECT_EQ(second.m_Refs, 1);
}

// When removal fails partway, the engine keeps its port with one reference, and a later
// RemoveMiniport completes the job.
TEST_F(InstallTest, FailedUnregistrationKeepsThePortForARetry)
{
    struct Case {
        const char *name;
        void (*arrange)(FakePort *wave, FakePort *topology, bool fail);
        // Counts disconnections after the failed removal: 0 when the connection step fails, 1 when
        // the connection went and the subdevice step failed.
        size_t disconnectionsAfterFailure;
    };
    const Case cases[] = {
        {"connection interface missing",
         [](FakePort *wave, FakePort *, bool fail) { wave->offersUnregisterConnection = !fail; }, 0},
        {"connection unregistration fails",
         [](FakePort *wave, FakePort *, bool fail) {
             // Each arrange function makes its step fail when fail is true and restores it
             // otherwise.
             wave->unregisterConnectionStatus = fail ? STATUS_NOT_FOUND : STATUS_SUCCESS;
         },
         0},
        {"subdevice unregistration fails",
         [](FakePort *wave, FakePort *, bool fail) {
             wave->unregisterSubdeviceStatus = fail ? STATUS_NOT_FOUND : STATUS_SUCCESS;
         },
         1},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        FakePortCls::Reset();
        ASSERT_NO_FATAL_FAILURE(MakeEngine(0));
        m_Jack.SetJacks({true});
        ASSERT_EQ(Install(), STATUS_SUCCESS);
        FakePort *wave = FakePortCls::Get().ports[0].get();

        // Makes the chosen step fail.
        test.arrange(wave, &m_TopologyPort, true);
        // Any failing status is accepted; its exact value is not checked.
        EXPECT_FALSE(NT_SUCCESS(m_Engine->RemoveMiniport(kDevice, NULL, NULL)));
        EXPECT_TRUE(EngineHoldsAPort());
        EXPECT_EQ(wave->m_Refs, 1);
        // When the subdevice step fails, the disconnection already done stays done.
        EXPECT_EQ(FakePortCls::Get().disconnections.size(), test.disconnectionsAfterFailure);
        EXPECT_TRUE(FakePortCls::Get().unregistrations.empty());

        // The cause is removed, so the retry can unregister.
        test.arrange(wave, &m_TopologyPort, false);
        EXPECT_EQ(m_Engine->RemoveMiniport(kDevice, NULL, NULL), STATUS_SUCCESS);
        EXPECT_FALSE(EngineHoldsAPort());
        EXPECT_EQ(FakePortCls::Get().unregistrations.size(), 1u);
        // After the retry the port is back at zero.
        EXPECT_EQ(wave->m_Refs, 0);

        m_Engine->Release();
        m_OtherEngine->Release();
        m_Engine = m_OtherEngine = nullptr;
    }
}

// Uses a capture engine, left installed, so that the release itself has to give back what the
// install took.
TEST_F(InstallTest, ReleasingAnInstalledEngineGivesThePortBack)
{
    ASSERT_NO_FATAL_FAILURE(MakeEngine(1));
    m_Jack.SetJacks({true});
    ASSERT_EQ(Install(), STATUS_SUCCESS);
    // While installed, the engine holds a topology reference on top of the fixture's.
    EXPECT_EQ(m_TopologyPort.m_Refs, 2);
    // TearDown checks that the release gives back the port, the miniport and the topology port.
}

}  // namespace
