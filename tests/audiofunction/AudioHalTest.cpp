//
// CAudioHal: lists and getters, entity lookup, selector binding, restore, power and the named
// callback object.
//
#include "support/FakeAudioFunction.h"
#include "support/KernelTest.h"
#include "FakeEntity.h"

#include "model/EntityKind.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>

namespace {

// Init on a made-up device stack; the device start is the fake's.
NTSTATUS InitWithDevice(FakeAudioFunction *Hal)
{
    // Build and the tests that create functions directly all start them through this one Init
    // call, with the same three distinct device pointers and a NULL first argument.
    return Hal->Init(NULL, (PDEVICE_OBJECT)0x1000, (PDEVICE_OBJECT)0x2000, (PDEVICE_OBJECT)0x3000);
}

// Each test owns at most one function in m_Hal; every FakeEntity logs into the shared m_Log, whose
// order the tests compare.
class AudioHalTest : public KernelTest
{
protected:
    void TearDown() override
    {
        // The function goes first, because the entities stay alive until its list lets them go;
        // checking s_Live before that would count them.
        if (m_Hal) {
            m_Hal->Release();
            m_Hal = NULL;
        }
        EXPECT_EQ(FakeEntity::s_Live, 0) << "an entity reference was leaked";
        KernelTest::TearDown();
    }

    struct EntitySetup
    {
        ULONG Id;
        ULONG Kind;
        std::vector<ULONG> Sources;
        FakeEntity::Options Options;
    };

    // Builds the audio function; PrepareDevice adds the entities in the given order.
    NTSTATUS Build(const std::vector<EntitySetup> &Setups)
    {
        // Build does not release an earlier m_Hal, so tests that build again release it and set it
        // to NULL first.
        m_Hal = FakeAudioFunction::Create();
        if (m_Hal == NULL) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        FakeAudioFunction *hal = m_Hal;
        // The hook runs later, from inside Init; it captures the setups by value, and m_Entities
        // keeps raw pointers without holding a reference.
        m_Hal->On.PrepareDevice = [this, Setups, hal]() {
            for (const EntitySetup &setup : Setups) {
                FakeEntity *entity = new FakeEntity(&m_Log, setup.Id, setup.Kind, setup.Sources, setup.Options);
                m_Entities.push_back(entity);
                NTSTATUS status = hal->AddEntity(entity);
                entity->Release();      // the list holds the one reference now
                // Stops at the first failed add; the entities already added stay in the list.
                if (!NT_SUCCESS(status)) {
                    return status;
                }
            }
            return NTSTATUS(STATUS_SUCCESS);
        };
        // PrepareDevice runs inside Init, so every add, restore and binding line is logged before
        // Build returns.
        return InitWithDevice(m_Hal);
    }

    // The log without the Restore lines.
    std::vector<std::string> BindingLog() const
    {
        std::vector<std::string> lines;
        for (const std::string &line : m_Log) {
            // rfind from position 0 tests for the prefix, so only lines starting with "Restore"
            // are dropped.
            if (line.rfind("Restore", 0) != 0) {
                lines.push_back(line);
            }
        }
        return lines;
    }

    static std::u16string CallbackName(const void *Address)
    {
        char hex[32];
        // Sixteen uppercase hex digits, zero-padded: an address of 0x1000 yields the suffix
        // 0000000000001000.
        std::snprintf(hex, sizeof(hex), "%016llX", (unsigned long long)(ULONG_PTR)Address);
        std::u16string name = u"\\Callback\\AudioHalAddr";
        for (const char *c = hex; *c; c++) {
            name.push_back(char16_t(*c));
        }
        return name;
    }

