//
// The block frame of the ZPR engine with a pass-through engine block: block lengths per rate,
// when blocks complete, the delay of exactly one block for any sequence of call sizes, in place,
// the unfiltered path at 44.1 kHz, and the formats the frame refuses.
//
#include "common/ZPR/AudioApp.h"
#include "ZprTestSupport.h"

#include <gtest/gtest.h>

#include <random>

namespace {

typedef std::vector<std::vector<float>> Planes;

// Copies engine input i to engine output i and records what it was given.
class CPassThroughFrame : public CAudioApp
{
public:
    CPassThroughFrame() : CAudioApp(ZPR_INTERNAL_RATE, ZPR_DATA_LEN, 6, 2, 1.0f) {}

    int m_Blocks = 0;
    int m_LastLen = 0;
    int m_LastInCount = 0;
    int m_LastOutCount = 0;

protected:
    void ProcessBlock(float** Out, int OutCount, float** In, int InCount, int Len) override
    {
        m_Blocks++;
        m_LastLen = Len;
        m_LastInCount = InCount;
        m_LastOutCount = OutCount;
        for (int c = 0; c < OutCount; c++) {
            std::copy(In[c], In[c] + Len, Out[c]);
        }
    }
};

class EngineFrameTest : public ZprTest
{
protected:
    PoolPtr<CPassThroughFrame> MakeFrame(int rate, int inChannels, int outChannels)
    {
        PoolPtr<CPassThroughFrame> frame(new (NonPagedPoolNx, ZPR_POOL_TAG) CPassThroughFrame());
        EXPECT_NE(frame, nullptr);
        EXPECT_EQ(frame->SetFormat(rate, inChannels, outChannels), 1) << rate;
        return frame;
    }

    // One Process call at DISPATCH_LEVEL on planes [at, at + frames) of in and out.
    static void Call(CAudioApp& frame, Planes& out, int outCount, Planes& in, int inCount, size_t at, int frames)
    {
        float* o[8];
        float* i[8];
        for (int c = 0; c < outCount; c++) {
            o[c] = out[c].data() + at;
        }
        for (int c = 0; c < inCount; c++) {
            i[c] = in[c].data() + at;
        }
        KIRQL oldIrql;
        KeRaiseIrql(DISPATCH_LEVEL, &oldIrql);
        frame.Process(o, outCount, i, inCount, frames);
        KeLowerIrql(oldIrql);
    }

