//
// The channel-layout routines: the folds against a model that evaluates every sum in the stated
// order (on inputs where any other order rounds differently), the routing of DownmixToOutput,
// CopyChannels, and folds of short plane sets that must not read planes they were not given.
//
#include "dsp/ChannelLayout.h"
#include "dsp/WideState.h"
#include "support/KernelTest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <vector>

namespace {

typedef std::vector<std::vector<float>> Planes;

constexpr float kCentre = 0.707f;

Planes ConstantPlanes(int channels, int frames, float value)
{
    return Planes(channels, std::vector<float>(frames, value));
}

// Noise whose magnitudes spread over many octaves, so that sums of the same terms in a different
// order or grouping round differently.
Planes WideNoise(int channels, int frames, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> mantissa(-1.0f, 1.0f);
    std::uniform_int_distribution<int> exponent(-12, 12);
    Planes p(channels, std::vector<float>(frames));
    for (auto& plane : p) {
        for (float& v : plane) {
            v = std::ldexp(mantissa(rng), exponent(rng));
        }
    }
    return p;
}

std::vector<float*> Pointers(Planes& planes)
{
    std::vector<float*> pointers;
    for (auto& plane : planes) {
        pointers.push_back(plane.data());
    }
    return pointers;
}

bool IdenticalBits(const std::vector<float>& a, const std::vector<float>& b)
{
    return a.size() == b.size() && memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// A left-to-right sum of the terms in the given order.
float SumInOrder(const std::vector<float>& terms, const std::vector<int>& order)
{
    float sum = terms[order[0]];
    for (size_t i = 1; i < order.size(); i++) {
        sum = sum + terms[order[i]];
    }
    return sum;
}

// Every order of the terms but the first (the stated one) gives a different result on at least
// one frame of the fixture; otherwise the fixture could not tell the orders apart.
void ExpectFixtureTellsOrdersApart(int terms, const std::function<std::vector<float>(int, int)>& termsOf,
                                   int frames)
{
    std::vector<int> stated(terms);
    for (int i = 0; i < terms; i++) {
        stated[i] = i;
    }
    std::vector<int> order = stated;
    while (std::next_permutation(order.begin(), order.end())) {
        if (order[0] == 1 && order[1] == 0) {
            continue;   // the first addition commutes exactly
        }
        bool differs = false;
        for (int side = 0; side < 2 && !differs; side++) {
            for (int f = 0; f < frames && !differs; f++) {
                const std::vector<float> t = termsOf(side, f);
                differs = SumInOrder(t, order) != SumInOrder(t, stated);
            }
        }
        ASSERT_TRUE(differs) << "the fixture cannot tell an order from the stated one";
    }
}

class ChannelLayoutTest : public KernelTest
{
protected:
    void SetUp() override
    {
        KernelTest::SetUp();
        KeRaiseIrql(DISPATCH_LEVEL, &m_OldIrql);
        m_WideState.reset(new CDspWideState());
    }
    void TearDown() override
    {
        m_WideState.reset();
        KeLowerIrql(m_OldIrql);
        KernelTest::TearDown();
    }

private:
    // As the processing chain runs the layouts: at DISPATCH_LEVEL inside its save of the wide
    // register state.
    KIRQL m_OldIrql;
    std::unique_ptr<CDspWideState> m_WideState;
};

TEST_F(ChannelLayoutTest, FoldsOfConstantHalfScale)
{
    // Eight planes of 0.5 folded in place: 0.5 + 0.3535 + 0.5 + 0.5 + 0.5, surround planes kept.
    Planes planes = ConstantPlanes(8, 64, 0.5f);
    ConvertChannelLayout(Pointers(planes).data(), 8, 2, 64, true);
    for (int c = 0; c < 8; c++) {
        for (float v : planes[c]) {
            if (c < 2) {
                EXPECT_NEAR(v, 2.3535f, 1e-6f);
            } else {
                EXPECT_EQ(v, 0.5f);
            }
        }
    }

    // The same through DownmixToOutput, halved.
    planes = ConstantPlanes(8, 64, 0.5f);
    std::vector<float*> p = Pointers(planes);
    DownmixToOutput(p.data(), 2, p.data(), 8, 64, 2.0f);
    for (int c = 0; c < 2; c++) {
        for (float v : planes[c]) {
            EXPECT_NEAR(v, 1.17675f, 1e-6f);
        }
    }

    // Six channels: no second pass, so whatever lies in planes 6 and 7 does not count.
    planes = ConstantPlanes(8, 64, 0.5f);
    planes[6].assign(64, 100.0f);
    planes[7].assign(64, -100.0f);
    p = Pointers(planes);
    DownmixToOutput(p.data(), 2, p.data(), 6, 64, 2.0f);
    for (int c = 0; c < 2; c++) {
        for (float v : planes[c]) {
            EXPECT_EQ(v, (((kCentre * 0.5f + 0.5f) + 0.5f) + 0.5f) * 0.5f);
        }
    }
}

TEST_F(ChannelLayoutTest, ConvertChannelLayoutSumsInTheStatedOrder)
{
    constexpr int kFrames = 4096;
    for (int channels : {6, 8}) {
        const Planes in = WideNoise(8, kFrames, 100 + channels);
        // Terms in the stated order: 0.707 p2, p3, the surround pair(s), then the plane itself.
        auto termsOf = [&](int side, int f) {
            std::vector<float> t = {kCentre * in[2][f], in[3][f], in[4 + side][f]};
            if (channels == 8) {
                t.push_back(in[6 + side][f]);
            }
            t.push_back(in[side][f]);
            return t;
        };
        ExpectFixtureTellsOrdersApart(channels == 8 ? 5 : 4, termsOf, kFrames);

        Planes planes = in;
        ConvertChannelLayout(Pointers(planes).data(), channels, 2, kFrames, true);
        for (int side = 0; side < 2; side++) {
            std::vector<float> expected(kFrames);
            for (int f = 0; f < kFrames; f++) {
                const std::vector<float> t = termsOf(side, f);
                float sum = t[0];
                for (size_t i = 1; i < t.size(); i++) {
                    sum = sum + t[i];
                }
                expected[f] = sum;
            }
            EXPECT_TRUE(IdenticalBits(planes[side], expected)) << channels << " channels, side " << side;
        }
        for (int c = 2; c < 8; c++) {
            EXPECT_TRUE(IdenticalBits(planes[c], in[c])) << "plane " << c;
        }
    }
}

TEST_F(ChannelLayoutTest, ConvertChannelLayoutLeavesOtherCountsAlone)
{
    struct Case {
        ULONG in, out, frames;
    };
    const Case cases[] = {{7, 2, 32}, {8, 8, 32}, {2, 2, 32}, {8, 2, 0}, {6, 1, 32}, {4, 2, 32}, {8, 6, 32}};
    for (const Case& tc : cases) {
        const Planes in = WideNoise(8, 32, 7);
        Planes planes = in;
        ConvertChannelLayout(Pointers(planes).data(), tc.in, tc.out, tc.frames, true);
        EXPECT_EQ(planes, in) << tc.in << " to " << tc.out << ", " << tc.frames << " frames";
    }
}

TEST_F(ChannelLayoutTest, DownmixToStereoMatchesTheModelInPlaceAndApart)
{
    constexpr int kFrames = 4096;
    for (int channels : {6, 8}) {
        for (float divisor : {2.0f, 3.0f}) {
            const Planes in = WideNoise(8, kFrames, 200 + channels);
            const float g = 1.0f / divisor;
            // First pass: 0.707 in2, the own side, in3, the surround plane; summed, then scaled.
            auto termsOf = [&](int side, int f) {
                return std::vector<float>{kCentre * in[2][f], in[side][f], in[3][f], in[4 + side][f]};
            };
            ExpectFixtureTellsOrdersApart(4, termsOf, kFrames);
            std::vector<float> expected[2];
            for (int side = 0; side < 2; side++) {
                expected[side].resize(kFrames);
                for (int f = 0; f < kFrames; f++) {
                    const std::vector<float> t = termsOf(side, f);
                    float v = (((t[0] + t[1]) + t[2]) + t[3]) * g;
                    if (channels == 8) {
                        const float product = g * in[6 + side][f];
                        v = product + v;
                    }
                    expected[side][f] = v;
                }
            }
            // The second pass adds a rounded product; a fused or folded form would differ.
            if (channels == 8 && divisor == 3.0f) {
                int differs = 0;
                for (int f = 0; f < kFrames; f++) {
                    const float unscaled = (((kCentre * in[2][f] + in[0][f]) + in[3][f]) + in[4][f]);
                    differs += expected[0][f] != (unscaled + in[6][f]) * g;
                    differs += expected[0][f] != std::fma(g, in[6][f], unscaled * g);
                }
                ASSERT_GT(differs, 0);
            }

            // In place.
            Planes planes = in;
            std::vector<float*> p = Pointers(planes);
            DownmixToStereo(p.data(), p.data(), channels, kFrames, divisor);
            EXPECT_TRUE(IdenticalBits(planes[0], expected[0])) << channels << " / " << divisor;
            EXPECT_TRUE(IdenticalBits(planes[1], expected[1])) << channels << " / " << divisor;
            for (int c = 2; c < 8; c++) {
                EXPECT_TRUE(IdenticalBits(planes[c], in[c])) << "plane " << c;
            }

            // Into planes of their own.
            Planes source = in;
            Planes out = ConstantPlanes(2, kFrames, 9.0f);
            DownmixToStereo(Pointers(out).data(), Pointers(source).data(), channels, kFrames, divisor);
            EXPECT_TRUE(IdenticalBits(out[0], expected[0]));
            EXPECT_TRUE(IdenticalBits(out[1], expected[1]));
            EXPECT_EQ(source, in);
        }
    }
}

//
// Three to five inputs: the planes that exist fold, the others are silence and are never read
// (they are null here, and every plane is exactly as long as the frames, for the sanitizer).
//
TEST_F(ChannelLayoutTest, DownmixToStereoOfFewerPlanesReadsOnlyThoseGiven)
{
    constexpr int kFrames = 300;
    for (int channels : {3, 4, 5}) {
        Planes in = WideNoise(channels, kFrames, 300 + channels);
        float* pointers[8] = {};
        for (int c = 0; c < channels; c++) {
            pointers[c] = in[c].data();
        }
        Planes out = ConstantPlanes(2, kFrames, 9.0f);
        DownmixToStereo(Pointers(out).data(), pointers, channels, kFrames, 2.0f);
        for (int f = 0; f < kFrames; f++) {
            const float lfe = channels > 3 ? in[3][f] : 0.0f;
            const float surround = channels > 4 ? in[4][f] : 0.0f;
            float left = kCentre * in[2][f] + in[0][f];
            float right = kCentre * in[2][f] + in[1][f];
            if (channels > 3) {
                left = left + lfe;
                right = right + lfe;
            }
            if (channels > 4) {
                left = left + surround;
            }
            ASSERT_EQ(out[0][f], left * 0.5f) << channels << " channels, frame " << f;
            ASSERT_EQ(out[1][f], right * 0.5f) << channels << " channels, frame " << f;
        }
    }
}

TEST_F(ChannelLayoutTest, DownmixToOutputRoutesByChannelCounts)
{
    constexpr int kFrames = 40;
    const Planes in = WideNoise(8, kFrames, 5);
    const std::vector<float> untouched(kFrames, 9.0f);

    struct Case {
        int outChannels, inChannels;
        const char* route;   // "copy1", "copy2", "fold", "copyAll"
    };
    const Case cases[] = {
        {2, 1, "copy1"}, {8, 1, "copy1"}, {2, 2, "copy2"}, {8, 2, "copy2"}, {1, 2, "copy2"},
        {2, 3, "fold"},  {2, 6, "fold"},  {2, 8, "fold"},  {6, 8, "copyAll"}, {8, 6, "copyAll"},
    };
    for (const Case& tc : cases) {
        Planes source = in;
        Planes out = ConstantPlanes(tc.outChannels, kFrames, 9.0f);
        DownmixToOutput(Pointers(out).data(), tc.outChannels, Pointers(source).data(), tc.inChannels,
                        kFrames, 2.0f);
        const std::string route = tc.route;
        for (int c = 0; c < tc.outChannels; c++) {
            std::vector<float> expected;
            if (route == "copy1") {
                expected = c == 0 ? in[0] : untouched;
            } else if (route == "copy2") {
                expected = c < 2 ? in[c] : untouched;
            } else if (route == "copyAll") {
                expected = c < tc.inChannels ? in[c] : std::vector<float>(kFrames, 0.0f);
            } else {
                Planes reference = in;
                std::vector<float> folded[2] = {std::vector<float>(kFrames), std::vector<float>(kFrames)};
                float* outPointers[2] = {folded[0].data(), folded[1].data()};
                DownmixToStereo(outPointers, Pointers(reference).data(), tc.inChannels, kFrames, 2.0f);
                expected = folded[c];
            }
            EXPECT_TRUE(IdenticalBits(out[c], expected))
                << tc.outChannels << " out, " << tc.inChannels << " in, plane " << c;
        }
    }
}

TEST_F(ChannelLayoutTest, CopyChannelsCopiesAndSilences)
{
    constexpr int kFrames = 33;
    const Planes in = WideNoise(8, kFrames, 9);

    // Onto itself: nothing changes.
    Planes planes = in;
    std::vector<float*> p = Pointers(planes);
    CopyChannels(p.data(), 8, p.data(), 8, kFrames);
    EXPECT_EQ(planes, in);

    // Fewer inputs than outputs: the extra planes fall silent.
    Planes source = in;
    Planes out = ConstantPlanes(6, kFrames, 9.0f);
    CopyChannels(Pointers(out).data(), 6, Pointers(source).data(), 2, kFrames);
    for (int c = 0; c < 6; c++) {
        EXPECT_EQ(out[c], c < 2 ? in[c] : std::vector<float>(kFrames, 0.0f)) << "plane " << c;
    }

    // More inputs than outputs: only the outputs are written.
    out = ConstantPlanes(2, kFrames, 9.0f);
    CopyChannels(Pointers(out).data(), 2, Pointers(source).data(), 8, kFrames);
    EXPECT_EQ(out[0], in[0]);
    EXPECT_EQ(out[1], in[1]);
}

} // namespace
