//
// The rate converters of the ZPR engine: the zero-phase filter against an offline
// forward-backward filter in double, its delay and symmetry, the converters' lengths, levels and
// alias rejection, the refused factors and every allocation failure of their construction.
//
#include "common/ZPR/SRC.h"
#include "ZprModels.h"
#include "ZprTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace {

const double kPi = 3.14159265358979323846;

std::vector<float> RunBlocks(CLinearPhaseIIR& filter, const std::vector<float>& x, size_t block)
{
    std::vector<float> out(x.size());
    for (size_t at = 0; at < x.size(); at += block) {
        filter.Process(out.data() + at, x.data() + at, static_cast<int>(block));
    }
    return out;
}

using FiltersTest = ZprTest;

TEST_F(FiltersTest, ZeroPhaseFilterEqualsTheOfflineFilterDelayedBy64)
{
    const struct {
        int factor;
        const IirCoefficients* c;
    } cases[] = {{1, &kIirFactor1}, {2, &kIirFactor2}};
    const std::vector<float> x = SeededNoise(512 * 12, 4);
    for (const auto& tc : cases) {
        PoolPtr<CLinearPhaseIIR> filter(new (NonPagedPoolNx, ZPR_POOL_TAG) CLinearPhaseIIR(64));
        ASSERT_EQ(filter->Init(tc.factor), STATUS_SUCCESS);
        const std::vector<float> out = RunBlocks(*filter, x, 512);
        const std::vector<double> expected = ForwardBackward(*tc.c, x);
        for (size_t n = 0; n < x.size(); n++) {
            ASSERT_NEAR(out[n], expected[n], 1e-5) << "factor " << tc.factor << " sample " << n;
        }
    }
    EXPECT_EQ(LiveBlocksOf("ZPRP"), 0u);
    EXPECT_EQ(LiveBlocksOf("IPP "), 0u);
}

TEST_F(FiltersTest, SlowSinePassesDelayedBy64AndTheImpulseResponseIsSymmetric)
{
    PoolPtr<CLinearPhaseIIR> filter(new (NonPagedPoolNx, ZPR_POOL_TAG) CLinearPhaseIIR(64));
    ASSERT_EQ(filter->Init(1), STATUS_SUCCESS);
    std::vector<float> sine(48000 / 5);
    for (size_t n = 0; n < sine.size(); n++) {
        sine[n] = static_cast<float>(std::sin(2 * kPi * 100 * n / 48000.0));
    }
    const std::vector<float> out = RunBlocks(*filter, std::vector<float>(sine.begin(), sine.begin() + 480 * 20), 480);
    for (size_t n = 2048; n < out.size(); n++) {
        ASSERT_NEAR(out[n], sine[n - 64], 1e-4) << n;
    }

    for (int factor : {1, 2}) {
        PoolPtr<CLinearPhaseIIR> f(new (NonPagedPoolNx, ZPR_POOL_TAG) CLinearPhaseIIR(64));
        ASSERT_EQ(f->Init(factor), STATUS_SUCCESS);
        std::vector<float> impulse(1024, 0.0f);
        impulse[0] = 1.0f;
        const std::vector<float> h = RunBlocks(*f, impulse, 512);
        EXPECT_GT(h[64], 0.1f);
        for (int k = 1; k <= 64; k++) {
            ASSERT_NEAR(h[64 + k], h[64 - k], 1e-7) << "factor " << factor << " k " << k;
        }
    }
}

