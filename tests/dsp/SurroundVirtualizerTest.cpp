//
// CSurroundVirtualizer: its five coefficient records checked statically, the network against a
// straight model bit-exactly at every rate, and the behaviours its owner relies on: the centre
// path and the first echo, the 16-bit grid, format requests (applied, refused, unlisted rates),
// Clear, the room's decay and where a front-left source is heard.
//
#include "dsp/SurroundVirtualizer.h"
#include "dsp/SurroundVirtualizerModel.h"
#include "dsp/SurroundVirtualizerTables.h"
#include "dsp/WideState.h"
#include "support/KernelTest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

namespace {

typedef std::vector<std::vector<float>> Planes;

struct RateSet {
    int rate;
    const float* record;
    int n;              // weights per echo line
    int lineLength;     // N
};

const RateSet kRateSets[] = {
    {48000, g_SurroundRecord48000, 2, 3588},
    {44100, g_SurroundRecord44100, 2, 3307},
    {32000, g_SurroundRecord32000, 3, 2408},
    {96000, g_SurroundRecord96000, 4, 7155},
    {88200, g_SurroundRecord88200, 4, 6595},
};

const RateSet& SetOf(int rate)
{
    for (const RateSet& set : kRateSets) {
        if (set.rate == rate) {
            return set;
        }
    }
    return kRateSets[1];
}

// A record taken apart.
struct Record {
    int delays[4];
    std::vector<float> weights[4];
    const float* C;
    int firLengths[7];
    const float* T;

    Record(const float* p, int n)
    {
        for (int k = 0; k < 4; k++) {
            delays[k] = static_cast<int>(p[0]);
            weights[k].assign(p + 1, p + 1 + n);
            p += 1 + n;
        }
        C = p;
        p += 36;
        for (int j = 0; j < 7; j++) {
            firLengths[j] = static_cast<int>(p[0]);
            p += 1 + firLengths[j];
        }
        T = p;
    }
};

Planes NoisePlanes(int channels, size_t frames, float scale, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-scale, scale);
    Planes p(8, std::vector<float>(frames, 0.0f));
    for (int c = 0; c < channels; c++) {
        for (float& v : p[c]) {
            v = dist(rng);
        }
    }
    return p;
}

