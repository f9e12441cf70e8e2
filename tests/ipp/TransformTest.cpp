//
// The real FFT in Perm layout, the Perm product, the order-3 IIR filter and sampling by an
// integer factor, against double-precision models; their objects come from the "IPP " pool
// through the driver's memory callbacks and go back to it.
//
#include "dsp/IppMemory.h"
#include "support/KernelTest.h"
#include "support/SeededNoise.h"

#include <host/Pool.h>
#include <ipps.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

// Used only by the double-precision models, so the float transforms are checked against references
// that are more precise than they are.
const double kPi = 3.14159265358979323846;

// The unscaled DFT of x in Perm layout, in double.
std::vector<double> PermDft(const std::vector<float>& x)
{
    // n must be even. Slot 0 holds the real DC term, slot 1 the real Nyquist term, and each bin k
    // from 1 to n/2 - 1 holds re and im at 2k and 2k+1. For n = 2 only the two real slots are
    // used. The cost is O(n²).
    const int n = static_cast<int>(x.size());
    std::vector<double> perm(n);
    for (int k = 0; k <= n / 2; k++) {
        double re = 0, im = 0;
        for (int t = 0; t < n; t++) {
            // The negative exponent fixes the forward sign convention, so a transform using the
            // opposite sign fails on the imaginary parts.
            const double w = -2 * kPi * double(k) * t / n;
            re += x[t] * std::cos(w);
            im += x[t] * std::sin(w);
        }
        if (k == 0) {
            perm[0] = re;
        } else if (k == n / 2) {
            perm[1] = re;
        } else {
            perm[2 * k] = re;
            perm[2 * k + 1] = im;
        }
    }
    return perm;
}

class TransformTest : public KernelTest
{
protected:
    // The base setup runs first, then the IPP memory hooks are installed, so every spec and state
    // in these tests is allocated from the tagged pool.
    void SetUp() override
    {
        KernelTest::SetUp();
        IppMemoryInstall();
    }

    static host::pool::TagStats IppPool() { return host::pool::StatsOf(host::pool::Tag("IPP ")); }

    // Uses EXPECT rather than ASSERT, so a failed init still returns (nullptr) and each caller
    // asserts on the result.
    IppsFFTSpec_R_32f* MakeSpec(int order, int flag = IPP_FFT_DIV_INV_BY_N)
    {
        IppsFFTSpec_R_32f* spec = nullptr;
        EXPECT_EQ(ippsFFTInitAlloc_R_32f(&spec, order, flag, ippAlgHintNone), ippStsNoErr);
        return spec;
    }
};

TEST_F(TransformTest, ForwardMatchesTheDftInPermLayout)
{
    // The sizes are 2, 4, 32 and 1024. Order 1 has only the DC and Nyquist slots.
    for (int order : {1, 2, 5, 10}) {
        const int n = 1 << order;
        IppsFFTSpec_R_32f* spec = MakeSpec(order);
        ASSERT_NE(spec, nullptr);
        const std::vector<float> x = SeededNoise(n, order);
        const std::vector<double> expected = PermDft(x);
        std::vector<float> buf = x;
        ASSERT_EQ(ippsFFTFwd_RToPerm_32f_I(buf.data(), spec, nullptr), ippStsNoErr);
        // Error grows with length, so the bound scales with n: 2e-6 × 1024 ≈ 2.05e-3 for order 10.
        const double tolerance = 2e-6 * n;
        for (int i = 0; i < n; i++) {
            ASSERT_NEAR(buf[i], expected[i], tolerance) << "order " << order << " element " << i;
        }
        EXPECT_EQ(ippsFFTFree_R_32f(spec), ippStsNoErr);
    }
    // Every spec was freed in the loop, so the pool must hold no live blocks.
    EXPECT_EQ(IppPool().liveBlocks, 0u);
}

