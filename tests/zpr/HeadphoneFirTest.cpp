//
// CHeadphoneFir on small synthetic table sets: the output against a direct convolution in
// double, the routing of every input channel, the fallbacks of room and code, a filter change
// mid-stream against reference engines (lengthening and shortening the tail), Reset, and the
// allocation failures of the transform and of the crossfade.
//
#include "common/ZPR/headphonefir.h"
#include "ZprModels.h"
#include "ZprTestSupport.h"
#include "host/Processor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>

namespace {

constexpr int kN = HEADPHONEFIR_N;
constexpr int kDelay = HEADPHONEFIR_CTC_DELAY;

typedef std::vector<std::vector<float>> Planes;

// A table set owned by the test. Head filter f of table t and the tails are given by Fill.
struct TableSet {
    std::vector<float> head[ZPR_HEAD_TABLES];
    std::vector<float> tail[ZPR_TAIL_TABLES];
    ZPR_IMPULSE_TABLES set;

    explicit TableSet(const std::function<void(int table, int filter, std::vector<float>&)>& fillHead,
                      const std::function<void(int table, int ear, int length, std::vector<float>&)>& fillTail)
    {
        for (int t = 0; t < ZPR_HEAD_TABLES; t++) {
            head[t].assign(HEADPHONEFIR_HEAD_FILTERS * HEADPHONEFIR_HEAD_TAPS, 0.0f);
            for (int f = 0; f < HEADPHONEFIR_HEAD_FILTERS; f++) {
                std::vector<float> taps(HEADPHONEFIR_HEAD_TAPS, 0.0f);
                fillHead(t, f, taps);
                std::copy(taps.begin(), taps.end(), head[t].begin() + f * HEADPHONEFIR_HEAD_TAPS);
            }
            set.Head[t] = head[t].data();
            set.HeadFloats[t] = static_cast<ULONG>(head[t].size());
        }
        for (int room = 1; room <= ZPR_ROOMS; room++) {
            for (int group = 0; group < ZPR_CODE_GROUPS; group++) {
                const int t = ZprTailTableIndex(room, group);
                const int length = ZprTailLength(room, group);
                tail[t].assign(2 * length, 0.0f);
                for (int e = 0; e < 2; e++) {
                    std::vector<float> taps(length, 0.0f);
                    fillTail(t, e, length, taps);
                    std::copy(taps.begin(), taps.end(), tail[t].begin() + e * length);
                }
                set.Tail[t] = tail[t].data();
                set.TailFloats[t] = static_cast<ULONG>(tail[t].size());
            }
        }
    }
};

// Decaying noise, different for every table and filter.
const TableSet& NoiseTables()
{
    static const TableSet tables(
        [](int t, int f, std::vector<float>& taps) {
            std::mt19937 rng(1000 + t * 16 + f);
            std::uniform_real_distribution<float> dist(-0.1f, 0.1f);
            for (size_t k = 0; k < taps.size(); k++) {
                taps[k] = dist(rng) * std::exp(-float(k) / 300.0f);
            }
        },
        [](int t, int e, int length, std::vector<float>& taps) {
            std::mt19937 rng(5000 + t * 2 + e);
            std::uniform_real_distribution<float> dist(-0.02f, 0.02f);
            for (int k = 0; k < length; k++) {
                taps[k] = dist(rng) * std::exp(-float(k) / length);
            }
        });
    return tables;
}

// Every head filter is a pulse at tap 0 of its own height; every tail a pulse of its ear's.
float PulseHeight(int filter) { return (filter + 1) / 16.0f; }
float TailHeight(int ear) { return ear == 0 ? 0.5f : 0.25f; }
const TableSet& PulseTables()
{
    static const TableSet tables([](int, int f, std::vector<float>& taps) { taps[0] = PulseHeight(f); },
                                 [](int, int e, int, std::vector<float>& taps) { taps[0] = TailHeight(e); });
    return tables;
}

class HeadphoneFirTest : public ZprTest
{
protected:
    // An engine whose filters for (room setting, code) are loaded and whose history is empty.
    PoolPtr<CHeadphoneFir> MakeEngine(const TableSet& tables, int room, int code)
    {
        PoolPtr<CHeadphoneFir> fir(new (NonPagedPoolNx, ZPR_POOL_TAG) CHeadphoneFir(&tables.set));
        EXPECT_NE(fir, nullptr);
        EXPECT_EQ(fir->InitStatus(), STATUS_SUCCESS);
        fir->SetRoomAngle(room, code);
        Planes silence(8, std::vector<float>(kN, 0.0f));
        Planes out(2, std::vector<float>(kN));
        RunBlock(*fir, silence, 8, out, 0);
        fir->Reset();
        return fir;
    }

