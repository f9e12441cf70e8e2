//
// CPeakLimiter against the reference model, bit-exactly, and the behaviours that matter to its
// owners: the delay, the ceiling, the attack before a peak, hold and release, linking, make-up
// gain, Reset, and unusual channel counts.
//
#include "dsp/PeakLimiter.h"
#include "dsp/PeakLimiterModel.h"
#include "dsp/WideState.h"
#include "support/KernelTest.h"

#include <host/Pool.h>
#include <host/Processor.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <vector>

namespace {

typedef std::vector<std::vector<float>> Planes;

constexpr ULONG kLimiterTag = POOL_TAG('T', 'L', 'i', 'm');
constexpr size_t kBlock = 128;
constexpr size_t kDelay = 256;

Planes Constant(int channels, size_t frames, float value)
{
    return Planes(channels, std::vector<float>(frames, value));
}

// Noise with a slowly changing loudness, so that the gain attacks, holds and releases.
Planes Noise(int channels, size_t frames, float scale, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    Planes p(channels, std::vector<float>(frames));
    for (size_t f = 0; f < frames; f++) {
        const float envelope = ((f / 3000) % 3 == 0) ? 0.1f : 1.0f;
        for (int c = 0; c < channels; c++) {
            p[c][f] = dist(rng) * scale * envelope;
        }
    }
    return p;
}

WAVEFORMATEXTENSIBLE Format(int channels)
{
    WAVEFORMATEXTENSIBLE format;
    memset(&format, 0, sizeof(format));
    format.Format.wFormatTag = 0xFFFE;
    format.Format.nChannels = static_cast<WORD>(channels);
    format.Format.nSamplesPerSec = 48000;
    format.Format.wBitsPerSample = 32;
    format.Format.nBlockAlign = static_cast<WORD>(4 * channels);
    format.Format.nAvgBytesPerSec = 48000u * 4 * channels;
    format.Format.cbSize = 22;
    return format;
}

bool BitIdentical(const Planes& a, const Planes& b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t c = 0; c < a.size(); c++) {
        if (a[c].size() != b[c].size() ||
            memcmp(a[c].data(), b[c].data(), a[c].size() * sizeof(float)) != 0) {
            return false;
        }
    }
    return true;
}

class PeakLimiterTest : public KernelTest
{
protected:
    // A limiter set up the way its owners do it.
    std::unique_ptr<CPeakLimiter> MakeLimiter(int channels, float gain = 1.0f, float threshold = 1.0f)
    {
        std::unique_ptr<CPeakLimiter> limiter(new (NonPagedPoolNx, kLimiterTag) CPeakLimiter());
        EXPECT_EQ(limiter->AllocateBuffers(), 1);
        limiter->SetDeferredUpdate(0);
        limiter->SetGain(gain);
        limiter->SetThreshold(threshold);
        if (channels > 0) {
            WAVEFORMATEXTENSIBLE format = Format(channels);
            limiter->SetFormat(&format);
        }
        return limiter;
    }

    static PeakLimiterModel MakeModel(int channels, float gain = 1.0f, float threshold = 1.0f,
                                      bool holdIncludesOldestSlot = false)
    {
        PeakLimiterModel model(channels, holdIncludesOldestSlot);
        model.SetGain(gain);
        model.SetThreshold(threshold);
        return model;
    }

    // Runs all frames through the limiter in place, in chunks cycling through the pattern, at
    // DISPATCH_LEVEL as its owners do.
    static void Run(CPeakLimiter& limiter, Planes& planes, const std::vector<ULONG>& pattern)
    {
        KIRQL oldIrql;
        KeRaiseIrql(DISPATCH_LEVEL, &oldIrql);
        const size_t frames = planes.empty() ? 0 : planes[0].size();
        size_t offset = 0;
        for (size_t k = 0; offset < frames; k++) {
            const ULONG n = static_cast<ULONG>(std::min<size_t>(pattern[k % pattern.size()], frames - offset));
            float* ptrs[16];
            for (size_t c = 0; c < planes.size(); c++) {
                ptrs[c] = planes[c].data() + offset;
            }
            limiter.Process(ptrs, n);
            offset += n;
        }
        KeLowerIrql(oldIrql);
    }

    // The gain applied to each output frame of a single-channel constant input.
    static std::vector<float> GainOf(const std::vector<float>& out, float input)
    {
        std::vector<float> gain(out.size());
        for (size_t f = 0; f < out.size(); f++) {
            gain[f] = out[f] / input;
        }
        return gain;
    }
};

