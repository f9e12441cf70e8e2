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
#include <cstring>
#include <memory>

namespace {

const double kPi = 3.14159265358979323846;

// Feeds x through the filter in consecutive calls of block samples, so the filter's state carries
// from one call to the next and out is one continuous stream. Every caller passes a length that is
// a multiple of block: 6144 in 512s, 9600 in 480s, 1024 in 512s.
std::vector<float> RunBlocks(CLinearPhaseIIR& filter, const std::vector<float>& x, size_t block)
{
    std::vector<float> out(x.size());
    for (size_t at = 0; at < x.size(); at += block) {
        filter.Process(out.data() + at, x.data() + at, static_cast<int>(block));
    }
    return out;
}

using FiltersTest = ZprTest;

// Every sample is compared, the first block included, so the filter's start from silence must
// match the offline model as well as its steady state.
TEST_F(FiltersTest, ZeroPhaseFilterEqualsTheOfflineFilterDelayedBy64)
{
    const struct {
        int factor;
        const IirCoefficients* c;
    } cases[] = {{1, &kIirFactor1}, {2, &kIirFactor2}};
    // 512 * 12 = 6144 samples, twelve calls of 512.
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
    // Each filter is destroyed at the end of its loop pass, so no block with these tags may
    // remain.
    EXPECT_EQ(LiveBlocksOf("ZPRP"), 0u);
    EXPECT_EQ(LiveBlocksOf("IPP "), 0u);
}

//
// One channel's converter built from the primitives, one pass after another: the forward IIR,
// a flip, the backward IIR, a flip back, then the sampling step and the level.
//
class PrimitiveConverter
{
public:
    // Each taps array holds the order-3 numerator, then the denominator with its leading 1.
    // Forward and backward get separate states because each keeps its own delay line across calls.
    // Any factor other than 1 takes taps2; the test builds these only with factors from converters
    // whose Init succeeded.
    explicit PrimitiveConverter(int factor) : m_Factor(factor)
    {
        static const float taps1[8] = {1.0f / 6.0f, 0.5f, 0.5f, 1.0f / 6.0f, 1.0f, 0.0f, 1.0f / 3.0f, 0.0f};
        static const float taps2[8] = {0.06385592f, 0.19156778f, 0.19156778f, 0.06385592f,
                                       1.0f, -0.96577972f, 0.58264416f, -0.10601705f};
        const float* taps = factor == 1 ? taps1 : taps2;
        EXPECT_EQ(ippsIIRInitAlloc_32f(&m_Forward, taps, 3, nullptr), ippStsNoErr);
        EXPECT_EQ(ippsIIRInitAlloc_32f(&m_Backward, taps, 3, nullptr), ippStsNoErr);
    }
    ~PrimitiveConverter()
    {
        ippsIIRFree_32f(m_Forward);
        ippsIIRFree_32f(m_Backward);
    }

    // Filters first, then keeps every m_Factor-th sample from phase 0. For example, 510 samples at
    // factor 2 give 255. m_Work limits len to 1024.
    void Down(float* dst, const float* src, int len)
    {
        Filter(m_Work.data(), src, len);
        int outLen = 0, phase = 0;
        ippsSampleDown_32f(m_Work.data(), len, dst, &outLen, m_Factor, &phase);
    }

    // Zero-stuffing leaves a constant input at 1/m_Factor of its level after the lowpass, so the
    // output is multiplied by m_Factor. For example, ones at factor 2 become 1,0,1,0, which
    // filters to 0.5 and is scaled back to 1. len * m_Factor must fit m_Work's 1024.
    void Up(float* dst, const float* src, int len)
    {
        int outLen = 0, phase = 0;
        ippsSampleUp_32f(src, len, m_Work.data(), &outLen, m_Factor, &phase);
        Filter(dst, m_Work.data(), outLen);
        ippsMulC_32f_I(static_cast<float>(m_Factor), dst, outLen);
    }

private:
    // The forward output goes behind the 64 forward samples kept from the previous call. The
    // backward pass runs from newest to oldest over those len + 64 samples. Flipping from offset
    // 64 gives out[i] the backward value at m_Buffer[i]. So the output lags by 64 samples, and the
    // newest output still sees 64 later samples. The backward state is never cleared, so it starts
    // from the delay line its previous pass left.
    void Filter(float* out, const float* in, int len)
    {
        ippsIIR_32f(in, m_Buffer.data() + 64, len, m_Forward);
        ippsFlip_32f(m_Buffer.data(), m_Reversed.data(), len + 64);
        ippsIIR_32f(m_Reversed.data(), m_Backward_.data(), len + 64, m_Backward);
        ippsFlip_32f(m_Backward_.data() + 64, out, len);
        // Keeps the newest 64 forward outputs for the next call. This must come after the flip
        // that reads them.
        ippsCopy_32f(m_Buffer.data() + len, m_Buffer.data(), 64);
    }

