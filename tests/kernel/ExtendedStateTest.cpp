//
// Processor features and the extended register state: what the system reports, the host's hiding
// of features, and the IRQL and ordering rules of KeSaveExtendedProcessorState /
// KeRestoreExtendedProcessorState.
//
#include "support/KernelTest.h"

#include <host/Processor.h>


namespace {

class ExtendedState : public KernelTest {};

TEST_F(ExtendedState, HidingAvxTakesItsWiderFeaturesAndTheirStateWithIt)
{
    // Only the AVX bit is hidden, yet AVX2 and AVX-512F disappear too, and so do the enabled AVX
    // and AVX-512 state components.
    host::processor::HideFeatures(1ull << PF_AVX_INSTRUCTIONS_AVAILABLE);
    EXPECT_FALSE(ExIsProcessorFeaturePresent(PF_AVX_INSTRUCTIONS_AVAILABLE));
    EXPECT_FALSE(ExIsProcessorFeaturePresent(PF_AVX2_INSTRUCTIONS_AVAILABLE));
    EXPECT_FALSE(ExIsProcessorFeaturePresent(PF_AVX512F_INSTRUCTIONS_AVAILABLE));
    EXPECT_EQ(RtlGetEnabledExtendedFeatures(XSTATE_MASK_AVX | XSTATE_MASK_AVX512), 0u);
}

TEST_F(ExtendedState, FeaturesFollowTheEnabledState)
{
    // All enabled components are fetched so the checks can compare them with the reported
    // features. AVX is present exactly when its component is enabled, AVX2 implies AVX, and
    // AVX-512F needs every bit of XSTATE_MASK_AVX512.
    const ULONG64 enabled = RtlGetEnabledExtendedFeatures(~0ull);
    EXPECT_EQ(ExIsProcessorFeaturePresent(PF_AVX_INSTRUCTIONS_AVAILABLE), (enabled & XSTATE_MASK_AVX) != 0);
    if (ExIsProcessorFeaturePresent(PF_AVX2_INSTRUCTIONS_AVAILABLE)) {
        EXPECT_TRUE(ExIsProcessorFeaturePresent(PF_AVX_INSTRUCTIONS_AVAILABLE));
    }
    EXPECT_EQ(ExIsProcessorFeaturePresent(PF_AVX512F_INSTRUCTIONS_AVAILABLE),
              (enabled & XSTATE_MASK_AVX512) == XSTATE_MASK_AVX512);
}

// Saved state comes back: the upper half of a YMM register changed between save and restore is
// what it was at the save. (Plain functions: one built for AVX would clear the upper halves on
// its way out.)
void SetUpperHalf(float value)
{
    // Broadcasts value into all eight floats of ymm7, so its upper half holds the value too.
    __asm__ volatile("vbroadcastss %0, %%ymm7" : : "m"(value) : "xmm7");
}

float UpperHalf()
{
    float out[8];
    // Stores all of ymm7; element 7 lies in the upper half.
    __asm__ volatile("vmovups %%ymm7, %0" : "=m"(out) : : );
    return out[7];
}

TEST_F(ExtendedState, NestedSavesAreRestoredInnermostFirstAtTheirIrql)
{
    if (!ExIsProcessorFeaturePresent(PF_AVX_INSTRUCTIONS_AVAILABLE)) {
        GTEST_SKIP() << "no AVX here";
    }
    XSTATE_SAVE outer, inner;
    // The first saves at each depth find their areas (allocation may use the wide registers).
    ASSERT_EQ(KeSaveExtendedProcessorState(XSTATE_MASK_AVX, &outer), STATUS_SUCCESS);
    ASSERT_EQ(KeSaveExtendedProcessorState(XSTATE_MASK_AVX, &inner), STATUS_SUCCESS);
    KeRestoreExtendedProcessorState(&inner);
    KeRestoreExtendedProcessorState(&outer);

    // Counting starts after the warm-up saves, so only the two measured saves are counted.
    const uint64_t before = host::processor::ExtendedStateSaves();
    // Trace: 1 before the outer save, 2 after it, and 3 after the inner save. Restoring inner
    // brings back 2, and restoring outer brings back 1.
    SetUpperHalf(1.0f);
    ASSERT_EQ(KeSaveExtendedProcessorState(XSTATE_MASK_AVX, &outer), STATUS_SUCCESS);
    SetUpperHalf(2.0f);
    KIRQL oldIrql;
    KeRaiseIrql(DISPATCH_LEVEL, &oldIrql);
    // inner is saved at DISPATCH_LEVEL and must be restored at that level, before lowering.
    ASSERT_EQ(KeSaveExtendedProcessorState(XSTATE_MASK_AVX | XSTATE_MASK_AVX512, &inner), STATUS_SUCCESS);
    SetUpperHalf(3.0f);
    KeRestoreExtendedProcessorState(&inner);
    EXPECT_EQ(UpperHalf(), 2.0f);
    KeLowerIrql(oldIrql);
    KeRestoreExtendedProcessorState(&outer);
    EXPECT_EQ(UpperHalf(), 1.0f);
    EXPECT_EQ(host::processor::ExtendedStateSaves() - before, 2u);
}

// A DPC that runs on a thread does not run inside the thread's saves: its own save and restore
// leave the thread's save as it was.
VOID SaveSetAndRestore(PKDPC, PVOID, PVOID, PVOID)
{
    // The DPC's own save means the 3 it writes is undone by its restore, so the thread still sees
    // its 2 afterwards.
    XSTATE_SAVE save;
    ASSERT_EQ(KeSaveExtendedProcessorState(XSTATE_MASK_AVX, &save), STATUS_SUCCESS);
    SetUpperHalf(3.0f);
    KeRestoreExtendedProcessorState(&save);
}

TEST_F(ExtendedState, ADpcOnASavingThreadKeepsToItsOwnSave)
{
    if (!ExIsProcessorFeaturePresent(PF_AVX_INSTRUCTIONS_AVAILABLE)) {
        GTEST_SKIP() << "no AVX here";
    }
    KDPC dpc;
    KeInitializeDpc(&dpc, SaveSetAndRestore, NULL);
    XSTATE_SAVE outer;
    SetUpperHalf(1.0f);
    ASSERT_EQ(KeSaveExtendedProcessorState(XSTATE_MASK_AVX, &outer), STATUS_SUCCESS);
    SetUpperHalf(2.0f);
    KeInsertQueueDpc(&dpc, NULL, NULL);  // runs here and now
    EXPECT_EQ(UpperHalf(), 2.0f);
    KeRestoreExtendedProcessorState(&outer);
    EXPECT_EQ(UpperHalf(), 1.0f);
}

using ExtendedStateDeathTest = ExtendedState;

// Asks the verifier whether AVX state is covered at this point; inside a DPC, the save of the
// thread it runs on does not count.
VOID UseAvx(PKDPC, PVOID, PVOID, PVOID) { host::verifier::CheckExtendedState(XSTATE_MASK_AVX, "UseAvx", nullptr); }

TEST_F(ExtendedStateDeathTest, ADpcIsNotCoveredByTheSaveOfTheThreadItRunsOn)
{
    auto run = [] {
        static XSTATE_SAVE save;
        static KDPC dpc;
        KeInitializeDpc(&dpc, UseAvx, NULL);
        // The thread's open save covers the thread but not the DPC queued next, so the DPC's check
        // bug-checks.
        KeSaveExtendedProcessorState(XSTATE_MASK_AVX, &save);
        KeInsertQueueDpc(&dpc, NULL, NULL);
    };
    EXPECT_DEATH(run(), "INVALID_EXTENDED_PROCESSOR_STATE: UseAvx uses the AVX registers outside");
}

VOID LeaveStateSaved(PKDPC, PVOID Context, PVOID, PVOID)
{
    // Opens a save in the caller-provided area and returns without restoring it.
    KeSaveExtendedProcessorState(XSTATE_MASK_AVX, static_cast<PXSTATE_SAVE>(Context));
}

TEST_F(ExtendedStateDeathTest, MisuseIsABugCheck)
{
    auto aboveDispatch = [] {
        XSTATE_SAVE save;
        KIRQL oldIrql;
        // HIGH_LEVEL is above DISPATCH_LEVEL, where a save is refused.
        KeRaiseIrql(HIGH_LEVEL, &oldIrql);
        KeSaveExtendedProcessorState(XSTATE_MASK_AVX, &save);
    };
    EXPECT_DEATH(aboveDispatch(), "IRQL_NOT_LESS_OR_EQUAL: KeSaveExtendedProcessorState called at IRQL");
    auto otherIrql = [] {
        XSTATE_SAVE save;
        KIRQL oldIrql;
        KeRaiseIrql(DISPATCH_LEVEL, &oldIrql);
        // The save is made at IRQL 2 and the restore at 0; the restore must happen at the IRQL of
        // its save.
        KeSaveExtendedProcessorState(XSTATE_MASK_AVX, &save);
        KeLowerIrql(oldIrql);
        KeRestoreExtendedProcessorState(&save);
    };
    EXPECT_DEATH(otherIrql(), "INVALID_EXTENDED_PROCESSOR_STATE: KeRestoreExtendedProcessorState at IRQL 0, saved at IRQL 2");
    auto outOfOrder = [] {
        XSTATE_SAVE outer, inner;
        KeSaveExtendedProcessorState(XSTATE_MASK_AVX, &outer);
        KeSaveExtendedProcessorState(XSTATE_MASK_AVX, &inner);
        // outer is restored while inner is still open, breaking the innermost-first order.
        KeRestoreExtendedProcessorState(&outer);
    };
    EXPECT_DEATH(outOfOrder(), "INVALID_EXTENDED_PROCESSOR_STATE: .*out of order");
    auto twice = [] {
        XSTATE_SAVE save;
        KeSaveExtendedProcessorState(XSTATE_MASK_AVX, &save);
        KeRestoreExtendedProcessorState(&save);
        // The second restore finds no open save left to close.
        KeRestoreExtendedProcessorState(&save);
    };
    EXPECT_DEATH(twice(), "INVALID_EXTENDED_PROCESSOR_STATE: .*holds no open save");
    auto dpcLeavesItOpen = [] {
        static XSTATE_SAVE save;
        static KDPC dpc;
        KeInitializeDpc(&dpc, LeaveStateSaved, &save);
        KeInsertQueueDpc(&dpc, NULL, NULL);
        // Flushing makes sure the DPC has run; it returned with one save still open, and the
        // message counts it.
        KeFlushQueuedDpcs();
    };
    EXPECT_DEATH(dpcLeavesItOpen(), "INVALID_EXTENDED_PROCESSOR_STATE: DPC routine returned with 1 extended");
}

} // namespace
