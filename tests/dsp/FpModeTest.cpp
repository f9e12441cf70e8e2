//
// The signal code's floating-point mode around a scope.
//
#include "dsp/FpMode.h"

#include <gtest/gtest.h>

#include <xmmintrin.h>

namespace {

constexpr unsigned kFtz = 1u << 15, kDaz = 1u << 6, kRounding = 3u << 13;

class FpMode : public testing::Test
{
protected:
    void SetUp() override { m_Original = _mm_getcsr(); }
    void TearDown() override { _mm_setcsr(m_Original); }
    unsigned m_Original = 0;
};

TEST_F(FpMode, GuardSetsTheModeAndRestoresTheCallersWordExactly)
{
    // The caller runs with round toward zero, a stray sticky flag and an unmasked exception
    // bit cleared: all of it must come back.
    const unsigned callers = ((m_Original & ~kFtz & ~kDaz & ~kRounding) | (3u << 13) | 0x1u);
    for (BOOLEAN daz : {FALSE, TRUE}) {
        _mm_setcsr(callers);
        {
            CDspFpMode mode(daz);
            const unsigned inside = _mm_getcsr();
            EXPECT_EQ(inside & kRounding, 0u);
            EXPECT_NE(inside & kFtz, 0u);
            EXPECT_EQ((inside & kDaz) != 0, daz != 0);
            // Nothing else changed.
            EXPECT_EQ(inside & ~kRounding & ~kFtz & ~kDaz, callers & ~kRounding & ~kFtz & ~kDaz);
            volatile float tiny = 1e-30f;
            volatile float product = tiny * 1e-10f;   // a denormal result, flushed
            EXPECT_EQ(product, 0.0f);
            volatile float one = 1.0f, three = 3.0f;
            const float third = one / three;           // rounded to nearest, not toward zero
            EXPECT_EQ(third, 0.333333343f);
        }
        EXPECT_EQ(_mm_getcsr(), callers);
    }
}

} // namespace
