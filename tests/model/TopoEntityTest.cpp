//
// CTopoEntity and the identity of every generic entity class: kind, interfaces answered and
// refused, source ids.
//

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "EntityTestSupport.h"
#include "model/BoolControl.h"
#include "model/ClockEntity.h"
#include "model/DspSwitchEntity.h"
#include "model/LevelControl.h"
#include "model/MixerEntity.h"
#include "model/OutputTypeEntity.h"
#include "model/SelectorEntity.h"
#include "model/TerminalEntity.h"
#include "model/TopoEntity.h"

namespace {

using model_test::Entity;
using model_test::kTopoTag;


class TopoEntityTest : public KernelTest
{
};

TEST_F(TopoEntityTest, GetSourceIdsCopiesAtMostTheSources)
{
    // The second constructor argument is the kind that GetKind reports.
    Entity<CTopoEntity> entity(7u, ULONG(EntityKindVolume));
    const ULONG ids[] = {11, 12, 13};
    ASSERT_EQ(entity->Initialize(3, ids), STATUS_SUCCESS);
    EXPECT_EQ(entity->GetSourceCount(), 3u);

    // room is the capacity passed in through count, and count comes back as the number copied, the
    // smaller of room and 3. Slots past that keep their 0; for example, room 5 copies three ids
    // and leaves out[3] and out[4] at 0.
    struct {
        ULONG room;
        ULONG copied;
    } const cases[] = {{0, 0}, {1, 1}, {3, 3}, {5, 3}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.room);
        ULONG out[5] = {0, 0, 0, 0, 0};
        ULONG count = c.room;
        ASSERT_EQ(entity->GetSourceIds(&count, out), STATUS_SUCCESS);
        EXPECT_EQ(count, c.copied);
        for (ULONG i = 0; i < 5; i++) {
            EXPECT_EQ(out[i], i < c.copied ? ids[i] : 0u) << i;
        }
    }

