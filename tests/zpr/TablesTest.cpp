//
// The impulse-response tables compiled into the driver: their shapes follow the selection, the
// near ear of every side speaker leads and is louder, the left and right speakers mirror each
// other, every filter's energy and every tail's decay are in bounds, and switching the effect on
// keeps the loudness of a plain stereo fold.
//
#include "common/ZPR/headphonefir.h"
#include "ZprTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace {

constexpr int kTaps = HEADPHONEFIR_HEAD_TAPS;
constexpr int kDirect = 512;

const float* Filter(const float* table, int speaker, int ear)
{
    return table + (speaker * 2 + ear) * kTaps;
}

double Energy(const float* taps, int count)
{
    double e = 0;
    for (int i = 0; i < count; i++) {
        e += double(taps[i]) * taps[i];
    }
    return e;
}

// First tap of the direct part that reaches a tenth of the pair's peak.
int Onset(const float* taps, float peak)
{
    for (int i = 0; i < kDirect; i++) {
        if (std::fabs(taps[i]) >= 0.1f * peak) {
            return i;
        }
    }
    return kDirect;
}

TEST(ZprTables, ShapesFollowTheSelection)
{
    const ZPR_IMPULSE_TABLES& t = g_ZprImpulseTables;
    for (int i = 0; i < ZPR_HEAD_TABLES; i++) {
        ASSERT_NE(t.Head[i], nullptr) << i;
        EXPECT_EQ(t.HeadFloats[i], ULONG(HEADPHONEFIR_HEAD_FILTERS * kTaps)) << i;
    }
    for (int room = 1; room <= ZPR_ROOMS; room++) {
        for (int group = 0; group < ZPR_CODE_GROUPS; group++) {
            const int i = ZprTailTableIndex(room, group);
            ASSERT_NE(t.Tail[i], nullptr) << i;
            EXPECT_EQ(t.TailFloats[i], ULONG(2 * ZprTailLength(room, group))) << "room " << room << " group " << group;
        }
    }
}

TEST(ZprTables, SideSpeakersReachTheNearEarFirstAndLouderAndThePairMirrors)
{
    for (int i = 0; i < ZPR_HEAD_TABLES; i++) {
        const float* table = g_ZprImpulseTables.Head[i];
        // Left, right, surround 4 (left), surround 5 (right) and their near ears.
        const int sides[4][2] = {{0, 0}, {1, 1}, {3, 0}, {4, 1}};
        for (const auto& side : sides) {
            const float* nearEar = Filter(table, side[0], side[1]);
            const float* farEar = Filter(table, side[0], 1 - side[1]);
            float peak = 0;
            for (int k = 0; k < kDirect; k++) {
                peak = std::max({peak, std::fabs(nearEar[k]), std::fabs(farEar[k])});
            }
            EXPECT_LT(Onset(nearEar, peak), Onset(farEar, peak)) << "table " << i << " speaker " << side[0];
            EXPECT_GT(Energy(nearEar, kDirect), 2 * Energy(farEar, kDirect)) << "table " << i << " speaker " << side[0];
        }
        for (int k = 0; k < kDirect; k++) {
            ASSERT_EQ(Filter(table, 0, 0)[k], Filter(table, 1, 1)[k]) << "table " << i << " tap " << k;
            ASSERT_EQ(Filter(table, 0, 1)[k], Filter(table, 1, 0)[k]) << "table " << i << " tap " << k;
        }
    }
}

