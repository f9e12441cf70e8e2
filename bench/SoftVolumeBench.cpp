//
// The soft-volume node's gain stage on 512 frames: frames per second, and its time over the time
// of a plain in-place multiply of the same planes by the same gains (ippsMulC_32f_I) measured in
// the same run.
//

#include <benchmark/benchmark.h>

#include <vector>

#include <ipps.h>

#include "DspBenchSupport.h"
#include "dsp/WideState.h"

#include "model/TopoEntity.h"
#include "usb/units/UacBind.h"
#include "usb/units/UacUnitInterfaces.h"
#include "util/PoolTag.h"

namespace {

const ULONG kBenchTag = POOL_TAG('B', 'S', 'v', 'l');

//
// A unit whose volume control has Channels channels and takes every level.
//
class CBenchVolumeUnit : public IUacLevelControl, public CTopoEntity
{
public:
    DECLARE_STD_UNKNOWN();
    CBenchVolumeUnit(ULONG Channels) : CTopoEntity(NULL, 1, 0), m_Channels(Channels) {}

    STDMETHODIMP_(NTSTATUS) GetCur(ULONG, ULONG, PLONG Value) override
    {
        *Value = -6 * 65536;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) SetCur(ULONG, ULONG, LONG) override { return STATUS_SUCCESS; }
    STDMETHODIMP_(NTSTATUS) GetRange(ULONG, PLONG Maximum, PLONG Minimum, PLONG Resolution) override
    {
        *Maximum = 0;
        *Minimum = -60 * 65536;
        *Resolution = 256;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) GetChannelCount(ULONG, PULONG Count) override
    {
        *Count = m_Channels;
        return STATUS_SUCCESS;
    }

private:
    ULONG m_Channels;
};

STDMETHODIMP_(NTSTATUS) CBenchVolumeUnit::NonDelegatingQueryInterface(REFIID Interface, PVOID *Object)
{
    if (IsEqualGUID(Interface, IID_IUacLevelControl)) {
        *Object = PVOID(static_cast<IUacLevelControl *>(this));
        PUNKNOWN(*Object)->AddRef();
        return STATUS_SUCCESS;
    }
    return CTopoEntity::NonDelegatingQueryInterface(Interface, Object);
}

constexpr ULONG kFrames = 512;

void SoftVolumeProcess(benchmark::State &state, USHORT channels)
{
    CBenchSystem system(state);
    CDspWideState wideState;

    CBenchVolumeUnit *unit = new (NonPagedPoolNx, kBenchTag) CBenchVolumeUnit(channels);
    CUacSoftVolumeControl *node = new (NonPagedPoolNx, kBenchTag) CUacSoftVolumeControl(NULL, 2);
    unit->AddRef();
    node->AddRef();
    if (!NT_SUCCESS(BindSoftVolume(node, unit, UAC_CONTROL_VOLUME, NULL))) {
        state.SkipWithError("soft-volume set-up failed");
    }
    // Unity gains: repeated passes leave the samples as they are, so neither contender slows
    // down on denormals; the multiply costs the same for any gain.
    std::vector<float> gains(channels);
    for (USHORT c = 0; c < channels; c++) {
        node->SetLevel(c, 0);
        gains[c] = node->GetGain(c);
    }

    WAVEFORMATEXTENSIBLE format = {};
    format.Format.wFormatTag = WAVE_FORMAT_PCM;
    format.Format.nChannels = channels;
    std::vector<std::vector<float>> samples(channels, std::vector<float>(kFrames));
    std::vector<PFLOAT> planes(channels);
    for (USHORT c = 0; c < channels; c++) {
        for (ULONG i = 0; i < kFrames; i++) {
            samples[c][i] = 0.25f + 0.0001f * float(i);
        }
        planes[c] = samples[c].data();
    }

    // The node's Process and the plain multiply of the same planes, side by side.
    CBestOfRounds best(2);
    KIRQL oldIrql;
    KeRaiseIrql(DISPATCH_LEVEL, &oldIrql);
    for (auto _ : state) {
        benchmark::DoNotOptimize(node->Process(&format, planes.data(), kFrames));
        benchmark::ClobberMemory();
    }
    for (int round = 0; round < BenchRounds(20); round++) {
        best.Run(0, 200, [&] { node->Process(&format, planes.data(), kFrames); });
        best.Run(1, 200, [&] {
            for (USHORT c = 0; c < channels; c++) {
                ippsMulC_32f_I(gains[c], planes[c], (int)kFrames);
            }
        });
    }
    KeLowerIrql(oldIrql);

    state.counters["frames/s"] =
        benchmark::Counter((double)kFrames * (double)state.iterations(), benchmark::Counter::kIsRate);
    state.counters["x ippsMulC"] = best.Ratio(0, 1);

    node->Release();
    unit->Release();
}

BENCHMARK_CAPTURE(SoftVolumeProcess, 2ch_512, 2)->MinTime(BenchMinTime(0.2));
BENCHMARK_CAPTURE(SoftVolumeProcess, 8ch_512, 8)->MinTime(BenchMinTime(0.2));

}  // namespace
