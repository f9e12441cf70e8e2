//
// The family-D render chain: the ZPR node and then the virtualizer node, as the stream's chain
// orders them, each with its two limiters, on eight channels at 48 kHz in chunks of 512 frames.
// - BM_FamilyDChain/<zpr>/<virtualizer>: both switches on, both off, and one of each (1 on).
//   Reported: us_per_chunk (mean over the run, with the chunk's one save of the wide register
//   state, whose own cost is ns_save), rtf (the chunk's 512 frames of time over the time
//   it took: the real-time factor), us_reference and ratio = us_per_chunk / us_reference. The
//   reference is the physical limit of such a chunk, done through the primitives alone: five
//   forward and two inverse 1024-point transforms and 2 x (10 + 14) Perm multiply-adds.
//   With the ZPR node on (room setting 0, the longest tail), us_zita and "x zita": zita-convolver
//   doing the node's convolution work alone (ZprPeer.h), measured beside the chain in the same
//   rounds, and the chain against it. Goal, both nodes on: x zita at most 1.
//   With both on, each component's share of the chunk: share_zpr (the ZPR effect), share_virtualizer
//   (the virtualizer), share_limiters (the four limiters), share_rest (copies, fold, fade).
// - BM_FamilyDChangeChunk: the chunk that carries a switch change of both nodes together with a
//   room change of the ZPR node. Reported: us_per_chunk, ratio to the reference.
//
#include "DspBenchSupport.h"
#include "FamilyDBenchNodes.h"
#include "ZprPeer.h"
#include "dsp/ChannelLayout.h"
#include "dsp/IppMemory.h"
#include "dsp/WideState.h"
#include "dsp/VirtualSurroundNode.h"
#include "dsp/ZprNode.h"
#include "support/SeededNoise.h"
#include "usb/units/UacUnit.h"

#include <benchmark/benchmark.h>
#include <ipps.h>
#include <ksmedia.h>

#include <algorithm>
#include <vector>

namespace {

constexpr ULONG kChunk = 512;
constexpr int kChunks = 400;
typedef std::vector<std::vector<float>> Planes;

WAVEFORMATEXTENSIBLE Format()
{
    WAVEFORMATEXTENSIBLE format{};
    format.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    format.Format.nChannels = 8;
    format.Format.nSamplesPerSec = 48000;
    format.Format.wBitsPerSample = 16;
    format.Format.nBlockAlign = 16;
    format.Format.nAvgBytesPerSec = 48000 * 16;
    format.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
    format.Samples.wValidBitsPerSample = 16;
    format.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    return format;
}

Planes Input()
{
    Planes in(8);
    for (int c = 0; c < 8; c++) {
        in[c] = SeededNoise(kChunk * kChunks, 40 + c, 0.2f);
    }
    return in;
}

// The chain of one unit, built and initialised as the unit builds it.
class CChain
{
public:
    explicit CChain(const WAVEFORMATEXTENSIBLE &Format) : m_Format(Format)
    {
        static_cast<IStreamProcessor *>(m_Nodes.Zpr())->SetFormat(&m_Format);
        static_cast<IStreamProcessor *>(m_Nodes.Virtualizer())->SetFormat(&m_Format);
    }

    // Sets the switches; the next chunk takes the change.
    void Switch(bool Zpr, bool Virtualizer) { m_Nodes.Switch(Zpr, Virtualizer); }
    void SetRoom(ULONG Room) { static_cast<IDspSwitch *>(m_Nodes.Zpr())->SetParams(ZPR_NODE_ROOM, 1, &Room); }