// An impulse is flat; a sine pins the sign of the exponent and the place of each part.
TEST_F(TransformTest, ImpulseAndSinePinTheLayoutAndTheSign)
{
    const int n = 1024;
    IppsFFTSpec_R_32f* spec = MakeSpec(10);
    ASSERT_NE(spec, nullptr);
    std::vector<float> buf(n, 0.0f);
    buf[0] = 1.0f;
    ASSERT_EQ(ippsFFTFwd_RToPerm_32f_I(buf.data(), spec, nullptr), ippStsNoErr);
    // An impulse has an all-ones spectrum: slot 0 (DC), slot 1 (Nyquist) and every real part are
    // exactly 1, and every imaginary part is exactly 0.
    EXPECT_EQ(buf[0], 1.0f);
    EXPECT_EQ(buf[1], 1.0f);
    for (int k = 1; k < n / 2; k++) {
        ASSERT_EQ(buf[2 * k], 1.0f) << k;
        ASSERT_EQ(buf[2 * k + 1], 0.0f) << k;
    }
    // With the forward sign, sin(2πkt/n) puts -n/2 in the imaginary slot of bin k and zero
    // everywhere else. For n = 1024 and k = 511 that is -512 at index 1023, the last slot.
    for (int k : {1, 7, 300, 511}) {
        for (int t = 0; t < n; t++) {
            buf[t] = static_cast<float>(std::sin(2 * kPi * k * t / n));
        }
        ASSERT_EQ(ippsFFTFwd_RToPerm_32f_I(buf.data(), spec, nullptr), ippStsNoErr);
        for (int i = 0; i < n; i++) {
            const double expected = (i == 2 * k + 1) ? -n / 2.0 : 0.0;
            ASSERT_NEAR(buf[i], expected, 1e-3) << "bin " << k << " element " << i;
        }
    }
    ippsFFTFree_R_32f(spec);
}

TEST_F(TransformTest, InverseUndoesTheForwardForEveryScaling)
{
    const int n = 1024;
    const std::vector<float> x = SeededNoise(n, 7);
    // Each flag places the 1/N somewhere in the round trip: inverse only, forward only, or 1/√N on
    // both sides. Any of them brings the input back within 1e-6.
    for (int flag : {IPP_FFT_DIV_INV_BY_N, IPP_FFT_DIV_FWD_BY_N, IPP_FFT_DIV_BY_SQRTN}) {
        IppsFFTSpec_R_32f* spec = MakeSpec(10, flag);
        ASSERT_NE(spec, nullptr);
        std::vector<float> buf = x;
        ASSERT_EQ(ippsFFTFwd_RToPerm_32f_I(buf.data(), spec, nullptr), ippStsNoErr);
        ASSERT_EQ(ippsFFTInv_PermToR_32f_I(buf.data(), spec, nullptr), ippStsNoErr);
        for (int i = 0; i < n; i++) {
            ASSERT_NEAR(buf[i], x[i], 1e-6) << "flag " << flag << " sample " << i;
        }
        ippsFFTFree_R_32f(spec);
    }
    // Without scaling the round trip multiplies by N.
    IppsFFTSpec_R_32f* spec = MakeSpec(10, IPP_FFT_NODIV_BY_ANY);
    ASSERT_NE(spec, nullptr);
    std::vector<float> buf = x;
    ippsFFTFwd_RToPerm_32f_I(buf.data(), spec, nullptr);
    ippsFFTInv_PermToR_32f_I(buf.data(), spec, nullptr);
    // With n = 1024, element 5 comes back as 1024 × x[5], within 1e-3.
    EXPECT_NEAR(buf[5], x[5] * n, 1e-3);
    ippsFFTFree_R_32f(spec);
    EXPECT_EQ(IppPool().liveBlocks, 0u);
}

