//
// The ZPR headphone effect on the driver's own tables: the stereo output against an offline
// model (converters' filters, direct convolution, converters back), the downmix without an
// engine and for formats outside the engine's limits, allocation failures of a format change,
// settings changes, a second stream after a format change, the angle codes, and what Process
// allocates.
//
#include "common/ZPR/ZprEffect.h"
#include "ZprModels.h"
#include "ZprTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

typedef std::vector<std::vector<float>> Planes;

class ZprEffectTest : public ZprTest
{
protected:
    static PoolPtr<CZprEffect> NewEffect()
    {
        return PoolPtr<CZprEffect>(new (NonPagedPoolNx, ZPR_EFFECT_POOL_TAG) CZprEffect());
    }

    // An enabled effect whose settings are loaded into the engine's filters, with an empty history.
    static PoolPtr<CZprEffect> MakeEffect(int room, int variant)
    {
        PoolPtr<CZprEffect> effect = NewEffect();
        EXPECT_NE(effect, nullptr);
        effect->SetEnable(1);
        effect->SetHeadphoneAngle(3);
        effect->SetHeadphoneRoom(room);
        effect->SetHeadphoneAngleVariant(variant);
        EXPECT_EQ(SetFormat(*effect, 44100, 2), 1);
        Planes silence(2, std::vector<float>(ZPR_DATA_LEN, 0.0f));
        Render(*effect, silence, ZPR_DATA_LEN);
        return effect;
    }

    static int SetFormat(CZprEffect& effect, int rate, int channels)
    {
        WAVEFORMATEX format = {};
        format.wFormatTag = WAVE_FORMAT_IEEE_FLOAT;
        format.nChannels = static_cast<WORD>(channels);
        format.nSamplesPerSec = static_cast<DWORD>(rate);
        format.wBitsPerSample = 32;
        format.nBlockAlign = static_cast<WORD>(4 * channels);
        format.nAvgBytesPerSec = format.nBlockAlign * format.nSamplesPerSec;
        return effect.SetFormat(&format);
    }

    // The planes through the effect in place, in calls of Call frames at DISPATCH_LEVEL.
    static void Render(CZprEffect& effect, Planes& planes, int call)
    {
        const size_t total = planes[0].size();
        for (size_t at = 0; at < total; at += call) {
            float* p[8];
            for (size_t c = 0; c < planes.size(); c++) {
                p[c] = planes[c].data() + at;
            }
            KIRQL oldIrql;
            KeRaiseIrql(DISPATCH_LEVEL, &oldIrql);
            effect.Process(p, static_cast<int>(std::min<size_t>(call, total - at)));
            KeLowerIrql(oldIrql);
        }
    }

    static Planes Noise(int channels, size_t frames, unsigned seed, float scale = 0.25f)
    {
        Planes p(channels);
        for (int c = 0; c < channels; c++) {
            p[c] = SeededNoise(frames, seed + c, scale);
        }
        return p;
    }
};

// Direction and factor of a stream rate, as the frame converts it.
struct Conversion {
    int direction;
    int factor;
    int blockLength;
};
Conversion ConversionOf(int rate)
{
    if (rate > 44100) {
        return {1, rate / 44100, (rate / 44100) * 512};
    }
    if (rate < 44100) {
        return {-1, 44100 / rate, 512 / (44100 / rate)};
    }
    return {0, 1, 512};
}

std::vector<double> Decimate(const std::vector<double>& x, int factor)
{
    std::vector<double> y(x.size() / factor);
    for (size_t m = 0; m < y.size(); m++) {
        y[m] = x[m * factor];
    }
    return y;
}

std::vector<double> Interpolate(const IirCoefficients& c, const std::vector<double>& x, int factor)
{
    std::vector<double> u(x.size() * factor, 0.0);
    for (size_t m = 0; m < x.size(); m++) {
        u[m * factor] = x[m];
    }
    std::vector<double> y = ForwardBackward(c, u);
    for (double& v : y) {
        v *= factor;
    }
    return y;
}

