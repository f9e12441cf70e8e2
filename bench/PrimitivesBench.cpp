//
// The vector primitives of the signal path, each on the blocks the processing chain gives it
// (480 frames of 2 and of 8 channels), against a memcpy of the same traffic: a memcpy reads and
// writes each byte it copies, so it copies half the bytes the primitive reads and writes together.
//
// Reported per run: x memcpy, the primitive's best time over the memcpy's best time, measured
// side by side in the run; and the primitive's bytes read and written per second.
//
#include "DspBenchSupport.h"
#include "dsp/WideState.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include <ipps.h>

namespace {

constexpr int kFrames = 480;

struct Buffers {
    std::vector<Ipp8u> integers;       // packed samples, at most 4 bytes each
    std::vector<Ipp32f> floats;        // interleaved floats
    std::vector<std::vector<Ipp32f>> planes;
    Ipp32f* planePointers[8];
    std::vector<std::vector<Ipp16s>> planes16;
    Ipp16s* planePointers16[8];

    explicit Buffers(int channels)
        : integers(4 * kFrames * channels), floats(kFrames * channels), planes(channels, std::vector<Ipp32f>(kFrames)),
          planes16(channels, std::vector<Ipp16s>(kFrames))
    {
        for (size_t i = 0; i < integers.size(); i++) {
            integers[i] = static_cast<Ipp8u>(i * 37 + 11);
        }
        for (size_t i = 0; i < floats.size(); i++) {
            floats[i] = static_cast<Ipp32f>(static_cast<int>(i * 7919 % 2001) - 1000) / 1024.0f;
        }
        for (int c = 0; c < channels; c++) {
            planes[c] = std::vector<Ipp32f>(floats.begin() + c * kFrames, floats.begin() + (c + 1) * kFrames);
            planePointers[c] = planes[c].data();
            planePointers16[c] = planes16[c].data();
        }
    }
};

enum class Primitive { From16, From24, From32, To16, To24, To32, Deinterleave, Interleave, Deinterleave16, Interleave16 };

// Bytes the primitive reads and writes for one sample.
size_t BytesPerSample(Primitive primitive)
{
    switch (primitive) {
    case Primitive::From16:
    case Primitive::To16:
        return 2 + 4;
    case Primitive::From24:
    case Primitive::To24:
        return 3 + 4;
    case Primitive::From32:
    case Primitive::To32:
        return 4 + 4;
    case Primitive::Deinterleave16:
    case Primitive::Interleave16:
        return 2 + 2;
    default:
        return 4 + 4;
    }
}

void RunPrimitive(Primitive primitive, Buffers& b, int channels)
{
    const int samples = kFrames * channels;
    switch (primitive) {
    case Primitive::From16:
        ippsConvert_16s32f_Sfs(reinterpret_cast<const Ipp16s*>(b.integers.data()), b.floats.data(), samples, 15);
        break;
    case Primitive::From24:
        ippsConvert_24s32f_Sfs(b.integers.data(), b.floats.data(), samples, 23);
        break;
    case Primitive::From32:
        ippsConvert_32s32f_Sfs(reinterpret_cast<const Ipp32s*>(b.integers.data()), b.floats.data(), samples, 31);
        break;
    case Primitive::To16:
        ippsConvert_32f16s_Sfs(b.floats.data(), reinterpret_cast<Ipp16s*>(b.integers.data()), samples, ippRndZero, -15);
        break;
    case Primitive::To24:
        ippsConvert_32f24s_Sfs(b.floats.data(), b.integers.data(), samples, -23);
        break;
    case Primitive::To32:
        ippsConvert_32f32s_Sfs(b.floats.data(), reinterpret_cast<Ipp32s*>(b.integers.data()), samples, ippRndZero, -31);
        break;
    case Primitive::Deinterleave:
        ippsDeinterleave_32f(b.floats.data(), channels, kFrames, b.planePointers);
        break;
    case Primitive::Interleave:
        ippsInterleave_32f(b.planePointers, channels, kFrames, b.floats.data());
        break;
    case Primitive::Deinterleave16:
        ippsDeinterleave_16s(reinterpret_cast<const Ipp16s*>(b.integers.data()), channels, kFrames, b.planePointers16);
        break;
    case Primitive::Interleave16:
        ippsInterleave_16s(b.planePointers16, channels, kFrames, reinterpret_cast<Ipp16s*>(b.integers.data()));
        break;
    }
}

void BM_Primitive(benchmark::State& state, Primitive primitive, int channels)
{
    Buffers buffers(channels);
    // Inside the save of the wide register state that the processing chain takes per call.
    CDspWideState wideState;
    const size_t bytes = BytesPerSample(primitive) * kFrames * channels;
    const size_t copied = bytes / 2;
    std::vector<Ipp8u> from(copied, 1), to(copied);

    for (auto _ : state) {
        RunPrimitive(primitive, buffers, channels);
        benchmark::ClobberMemory();
    }

    enum { Measured, Memcpy };
    CBestOfRounds rounds(2);
    for (int round = 0; round < BenchRounds(30); round++) {
        rounds.Run(Measured, 50, [&] { RunPrimitive(primitive, buffers, channels); });
        rounds.Run(Memcpy, 50, [&] { memcpy(to.data(), from.data(), copied); });
    }
    state.counters["x memcpy"] = rounds.Ratio(Measured, Memcpy);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

#define PRIMITIVE_BENCHMARKS(name, primitive)                                  \
    BENCHMARK_CAPTURE(BM_Primitive, name##_2ch, primitive, 2)->MinTime(BenchMinTime(0.05));  \
    BENCHMARK_CAPTURE(BM_Primitive, name##_8ch, primitive, 8)->MinTime(BenchMinTime(0.05))

PRIMITIVE_BENCHMARKS(Convert_16s32f, Primitive::From16);
PRIMITIVE_BENCHMARKS(Convert_24s32f, Primitive::From24);
PRIMITIVE_BENCHMARKS(Convert_32s32f, Primitive::From32);
PRIMITIVE_BENCHMARKS(Convert_32f16s, Primitive::To16);
PRIMITIVE_BENCHMARKS(Convert_32f24s, Primitive::To24);
PRIMITIVE_BENCHMARKS(Convert_32f32s, Primitive::To32);
PRIMITIVE_BENCHMARKS(Deinterleave, Primitive::Deinterleave);
PRIMITIVE_BENCHMARKS(Interleave, Primitive::Interleave);
PRIMITIVE_BENCHMARKS(Deinterleave_16s, Primitive::Deinterleave16);
PRIMITIVE_BENCHMARKS(Interleave_16s, Primitive::Interleave16);

} // namespace
