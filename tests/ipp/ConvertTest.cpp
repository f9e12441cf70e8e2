//
// Sample conversions: exact round trips, the rounding of each width, and saturation.
//
#include <ipps.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::nanf("");

// One input and the integer it must become; int64_t holds every destination width.
struct FloatToIntCase {
    float in;
    int64_t expected;
};

TEST(Convert16, EveryValueRoundTripsExactly)
{
    // Every 16-bit value once, from -32768 to 32767.
    std::vector<Ipp16s> in(65536), out(65536, 0);
    for (int i = 0; i < 65536; i++) {
        in[i] = static_cast<Ipp16s>(i - 32768);
    }
    std::vector<Ipp32f> f(in.size());
    // Scale factor 15 divides by 2^15, which a float holds exactly for every 16-bit input.
    // Converting back at -15 with truncation multiplies by 2^15 and returns each value unchanged.
    ASSERT_EQ(ippsConvert_16s32f_Sfs(in.data(), f.data(), 65536, 15), ippStsNoErr);
    EXPECT_EQ(f[0], -1.0f);
    EXPECT_EQ(f[65535], 32767.0f / 32768.0f);
    ASSERT_EQ(ippsConvert_32f16s_Sfs(f.data(), out.data(), 65536, ippRndZero, -15), ippStsNoErr);
    EXPECT_EQ(in, out);
}

TEST(Convert16, TruncatesTowardZeroAndSaturates)
{
    // Inputs are multiplied by 32768. 1.0 becomes 32768 and saturates to 32767; -0.99999 becomes
    // about -32767.67 and truncates to -32767; 2.7 / 32768 becomes 2.7 and truncates to 2.
    const FloatToIntCase cases[] = {
        {1.0f, 32767},          {-1.0f, -32768},        {1.5f, 32767},
        {-1.5f, -32768},        {-0.99999f, -32767},    {2.7f / 32768, 2},
        {-2.7f / 32768, -2},    {0.9f / 32768, 0},      {kInf, 32767},
        {-kInf, -32768},        {kNaN, 0},              {32766.5f / 32768, 32766},
    };
    for (const FloatToIntCase& c : cases) {
        Ipp16s out = 0x5555;
        ASSERT_EQ(ippsConvert_32f16s_Sfs(&c.in, &out, 1, ippRndZero, -15), ippStsNoErr);
        EXPECT_EQ(out, c.expected) << "input " << c.in;
    }
}

TEST(Convert24, EveryValueRoundTripsExactly)
{
    // Every 24-bit pattern, 2^24 elements of three little-endian bytes each.
    constexpr int kCount = 1 << 24;
    std::vector<Ipp8u> in(3 * kCount), out(3 * kCount, 0);
    for (int i = 0; i < kCount; i++) {
        in[3 * i] = static_cast<Ipp8u>(i);
        in[3 * i + 1] = static_cast<Ipp8u>(i >> 8);
        in[3 * i + 2] = static_cast<Ipp8u>(i >> 16);
    }
    std::vector<Ipp32f> f(kCount);
    // Without a scale factor the outputs are the integers themselves. Patterns from 0x800000 up
    // are negative, so 0xFFFFFF is -1.
    ASSERT_EQ(ippsConvert_24s32f(in.data(), f.data(), kCount), ippStsNoErr);
    EXPECT_EQ(f[0x7FFFFF], 8388607.0f);
    EXPECT_EQ(f[0x800000], -8388608.0f);
    EXPECT_EQ(f[0xFFFFFF], -1.0f);
    // Scaling by 2^-23 is exact, and converting back at -23 rounds exact integers, so every
    // pattern comes back unchanged.
    ASSERT_EQ(ippsMulC_32f_I(1.0f / 8388608.0f, f.data(), kCount), ippStsNoErr);
    ASSERT_EQ(ippsConvert_32f24s_Sfs(f.data(), out.data(), kCount, -23), ippStsNoErr);
    EXPECT_TRUE(in == out);
}

TEST(Convert24, RoundsToNearestAndSaturates)
{
    const float lsb = 1.0f / 8388608.0f;
    // Rounds to nearest with halves to even: 1.5 and 2.5 steps both give 2, and -2.5 gives -2. 1.0
    // is 2^23 steps, one past 0x7FFFFF, so it saturates.
    const FloatToIntCase cases[] = {
        {1.4f * lsb, 1},       {-1.6f * lsb, -2},     {0.6f * lsb, 1},
        {-0.4f * lsb, 0},      {1.5f * lsb, 2},       {2.5f * lsb, 2},
        {-2.5f * lsb, -2},     {1.0f, 0x7FFFFF},      {1.5f, 0x7FFFFF},
        {-1.0f, -0x800000},    {-3.0f, -0x800000},    {kInf, 0x7FFFFF},
        {-kInf, -0x800000},    {kNaN, 0},             {0x123456 * lsb, 0x123456},
    };
    for (const FloatToIntCase& c : cases) {
        // out[3] is a guard byte behind the three bytes the call may write.
        Ipp8u out[4] = {0xAA, 0xAA, 0xAA, 0xAA};
        ASSERT_EQ(ippsConvert_32f24s_Sfs(&c.in, out, 1, -23), ippStsNoErr);
        const int32_t value = static_cast<int32_t>((uint32_t(out[0]) | uint32_t(out[1]) << 8 |
                                                    uint32_t(out[2]) << 16) << 8) >> 8;
        EXPECT_EQ(value, c.expected) << "input " << c.in;
        EXPECT_EQ(out[3], 0xAA) << "wrote past three bytes";
    }
}