bool BitIdentical(const std::vector<float>& a, const std::vector<float>& b)
{
    return a.size() == b.size() && memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// The model's planes 0 and 1 for the input planes.
Planes RunModel(SurroundVirtualizerModel& model, const Planes& in, int mode)
{
    const size_t frames = in[0].size();
    Planes out(2, std::vector<float>(frames));
    for (size_t f = 0; f < frames; f++) {
        float frame[8];
        for (int c = 0; c < 8; c++) {
            frame[c] = in[c][f];
        }
        model.Frame(frame, mode, &out[0][f], &out[1][f]);
    }
    return out;
}

class SurroundVirtualizerTest : public KernelTest
{
protected:
    struct Deleter {
        void operator()(CSurroundVirtualizer* v) const { delete v; }
    };
    typedef std::unique_ptr<CSurroundVirtualizer, Deleter> Pointer;

    static Pointer Make(int rate = 0, int mode = 0)
    {
        Pointer v(new (NonPagedPoolNx, SURROUND_VIRTUALIZER_POOL_TAG) CSurroundVirtualizer());
        v->Init();
        if (rate) {
            v->SetFormat(rate, mode);
        }
        return v;
    }

    // Runs the planes through in place, at DISPATCH_LEVEL, in chunks cycling through the pattern;
    // Wide: inside a save of the signal code's register state, as the processing chain runs it.
    static void Run(CSurroundVirtualizer& v, Planes& planes, const std::vector<LONG>& pattern = {512},
                    bool wide = false)
    {
        KIRQL oldIrql;
        KeRaiseIrql(DISPATCH_LEVEL, &oldIrql);
        std::unique_ptr<CDspWideState> state(wide ? new CDspWideState() : nullptr);
        const size_t frames = planes[0].size();
        size_t offset = 0;
        for (size_t k = 0; offset < frames; k++) {
            const LONG n = static_cast<LONG>(std::min<size_t>(pattern[k % pattern.size()], frames - offset));
            float* ptrs[8];
            for (int c = 0; c < 8; c++) {
                ptrs[c] = planes[c].data() + offset;
            }
            if (state) {
                v.ProcessSaved(ptrs, ptrs, n, state->Saved());
            } else {
                v.Process(ptrs, ptrs, n);
            }
            offset += n;
        }
        state.reset();
        KeLowerIrql(oldIrql);
    }

    // The output of a fresh virtualizer at the rate and mode for these input planes.
    static Planes Output(int rate, int mode, const Planes& in)
    {
        Pointer v = Make(rate, mode);
        Planes planes = in;
        Run(*v, planes);
        planes.resize(2);
        return planes;
    }
};

TEST_F(SurroundVirtualizerTest, RecordsHoldTheirLayoutAndTheSharedDesign)
{
    const float sectionInputs[8] = {-0.5517032f, 0.6189465f, 0.5517032f, 0.6189465f,
                                    0.5651518f,  0.3296462f, 0.5651518f, 0.3296462f};
    const float direct[11] = {1, 1, 0.8406633f, 1, 0.8406633f, 0.8200073f,
                              0.8200073f, 0.9099731f, 1, 0.9099731f, 1};
    const float firInputs[12] = {0.5f, 0.5f, 0.5f, -0.5f, 0.5f, 0.5f, 0.5f, -0.5f, 0.5f, 0.5f, 0.5f, -0.5f};
    const float mixes[14] = {1, 1, 1, 1, 1, 1, 1, 1, 1, -1, 1, -1, 1, -1};
    const float feedback[4][4] = {
        {-0.1524658f, -0.1003418f, 0.2980957f, 0.9368896f},
        {-0.9057617f, 0.2110596f, -0.3674316f, -0.007873535f},
        {0.01629639f, 0.8822021f, 0.4677124f, -0.05169678f},
        {-0.3950806f, -0.4087524f, 0.746582f, -0.3456421f},
    };
    const float outputFilters48000[12] = {0.2784f, 0.00827f, -0.1473f, 0.4125f, -0.01904f, -0.1278f,
                                          0.5019f, -0.005554f, -0.05023f, 0.4282f, -0.04993f, -0.02606f};
    const float section48000[5] = {0.4906616f, -0.9812622f, 0.4906616f, 0.9810181f, -0.4815979f};

    for (const RateSet& set : kRateSets) {
        SCOPED_TRACE(set.rate);
        const Record r(set.record, set.n);
        int length = 24 + 21;
        for (int k = 0; k < 4; k++) {
            length += r.delays[k] + set.n;
        }
        for (int j = 0; j < 7; j++) {
            length += 2 * r.firLengths[j] + 1;
        }
        EXPECT_EQ(length, set.lineLength);
        EXPECT_EQ(r.T[48], r.delays[0] + set.n);
        EXPECT_EQ(r.T[53], r.delays[1] + set.n);
        EXPECT_EQ(r.T[58], r.delays[2] + set.n);

        for (int i = 0; i < 8; i++) {
            EXPECT_EQ(r.C[i], sectionInputs[i]) << "C" << i;
        }
        for (int i = 0; i < 11; i++) {
            EXPECT_EQ(r.C[13 + i], direct[i]) << "C" << 13 + i;
        }
        for (int i = 0; i < 12; i++) {
            EXPECT_EQ(r.C[24 + i], firInputs[i]) << "C" << 24 + i;
        }
        for (int i = 0; i < 14; i++) {
            EXPECT_EQ(r.T[i], mixes[i]) << "T" << i;
        }
        for (int side : {14, 29}) {
            EXPECT_EQ(r.T[side], 0.5f);
            EXPECT_EQ(r.T[side + 1], 1.0f);
            EXPECT_EQ(r.T[side + 2], 0.5f);
            for (int i = 0; i < 12; i++) {
                EXPECT_EQ(r.T[side + 3 + i], outputFilters48000[i]) << "T" << side + 3 + i;
            }
        }
        for (int row = 0; row < 4; row++) {
            for (int i = 0; i < 4; i++) {
                EXPECT_EQ(r.T[44 + 5 * row + i], feedback[row][i]) << "T" << 44 + 5 * row + i;
            }
        }
        // Mid and side of a speaker pair are equally long (their inputs share one line).
        EXPECT_EQ(r.firLengths[1], r.firLengths[2]);
        EXPECT_EQ(r.firLengths[3], r.firLengths[4]);
        EXPECT_EQ(r.firLengths[5], r.firLengths[6]);
        // Equal weights per line; the sections stay a high-pass of unit gain at Nyquist.
        for (int k = 0; k < 4; k++) {
            for (int i = 1; i < set.n; i++) {
                EXPECT_EQ(r.weights[k][i], r.weights[k][0]);
            }
        }
        const double nyquist = 2.0 * (r.C[8] - r.C[9] + r.C[10]) / (1.0 + 2.0 * r.C[11] - 2.0 * r.C[12]);
        const double dc = 2.0 * (r.C[8] + r.C[9] + r.C[10]) / (1.0 - 2.0 * r.C[11] - 2.0 * r.C[12]);
        EXPECT_NEAR(nyquist, 1.0, 0.01);
        EXPECT_LT(std::fabs(dc), 0.2);
    }

    // The designed 48 and 96 kHz values.
    const Record r48(g_SurroundRecord48000, 2);
    const int delays48[4] = {599, 871, 778, 1032};
    const float weights48[4] = {0.3804f, 0.3361f, 0.3506f, 0.3123f};
    const int lengths48[7] = {16, 16, 16, 20, 20, 18, 18};
    for (int k = 0; k < 4; k++) {
        EXPECT_EQ(r48.delays[k], delays48[k]);
        EXPECT_NEAR(r48.weights[k][0], weights48[k], 1e-4);
    }
    for (int j = 0; j < 7; j++) {
        EXPECT_EQ(r48.firLengths[j], lengths48[j]);
    }
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(r48.C[8 + i], section48000[i]);
    }
    const Record r96(g_SurroundRecord96000, 4);
    const int delays96[4] = {1199, 1743, 1557, 2064};
    const int lengths96[7] = {34, 34, 34, 42, 42, 38, 38};
    for (int k = 0; k < 4; k++) {
        EXPECT_EQ(r96.delays[k], delays96[k]);
    }
    for (int j = 0; j < 7; j++) {
        EXPECT_EQ(r96.firLengths[j], lengths96[j]);
    }
}

