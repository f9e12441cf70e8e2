//
// The stream engine's processing chain with pass-through processors in lists A and B: frames per
// second, and the time of the chain over the time of a plain memcpy of the same bytes.
//

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include <host/System.h>
#include <ksmedia.h>

#include "model/StreamEngine.h"

namespace {

class PassThrough : public IStreamProcessor
{
public:
    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID, PVOID *Object) override
    {
        *Object = NULL;
        return STATUS_INVALID_PARAMETER;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP_(NTSTATUS) Reserved1() override { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) Reserved2() override { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) SetFormat(PWAVEFORMATEXTENSIBLE) override { return STATUS_SUCCESS; }
    STDMETHODIMP_(NTSTATUS) Reset() override { return STATUS_SUCCESS; }
    STDMETHODIMP_(NTSTATUS) Process(PWAVEFORMATEXTENSIBLE, PVOID, ULONG) override { return STATUS_SUCCESS; }
    STDMETHODIMP_(NTSTATUS) Stop(PWAVEFORMATEXTENSIBLE, PVOID, ULONG) override { return STATUS_SUCCESS; }
};

// 10 ms of audio at 48 kHz, as one isochronous transfer carries it.
constexpr ULONG kFrames = 480;

void ProcessBuffer(benchmark::State &state, USHORT channels, USHORT bits)
{
    host::StartSystem();

    CStreamEngine *engine = new (NonPagedPoolNx, STREAM_ENGINE_POOL_TAG) CStreamEngine(NULL, 0);
    if (engine) {
        engine->AddRef();
    }
    PassThrough a, b;
    if (!engine || !NT_SUCCESS(engine->Init(0)) || !NT_SUCCESS(engine->AllocateBuffers()) ||
        !NT_SUCCESS(engine->AddProcessor(&a)) || !NT_SUCCESS(engine->AddProcessorB(&b))) {
        state.SkipWithError("engine set-up failed");
        if (engine) {
            engine->Release();
        }
        host::StopSystem();
        return;
    }

    WAVEFORMATEXTENSIBLE format = {};
    format.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    format.Format.nChannels = channels;
    format.Format.nSamplesPerSec = 48000;
    format.Format.wBitsPerSample = bits;
    format.Format.nBlockAlign = (USHORT)(channels * bits / 8);
    format.Format.nAvgBytesPerSec = 48000 * format.Format.nBlockAlign;
    format.Format.cbSize = 22;
    format.Samples.wValidBitsPerSample = bits;
    format.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    engine->SetCurrentFormat(&format);

    const ULONG bytes = kFrames * format.Format.nBlockAlign;
    std::vector<UCHAR> block(bytes), copy(bytes);
    for (ULONG i = 0; i < bytes; i++) {
        block[i] = (UCHAR)(i * 37 + 11);
    }

    KIRQL oldIrql;
    KeRaiseIrql(DISPATCH_LEVEL, &oldIrql);
    auto chainStart = std::chrono::steady_clock::now();
    for (auto _ : state) {
        benchmark::DoNotOptimize(engine->ProcessBuffer(block.data(), bytes));
        benchmark::ClobberMemory();
    }
    auto chainTime = std::chrono::steady_clock::now() - chainStart;
    KeLowerIrql(oldIrql);

    // The same bytes copied as many times.
    auto copyStart = std::chrono::steady_clock::now();
    for (benchmark::IterationCount i = 0; i < state.iterations(); i++) {
        memcpy(copy.data(), block.data(), bytes);
        benchmark::ClobberMemory();
    }
    auto copyTime = std::chrono::steady_clock::now() - copyStart;

    state.counters["frames/s"] =
        benchmark::Counter((double)kFrames * (double)state.iterations(), benchmark::Counter::kIsRate);
    state.counters["x memcpy"] = (double)chainTime.count() / (double)(copyTime.count() ? copyTime.count() : 1);
    state.SetBytesProcessed((int64_t)state.iterations() * bytes);

    engine->Release();
    host::StopSystem();
}

BENCHMARK_CAPTURE(ProcessBuffer, 8ch_24bit, 8, 24)->MinTime(0.2);
BENCHMARK_CAPTURE(ProcessBuffer, 2ch_16bit, 2, 16)->MinTime(0.2);

}  // namespace
