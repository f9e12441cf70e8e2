//
// FastPow: values of both bases, the lookup's rounding and the exponents it must refuse.
//

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "util/FastPow.h"

namespace {

struct PowCase {
    float base;
    float exponent;
    double expected;
};

const double kTenTo = 10.0;

double Entry(int k)
{
    return std::pow(kTenTo, k / 200.0);
}

TEST(FastPow, BaseTenLooksUpTheNearestTwoHundredthOfADecade)
{
    const PowCase cases[] = {
        {10.0f, 0.0f, 1.0},
        {10.0f, 1.0f, 10.0},
        {10.0f, 2.0f, 100.0},
        {10.0f, 1.5f, Entry(100) * 10.0},           // about 31.62
        {10.0f, -0.05f, Entry(190) / 10.0},         // about 0.891
        {10.0f, -1.0f, 0.1},                        // entry 200 divided by 10 twice
        {10.0f, -0.3f, Entry(140) / 10.0},          // about 0.501
        {10.0f, -2.5f, Entry(100) / 1000.0},
        {10.0f, 0.0024f, 1.0},                      // 0.48 of a step rounds down
        {10.0f, 0.0026f, Entry(1)},                 // 0.52 of a step rounds up
        {10.0f, 0.9999f, 10.0},                     // the last step is entry 200
        {10.0f, -6.0f / 20.0f, Entry(140) / 10.0},  // -6 dB
        {10.0f, 1638.35f, std::numeric_limits<double>::infinity()},
        {10.0f, -1638.35f, 0.0},
    };
    for (const PowCase &c : cases) {
        SCOPED_TRACE(testing::Message() << "10^" << c.exponent);
        EXPECT_FLOAT_EQ(FastPow(c.base, c.exponent), float(c.expected));
    }
}

TEST(FastPow, BaseTwoRoundsHalvesAwayFromZeroWithinItsTable)
{
    const PowCase cases[] = {
        {2.0f, 0.0f, 1.0},     {2.0f, 1.0f, 2.0},      {2.0f, 15.0f, 32768.0},
        {2.0f, 2.49f, 4.0},    {2.0f, 2.5f, 8.0},      {2.0f, 14.6f, 32768.0},
        {2.0f, -0.4f, 1.0},    // rounds to 0
        // Outside 0..15 there is no entry to read.
        {2.0f, -0.5f, 0.0},    {2.0f, -1.0f, 0.0},     {2.0f, 15.5f, 0.0},
        {2.0f, 16.0f, 0.0},    {2.0f, 1e9f, 0.0},      {2.0f, -1e9f, 0.0},
    };
    for (const PowCase &c : cases) {
        SCOPED_TRACE(testing::Message() << "2^" << c.exponent);
        EXPECT_EQ(FastPow(c.base, c.exponent), float(c.expected));
    }
}

TEST(FastPow, OtherBasesAndNonNumbersGiveZero)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const PowCase cases[] = {
        {3.0f, 1.0f, 0.0},   {3.0f, 0.0f, 0.0},   {0.0f, 1.0f, 0.0},    {-10.0f, 1.0f, 0.0},
        {10.0f, nan, 0.0},   {2.0f, nan, 0.0},    {nan, 1.0f, 0.0},     {10.0f, -inf, 0.0},
        {2.0f, inf, 0.0},    {2.0f, -inf, 0.0},
    };
    for (const PowCase &c : cases) {
        SCOPED_TRACE(testing::Message() << c.base << "^" << c.exponent);
        EXPECT_EQ(FastPow(c.base, c.exponent), float(c.expected));
    }
}

TEST(FastPow, HugeDecimalExponentsSaturateWithoutLooping)
{
    EXPECT_EQ(FastPow(10.0f, 3e38f), std::numeric_limits<float>::infinity());
    EXPECT_EQ(FastPow(10.0f, std::numeric_limits<float>::infinity()),
              std::numeric_limits<float>::infinity());
    EXPECT_EQ(FastPow(10.0f, -3e38f), 0.0f);
}

// Every tenth of a decibel from -100 dB to +20 dB is within the table's resolution of the
// exact gain.
TEST(FastPow, DecibelGainsStayWithinATwentiethOfADecibel)
{
    for (int tenths = -1000; tenths <= 200; tenths++) {
        double dB = tenths / 10.0;
        double gain = FastPow(10.0f, float(dB / 20.0));
        double error = 20.0 * std::log10(gain) - dB;
        ASSERT_LT(std::fabs(error), 0.05 + 1e-4) << dB << " dB";
    }
}

} // namespace
