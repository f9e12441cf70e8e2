//
// The whole ZPR headphone effect (block frame, rate converters and convolution core) on the
// driver's own tables, against the convolution core alone measured in the same run:
// - BM_ZprEffect/48000 and /96000: CZprEffect::Process on eight channels in calls of 512 frames.
//   Reported: us_per_512_frames, us_per_block (one block of the frame: 512 frames at 48 kHz,
//   1024 at 96 kHz, each one engine block), us_core (CHeadphoneFir::Process on an engine block
//   of eight inputs) and ratio = us_per_block / us_core, so that the share of the rate stage
//   shows (ratio - 1).
// - BM_ZprEffectCalls240: calls of 240 frames at 48 kHz; the call that closes a block carries
//   the whole block's work. Reported: the median and the 99.9th percentile per call, in us.
//
#include "DspBenchSupport.h"
#include "common/ZPR/ZprEffect.h"
#include "dsp/IppMemory.h"
#include "dsp/WideState.h"
#include "support/SeededNoise.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace {

constexpr int kEngineBlock = ZPR_DATA_LEN;

template <class T>
struct PoolDelete {
    void operator()(T* p) const { delete p; }
};

typedef std::unique_ptr<CZprEffect, PoolDelete<CZprEffect>> EffectPtr;
typedef std::unique_ptr<CHeadphoneFir, PoolDelete<CHeadphoneFir>> FirPtr;
typedef std::vector<std::vector<float>> Planes;

Planes Input(size_t frames)
{
    Planes in(8);
    for (int c = 0; c < 8; c++) {
        in[c] = SeededNoise(frames, 20 + c, 0.25f);
    }
    return in;
}

// A fresh simulated system with the library's memory hooks installed, and the save of the wide
// register state that the processing chain holds around the effect.
class CEffectSystem : public CBenchSystem
{
public:
    explicit CEffectSystem(benchmark::State& State) : CBenchSystem(State) { IppMemoryInstall(); }

private:
    CDspWideState m_WideState;
};

EffectPtr MakeEffect(int rate)
{
    EffectPtr effect(new (NonPagedPoolNx, ZPR_EFFECT_POOL_TAG) CZprEffect());
    if (effect == nullptr) {
        return effect;
    }
    effect->SetEnable(1);
    effect->SetHeadphoneAngle(3);
    WAVEFORMATEX format = {};
    format.wFormatTag = WAVE_FORMAT_IEEE_FLOAT;
    format.nChannels = 8;
    format.nSamplesPerSec = static_cast<DWORD>(rate);
    format.wBitsPerSample = 32;
    format.nBlockAlign = 32;
    format.nAvgBytesPerSec = format.nSamplesPerSec * 32;
    if (effect->SetFormat(&format) != 1) {
        effect.reset();
    }
    return effect;
}

// Per-call seconds of the effect over the input, in calls of Call frames; planes 0 and 1 take
// the input again before every call (the effect writes its result there).
std::vector<double> EffectCalls(CZprEffect& effect, const Planes& input, int call)
{
    Planes work = input;
    std::vector<double> seconds;
    const size_t total = input[0].size();
    for (size_t at = 0; at + call <= total; at += call) {
        float* p[8];
        for (int c = 0; c < 8; c++) {
            p[c] = work[c].data() + at;
        }
        const auto start = ThreadClock::now();
        effect.Process(p, call);
        seconds.push_back(SecondsSince(start));
    }
    return seconds;
}

// Seconds per engine block of the core alone, eight inputs, the effect's default settings.
double CorePerBlock(const Planes& input)
{
    FirPtr fir(new (NonPagedPoolNx, ZPR_POOL_TAG) CHeadphoneFir(&g_ZprImpulseTables));
    fir->SetRoomAngle(1, 39);
    Planes work(8, std::vector<float>(kEngineBlock));
    std::vector<float> out[2] = {std::vector<float>(kEngineBlock), std::vector<float>(kEngineBlock)};
    float* o[2] = {out[0].data(), out[1].data()};
    const size_t blocks = input[0].size() / kEngineBlock;
    double best = 1e9;
    for (int round = 0; round < BenchRounds(3); round++) {
        double total = 0;
        for (size_t b = 0; b < blocks; b++) {
            float* in[8];
            for (int c = 0; c < 8; c++) {
                std::copy(input[c].begin() + b * kEngineBlock, input[c].begin() + (b + 1) * kEngineBlock,
                          work[c].begin());
                in[c] = work[c].data();
            }
            const auto start = ThreadClock::now();
            fir->Process(o, 2, in, 8, kEngineBlock);
            total += SecondsSince(start);
        }
        best = std::min(best, total / blocks);
    }
    return best;
}

void BM_ZprEffect(benchmark::State& state)
{
    const int rate = static_cast<int>(state.range(0));
    CEffectSystem system(state);
    EffectPtr effect = MakeEffect(rate);
    if (effect == nullptr) {
        state.SkipWithError("the effect could not be built for the format");
        return;
    }
    const int blockFrames = effect->GetEngine()->GetRealDataLen();
    const Planes input = Input((SmokeRun() ? 2 : 100) * blockFrames);
    double perCall = 1e9, core = 1e9;
    for (auto _ : state) {
        const std::vector<double> calls = EffectCalls(*effect, input, 512);
        double total = 0;
        for (double s : calls) {
            total += s;
        }
        perCall = std::min(perCall, total / calls.size());
        core = std::min(core, CorePerBlock(input));
    }
    const double perBlock = perCall * blockFrames / 512;
    state.counters["us_per_512_frames"] = perCall * 1e6;
    state.counters["us_per_block"] = perBlock * 1e6;
    state.counters["us_core"] = core * 1e6;
    state.counters["ratio"] = perBlock / core;
}
BENCHMARK(BM_ZprEffect)->Arg(48000)->Arg(96000)->Iterations(BenchIterations(3))->Unit(benchmark::kMillisecond);

void BM_ZprEffectCalls240(benchmark::State& state)
{
    CEffectSystem system(state);
    EffectPtr effect = MakeEffect(48000);
    if (effect == nullptr) {
        state.SkipWithError("the effect could not be built for the format");
        return;
    }
    const Planes input = Input(240 * (SmokeRun() ? 10 : 4000));
    std::vector<double> all;
    for (auto _ : state) {
        const std::vector<double> calls = EffectCalls(*effect, input, 240);
        all.insert(all.end(), calls.begin(), calls.end());
    }
    std::sort(all.begin(), all.end());
    state.counters["us_median"] = all[all.size() / 2] * 1e6;
    state.counters["us_p999"] = all[std::min(all.size() - 1, all.size() * 999 / 1000)] * 1e6;
    state.counters["calls"] = static_cast<double>(all.size());
}
BENCHMARK(BM_ZprEffectCalls240)->Iterations(BenchIterations(3))->Unit(benchmark::kMillisecond);

} // namespace
