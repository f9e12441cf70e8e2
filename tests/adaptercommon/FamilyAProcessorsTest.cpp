//
// The family-A processors and software nodes: what each does to a block in each control mode,
// format and value, the gains and when they follow, the channel swap across consecutive chunks of
// the engine, their interfaces, their place in an engine's list A, the HID poll thread driving
// unit 11's override and the headset processor, and processing beside sets on another thread.
//
#include "FamilyAUnitFixture.h"
#include "support/ChainCall.h"

#include "model/IBoolControl.h"
#include "model/IControlMode.h"
#include "model/ILevelControl.h"
#include "model/ISelectionListener.h"
#include "model/StreamEngine.h"
#include "model/StreamProcessor.h"
#include "usb/units/ChannelSwapProcessor.h"
#include "usb/units/FamilyASoftwareNodes.h"
#include "usb/units/UacFeatureNodes.h"
#include "usb/units/HeadsetStateProcessor.h"

#include <host/Threads.h>

#include <ksmedia.h>

#include <atomic>
#include <cmath>
#include <cstring>

namespace {

// Processing 300 of the 512 frames leaves a tail of 212 frames that each check expects unchanged,
// so a processor that writes past the frame count it was given is caught.
constexpr ULONG kFrames = 300;      // of a plane's 512
const ULONG kTestTag = POOL_TAG('T', 'e', 's', 't');

// Eight planes of distinct samples, and the copy they started as.
struct Planes {
    // The working planes that a processor changes in place; `before` keeps the originals for
    // comparison.
    std::vector<float> data[8];
    std::vector<float> before[8];
    // This array is what gets passed as Process's data argument: eight float planes, one per
    // channel, in channel order.
    PFLOAT pointers[8];

    Planes()
    {
        for (int c = 0; c < 8; c++) {
            data[c].resize(MAX_SOFTWARE_DSP_PROCESS_FRAMES);
            for (size_t i = 0; i < data[c].size(); i++) {
                // The per-plane phase shift `c` and the 0.001·c offset give every plane different
                // samples, so a processor that scales or moves the wrong plane shows up. For
                // example, sample 0 is 0 on plane 0 and about 0.758 on plane 1. Magnitudes stay
                // below 1.
                data[c][i] = 0.9f * std::sin(0.01f * float(i) + float(c)) + 0.001f * float(c);
            }
            // The snapshot is taken after filling and before any processing, so a bit-for-bit
            // memcmp against it proves a plane was left alone.
            before[c] = data[c];
            pointers[c] = data[c].data();
        }
    }
};

// Builds a 16-bit, 48 kHz format. Only the WAVE_FORMAT_EXTENSIBLE tag gets the extension fields; a
// plain PCM tag leaves cbSize, the valid bits and SubFormat at zero. For example, 8 channels gives
// nBlockAlign 16 and 768000 bytes per second.
WAVEFORMATEXTENSIBLE Format(USHORT tag, USHORT channels, const GUID &subFormat = KSDATAFORMAT_SUBTYPE_PCM)
{
    WAVEFORMATEXTENSIBLE f = {};
    f.Format.wFormatTag = tag;
    f.Format.nChannels = channels;
    f.Format.nSamplesPerSec = 48000;
    f.Format.wBitsPerSample = 16;
    f.Format.nBlockAlign = USHORT(channels * 2);
    f.Format.nAvgBytesPerSec = 48000 * f.Format.nBlockAlign;
    if (tag == WAVE_FORMAT_EXTENSIBLE) {
        // 22 is the size of the WAVEFORMATEXTENSIBLE fields that follow WAVEFORMATEX.
        f.Format.cbSize = 22;
        f.Samples.wValidBitsPerSample = 16;
        f.SubFormat = subFormat;
    }
    return f;
}

// Converts decibels to an amplitude factor, 10^(dB/20). For example, -6 dB gives 0.501187, the
// value the gain test expects.
float Gain(double db) { return float(std::pow(10.0, db / 20.0)); }

class FamilyAProcessorsTest : public FamilyAUnitTest {
protected:
    void SetUp() override
    {
        FamilyAUnitTest::SetUp();
        StartProduct();
        // At -10 dB, whatever the start's own unit 13 pushed.
        for (uint8_t channel = 1; channel <= 8; channel++) {
            // The cells are set before unit 13 is built below, so the gain node binds to -10 dB on
            // every channel. The units are 1/256 dB, so -10 dB is -2560.
            OpenCell(13, 2, channel).cur = -10 * 256;
        }
        m_unit13 = BuildFamily<CLedMuteFeatureUnit>(ChipDescriptor(kUnit13));
        m_unit16 = BuildWithFunction<CGainNodeFeatureUnit>(ChipDescriptor(kUnit16));
        ASSERT_TRUE(m_unit13 && m_unit16);
        // On unit 13, node 0 is used as the mute and node 1 as the gain; unit 16's node 0 is the
        // mute Ex.
        m_mute = Node(m_unit13, 0);
        m_gain = Node(m_unit13, 1);
        m_muteEx = Node(m_unit16, 0);
        // Both processors are built with a null outer unknown. The fixture takes one reference on
        // each and gives it back in TearDown.
        m_headset = new (NonPagedPoolNx, kTestTag) CHeadsetStateProcessor(nullptr);
        m_headset->AddRef();
        m_swap = new (NonPagedPoolNx, kTestTag) CChannelSwapProcessor(nullptr);
        m_swap->AddRef();
    }