TEST_F(FiltersTest, ConvertersKeepTheLevelAndTheLengths)
{
    // 88.2 kHz to 44.1 kHz and back: 1024 samples give 512, 512 give 1024.
    PoolPtr<CSrc> src(new (NonPagedPoolNx, ZPR_POOL_TAG) CSrc());
    ASSERT_EQ(src->Init(88200, 44100, 1), STATUS_SUCCESS);
    EXPECT_EQ(src->GetFactor(), 2);
    EXPECT_EQ(src->GetDirection(), 1);
    std::vector<float> down(1024, 7.0f);
    const std::vector<float> in = SeededNoise(1024, 9);
    src->Downsample(down.data(), in.data(), 1024);
    EXPECT_NE(down[511], 7.0f);
    EXPECT_EQ(down[512], 7.0f);

    const std::vector<float> ones(512, 1.0f);
    std::vector<float> up(1024 + 1, 7.0f);
    for (int block = 0; block < 4; block++) {
        src->Upsample(up.data(), ones.data(), 512);
    }
    for (int i = 0; i < 1024; i++) {
        ASSERT_NEAR(up[i], 1.0f, 1e-5) << i;
    }
    EXPECT_EQ(up[1024], 7.0f);

    // 22.05 kHz interpolates by 2; 48 kHz keeps its rate but still filters.
    PoolPtr<CSrc> low(new (NonPagedPoolNx, ZPR_POOL_TAG) CSrc());
    ASSERT_EQ(low->Init(22050, 44100, 1), STATUS_SUCCESS);
    EXPECT_EQ(low->GetDirection(), -1);
    EXPECT_EQ(low->GetFactor(), 2);
    PoolPtr<CSrc> same(new (NonPagedPoolNx, ZPR_POOL_TAG) CSrc());
    ASSERT_EQ(same->Init(48000, 44100, 1), STATUS_SUCCESS);
    EXPECT_EQ(same->GetFactor(), 1);
    std::vector<float> d(512);
    same->Downsample(d.data(), ones.data(), 512);
    same->Downsample(d.data(), ones.data(), 512);
    EXPECT_NEAR(d[300], 1.0f, 1e-5);
}

TEST_F(FiltersTest, DecimationRejectsTheAliasBand)
{
    PoolPtr<CSrc> src(new (NonPagedPoolNx, ZPR_POOL_TAG) CSrc());
    ASSERT_EQ(src->Init(96000, 44100, 1), STATUS_SUCCESS);
    std::vector<float> tone(1024);
    std::vector<float> out(512);
    double inEnergy = 0, outEnergy = 0;
    for (int block = 0; block < 8; block++) {
        for (int i = 0; i < 1024; i++) {
            const int n = block * 1024 + i;
            tone[i] = static_cast<float>(std::sin(2 * kPi * 30000 * n / 96000.0));
        }
        src->Downsample(out.data(), tone.data(), 1024);
        if (block >= 2) {
            for (int i = 0; i < 1024; i++) {
                inEnergy += double(tone[i]) * tone[i] / 2;   // per output sample
            }
            for (float y : out) {
                outEnergy += double(y) * y;
            }
        }
    }
    EXPECT_LT(10 * std::log10(outEnergy / inEnergy), -45.0);
}

TEST_F(FiltersTest, FactorsBeyondTwoAreRefused)
{
    const struct {
        int stream;
        int expectedFactor;
    } cases[] = {{132300, 3}, {176400, 4}, {14700, 3}, {11025, 4}};
    for (const auto& tc : cases) {
        PoolPtr<CSrc> src(new (NonPagedPoolNx, ZPR_POOL_TAG) CSrc());
        EXPECT_EQ(src->Init(tc.stream, 44100, 1), STATUS_NOT_SUPPORTED) << tc.stream;
        EXPECT_EQ(src->GetFactor(), tc.expectedFactor);
        // A refused converter writes nothing.
        std::vector<float> out(1024, 7.0f);
        const std::vector<float> in(1024, 1.0f);
        src->Downsample(out.data(), in.data(), 1023);
        src->Upsample(out.data(), in.data(), 256);
        EXPECT_EQ(out, std::vector<float>(1024, 7.0f));
    }
    PoolPtr<CLinearPhaseIIR> filter(new (NonPagedPoolNx, ZPR_POOL_TAG) CLinearPhaseIIR(64));
    EXPECT_EQ(filter->Init(3), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(LiveBlocksOf("IPP "), 0u);
}

TEST_F(FiltersTest, EveryAllocationFailureOfAConverterIsReported)
{
    SweepAllocationFailures([](int) {
        PoolPtr<CSrc> src(new (NonPagedPoolNx, ZPR_POOL_TAG) CSrc());
        if (src == nullptr) {
            return;
        }
        const NTSTATUS status = src->Init(96000, 44100, 1);
        if (host::pool::InjectedFailureCount() != 0) {
            EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
            std::vector<float> out(512, 7.0f);
            const std::vector<float> in(1024, 1.0f);
            src->Downsample(out.data(), in.data(), 1024);
            EXPECT_EQ(out[0], 7.0f);
        } else {
            EXPECT_EQ(status, STATUS_SUCCESS);
        }
    });
}

} // namespace
