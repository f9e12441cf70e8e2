//
// The ZPR headphone engine's core against peers measured in the same run:
// - BM_ZprConvolution: CHeadphoneFir::Process with eight inputs (room setting 0: 14 tail
//   partitions; setting 2: 6) against zita-convolver (Debian libzita-convolver-dev) doing the
//   same work: six inputs (the five speakers and their sum), two outputs, 1024-tap head responses
//   per speaker and ear, the tail on the sum from offset 1024, uniformly partitioned at 512 in the
//   calling thread. Both outputs are compared once, latencies aligned. Reported: us_ours and
//   us_zita per 512-frame block and ratio = ours / zita (goal: at most 0.35).
// - BM_ZprChangeBlock: a block that loads new tables, runs the second pass and crossfades, in us,
//   and its ratio to a steady block.
// - BM_PermFftPair: a forward and inverse 1024-point transform through the ipps calls against
//   FFTW's own r2c + c2r at its best (measured plans, no copies): the cost of the Perm packing
//   and of the transform's own planning.
// - BM_LinearPhaseIir: CLinearPhaseIIR::Process on 512-sample blocks against the filter's
//   equation as a textbook per-sample loop doing the same two passes.
//
#include "DspBenchSupport.h"
#include "ZprPeer.h"
#include "common/ZPR/LinearPhaseIIR.h"
#include "common/ZPR/headphonefir.h"
#include "dsp/IppMemory.h"
#include "dsp/WideState.h"
#include "support/SeededNoise.h"

#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