TEST_F(SurroundVirtualizerTest, MatchesTheModelBitExactlyAtEveryRate)
{
    const std::vector<LONG> chunkings[] = {{512}, {100, 1, 37, 511, 2}};
    for (const RateSet& set : kRateSets) {
        for (int mode : {5, 7}) {
            SCOPED_TRACE(::testing::Message() << set.rate << " Hz, mode " << mode);
            // Longer than every echo line several times over, loud enough to clip now and then.
            const size_t frames = 3 * set.lineLength;
            const Planes in = NoisePlanes(mode + 1, frames, 0.45f, set.rate + mode);
            SurroundVirtualizerModel model(set.record, set.n);
            const Planes expected = RunModel(model, in, mode);
            for (const std::vector<LONG>& chunks : chunkings) {
                for (bool wide : {false, true}) {
                    SCOPED_TRACE(wide ? "inside a save of the wide registers" : "SSE");
                    Pointer v = Make(set.rate, mode);
                    Planes planes = in;
                    Run(*v, planes, chunks, wide);
                    EXPECT_TRUE(BitIdentical(planes[0], expected[0]));
                    EXPECT_TRUE(BitIdentical(planes[1], expected[1]));
                    for (int c = 2; c < 8; c++) {
                        EXPECT_TRUE(BitIdentical(planes[c], in[c])) << "plane " << c;
                    }
                }
            }
        }
    }
}

//
// A centre impulse reaches both outputs at once through T17 and T32 alone; the room joins no
// earlier than the shortest echo delay plus one frame, and then it does.
//
TEST_F(SurroundVirtualizerTest, CentreImpulseIsHeardAtOnceAndEchoesAfterTheShortestDelay)
{
    for (const RateSet& set : kRateSets) {
        SCOPED_TRACE(set.rate);
        const Record r(set.record, set.n);
        Planes in = NoisePlanes(0, 3 * set.lineLength, 0.0f, 0);
        in[2][0] = 0.75f;
        const Planes out = Output(set.rate, 5, in);
        const float direct = SurroundVirtualizerModel::Round16(r.T[17] * 0.75f);
        EXPECT_EQ(out[0][0], direct);
        EXPECT_EQ(out[1][0], direct);

        SurroundVirtualizerModel dry(set.record, set.n, true);
        const Planes withoutRoom = RunModel(dry, in, 5);
        size_t first = out[0].size();
        for (size_t f = 0; f < out[0].size() && first == out[0].size(); f++) {
            if (out[0][f] != withoutRoom[0][f] || out[1][f] != withoutRoom[1][f]) {
                first = f;
            }
        }
        const int shortest = *std::min_element(r.delays, r.delays + 4);
        EXPECT_GE(first, static_cast<size_t>(shortest + 1));
        EXPECT_LT(first, out[0].size());
    }
}