// The effect offline: the input offset, each channel to 44.1 kHz through the converter's filter,
// the direct convolution, the two ears back to the stream rate, one block late.
DoublePlanes OfflineEffect(int rate, int room, int code, const Planes& in, int channels)
{
    const Conversion conv = ConversionOf(rate);
    const IirCoefficients& filter = conv.factor == 1 ? kIirFactor1 : kIirFactor2;
    const size_t frames = in[0].size();
    DoublePlanes engineIn(channels);
    for (int c = 0; c < channels; c++) {
        std::vector<double> x(frames);
        for (size_t n = 0; n < frames; n++) {
            x[n] = in[c][n] + 1e-10f;
        }
        engineIn[c] = conv.direction > 0 ? Decimate(ForwardBackward(filter, x), conv.factor)
                                         : Interpolate(filter, x, conv.factor);
    }
    const size_t engineFrames = engineIn[0].size();
    const DoublePlanes engineOut = HeadphoneModel(g_ZprImpulseTables, room, code, engineIn, channels, engineFrames);
    DoublePlanes out(2, std::vector<double>(frames, 0.0));
    for (int e = 0; e < 2; e++) {
        const std::vector<double> back = conv.direction > 0 ? Interpolate(filter, engineOut[e], conv.factor)
                                                            : Decimate(ForwardBackward(filter, engineOut[e]), conv.factor);
        for (size_t n = conv.blockLength; n < frames; n++) {
            out[e][n] = back[n - conv.blockLength];
        }
    }
    return out;
}

// Within 1e-6 of the model's level (float against double, block-wise filters against filters
// over the whole signal). Eight engine blocks cover the head responses and the first partitions of the room tail, which
// starts 1024 + 255 samples after the direct sound.
TEST_F(ZprEffectTest, StereoOutputEqualsTheOfflineModel)
{
    const int blocks = 8;
    for (int rate : {22050, 48000, 96000}) {
        for (int channels : {6, 8}) {
            SCOPED_TRACE(::testing::Message() << rate << " Hz, " << channels << " channels");
            PoolPtr<CZprEffect> effect = MakeEffect(2, 0);
            ASSERT_EQ(SetFormat(*effect, rate, channels), 1);
            const size_t frames = blocks * ConversionOf(rate).blockLength;
            const Planes input = Noise(channels, frames, 100 + channels);
            Planes planes = input;
            Render(*effect, planes, 480);
            const DoublePlanes expected = OfflineEffect(rate, 2, 39, input, channels);
            for (int e = 0; e < 2; e++) {
                double err = 0, energy = 0, peak = 0, worst = 0;
                for (size_t n = 0; n < frames; n++) {
                    const double d = planes[e][n] - expected[e][n];
                    err += d * d;
                    energy += expected[e][n] * expected[e][n];
                    peak = std::max(peak, std::fabs(expected[e][n]));
                    worst = std::max(worst, std::fabs(d));
                }
                EXPECT_GT(energy, 0.0);
                // Float arithmetic and block-wise filters against double and whole-signal ones.
                EXPECT_LT(std::sqrt(err / energy), 1e-6) << "ear " << e;
                EXPECT_LT(worst, 2e-6 * peak) << "ear " << e;
            }
        }
    }
}

// Planes 0 and 1 become (L + 0.707 C + LFE + S4) / 2 + S6 / 2 and the right counterpart, with
// missing channels silent, at once and for every call; the other planes keep their samples.
TEST_F(ZprEffectTest, DownmixesWithoutAnEngineAndOutsideTheEnginesLimits)
{
    enum Setup { NoEngine, NoTransform, Disabled, Outside };
    const struct {
        const char* what;
        Setup setup;
        int rate;
        int channels;
    } cases[] = {
        // Without an engine the stream's channel count still bounds the planes read.
        {"no engine", NoEngine, 48000, 6},
        {"no transform", NoTransform, 48000, 8},
        {"disabled", Disabled, 48000, 8},
        {"132300 Hz", Outside, 132300, 8},
        {"192000 Hz", Outside, 192000, 6},
        {"14700 Hz", Outside, 14700, 8},
        {"8000 Hz", Outside, 8000, 6},
        {"four channels", Outside, 48000, 4},
        {"three channels", Outside, 44100, 3},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        if (tc.setup == NoEngine) {
            host::pool::FailNthOfTag(host::pool::Tag("ZPRP"), 1);
        } else if (tc.setup == NoTransform) {
            host::pool::FailAllOfTag(host::pool::Tag("IPP "));
        }
        PoolPtr<CZprEffect> effect = NewEffect();
        host::pool::ClearFailures();
        ASSERT_NE(effect, nullptr);
        EXPECT_EQ(effect->GetEngine() == nullptr, tc.setup == NoEngine);
        effect->SetEnable(tc.setup == Disabled ? 0 : 1);
        effect->SetHeadphoneRoom(0);
        EXPECT_EQ(SetFormat(*effect, tc.rate, tc.channels), tc.setup == Disabled ? 1 : -1);

        const Planes input = Noise(tc.channels, 1500, 200, 0.5f);
        Planes planes = input;
        Render(*effect, planes, 500);
        auto at = [&](int c, size_t n) { return c < tc.channels ? input[c][n] : 0.0f; };
        for (size_t n = 0; n < 1500; n++) {
            for (int side = 0; side < 2; side++) {
                const float expected =
                    (at(side, n) + 0.707f * at(2, n) + at(3, n) + at(4 + side, n)) / 2 + at(6 + side, n) / 2;
                ASSERT_NEAR(planes[side][n], expected, 1e-6) << "plane " << side << " frame " << n;
            }
        }
        for (int c = 2; c < tc.channels; c++) {
            EXPECT_EQ(planes[c], input[c]) << "plane " << c;
        }
    }
}