//
// The per-channel pass the limiter takes: the widest the system offers, or a narrower one with
// the wider features hidden. Every test below runs on each the machine has.
//
struct LimiterPath {
    const char *name;
    ULONG feature;            // what the path needs; 0 for the baseline
    uint64_t hidden;          // the wider features hidden so that this path is the widest
};

const LimiterPath kPaths[] = {
    {"Baseline", 0, (1ull << PF_AVX2_INSTRUCTIONS_AVAILABLE) | (1ull << PF_AVX512F_INSTRUCTIONS_AVAILABLE)},
    {"Avx2", PF_AVX2_INSTRUCTIONS_AVAILABLE, 1ull << PF_AVX512F_INSTRUCTIONS_AVAILABLE},
    {"Avx512", PF_AVX512F_INSTRUCTIONS_AVAILABLE, 0},
};

void PrintTo(const LimiterPath& path, std::ostream* os)
{
    *os << path.name;
}

class PeakLimiterPathTest : public PeakLimiterTest, public ::testing::WithParamInterface<LimiterPath>
{
protected:
    void SetUp() override
    {
        PeakLimiterTest::SetUp();
        host::processor::HideFeatures(GetParam().hidden);
        if (GetParam().feature != 0 && !ExIsProcessorFeaturePresent(GetParam().feature)) {
            GTEST_SKIP() << "this processor has no " << GetParam().name;
        }
        m_SavesBefore = host::processor::ExtendedStateSaves();
    }

    // Whether the wide path ran (it saves the extended state around each call that takes it).
    bool WidePathRan() const { return host::processor::ExtendedStateSaves() > m_SavesBefore; }

private:
    uint64_t m_SavesBefore = 0;
};

INSTANTIATE_TEST_SUITE_P(Paths, PeakLimiterPathTest, ::testing::ValuesIn(kPaths),
                         [](const ::testing::TestParamInfo<LimiterPath>& info) { return std::string(info.param.name); });

TEST_P(PeakLimiterPathTest, MatchesTheModelBitExactlyUnderAnyChunking)
{
    struct Setting {
        float gain;
        float threshold;
    };
    const Setting settings[] = {{1.0f, 1.0f}, {2.8183f, 1.0f}, {2.0f, 0.5f}};
    const std::vector<ULONG> chunkings[] = {
        {1}, {37}, {512}, {100, 37, 500, 1, 200}, {127, 129, 240}, {128, 3, 511}, {5, 16, 17, 33},
    };
    const int channelCounts[] = {1, 2, 3, 4, 5, 6, 7, 8};
    constexpr size_t kFrames = 230 * kBlock + 77;   // past one turn of the peak history
    for (int channels : channelCounts) {
        const Planes in = Noise(channels, kFrames, 4.0f, 11 + channels);
        for (size_t k = 0; k < sizeof(chunkings) / sizeof(chunkings[0]); k++) {
            const Setting& setting = settings[(channels + k) % 3];
            Planes out = in, expected = in;
            std::unique_ptr<CPeakLimiter> limiter = MakeLimiter(channels, setting.gain, setting.threshold);
            Run(*limiter, out, chunkings[k]);
            PeakLimiterModel model = MakeModel(channels, setting.gain, setting.threshold);
            model.Process(expected, kFrames);
            EXPECT_TRUE(BitIdentical(out, expected))
                << channels << " channels, chunking " << k << ", gain " << setting.gain;
        }
    }
    EXPECT_EQ(WidePathRan(), GetParam().feature != 0);
}