    ULONG count = 3, out[3];
    // A null count or a null array is refused.
    EXPECT_EQ(entity->GetSourceIds(nullptr, out), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(entity->GetSourceIds(&count, nullptr), STATUS_INVALID_PARAMETER);
}

TEST_F(TopoEntityTest, InitializeChecksItsArgumentsAndKeepsNoArrayForNoSources)
{
    const ULONG ids[] = {4, 5};
    // Zero sources succeed whether ids is null or not, and allocate nothing. A non-zero count with
    // null ids is refused. A non-empty list holds one block of this tag, which is freed when the
    // entity dies at the end of the inner scope.
    struct {
        ULONG count;
        const ULONG *ids;
        NTSTATUS status;
        ULONG sources;
    } const cases[] = {
        {0, nullptr, STATUS_SUCCESS, 0},
        {0, ids, STATUS_SUCCESS, 0},
        {2, nullptr, STATUS_INVALID_PARAMETER, 0},
        {2, ids, STATUS_SUCCESS, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.count);
        {
            Entity<CTopoEntity> entity(1u, 0u);
            EXPECT_EQ(entity->Initialize(c.count, c.ids), c.status);
            EXPECT_EQ(entity->GetSourceCount(), c.sources);
            EXPECT_EQ(LiveBlocks(kTopoTag), c.sources ? 1u : 0u);
        }
        EXPECT_EQ(LiveBlocks(kTopoTag), 0u);
    }
}

TEST_F(TopoEntityTest, InitializeWithoutPoolFailsAndKeepsTheSourcesItHad)
{
    Entity<CTopoEntity> entity(1u, 0u);
    const ULONG ids[] = {4, 5};
    host::pool::FailNthOfTag(kTopoTag, 1);
    // When the first Initialize cannot allocate, it fails and leaves no sources.
    EXPECT_EQ(entity->Initialize(2, ids), STATUS_INSUFFICIENT_RESOURCES);
    host::pool::ClearFailures();
    EXPECT_EQ(entity->GetSourceCount(), 0u);

    // Initialised again, an entity that cannot get the new list keeps the old one whole.
    ASSERT_EQ(entity->Initialize(2, ids), STATUS_SUCCESS);
    const ULONG others[] = {7, 8, 9};
    host::pool::FailNthOfTag(kTopoTag, 1);
    EXPECT_EQ(entity->Initialize(3, others), STATUS_INSUFFICIENT_RESOURCES);
    host::pool::ClearFailures();
    ULONG count = 3, out[3] = {};
    ASSERT_EQ(entity->GetSourceIds(&count, out), STATUS_SUCCESS);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(out[0], 4u);
    EXPECT_EQ(out[1], 5u);
    EXPECT_EQ(LiveBlocks(kTopoTag), 1u);
}

TEST_F(TopoEntityTest, TheDeviceHooksOfAPlainEntitySucceedWithoutEffect)
{
    Entity<CTopoEntity> entity(9u, ULONG(EntityKindMute));
    const ULONG ids[] = {3};
    ASSERT_EQ(entity->Initialize(1, ids), STATUS_SUCCESS);

    // All four device hooks return success and leave the id, kind and source count as they were.
    EXPECT_EQ(entity->Restore(), STATUS_SUCCESS);
    EXPECT_EQ(entity->Refresh(), STATUS_SUCCESS);
    EXPECT_EQ(entity->Start(), STATUS_SUCCESS);
    EXPECT_EQ(entity->Stop(), STATUS_SUCCESS);

    EXPECT_EQ(entity->GetId(), 9u);
    EXPECT_EQ(entity->GetKind(), ULONG(EntityKindMute));
    EXPECT_EQ(entity->GetSourceCount(), 1u);
}

//
// Each class answers IUnknown and ITopoEntity with its ITopoEntity interface, then exactly its
// own interfaces, and refuses the others with a NULL pointer.
//
TEST_F(TopoEntityTest, EachClassReportsItsKindAndAnswersItsOwnInterfaces)
{
    // The test takes the only reference to each new object with AddRef, so the closing Release
    // must return 0 and destroy it.
    struct ClassCase {
        const char *name;
        std::function<CTopoEntity *()> create;
        ULONG kind;
        std::vector<const GUID *> interfaces;
    };
    // The full set of specific interfaces. Each class must answer exactly the ones in its own list
    // and refuse every other one.
    const std::vector<const GUID *> all = {
        &IID_IBoolControl, &IID_ILevelControl, &IID_IControlMode, &IID_ITerminal,
        &IID_IClock,       &IID_ISelector,     &IID_ISelectionListener, &IID_IOutputType,
        &IID_IDspSwitch,   &IID_IMixerEnable,
    };
    const std::vector<const GUID *> boolIds = {&IID_IBoolControl, &IID_IControlMode};
    const std::vector<const GUID *> levelIds = {&IID_ILevelControl, &IID_IControlMode};

// Builds a factory lambda that allocates the class in non-paged pool under the test's object tag.
// It passes nullptr first and then the given arguments. For CBoolControl, CLevelControl and
// CTerminalEntity the second number is the kind, which the row expects back.
#define MAKE(Class, ...)                                                                    \
    []() -> CTopoEntity * {                                                                 \
        return new (NonPagedPoolNx, model_test::kObjectTag) Class(nullptr, __VA_ARGS__);     \
    }
    const ClassCase cases[] = {
        {"CBoolControl", MAKE(CBoolControl, 1u, 17u), 17, boolIds},
        {"CMuteControl", MAKE(CMuteControl, 1u), 2, boolIds},
        {"CAgcControl", MAKE(CAgcControl, 1u), 6, boolIds},
        {"CLoudnessControl", MAKE(CLoudnessControl, 1u), 7, boolIds},
        {"CVendorSwitchControl", MAKE(CVendorSwitchControl, 1u), 18, boolIds},
        {"CSoftSwitchControl", MAKE(CSoftSwitchControl, 1u), 22, boolIds},
        {"CLevelControl", MAKE(CLevelControl, 1u, 19u), 19, levelIds},
        {"CVolumeControl", MAKE(CVolumeControl, 1u), 3, levelIds},
        {"CGainPadControl", MAKE(CGainPadControl, 1u), 8, levelIds},
        {"CBassControl", MAKE(CBassControl, 1u), 9, levelIds},
        {"CMidControl", MAKE(CMidControl, 1u), 10, levelIds},
        {"CTrebleControl", MAKE(CTrebleControl, 1u), 11, levelIds},
        {"CTerminalEntity", MAKE(CTerminalEntity, 1u, 20u), 20, {&IID_ITerminal}},
        {"CInputTerminalEntity", MAKE(CInputTerminalEntity, 1u), 0, {&IID_ITerminal}},
        {"COutputTerminalEntity", MAKE(COutputTerminalEntity, 1u), 1, {&IID_ITerminal}},
        {"CMixerEntity", MAKE(CMixerEntity, 1u), 5, {&IID_IMixerEnable}},
        {"CSelectorEntity", MAKE(CSelectorEntity, 1u), 4, {&IID_ISelector}},
        {"COutputTypeEntity", MAKE(COutputTypeEntity, 1u), 13, {&IID_IOutputType}},
        {"CClockEntity", MAKE(CClockEntity, 1u), 12, {&IID_IClock}},
        {"CDspSwitchEntity", MAKE(CDspSwitchEntity, 1u), 23, {&IID_IDspSwitch}},
    };
#undef MAKE

    for (const ClassCase &c : cases) {
        SCOPED_TRACE(c.name);
        CTopoEntity *entity = c.create();
        ASSERT_NE(entity, nullptr);
        entity->AddRef();
        EXPECT_EQ(entity->GetKind(), c.kind);
        EXPECT_EQ(entity->GetId(), 1u);

        for (const GUID *iid : {&IID_IUnknown, &IID_ITopoEntity}) {
            PVOID object = nullptr;
            ASSERT_EQ(entity->NonDelegatingQueryInterface(*iid, &object), STATUS_SUCCESS);
            EXPECT_EQ(object, static_cast<ITopoEntity *>(entity));
            // The answer carries a reference: after giving it back the object is still ours.
            EXPECT_EQ(static_cast<ITopoEntity *>(object)->Release(), 1u);
        }
        for (const GUID *iid : all) {
            bool own = false;
            for (const GUID *mine : c.interfaces) {
                own = own || IsEqualGUID(*iid, *mine);
            }
            // The pointer is preset to a non-null value, so a refusal has to clear it to NULL for
            // the check to pass.
            PVOID object = reinterpret_cast<PVOID>(0x1);
            NTSTATUS status = entity->NonDelegatingQueryInterface(*iid, &object);
            if (own) {
                EXPECT_EQ(status, STATUS_SUCCESS);
                ASSERT_NE(object, nullptr);
                // A successful answer adds one reference. Releasing it back down to 1 shows that
                // only the test's own reference remains.
                EXPECT_EQ(static_cast<IUnknown *>(object)->Release(), 1u);
            } else {
                EXPECT_EQ(status, STATUS_INVALID_PARAMETER);
                EXPECT_EQ(object, nullptr);
            }
        }
        EXPECT_EQ(entity->Release(), 0u);
    }
}

} // namespace