    void TearDown() override
    {
        if (m_headset) {
            m_headset->Release();
        }
        if (m_swap) {
            m_swap->Release();
        }
        FamilyAUnitTest::TearDown();
    }

    static IStreamProcessor *Processor(ITopoEntity *node) { return Query<IStreamProcessor>(node, IID_IStreamProcessor); }
    static CSoftwareGainNode *GainNode(ITopoEntity *node) { return FeatureNodeAs<CSoftwareGainNode>(node); }

    // Process at DISPATCH_LEVEL, as the engine calls it.
    static NTSTATUS ProcessAtDispatch(IStreamProcessor *processor, WAVEFORMATEXTENSIBLE *format, PVOID data,
                                      ULONG frames)
    {
        // The lifetime of `call` brackets only the Process call, so whatever it sets up for the
        // call ends when Process returns.
        ChainCall call;
        return processor->Process(format, data, frames);
    }

    CLedMuteFeatureUnit *m_unit13 = nullptr;
    CGainNodeFeatureUnit *m_unit16 = nullptr;
    ITopoEntity *m_mute = nullptr, *m_gain = nullptr, *m_muteEx = nullptr;
    CHeadsetStateProcessor *m_headset = nullptr;
    CChannelSwapProcessor *m_swap = nullptr;
};

// NAN: the plane stays bit for bit as it was.
constexpr float kUntouched = NAN;

TEST_F(FamilyAProcessorsTest, EachProcessorActsOnlyInItsModeFormatAndValue)
{
    // A unit 13 with volume on two channels only.
    const std::vector<UCHAR> twoChannels = {0x0A, 0x24, 0x06, 13, 10, 0x01, 0x01, 0x02, 0x02, 0x00};
    // This extra unit 13 covers the case of a gain with only two channels processing an 8-channel
    // stream.
    CLedMuteFeatureUnit *stereo = BuildFamily<CLedMuteFeatureUnit>(PVOID(twoChannels.data()));
    ASSERT_NE(stereo, nullptr);
    ITopoEntity *stereoGain = Node(stereo, 1);

    // Returns a closure instead of acting at once. Every case reuses the same nodes, so each
    // case's settings are applied just before that case processes its block.
    auto mute = [](ITopoEntity *node, ULONG mode, BYTE value) {
        return [=] {
            ASSERT_EQ(Query<IControlMode>(node, IID_IControlMode)->SetMode(mode, nullptr), STATUS_SUCCESS);
            ASSERT_EQ(Query<IBoolControl>(node, IID_IBoolControl)->SetValue(0, value), STATUS_SUCCESS);
        };
    };
    // Only levels 0 and 1 are set, which matches planes 0 and 1 of the pcm2 cases.
    auto gain = [](ITopoEntity *node, ULONG mode, LONG level) {
        return [=] {
            ASSERT_EQ(Query<IControlMode>(node, IID_IControlMode)->SetMode(mode, nullptr), STATUS_SUCCESS);
            ILevelControl *control = Query<ILevelControl>(node, IID_ILevelControl);
            ASSERT_EQ(control->SetLevel(0, level), STATUS_SUCCESS);
            ASSERT_EQ(control->SetLevel(1, level), STATUS_SUCCESS);
        };
    };
    auto state = [this](ULONG value) { return [=] { m_headset->SetState(value); }; };

    const WAVEFORMATEXTENSIBLE pcm2 = Format(WAVE_FORMAT_PCM, 2), pcm8 = Format(WAVE_FORMAT_EXTENSIBLE, 8),
                               float2 = Format(WAVE_FORMAT_EXTENSIBLE, 2, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT);
    // `u` is NaN, so it can never equal a real factor; the check loop tests for it with isnan.
    const float u = kUntouched, g6 = Gain(-6.0);
    struct Case {
        const char *name;
        IStreamProcessor *processor;
        std::function<void()> set;
        WAVEFORMATEXTENSIBLE format;
        // The expected factor for each of the 8 planes. `u` means the plane must be bit-identical
        // to its snapshot, not merely near it.
        std::vector<float> factors;     // per plane
    } const cases[] = {
        {"mute, mode 1", Processor(m_mute), mute(m_mute, 1, 1), pcm2, {u, u, u, u, u, u, u, u}},
        {"mute, mode 3", Processor(m_mute), mute(m_mute, 3, 1), pcm2, {0, 0, u, u, u, u, u, u}},
        {"mute, mode 3, 8 channels", Processor(m_mute), mute(m_mute, 3, 1), pcm8, {0, 0, 0, 0, 0, 0, 0, 0}},
        {"mute, mode 3, unmuted", Processor(m_mute), mute(m_mute, 3, 0), pcm2, {u, u, u, u, u, u, u, u}},
        {"mute Ex, mode 1", Processor(m_muteEx), mute(m_muteEx, 1, 1), pcm2, {u, u, u, u, u, u, u, u}},
        {"mute Ex, mode 3", Processor(m_muteEx), mute(m_muteEx, 3, 1), pcm2, {0, 0, u, u, u, u, u, u}},
        {"mute Ex, mode 3, unmuted", Processor(m_muteEx), mute(m_muteEx, 3, 0), pcm2, {u, u, u, u, u, u, u, u}},
        {"gain -6 dB, mode 3", Processor(m_gain), gain(m_gain, 3, Db(-6)), pcm2, {g6, g6, u, u, u, u, u, u}},
        {"gain at the minimum, mode 3", Processor(m_gain), gain(m_gain, 3, LONG(0x80000000)), pcm2,
         {0, 0, u, u, u, u, u, u}},
        {"gain, mode 1", Processor(m_gain), gain(m_gain, 1, Db(-6)), pcm2, {u, u, u, u, u, u, u, u}},
        {"gain, float", Processor(m_gain), gain(m_gain, 3, Db(-6)), float2, {u, u, u, u, u, u, u, u}},
        {"gain of two channels, 8-channel stream", Processor(stereoGain), gain(stereoGain, 3, Db(-6)), pcm8,
         {g6, g6, u, u, u, u, u, u}},
        {"headset state 0", m_headset, state(HEADSET_STATE_PASS), pcm2, {u, u, u, u, u, u, u, u}},
        {"headset state 1", m_headset, state(HEADSET_STATE_ATTENUATE), pcm8, {.25f, .25f, .25f, .25f, .25f, .25f, .25f, .25f}},
        {"headset state 2", m_headset, state(HEADSET_STATE_SILENT), pcm2, {0, 0, u, u, u, u, u, u}},
        {"headset state 1, float", m_headset, state(HEADSET_STATE_ATTENUATE), float2, {u, u, u, u, u, u, u, u}},
        {"headset state 7", m_headset, state(7), pcm2, {u, u, u, u, u, u, u, u}},
        {"swap, 8 channels, planes kept", m_swap, [] {}, pcm8, {u, u, u, u, u, u, u, u}},
    };
    // The cases run in order on shared nodes. For example, "unmuted" explicitly sets value 0 after
    // the previous case muted the node; a case's set() must define everything it relies on.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(c.processor, nullptr);
        c.set();
        // A fresh Planes object per case, so one case's scaling never feeds into the next.
        Planes planes;
        // Copied because Process takes a non-const format pointer.
        WAVEFORMATEXTENSIBLE format = c.format;
        EXPECT_EQ(ProcessAtDispatch(c.processor, &format, planes.pointers, kFrames), 0);
        for (int p = 0; p < 8; p++) {
            SCOPED_TRACE(p);
            const float factor = c.factors[p];
            if (std::isnan(factor)) {
                // The comparison covers all 512 frames at 4 bytes each, tail included.
                EXPECT_EQ(std::memcmp(planes.data[p].data(), planes.before[p].data(), planes.data[p].size() * 4), 0);
                continue;
            }
            for (ULONG i = 0; i < MAX_SOFTWARE_DSP_PROCESS_FRAMES; i++) {
                // Frames past kFrames must stay at their original value. The tolerance is relative
                // to the sample, so a sample that is 0 must come out exactly 0.
                const float expected = i < kFrames ? planes.before[p][i] * factor : planes.before[p][i];
                ASSERT_NEAR(planes.data[p][i], expected, 1e-6f * std::fabs(planes.before[p][i])) << i;
            }
        }
    }
}