// The transforms run on the caller's array where its alignment lets FFTW's vector code do so,
// and through their own arrays otherwise: every placement of the data gives the same bits.
TEST_F(TransformTest, EveryAlignmentOfTheCallersArrayGivesTheSameBits)
{
    const int n = 1024;
    const std::vector<float> x = SeededNoise(n, 11);
    IppsFFTSpec_R_32f* spec = MakeSpec(10, IPP_FFT_NODIV_BY_ANY);
    ASSERT_NE(spec, nullptr);
    // n + 16 floats, so every offset from 0 to 15 still leaves room for n values.
    std::vector<float> storage(n + 16);
    std::vector<float> forward, inverse;
    for (int offset = 0; offset < 16; offset++) {
        SCOPED_TRACE(offset);
        float* buf = storage.data() + offset;
        std::copy(x.begin(), x.end(), buf);
        ASSERT_EQ(ippsFFTFwd_RToPerm_32f_I(buf, spec, nullptr), ippStsNoErr);
        const std::vector<float> spectrum(buf, buf + n);
        ASSERT_EQ(ippsFFTInv_PermToR_32f_I(buf, spec, nullptr), ippStsNoErr);
        const std::vector<float> back(buf, buf + n);
        // Offset 0 sets the reference. Every later offset must match it bit for bit, both the
        // spectrum and the inverse.
        if (offset == 0) {
            forward = spectrum;
            inverse = back;
        }
        EXPECT_EQ(spectrum, forward);
        EXPECT_EQ(back, inverse);
    }
    ippsFFTFree_R_32f(spec);
}

// The inverse of the product of two spectra is the circular convolution of the two signals.
TEST_F(TransformTest, PermProductIsCircularConvolution)
{
    const int n = 256;
    IppsFFTSpec_R_32f* spec = MakeSpec(8);
    ASSERT_NE(spec, nullptr);
    const std::vector<float> a = SeededNoise(n, 11), b = SeededNoise(n, 12);
    std::vector<float> fa = a, fb = b, product(n);
    ippsFFTFwd_RToPerm_32f_I(fa.data(), spec, nullptr);
    ippsFFTFwd_RToPerm_32f_I(fb.data(), spec, nullptr);
    // MulPerm multiplies bin by bin in Perm layout. Because the spec divides only the inverse by
    // N, inverting the unscaled product gives the circular convolution directly.
    ASSERT_EQ(ippsMulPerm_32f(fa.data(), fb.data(), product.data(), n), ippStsNoErr);
    ASSERT_EQ(ippsFFTInv_PermToR_32f_I(product.data(), spec, nullptr), ippStsNoErr);
    for (int t = 0; t < n; t++) {
        double expected = 0;
        for (int s = 0; s < n; s++) {
            // Adding n keeps the index non-negative, since t - s ≥ -(n - 1). For example, t = 0
            // and s = 1 read b[n - 1].
            expected += double(a[s]) * b[(t - s + n) % n];
        }
        ASSERT_NEAR(product[t], expected, 1e-4) << t;
    }
    ippsFFTFree_R_32f(spec);
}

// The equation of ipps.h in double, over the normalised taps.
std::vector<double> IirModel(const float* taps, const std::vector<float>& x)
{
    // The taps are b0..b3 at 0..3, a0 at 4 and a1..a3 at 5..7. y[n] = (Σ bk·x[n-k] - Σ ak·y[n-k])
    // / a0. Terms before sample 0 count as zero.
    std::vector<double> y(x.size());
    const double a0 = taps[4];
    for (size_t n = 0; n < x.size(); n++) {
        double acc = 0;
        for (int k = 0; k <= 3; k++) {
            if (n >= size_t(k)) {
                acc += taps[k] * double(x[n - k]);
            }
        }
        for (int k = 1; k <= 3; k++) {
            if (n >= size_t(k)) {
                acc -= taps[4 + k] * y[n - k];
            }
        }
        y[n] = acc / a0;
    }
    return y;
}

