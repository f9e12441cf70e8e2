//
// The surround virtualizer on 7.1 float planes in chunks of 512 frames at 48 and 96 kHz, inside a
// save of the wide register state as the processing chain runs it, against the straight
// per-sample model of the tests (tests/dsp/SurroundVirtualizerModel.h), measured in the same run
// on the same input.
//
// Reported per run:
//   ns/frame   CPU time of the thread per frame
//   rt_factor  seconds of audio processed per second of CPU time (real-time factor)
//   vs_model   time of the virtualizer divided by the time of the model for the same frames
//
#include "DspBenchSupport.h"
#include "dsp/SurroundVirtualizer.h"
#include "dsp/SurroundVirtualizerModel.h"
#include "dsp/SurroundVirtualizerTables.h"
#include "dsp/WideState.h"

#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <random>
#include <vector>

namespace {

// CPU time of this thread: the machine may be shared, wall time would count the others' work.
double ThreadSeconds()
{
    timespec now;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return now.tv_sec + now.tv_nsec * 1e-9;
}

constexpr int kChannels = 8;
constexpr int kMode = 7;
constexpr size_t kChunk = 512;

struct Input {
    std::vector<std::vector<float>> data;

    Input(size_t frames) : data(kChannels, std::vector<float>(frames))
    {
        std::mt19937 rng(17);
        std::uniform_real_distribution<float> dist(-0.4f, 0.4f);
        for (auto& plane : data) {
            for (float& v : plane) {
                v = dist(rng);
            }
        }
    }
};

// Seconds per frame of the model, best of a few passes over a quarter of a second.
double ModelSecondsPerFrame(int rate, const Input& input)
{
    const float* record = rate == 96000 ? g_SurroundRecord96000 : g_SurroundRecord48000;
    const int taps = rate == 96000 ? 4 : 2;
    const size_t frames = input.data[0].size();
    double best = 1e9;
    for (int pass = 0; pass < 3; pass++) {
        SurroundVirtualizerModel model(record, taps);
        float left = 0, right = 0, sink = 0;
        const double start = ThreadSeconds();
        for (size_t f = 0; f < frames; f++) {
            float frame[kChannels];
            for (int c = 0; c < kChannels; c++) {
                frame[c] = input.data[c][f];
            }
            model.Frame(frame, kMode, &left, &right);
            sink += left + right;
        }
        benchmark::DoNotOptimize(sink);
        best = std::min(best, (ThreadSeconds() - start) / frames);
    }
    return best;
}

void BM_SurroundVirtualizer(benchmark::State& state)
{
    const int rate = static_cast<int>(state.range(0));
    const size_t frames = rate / 4;

    CBenchSystem system(state);
    CSurroundVirtualizer* virtualizer =
        new (NonPagedPoolNx, SURROUND_VIRTUALIZER_POOL_TAG) CSurroundVirtualizer();
    if (!virtualizer) {
        state.SkipWithError("no pool for the virtualizer");
        return;
    }
    virtualizer->Init();
    virtualizer->SetFormat(rate, kMode);

    const Input input(frames);
    std::vector<std::vector<float>> planes = input.data;
    // Inside a save of the signal code's register state, as the virtualizer node runs it.
    CDspWideState wideState;
    double seconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        planes = input.data;
        state.ResumeTiming();
        const double start = ThreadSeconds();
        for (size_t offset = 0; offset < frames; offset += kChunk) {
            float* chunk[kChannels];
            for (int c = 0; c < kChannels; c++) {
                chunk[c] = planes[c].data() + offset;
            }
            virtualizer->ProcessSaved(chunk, chunk, static_cast<LONG>(std::min(kChunk, frames - offset)),
                                      wideState.Saved());
        }
        benchmark::ClobberMemory();
        seconds += ThreadSeconds() - start;
    }
    delete virtualizer;

    const double processed = static_cast<double>(state.iterations()) * frames;
    const double perFrame = seconds / processed;
    state.counters["ns/frame"] = perFrame * 1e9;
    state.counters["rt_factor"] = 1.0 / (perFrame * rate);
    state.counters["vs_model"] = perFrame / ModelSecondsPerFrame(rate, input);
}

BENCHMARK(BM_SurroundVirtualizer)
    ->ArgNames({"rate"})
    ->Arg(48000)
    ->Arg(96000)
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(BenchMinTime(0.05));

} // namespace