    int m_Factor;
    IppsIIRState_32f* m_Forward = nullptr;
    IppsIIRState_32f* m_Backward = nullptr;
    // Each buffer holds 1088 = 1024 + 64 floats: the largest block plus the 64 carried samples.
    std::vector<float> m_Buffer = std::vector<float>(1088), m_Reversed = std::vector<float>(1088),
                       m_Backward_ = std::vector<float>(1088), m_Work = std::vector<float>(1024);
};

//
// The channels converted together, in blocks of changing lengths, give each channel exactly what
// the primitives give it one pass at a time: the filters run ippsIIR_32f's arithmetic in vector
// lanes, the flips and the sampling are folded into the passes.
//
TEST_F(FiltersTest, ChannelsConvertedTogetherMatchThePrimitivesBitForBit)
{
    const struct {
        int rate;
        std::vector<int> blocks;        // input lengths, cycled
    } cases[] = {
        {48000, {512, 480, 37, 1024, 3}},   // factor 1, decimating: every length
        {96000, {1024, 510, 74, 2}},        // factor 2, decimating
        {32000, {512, 37, 1024, 1}},        // factor 1, interpolating
        {22050, {256, 37, 512, 1}},         // factor 2, interpolating
    };
    // Without a save of the wide registers (SSE), and inside the fixture's save (AVX lanes where
    // the system has them).
    const ULONG64 saves[] = {0, CDspWideState::SignalState()};
    for (const auto& tc : cases) {
        for (int channels : {1, 2, 3, 5, 8}) {
            for (ULONG64 saved : saves) {
                SCOPED_TRACE(::testing::Message() << tc.rate << " Hz, " << channels << " channels, save " << saved);
                std::vector<PoolPtr<CSrc>> converters;
                std::vector<std::unique_ptr<PrimitiveConverter>> references;
                // Room for the largest case, eight channels.
                CSrc* pointers[8];
                for (int c = 0; c < channels; c++) {
                    converters.emplace_back(new (NonPagedPoolNx, ZPR_POOL_TAG) CSrc());
                    ASSERT_EQ(converters.back()->Init(tc.rate, 44100, 1), STATUS_SUCCESS);
                    pointers[c] = converters.back().get();
                    // Each reference takes its converter's factor, so both use the same taps.
                    references.emplace_back(new PrimitiveConverter(converters.back()->GetFactor()));
                }
                // A positive direction means decimating. For example, 88.2 kHz gives 1 and 22.05
                // kHz gives -1 in the tests below.
                const bool down = converters[0]->GetDirection() > 0;
                const int factor = converters[0]->GetFactor();
                // Twelve blocks cycle through the lengths, so any error in the state carried
                // between blocks shows up in later blocks.
                for (int block = 0; block < 12; block++) {
                    const int len = tc.blocks[block % tc.blocks.size()];
                    // For example, 510 samples down by 2 give 255, and 37 samples up by 2 give 74.
                    const int outLen = down ? len / factor : len * factor;
                    // The four extra floats of 7.0f act as sentinels: the memcmp below fails if
                    // either side writes past outLen.
                    std::vector<std::vector<float>> in(channels), out(channels, std::vector<float>(outLen + 4, 7.0f));
                    float* dst[8];
                    const float* src[8];
                    for (int c = 0; c < channels; c++) {
                        in[c] = SeededNoise(len, 100 * block + c);
                        dst[c] = out[c].data();
                        src[c] = in[c].data();
                    }
                    if (down) {
                        CSrc::DownsampleChannels(pointers, dst, src, channels, len, saved);
                    } else {
                        CSrc::UpsampleChannels(pointers, dst, src, channels, len, saved);
                    }
                    for (int c = 0; c < channels; c++) {
                        std::vector<float> expected(outLen + 4, 7.0f);
                        if (down) {
                            references[c]->Down(expected.data(), in[c].data(), len);
                        } else {
                            references[c]->Up(expected.data(), in[c].data(), len);
                        }
                        // Compares bits, not values, and includes the sentinels.
                        ASSERT_EQ(0, memcmp(out[c].data(), expected.data(), expected.size() * sizeof(float)))
                            << "block " << block << " (" << len << " samples), channel " << c;
                    }
                }
            }
        }
    }
    // By now every converter and reference built in the loops has been destroyed.
    EXPECT_EQ(LiveBlocksOf("IPP "), 0u);
}

TEST_F(FiltersTest, SlowSinePassesDelayedBy64AndTheImpulseResponseIsSymmetric)
{
    PoolPtr<CLinearPhaseIIR> filter(new (NonPagedPoolNx, ZPR_POOL_TAG) CLinearPhaseIIR(64));
    ASSERT_EQ(filter->Init(1), STATUS_SUCCESS);
    // 9600 samples of a 100 Hz sine at 48 kHz, fed as twenty blocks of 480.
    std::vector<float> sine(48000 / 5);
    for (size_t n = 0; n < sine.size(); n++) {
        sine[n] = static_cast<float>(std::sin(2 * kPi * 100 * n / 48000.0));
    }
    const std::vector<float> out = RunBlocks(*filter, std::vector<float>(sine.begin(), sine.begin() + 480 * 20), 480);
    // Starts at 2048 to skip the filter's start from silence; after that each output is the input
    // from 64 samples earlier.
    for (size_t n = 2048; n < out.size(); n++) {
        ASSERT_NEAR(out[n], sine[n - 64], 1e-4) << n;
    }

    for (int factor : {1, 2}) {
        PoolPtr<CLinearPhaseIIR> f(new (NonPagedPoolNx, ZPR_POOL_TAG) CLinearPhaseIIR(64));
        ASSERT_EQ(f->Init(factor), STATUS_SUCCESS);
        std::vector<float> impulse(1024, 0.0f);
        impulse[0] = 1.0f;
        const std::vector<float> h = RunBlocks(*f, impulse, 512);
        // Requires a real peak at the centre, so an all-zero response cannot pass the symmetry
        // check.
        EXPECT_GT(h[64], 0.1f);
        // The response must mirror around sample 64 out to h[0]: no phase shift beyond the
        // 64-sample delay.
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
    // 1024 inputs give 512 outputs. down[511] must be written and down[512] must stay at 7.0f.
    std::vector<float> down(1024, 7.0f);
    const std::vector<float> in = SeededNoise(1024, 9);
    src->Downsample(down.data(), in.data(), 1024);
    EXPECT_NE(down[511], 7.0f);
    EXPECT_EQ(down[512], 7.0f);

    const std::vector<float> ones(512, 1.0f);
    std::vector<float> up(1024 + 1, 7.0f);
    // Each of the four calls writes its 1024 outputs to the same start, so only the last call's
    // output, after the filter has settled, is checked.
    for (int block = 0; block < 4; block++) {
        src->Upsample(up.data(), ones.data(), 512);
    }
    for (int i = 0; i < 1024; i++) {
        ASSERT_NEAR(up[i], 1.0f, 1e-5) << i;
    }
    // 512 inputs at factor 2 write exactly 1024 outputs and leave the sentinel alone.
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
    // The second call comes after the first block has covered the filter's start, so d[300]
    // reflects the settled gain.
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
        // A 30 kHz tone at 96 kHz lies above the 24 kHz limit of the decimated rate. Without the
        // filter it would fold to 48000 - 30000 = 18000 Hz.
        for (int i = 0; i < 1024; i++) {
            const int n = block * 1024 + i;
            tone[i] = static_cast<float>(std::sin(2 * kPi * 30000 * n / 96000.0));
        }
        src->Downsample(out.data(), tone.data(), 1024);
        // The first two blocks are skipped while the filter settles.
        if (block >= 2) {
            for (int i = 0; i < 1024; i++) {
                // Halved because decimation leaves one output per two inputs, so both energies are
                // counted per output sample.
                inEnergy += double(tone[i]) * tone[i] / 2;   // per output sample
            }
            for (float y : out) {
                outEnergy += double(y) * y;
            }
        }
    }
    // The output power must be at least 45 dB below the input power.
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
        // Init refuses the rate but still reports the factor it computed.
        EXPECT_EQ(src->GetFactor(), tc.expectedFactor);
        // A refused converter writes nothing.
        std::vector<float> out(1024, 7.0f);
        const std::vector<float> in(1024, 1.0f);
        // An odd length is passed too; a refused converter writes nothing whatever the length.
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
        // The construction itself can be the failed allocation, which leaves nothing to test.
        if (src == nullptr) {
            return;
        }
        const NTSTATUS status = src->Init(96000, 44100, 1);
        // If any allocation was failed during Init, Init must say so, and Downsample must then
        // leave the output untouched.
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