// Every allocation of a format change fails once in turn: the effect downmixes, keeps only the
// engine object and its transform, and the next format change brings the engine back.
TEST_F(ZprEffectTest, AllocationFailuresOfAFormatChangeDownmixUntilTheNextOne)
{
    PoolPtr<CZprEffect> effect = MakeEffect(1, 0);
    const Planes input = Noise(6, 256, 300, 0.5f);
    int failures = 0;
    for (uint64_t k = 1; k < 1000; k++) {
        host::pool::FailNth(k);
        const int result = SetFormat(*effect, 22050, 6);
        const bool injected = host::pool::InjectedFailureCount() != 0;
        host::pool::ClearFailures();
        if (!injected) {
            EXPECT_EQ(result, 1);
            break;
        }
        failures++;
        ASSERT_EQ(result, -1) << "allocation " << k;
        EXPECT_EQ(LiveBlocksOf("ZPRP"), 1u) << "allocation " << k;
        EXPECT_EQ(LiveBlocksOf("IPP "), 1u) << "allocation " << k;
        Planes planes = input;
        Render(*effect, planes, 256);
        ASSERT_NEAR(planes[0][10], (input[0][10] + 0.707f * input[2][10] + input[3][10] + input[4][10]) / 2, 1e-6)
            << "allocation " << k;

        ASSERT_EQ(SetFormat(*effect, 22050, 6), 1) << "allocation " << k;
        planes = input;
        Render(*effect, planes, 256);
        // The engine's first block is silence.
        EXPECT_EQ(planes[0], std::vector<float>(256, 0.0f)) << "allocation " << k;
    }
    // Eight converters of five filter objects, two filter states and buffers, and the frame's
    // buffers: well over a hundred allocations.
    EXPECT_GT(failures, 100);
    effect.reset();
    EXPECT_EQ(LiveBlocksOf("ZPRP"), 0u);
    EXPECT_EQ(LiveBlocksOf("IPP "), 0u);
    EXPECT_EQ(LiveBlocksOf("VEXO"), 0u);
}

// A room or variant change reaches the engine at once; the next engine block crossfades from the
// old filters to the new ones, and from then on the effect sounds as one that always had the new
// settings. At 44.1 kHz engine sample n leaves the effect at n + 512.
TEST_F(ZprEffectTest, SettingChangesAreHeardCrossfadedFromTheNextBlock)
{
    const struct {
        const char* what;
        int newRoom, newVariant;
        LONG internalRoom, code;
    } cases[] = {{"variant", 1, 1, 2, 40}, {"room", 0, 0, 3, 39}};
    const int blocks = 8, changeBlock = 3;
    const Planes input = Noise(6, blocks * 512, 400);
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        PoolPtr<CZprEffect> before = MakeEffect(1, 0);
        PoolPtr<CZprEffect> after = MakeEffect(tc.newRoom, tc.newVariant);
        PoolPtr<CZprEffect> changing = MakeEffect(1, 0);
        for (CZprEffect* e : {before.get(), after.get(), changing.get()}) {
            ASSERT_EQ(SetFormat(*e, 44100, 6), 1);
        }
        Planes a = input, b = input, c = input;
        Render(*before, a, 512);
        Render(*after, b, 512);
        for (int block = 0; block < blocks; block++) {
            if (block == changeBlock) {
                changing->SetHeadphoneRoom(tc.newRoom);
                changing->SetHeadphoneAngleVariant(tc.newVariant);
                EXPECT_EQ(changing->GetEngine()->GetFir().GetRoom(), tc.internalRoom);
                EXPECT_EQ(changing->GetEngine()->GetFir().GetAngle(), tc.code);
            }
            Planes slice(6);
            for (int ch = 0; ch < 6; ch++) {
                slice[ch].assign(c[ch].begin() + block * 512, c[ch].begin() + (block + 1) * 512);
            }
            Render(*changing, slice, 512);
            for (int ch = 0; ch < 2; ch++) {
                std::copy(slice[ch].begin(), slice[ch].end(), c[ch].begin() + block * 512);
            }
        }
        for (int e = 0; e < 2; e++) {
            for (int n = 512 + HEADPHONEFIR_CTC_DELAY; n < blocks * 512; n++) {
                const int block = (n - 512 - HEADPHONEFIR_CTC_DELAY) / 512;
                const int i = (n - 512 - HEADPHONEFIR_CTC_DELAY) % 512;
                float expected = block < changeBlock ? a[e][n] : b[e][n];
                if (block == changeBlock) {
                    expected = (float(i) / 512) * b[e][n] + (float(512 - i) / 512) * a[e][n];
                }
                ASSERT_EQ(c[e][n], expected) << "ear " << e << ", block " << block << ", sample " << i;
            }
        }
        EXPECT_NE(a[0], b[0]);
    }
}

