//
// The peak limiter at 48 kHz on 2 and 8 channels, in the chunk sizes its owners use, against a
// plain copy of the same planes (the memory roofline for work done in place).
//
// The owners fill their scratch planes (cache-aligned, at most 512 frames) right before each call,
// so the limiter is timed the same way: before every call the chunk is copied from the input into
// such planes, and the time of those copies alone, measured beside it, is taken off. The limiter
// runs inside its caller's save of the wide register state, as in the processing chain, which
// takes one save per call for everything in it: that save is held around the whole measurement,
// and its own cost per chain call is reported apart.
//
// Reported per run:
//   frames/s   frames processed per second of CPU time
//   rt_factor  seconds of 48 kHz audio limited per second of CPU time (real-time factor)
//   vs_copy    time of the limiter divided by the time of copying the same data once
// and the two ratios that bound it, described at BM_PeakLimiter.
//
#include "DspBenchSupport.h"
#include "dsp/PeakLimiter.h"
#include "dsp/WideState.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace {

constexpr size_t kFramesPerIteration = 48000;   // one second of audio
constexpr size_t kScratchFrames = 512;          // the owners' largest call
constexpr double kSampleRate = 48000.0;

// Planes of one allocation, each on a cache line as the stream engine's planes are.
struct Planes {
    std::vector<float> storage;
    std::vector<float*> pointers;

    Planes(int channels, size_t frames, unsigned seed) : storage(channels * RoundUp(frames) + 16)
    {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
        float* base = reinterpret_cast<float*>((reinterpret_cast<uintptr_t>(storage.data()) + 63) & ~uintptr_t(63));
        for (int c = 0; c < channels; c++) {
            float* plane = base + c * RoundUp(frames);
            for (size_t f = 0; f < frames; f++) {
                // Loud passages every few thousand frames keep the gain moving.
                plane[f] = dist(rng) * (((f / 4000) % 2) ? 3.0f : 0.5f);
            }
            pointers.push_back(plane);
        }
    }

    Planes(const Planes&) = delete;
    Planes& operator=(const Planes&) = delete;

    static size_t RoundUp(size_t frames) { return (frames + 15) & ~size_t(15); }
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

// A limiter set up as its owners set it up, with scratch planes of its own.
class CLimiterRun
{
public:
    CLimiterRun(int Channels, size_t Chunk)
        : m_Channels(Channels), m_Chunk(Chunk), m_Input(Channels, kFramesPerIteration, 3),
          m_Scratch(Channels, kScratchFrames, 4)
    {
        WAVEFORMATEXTENSIBLE format;
        memset(&format, 0, sizeof(format));
        format.Format.nChannels = static_cast<WORD>(Channels);
        format.Format.nSamplesPerSec = 48000;
        m_Valid = m_Limiter.AllocateBuffers() != 0;
        m_Limiter.SetDeferredUpdate(0);
        m_Limiter.SetGain(2.0f);
        m_Limiter.SetThreshold(1.0f);
        m_Limiter.SetFormat(&format);
    }

    ~CLimiterRun() { m_Limiter.FreeBuffers(); }

    bool Valid() const { return m_Valid; }