TEST(Convert32, KeepsTwentyFourSignificantBits)
{
    struct Case {
        Ipp32s in;
        Ipp32s back;
    };
    const Case cases[] = {
        {0x12345678, 0x12345680},   // float32 keeps 24 significant bits
        {0x7FFFFF00, 0x7FFFFF00},   {INT32_MIN, INT32_MIN},
        {1, 1},                     {-1, -1},
        {0x7FFFFFFF, 0x7FFFFFFF},   // rounds up to 2^31, which saturates
        {0x00FFFFFF, 0x00FFFFFF},
    };
    for (const Case& c : cases) {
        Ipp32f f = 0;
        Ipp32s back = 0;
        // Each value goes to float at 2^-31 and back with truncation at -31. The scaling is exact,
        // so only the 24-bit significand changes a value: 0x12345678 has 29 significant bits, so
        // it rounds to a multiple of 32, and its low bits, 24, round it up to 0x12345680.
        ASSERT_EQ(ippsConvert_32s32f_Sfs(&c.in, &f, 1, 31), ippStsNoErr);
        ASSERT_EQ(ippsConvert_32f32s_Sfs(&f, &back, 1, ippRndZero, -31), ippStsNoErr);
        EXPECT_EQ(back, c.back) << std::hex << c.in;
    }
    std::mt19937 rng(7);
    std::vector<Ipp32s> in(4096), out(4096);
    for (Ipp32s& v : in) {
        // Clearing the low 8 bits leaves a magnitude with at most 24 significant bits, so each
        // random value survives the round trip exactly.
        v = static_cast<Ipp32s>(rng() & 0xFFFFFF00u);
    }
    std::vector<Ipp32f> f(in.size());
    ippsConvert_32s32f_Sfs(in.data(), f.data(), 4096, 31);
    ippsConvert_32f32s_Sfs(f.data(), out.data(), 4096, ippRndZero, -31);
    EXPECT_EQ(in, out);
}

TEST(Convert32, TruncatesTowardZeroAndSaturates)
{
    // Inputs are multiplied by 2^31. 1.0 is 2^31, one past INT32_MAX, and saturates; -0.5 is
    // exactly -2^30; -2.75 * 2^-31 becomes -2.75 and truncates toward zero to -2.
    const FloatToIntCase cases[] = {
        {1.0f, INT32_MAX},     {1.5f, INT32_MAX},     {-1.0f, INT32_MIN},
        {-2.0f, INT32_MIN},    {kInf, INT32_MAX},     {-kInf, INT32_MIN},
        {kNaN, 0},             {-0.5f, -0x40000000},  {std::ldexp(-2.75f, -31), -2},
    };
    for (const FloatToIntCase& c : cases) {
        Ipp32s out = 0x55555555;
        ASSERT_EQ(ippsConvert_32f32s_Sfs(&c.in, &out, 1, ippRndZero, -31), ippStsNoErr);
        EXPECT_EQ(out, c.expected) << "input " << c.in;
    }
}

TEST(Convert, RoundingModesOnHalves)
{
    struct Case {
        float in;
        IppRoundMode mode;
        Ipp16s expected;
    };
    // Scale factor 0 rounds the input itself. ippRndNear sends halves to the even neighbour, so
    // 2.5 gives 2 and 3.5 gives 4; ippRndFinancial sends them away from zero, so -2.5 gives -3.
    const Case cases[] = {
        {2.5f, ippRndZero, 2},      {2.5f, ippRndNear, 2},      {2.5f, ippRndFinancial, 3},
        {3.5f, ippRndNear, 4},      {-2.5f, ippRndNear, -2},    {-2.5f, ippRndFinancial, -3},
        {-2.7f, ippRndZero, -2},    {-2.7f, ippRndNear, -3},    {2.49f, ippRndFinancial, 2},
    };
    for (const Case& c : cases) {
        Ipp16s out = 0;
        ASSERT_EQ(ippsConvert_32f16s_Sfs(&c.in, &out, 1, c.mode, 0), ippStsNoErr);
        EXPECT_EQ(out, c.expected) << c.in << " mode " << c.mode;
    }
}

TEST(Convert, RefusesBadArgumentsWithoutWriting)
{
    Ipp16s s16 = 7;
    Ipp32s s32 = 7;
    Ipp8u s24[3] = {1, 2, 3};
    Ipp32f f = 0.25f;
    EXPECT_EQ(ippsConvert_16s32f_Sfs(nullptr, &f, 1, 15), ippStsNullPtrErr);
    // A zero length is refused, just as a negative one is.
    EXPECT_EQ(ippsConvert_16s32f_Sfs(&s16, &f, 0, 15), ippStsSizeErr);
    EXPECT_EQ(ippsConvert_24s32f(s24, nullptr, 1), ippStsNullPtrErr);
    EXPECT_EQ(ippsConvert_32f16s_Sfs(&f, &s16, -1, ippRndZero, -15), ippStsSizeErr);
    EXPECT_EQ(ippsConvert_32f32s_Sfs(&f, &s32, 1, static_cast<IppRoundMode>(3), -31), ippStsBadArgErr);
    EXPECT_EQ(ippsConvert_32f24s_Sfs(&f, nullptr, 1, -23), ippStsNullPtrErr);
    // f, s16 and s32 still hold their starting values after all six refusals, so none of these
    // calls wrote to them before reporting its error.
    EXPECT_EQ(f, 0.25f);
    EXPECT_EQ(s16, 7);
    EXPECT_EQ(s32, 7);
}

} // namespace