//
// Inside the caller's save (the processing chain's) the limiter takes none of its own, runs the
// widest pass that save covers whatever the size of a call, and gives the model's bits.
//
TEST_P(PeakLimiterPathTest, InsideTheCallersSaveItSavesNothingItselfAndMatchesTheModel)
{
    const std::vector<ULONG> chunkings[] = {{1}, {37}, {512}, {5, 16, 17, 33}, {100, 37, 500, 1, 200}};
    constexpr size_t kFrames = 30 * kBlock + 77;
    for (int channels : {2, 8}) {
        const Planes in = Noise(channels, kFrames, 4.0f, 21 + channels);
        for (const std::vector<ULONG>& chunking : chunkings) {
            Planes out = in, expected = in;
            std::unique_ptr<CPeakLimiter> limiter = MakeLimiter(channels, 2.0f, 1.0f);
            KIRQL oldIrql;
            KeRaiseIrql(DISPATCH_LEVEL, &oldIrql);
            uint64_t saves = host::processor::ExtendedStateSaves();
            {
                CDspWideState wideState;
                size_t offset = 0;
                for (size_t k = 0; offset < kFrames; k++) {
                    const ULONG n = static_cast<ULONG>(std::min<size_t>(chunking[k % chunking.size()], kFrames - offset));
                    float* ptrs[8];
                    for (int c = 0; c < channels; c++) {
                        ptrs[c] = out[c].data() + offset;
                    }
                    limiter->ProcessSaved(ptrs, n, wideState.Saved());
                    offset += n;
                }
            }
            saves = host::processor::ExtendedStateSaves() - saves;
            KeLowerIrql(oldIrql);
            // The caller's own save alone.
            EXPECT_EQ(saves, RtlGetEnabledExtendedFeatures(XSTATE_MASK_AVX) != 0 ? 1u : 0u) << channels << " channels";
            PeakLimiterModel model = MakeModel(channels, 2.0f, 1.0f);
            model.Process(expected, kFrames);
            EXPECT_TRUE(BitIdentical(out, expected)) << channels << " channels";
        }
    }
}

//
// Samples that are not plain numbers: a NaN is passed over by the block peak unless it is the
// block's first sample, infinities and denormals are peaks like any other, and whatever the gain
// makes of them comes out as the model has it.
//
TEST_P(PeakLimiterPathTest, NaNInfinityAndDenormalSamplesMatchTheModel)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const float denormal = std::numeric_limits<float>::denorm_min();
    struct Odd {
        size_t frame;
        int channel;
        float value;
    };
    // Loud from frame 3000 to 9000, then quiet: the gain is being released from block 90 on.
    const Odd odd[] = {
        {100 * kBlock, 0, nan},         // first sample of a block
        {100 * kBlock + 5, 1, nan},     // inside a block
        {104 * kBlock + 77, 2, -nan},
        {105 * kBlock, 1, -0.0f},
        {40 * kBlock + 3, 0, inf},
        {110 * kBlock + 100, 2, -inf},
        {150 * kBlock, 0, denormal},
        {150 * kBlock + 1, 1, -denormal},
    };
    Planes in = Noise(3, 160 * kBlock, 4.0f, 31);
    for (size_t f = 140 * kBlock; f < 155 * kBlock; f++) {
        for (std::vector<float>& plane : in) {
            plane[f] *= 1e-40f;     // a stretch of denormals
        }
    }
    for (const Odd& o : odd) {
        in[o.channel][o.frame] = o.value;
    }
    // 1024 frames of three channels are enough samples for the wide passes.
    const std::vector<ULONG> chunkings[] = {{1}, {37}, {512}, {100, 37, 500, 1, 200}, {1024}, {1000, 1100}};
    for (const std::vector<ULONG>& chunks : chunkings) {
        Planes out = in, expected = in;
        std::unique_ptr<CPeakLimiter> limiter = MakeLimiter(3, 2.0f, 1.0f);
        Run(*limiter, out, chunks);
        PeakLimiterModel model = MakeModel(3, 2.0f, 1.0f);
        model.Process(expected, expected[0].size());
        EXPECT_TRUE(BitIdentical(out, expected)) << "first chunk " << chunks[0];
    }
}

//
// A new format with more channels keeps each channel's gain: the channels that were running
// start lower than the new ones, so for a while each channel has a ramp of its own, until they
// meet at the linked target.
//
TEST_P(PeakLimiterPathTest, MoreChannelsAfterAFormatChangeRampFromTheirOwnGains)
{
    for (ULONG chunk : {1u, 37u, 512u}) {
        std::unique_ptr<CPeakLimiter> limiter = MakeLimiter(2);
        PeakLimiterModel model = MakeModel(2);
        Planes loud = Noise(2, 30 * kBlock + 50, 4.0f, 41), expected = loud;
        Run(*limiter, loud, {chunk});
        model.Process(expected, expected[0].size());
        ASSERT_TRUE(BitIdentical(loud, expected));
        ASSERT_LT(model.CurrentGain(0), 0.5f);

        const WAVEFORMATEXTENSIBLE format = Format(8);
        limiter->SetFormat(&format);
        model.SetChannels(8);
        ASSERT_NE(model.CurrentGain(0), model.CurrentGain(7));
        Planes next = Noise(8, 60 * kBlock, 1.5f, 42);
        expected = next;
        Run(*limiter, next, {chunk});
        model.Process(expected, expected[0].size());
        EXPECT_TRUE(BitIdentical(next, expected)) << "chunk " << chunk;
    }
}

