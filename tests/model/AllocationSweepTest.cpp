//
// Every allocation the entity classes make, failed in turn: the failure reaches the caller as a
// failing status (the mixer alone always succeeds) and nothing is left behind, which the
// fixture's leak check confirms after every run.
//

#include <gtest/gtest.h>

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

namespace {

using model_test::kObjectTag;
using model_test::RecordingListener;

// Gives the sweep its own suite name; all setup and checking come from KernelTest.
class AllocationSweepTest : public KernelTest
{
};

TEST_F(AllocationSweepTest, EveryFailedAllocationIsReportedAndLeavesNothing)
{
    // One log and one listener serve every run, so the listener's reference count must be back at
    // zero by the end of each run, which the check after the release loop enforces.
    std::vector<std::string> log;
    RecordingListener listener("l", &log);

    // The lambda runs once per sweep run and gets the run number. It creates and releases
    // everything it uses within that run, so no run leaves objects behind for the next.
    int runs = SweepAllocationFailures([&](int run) {
        // Tags each failed expectation with the run number, so a failure points to the run that
        // caused it.
        SCOPED_TRACE(run);
        // Holds the test's own reference to each entity created so far. They are released in
        // creation order once the chain stops.
        std::vector<CTopoEntity *> entities;

        // Creates an entity, keeps it for release at the end; false when the pool refused it.
        auto keep = [&](CTopoEntity *entity) {
            // A null result from placement new is how a refused pool allocation shows here. The
            // run stops with nothing new to release.
            if (!entity) {
                return false;
            }
            // The test's reference. The Release at the end must return 0, which proves the entity
            // kept no other reference to itself.
            entity->AddRef();
            entities.push_back(entity);
            return true;
        };
        // A failing status must come from an injected failure.
        auto ok = [&](NTSTATUS status) {
            if (NT_SUCCESS(status)) {
                return true;
            }
            // A failing status while no failure has been injected counts as a real error. The
            // status is printed in hex to identify it.
            EXPECT_GT(host::pool::InjectedFailureCount(), 0u) << std::hex << status;
            return false;
        };

        // Source ids shared by the entities. A count below 3 uses only the first entries.
        const ULONG ids[] = {1, 2, 3};
        // Zero-filled jack records for the terminals. Only their presence matters to this test.
        const JackDescriptionRecord jacks[2] = {};
        // Runs as an immediately invoked lambda so that any failure can end the chain with a plain
        // return and fall through to the release loop.
        [&] {
            CBoolControl *mute = new (NonPagedPoolNx, kObjectTag) CMuteControl(nullptr, 10);
            // Each step stops at the first failure, whether it is the allocation or Initialize.
            // Later entities are then never created in that run.
            if (!keep(mute) || !ok(mute->Initialize(1, 2))) {
                return;
            }
            CLevelControl *volume = new (NonPagedPoolNx, kObjectTag) CVolumeControl(nullptr, 11);
            if (!keep(volume) || !ok(volume->Initialize(10, 2, 0, -100, 1))) {
                return;
            }
            CInputTerminalEntity *input =
                new (NonPagedPoolNx, kObjectTag) CInputTerminalEntity(nullptr, 12);
            if (!keep(input) || !ok(input->Initialize(2, ids, 2, jacks))) {
                return;
            }
            COutputTerminalEntity *output =
                new (NonPagedPoolNx, kObjectTag) COutputTerminalEntity(nullptr, 13);
            if (!keep(output) || !ok(output->Initialize(11, 1, ids, 1, jacks))) {
                return;
            }
            CMixerEntity *mixer = new (NonPagedPoolNx, kObjectTag) CMixerEntity(nullptr, 14);
            if (!keep(mixer)) {
                return;
            }
            // Checked for plain success instead of going through ok, because the mixer's
            // Initialize is required to succeed even when failures are injected.
            EXPECT_EQ(mixer->Initialize(3, ids), STATUS_SUCCESS);
            CSelectorEntity *selector =
                new (NonPagedPoolNx, kObjectTag) CSelectorEntity(nullptr, 15);
            // AddListener is reached only after Initialize succeeds. If it fails, the listener's
            // count must stay unchanged, which the check at the end confirms.
            if (!keep(selector) || !ok(selector->Initialize(3, ids)) ||
                !ok(selector->AddListener(&listener))) {
                return;
            }
            COutputTypeEntity *outputType =
                new (NonPagedPoolNx, kObjectTag) COutputTypeEntity(nullptr, 16);
            if (!keep(outputType) || !ok(outputType->Initialize(13, 3, ids)) ||
                !ok(outputType->AddListener(&listener))) {
                return;
            }
            CClockEntity *clock = new (NonPagedPoolNx, kObjectTag) CClockEntity(nullptr, 17);
            if (!keep(clock) || !ok(clock->Initialize(3, ids))) {
                return;
            }
            CDspSwitchEntity *effect =
                new (NonPagedPoolNx, kObjectTag) CDspSwitchEntity(nullptr, 18);
            if (!keep(effect) || !ok(effect->Initialize(14))) {
                return;
            }
        }();

        // A return of 0 shows the test's reference was the last one. This holds for entities whose
        // Initialize failed as well.
        for (CTopoEntity *entity : entities) {
            EXPECT_EQ(entity->Release(), 0u);
        }
        // Every listener reference taken by the selector and the output type must have been given
        // back when they were released.
        EXPECT_EQ(listener.m_References, 0);
    });
    // Guards against a sweep that stops early: at least 16 runs must have happened.
    EXPECT_GT(runs, 15);
}

} // namespace