TEST_F(FamilyAProcessorsTest, AMutedNodeZeroesTheBlockOfAnotherFormat)
{
    // A non-PCM 2-channel tag, handed over as one raw byte block of 4 bytes per frame instead of
    // float planes.
    WAVEFORMATEXTENSIBLE ac3 = Format(WAVE_FORMAT_DOLBY_AC3_SPDIF, 2);
    for (ITopoEntity *node : {m_mute, m_muteEx}) {
        for (ULONG mode : {1u, 3u}) {
            SCOPED_TRACE(mode);
            ASSERT_EQ(Query<IControlMode>(node, IID_IControlMode)->SetMode(mode, nullptr), STATUS_SUCCESS);
            ASSERT_EQ(Query<IBoolControl>(node, IID_IBoolControl)->SetValue(0, 1), STATUS_SUCCESS);
            // The block has 64 bytes of 0x5A beyond the 1200 frame bytes, so zeroing past
            // kFrames*4 would be caught.
            std::vector<UCHAR> block(kFrames * 4 + 64, 0x5A);
            EXPECT_EQ(ProcessAtDispatch(Processor(node), &ac3, block.data(), kFrames), 0);
            // A muted node in mode 3 zeroes exactly 300*4 = 1200 bytes; in mode 1 it zeroes
            // nothing.
            const size_t zeroed = mode == 3 ? kFrames * 4 : 0;
            for (size_t i = 0; i < block.size(); i++) {
                ASSERT_EQ(block[i], i < zeroed ? 0 : 0x5A) << i;
            }
        }
    }
}