TEST(ZprTables, FilterEnergiesAndTailDecaysAreInBounds)
{
    for (int i = 0; i < ZPR_HEAD_TABLES; i++) {
        for (int f = 0; f < HEADPHONEFIR_HEAD_FILTERS; f++) {
            const float* taps = g_ZprImpulseTables.Head[i] + f * kTaps;
            const double energy = Energy(taps, kTaps);
            EXPECT_GT(energy, 1e-4) << "table " << i << " filter " << f;
            EXPECT_LT(energy, 0.16) << "table " << i << " filter " << f;
            // The direct part fades out before the reflections start.
            EXPECT_LT(std::fabs(taps[kDirect - 1]), 1e-3) << "table " << i << " filter " << f;
        }
    }
    for (int room = 1; room <= ZPR_ROOMS; room++) {
        for (int group = 0; group < ZPR_CODE_GROUPS; group++) {
            const int length = ZprTailLength(room, group);
            for (int e = 0; e < 2; e++) {
                const float* tail = g_ZprImpulseTables.Tail[ZprTailTableIndex(room, group)] + e * length;
                // -60 dB over the whole length: the third quarter is 30 dB below the first.
                const double first = Energy(tail, length / 4);
                const double third = Energy(tail + length / 2, length / 4);
                EXPECT_NEAR(10 * std::log10(third / first), -30.0, 2.0) << "room " << room << " group " << group;
                EXPECT_GT(Energy(tail, length), 1e-5);
                EXPECT_LT(std::fabs(tail[length - 1]), 1e-6);
            }
            // The two ears are decorrelated.
            const float* left = g_ZprImpulseTables.Tail[ZprTailTableIndex(room, group)];
            const float* right = left + length;
            double cross = 0;
            for (int k = 0; k < length; k++) {
                cross += double(left[k]) * right[k];
            }
            EXPECT_LT(std::fabs(cross) / std::sqrt(Energy(left, length) * Energy(right, length)), 0.2);
        }
    }
}

// With uncorrelated noise at -30 dBFS on the five speakers, the engine's output after the ZPR
// node's make-up gain of 2 has the level of L + 0.707 C + LFE + surround, within 3 dB.
using ZprTablesLevel = ZprTest;

TEST_F(ZprTablesLevel, SwitchingTheEffectOnKeepsTheLoudness)
{
    constexpr int kN = HEADPHONEFIR_N;
    constexpr int kWarmBlocks = 18;
    constexpr int kBlocks = kWarmBlocks + 16;
    const float amplitude = std::sqrt(3.0f) * std::pow(10.0f, -30.0f / 20.0f);
    std::vector<std::vector<float>> in(6);
    for (int c = 0; c < 6; c++) {
        in[c] = c == 3 ? std::vector<float>(kBlocks * kN, 0.0f) : SeededNoise(kBlocks * kN, 40 + c, amplitude);
    }
    double fold[2] = {0, 0};
    for (int n = kWarmBlocks * kN; n < kBlocks * kN; n++) {
        const double l = in[0][n] + 0.707 * in[2][n] + in[3][n] + in[4][n];
        const double r = in[1][n] + 0.707 * in[2][n] + in[3][n] + in[5][n];
        fold[0] += l * l;
        fold[1] += r * r;
    }

    PoolPtr<CHeadphoneFir> fir(new (NonPagedPoolNx, ZPR_POOL_TAG) CHeadphoneFir(&g_ZprImpulseTables));
    ASSERT_EQ(fir->InitStatus(), STATUS_SUCCESS);
    std::vector<float> block[6], out[2] = {std::vector<float>(kN), std::vector<float>(kN)};
    for (int room = 0; room <= 2; room++) {
        for (LONG code : g_ZprAngleCodes) {
            fir->SetRoomAngle(room, code);
            fir->Reset();
            double level[2] = {0, 0};
            for (int b = 0; b < kBlocks; b++) {
                float* inPtr[6];
                for (int c = 0; c < 6; c++) {
                    block[c].assign(in[c].begin() + b * kN, in[c].begin() + (b + 1) * kN);
                    inPtr[c] = block[c].data();
                }
                float* outPtr[2] = {out[0].data(), out[1].data()};
                fir->Process(outPtr, 2, inPtr, 6, kN);
                if (b >= kWarmBlocks) {
                    for (int e = 0; e < 2; e++) {
                        for (float y : out[e]) {
                            level[e] += 4.0 * y * y;   // make-up gain 2
                        }
                    }
                }
            }
            for (int e = 0; e < 2; e++) {
                EXPECT_NEAR(10 * std::log10(level[e] / fold[e]), 0.0, 3.0)
                    << "room setting " << room << ", code " << code << ", ear " << e;
            }
        }
    }
}

} // namespace