namespace {

constexpr int kN = HEADPHONEFIR_N;
constexpr int kBlocks = 200;

// The engine's system: a fresh simulated system with the library's memory hooks installed, and
// the save of the wide register state that the processing chain holds around the engine.
class CEngineSystem : public CBenchSystem
{
public:
    explicit CEngineSystem(benchmark::State& State) : CBenchSystem(State) { IppMemoryInstall(); }

private:
    CDspWideState m_WideState;
};

struct FirDelete {
    void operator()(CHeadphoneFir* p) const { delete p; }
};
typedef std::unique_ptr<CHeadphoneFir, FirDelete> FirPtr;

// An engine with (room setting, code) loaded and an empty history.
FirPtr MakeEngine(int room, int code)
{
    FirPtr fir(new (NonPagedPoolNx, ZPR_POOL_TAG) CHeadphoneFir(&ZprBenchTables()));
    std::vector<std::vector<float>> zeros(8, std::vector<float>(kN, 0.0f));
    std::vector<float> out[2] = {std::vector<float>(kN), std::vector<float>(kN)};
    float* in[8];
    for (int c = 0; c < 8; c++) {
        in[c] = zeros[c].data();
    }
    float* o[2] = {out[0].data(), out[1].data()};
    fir->SetRoomAngle(room, code);
    fir->Process(o, 2, in, 8, kN);
    fir->Reset();
    return fir;
}

// Eight input channels of kBlocks blocks; only channels 0 to 5 carry signal, so the same input
// drives zita's five speakers.
std::vector<std::vector<float>> Input()
{
    std::vector<std::vector<float>> in(8, std::vector<float>(kBlocks * kN, 0.0f));
    for (int c = 0; c < 6; c++) {
        in[c] = SeededNoise(kBlocks * kN, 10 + c, 0.25f);
    }
    return in;
}

// Ours over kBlocks blocks, best of a few rounds; the output goes to out when given.
double OursPerBlock(CHeadphoneFir& fir, const std::vector<std::vector<float>>& input,
                    std::vector<std::vector<float>>* out)
{
    std::vector<std::vector<float>> work(8, std::vector<float>(kN));
    std::vector<float> result[2] = {std::vector<float>(kN), std::vector<float>(kN)};
    double best = 1e9;
    for (int round = 0; round < 5; round++) {
        fir.Reset();
        double total = 0;
        for (int b = 0; b < kBlocks; b++) {
            float* in[8];
            for (int c = 0; c < 8; c++) {
                std::copy(input[c].begin() + b * kN, input[c].begin() + (b + 1) * kN, work[c].begin());
                in[c] = work[c].data();
            }
            float* o[2] = {result[0].data(), result[1].data()};
            const auto start = ThreadClock::now();
            fir.Process(o, 2, in, 8, kN);
            total += SecondsSince(start);
            if (out != nullptr && round == 0) {
                for (int e = 0; e < 2; e++) {
                    std::copy(result[e].begin(), result[e].end(), (*out)[e].begin() + b * kN);
                }
            }
        }
        best = std::min(best, total / kBlocks);
    }
    return best;
}

// Largest difference between ours and 2 x zita's output once ours is moved back by its delay
// and zita's by its latency, relative to the peak.
double AlignedDifference(const std::vector<std::vector<float>>& ours, const std::vector<std::vector<float>>& zita)
{
    double best = 1e9;
    for (int zitaLatency : {0}) {
        double worst = 0, peak = 0;
        for (int e = 0; e < 2; e++) {
            for (int n = 2 * kN; n + HEADPHONEFIR_CTC_DELAY < kBlocks * kN; n++) {
                if (n + zitaLatency >= kBlocks * kN) {
                    break;
                }
                const double a = ours[e][n + HEADPHONEFIR_CTC_DELAY];
                const double b = 2.0 * zita[e][n + zitaLatency];
                worst = std::max(worst, std::fabs(a - b));
                peak = std::max(peak, std::fabs(b));
            }
        }
        best = std::min(best, worst / peak);
    }
    return best;
}

void BM_ZprConvolution(benchmark::State& state)
{
    const int room = static_cast<int>(state.range(0));
    CEngineSystem system(state);
    const std::vector<std::vector<float>> input = Input();
    FirPtr fir = MakeEngine(room, 39);
    CZitaPeer zita;
    if (!zita.Configure(room, 39)) {
        state.SkipWithError("zita-convolver refused the configuration");
        return;
    }
    std::vector<std::vector<float>> ours(2, std::vector<float>(kBlocks * kN));
    std::vector<std::vector<float>> theirs(2, std::vector<float>(kBlocks * kN));
    double oursSeconds = OursPerBlock(*fir, input, &ours);
    double zitaSeconds = zita.PerBlock(input, kBlocks, &theirs);
    const double difference = AlignedDifference(ours, theirs);
    if (difference > 1e-4) {
        state.SkipWithError("the outputs of the two engines differ");
        return;
    }
    for (auto _ : state) {
        oursSeconds = std::min(oursSeconds, OursPerBlock(*fir, input, nullptr));
        zitaSeconds = std::min(zitaSeconds, zita.PerBlock(input, kBlocks, nullptr));
    }
    state.counters["us_ours"] = oursSeconds * 1e6;
    state.counters["us_zita"] = zitaSeconds * 1e6;
    state.counters["ratio"] = oursSeconds / zitaSeconds;
    state.counters["max_diff"] = difference;
    state.counters["tail_partitions"] = fir->GetTailPartitions();
}
BENCHMARK(BM_ZprConvolution)->Arg(0)->Arg(2)->Iterations(BenchIterations(3))->Unit(benchmark::kMillisecond);

void BM_ZprChangeBlock(benchmark::State& state)
{
    CEngineSystem system(state);
    const std::vector<std::vector<float>> input = Input();
    FirPtr fir = MakeEngine(0, 39);
    std::vector<std::vector<float>> work(8, std::vector<float>(kN));
    std::vector<float> result[2] = {std::vector<float>(kN), std::vector<float>(kN)};
    float* in[8];
    float* o[2] = {result[0].data(), result[1].data()};
    double steady = 0, change = 0;
    int steadyCount = 0, changeCount = 0;
    int block = 0;
    for (auto _ : state) {
        for (int i = 0; i < 40; i++, block = (block + 1) % kBlocks) {
            for (int c = 0; c < 8; c++) {
                std::copy(input[c].begin() + block * kN, input[c].begin() + (block + 1) * kN, work[c].begin());
                in[c] = work[c].data();
            }
            const bool changing = (i % 4 == 0);
            if (changing) {
                fir->SetRoomAngle((i / 4) % 2 == 0 ? 2 : 0, 39);
            }
            const auto start = ThreadClock::now();
            fir->Process(o, 2, in, 8, kN);
            const double seconds = SecondsSince(start);
            (changing ? change : steady) += seconds;
            (changing ? changeCount : steadyCount)++;
        }
    }
    state.counters["us_change"] = change / changeCount * 1e6;
    state.counters["us_steady"] = steady / steadyCount * 1e6;
    state.counters["ratio"] = (change / changeCount) / (steady / steadyCount);
}
BENCHMARK(BM_ZprChangeBlock)->Iterations(BenchIterations(50))->Unit(benchmark::kMillisecond);

void BM_PermFftPair(benchmark::State& state)
{
    CEngineSystem system(state);
    const int n = HEADPHONEFIR_FFT_LEN;
    IppsFFTSpec_R_32f* spec = nullptr;
    ippsFFTInitAlloc_R_32f(&spec, HEADPHONEFIR_FFT_ORDER, IPP_FFT_DIV_INV_BY_N, ippAlgHintNone);
    // FFTW at its best: measured plans, made before anything is timed (planning overwrites the
    // arrays, so the data goes in afterwards), out of place so that nothing is copied back in
    // the timed loop and the unscaled round trip never feeds itself.
    float* real = fftwf_alloc_real(n);
    float* back = fftwf_alloc_real(n);
    fftwf_complex* spectrum = fftwf_alloc_complex(n / 2 + 1);
    fftwf_plan forward = fftwf_plan_dft_r2c_1d(n, real, spectrum, FFTW_MEASURE);
    fftwf_plan inverse = fftwf_plan_dft_c2r_1d(n, spectrum, back, FFTW_MEASURE);
    const std::vector<float> data = SeededNoise(n, 5, 1.0f);
    std::copy(data.begin(), data.end(), real);
    std::vector<float> buf = data;
    const int reps = 2000;
    double ours = 1e9, theirs = 1e9;
    for (auto _ : state) {
        auto start = ThreadClock::now();
        for (int r = 0; r < reps; r++) {
            ippsFFTFwd_RToPerm_32f_I(buf.data(), spec, nullptr);
            ippsFFTInv_PermToR_32f_I(buf.data(), spec, nullptr);
        }
        ours = std::min(ours, SecondsSince(start) / reps);
        start = ThreadClock::now();
        for (int r = 0; r < reps; r++) {
            fftwf_execute(forward);
            fftwf_execute(inverse);
        }
        theirs = std::min(theirs, SecondsSince(start) / reps);
        benchmark::DoNotOptimize(buf.data());
        benchmark::DoNotOptimize(back);
    }
    state.counters["us_ipps"] = ours * 1e6;
    state.counters["us_fftw"] = theirs * 1e6;
    state.counters["ratio"] = ours / theirs;
    fftwf_destroy_plan(forward);
    fftwf_destroy_plan(inverse);
    fftwf_free(real);
    fftwf_free(back);
    fftwf_free(spectrum);
    ippsFFTFree_R_32f(spec);
}
BENCHMARK(BM_PermFftPair)->Iterations(BenchIterations(20))->Unit(benchmark::kMillisecond);

// The filter's equation, one sample at a time, as a textbook writes it.
struct TextbookIir {
    double b[4];
    double a[4];
    float x1 = 0, x2 = 0, x3 = 0, y1 = 0, y2 = 0, y3 = 0;
    void Run(const float* in, float* out, int len)
    {
        const float b0 = float(b[0]), b1 = float(b[1]), b2 = float(b[2]), b3 = float(b[3]);
        const float a1 = float(a[1]), a2 = float(a[2]), a3 = float(a[3]);
        for (int n = 0; n < len; n++) {
            const float x = in[n];
            const float y = b0 * x + b1 * x1 + b2 * x2 + b3 * x3 - a1 * y1 - a2 * y2 - a3 * y3;
            x3 = x2;
            x2 = x1;
            x1 = x;
            y3 = y2;
            y2 = y1;
            y1 = y;
            out[n] = y;
        }
    }
};

void BM_LinearPhaseIir(benchmark::State& state)
{
    const int factor = static_cast<int>(state.range(0));
    CEngineSystem system(state);
    std::unique_ptr<CLinearPhaseIIR> filter(new (NonPagedPoolNx, ZPR_POOL_TAG) CLinearPhaseIIR(64));
    filter->Init(factor);
    const std::vector<float> data = SeededNoise(kN * 64, 6, 1.0f);
    std::vector<float> out(kN);
    const TextbookIir coefficients[2] = {
        {{1.0 / 6, 0.5, 0.5, 1.0 / 6}, {1, 0, 1.0 / 3, 0}},
        {{0.06385592, 0.19156778, 0.19156778, 0.06385592}, {1, -0.96577972, 0.58264416, -0.10601705}},
    };
    TextbookIir forward = coefficients[factor - 1], backward = coefficients[factor - 1];
    std::vector<float> fwd(kN + 64, 0.0f), rev(kN + 64), bwd(kN + 64);
    double ours = 1e9, textbook = 1e9;
    for (auto _ : state) {
        auto start = ThreadClock::now();
        for (size_t at = 0; at < data.size(); at += kN) {
            filter->Process(out.data(), data.data() + at, kN);
        }
        ours = std::min(ours, SecondsSince(start) / 64);
        benchmark::DoNotOptimize(out.data());
        start = ThreadClock::now();
        for (size_t at = 0; at < data.size(); at += kN) {
            forward.Run(data.data() + at, fwd.data() + 64, kN);
            std::reverse_copy(fwd.begin(), fwd.end(), rev.begin());
            backward.Run(rev.data(), bwd.data(), kN + 64);
            std::reverse_copy(bwd.begin() + 64, bwd.end(), out.begin());
            std::copy(fwd.begin() + kN, fwd.end(), fwd.begin());
        }
        textbook = std::min(textbook, SecondsSince(start) / 64);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["us_ours"] = ours * 1e6;
    state.counters["us_textbook"] = textbook * 1e6;
    state.counters["ratio"] = ours / textbook;
}
BENCHMARK(BM_LinearPhaseIir)->Arg(1)->Arg(2)->Iterations(BenchIterations(20))->Unit(benchmark::kMillisecond);

} // namespace
