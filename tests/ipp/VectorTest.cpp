//
// Vector operations, interleaving and the floating-point mode of the signal code.
//
#include <ipps.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <vector>
#include <xmmintrin.h>

namespace {

std::vector<float> Noise(int n, unsigned seed)
{
    // A fixed seed gives the same data on every run, uniform over [-2, 2).
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-2.0f, 2.0f);
    std::vector<float> v(n);
    for (float& x : v) {
        x = dist(rng);
    }
    return v;
}

bool SameBits(float a, float b)
{
    // memcmp compares representations, so -0 and +0 count as different and a NaN matches itself
    // when its bits are the same.
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Each operation against the element-wise expression it promises, over lengths that exercise
// both the vector body and the scalar tail.
TEST(Vector, ElementwiseOperationsMatchTheirExpressions)
{
    const float c = 0.3f;
    struct Case {
        const char* name;
        std::function<IppStatus(const float*, const float*, float*, int)> run;
        // The third argument lets the in-place forms be modelled from the destination's earlier
        // value.
        std::function<float(float, float, float)> expected;   // (a, b, previous dst)
    };
    // Arguments an operation does not use are ignored by both its run and its expected lambda.
    const Case cases[] = {
        {"Add", [](const float* a, const float* b, float* d, int n) { return ippsAdd_32f(a, b, d, n); },
         [](float a, float b, float) { return a + b; }},
        {"Add_I", [](const float* a, const float*, float* d, int n) { return ippsAdd_32f_I(a, d, n); },
         [](float a, float, float d) { return d + a; }},
        {"Mul", [](const float* a, const float* b, float* d, int n) { return ippsMul_32f(a, b, d, n); },
         [](float a, float b, float) { return a * b; }},
        {"AddC", [c](const float* a, const float*, float* d, int n) { return ippsAddC_32f(a, c, d, n); },
         [c](float a, float, float) { return a + c; }},
        {"AddC_I", [c](const float*, const float*, float* d, int n) { return ippsAddC_32f_I(c, d, n); },
         [c](float, float, float d) { return d + c; }},
        {"MulC", [c](const float* a, const float*, float* d, int n) { return ippsMulC_32f(a, c, d, n); },
         [c](float a, float, float) { return a * c; }},
        {"MulC_I", [c](const float*, const float*, float* d, int n) { return ippsMulC_32f_I(c, d, n); },
         [c](float, float, float d) { return d * c; }},
        {"DivC", [](const float* a, const float*, float* d, int n) { return ippsDivC_32f(a, 1310720.0f, d, n); },
         [](float a, float, float) { return a / 1310720.0f; }},
        {"AddProductC", [c](const float* a, const float*, float* d, int n) { return ippsAddProductC_32f(a, c, d, n); },
         [c](float a, float, float d) { float p = a * c; return d + p; }},
        {"Abs", [](const float* a, const float*, float* d, int n) { return ippsAbs_32f(a, d, n); },
         [](float a, float, float) { return std::fabs(a); }},
        {"Abs_I", [](const float*, const float*, float* d, int n) { return ippsAbs_32f_I(d, n); },
         [](float, float, float d) { return std::fabs(d); }},
        {"Set", [c](const float*, const float*, float* d, int n) { return ippsSet_32f(c, d, n); },
         [c](float, float, float) { return c; }},
        {"Zero", [](const float*, const float*, float* d, int n) { return ippsZero_32f(d, n); },
         [](float, float, float) { return 0.0f; }},
        {"Copy", [](const float* a, const float*, float* d, int n) { return ippsCopy_32f(a, d, n); },
         [](float a, float, float) { return a; }},
    };
    for (int n : {1, 7, 37, 512}) {
        const std::vector<float> a = Noise(n, 1), b = Noise(n, 2), d0 = Noise(n, 3);
        for (const Case& tc : cases) {
            // d is reset from d0 for each case, so in-place cases always start from the same
            // values.
            std::vector<float> d = d0;
            ASSERT_EQ(tc.run(a.data(), b.data(), d.data(), n), ippStsNoErr) << tc.name;
            for (int i = 0; i < n; i++) {
                ASSERT_TRUE(SameBits(d[i], tc.expected(a[i], b[i], d0[i])))
                    << tc.name << " n=" << n << " i=" << i;
            }
        }
    }
}

TEST(Vector, AddProductIsNotFused)
{
    // x*x = 1 + 2^-22 + 2^-46: rounded first, the sum is exactly 0; fused, it would be 2^-46.
    const float x = 1.0f + std::ldexp(1.0f, -23);
    // acc is the negative of the rounded product. Only an unfused multiply-add cancels it exactly.
    float acc = -(1.0f + std::ldexp(1.0f, -22));
    ASSERT_EQ(ippsAddProductC_32f(&x, x, &acc, 1), ippStsNoErr);
    EXPECT_EQ(acc, 0.0f);
}

TEST(Vector, ReductionsFindExtremesAnywhere)
{
    struct Case {
        int n, maxAt, minAt;
    };
    // The extremes are placed at the first, last, middle and odd positions, including n = 2 with
    // one at each end. The 0.25 filler lies between the two extremes, so it can never be picked as
    // either.
    const Case cases[] = {{2, 0, 1}, {8, 7, 0}, {37, 36, 17}, {37, 5, 33}, {128, 64, 127}};
    for (const Case& c : cases) {
        std::vector<float> v(c.n, 0.25f);
        v[c.maxAt] = 3.0f;
        v[c.minAt] = -5.0f;
        float mx = 0, mn = 0, mx2 = 0, mn2 = 0;
        ASSERT_EQ(ippsMax_32f(v.data(), c.n, &mx), ippStsNoErr);
        ASSERT_EQ(ippsMin_32f(v.data(), c.n, &mn), ippStsNoErr);
        ASSERT_EQ(ippsMinMax_32f(v.data(), c.n, &mn2, &mx2), ippStsNoErr);
        EXPECT_EQ(mx, 3.0f) << c.n << " " << c.maxAt;
        EXPECT_EQ(mn, -5.0f) << c.n << " " << c.minAt;
        EXPECT_EQ(mx2, 3.0f);
        EXPECT_EQ(mn2, -5.0f);
    }
    const float one = -0.5f;
    float mx = 0, mn = 0;
    // With a single element, min and max are both that element.
    ippsMinMax_32f(&one, 1, &mn, &mx);
    EXPECT_EQ(mx, -0.5f);
    EXPECT_EQ(mn, -0.5f);
}

TEST(Vector, FlipReversesInAndOutOfPlace)
{
    // n = 1 and odd n = 5 have a middle element that must stay in place, both in and out of place.
    for (int n : {1, 2, 5, 128}) {
        const std::vector<float> a = Noise(n, 4);
        std::vector<float> out(n), inPlace = a;
        ASSERT_EQ(ippsFlip_32f(a.data(), out.data(), n), ippStsNoErr);
        ASSERT_EQ(ippsFlip_32f_I(inPlace.data(), n), ippStsNoErr);
        for (int i = 0; i < n; i++) {
            EXPECT_EQ(out[i], a[n - 1 - i]);
            EXPECT_EQ(inPlace[i], a[n - 1 - i]);
        }
    }
}

TEST(Vector, PowerIsWithinOneUlp)
{
    // These include exponents that give exact results (0, 1), a fraction (-0.3, 2.5), and one so
    // negative that the result underflows.
    const float exponents[] = {-6.0f / 20, 0.0f, 1.0f, 2.5f, -1638.4f};
    const float tens[] = {10.0f, 10.0f, 10.0f, 10.0f, 10.0f};
    float out[5], outx[5];
    ASSERT_EQ(ippsPow_32f_A24(tens, exponents, out, 5), ippStsNoErr);
    // Powx takes exponents 1, 2.5 and -1638.4 as bases squared: 1 → 1, 2.5 → 6.25. The third
    // result is not checked.
    ASSERT_EQ(ippsPowx_32f_A24(exponents + 2, 2.0f, outx, 3), ippStsNoErr);
    // 10^-0.3 ≈ 0.501187.
    EXPECT_NEAR(out[0], 0.501187f, 1e-6f);
    EXPECT_EQ(out[1], 1.0f);
    EXPECT_EQ(out[2], 10.0f);
    // The bound 1.2e-7 × value is about one float ulp relative to the value (2^-23 ≈ 1.19e-7).
    EXPECT_NEAR(out[3], 316.22776f, 316.22776f * 1.2e-7f);
    // 10^-1638.4 is far below the smallest float, so it must come out as 0.
    EXPECT_EQ(out[4], 0.0f);
    EXPECT_EQ(outx[0], 1.0f);
    EXPECT_EQ(outx[1], 6.25f);
}

TEST(Vector, InterleaveAndDeinterleaveAreInverses)
{
    constexpr int kFrames = 37;
    for (int ch = 1; ch <= 8; ch++) {
        std::vector<float> planes[8];
        float* ptrs[8];
        const float* cptrs[8];
        for (int c = 0; c < ch; c++) {
            planes[c].resize(kFrames);
            for (int f = 0; f < kFrames; f++) {
                // c·1000 + f encodes both channel and frame, so any misplaced sample shows which
                // channel and frame it came from.
                planes[c][f] = static_cast<float>(c * 1000 + f);
            }
            cptrs[c] = planes[c].data();
        }
        std::vector<float> interleaved(ch * kFrames, -1.0f);
        ASSERT_EQ(ippsInterleave_32f(cptrs, ch, kFrames, interleaved.data()), ippStsNoErr);
        for (int f = 0; f < kFrames; f++) {
            for (int c = 0; c < ch; c++) {
                // Frame f of channel c goes to f·ch + c.
                ASSERT_EQ(interleaved[f * ch + c], static_cast<float>(c * 1000 + f));
            }
        }
        std::vector<float> back[8];
        for (int c = 0; c < ch; c++) {
            back[c].assign(kFrames, -1.0f);
            ptrs[c] = back[c].data();
        }
        ASSERT_EQ(ippsDeinterleave_32f(interleaved.data(), ch, kFrames, ptrs), ippStsNoErr);
        for (int c = 0; c < ch; c++) {
            EXPECT_EQ(back[c], planes[c]) << "channel " << c << " of " << ch;
        }
    }
}

TEST(Vector, RefusesBadArgumentsWithoutWriting)
{
    // d is filled with 9 and m is set to 7 so the final checks show that no refused call wrote
    // anything.
    float a[4] = {1, 2, 3, 4}, d[4] = {9, 9, 9, 9};
    // The second plane pointer is null, so the interleave calls must fail with a null-pointer
    // error before touching the first plane.
    float* planes[2] = {d, nullptr};
    const float* cplanes[2] = {a, nullptr};
    float m = 7.0f;
    EXPECT_EQ(ippsCopy_32f(a, d, 0), ippStsSizeErr);
    EXPECT_EQ(ippsCopy_32f(nullptr, d, 4), ippStsNullPtrErr);
    EXPECT_EQ(ippsMulC_32f_I(2.0f, nullptr, 4), ippStsNullPtrErr);
    EXPECT_EQ(ippsDivC_32f(a, 0.0f, d, 4), ippStsDivByZeroErr);
    EXPECT_EQ(ippsMax_32f(a, 0, &m), ippStsSizeErr);
    EXPECT_EQ(ippsMin_32f(a, 4, nullptr), ippStsNullPtrErr);
    EXPECT_EQ(ippsDeinterleave_32f(a, 2, 2, planes), ippStsNullPtrErr);
    EXPECT_EQ(ippsInterleave_32f(cplanes, 2, 2, d), ippStsNullPtrErr);
    EXPECT_EQ(ippsInterleave_32f(cplanes, 0, 2, d), ippStsSizeErr);
    Ipp16s s[4] = {1, 2, 3, 4}, t[4] = {9, 9, 9, 9};
    Ipp16s* planes16[2] = {t, nullptr};
    const Ipp16s* cplanes16[2] = {s, nullptr};
    EXPECT_EQ(ippsDeinterleave_16s(s, 2, 2, planes16), ippStsNullPtrErr);
    EXPECT_EQ(ippsInterleave_16s(cplanes16, 2, 2, t), ippStsNullPtrErr);
    EXPECT_EQ(ippsInterleave_16s(cplanes16, 1, 0, t), ippStsSizeErr);
    EXPECT_EQ(ippsDeinterleave_16s(s, 0, 2, planes16), ippStsSizeErr);
    for (Ipp16s x : t) {
        EXPECT_EQ(x, 9);
    }
    EXPECT_EQ(m, 7.0f);
    for (float x : d) {
        EXPECT_EQ(x, 9.0f);
    }
}

//
// The library's floating-point mode switches.
//
constexpr unsigned kFtz = 1u << 15, kDaz = 1u << 6;

class FpMode : public testing::Test
{
protected:
    // MXCSR is saved before the test and restored after it, so a mode the test sets does not leak
    // into later tests.
    void SetUp() override { m_Original = _mm_getcsr(); }
    void TearDown() override { _mm_setcsr(m_Original); }
    unsigned m_Original = 0;
};

TEST_F(FpMode, FlushToZeroAndDenormalsAreZeroSwitches)
{
    unsigned mask = 0;
    // Both bits are cleared first, so the checks below show that the switches themselves set them.
    _mm_setcsr(m_Original & ~kFtz & ~kDaz);
    ASSERT_EQ(ippSetFlushToZero(1, &mask), ippStsNoErr);
    EXPECT_NE(_mm_getcsr() & kFtz, 0u);
    ASSERT_EQ(ippSetDenormAreZeros(1), ippStsNoErr);
    EXPECT_NE(_mm_getcsr() & kDaz, 0u);
    ASSERT_EQ(ippSetDenormAreZeros(0), ippStsNoErr);
    ASSERT_EQ(ippSetFlushToZero(0, &mask), ippStsNoErr);
    // Switching both off must leave every other MXCSR bit as it was.
    EXPECT_EQ(_mm_getcsr(), m_Original & ~kFtz & ~kDaz);
}

TEST(IppMemory, WithoutHooksTheLibraryHasNoMemory)
{
    // This plain test does not install the hooks, so i_malloc is still null. ippMalloc must then
    // return null, and ippFree(nullptr) must return without failing.
    ASSERT_EQ(i_malloc, nullptr);
    EXPECT_EQ(ippMalloc(64), nullptr);
    ippFree(nullptr);
}

} // namespace