    // Block b of in (channels of any length) through the engine into block b of out.
    static void RunBlock(CHeadphoneFir& fir, const Planes& in, int inCount, Planes& out, int b)
    {
        std::vector<std::vector<float>> block(inCount, std::vector<float>(kN));
        float* inPtr[8];
        for (int c = 0; c < inCount; c++) {
            std::copy(in[c].begin() + b * kN, in[c].begin() + (b + 1) * kN, block[c].begin());
            inPtr[c] = block[c].data();
        }
        float* outPtr[2] = {out[0].data() + b * kN, out[1].data() + b * kN};
        fir.Process(outPtr, 2, inPtr, inCount, kN);
    }

    static Planes Run(CHeadphoneFir& fir, const Planes& in, int inCount, int blocks)
    {
        Planes out(2, std::vector<float>(blocks * kN));
        for (int b = 0; b < blocks; b++) {
            RunBlock(fir, in, inCount, out, b);
        }
        return out;
    }
};

// The offline model on the test's planes.
Planes Reference(const TableSet& tables, int room, int code, const Planes& in, int inCount, size_t frames)
{
    DoublePlanes x(inCount);
    for (int c = 0; c < inCount; c++) {
        x[c].assign(in[c].begin(), in[c].begin() + frames);
    }
    const DoublePlanes y = HeadphoneModel(tables.set, room, code, x, inCount, frames);
    Planes out(2, std::vector<float>(frames));
    for (int e = 0; e < 2; e++) {
        std::transform(y[e].begin(), y[e].end(), out[e].begin(), [](double v) { return static_cast<float>(v); });
    }
    return out;
}

TEST_F(HeadphoneFirTest, OutputIsTheDirectConvolutionWithTheTailBehindTheHead)
{
    const struct {
        int inputs;
        int room;
        int code;
        int tailPartitions;
    } cases[] = {{2, 2, 39, 6}, {6, 1, 30, 10}, {8, 0, 40, 14}, {8, 1, 31, 12}};
    for (const auto& tc : cases) {
        // Two blocks before the tail starts, then every partition of it, and one more block.
        const int blocks = tc.tailPartitions + 3;
        SCOPED_TRACE(::testing::Message() << tc.inputs << " inputs, room " << tc.room << ", code " << tc.code);
        Planes in(tc.inputs);
        for (int c = 0; c < tc.inputs; c++) {
            in[c] = SeededNoise(blocks * kN, 77 + c, 0.5f);
        }
        PoolPtr<CHeadphoneFir> fir = MakeEngine(NoiseTables(), tc.room, tc.code);
        EXPECT_EQ(fir->GetTailPartitions(), tc.tailPartitions);
        const Planes out = Run(*fir, in, tc.inputs, blocks);
        const Planes expected = Reference(NoiseTables(), tc.room, tc.code, in, tc.inputs, blocks * kN);
        for (int e = 0; e < 2; e++) {
            double err = 0, energy = 0, peak = 0, worst = 0;
            for (size_t n = 0; n < expected[e].size(); n++) {
                const double d = double(out[e][n]) - expected[e][n];
                err += d * d;
                energy += double(expected[e][n]) * expected[e][n];
                peak = std::max(peak, std::fabs(double(expected[e][n])));
                worst = std::max(worst, std::fabs(d));
            }
            EXPECT_LT(std::sqrt(err / energy), 1e-5) << "ear " << e;
            EXPECT_LT(worst, 5e-5 * peak) << "ear " << e;
        }
    }
}

// An impulse on one channel at sample 0 reaches each ear at 255 through the speakers it feeds,
// weighted, and at 255 + 1024 through the tail, weighted by the sum of those weights.
TEST_F(HeadphoneFirTest, EachChannelFeedsItsSpeakers)
{
    const struct {
        int inputs;
        int channel;
        float weight[5];   // left, right, centre, surround 4, surround 5
    } cases[] = {
        {2, 0, {1, 0, 0, 0, 0}},
        {2, 1, {0, 1, 0, 0, 0}},
        {6, 2, {0, 0, 1, 0, 0}},
        {6, 3, {1, 1, 0, 0, 0}},       // the low-frequency channel feeds both sides
        {6, 4, {0, 0, 0, 1, 0}},
        {6, 5, {0, 0, 0, 0, 1}},
        {8, 4, {0, 0, 0, 0.95f, 0.312f}},
        {8, 5, {0, 0, 0, 0.312f, 0.95f}},
        {8, 6, {0, 0, 0, 1, 0}},       // enters surround 4 with weight 1
        {8, 7, {0, 0, 0, 0, 1}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(::testing::Message() << tc.inputs << " inputs, channel " << tc.channel);
        PoolPtr<CHeadphoneFir> fir = MakeEngine(PulseTables(), 1, 29);
        Planes in(tc.inputs, std::vector<float>(4 * kN, 0.0f));
        in[tc.channel][0] = 1.0f;
        const Planes out = Run(*fir, in, tc.inputs, 4);
        float total = 0;
        for (float w : tc.weight) {
            total += w;
        }
        for (int e = 0; e < 2; e++) {
            float direct = 0;
            for (int s = 0; s < 5; s++) {
                direct += tc.weight[s] * PulseHeight(s * 2 + e);
            }
            for (int n = 0; n < 4 * kN; n++) {
                const float expected = n == kDelay                                   ? 2 * direct
                                       : n == kDelay + HEADPHONEFIR_HEAD_TAPS        ? 2 * total * TailHeight(e)
                                                                                     : 0.0f;
                ASSERT_NEAR(out[e][n], expected, 2e-6) << "ear " << e << " sample " << n;
            }
        }
    }
}

TEST_F(HeadphoneFirTest, UnknownRoomsAndCodesFallBack)
{
    const struct {
        int room, code;
        LONG internalRoom, angle;
    } cases[] = {{5, 33, 2, 24}, {0, 40, 3, 40}, {2, 31, 1, 31}, {-1, 0, 2, 24}};
    for (const auto& tc : cases) {
        PoolPtr<CHeadphoneFir> fir(new (NonPagedPoolNx, ZPR_POOL_TAG) CHeadphoneFir(&NoiseTables().set));
        fir->SetRoomAngle(tc.room, tc.code);
        EXPECT_EQ(fir->GetRoom(), tc.internalRoom) << tc.room;
        EXPECT_EQ(fir->GetAngle(), tc.angle) << tc.code;
    }
    // Room 5 with code 33 sounds as room 1 with code 24.
    Planes in(2, SeededNoise(6 * kN, 3));
    in[1] = SeededNoise(6 * kN, 4);
    PoolPtr<CHeadphoneFir> odd = MakeEngine(NoiseTables(), 5, 33);
    PoolPtr<CHeadphoneFir> plain = MakeEngine(NoiseTables(), 1, 24);
    EXPECT_EQ(Run(*odd, in, 2, 6), Run(*plain, in, 2, 6));
}

// A settings change crossfades over its block from the old filters to the new ones; afterwards
// the engine is one that always had the new settings, whether the tail grew or shrank.
TEST_F(HeadphoneFirTest, ChangeCrossfadesAndThenMatchesAnEngineThatAlwaysHadTheNewSettings)
{
    const int inputs = 6;
    const int blocks = 60;
    Planes in(inputs);
    for (int c = 0; c < inputs; c++) {
        in[c] = SeededNoise(blocks * kN, 300 + c, 0.5f);
    }
    // Room setting 0 has 14 tail partitions with code 39, setting 2 has 6.
    PoolPtr<CHeadphoneFir> longTail = MakeEngine(NoiseTables(), 0, 39);
    PoolPtr<CHeadphoneFir> shortTail = MakeEngine(NoiseTables(), 2, 39);
    PoolPtr<CHeadphoneFir> changing = MakeEngine(NoiseTables(), 0, 39);
    const Planes a = Run(*longTail, in, inputs, blocks);
    const Planes b = Run(*shortTail, in, inputs, blocks);

    Planes c(2, std::vector<float>(blocks * kN));
    for (int block = 0; block < blocks; block++) {
        if (block == 20) {
            changing->SetRoomAngle(2, 39);
        } else if (block == 40) {
            changing->SetRoomAngle(0, 39);
        }
        RunBlock(*changing, in, inputs, c, block);
    }
    EXPECT_EQ(LiveBlocksOf("HFIR"), 0u);

    // Output sample n comes from block (n - 255) / 512 before the output delay.
    auto check = [&](int fromBlock, int toBlock, const Planes& before, const Planes& after, const char* what) {
        for (int e = 0; e < 2; e++) {
            for (int n = fromBlock * kN + kDelay; n < toBlock * kN + kDelay && n < blocks * kN; n++) {
                const int block = (n - kDelay) / kN;
                const int i = (n - kDelay) % kN;
                float expected = after[e][n];
                if (block == fromBlock && fromBlock > 0) {
                    expected = (float(i) / kN) * after[e][n] + (float(kN - i) / kN) * before[e][n];
                }
                ASSERT_EQ(c[e][n], expected) << what << ", ear " << e << ", block " << block << ", sample " << i;
            }
        }
    };
    check(0, 20, a, a, "before the changes");
    check(20, 40, a, b, "shortened tail");
    check(40, blocks, b, a, "lengthened tail");
}

TEST_F(HeadphoneFirTest, ResetSilencesTheDelayedOutputOfTheLastStream)
{
    PoolPtr<CHeadphoneFir> fir = MakeEngine(NoiseTables(), 1, 39);
    Planes in(2, SeededNoise(4 * kN, 8));
    in[1] = SeededNoise(4 * kN, 9);
    Run(*fir, in, 2, 3);
    fir->Reset();
    Planes out = Run(*fir, in, 2, 1);
    for (int e = 0; e < 2; e++) {
        for (int n = 0; n < kDelay; n++) {
            ASSERT_EQ(out[e][n], 0.0f) << "ear " << e << " sample " << n;
        }
        EXPECT_NE(out[e][kDelay], 0.0f);
    }
}

TEST_F(HeadphoneFirTest, WithoutCrossfadeBlocksTheChangeTakesEffectAtOnce)
{
    const int blocks = 6;
    Planes in(2, SeededNoise(blocks * kN, 10));
    in[1] = SeededNoise(blocks * kN, 11);
    PoolPtr<CHeadphoneFir> oldSettings = MakeEngine(NoiseTables(), 1, 39);
    PoolPtr<CHeadphoneFir> newSettings = MakeEngine(NoiseTables(), 0, 40);
    PoolPtr<CHeadphoneFir> changing = MakeEngine(NoiseTables(), 1, 39);
    const Planes a = Run(*oldSettings, in, 2, blocks);
    const Planes b = Run(*newSettings, in, 2, blocks);

    Planes c(2, std::vector<float>(blocks * kN));
    RunBlock(*changing, in, 2, c, 0);
    changing->SetRoomAngle(0, 40);
    host::pool::FailAllOfTag(host::pool::Tag("HFIR"));
    RunBlock(*changing, in, 2, c, 1);
    host::pool::ClearFailures();
    EXPECT_EQ(changing->GetTailPartitions(), 14);
    for (int block = 2; block < blocks; block++) {
        RunBlock(*changing, in, 2, c, block);
    }
    EXPECT_EQ(LiveBlocksOf("HFIR"), 0u);
    for (int e = 0; e < 2; e++) {
        // Block 1 keeps the old filters' output; block 2 on is the new engine's.
        for (int n = 0; n < blocks * kN; n++) {
            const int block = (n - kDelay) / kN;
            const float expected = (n < kDelay || block <= 1) ? a[e][n] : b[e][n];
            ASSERT_EQ(c[e][n], expected) << "ear " << e << " sample " << n;
        }
    }
}

TEST_F(HeadphoneFirTest, WithoutTransformOrTablesTheOutputIsSilence)
{
    host::pool::FailAllOfTag(host::pool::Tag("IPP "));
    PoolPtr<CHeadphoneFir> broken(new (NonPagedPoolNx, ZPR_POOL_TAG) CHeadphoneFir(&NoiseTables().set));
    host::pool::ClearFailures();
    ASSERT_NE(broken, nullptr);
    EXPECT_EQ(broken->InitStatus(), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(broken->GetTailPartitions(), -1);
    Planes in(8, SeededNoise(2 * kN, 12));
    broken->SetRoomAngle(0, 40);
    Planes out = Run(*broken, in, 8, 2);
    EXPECT_EQ(out, Planes(2, std::vector<float>(2 * kN, 0.0f)));

    // A pair without tables loads nothing: after the change block the output is silence.
    TableSet partial = NoiseTables();
    partial.set.Head[ZprHeadTableIndex(3, 40)] = nullptr;
    // So does a table of the wrong length.
    partial.set.TailFloats[ZprTailTableIndex(1, 0)] -= 1;
    PoolPtr<CHeadphoneFir> fir = MakeEngine(partial, 1, 39);
    fir->SetRoomAngle(0, 40);
    out = Run(*fir, in, 8, 2);
    EXPECT_EQ(fir->GetTailPartitions(), -1);
    for (int e = 0; e < 2; e++) {
        for (int n = kN + kDelay; n < 2 * kN; n++) {
            ASSERT_EQ(out[e][n], 0.0f) << n;
        }
    }
    fir->SetRoomAngle(2, 24);
    out = Run(*fir, in, 8, 1);
    EXPECT_EQ(fir->GetTailPartitions(), -1);
    // Outside the contract (input count, block length) nothing is convolved.
    out = Run(*fir, in, 3, 1);
    EXPECT_EQ(out, Planes(2, std::vector<float>(kN, 0.0f)));
}

} // namespace

namespace {

// The core's sums term by term, in float through the library's own calls: per block
// and ear, the products of head partition 0, then 1 (speakers in order), then of every tail
// partition, each a Perm product added to the sum; the inverse transform divides by N, the
// result is doubled and delayed by 255.
Planes OneAfterTheOtherReference(const TableSet& tables, int room, int code, const Planes& in, int inCount, int blocks)
{
    const int internalRoom = room == 0 ? 3 : room == 2 ? 1 : 2;
    const float* head = tables.set.Head[ZprHeadTableIndex(internalRoom, code)];
    const int group = ZprCodeGroup(code);
    const float* tail = tables.set.Tail[ZprTailTableIndex(internalRoom, group)];
    const int tailPartitions = ZprTailLength(internalRoom, group) / kN;
    const int n2 = 2 * kN;
    IppsFFTSpec_R_32f* spec = nullptr;
    EXPECT_EQ(ippsFFTInitAlloc_R_32f(&spec, HEADPHONEFIR_FFT_ORDER, IPP_FFT_DIV_INV_BY_N, ippAlgHintNone), ippStsNoErr);
    auto transform = [&](const float* first, const float* second) {
        std::vector<float> v(n2, 0.0f);
        std::copy(first, first + kN, v.begin());
        if (second != nullptr) {
            std::copy(second, second + kN, v.begin() + kN);
        }
        ippsFFTFwd_RToPerm_32f_I(v.data(), spec, nullptr);
        return v;
    };
    // The speakers as the core routes the channels, with a silent block in front.
    const int speakers = inCount == 2 ? 2 : 5;
    const size_t frames = size_t(blocks) * kN;
    Planes x(speakers, std::vector<float>(frames + kN, 0.0f));
    for (size_t n = 0; n < frames; n++) {
        for (int s = 0; s < speakers; s++) {
            float v = in[s][n];
            if (inCount != 2) {
                const float c4 = in[4][n], c5 = in[5][n];
                const float c6 = inCount == 8 ? in[6][n] : 0.0f, c7 = inCount == 8 ? in[7][n] : 0.0f;
                const float fold[5] = {in[0][n] + in[3][n], in[1][n] + in[3][n], in[2][n],
                                       inCount == 8 ? (0.95f * c4 + 0.312f * c5) + c6 : c4,
                                       inCount == 8 ? (0.312f * c4 + 0.95f * c5) + c7 : c5};
                v = fold[s];
            }
            x[s][kN + n] = v;
        }
    }
    std::vector<std::vector<std::vector<float>>> speakerSpectra(blocks);   // [block][speaker]
    std::vector<std::vector<float>> tailInputs(blocks);
    Planes out(2, std::vector<float>(frames + kDelay, 0.0f));
    std::vector<float> product(n2);
    for (int b = 0; b < blocks; b++) {
        for (int s = 0; s < speakers; s++) {
            speakerSpectra[b].push_back(transform(x[s].data() + b * kN, x[s].data() + (b + 1) * kN));
        }
        tailInputs[b].assign(n2, 0.0f);
        if (b >= 2) {
            tailInputs[b] = speakerSpectra[b - 2][0];
            for (int s = 1; s < speakers; s++) {
                ippsAdd_32f_I(speakerSpectra[b - 2][s].data(), tailInputs[b].data(), n2);
            }
        }
        for (int e = 0; e < 2; e++) {
            std::vector<float> acc(n2, 0.0f);
            for (int j = 0; j < 2 && j <= b; j++) {
                for (int s = 0; s < speakers; s++) {
                    const std::vector<float> h =
                        transform(head + (s * 2 + e) * HEADPHONEFIR_HEAD_TAPS + j * kN, nullptr);
                    ippsMulPerm_32f(h.data(), speakerSpectra[b - j][s].data(), product.data(), n2);
                    ippsAdd_32f_I(product.data(), acc.data(), n2);
                }
            }
            for (int j = 0; j < tailPartitions && j <= b; j++) {
                const std::vector<float> h = transform(tail + e * tailPartitions * kN + j * kN, nullptr);
                ippsMulPerm_32f(h.data(), tailInputs[b - j].data(), product.data(), n2);
                ippsAdd_32f_I(product.data(), acc.data(), n2);
            }
            ippsFFTInv_PermToR_32f_I(acc.data(), spec, nullptr);
            for (int n = 0; n < kN; n++) {
                out[e][kDelay + b * kN + n] = 2.0f * acc[kN + n];
            }
        }
    }
    ippsFFTFree_R_32f(spec);
    for (int e = 0; e < 2; e++) {
        out[e].resize(frames);
    }
    return out;
}

} // namespace

// Blocked by frequency, on the wide registers or not, the core's sums are those of the products
// added one after the other, bit for bit.
TEST_F(HeadphoneFirTest, OutputIsBitForBitThatOfTheProductsAddedOneAfterTheOther)
{
    const struct {
        int inputs;
        int room;
        int code;
        uint64_t hidden;
    } cases[] = {{8, 0, 40, 0}, {6, 1, 30, 0}, {2, 2, 39, 0}, {8, 0, 40, 1ull << PF_AVX2_INSTRUCTIONS_AVAILABLE}};
    for (const auto& tc : cases) {
        SCOPED_TRACE(::testing::Message() << tc.inputs << " inputs, room " << tc.room << ", hidden " << tc.hidden);
        host::processor::HideFeatures(tc.hidden);
        const int blocks = 18;
        Planes in(tc.inputs);
        for (int c = 0; c < tc.inputs; c++) {
            in[c] = SeededNoise(blocks * kN, 300 + c, 0.5f);
        }
        PoolPtr<CHeadphoneFir> fir = MakeEngine(NoiseTables(), tc.room, tc.code);
        EXPECT_EQ(Run(*fir, in, tc.inputs, blocks),
                  OneAfterTheOtherReference(NoiseTables(), tc.room, tc.code, in, tc.inputs, blocks));
    }
}

// The wide products add the same bits as the baseline ones.
TEST_F(HeadphoneFirTest, TheWidePathGivesTheBaselineBits)
{
    const int blocks = 16;
    Planes in(8);
    for (int c = 0; c < 8; c++) {
        in[c] = SeededNoise(blocks * kN, 400 + c, 0.5f);
    }
    PoolPtr<CHeadphoneFir> wide = MakeEngine(NoiseTables(), 0, 40);
    host::processor::HideFeatures(1ull << PF_AVX2_INSTRUCTIONS_AVAILABLE);
    PoolPtr<CHeadphoneFir> baseline = MakeEngine(NoiseTables(), 0, 40);
    EXPECT_EQ(Run(*wide, in, 8, blocks), Run(*baseline, in, 8, blocks));
}
