//
// The stream engine's processing chain with pass-through processors in lists A and B, on one
// isochronous transfer's block (10 ms at 48 kHz).
//
// Reported per run (ratios of best rounds, measured side by side in the run):
//   frames/s       frames through the chain per second
//   x primitives   the chain's time over the same primitive calls made back to back on the same
//                  block (16-bit: split into channels and convert each, convert each back and
//                  interleave; other sizes: convert into a scratch buffer and split, interleave
//                  and convert back): what the chain costs around the primitives
//   x memcpy       the chain's time over a memcpy of the block
//   ns_save        the one save of the wide register state each call takes (the primitives
//                  back to back take it too)
//
// FamilyAListA runs 16-bit PCM through family A's list A: the software mute and gain nodes in
// control mode 3 (unmuted, the gain at its level), the headset processor in state 1 and the
// channel swap. Reported:
//   frames/s       frames through that chain per second
//   x pass-through the chain's time over the same engine with pass-through processors
//
#include "DspBenchSupport.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include <ipps.h>
#include <ksmedia.h>

#include "dsp/WideState.h"
#include "model/StreamEngine.h"
#include "usb/units/ChannelSwapProcessor.h"
#include "usb/units/FamilyASoftwareNodes.h"
#include "usb/units/HeadsetStateProcessor.h"
#include "util/PoolTag.h"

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
constexpr ULONG kBenchTag = POOL_TAG('B', 'n', 'c', 'h');

// An engine whose scratch buffer and planes the reference below can borrow.
class CBenchEngine : public CStreamEngine
{
public:
    CBenchEngine() : CStreamEngine(NULL, 0) {}
    Ipp32f *Scratch() const { return (Ipp32f *)m_ScratchBuffer; }
    Ipp32f *const *Planes() const { return m_Planes; }
};

// The reference: the chain's primitive calls, on the engine's own scratch buffer and planes, so
// that both run on the same memory and the ratio holds only what the chain adds around them.
class CPrimitiveChain
{
public:
    CPrimitiveChain(const CBenchEngine &Engine, USHORT Channels, USHORT Bits)
        : m_Channels(Channels), m_Bits(Bits), m_Scratch(Engine.Scratch())
    {
        for (USHORT c = 0; c < Channels; c++) {
            m_Planes[c] = Engine.Planes()[c];
        }
    }

    void Run(PUCHAR Block, ULONG Frames)
    {
        const int samples = (int)(Frames * m_Channels);
        if (m_Bits == 16) {
            Ipp16s *planes16[8];
            for (USHORT c = 0; c < m_Channels; c++) {
                planes16[c] = (Ipp16s *)m_Scratch + c * 512;
            }
            ippsDeinterleave_16s((const Ipp16s *)Block, m_Channels, (int)Frames, planes16);
            for (USHORT c = 0; c < m_Channels; c++) {
                ippsConvert_16s32f_Sfs(planes16[c], m_Planes[c], (int)Frames, 15);
            }
            for (USHORT c = 0; c < m_Channels; c++) {
                ippsConvert_32f16s_Sfs(m_Planes[c], planes16[c], (int)Frames, ippRndZero, -15);
            }
            ippsInterleave_16s(planes16, m_Channels, (int)Frames, (Ipp16s *)Block);
            return;
        }
        switch (m_Bits) {
        case 24:
            ippsConvert_24s32f_Sfs(Block, m_Scratch, samples, 23);
            break;
        default:
            ippsConvert_32s32f_Sfs((const Ipp32s *)Block, m_Scratch, samples, 31);
            break;
        }
        ippsDeinterleave_32f(m_Scratch, m_Channels, (int)Frames, m_Planes);
        ippsInterleave_32f(m_Planes, m_Channels, (int)Frames, m_Scratch);
        switch (m_Bits) {
        case 24:
            ippsConvert_32f24s_Sfs(m_Scratch, Block, samples, -23);
            break;
        default:
            ippsConvert_32f32s_Sfs(m_Scratch, (Ipp32s *)Block, samples, ippRndZero, -31);
            break;
        }
    }

private:
    USHORT m_Channels;
    USHORT m_Bits;
    Ipp32f *m_Scratch;
    Ipp32f *m_Planes[8] = {};
};