TEST_F(TransformTest, IirFollowsItsEquationAcrossSplitRuns)
{
    // The first two sets have a0 = 1. The third has a0 = 2, which checks that the filter divides
    // by a0 rather than assuming it is 1.
    const float sets[][8] = {
        {1.0f / 6, 0.5f, 0.5f, 1.0f / 6, 1.0f, 0.0f, 1.0f / 3, 0.0f},
        {0.06385592f, 0.19156778f, 0.19156778f, 0.06385592f, 1.0f, -0.96577972f, 0.58264416f, -0.10601705f},
        // Not normalised: a0 divides every tap.
        {0.5f, 1.0f, 0.25f, 0.125f, 2.0f, -0.5f, 0.25f, -0.0625f},
    };
    const std::vector<float> x = SeededNoise(3000, 21);
    for (const auto& taps : sets) {
        const std::vector<double> expected = IirModel(taps, x);
        IppsIIRState_32f* whole = nullptr;
        IppsIIRState_32f* pieces = nullptr;
        ASSERT_EQ(ippsIIRInitAlloc_32f(&whole, taps, 3, nullptr), ippStsNoErr);
        ASSERT_EQ(ippsIIRInitAlloc_32f(&pieces, taps, 3, nullptr), ippStsNoErr);
        std::vector<float> y1(x.size()), y2(x.size());
        ASSERT_EQ(ippsIIR_32f(x.data(), y1.data(), int(x.size()), whole), ippStsNoErr);
        size_t at = 0;
        // These lengths add up to 1 + 2 + 3 + 61 + 512 + 1088 + 1333 = 3000, the whole input. Runs
        // as short as one sample check that the state carries across calls.
        for (int len : {1, 2, 3, 61, 512, 1088, 1333}) {
            ASSERT_EQ(ippsIIR_32f(x.data() + at, y2.data() + at, len, pieces), ippStsNoErr);
            at += len;
        }
        ASSERT_EQ(at, x.size());
        for (size_t n = 0; n < x.size(); n++) {
            // The whole run must be within 2e-6 of the double model, and the split run must equal
            // it exactly, so splitting a run changes no bits. a1 is printed to identify which set
            // failed.
            ASSERT_NEAR(y1[n], expected[n], 2e-6) << "a1 " << taps[5] << " sample " << n;
            ASSERT_EQ(y1[n], y2[n]) << "a1 " << taps[5] << " sample " << n;
        }
        ippsIIRFree_32f(whole);
        ippsIIRFree_32f(pieces);
    }
    EXPECT_EQ(IppPool().liveBlocks, 0u);
}

TEST_F(TransformTest, IirDelayLineStartsTheTransposedForm)
{
    const float taps[8] = {0.06385592f, 0.19156778f, 0.19156778f, 0.06385592f, 1.0f, -0.96577972f, 0.58264416f, -0.10601705f};
    const std::vector<float> x = SeededNoise(64, 5);
    // Run a state over a prefix, read its transposed-form delay line by feeding zeros through a
    // copy, and check that a state started from that line continues the first one.
    IppsIIRState_32f* reference = nullptr;
    ASSERT_EQ(ippsIIRInitAlloc_32f(&reference, taps, 3, nullptr), ippStsNoErr);
    std::vector<float> y(64);
    // The reference filters the first 32 samples, then continues from its own state over the rest.
    ippsIIR_32f(x.data(), y.data(), 32, reference);
    // The transposed form's delay after the prefix, computed in double from the model.
    const std::vector<double> model = IirModel(taps, std::vector<float>(x.begin(), x.begin() + 32));
    // at and out return zero before sample 0, matching the zero start of the model.
    auto at = [&](int n) { return n >= 0 ? double(x[n]) : 0.0; };
    auto out = [&](int n) { return n >= 0 ? model[n] : 0.0; };
    const int last = 31;
    // After sample 31, transposed-form state i is the sum over k > i of bk·x[31+i+1-k] -
    // ak·y[31+i+1-k]. These taps have a0 = 1, so no division appears.
    const float line[3] = {
        float(taps[1] * at(last) + taps[2] * at(last - 1) + taps[3] * at(last - 2) - taps[5] * out(last) -
              taps[6] * out(last - 1) - taps[7] * out(last - 2)),
        float(taps[2] * at(last) + taps[3] * at(last - 1) - taps[6] * out(last) - taps[7] * out(last - 1)),
        float(taps[3] * at(last) - taps[7] * out(last)),
    };
    IppsIIRState_32f* resumed = nullptr;
    ASSERT_EQ(ippsIIRInitAlloc_32f(&resumed, taps, 3, line), ippStsNoErr);
    std::vector<float> z(32);
    ippsIIR_32f(x.data() + 32, y.data() + 32, 32, reference);
    // A state started from the computed line must continue the reference within 1e-6.
    ippsIIR_32f(x.data() + 32, z.data(), 32, resumed);
    for (int n = 0; n < 32; n++) {
        ASSERT_NEAR(z[n], y[32 + n], 1e-6) << n;
    }
    ippsIIRFree_32f(reference);
    ippsIIRFree_32f(resumed);
}