TEST_F(PeakLimiterTest, DelaysEverySampleByExactly256Frames)
{
    const std::vector<ULONG> chunkings[] = {{100, 37, 500, 1, 200}, {1}, {128}, {512}, {255, 2}};
    const size_t impulses[] = {0, 127, 128, 1000, 3 * kBlock - 1};
    for (const std::vector<ULONG>& chunks : chunkings) {
        for (size_t at : impulses) {
            Planes signal = Constant(2, 4096, 0.0f);
            signal[0][at] = 0.5f;
            signal[1][at] = -0.25f;
            std::unique_ptr<CPeakLimiter> limiter = MakeLimiter(2);
            Run(*limiter, signal, chunks);
            for (size_t f = 0; f < signal[0].size(); f++) {
                ASSERT_EQ(signal[0][f], f == at + kDelay ? 0.5f : 0.0f) << "frame " << f;
                ASSERT_EQ(signal[1][f], f == at + kDelay ? -0.25f : 0.0f) << "frame " << f;
            }
        }
    }
}

TEST_F(PeakLimiterTest, NoSampleExceedsTheThresholdAfterWarmUp)
{
    struct Case {
        float gain;
        float threshold;
    };
    const Case cases[] = {{1.0f, 1.0f}, {2.0f, 1.0f}, {2.8183f, 1.0f}, {1.0f, 0.5f}};
    std::mt19937 chunkRng(5);
    std::uniform_int_distribution<ULONG> chunkSize(1, 512);
    for (const Case& tc : cases) {
        Planes signal = Noise(8, 100 * kBlock, 4.0f, 3);
        std::vector<ULONG> chunks(64);
        for (ULONG& n : chunks) {
            n = chunkSize(chunkRng);
        }
        std::unique_ptr<CPeakLimiter> limiter = MakeLimiter(8, tc.gain, tc.threshold);
        Run(*limiter, signal, chunks);
        const float ceiling = tc.threshold * (1.0f + std::ldexp(1.0f, -22));
        for (size_t c = 0; c < signal.size(); c++) {
            for (size_t f = kDelay; f < signal[c].size(); f++) {
                ASSERT_LE(std::fabs(signal[c][f]), ceiling) << "channel " << c << " frame " << f;
            }
        }
    }
}

//
// One sample at twice full scale in a steady 0.5 signal: the block before it falls linearly to
// half gain in 128 equal steps, its own block and the 18 after it stay at half gain, then the
// gain rises, closing 1/80 of the remaining gap per block.
//
TEST_F(PeakLimiterTest, LoudSampleIsAnticipatedHeldAndReleased)
{
    constexpr size_t kLoudBlock = 10;
    constexpr size_t kLoudFrame = kLoudBlock * kBlock + 57;
    Planes signal = Constant(1, 60 * kBlock, 0.5f);
    signal[0][kLoudFrame] = 2.0f;
    Planes expected = signal;
    std::unique_ptr<CPeakLimiter> limiter = MakeLimiter(1);
    Run(*limiter, signal, {100, 37, 500, 1, 200});
    PeakLimiterModel model = MakeModel(1);
    model.Process(expected, expected[0].size());
    ASSERT_TRUE(BitIdentical(signal, expected));

    const std::vector<float>& out = signal[0];
    auto blockStart = [](size_t block) { return block * kBlock + kDelay; };
    for (size_t f = kDelay; f < blockStart(kLoudBlock - 1); f++) {
        ASSERT_EQ(out[f], 0.5f) << "frame " << f;
    }
    for (size_t i = 0; i < kBlock; i++) {
        ASSERT_EQ(out[blockStart(kLoudBlock - 1) + i], 0.5f * (1.0f - i / 256.0f)) << "step " << i;
    }
    for (size_t f = blockStart(kLoudBlock); f < blockStart(kLoudBlock + 19) + 1; f++) {
        ASSERT_EQ(out[f], f == kLoudFrame + kDelay ? 1.0f : 0.25f) << "frame " << f;
    }
    ASSERT_GT(out[blockStart(kLoudBlock + 19) + 1], 0.25f);

    // Release: the gap to unity at the start of each block shrinks by 79/80 per block.
    const std::vector<float> gain = GainOf(out, 0.5f);
    for (size_t block = kLoudBlock + 20; block < 55; block++) {
        const double before = 1.0 - gain[blockStart(block - 1)];
        const double after = 1.0 - gain[blockStart(block)];
        EXPECT_NEAR(after / before, 79.0 / 80.0, 1e-4) << "block " << block;
    }
}

