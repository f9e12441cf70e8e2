//
// The peak limiter at 48 kHz on 2 and 8 channels, in the chunk sizes its owners use, against a
// plain copy of the same planes (the memory roofline for work done in place).
//
// Reported per run:
//   frames/s   frames processed per second of CPU time
//   rt_factor  seconds of 48 kHz audio limited per second of CPU time (real-time factor)
//   vs_copy    time of the limiter divided by the time of copying the same data once
//
#include "DspBenchSupport.h"
#include "dsp/PeakLimiter.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <vector>

namespace {

constexpr size_t kFramesPerIteration = 48000;   // one second of audio
constexpr double kSampleRate = 48000.0;

struct Planes {
    std::vector<std::vector<float>> data;
    std::vector<float*> pointers;

    Planes(int channels, size_t frames, unsigned seed) : data(channels, std::vector<float>(frames))
    {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
        for (auto& plane : data) {
            for (size_t f = 0; f < frames; f++) {
                // Loud passages every few thousand frames keep the gain moving.
                plane[f] = dist(rng) * (((f / 4000) % 2) ? 3.0f : 0.5f);
            }
            pointers.push_back(plane.data());
        }
    }
};

// The plain copy: every sample of every plane read once and written once, chunk by chunk.
void CopyOnce(Planes& from, Planes& to, size_t chunk)
{
    for (size_t offset = 0; offset < kFramesPerIteration; offset += chunk) {
        const size_t n = std::min(chunk, kFramesPerIteration - offset);
        for (size_t c = 0; c < from.pointers.size(); c++) {
            memcpy(to.pointers[c] + offset, from.pointers[c] + offset, n * sizeof(float));
        }
    }
}

double CopySecondsPerIteration(int channels, size_t chunk)
{
    Planes from(channels, kFramesPerIteration, 1), to(channels, kFramesPerIteration, 2);
    double best = 1e9;
    for (int round = 0; round < 20; round++) {
        const auto start = std::chrono::steady_clock::now();
        CopyOnce(from, to, chunk);
        benchmark::ClobberMemory();
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        best = std::min(best, elapsed.count());
    }
    return best;
}

void BM_PeakLimiter(benchmark::State& state)
{
    const int channels = static_cast<int>(state.range(0));
    const size_t chunk = static_cast<size_t>(state.range(1));

    WAVEFORMATEXTENSIBLE format;
    memset(&format, 0, sizeof(format));
    format.Format.nChannels = static_cast<WORD>(channels);
    format.Format.nSamplesPerSec = 48000;

    CBenchSystem system(state);
    CPeakLimiter limiter;
    if (!limiter.AllocateBuffers()) {
        state.SkipWithError("no pool for the limiter's buffers");
        return;
    }
    limiter.SetDeferredUpdate(0);
    limiter.SetGain(2.0f);
    limiter.SetThreshold(1.0f);
    limiter.SetFormat(&format);

    Planes planes(channels, kFramesPerIteration, 3);
    const Planes original = planes;
    double limiterSeconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (int c = 0; c < channels; c++) {
            memcpy(planes.pointers[c], original.data[c].data(), kFramesPerIteration * sizeof(float));
        }
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        for (size_t offset = 0; offset < kFramesPerIteration; offset += chunk) {
            float* chunkPlanes[8];
            for (int c = 0; c < channels; c++) {
                chunkPlanes[c] = planes.pointers[c] + offset;
            }
            limiter.Process(chunkPlanes, static_cast<ULONG>(std::min(chunk, kFramesPerIteration - offset)));
        }
        benchmark::ClobberMemory();
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        limiterSeconds += elapsed.count();
    }
    limiter.FreeBuffers();

    const double iterations = static_cast<double>(state.iterations());
    const double copySeconds = CopySecondsPerIteration(channels, chunk);
    state.counters["frames/s"] =
        benchmark::Counter(iterations * kFramesPerIteration, benchmark::Counter::kIsRate);
    state.counters["rt_factor"] =
        benchmark::Counter(iterations * kFramesPerIteration / kSampleRate, benchmark::Counter::kIsRate);
    state.counters["vs_copy"] = (limiterSeconds / iterations) / copySeconds;
}

BENCHMARK(BM_PeakLimiter)
    ->ArgNames({"channels", "chunk"})
    ->ArgsProduct({{2, 8}, {37, 240, 512}})
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(BenchMinTime(0.05));

// The roofline itself, for the record.
void BM_CopyPlanes(benchmark::State& state)
{
    const int channels = static_cast<int>(state.range(0));
    Planes from(channels, kFramesPerIteration, 1), to(channels, kFramesPerIteration, 2);
    for (auto _ : state) {
        CopyOnce(from, to, 512);
        benchmark::ClobberMemory();
    }
    state.counters["frames/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kFramesPerIteration,
                           benchmark::Counter::kIsRate);
}

BENCHMARK(BM_CopyPlanes)->ArgNames({"channels"})->Arg(2)->Arg(8)->Unit(benchmark::kMicrosecond)->MinTime(BenchMinTime(0.05));

} // namespace