TEST_F(TransformTest, SamplingPlacesAndCountsSamples)
{
    const std::vector<float> x = SeededNoise(8, 3);
    for (int factor : {1, 2}) {
        // Both outputs are filled with 99 so that any slot the call does not write keeps that
        // value.
        std::vector<float> up(16, 99.0f), down(8, 99.0f);
        int phase = 0, upLen = 0, downLen = 0;
        // With phase 0, input i goes to index i × factor and zeros fill the gaps. For factor 1
        // only 8 slots are written, so up[15] stays 99. For factor 2 it is the zero after x[7].
        ASSERT_EQ(ippsSampleUp_32f(x.data(), 8, up.data(), &upLen, factor, &phase), ippStsNoErr);
        EXPECT_EQ(upLen, 8 * factor);
        EXPECT_EQ(phase, 0);
        for (int i = 0; i < 8 * factor; i++) {
            ASSERT_EQ(up[i], (i % factor == 0) ? x[i / factor] : 0.0f) << "factor " << factor << " i " << i;
        }
        EXPECT_EQ(up[15], factor == 2 ? 0.0f : 99.0f);
        ASSERT_EQ(ippsSampleDown_32f(up.data(), upLen, down.data(), &downLen, factor, &phase), ippStsNoErr);
        EXPECT_EQ(downLen, 8);
        EXPECT_EQ(phase, 0);
        EXPECT_EQ(down, x);
    }
    // A phase and a length that is no multiple of the factor: the count rounds up, the phase
    // says where the next call starts.
    std::vector<float> down(4);
    int phase = 1, len = 0;
    // Phase 1, length 7, factor 2 picks indices 1, 3 and 5, so len is 3 and down[2] is x[5]. The
    // next pick would be 7, which is the first sample of the next block, so the phase becomes 0.
    ASSERT_EQ(ippsSampleDown_32f(x.data(), 7, down.data(), &len, 2, &phase), ippStsNoErr);
    EXPECT_EQ(len, 3);
    EXPECT_EQ(phase, 0);
    EXPECT_EQ(down[2], x[5]);
    phase = 0;
    // Phase 0 picks 0, 2, 4 and 6, so len is 4. The next pick would be 8, one past the block of 7,
    // so the phase becomes 1.
    ASSERT_EQ(ippsSampleDown_32f(x.data(), 7, down.data(), &len, 2, &phase), ippStsNoErr);
    EXPECT_EQ(len, 4);
    EXPECT_EQ(phase, 1);
    // Bad arguments write nothing.
    phase = 2;
    std::vector<float> untouched(16, 5.0f);
    // A phase equal to the factor is out of range.
    EXPECT_EQ(ippsSampleUp_32f(x.data(), 8, untouched.data(), &len, 2, &phase), ippStsSamplePhaseErr);
    phase = 0;
    // A factor of 0 is refused before anything is written, so untouched still holds its fives.
    EXPECT_EQ(ippsSampleDown_32f(x.data(), 8, untouched.data(), &len, 0, &phase), ippStsSampleFactorErr);
    EXPECT_EQ(untouched, std::vector<float>(16, 5.0f));
}