TEST_F(PeakLimiterTest, APeakOnOneChannelLowersAllChannels)
{
    Planes signal = Constant(8, 40 * kBlock, 0.25f);
    signal[5][12 * kBlock + 3] = 1.5f;
    Planes expected = signal;
    std::unique_ptr<CPeakLimiter> limiter = MakeLimiter(8);
    Run(*limiter, signal, {240});
    PeakLimiterModel model = MakeModel(8);
    model.Process(expected, expected[0].size());
    ASSERT_TRUE(BitIdentical(signal, expected));

    bool lowered = false;
    for (size_t f = 0; f < signal[0].size(); f++) {
        for (size_t c = 1; c < signal.size(); c++) {
            if (c == 5 && f == 12 * kBlock + 3 + kDelay) {
                continue;
            }
            ASSERT_EQ(signal[c][f], signal[0][f]) << "channel " << c << " frame " << f;
        }
        lowered = lowered || (f >= kDelay && signal[0][f] < 0.25f);
    }
    EXPECT_TRUE(lowered);
}

TEST_F(PeakLimiterTest, MakeUpGainAppliesExactlyBelowTheCeiling)
{
    const Planes in = Noise(2, 50 * kBlock, 0.5f, 9);
    Planes out = in;
    std::unique_ptr<CPeakLimiter> limiter = MakeLimiter(2, 2.0f, 1.0f);
    Run(*limiter, out, {100, 37, 500, 1, 200});
    for (size_t c = 0; c < out.size(); c++) {
        for (size_t f = 0; f < out[c].size(); f++) {
            ASSERT_EQ(out[c][f], f < kDelay ? 0.0f : 2.0f * in[c][f - kDelay]) << "frame " << f;
        }
    }
}

//
// 200 blocks after a loud block the peak history wraps round to that block's slot; it must not
// count again.
//
TEST_F(PeakLimiterTest, AnOldPeakDoesNotReturnWhenTheHistoryWraps)
{
    constexpr size_t kLoudBlock = 5;
    Planes signal = Constant(1, 260 * kBlock, 0.5f);
    signal[0][kLoudBlock * kBlock + 9] = 2.0f;
    Planes literal = signal, expected = signal;
    std::unique_ptr<CPeakLimiter> limiter = MakeLimiter(1);
    Run(*limiter, signal, {512});
    PeakLimiterModel model = MakeModel(1);
    model.Process(expected, expected[0].size());
    ASSERT_TRUE(BitIdentical(signal, expected));

    // After the hold the gain only rises.
    const std::vector<float> gain = GainOf(signal[0], 0.5f);
    for (size_t f = (kLoudBlock + 20) * kBlock + kDelay; f < gain.size(); f++) {
        ASSERT_GE(gain[f], gain[f - 1]) << "frame " << f;
    }

    // Reading the wrapped slot would have ducked the audio again around block 205.
    PeakLimiterModel oldestSlot = MakeModel(1, 1.0f, 1.0f, true);
    oldestSlot.Process(literal, literal[0].size());
    const size_t wrapped = (kLoudBlock + 200) * kBlock + kDelay;
    EXPECT_LT(literal[0][wrapped], signal[0][wrapped] - 0.1f);
}

