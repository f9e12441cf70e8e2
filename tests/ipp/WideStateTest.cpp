//
// The wide-register rule: a primitive or transform on the AVX2 or AVX-512 path runs only inside
// a KeSaveExtendedProcessorState that covers the state it uses, and bug-checks otherwise; the
// baseline (SSE) path needs no save. Each case runs on a thread of its own, which holds no save
// (the program's own thread holds one for the other tests).
//
#include <wdm.h>

#include <ipps.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

namespace {

constexpr Ipp64u kBaseline = ippCPUID_MMX | ippCPUID_SSE | ippCPUID_SSE2;
constexpr ULONG64 kWide = XSTATE_MASK_AVX | XSTATE_MASK_AVX512;

void OnOwnThread(const std::function<void()>& body)
{
    std::thread thread(body);
    thread.join();
}

// A 64-point transform, from host memory.
IppsFFTSpec_R_32f* Transform()
{
    i_malloc = std::malloc;
    i_free = std::free;
    IppsFFTSpec_R_32f* spec = nullptr;
    EXPECT_EQ(ippsFFTInitAlloc_R_32f(&spec, 6, IPP_FFT_DIV_INV_BY_N, ippAlgHintNone), ippStsNoErr);
    return spec;
}

// Each primitive of the wide paths, on a small block.
struct WideRoutine {
    const char* name;
    std::function<void()> run;
};

std::vector<WideRoutine> WideRoutines()
{
    static float a[64], b[64], c[64];
    static Ipp16s s[64];
    static float* planes[2] = {a, b};
    return {
        {"ippsSet_32f", [] { ippsZero_32f(a, 64); }},
        {"ippsMul_32f", [] { ippsMul_32f(a, b, c, 64); }},
        {"ippsConvert_16s32f_Sfs", [] { ippsConvert_16s32f_Sfs(s, a, 64, 15); }},
        {"ippsConvert_32f16s_Sfs", [] { ippsConvert_32f16s_Sfs(a, s, 64, ippRndZero, -15); }},
        {"ippsDeinterleave_32f", [] { ippsDeinterleave_32f(c, 2, 32, planes); }},
        {"ippsFFTFwd_RToPerm_32f_I",
         [] {
             static IppsFFTSpec_R_32f* spec = Transform();
             ippsFFTFwd_RToPerm_32f_I(c, spec, nullptr);
         }},
    };
}

class WideState : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (RtlGetEnabledExtendedFeatures(XSTATE_MASK_AVX) == 0) {
            GTEST_SKIP() << "the system enables no AVX state: every path is the baseline";
        }
        ippInit();
    }
    void TearDown() override { ippInit(); }
};

using WideStateDeathTest = WideState;

TEST_F(WideStateDeathTest, AWidePathWithoutASaveBugChecksNamingTheRoutine)
{
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    for (const WideRoutine& routine : WideRoutines()) {
        EXPECT_DEATH(OnOwnThread(routine.run),
                     std::string("INVALID_EXTENDED_PROCESSOR_STATE: ") + routine.name + " uses the AVX")
            << routine.name;
    }
}

TEST_F(WideStateDeathTest, ASaveMustCoverTheWholeStateOfThePath)
{
    if (RtlGetEnabledExtendedFeatures(XSTATE_MASK_AVX512) == 0) {
        GTEST_SKIP() << "no AVX-512 path here";
    }
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    auto avxOnly = [] {
        XSTATE_SAVE state;
        ASSERT_EQ(KeSaveExtendedProcessorState(XSTATE_MASK_AVX, &state), STATUS_SUCCESS);
        float a[16];
        ippsZero_32f(a, 16);
        KeRestoreExtendedProcessorState(&state);
    };
    EXPECT_DEATH(OnOwnThread(avxOnly), "ippsSet_32f uses the AVX-512 registers outside");
}

TEST_F(WideStateDeathTest, TheSaveEndsWithItsRestore)
{
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    auto afterRestore = [] {
        XSTATE_SAVE outer, inner;
        float a[16];
        ASSERT_EQ(KeSaveExtendedProcessorState(kWide, &outer), STATUS_SUCCESS);
        // A nested save of less keeps what the outer one covers.
        ASSERT_EQ(KeSaveExtendedProcessorState(XSTATE_MASK_LEGACY_SSE, &inner), STATUS_SUCCESS);
        ippsZero_32f(a, 16);
        KeRestoreExtendedProcessorState(&inner);
        ippsZero_32f(a, 16);
        KeRestoreExtendedProcessorState(&outer);
        ippsZero_32f(a, 16);
    };
    EXPECT_DEATH(OnOwnThread(afterRestore), "ippsSet_32f uses the AVX");
}

TEST_F(WideState, EveryRoutineRunsInsideASaveAndTheBaselineWithout)
{
    for (const WideRoutine& routine : WideRoutines()) {
        OnOwnThread([&] {
            XSTATE_SAVE state;
            ASSERT_EQ(KeSaveExtendedProcessorState(kWide, &state), STATUS_SUCCESS);
            routine.run();
            KeRestoreExtendedProcessorState(&state);
        });
    }
    ASSERT_EQ(ippSetCpuFeatures(kBaseline), ippStsNoErr);
    for (const WideRoutine& routine : WideRoutines()) {
        OnOwnThread(routine.run);
    }
}

} // namespace