TEST_F(FamilyAProcessorsTest, GainsFollowBindSetLevelModeAndRefresh)
{
    CSoftwareGainNode *node = GainNode(m_gain);
    ILevelControl *level = Query<ILevelControl>(m_gain, IID_ILevelControl);
    // Bound at the device's -10 dB, which unit 13 reads as row 10's model value.
    const float bound = Gain(-717.0 / 256.0);
    for (ULONG c = 0; c < 8; c++) {
        EXPECT_NEAR(node->GetGain(c), bound, 1e-6f) << c;
    }

    // Only channel 0 changes; channel 1 keeps the value it was bound to.
    ASSERT_EQ(level->SetLevel(0, Db(-6)), STATUS_SUCCESS);
    EXPECT_NEAR(node->GetGain(0), 0.501187f, 1e-6f);
    EXPECT_NEAR(node->GetGain(1), bound, 1e-6f);

    // Mode 3's saved value of channel 0 comes back with the mode.
    char name[32];
    // The value name is built from the gain node's id, with two digits, then the rest of the text
    // as written. For example, id 5 gives "Unit05_ 3_0".
    snprintf(name, sizeof(name), "Unit%02u_ 3_0", unsigned(m_gain->GetId()));
    const std::string ascii = name;
    // A REG_BINARY ULONG under the driver key's Settings subkey. The SetMode(3) below reads it
    // back, so channel 0 becomes -12 dB.
    host::registry::SetValue(host::io::DriverKeyPath(m_session->Pdo()) + u"\\Settings",
                             std::u16string(ascii.begin(), ascii.end()), REG_BINARY, Ulong(ULONG(Db(-12))));
    ASSERT_EQ(Query<IControlMode>(m_gain, IID_IControlMode)->SetMode(3, nullptr), STATUS_SUCCESS);
    EXPECT_NEAR(node->GetGain(0), Gain(-12.0), 1e-6f);

    // The device moved channel 1 to -6 dB: row 6's model value.
    Chip().Cell(13, 2, 1).cur = -6 * 256;
    m_gain->Refresh();
    EXPECT_NEAR(node->GetGain(0), Gain(-402.0 / 256.0), 1e-6f);

    // The most negative level gives an exact 0.0 gain, meaning silence, rather than a tiny pow
    // result.
    ASSERT_EQ(level->SetLevel(0, LONG(0x80000000)), STATUS_SUCCESS);
    EXPECT_EQ(node->GetGain(0), 0.0f);
    // Beyond the eighth channel there is no gain, and nothing to read past.
    EXPECT_EQ(node->GetGain(8), 1.0f);
}