TEST_F(PeakLimiterTest, ResetEmptiesTheDelayLineAndHistoryAndKeepsTheGain)
{
    std::unique_ptr<CPeakLimiter> limiter = MakeLimiter(2);
    PeakLimiterModel model = MakeModel(2);
    auto both = [&](Planes& signal, bool reset) {
        Planes expected = signal;
        if (reset) {
            limiter->Reset();
            model.Reset();
        }
        Run(*limiter, signal, {100, 37});
        model.Process(expected, expected[0].size());
        return BitIdentical(signal, expected);
    };

    // The gain that a loud passage left is where the next rise starts from: the same signal
    // through a fresh limiter (gain 1.0) comes out differently.
    Planes loud = Noise(2, 30 * kBlock + 50, 4.0f, 21);
    ASSERT_TRUE(both(loud, false));
    ASSERT_LT(model.CurrentGain(0), 0.5f);
    const Planes next = Noise(2, 10 * kBlock, 30.0f, 1);
    Planes afterReset = next;
    ASSERT_TRUE(both(afterReset, true));
    Planes fresh = next;
    PeakLimiterModel freshModel = MakeModel(2);
    freshModel.Process(fresh, fresh[0].size());
    EXPECT_FALSE(BitIdentical(afterReset, fresh));

    // Silence for the delay, then a quiet signal at unity: the loud past is forgotten and the
    // fast rise completed within the first block.
    loud = Noise(2, 30 * kBlock + 50, 4.0f, 22);
    ASSERT_TRUE(both(loud, false));
    Planes quiet = Constant(2, 30 * kBlock, 0.5f);
    ASSERT_TRUE(both(quiet, true));
    for (size_t f = 0; f < quiet[0].size(); f++) {
        ASSERT_EQ(quiet[0][f], f < kDelay ? 0.0f : 0.5f) << "frame " << f;
    }
}

//
// A reset part-way through a block whose gains are still rising slowly: the gain kept is the one
// the whole block's ramp ends on, not where the frames read so far left it.
//
TEST_F(PeakLimiterTest, AResetInsideAReleaseKeepsTheGainTheBlockEndsOn)
{
    for (size_t into : {size_t(1), size_t(50), size_t(127)}) {
        std::unique_ptr<CPeakLimiter> limiter = MakeLimiter(2);
        PeakLimiterModel model = MakeModel(2);
        Planes signal = Noise(2, 70 * kBlock + into, 0.3f, 51);
        const Planes loud = Noise(2, 30 * kBlock, 4.0f, 52);
        for (int c = 0; c < 2; c++) {
            std::copy(loud[c].begin(), loud[c].end(), signal[c].begin());
        }
        Planes expected = signal;
        Run(*limiter, signal, {37});
        model.Process(expected, expected[0].size());
        ASSERT_TRUE(BitIdentical(signal, expected));
        ASSERT_LT(model.CurrentGain(0), 0.9f) << "the release is under way";

        limiter->Reset();
        model.Reset();
        Planes next = Noise(2, 20 * kBlock, 0.3f, 53);
        expected = next;
        Run(*limiter, next, {37});
        model.Process(expected, expected[0].size());
        EXPECT_TRUE(BitIdentical(next, expected)) << into << " frames into the block";
    }
}