//
// At the first frame the left output sums T17 cc and T20 dl and nothing else (cc is the centre,
// dl the front left); the sums below are set up exactly that way.
//
TEST_F(SurroundVirtualizerTest, RoundsToTheSixteenBitGrid)
{
    const Record r(g_SurroundRecord48000, 2);
    const float t17 = r.T[17], t20 = r.T[20];
    const float belowHalfStep = std::nextafter(32767.5f / 32768.0f, 0.0f);
    struct Case {
        float sum;          // the left output before rounding
        float expected;
    };
    const Case cases[] = {
        {1.2f, 32767.0f / 32768.0f},
        {-1.2f, -1.0f},
        {0.5f + 1.0f / 65536.0f, 16385.0f / 32768.0f},     // halves round up
        {0.5f - 1.0f / 65536.0f, 0.5f},
        {32767.5f / 32768.0f, 32767.0f / 32768.0f},
        {belowHalfStep, 1.0f},                              // the sum rounds up to a full step
        {-32767.5f / 32768.0f, -32767.0f / 32768.0f},
        {std::numeric_limits<float>::quiet_NaN(), 0.0f},
    };
    for (const Case& tc : cases) {
        // The centre brings the sum within a few steps, the front left adds the rest.
        const float centre = tc.sum / t17;
        const float rest = tc.sum - t17 * centre;
        const float left = rest / t20;
        if (!std::isnan(tc.sum)) {
            ASSERT_EQ(t17 * centre + t20 * left, tc.sum);
        }
        Planes in = NoisePlanes(0, 4, 0.0f, 0);
        in[2][0] = centre;
        in[0][0] = std::isnan(tc.sum) ? 0.0f : left;
        const Planes out = Output(48000, 5, in);
        EXPECT_EQ(out[0][0], tc.expected) << tc.sum;
    }
}

TEST_F(SurroundVirtualizerTest, OtherModesFeedSilence)
{
    // A loud stream, then a stereo one: the switch empties the network and mode 1 feeds nothing,
    // so both outputs are exact zeros and the other planes keep their samples.
    Pointer v = Make(48000, 5);
    Planes loud = NoisePlanes(6, 4000, 0.5f, 1);
    Run(*v, loud);
    v->SetFormat(48000, 1);
    const Planes in = NoisePlanes(8, 4000, 0.9f, 2);
    Planes planes = in;
    Run(*v, planes, {100, 7, 512});
    EXPECT_EQ(planes[0], std::vector<float>(4000, 0.0f));
    EXPECT_EQ(planes[1], std::vector<float>(4000, 0.0f));
    for (int c = 2; c < 8; c++) {
        EXPECT_EQ(planes[c], in[c]) << "plane " << c;
    }
}

TEST_F(SurroundVirtualizerTest, NineChannelsAreRefusedAndTheActiveFormatStays)
{
    const RateSet& set = SetOf(96000);
    const Planes in = NoisePlanes(8, 9000, 0.3f, 3);
    SurroundVirtualizerModel model(set.record, set.n);
    const Planes expected = RunModel(model, in, 7);

    Pointer v = Make(96000, 7);
    Planes planes = in;
    Planes first(8), second(8);
    for (int c = 0; c < 8; c++) {
        first[c].assign(planes[c].begin(), planes[c].begin() + 3000);
        second[c].assign(planes[c].begin() + 3000, planes[c].end());
    }
    Run(*v, first);
    v->SetFormat(44100, 8);
    Run(*v, second);
    for (int side = 0; side < 2; side++) {
        std::vector<float> out = first[side];
        out.insert(out.end(), second[side].begin(), second[side].end());
        EXPECT_TRUE(BitIdentical(out, expected[side])) << "side " << side;
    }
}

TEST_F(SurroundVirtualizerTest, UnlistedRatesUseThe44100Record)
{
    const Planes in = NoisePlanes(6, 4000, 0.3f, 4);
    const Planes reference = Output(44100, 5, in);
    for (int rate : {22050, 192000, 11025}) {
        EXPECT_EQ(Output(rate, 5, in), reference) << rate;
    }
    EXPECT_NE(Output(48000, 5, in), reference);
}