    // One second of the input, chunk by chunk copied into the scratch planes and (unless Limit
    // is false) limited there: the seconds that took.
    double Run(bool Limit = true)
    {
        float* planes[8];
        for (int c = 0; c < m_Channels; c++) {
            planes[c] = m_Scratch.pointers[c];
        }
        const auto start = std::chrono::steady_clock::now();
        for (size_t offset = 0; offset < kFramesPerIteration; offset += m_Chunk) {
            const size_t n = std::min(m_Chunk, kFramesPerIteration - offset);
            for (int c = 0; c < m_Channels; c++) {
                memcpy(planes[c], m_Input.pointers[c] + offset, n * sizeof(float));
            }
            if (Limit) {
                m_Limiter.ProcessSaved(planes, static_cast<ULONG>(n), CDspWideState::SignalState());
            }
            benchmark::ClobberMemory();
        }
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        return elapsed.count();
    }

private:
    int m_Channels;
    size_t m_Chunk;
    const Planes m_Input;
    Planes m_Scratch;
    CPeakLimiter m_Limiter;
    bool m_Valid;
};

//
// The bound of the limiter's speed: the per-sample gain recurrence alone, one 128-sample ramp
// per block over as many frames, in the limiter's own arithmetic. The target moves every few
// blocks between an attack and a slow release, so that the gain is always on its way.
//
double RecurrenceSeconds()
{
    float gains[PEAK_LIMITER_BLOCK_FRAMES];
    float gain = 1.0f;
    const auto start = std::chrono::steady_clock::now();
    for (size_t block = 0; block < kFramesPerIteration / PEAK_LIMITER_BLOCK_FRAMES; block++) {
        const float target = ((block / 31) % 2) ? 0.5f : 2.0f;
        const float floor = gain * (1.0f / 8388608.0f);
        float ramp = gain;
        if (target > gain) {
            const float d = (target - gain) / 10240.0f;
            const float step = (d > floor) ? d : floor;
            for (int i = 0; i < PEAK_LIMITER_BLOCK_FRAMES; i++) {
                gains[i] = (ramp < target) ? ramp : target;
                ramp = ramp + step;
            }
            gain = (ramp < target) ? ramp : target;
        } else {
            const float d = (gain - target) / 128.0f;
            const float step = (d > floor) ? d : floor;
            for (int i = 0; i < PEAK_LIMITER_BLOCK_FRAMES; i++) {
                gains[i] = (ramp > target) ? ramp : target;
                ramp = ramp - step;
            }
            gain = (ramp > target) ? ramp : target;
        }
        benchmark::DoNotOptimize(gains);
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    return elapsed.count();
}

//
// The store bound of the limiter's work in place: each chunk of every plane goes into a ring of
// three 128-frame blocks and the block written 256 frames earlier comes back into the plane, as
// the limiter's delay line does, and nothing else.
//
class CRingCopy
{
public:
    CRingCopy(int Channels, size_t Chunk)
        : m_Chunk(Chunk), m_Input(Channels, kFramesPerIteration, 3), m_Scratch(Channels, kScratchFrames, 4),
          m_Rings(Channels, 3 * PEAK_LIMITER_BLOCK_FRAMES, 5)
    {
    }

    double Run()
    {
        const size_t ring = 3 * PEAK_LIMITER_BLOCK_FRAMES;
        const size_t channels = m_Input.pointers.size();
        size_t position = 0;
        const auto start = std::chrono::steady_clock::now();
        for (size_t offset = 0; offset < kFramesPerIteration; offset += m_Chunk) {
            const size_t n = std::min(m_Chunk, kFramesPerIteration - offset);
            for (size_t c = 0; c < channels; c++) {
                memcpy(m_Scratch.pointers[c], m_Input.pointers[c] + offset, n * sizeof(float));
            }
            for (size_t done = 0; done < n;) {
                const size_t block = PEAK_LIMITER_BLOCK_FRAMES - position % PEAK_LIMITER_BLOCK_FRAMES;
                const size_t m = std::min(block, n - done);
                const size_t read = (position + 2 * PEAK_LIMITER_BLOCK_FRAMES) % ring;
                for (size_t c = 0; c < channels; c++) {
                    float* plane = m_Scratch.pointers[c] + done;
                    memcpy(m_Rings.pointers[c] + position, plane, m * sizeof(float));
                    memcpy(plane, m_Rings.pointers[c] + read, m * sizeof(float));
                }
                position = (position + m) % ring;
                done += m;
            }
            benchmark::ClobberMemory();
        }
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        return elapsed.count();
    }

private:
    size_t m_Chunk;
    const Planes m_Input;
    Planes m_Scratch;
    Planes m_Rings;
};

//
// Reported per run, besides the rates (ratios of best rounds, measured side by side in the run):
//   ns_save       one save and restore of the wide register state: paid once per chain call
//   x bound       the limiter's time over the larger of the recurrence and the ring copy (both
//                 with the chunk copies the limiter's timing takes off taken off likewise)
//   x recurrence  the limiter's time over the time of the gain recurrence alone
//   vs 2ch rate   the limiter's frame rate over its frame rate on two channels
//
void BM_PeakLimiter(benchmark::State& state)
{
    const int channels = static_cast<int>(state.range(0));
    const size_t chunk = static_cast<size_t>(state.range(1));

    CBenchSystem system(state);
    CDspWideState wideState;
    CLimiterRun measured(channels, chunk);
    CLimiterRun stereo(2, chunk);
    CRingCopy ringCopy(channels, chunk);
    if (!measured.Valid() || !stereo.Valid()) {
        state.SkipWithError("no pool for the limiter's buffers");
        return;
    }

    // The copies into the scratch planes alone, taken off every time below.
    enum { Measured, Stereo, Recurrence, MeasuredCopies, StereoCopies, Ring, Save };
    CBestOfRounds rounds(7);
    for (int round = 0; round < BenchRounds(15); round++) {
        rounds.Keep(MeasuredCopies, measured.Run(false));
        rounds.Keep(StereoCopies, stereo.Run(false));
    }

    double limiterSeconds = 0;
    for (auto _ : state) {
        const double seconds = std::max(measured.Run() - rounds.Best(MeasuredCopies), 0.0);
        state.SetIterationTime(seconds);
        limiterSeconds += seconds;
    }

    for (int round = 0; round < BenchRounds(15); round++) {
        rounds.Keep(Measured, measured.Run());
        rounds.Keep(Stereo, stereo.Run());
        rounds.Keep(Recurrence, RecurrenceSeconds());
        rounds.Keep(Ring, ringCopy.Run());
        rounds.Keep(Save, WideStateSaveSeconds());
        rounds.Keep(MeasuredCopies, measured.Run(false));
        rounds.Keep(StereoCopies, stereo.Run(false));
    }
    const double measuredSeconds = rounds.Best(Measured) - rounds.Best(MeasuredCopies);
    const double stereoSeconds = rounds.Best(Stereo) - rounds.Best(StereoCopies);

    const double iterations = static_cast<double>(state.iterations());
    const double copySeconds = CopySecondsPerIteration(channels, chunk);
    state.counters["frames/s"] =
        benchmark::Counter(iterations * kFramesPerIteration, benchmark::Counter::kIsRate);
    state.counters["rt_factor"] =
        benchmark::Counter(iterations * kFramesPerIteration / kSampleRate, benchmark::Counter::kIsRate);
    state.counters["vs_copy"] = (limiterSeconds / iterations) / copySeconds;
    state.counters["x recurrence"] = measuredSeconds / rounds.Best(Recurrence);
    const double ring = std::max(rounds.Best(Ring) - rounds.Best(MeasuredCopies), 1e-12);
    state.counters["x ring copy"] = measuredSeconds / ring;
    state.counters["x bound"] = measuredSeconds / std::max(rounds.Best(Recurrence), ring);
    state.counters["ns_save"] = rounds.Best(Save) * 1e9;
    state.counters["vs 2ch rate"] = stereoSeconds / measuredSeconds;
}

BENCHMARK(BM_PeakLimiter)
    ->ArgNames({"channels", "chunk"})
    ->ArgsProduct({{2, 8}, {37, 240, 512}})
    ->UseManualTime()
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