TEST_F(FamilyAProcessorsTest, TheSwapHoldsAcrossConsecutiveChunksOfTheEngine)
{
    for (USHORT channels : {USHORT(8), USHORT(6)}) {
        SCOPED_TRACE(channels);
        // A new engine for each channel count. It gets one AddRef here and is released at the end
        // of its iteration.
        CStreamEngine *engine = new (NonPagedPoolNx, STREAM_ENGINE_POOL_TAG) CStreamEngine(nullptr, 0);
        ASSERT_NE(engine, nullptr);
        engine->AddRef();
        ASSERT_EQ(engine->Init(0), STATUS_SUCCESS);
        ASSERT_EQ(engine->AllocateBuffers(), STATUS_SUCCESS);
        ASSERT_EQ(engine->AddProcessor(m_swap), STATUS_SUCCESS);
        WAVEFORMATEXTENSIBLE format = Format(WAVE_FORMAT_EXTENSIBLE, channels);
        // The format is set before the first ProcessBuffer, so the engine knows the channel count
        // of the interleaved 16-bit blocks.
        engine->SetCurrentFormat(&format);

        // 512 + 512 + 176 frames are fed in as separate ProcessBuffer calls, so the swap must hold
        // on every call, including the short last one.
        for (ULONG frames : {512u, 512u, 176u}) {
            SCOPED_TRACE(frames);
            std::vector<int16_t> block(frames * channels);
            for (ULONG f = 0; f < frames; f++) {
                for (USHORT c = 0; c < channels; c++) {
                    // Each channel stays in its own thousand: channel 0 spans 650..1349 and
                    // channel 7 spans 7650..8349. Every value fits in int16 and identifies its
                    // source channel.
                    block[f * channels + c] = int16_t((c + 1) * 1000 + int(f % 700) - 350);
                }
            }
            std::vector<int16_t> in = block;
            KIRQL irql;
            // The level is raised to DISPATCH_LEVEL only around ProcessBuffer and lowered before
            // the checks.
            KeRaiseIrql(DISPATCH_LEVEL, &irql);
            EXPECT_EQ(engine->ProcessBuffer(block.data(), ULONG(block.size() * 2)), STATUS_SUCCESS);
            KeLowerIrql(irql);
            // Output channel c must hold input channel from8[c]: channels 4 and 6 trade places, as
            // do 5 and 7. With 6 channels, every channel stays in place.
            const int from8[8] = {0, 1, 2, 3, 6, 7, 4, 5};
            for (ULONG f = 0; f < frames; f++) {
                for (USHORT c = 0; c < channels; c++) {
                    const int source = channels == 8 ? from8[c] : c;
                    ASSERT_EQ(block[f * channels + c], in[f * channels + source]) << "frame " << f << " channel " << c;
                }
            }
        }
        engine->Release();
    }
}

