//
// The library's own tests run as kernel code that holds a save of every extended register
// component the system enabled, for the whole program: each test exercises the primitives on
// whatever path is in use. WideStateTest.cpp tests the rule itself, on threads of its own.
//
#include <wdm.h>

#include <gtest/gtest.h>

namespace {

class WideStateEnvironment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        ASSERT_EQ(KeSaveExtendedProcessorState(RtlGetEnabledExtendedFeatures(~0ull), &m_State), STATUS_SUCCESS);
    }
    void TearDown() override { KeRestoreExtendedProcessorState(&m_State); }

private:
    XSTATE_SAVE m_State;
};

const ::testing::Environment* const g_Environment = ::testing::AddGlobalTestEnvironment(new WideStateEnvironment);

} // namespace