//
// A new stream after more than a whole history of loud audio: what ends the old stream leaves
// nothing of it, neither samples in the delay line nor peaks in the history. A new make-up gain
// makes the next rise fast, as a new threshold does.
//
TEST_F(PeakLimiterTest, WhatEndsAStreamLeavesNothingOfIt)
{
    struct Case {
        const char *name;
        std::function<void(CPeakLimiter &, PeakLimiterModel &)> end;
        bool newStream;     // delay line and history emptied
    };
    const WAVEFORMATEXTENSIBLE stereo = Format(2);
    const Case cases[] = {
        {"Reset", [](CPeakLimiter &l, PeakLimiterModel &m) { l.Reset(); m.Reset(); }, true},
        {"SetFormat", [&](CPeakLimiter &l, PeakLimiterModel &m) { l.SetFormat(&stereo); m.Reset(); }, true},
        {"SetGain", [](CPeakLimiter &l, PeakLimiterModel &m) { l.SetGain(1.0f); m.SetGain(1.0f); }, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<CPeakLimiter> limiter = MakeLimiter(2);
        PeakLimiterModel model = MakeModel(2);
        auto both = [&](Planes &signal) {
            Planes expected = signal;
            Run(*limiter, signal, {100, 37});
            model.Process(expected, expected[0].size());
            return BitIdentical(signal, expected);
        };

        Planes loud = Constant(2, (PEAK_LIMITER_HISTORY_BLOCKS + 10) * kBlock + 50, 3.0f);
        loud[1][loud[1].size() - 60] = 40.0f;
        ASSERT_TRUE(both(loud));
        // Quiet audio for a while: the gain is rising slowly from far below unity.
        Planes rising = Constant(2, (PEAK_LIMITER_HOLD_BLOCKS + 4) * kBlock, 0.5f);
        ASSERT_TRUE(both(rising));
        ASSERT_LT(model.CurrentGain(0), 0.5f);

        c.end(*limiter, model);
        Planes quiet = Constant(2, 30 * kBlock, 0.5f);
        ASSERT_TRUE(both(quiet));
        if (c.newStream) {
            // Silence for the delay, then the new stream at unity: no old peak ducks it.
            for (size_t f = 0; f < quiet[0].size(); f++) {
                ASSERT_EQ(quiet[0][f], f < kDelay ? 0.0f : 0.5f) << "frame " << f;
                ASSERT_EQ(quiet[1][f], quiet[0][f]) << "frame " << f;
            }
        }
    }
}

TEST_F(PeakLimiterTest, ChannelCountsOutsideOneToEight)
{
    // No format yet: nothing is processed, and the planes come back untouched.
    {
        const Planes in = Noise(2, 1000, 4.0f, 1);
        Planes out = in;
        std::unique_ptr<CPeakLimiter> limiter = MakeLimiter(0);
        Run(*limiter, out, {100, 37});
        EXPECT_TRUE(BitIdentical(in, out));
    }
    // Ten channels: the first eight are limited as an eight-channel format would be, the
    // other two are left alone.
    {
        const Planes in = Noise(10, 40 * kBlock, 4.0f, 2);
        Planes out = in;
        std::unique_ptr<CPeakLimiter> limiter = MakeLimiter(10);
        Run(*limiter, out, {240});
        Planes expected(in.begin(), in.begin() + 8);
        PeakLimiterModel model = MakeModel(8);
        model.Process(expected, expected[0].size());
        EXPECT_TRUE(BitIdentical(Planes(out.begin(), out.begin() + 8), expected));
        EXPECT_EQ(out[8], in[8]);
        EXPECT_EQ(out[9], in[9]);
    }
}

TEST_F(PeakLimiterTest, ZeroFramesChangeNothing)
{
    Planes a = Noise(2, 3000, 4.0f, 8), b = a;
    std::unique_ptr<CPeakLimiter> limiter = MakeLimiter(2);
    std::unique_ptr<CPeakLimiter> reference = MakeLimiter(2);
    float* ptrs[2] = {a[0].data(), a[1].data()};
    limiter->Process(ptrs, 0);
    Run(*limiter, a, {100, 0, 37});
    Run(*reference, b, {100, 37});
    EXPECT_TRUE(BitIdentical(a, b));
}

//
// The sample buffers: sixteen blocks of 256 floats in non-paged pool under "DSPs", released by
// FreeBuffers; an allocation that fails part-way leaves what it got attached, and a retry
// completes the set without allocating any of it twice.
//
TEST_F(PeakLimiterTest, BuffersComeFromTheirPoolAndSurviveAFailedAllocation)
{
    const ULONG tag = host::pool::Tag("DSPs");
    for (uint64_t failing = 1; failing <= 16; failing++) {
        std::unique_ptr<CPeakLimiter> limiter(new (NonPagedPoolNx, kLimiterTag) CPeakLimiter());
        host::pool::FailNthOfTag(tag, failing);
        EXPECT_EQ(limiter->AllocateBuffers(), 0) << "failing allocation " << failing;
        host::pool::ClearFailures();
        EXPECT_EQ(host::pool::StatsOf(tag).liveBlocks, failing - 1);
        limiter->Reset();   // not allocated: nothing to do

        ASSERT_EQ(limiter->AllocateBuffers(), 1);
        EXPECT_EQ(host::pool::StatsOf(tag).liveBlocks, 16u);
        EXPECT_EQ(host::pool::StatsOf(tag).liveBytes, 16u * 256 * sizeof(float));
        limiter->FreeBuffers();
        EXPECT_EQ(host::pool::StatsOf(tag).liveBlocks, 0u);
    }

    // After FreeBuffers the limiter is unallocated again: Process leaves the planes alone and
    // AllocateBuffers allocates afresh.
    std::unique_ptr<CPeakLimiter> limiter = MakeLimiter(2);
    limiter->FreeBuffers();
    const Planes in = Noise(2, 1000, 4.0f, 4);
    Planes out = in;
    Run(*limiter, out, {100});
    EXPECT_TRUE(BitIdentical(in, out));
    EXPECT_EQ(limiter->AllocateBuffers(), 1);
    EXPECT_EQ(host::pool::StatsOf(tag).liveBlocks, 16u);
}

} // namespace