TEST_F(FamilyAProcessorsTest, InterfacesAndSlots)
{
    struct Node {
        const char *name;
        ITopoEntity *node;
        std::vector<const GUID *> base;
    } const nodes[] = {
        {"mute", m_mute, {&IID_ITopoEntity, &IID_IBoolControl, &IID_IControlMode}},
        {"mute Ex", m_muteEx, {&IID_ITopoEntity, &IID_IBoolControl, &IID_IControlMode, &IID_ISelectionListener}},
        {"gain", m_gain, {&IID_ITopoEntity, &IID_ILevelControl, &IID_IControlMode}},
    };
    for (const Node &n : nodes) {
        SCOPED_TRACE(n.name);
        for (const GUID *iid : n.base) {
            EXPECT_NE(Query<IUnknown>(n.node, *iid), nullptr);
        }
        IStreamProcessor *processor = Processor(n.node);
        ASSERT_NE(processor, nullptr);
        // Each node's processor answers the reserved methods with STATUS_NOT_IMPLEMENTED, accepts
        // SetFormat(nullptr) and Reset, and returns 0 from Stop.
        EXPECT_EQ(processor->Reserved1(), STATUS_NOT_IMPLEMENTED);
        EXPECT_EQ(processor->Reserved2(), STATUS_NOT_IMPLEMENTED);
        EXPECT_EQ(processor->SetFormat(nullptr), STATUS_SUCCESS);
        EXPECT_EQ(processor->Reset(), STATUS_SUCCESS);
        EXPECT_EQ(processor->Stop(nullptr, nullptr, 0), 0);
    }

    struct Plain {
        const char *name;
        IStreamProcessor *processor;
    } const plains[] = {{"headset", m_headset}, {"swap", m_swap}};
    for (const Plain &p : plains) {
        SCOPED_TRACE(p.name);
        for (const GUID *iid : {&IID_IUnknown, &IID_IStreamProcessor}) {
            PVOID object = nullptr;
            ASSERT_EQ(p.processor->QueryInterface(*iid, &object), STATUS_SUCCESS);
            // Each successful query adds a reference, which is released at once so that TearDown's
            // single Release still balances.
            PUNKNOWN(object)->Release();
        }
        for (const GUID *iid : {&IID_ITopoEntity, &IID_IBoolControl, &IID_ILevelControl, &IID_IControlMode}) {
            // The out pointer is preset to a non-null value, so the test proves that a refused
            // query writes null.
            PVOID object = PVOID(1);
            EXPECT_EQ(p.processor->QueryInterface(*iid, &object), STATUS_INVALID_PARAMETER);
            EXPECT_EQ(object, nullptr);
        }
        EXPECT_EQ(p.processor->Reserved1(), STATUS_NOT_IMPLEMENTED);
        EXPECT_EQ(p.processor->Stop(nullptr, nullptr, 0), 0);
    }

    // A stream's reset leaves the headset state; the parser's reset clears it.
    m_headset->SetState(HEADSET_STATE_SILENT);
    // The cast picks IStreamProcessor's Reset, as the stream calls it, not ResetState.
    EXPECT_EQ(static_cast<IStreamProcessor *>(m_headset)->Reset(), STATUS_SUCCESS);
    EXPECT_EQ(HeadsetState::Of(*m_headset), ULONG(HEADSET_STATE_SILENT));
    m_headset->ResetState();
    EXPECT_EQ(HeadsetState::Of(*m_headset), ULONG(HEADSET_STATE_PASS));
}