    // One chunk at DISPATCH_LEVEL inside one save of the wide register state, as the stream
    // engine runs it; seconds of thread time.
    double Chunk(PFLOAT *Planes)
    {
        KIRQL oldIrql;
        KeRaiseIrql(DISPATCH_LEVEL, &oldIrql);
        const double start = ThreadClock::now();
        {
            CDspWideState wideState;
            static_cast<IStreamProcessor *>(m_Nodes.Zpr())->Process(&m_Format, Planes, kChunk);
            static_cast<IStreamProcessor *>(m_Nodes.Virtualizer())->Process(&m_Format, Planes, kChunk);
        }
        const double seconds = SecondsSince(start);
        KeLowerIrql(oldIrql);
        return seconds;
    }

private:
    WAVEFORMATEXTENSIBLE m_Format;
    CFamilyDNodes m_Nodes;
};

// Fresh planes of chunk Index of the input (the chain writes its result into them).
void Load(const Planes &Input, int Index, Planes &Work, PFLOAT *P)
{
    for (int c = 0; c < 8; c++) {
        std::copy(Input[c].begin() + size_t(Index) * kChunk, Input[c].begin() + size_t(Index + 1) * kChunk,
                  Work[c].begin());
        P[c] = Work[c].data();
    }
}

// Seconds per chunk of each component alone, on the same input: the ZPR effect, the
// virtualizer, one limiter of eight channels.
struct Components {
    double zpr, virtualizer, limiter;
};

Components MeasureComponents(const WAVEFORMATEXTENSIBLE &Format, const Planes &Input)
{
    Components best{1e9, 1e9, 1e9};
    CZprEffect *effect = new (NonPagedPoolNx, EFFECT_NODE_OBJECT_TAG) CZprEffect();
    effect->SetEnable(1);
    effect->SetHeadphoneAngle(3);
    WAVEFORMATEX effectFormat{};
    effectFormat.wFormatTag = WAVE_FORMAT_IEEE_FLOAT;
    effectFormat.nChannels = 8;
    effectFormat.nSamplesPerSec = 48000;
    effectFormat.wBitsPerSample = 16;
    effect->SetFormat(&effectFormat);
    CSurroundVirtualizer *virtualizer = new (NonPagedPoolNx, EFFECT_NODE_PLANE_TAG) CSurroundVirtualizer();
    virtualizer->Init();
    virtualizer->SetFormat(48000, 7);
    CPeakLimiter *limiter = new (NonPagedPoolNx, EFFECT_NODE_OBJECT_TAG) CPeakLimiter();
    limiter->AllocateBuffers();
    limiter->SetGain(2.0f);
    limiter->SetThreshold(1.0f);
    limiter->SetFormat(&Format);

    Planes work(8, std::vector<float>(kChunk));
    PFLOAT p[8];
    const int chunks = SmokeRun() ? 2 : kChunks;
    for (int round = 0; round < BenchRounds(2); round++) {
        double sums[3] = {0, 0, 0};
        for (int i = 0; i < chunks; i++) {
            KIRQL oldIrql;
            KeRaiseIrql(DISPATCH_LEVEL, &oldIrql);
            Load(Input, i, work, p);
            double start = ThreadClock::now();
            effect->Process(p, int(kChunk));
            sums[0] += SecondsSince(start);
            Load(Input, i, work, p);
            start = ThreadClock::now();
            // Inside the run's save, as the virtualizer node runs it in the chain.
            virtualizer->ProcessSaved(p, p, LONG(kChunk), CDspWideState::SignalState());
            sums[1] += SecondsSince(start);
            Load(Input, i, work, p);
            start = ThreadClock::now();
            limiter->Process(p, kChunk);
            sums[2] += SecondsSince(start);
            KeLowerIrql(oldIrql);
        }
        best.zpr = std::min(best.zpr, sums[0] / chunks);
        best.virtualizer = std::min(best.virtualizer, sums[1] / chunks);
        best.limiter = std::min(best.limiter, sums[2] / chunks);
    }
    limiter->FreeBuffers();
    delete limiter;
    delete virtualizer;
    delete effect;
    return best;
}

// The components alone run inside a save of the wide register state held for the whole run; the
// chain's chunks take one each, as the processing chain does.
class CChainSystem : public CBenchSystem
{
public:
    explicit CChainSystem(benchmark::State &State) : CBenchSystem(State) { IppMemoryInstall(); }

private:
    CDspWideState m_WideState;
};

void BM_FamilyDChain(benchmark::State &state)
{
    CChainSystem system(state);
    const bool zprOn = state.range(0) != 0;
    const bool virtualizerOn = state.range(1) != 0;
    const WAVEFORMATEXTENSIBLE format = Format();
    const Planes input = Input();
    CChain chain(format);
    chain.Switch(zprOn, virtualizerOn);
    chain.SetRoom(0);
    CZitaPeer zita;
    if (zprOn && !zita.Configure(0, 39)) {
        state.SkipWithError("zita-convolver refused the configuration");
        return;
    }

    Planes work(8, std::vector<float>(kChunk));
    PFLOAT p[8];
    // The first chunks take the switches and fade; the effect's blocks fill.
    for (int i = 0; i < 4; i++) {
        Load(input, i, work, p);
        chain.Chunk(p);
    }
    const int chunks = SmokeRun() ? 2 : kChunks;
    double perChunk = 1e9;
    double reference = 1e9;
    double peer = 1e9;
    for (auto _ : state) {
        double total = 0;
        for (int i = 0; i < chunks; i++) {
            Load(input, i, work, p);
            total += chain.Chunk(p);
        }
        perChunk = std::min(perChunk, total / chunks);
        reference = std::min(reference, FamilyDChainReference());
        if (zprOn) {
            peer = std::min(peer, zita.PerBlock(input, chunks, nullptr));
        }
    }
    state.counters["us_per_chunk"] = perChunk * 1e6;
    state.counters["ns_save"] = WideStateSaveSeconds() * 1e9;
    state.counters["rtf"] = (double(kChunk) / 48000.0) / perChunk;
    state.counters["us_reference"] = reference * 1e6;
    state.counters["ratio"] = perChunk / reference;
    if (zprOn) {
        state.counters["us_zita"] = peer * 1e6;
        state.counters["x zita"] = perChunk / peer;
    }
    if (zprOn && virtualizerOn) {
        const Components parts = MeasureComponents(format, input);
        const double limiters = 4 * parts.limiter;
        state.counters["share_zpr"] = parts.zpr / perChunk;
        state.counters["share_virtualizer"] = parts.virtualizer / perChunk;
        state.counters["share_limiters"] = limiters / perChunk;
        state.counters["share_rest"] = 1.0 - (parts.zpr + parts.virtualizer + limiters) / perChunk;
    }
}
BENCHMARK(BM_FamilyDChain)
    ->ArgNames({"zpr", "virtualizer"})
    ->Args({1, 1})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Iterations(BenchIterations(3))
    ->Unit(benchmark::kMillisecond);

void BM_FamilyDChangeChunk(benchmark::State &state)
{
    CChainSystem system(state);
    const WAVEFORMATEXTENSIBLE format = Format();
    const Planes input = Input();
    CChain chain(format);

    Planes work(8, std::vector<float>(kChunk));
    PFLOAT p[8];
    const int changes = SmokeRun() ? 1 : 40;
    double perChunk = 1e9;
    double reference = 1e9;
    for (auto _ : state) {
        double total = 0;
        for (int k = 0; k < changes; k++) {
            // Steady chunks between the changes, so that each change meets a settled chain.
            for (int i = 0; i < 3; i++) {
                Load(input, (4 * k + i) % kChunks, work, p);
                chain.Chunk(p);
            }
            chain.Switch(!(k & 1), !(k & 1));
            chain.SetRoom(ULONG(k % 3));
            Load(input, (4 * k + 3) % kChunks, work, p);
            total += chain.Chunk(p);
        }
        perChunk = std::min(perChunk, total / changes);
        reference = std::min(reference, FamilyDChainReference());
    }
    state.counters["us_per_chunk"] = perChunk * 1e6;
    state.counters["us_reference"] = reference * 1e6;
    state.counters["ratio"] = perChunk / reference;
}
BENCHMARK(BM_FamilyDChangeChunk)->Iterations(BenchIterations(3))->Unit(benchmark::kMillisecond);

} // namespace