    // Opens an existing callback object by name; NULL when there is none.
    static PCALLBACK_OBJECT OpenCallback(const std::u16string &Name)
    {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, Name.c_str());
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, NULL, NULL);
        PCALLBACK_OBJECT object = NULL;
        // With Create FALSE the call opens an existing object only and fails when none has the
        // name; the caller must dereference what it gets.
        if (!NT_SUCCESS(ExCreateCallback(&object, &attributes, FALSE, TRUE))) {
            return NULL;
        }
        return object;
    }

    // Released in TearDown, or earlier by tests that build more than once.
    FakeAudioFunction *m_Hal = NULL;
    std::vector<std::string> m_Log;
    std::vector<FakeEntity *> m_Entities;     // owned by the audio function's list
};

// Plain takes every default, Listener makes an entity a candidate for selector binding, and
// SelectorOn(n) makes a selector whose selection is n.
const FakeEntity::Options Plain{};
const FakeEntity::Options Listener{false, true};
FakeEntity::Options SelectorOn(ULONG selection) { return {true, false, selection}; }

TEST_F(AudioHalTest, GettersRefuseMissingListsAndIndexesOutOfRange)
{
    // Created without Init, the function has no lists: getters fail with STATUS_UNSUCCESSFUL and
    // null their output, the count is 0, and Stop still succeeds.
    FakeAudioFunction *hal = FakeAudioFunction::Create();
    ASSERT_NE(hal, nullptr);

    // A non-null marker, so the checks below show that a failing getter writes null.
    IStreamEngine *engine = (IStreamEngine *)0x1;
    ITopoEntity *entity = (ITopoEntity *)0x1;
    EXPECT_EQ(hal->GetEngine(0, &engine), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(engine, nullptr);
    EXPECT_EQ(hal->GetEntity(0, &entity), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(entity, nullptr);
    EXPECT_EQ(hal->GetEngineCount(), 0u);
    EXPECT_EQ(hal->Stop(), STATUS_SUCCESS);
    hal->Release();

    ASSERT_EQ(Build({{1, EntityKindInputTerminal, {}, Plain}, {2, EntityKindVolume, {1}, Plain}}),
              STATUS_SUCCESS);

    // 2 equals the entity count and is the first index out of range; the high bit and MAXULONG
    // must not wrap round into a valid index.
    struct Case { ULONG Index; NTSTATUS Status; } cases[] = {
        {0, STATUS_SUCCESS}, {1, STATUS_SUCCESS}, {2, STATUS_INVALID_PARAMETER},
        {0x80000000u, STATUS_INVALID_PARAMETER}, {MAXULONG, STATUS_INVALID_PARAMETER},
    };
    for (const Case &c : cases) {
        entity = (ITopoEntity *)0x1;
        EXPECT_EQ(m_Hal->GetEntity(c.Index, &entity), c.Status) << c.Index;
        // On success the pointer is the very object Build created, in add order.
        EXPECT_EQ(entity, NT_SUCCESS(c.Status) ? m_Entities[c.Index] : nullptr) << c.Index;
    }
    engine = (IStreamEngine *)0x1;
    // An index equal to the count is one past the end.
    EXPECT_EQ(m_Hal->GetEngine(m_Hal->GetEngineCount(), &engine), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(engine, nullptr);

    // Getters add no reference: the list's is the only one.
    EXPECT_EQ(m_Entities[0]->RefCount(), 1u);
    // A NULL entity or engine is refused rather than listed.
    EXPECT_EQ(m_Hal->AddEntity(NULL), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(m_Hal->AddEngine(NULL), STATUS_INVALID_PARAMETER);
}

TEST_F(AudioHalTest, FindEntityReturnsTheLastEntityWithTheId)
{
    // Id 7 occurs twice; FindEntity must return the later one, index 2.
    ASSERT_EQ(Build({{7, EntityKindMute, {}, Plain}, {3, EntityKindVolume, {}, Plain},
                     {7, EntityKindVolume, {}, Plain}}),
              STATUS_SUCCESS);

    ITopoEntity *entity = NULL;
    EXPECT_EQ(m_Hal->FindEntity(7, &entity), STATUS_SUCCESS);
    EXPECT_EQ(entity, m_Entities[2]);

    entity = (ITopoEntity *)0x1;
    // An unknown id fails and nulls the output.
    EXPECT_EQ(m_Hal->FindEntity(9, &entity), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(entity, nullptr);
}

TEST_F(AudioHalTest, QueryInterfaceAnswersItsInterfacesOnly)
{
    ASSERT_EQ(Build({}), STATUS_SUCCESS);

    PVOID object = NULL;
    ASSERT_EQ(m_Hal->QueryInterface(IID_IUnknown, &object), STATUS_SUCCESS);
    EXPECT_EQ(object, static_cast<IAudioFunction *>(m_Hal));
    // Each successful QueryInterface adds a reference, given back at once so TearDown's single
    // Release frees the function.
    PUNKNOWN(object)->Release();
    ASSERT_EQ(m_Hal->QueryInterface(IID_IAudioFunction, &object), STATUS_SUCCESS);
    EXPECT_EQ(object, static_cast<IAudioFunction *>(m_Hal));
    PUNKNOWN(object)->Release();
    ASSERT_EQ(m_Hal->QueryInterface(IID_IAdapterPowerManagement, &object), STATUS_SUCCESS);
    EXPECT_EQ(object, static_cast<IAdapterPowerManagement *>(m_Hal));
    PUNKNOWN(object)->Release();

    object = (PVOID)0x1;
    // An interface the function does not implement is refused with STATUS_INVALID_PARAMETER and a
    // null output.
    EXPECT_EQ(m_Hal->QueryInterface(IID_ITopoEntity, &object), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(object, nullptr);
}

//
// Selector binding: which controls become listeners of which selector input, in which order.
//
struct BindingCase
{
    const char *Name;
    std::vector<ULONG> SelectorSources;
    // Each tuple is an entity's id, kind, source ids and whether it is a listener.
    std::vector<std::tuple<ULONG, ULONG, std::vector<ULONG>, bool>> Entities;  // id, kind, sources, listener
    std::vector<std::string> Expected;
};

TEST_F(AudioHalTest, SelectorBindingWalksSingleSourceChainsFarthestFirst)
{
    const ULONG S = 100;    // the selector's id; it selects input 2
    // The cases show the rule: the selector's source list is numbered from 1, and the walk follows
    // single-source entities upstream from each source, binding listeners farthest first. With
    // sources {9, 12}, entity 12 is input 2, so 11 and then 12 get SetInputIndex 2 and the
    // selection 2; terminals, non-listeners and mixers are not bound, eleven inputs bind nothing,
    // and a cycle binds each entity once.
    const BindingCase cases[] = {
        {"eleven inputs bind nothing",
         {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
         {{1, EntityKindVolume, {2}, true}, {2, EntityKindInputTerminal, {}, false}},
         {}},
        {"an input fed by a terminal binds nothing",
         {1},
         {{1, EntityKindInputTerminal, {}, true}},
         {}},
        {"chain ctl2 <- ctl1 <- terminal on input 2",
         {9, 12},
         {{10, EntityKindInputTerminal, {}, false}, {11, EntityKindVolume, {10}, true},
          {12, EntityKindMute, {11}, true}},
         {"AddListener 11 to 100", "SetInputIndex 11 2", "OnSelectionChanged 11 2",
          "AddListener 12 to 100", "SetInputIndex 12 2", "OnSelectionChanged 12 2"}},
        {"a non-listener is skipped and the walk goes on",
         {21},
         {{24, EntityKindInputTerminal, {}, false}, {23, EntityKindVolume, {24}, true},
          {22, EntityKindVolume, {23}, false}, {21, EntityKindMute, {22}, true}},
         {"AddListener 23 to 100", "SetInputIndex 23 1", "OnSelectionChanged 23 2",
          "AddListener 21 to 100", "SetInputIndex 21 1", "OnSelectionChanged 21 2"}},
        {"a mixer with two sources ends the walk unbound",
         {31},
         {{33, EntityKindInputTerminal, {}, false}, {32, EntityKindMixer, {33, 33}, true},
          {31, EntityKindVolume, {32}, true}},
         {"AddListener 31 to 100", "SetInputIndex 31 1", "OnSelectionChanged 31 2"}},
        {"a cycle of single-source units ends",
         {41},
         {{41, EntityKindVolume, {42}, true}, {42, EntityKindMute, {41}, true}},
         {"AddListener 42 to 100", "SetInputIndex 42 1", "OnSelectionChanged 42 2",
          "AddListener 41 to 100", "SetInputIndex 41 1", "OnSelectionChanged 41 2"}},
    };

    for (const BindingCase &c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<EntitySetup> setups;
        for (const auto &[id, kind, sources, listener] : c.Entities) {
            setups.push_back({id, kind, sources, listener ? Listener : Plain});
        }
        // The selector is always added after the case's entities.
        setups.push_back({S, EntityKindSelector, c.SelectorSources, SelectorOn(2)});

        // Each case builds a fresh function, so the log and the entity pointers start empty.
        m_Log.clear();
        m_Entities.clear();
        ASSERT_EQ(Build(setups), STATUS_SUCCESS);
        EXPECT_EQ(BindingLog(), c.Expected);

        // Released per case, so the next Build starts fresh and TearDown's live check covers every
        // case.
        m_Hal->Release();
        m_Hal = NULL;
    }
}

TEST_F(AudioHalTest, RestoreStopsAtTheFirstFailureAndFailsInit)
{
    FakeEntity::Options failing;
    // The second of three entities fails its restore.
    failing.RestoreStatus = STATUS_DEVICE_NOT_CONNECTED;

    EXPECT_EQ(Build({{1, EntityKindVolume, {}, Plain}, {2, EntityKindMute, {}, failing},
                     {3, EntityKindVolume, {}, Plain}}),
              STATUS_DEVICE_NOT_CONNECTED);
    // Restore runs in add order and stops at entity 2; entity 3 is never restored.
    EXPECT_EQ(m_Log, (std::vector<std::string>{"Restore 1", "Restore 2"}));

    // Nothing half-built stays reachable, nor alive.
    EXPECT_EQ(m_Hal->GetEntityCount(), 0u);
    EXPECT_EQ(FakeEntity::s_Live, 0);
    ITopoEntity *entity = (ITopoEntity *)0x1;
    EXPECT_EQ(m_Hal->GetEntity(0, &entity), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(entity, nullptr);
}

TEST_F(AudioHalTest, ReturnToD0RestoresEveryEntityOnce)
{
    ASSERT_EQ(Build({{1, EntityKindVolume, {}, Plain}, {2, EntityKindMute, {}, Plain}}), STATUS_SUCCESS);
    // After Init the function is in state 1, PowerDeviceD0.
    ASSERT_EQ(m_Hal->PowerState(), 1u);

    // Each step gives the state sent, the restores each entity has had so far and the stored state
    // after it; 0 and 5 fall outside D0 to D3 and change nothing, and only the move from D3 back
    // to D0 restores.
    struct Step { ULONG State; ULONG Restores; ULONG After; } steps[] = {
        {1, 1, 1},      // D0 while in D0: nothing
        {4, 1, 4},      // D3: stored only
        {0, 1, 4},      // not a device state: ignored
        {5, 1, 4},
        {1, 2, 1},      // back to D0: every entity once
        {2, 2, 2},
        {2, 2, 2},
    };
    for (const Step &s : steps) {
        POWER_STATE state;
        state.DeviceState = DEVICE_POWER_STATE(s.State);
        m_Hal->PowerChangeState(state);
        EXPECT_EQ(m_Entities[0]->Restores(), s.Restores) << s.State;
        EXPECT_EQ(m_Entities[1]->Restores(), s.Restores) << s.State;
        EXPECT_EQ(m_Hal->PowerState(), s.After) << s.State;
    }

    DEVICE_CAPABILITIES caps;
    RtlZeroMemory(&caps, sizeof(caps));
    // The function reports surprise removal as allowed.
    EXPECT_EQ(m_Hal->QueryDeviceCapabilities(&caps), STATUS_SUCCESS);
    EXPECT_TRUE(caps.SurpriseRemovalOK);
}

TEST_F(AudioHalTest, StartAndStopReachEveryEntityAndNeverFail)
{
    ASSERT_EQ(Build({{1, EntityKindVolume, {}, Plain}, {2, EntityKindMute, {}, Plain}}), STATUS_SUCCESS);
    m_Log.clear();

    // Start and Stop each reach every entity in add order, entity 1 before entity 2.
    EXPECT_EQ(m_Hal->Start(), STATUS_SUCCESS);
    EXPECT_EQ(m_Hal->Stop(), STATUS_SUCCESS);
    EXPECT_EQ(m_Log, (std::vector<std::string>{"Start 1", "Start 2", "Stop 1", "Stop 2"}));
}

TEST_F(AudioHalTest, EngineInfoAndFeatureSetCopyTheDefaultRecord)
{
    ASSERT_EQ(Build({}), STATUS_SUCCESS);
    EngineInfo defaults = {};
    defaults.FeatureMask = 0x11;
    defaults.Flags = ENGINE_INFO_FLAG_ASIO;
    m_Hal->SetDefaultEngineInfo(defaults);

    EngineInfo info = {};
    // Index 5 has no engine behind it, yet the default record is still copied.
    EXPECT_EQ(m_Hal->GetEngineInfo(5, &info), STATUS_SUCCESS);
    EXPECT_EQ(memcmp(&info, &defaults, sizeof(info)), 0);
    info = {};
    EXPECT_EQ(m_Hal->GetFeatureSet(1, 7, &info), STATUS_SUCCESS);
    EXPECT_EQ(memcmp(&info, &defaults, sizeof(info)), 0);

    EXPECT_EQ(m_Hal->GetEngineInfo(0, NULL), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(m_Hal->GetFeatureSet(0, 0, NULL), STATUS_INVALID_PARAMETER);
    // A NULL component id gives STATUS_INVALID_DEVICE_REQUEST, unlike the other NULL outputs.
    EXPECT_EQ(m_Hal->GetComponentId(NULL), STATUS_INVALID_DEVICE_REQUEST);
}

//
// The callback object carries control changes; each audio function has its own, and none is
// left behind when the function goes away.
//
void CountNotification(PVOID Context, PVOID Argument1, PVOID Argument2)
{
    // The context is the vector passed at registration; Argument1 is the message, of which only
    // EntityId is kept.
    auto *seen = static_cast<std::vector<ULONG> *>(Context);
    seen->push_back(static_cast<ControlChangeMessage *>(Argument1)->EntityId);
}

TEST_F(AudioHalTest, EachFunctionHasItsOwnCallbackObjectUntilItGoes)
{
    FakeAudioFunction *first = FakeAudioFunction::Create();
    FakeAudioFunction *second = FakeAudioFunction::Create();
    ASSERT_EQ(InitWithDevice(first), STATUS_SUCCESS);
    ASSERT_EQ(InitWithDevice(second), STATUS_SUCCESS);

    // The names come from each object's IAudioFunction pointer, so two live functions cannot share
    // one.
    std::u16string firstName = CallbackName(static_cast<IAudioFunction *>(first));
    std::u16string secondName = CallbackName(static_cast<IAudioFunction *>(second));
    ASSERT_NE(firstName, secondName);

    // A registration on the first function hears what is posted on the object of that name.
    std::vector<ULONG> seen;
    PVOID registration = NULL;
    ASSERT_EQ(first->RegisterCallback(CountNotification, &seen, &registration), STATUS_SUCCESS);
    // OpenCallback adds an object reference, dropped after the notify.
    PCALLBACK_OBJECT object = OpenCallback(firstName);
    ASSERT_NE(object, nullptr);
    // 42 is the EntityId that CountNotification records.
    ControlChangeMessage message = {CONTROL_CHANGE_MESSAGE_TYPE, CONTROL_CHANGE_EVENT_VALUE, 42, 0, 0};
    ExNotifyCallback(object, &message, NULL);
    ObDereferenceObject(object);
    EXPECT_EQ(seen, std::vector<ULONG>{42});
    EXPECT_EQ(first->UnregisterCallback(registration), STATUS_SUCCESS);

    PCALLBACK_OBJECT other = OpenCallback(secondName);
    EXPECT_NE(other, nullptr);
    if (other) {
        ObDereferenceObject(other);
    }

    // A registration without an output pointer is refused.
    EXPECT_EQ(first->RegisterCallback(CountNotification, &seen, NULL), STATUS_UNSUCCESSFUL);

    first->Release();
    second->Release();
    // Once released, a function's callback object is gone and opening it by name fails.
    EXPECT_EQ(OpenCallback(firstName), nullptr);
    EXPECT_EQ(OpenCallback(secondName), nullptr);
}

TEST_F(AudioHalTest, FailedCallbackCreationEndsInitBeforeTheDeviceStart)
{
    // The first allocation under this tag fails, which is the callback object's.
    host::pool::FailNthOfTag(host::pool::Tag("Cbck"), 1);
    EXPECT_EQ(Build({{1, EntityKindVolume, {}, Plain}}), STATUS_INSUFFICIENT_RESOURCES);
    // Init ends before the device start, so PrepareDevice is never called and no entity is added.
    EXPECT_EQ(m_Hal->Calls("PrepareDevice"), 0u);
    EXPECT_EQ(m_Hal->GetEntityCount(), 0u);
    // No named object is left behind for that function.
    EXPECT_EQ(host::ob::Lookup(CallbackName(static_cast<IAudioFunction *>(m_Hal))), nullptr);
}

TEST_F(AudioHalTest, AnEntityThatCannotBeListedIsNotKept)
{
    // The node of the second entity cannot be allocated.
    host::pool::FailNthOfTag(host::pool::Tag("Lis\0"), 2);
    // The second allocation under this tag fails, while the first entity is already listed.
    EXPECT_EQ(Build({{1, EntityKindVolume, {}, Plain}, {2, EntityKindMute, {}, Plain}}),
              STATUS_INSUFFICIENT_RESOURCES);
    // The list is emptied; the entity count is 0.
    EXPECT_EQ(m_Hal->GetEntityCount(), 0u);
    // Both entities were released: the second by the failed add, the first with the list.
    EXPECT_EQ(FakeEntity::s_Live, 0);
}

TEST_F(AudioHalTest, EveryFailedAllocationOfInitReachesItsCallerAndLeavesNothing)
{
    // The sweep runs the lambda repeatedly, injecting allocation failures as it decides; a run
    // with any injected failure must end in STATUS_INSUFFICIENT_RESOURCES, a run with none in
    // success, and either must leave no entity alive.
    int runs = SweepAllocationFailures([this](int) {
        m_Log.clear();
        m_Entities.clear();
        NTSTATUS status = Build({{1, EntityKindInputTerminal, {}, Plain}, {2, EntityKindVolume, {1}, Listener},
                                 {3, EntityKindSelector, {2}, SelectorOn(1)}});
        if (host::pool::InjectedFailureCount() > 0) {
            EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
        } else {
            EXPECT_EQ(status, STATUS_SUCCESS);
        }
        if (m_Hal) {
            m_Hal->Release();
            m_Hal = NULL;
        }
        EXPECT_EQ(FakeEntity::s_Live, 0);
    });
    // More than five runs means Init has several allocation points and each was made to fail.
    EXPECT_GT(runs, 5);
}

TEST_F(AudioHalTest, RegisterCallbackNeedsTheCallbackObject)
{
    FakeAudioFunction *hal = FakeAudioFunction::Create();
    PVOID registration = (PVOID)0x1;
    // A function that was never initialised has no callback object, so registering fails.
    EXPECT_EQ(hal->RegisterCallback(CountNotification, NULL, &registration), STATUS_UNSUCCESSFUL);
    hal->Release();
}

} // namespace