// Derives from CStreamEngine only to reach the protected list A of a live engine. Nothing of this
// type is ever constructed.
struct ProcessorListPeek : public CStreamEngine {
    static std::vector<PVOID> ListA(CStreamEngine *engine)
    {
        std::vector<PVOID> items;
        CSimpleList *list = static_cast<ProcessorListPeek *>(engine)->m_ProcessorListA;
        PSIMPLE_LIST_NODE position = list->GetHeadPosition();
        PVOID data;
        // GetNext returns each item's data and advances `position`, returning false once the list
        // is exhausted.
        while (list->GetNext(&position, &data)) {
            items.push_back(data);
        }
        return items;
    }
};

TEST_F(FamilyAProcessorsTest, AnEngineTakesUnit13sNodesIntoListAOnce)
{
    CStreamEngine *engine = new (NonPagedPoolNx, STREAM_ENGINE_POOL_TAG) CStreamEngine(nullptr, 0);
    ASSERT_NE(engine, nullptr);
    engine->AddRef();
    ASSERT_EQ(engine->Init(0), STATUS_SUCCESS);
    // Each node is added twice. List A must still hold each processor once, in the order it was
    // first added.
    for (ITopoEntity *node : {m_mute, m_gain, m_mute, m_gain}) {
        EXPECT_EQ(engine->AddTerminal(node), STATUS_SUCCESS);
    }
    EXPECT_EQ(ProcessorListPeek::ListA(engine), (std::vector<PVOID>{Processor(m_mute), Processor(m_gain)}));
    engine->Release();
}

// Processing at DISPATCH_LEVEL on one thread while another sets levels, modes and the headset
// state: every block is scaled by a gain that was stored whole.
TEST_F(FamilyAProcessorsTest, ProcessingBesideSetsSeesWholeValues)
{
    ASSERT_EQ(Query<IControlMode>(m_gain, IID_IControlMode)->SetMode(3, nullptr), STATUS_SUCCESS);
    ILevelControl *level = Query<ILevelControl>(m_gain, IID_ILevelControl);
    ASSERT_EQ(level->SetLevel(0, Db(-6)), STATUS_SUCCESS);
    IStreamProcessor *gain = Processor(m_gain);
    // The channel-0 gains a block may see: the two levels the setter alternates between, and the
    // bound -10 dB value. The states are the factors of PASS, ATTENUATE and SILENT: 1, 0.25 and 0.
    const std::vector<float> stored = {Gain(-6.0), Gain(-12.0), Gain(-717.0 / 256.0)};
    const std::vector<float> states = {1.0f, 0.25f, 0.0f};

    std::atomic<bool> done{false};
    // Only the processing thread writes `torn`; it is read after both joins.
    int torn = 0;
    PKTHREAD processor = host::threads::Create("process", [&] {
        WAVEFORMATEXTENSIBLE format = Format(WAVE_FORMAT_PCM, 2);
        for (int block = 0; block < 400; block++) {
            // Planes of ones, so plane0[0] after both processors equals gain times state. For
            // example, -6 dB with ATTENUATE gives 0.501187 × 0.25 ≈ 0.1253.
            std::vector<float> plane0(512, 1.0f), plane1(512, 1.0f);
            PFLOAT planes[8] = {plane0.data(), plane1.data()};
            {
                ChainCall call;
                gain->Process(&format, planes, 64);
                m_headset->Process(&format, planes, 64);
            }
            // A block counts as whole only if its first sample matches some stored gain times some
            // state within 1e-6.
            bool whole = false;
            for (float g : stored) {
                for (float s : states) {
                    whole = whole || std::fabs(plane0[0] - g * s) <= 1e-6f;
                }
            }
            torn += whole ? 0 : 1;
        }
        // Lets the setter stop early; it also stops on its own after 400 iterations.
        done = true;
    });
    PKTHREAD setter = host::threads::Create("set", [&] {
        for (int i = 0; !done && i < 400; i++) {
            level->SetLevel(0, (i & 1) ? Db(-12) : Db(-6));
            if (i % 5 == 0) {
                Query<IControlMode>(m_gain, IID_IControlMode)->SetMode(3, nullptr);
            }
            // i % 3 cycles the headset state through 0, 1 and 2.
            m_headset->SetState(ULONG(i % 3));
        }
    });
    host::threads::Join(processor);
    host::threads::Join(setter);
    EXPECT_EQ(torn, 0);
}