void ProcessBuffer(benchmark::State &state, USHORT channels, USHORT bits)
{
    CBenchSystem system(state);

    CBenchEngine *engine = new (NonPagedPoolNx, STREAM_ENGINE_POOL_TAG) CBenchEngine();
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
        return;
    }
    CPrimitiveChain reference(*engine, channels, bits);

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
    for (auto _ : state) {
        benchmark::DoNotOptimize(engine->ProcessBuffer(block.data(), bytes));
        benchmark::ClobberMemory();
    }

    enum { Chain, Primitives, Memcpy, Save };
    CBestOfRounds rounds(4);
    for (int round = 0; round < BenchRounds(30); round++) {
        rounds.Run(Chain, 50, [&] { engine->ProcessBuffer(block.data(), bytes); });
        // The primitives need the save of the wide register state that the chain takes per call.
        rounds.Run(Primitives, 50, [&] {
            CDspWideState wideState;
            reference.Run(block.data(), kFrames);
        });
        rounds.Run(Memcpy, 50, [&] { memcpy(copy.data(), block.data(), bytes); });
        rounds.Keep(Save, WideStateSaveSeconds());
    }
    KeLowerIrql(oldIrql);
    state.counters["ns_save"] = rounds.Best(Save) * 1e9;

    state.counters["frames/s"] =
        benchmark::Counter((double)kFrames * (double)state.iterations(), benchmark::Counter::kIsRate);
    state.counters["x primitives"] = rounds.Ratio(Chain, Primitives);
    state.counters["x memcpy"] = rounds.Ratio(Chain, Memcpy);
    state.SetBytesProcessed((int64_t)state.iterations() * bytes);

    engine->Release();
}

//
// Family A's list A beside pass-through processors, on engines built alike.
//
class CEngineUnderTest
{
public:
    explicit CEngineUnderTest(const WAVEFORMATEXTENSIBLE &Format)
    {
        m_Engine = new (NonPagedPoolNx, STREAM_ENGINE_POOL_TAG) CStreamEngine(NULL, 0);
        if (m_Engine) {
            m_Engine->AddRef();
            m_Valid = NT_SUCCESS(m_Engine->Init(0)) && NT_SUCCESS(m_Engine->AllocateBuffers());
            m_Engine->SetCurrentFormat(&Format);
        }
    }
    ~CEngineUnderTest()
    {
        if (m_Engine) {
            m_Engine->Release();
        }
    }
    bool Add(PSTREAMPROCESSOR Processor)
    {
        m_Valid = m_Valid && NT_SUCCESS(m_Engine->AddProcessor(Processor));
        return m_Valid;
    }
    bool Valid() const { return m_Engine && m_Valid; }
    CStreamEngine *operator->() { return m_Engine; }

private:
    CStreamEngine *m_Engine = NULL;
    bool m_Valid = false;
};

template <class T> T *NewObject(ULONG Id)
{
    T *object = new (NonPagedPoolNx, kBenchTag) T(NULL, Id);
    if (object) {
        object->AddRef();
    }
    return object;
}