// After a format change the next stream starts with one silent block and then sounds exactly as
// on an effect that never played anything.
TEST_F(ZprEffectTest, SecondStreamStartsSilentAndCarriesNothingOfTheFirst)
{
    PoolPtr<CZprEffect> effect = MakeEffect(0, 0);
    ASSERT_EQ(SetFormat(*effect, 48000, 6), 1);
    Planes first = Noise(6, 6 * 512, 500, 0.5f);
    Render(*effect, first, 480);

    const Planes second = Noise(8, 4 * 1024, 600);
    ASSERT_EQ(SetFormat(*effect, 96000, 8), 1);
    Planes heard = second;
    Render(*effect, heard, 480);

    PoolPtr<CZprEffect> fresh = MakeEffect(0, 0);
    ASSERT_EQ(SetFormat(*fresh, 96000, 8), 1);
    Planes expected = second;
    Render(*fresh, expected, 480);

    for (int e = 0; e < 2; e++) {
        for (int n = 0; n < 1024; n++) {
            ASSERT_EQ(heard[e][n], 0.0f) << "ear " << e << " frame " << n;
        }
        EXPECT_EQ(heard[e], expected[e]) << "ear " << e;
    }
}

TEST_F(ZprEffectTest, AngleCodesAndDefaults)
{
    PoolPtr<CZprEffect> effect = NewEffect();
    ASSERT_NE(effect, nullptr);
    EXPECT_EQ(effect->GetHeadphoneRoom(), 1);
    EXPECT_EQ(effect->GetHeadphoneAngleVariant(), 0);
    EXPECT_EQ(effect->GetAngleCode(), 39);
    // The engine renders what the settings say from the start: room setting 1, code 39.
    EXPECT_EQ(effect->GetEngine()->GetFir().GetRoom(), 2);
    EXPECT_EQ(effect->GetEngine()->GetFir().GetAngle(), 39);

    const struct {
        int index, variant, code;
        LONG engineCode;
    } cases[] = {{0, 0, 24, 24},   {25, 1, 25, 25}, {1, 0, 29, 29},  {30, 1, 30, 30},  {2, 1, 35, 35},
                 {35, 0, 34, 34},  {3, 0, 39, 39},  {40, 1, 40, 40}, {31, 0, 31, 31},  {31, 1, 31, 31},
                 {4, 0, -1, 24},   {-1, 1, -1, 24}, {39, 0, -1, 24}, {3, 7, 40, 40}};
    for (const auto& tc : cases) {
        effect->SetHeadphoneAngleVariant(tc.variant);
        effect->SetHeadphoneAngle(tc.index);
        EXPECT_EQ(effect->GetAngleCode(), tc.code) << tc.index << "/" << tc.variant;
        EXPECT_EQ(effect->GetEngine()->GetFir().GetAngle(), tc.engineCode) << tc.index << "/" << tc.variant;
        EXPECT_EQ(effect->GetHeadphoneAngleVariant(), tc.variant);
    }
}

// Process allocates only the two crossfade blocks of a block that loads a change.
TEST_F(ZprEffectTest, ProcessAllocatesOnlyTheCrossfadePairOfAChange)
{
    PoolPtr<CZprEffect> effect = MakeEffect(1, 0);
    ASSERT_EQ(SetFormat(*effect, 48000, 8), 1);
    Planes planes = Noise(8, 4 * 512, 700);
    const uint64_t attempts = host::pool::AttemptCount();
    Render(*effect, planes, 240);
    EXPECT_EQ(host::pool::AttemptCount(), attempts);

    const uint64_t crossfades = host::pool::StatsOf(host::pool::Tag("HFIR")).totalBlocks;
    effect->SetHeadphoneAngleVariant(1);
    const uint64_t afterSetting = host::pool::AttemptCount();
    planes = Noise(8, 4 * 512, 800);
    Render(*effect, planes, 240);
    EXPECT_EQ(host::pool::AttemptCount(), afterSetting + 2);
    EXPECT_EQ(host::pool::StatsOf(host::pool::Tag("HFIR")).totalBlocks, crossfades + 2);
    EXPECT_EQ(LiveBlocksOf("HFIR"), 0u);
}

} // namespace