// The poll thread drives unit 11's override and the headset processor; the processor's blocks
// follow the states.
TEST_F(FamilyAProcessorsTest, ThePollThreadReachesUnit11sOverride)
{
    // The session is restarted with a different product value, and unit 11's cell is opened before
    // the unit is built.
    EndSession();
    StartProduct(0x0703);
    OpenCell(11, 1, 0);
    ASSERT_NE(BuildClass<COverrideMuteFeatureUnit>(ChipDescriptor(kUnit11)), nullptr);
    CHeadsetStateProcessor *processor = HandProcessor();
    Chip().SetHeadsetBitSequence({false});
    // Clearing the log makes the SetCurs checks below count only the writes made after the start.
    Chip().ClearLog();
    const host::Ticks started = Now();
    ASSERT_EQ(FamilyA().Start(), STATUS_SUCCESS);
    Settle();

    // Runs the virtual clock to an absolute time after `started`, not for a further span. For
    // example, runTo(1475) runs until 1475 ms after the start.
    auto runTo = [&](int64_t ms) { RunFor(started + host::Milliseconds(ms) - Now()); };
    // Processes one block of ones on both planes. The planes must agree, and their first sample is
    // the headset processor's current factor.
    auto blockScale = [&] {
        WAVEFORMATEXTENSIBLE format = Format(WAVE_FORMAT_PCM, 2);
        std::vector<float> left(64, 1.0f), right(64, 1.0f);
        PFLOAT planes[8] = {left.data(), right.data()};
        ProcessAtDispatch(processor, &format, planes, 64);
        EXPECT_EQ(left, right);
        return left[0];
    };
    // The first reading mutes the line monitor (the headset is not yet decided).
    EXPECT_EQ(SetCurs(11), std::vector<int32_t>{1});
    EXPECT_EQ(blockScale(), 1.0f);
    runTo(75);
    // By 75 ms, 0 is written and the factor is 0.25; by 1475 ms, a further 0 is written and blocks
    // are silenced.
    EXPECT_EQ(SetCurs(11), (std::vector<int32_t>{1, 0}));
    EXPECT_EQ(blockScale(), 0.25f);
    runTo(1475);
    EXPECT_EQ(SetCurs(11), (std::vector<int32_t>{1, 0, 0}));
    EXPECT_EQ(blockScale(), 0.0f);
    // Once the headset bit reads true, 1 is written again by 2975 ms, the factor returns to 1.0,
    // and the cell ends at 1.
    Chip().SetHeadsetBitSequence({true});
    runTo(2975);
    EXPECT_EQ(SetCurs(11), (std::vector<int32_t>{1, 0, 0, 1}));
    EXPECT_EQ(blockScale(), 1.0f);
    EXPECT_EQ(Chip().Cell(11, 1, 0).cur, 1);

    // The function is stopped before the processor reference is released.
    EXPECT_EQ(FamilyA().Stop(), STATUS_SUCCESS);
    processor->Release();
}

}  // namespace