void FamilyAListA(benchmark::State &state, USHORT channels)
{
    CBenchSystem system(state);

    WAVEFORMATEXTENSIBLE format = {};
    format.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    format.Format.nChannels = channels;
    format.Format.nSamplesPerSec = 48000;
    format.Format.wBitsPerSample = 16;
    format.Format.nBlockAlign = (USHORT)(channels * 2);
    format.Format.nAvgBytesPerSec = 48000 * format.Format.nBlockAlign;
    format.Format.cbSize = 22;
    format.Samples.wValidBitsPerSample = 16;
    format.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;

    // Nodes without a unit: their values live in the driver alone, which is all Process reads.
    CSoftwareMuteNode *mute = NewObject<CSoftwareMuteNode>(1);
    CSoftwareGainNode *gain = NewObject<CSoftwareGainNode>(2);
    CHeadsetStateProcessor *headset = new (NonPagedPoolNx, kBenchTag) CHeadsetStateProcessor(NULL);
    CChannelSwapProcessor *swap = new (NonPagedPoolNx, kBenchTag) CChannelSwapProcessor(NULL);
    if (headset) {
        headset->AddRef();
        headset->SetState(HEADSET_STATE_ATTENUATE);
    }
    if (swap) {
        swap->AddRef();
    }
    bool nodes = mute && gain && NT_SUCCESS(mute->Initialize(0, 1)) &&
                 NT_SUCCESS(gain->Initialize(0, channels, 0, -96 * 65536, 0x4000)) &&
                 NT_SUCCESS(mute->SetMode(SOFTWARE_NODE_ACTIVE_MODE, NULL)) &&
                 NT_SUCCESS(gain->SetMode(SOFTWARE_NODE_ACTIVE_MODE, NULL));

    PassThrough pass[4];
    CEngineUnderTest familyA(format), reference(format);
    bool built = nodes && headset && swap && familyA.Valid() && reference.Valid() &&
                 familyA.Add(static_cast<PSTREAMPROCESSOR>(mute)) && familyA.Add(static_cast<PSTREAMPROCESSOR>(gain)) &&
                 familyA.Add(headset) && familyA.Add(swap);
    for (PassThrough &p : pass) {
        built = built && reference.Add(&p);
    }

    if (built) {
        const ULONG bytes = kFrames * format.Format.nBlockAlign;
        std::vector<UCHAR> block(bytes);
        for (ULONG i = 0; i < bytes; i++) {
            block[i] = (UCHAR)(i * 37 + 11);
        }

        KIRQL oldIrql;
        KeRaiseIrql(DISPATCH_LEVEL, &oldIrql);
        for (auto _ : state) {
            benchmark::DoNotOptimize(familyA->ProcessBuffer(block.data(), bytes));
            benchmark::ClobberMemory();
        }
        enum { FamilyA, PassThroughs };
        CBestOfRounds rounds(2);
        for (int round = 0; round < BenchRounds(30); round++) {
            rounds.Run(FamilyA, 50, [&] { familyA->ProcessBuffer(block.data(), bytes); });
            rounds.Run(PassThroughs, 50, [&] { reference->ProcessBuffer(block.data(), bytes); });
        }
        KeLowerIrql(oldIrql);

        state.counters["frames/s"] =
            benchmark::Counter((double)kFrames * (double)state.iterations(), benchmark::Counter::kIsRate);
        state.counters["x pass-through"] = rounds.Ratio(FamilyA, PassThroughs);
    } else {
        state.SkipWithError("engine set-up failed");
    }

    for (IUnknown *object : {static_cast<IUnknown *>(static_cast<PSTREAMPROCESSOR>(mute)),
                             static_cast<IUnknown *>(static_cast<PSTREAMPROCESSOR>(gain)),
                             static_cast<IUnknown *>(static_cast<PSTREAMPROCESSOR>(headset)),
                             static_cast<IUnknown *>(static_cast<PSTREAMPROCESSOR>(swap))}) {
        if (object) {
            object->Release();
        }
    }
}

BENCHMARK_CAPTURE(FamilyAListA, 2ch_16bit, 2)->MinTime(BenchMinTime(0.2));
BENCHMARK_CAPTURE(FamilyAListA, 8ch_16bit, 8)->MinTime(BenchMinTime(0.2));

BENCHMARK_CAPTURE(ProcessBuffer, 2ch_16bit, 2, 16)->MinTime(BenchMinTime(0.2));
BENCHMARK_CAPTURE(ProcessBuffer, 2ch_24bit, 2, 24)->MinTime(BenchMinTime(0.2));
BENCHMARK_CAPTURE(ProcessBuffer, 8ch_24bit, 8, 24)->MinTime(BenchMinTime(0.2));
BENCHMARK_CAPTURE(ProcessBuffer, 8ch_32bit, 8, 32)->MinTime(BenchMinTime(0.2));

}  // namespace