TEST_F(SurroundVirtualizerTest, ClearLeavesNothingOfTheLastStream)
{
    const Planes before = NoisePlanes(8, 5000, 0.5f, 5);
    const Planes next = NoisePlanes(6, 5000, 0.3f, 6);

    // Clear between two streams of one format.
    Pointer v = Make(48000, 7);
    Planes planes = before;
    Run(*v, planes);
    v->Clear();
    v->SetFormat(48000, 5);
    planes = next;
    Run(*v, planes);
    planes.resize(2);
    EXPECT_EQ(planes, Output(48000, 5, next));

    // A request made before Clear is applied by the next Process.
    v = Make(48000, 5);
    planes = before;
    Run(*v, planes);
    v->SetFormat(96000, 5);
    v->Clear();
    planes = next;
    Run(*v, planes);
    planes.resize(2);
    EXPECT_EQ(planes, Output(96000, 5, next));
}

//
// After the input stops the room decays at 60 dB per 0.316 s (within 10 %) at every rate, and the
// outputs end in exact zeros. The echo lines hold equal weights, which damp high frequencies a
// little more on every pass, so the room is driven with noise around 1 kHz, where the lines
// keep the reverberation time they are designed for.
//
TEST_F(SurroundVirtualizerTest, TheRoomDecaysInItsReverberationTimeAndThenToZeros)
{
    for (const RateSet& set : kRateSets) {
        SCOPED_TRACE(set.rate);
        const size_t driven = set.rate / 2;
        const size_t total = driven + 3 * set.rate;
        Planes planes = NoisePlanes(6, total, 0.3f, 7);
        // A two-pole resonator at 1 kHz (pole radius 0.99) on every channel.
        const double w = 2.0 * M_PI * 1000.0 / set.rate;
        const double a1 = 2.0 * 0.99 * std::cos(w), a2 = -0.99 * 0.99;
        for (int c = 0; c < 6; c++) {
            double y1 = 0, y2 = 0;
            for (size_t f = 0; f < total; f++) {
                const double y = f < driven ? 0.02 * planes[c][f] + a1 * y1 + a2 * y2 : 0.0;
                y2 = y1;
                y1 = y;
                planes[c][f] = static_cast<float>(y);
            }
        }
        Pointer v = Make(set.rate, 5);
        Run(*v, planes);

        // Levels of 10 ms windows after the stop, in dB, fitted by a line from -5 to -50 dB.
        const size_t window = set.rate / 100;
        std::vector<double> levels;
        for (size_t start = driven; start + window <= total; start += window) {
            double energy = 0;
            for (size_t f = start; f < start + window; f++) {
                energy += double(planes[0][f]) * planes[0][f] + double(planes[1][f]) * planes[1][f];
            }
            levels.push_back(10.0 * std::log10(energy + 1e-30));
        }
        double sx = 0, sy = 0, sxx = 0, sxy = 0;
        int count = 0;
        for (size_t i = 0; i < levels.size() && levels[i] > levels[0] - 50.0; i++) {
            if (levels[i] < levels[0] - 5.0) {
                const double x = i * 0.01;
                sx += x, sy += levels[i], sxx += x * x, sxy += x * levels[i];
                count++;
            }
        }
        const double slope = (count * sxy - sx * sy) / (count * sxx - sx * sx);
        EXPECT_NEAR(-60.0 / slope, 0.316, 0.0316);

        // Exact zeros for the last second.
        for (size_t f = total - set.rate; f < total; f++) {
            ASSERT_EQ(planes[0][f], 0.0f) << "frame " << f;
            ASSERT_EQ(planes[1][f], 0.0f) << "frame " << f;
        }
    }
}

TEST_F(SurroundVirtualizerTest, FrontLeftIsHeardFirstAndLouderOnTheLeft)
{
    for (const RateSet& set : kRateSets) {
        SCOPED_TRACE(set.rate);
        Planes in = NoisePlanes(0, set.rate / 100, 0.0f, 0);
        in[0][0] = 0.5f;
        const Planes out = Output(set.rate, 5, in);
        auto firstHeard = [](const std::vector<float>& side) {
            return std::find_if(side.begin(), side.end(), [](float v) { return v != 0.0f; }) - side.begin();
        };
        auto energy = [](const std::vector<float>& side) {
            double e = 0;
            for (float v : side) {
                e += double(v) * v;
            }
            return e;
        };
        EXPECT_LT(firstHeard(out[0]), firstHeard(out[1]));
        EXPECT_GT(energy(out[0]), 2.0 * energy(out[1]));
    }
}

} // namespace