TEST_F(TransformTest, NullObjectsAndBadArgumentsWriteNothing)
{
    std::vector<float> buf(16, 3.0f);
    const std::vector<float> before = buf;
    EXPECT_EQ(ippsFFTFwd_RToPerm_32f_I(buf.data(), nullptr, nullptr), ippStsNullPtrErr);
    EXPECT_EQ(ippsFFTInv_PermToR_32f_I(buf.data(), nullptr, nullptr), ippStsNullPtrErr);
    EXPECT_EQ(ippsFFTFree_R_32f(nullptr), ippStsNullPtrErr);
    EXPECT_EQ(ippsIIR_32f(buf.data(), buf.data(), 16, nullptr), ippStsNullPtrErr);
    EXPECT_EQ(ippsIIRFree_32f(nullptr), ippStsNullPtrErr);
    EXPECT_EQ(ippsMulPerm_32f(buf.data(), nullptr, buf.data(), 16), ippStsNullPtrErr);
    EXPECT_EQ(buf, before);

    // spec is preset to a non-null address so the next check shows that a failing init sets it to
    // nullptr.
    IppsFFTSpec_R_32f* spec = reinterpret_cast<IppsFFTSpec_R_32f*>(&buf);
    EXPECT_EQ(ippsFFTInitAlloc_R_32f(&spec, 0, IPP_FFT_DIV_INV_BY_N, ippAlgHintNone), ippStsFftOrderErr);
    EXPECT_EQ(spec, nullptr);
    // A flag value of 3 is refused.
    EXPECT_EQ(ippsFFTInitAlloc_R_32f(&spec, 10, 3, ippAlgHintNone), ippStsFftFlagErr);
    EXPECT_EQ(ippsFFTInitAlloc_R_32f(nullptr, 10, IPP_FFT_DIV_INV_BY_N, ippAlgHintNone), ippStsNullPtrErr);
    const float taps[8] = {1, 0, 0, 0, 1, 0, 0, 0};
    const float noA0[8] = {1, 0, 0, 0, 0, 0, 0, 0};
    IppsIIRState_32f* state = nullptr;
    // Only order 3 is accepted, and a0 = 0 would make the division by a0 impossible. state must
    // stay nullptr after each failure.
    EXPECT_EQ(ippsIIRInitAlloc_32f(&state, taps, 2, nullptr), ippStsIIROrderErr);
    EXPECT_EQ(ippsIIRInitAlloc_32f(&state, noA0, 3, nullptr), ippStsDivByZeroErr);
    EXPECT_EQ(ippsIIRInitAlloc_32f(&state, nullptr, 3, nullptr), ippStsNullPtrErr);
    EXPECT_EQ(state, nullptr);
    EXPECT_EQ(IppPool().liveBlocks, 0u);
}

TEST_F(TransformTest, AnExhaustedPoolRefusesEveryCreation)
{
    // Every allocation with this tag now fails, so each init must report a memory error and leave
    // its output nullptr.
    host::pool::FailAllOfTag(host::pool::Tag("IPP "));
    IppsFFTSpec_R_32f* spec = nullptr;
    EXPECT_EQ(ippsFFTInitAlloc_R_32f(&spec, 10, IPP_FFT_DIV_INV_BY_N, ippAlgHintNone), ippStsMemAllocErr);
    EXPECT_EQ(spec, nullptr);
    const float taps[8] = {1, 0, 0, 0, 1, 0, 0, 0};
    IppsIIRState_32f* state = nullptr;
    EXPECT_EQ(ippsIIRInitAlloc_32f(&state, taps, 3, nullptr), ippStsMemAllocErr);
    EXPECT_EQ(state, nullptr);
    // Clears the forced failures before the test ends, then checks that the refused inits left no
    // live blocks.
    host::pool::ClearFailures();
    EXPECT_EQ(IppPool().liveBlocks, 0u);
}

} // namespace