    static Planes Noise(int channels, size_t frames, unsigned seed)
    {
        Planes p(channels);
        for (int c = 0; c < channels; c++) {
            p[c] = SeededNoise(frames, seed + c, 0.5f);
        }
        return p;
    }
};

const struct {
    int rate;
    int realDataLen;
} kRates[] = {{48000, 512}, {96000, 1024}, {88200, 1024}, {44100, 512}, {32000, 512}, {22050, 256}};

// Calls of 480 frames: the block of every rate completes in the call that reaches its end, the
// engine always gets 512 samples of eight inputs and two outputs, and the first block out is
// silence.
TEST_F(EngineFrameTest, BlocksCompleteAtTheirBoundaryAndTheFirstBlockIsSilence)
{
    for (const auto& tc : kRates) {
        SCOPED_TRACE(tc.rate);
        PoolPtr<CPassThroughFrame> frame = MakeFrame(tc.rate, 8, 2);
        EXPECT_EQ(frame->GetRealDataLen(), tc.realDataLen);
        const int calls = 8;
        Planes in = Noise(8, calls * 480, 40);
        Planes out(2, std::vector<float>(calls * 480, 7.0f));
        for (int k = 1; k <= calls; k++) {
            Call(*frame, out, 2, in, 8, (k - 1) * 480, 480);
            ASSERT_EQ(frame->m_Blocks, k * 480 / tc.realDataLen) << "after call " << k;
        }
        EXPECT_EQ(frame->m_LastLen, 512);
        EXPECT_EQ(frame->m_LastInCount, 8);
        EXPECT_EQ(frame->m_LastOutCount, 2);
        for (int e = 0; e < 2; e++) {
            for (int n = 0; n < tc.realDataLen; n++) {
                ASSERT_EQ(out[e][n], 0.0f) << "ear " << e << " frame " << n;
            }
            EXPECT_NE(out[e][tc.realDataLen], 0.0f);
        }
    }
}

// Any sequence of call sizes, 0 and 1 among them, with the output written over the input planes,
// gives what calls of exactly one block give into separate planes.
TEST_F(EngineFrameTest, AnySequenceOfCallSizesGivesTheSameOutputInPlace)
{
    for (const auto& tc : kRates) {
        SCOPED_TRACE(tc.rate);
        const size_t total = 10 * tc.realDataLen;
        const Planes input = Noise(6, total, 50);

        PoolPtr<CPassThroughFrame> whole = MakeFrame(tc.rate, 8, 2);
        Planes in = input;
        Planes expected(2, std::vector<float>(total));
        for (size_t at = 0; at < total; at += tc.realDataLen) {
            Call(*whole, expected, 2, in, 6, at, tc.realDataLen);
        }

        PoolPtr<CPassThroughFrame> pieces = MakeFrame(tc.rate, 8, 2);
        Planes planes = input;
        std::mt19937 rng(tc.rate);
        std::uniform_int_distribution<int> size(0, 700);
        const int fixed[] = {0, 1, 1, 0, 511, 1, 1023, 2};
        size_t at = 0;
        for (int k = 0; at < total; k++) {
            int n = k < 8 ? fixed[k] : size(rng);
            n = static_cast<int>(std::min<size_t>(n, total - at));
            Call(*pieces, planes, 2, planes, 6, at, n);
            at += n;
        }
        EXPECT_EQ(pieces->m_Blocks, 10);
        EXPECT_EQ(planes[0], expected[0]);
        EXPECT_EQ(planes[1], expected[1]);
        // Planes the frame does not write keep the input.
        EXPECT_EQ(planes[2], input[2]);
    }
}

// At 44.1 kHz nothing converts or filters: the output is the input plus the offset of 1e-10,
// exactly one block late.
TEST_F(EngineFrameTest, At441kHzTheOutputIsTheInputPlusTheOffsetOneBlockLate)
{
    PoolPtr<CPassThroughFrame> frame = MakeFrame(44100, 8, 2);
    const size_t total = 6 * 512;
    Planes in = Noise(2, total, 60);
    in[0][700] = 0.0f;
    Planes out(2, std::vector<float>(total));
    for (size_t at = 0; at < total; at += 240) {
        Call(*frame, out, 2, in, 2, at, static_cast<int>(std::min<size_t>(240, total - at)));
    }
    for (int e = 0; e < 2; e++) {
        for (size_t n = 0; n < total; n++) {
            const float expected = n < 512 ? 0.0f : in[e][n - 512] + 1e-10f;
            ASSERT_EQ(out[e][n], expected) << "channel " << e << " frame " << n;
        }
    }
    EXPECT_EQ(out[0][1212], 1e-10f);
}

// Rates that convert by a factor above 2, and counts beyond the plane arrays, leave the frame
// not ready: Process then writes nothing. A later format brings it back.
TEST_F(EngineFrameTest, FormatsOutsideTheLimitsLeaveTheFrameNotReady)
{
    const struct {
        int rate, in, out;
    } cases[] = {{132300, 8, 2}, {176400, 8, 2}, {192000, 8, 2}, {14700, 8, 2}, {11025, 8, 2},
                 {0, 8, 2},      {-48000, 8, 2}, {48000, 9, 2},  {48000, 8, 9},  {48000, 0, 2}};
    PoolPtr<CPassThroughFrame> frame(new (NonPagedPoolNx, ZPR_POOL_TAG) CPassThroughFrame());
    for (const auto& tc : cases) {
        SCOPED_TRACE(::testing::Message() << tc.rate << " Hz, " << tc.in << " in, " << tc.out << " out");
        ASSERT_EQ(frame->SetFormat(48000, 8, 2), 1);
        EXPECT_EQ(frame->SetFormat(tc.rate, tc.in, tc.out), -1);
        EXPECT_FALSE(frame->IsReady());
        // The buffers and converters of the previous format are gone.
        EXPECT_EQ(LiveBlocksOf("ZPRP"), 1u);
        EXPECT_EQ(LiveBlocksOf("IPP "), 0u);
        Planes in = Noise(2, 2048, 70);
        Planes out(2, std::vector<float>(2048, 7.0f));
        Call(*frame, out, 2, in, 2, 0, 2048);
        EXPECT_EQ(out, Planes(2, std::vector<float>(2048, 7.0f)));
        EXPECT_EQ(frame->m_Blocks, 0);
    }
    // 132299 Hz still converts by 2, 14701 Hz too.
    EXPECT_EQ(frame->SetFormat(132299, 8, 2), 1);
    EXPECT_EQ(frame->GetRealDataLen(), 1024);
    EXPECT_EQ(frame->SetFormat(14701, 8, 2), 1);
    EXPECT_EQ(frame->GetRealDataLen(), 256);
}

} // namespace
