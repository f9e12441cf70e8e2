//
// The family-D feature unit and its effect nodes on the simulated family-D device: the nodes
// built, the fade between the plain and the processed version (across chunks of any size), the
// plain fold, two nodes in one chain, the ZPR node's parameters and their persistence, formats
// the nodes leave alone, and nodes whose allocations failed.
//
#include "FamilyDUnitFixture.h"
#include "support/ChainCall.h"

#include "dsp/ChannelLayout.h"
#include "model/EntityKind.h"

#include <host/Pool.h>
#include <host/Processor.h>
#include <host/Registry.h>
#include <host/Threads.h>

#include <cmath>
#include <cstdio>
#include <string>

namespace unit_test {
namespace {

// The switch as the topology side sets it (PASSIVE_LEVEL).
void Switch(CEffectNode *node, BOOLEAN on)
{
    EXPECT_EQ(static_cast<IDspSwitch *>(node)->SetOn(on), STATUS_SUCCESS);
}

// The plain fold of eight channels to the left or right, in the order the fold sums.
float Fold(const Planes &in, int side, size_t i)
{
    float sum = CHANNEL_LAYOUT_CENTRE_WEIGHT * in[2][i] + in[3][i];
    sum = sum + in[4 + side][i];
    sum = sum + in[6 + side][i];
    return sum + in[side][i];
}


void ExpectSilent(const Planes &out, size_t from, size_t to, const char *what)
{
    for (size_t c = 2; c < out.size(); c++) {
        for (size_t i = from; i < to; i++) {
            if (out[c][i] != 0.0f) {
                ADD_FAILURE() << what << ": plane " << c << " frame " << i << " is " << out[c][i];
                return;
            }
        }
    }
}

double MaxDifference(const std::vector<float> &a, const std::vector<float> &b, size_t from, size_t to, long shift)
{
    double worst = 0;
    for (size_t i = from; i < to; i++) {
        worst = std::max(worst, std::fabs(double(a[i]) - double(b[long(i) - shift])));
    }
    return worst;
}

const char *NameOf(UCHAR bit)
{
    return bit == kVirtualizerBit ? "virtualizer" : "ZPR";
}

TEST_F(FamilyDUnitTest, BuildsTheClassNodesThenAnEffectNodePerAnnouncedSwitch)
{
    const struct {
        const char *what;
        UCHAR bits;
        std::vector<GUID> effects;
    } cases[] = {
        {"neither", 0, {}},
        {"0x8B only", kVirtualizerBit, {NODETYPE_VIRTUAL_SURROUND}},
        {"0x8C only", kZprBit, {NODETYPE_ZPR_HEADPHONE}},
        {"both", kVirtualizerBit | kZprBit, {NODETYPE_VIRTUAL_SURROUND, NODETYPE_ZPR_HEADPHONE}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        AnnounceSwitches(c.bits);
        const ULONG first = ULONG(EntityIds(&Function()).size());
        const uint64_t familyBlocks = LiveBlocks("FMLD");

        CFamilyDFeatureUnit *unit = BuildUnit();
        ASSERT_NE(unit, nullptr);
        std::vector<NodeView> nodes = Nodes(unit);
        ASSERT_EQ(nodes.size(), 2 + c.effects.size());
        EXPECT_EQ(nodes[0].kind, ULONG(EntityKindMute));
        EXPECT_EQ(nodes[1].kind, ULONG(EntityKindVolume));
        for (size_t i = 0; i < nodes.size(); i++) {
            EXPECT_EQ(nodes[i].id, first + i);
        }
        // Every node object, and only the nodes, under the family's tag.
        EXPECT_EQ(LiveBlocks("FMLD") - familyBlocks, nodes.size());

        std::vector<CEffectNode *> effects = EffectNodes(unit);
        ASSERT_EQ(effects.size(), c.effects.size());
        for (size_t i = 0; i < effects.size(); i++) {
            IDspSwitch *dspSwitch = effects[i];
            GUID type{};
            ULONG parameters = 99;
            EXPECT_EQ(dspSwitch->GetNodeType(&type), STATUS_SUCCESS);
            EXPECT_TRUE(IsEqualGUID(type, c.effects[i]));
            EXPECT_EQ(nodes[2 + i].kind, ULONG(EntityKindDspSwitch));
            EXPECT_EQ(dspSwitch->GetCurrent(&parameters), STATUS_SUCCESS);
            EXPECT_EQ(parameters, IsEqualGUID(type, NODETYPE_ZPR_HEADPHONE) ? 2u : 0u);
            // Both are processors of the stream's chain.
            PSTREAMPROCESSOR processor = nullptr;
            EXPECT_EQ(effects[i]->QueryInterface(IID_IStreamProcessor, (PVOID *)&processor), STATUS_SUCCESS);
            if (processor) {
                processor->Release();
            }
        }
        unit->Release();
    }
}

//
// Switching on: the chunk after the change fades the plain version out over 2a frames and the
// processed version in over the next 2a, each ramp i / (2a - 1); a = 48 at 48 kHz, 44 at
// 44.1 kHz. The references are two more nodes of the same kind, one left off and one switched on
// before the stream, on the same input. A chunk of another format in between is left alone, and
// the change it consumes is faded on the next chunk.
//
TEST_F(FamilyDUnitTest, SwitchingOnFadesThePlainVersionOutAndTheProcessedVersionIn)
{
    const struct {
        UCHAR bit;
        DWORD rate;
        ULONG a;
        bool otherFormatFirst;
    } cases[] = {
        {kVirtualizerBit, 48000, 48, false},
        {kZprBit, 48000, 48, false},
        {kVirtualizerBit, 44100, 44, false},
        {kZprBit, 44100, 44, false},
        {kZprBit, 48000, 48, true},
    };
    const size_t kSwitchAt = 1024;
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << NameOf(c.bit) << " at " << c.rate << " Hz"
                                          << (c.otherFormatFirst ? ", float chunk first" : ""));
        CEffectNode *off = OnlyNode(c.bit);
        CEffectNode *on = OnlyNode(c.bit);
        CEffectNode *switching = OnlyNode(c.bit);
        ASSERT_TRUE(off && on && switching);
        const WAVEFORMATEXTENSIBLE format = Format(8, c.rate);
        const Planes input = Noise(8, 4 * 512, 7, 0.3f);

        const Planes plain = Run({off}, format, input, 512);
        Switch(on, TRUE);
        const Planes processed = Run({on}, format, input, 512);
        const Planes out = Run({switching}, format, input, 512, [&](size_t at) {
            if (at != kSwitchAt) {
                return;
            }
            Switch(switching, TRUE);
            if (c.otherFormatFirst) {
                WAVEFORMATEXTENSIBLE floats = format;
                floats.SubFormat.Data1 = WAVE_FORMAT_IEEE_FLOAT;
                std::vector<float> interleaved(8 * 512, 0.25f);
                {
                    ChainCall call;
                    EXPECT_EQ(static_cast<IStreamProcessor *>(switching)->Process(&floats, interleaved.data(), 512),
                              STATUS_SUCCESS);
                }
                EXPECT_EQ(interleaved, std::vector<float>(8 * 512, 0.25f));
                EXPECT_EQ(switching->GetFadeState(), EFFECT_FADE_TO_PROCESSED);
            }
        });

        const float h = float(2 * c.a - 1);
        for (int side = 0; side < 2; side++) {
            SCOPED_TRACE(side);
            size_t mismatches = 0;
            for (size_t i = 0; i < out[side].size(); i++) {
                float expected;
                if (i < kSwitchAt) {
                    expected = plain[side][i];
                } else if (ULONG j = ULONG(i - kSwitchAt); j < 2 * c.a) {
                    expected = (1.0f - float(j) / h) * plain[side][i];
                } else if (j < 4 * c.a) {
                    expected = (float(j - 2 * c.a) / h) * processed[side][i];
                } else {
                    expected = processed[side][i];
                }
                if (out[side][i] != expected && mismatches++ < 3) {
                    ADD_FAILURE() << "frame " << i << ": " << out[side][i] << " instead of " << expected;
                }
            }
            EXPECT_EQ(mismatches, 0u);
            EXPECT_GT(MaxDifference(plain[side], processed[side], 1024, 2048, 0), 1e-3);
        }
        ExpectSilent(out, 0, out[0].size(), "stereo result");
        EXPECT_EQ(switching->GetFadeState(), EFFECT_FADE_IDLE);
    }
}

//
// A stream that stops and runs again starts from silence: after Stop, silence in gives exact
// zeros out from the first frame (the limiters' delay lines and the virtualizer's state are
// cleared). The ZPR effect is left as it is by Stop, so its node is run with the effect off.
//
TEST_F(FamilyDUnitTest, StopLeavesNothingOfTheLastRunBehind)
{
    const WAVEFORMATEXTENSIBLE format = Format(8, 48000);
    const Planes noise = Noise(8, 4 * 512, 11, 0.9f);
    const Planes silence(8, std::vector<float>(4 * 512, 0.0f));
    const struct {
        UCHAR bit;
        BOOLEAN on;
    } cases[] = {{kVirtualizerBit, TRUE}, {kVirtualizerBit, FALSE}, {kZprBit, FALSE}};
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << NameOf(c.bit) << (c.on ? " on" : " off"));
        CEffectNode *node = OnlyNode(c.bit);
        ASSERT_NE(node, nullptr);
        Switch(node, c.on);
        Run({node}, format, noise, 512);
        PFLOAT planes[MAX_SOFTWARE_DSP_PROCESS_CHANNELS] = {};
        EXPECT_EQ(static_cast<IStreamProcessor *>(node)->Stop(PWAVEFORMATEXTENSIBLE(&format), planes, 0),
                  STATUS_SUCCESS);
        // Run again in the same format: no SetFormat comes between.
        const Planes out = Run({node}, format, silence, 512, {}, false);
        for (int side = 0; side < 2; side++) {
            for (size_t i = 0; i < out[side].size(); i++) {
                ASSERT_EQ(out[side][i], 0.0f) << "side " << side << " frame " << i;
            }
        }
    }
}

//
// The fade runs over 4a frames however the stream cuts its chunks: the same input and the same
// switch moment give the same output through chunks of 512, 240, 96, 64 and 1 frames.
//
TEST_F(FamilyDUnitTest, ChunkSizesDoNotChangeTheOutputAcrossASwitch)
{
    // A frame at which every one of the chunkings starts a chunk.
    const size_t kSwitchAt = 7680;
    const Planes input = Noise(8, kSwitchAt + 1024, 21, 0.3f);
    const WAVEFORMATEXTENSIBLE format = Format(8, 48000);
    for (UCHAR bit : {kVirtualizerBit, kZprBit}) {
        SCOPED_TRACE(NameOf(bit));
        Planes reference;
        for (size_t chunk : {512, 240, 96, 64, 1}) {
            SCOPED_TRACE(chunk);
            CEffectNode *node = OnlyNode(bit);
            ASSERT_NE(node, nullptr);
            const Planes out = Run({node}, format, input, chunk, [&](size_t at) {
                if (at == kSwitchAt) {
                    Switch(node, TRUE);
                }
            });
            if (reference.empty()) {
                reference = out;
                continue;
            }
            for (int side = 0; side < 2; side++) {
                EXPECT_EQ(MaxDifference(out[side], reference[side], 0, out[side].size(), 0), 0.0);
            }
        }
    }
}

//
// Off, eight channels: plane 0 is (((0.707 C + LFE) + SL) + BL) + L and plane 1 the right
// counterpart, 256 frames late and limited to full scale; planes 2 to 7 are silent.
//
TEST_F(FamilyDUnitTest, SwitchedOffEightChannelsFoldOnceLimitedAndDelayed)
{
    const size_t kQuiet = 2048;
    Planes input = Noise(8, kQuiet, 3, 0.1f);
    const Planes loud = Noise(8, 4096, 5, 0.9f);
    for (size_t c = 0; c < 8; c++) {
        input[c].insert(input[c].end(), loud[c].begin(), loud[c].end());
    }
    for (UCHAR bit : {kVirtualizerBit, kZprBit}) {
        SCOPED_TRACE(NameOf(bit));
        CEffectNode *node = OnlyNode(bit);
        ASSERT_NE(node, nullptr);
        const Planes out = Run({node}, Format(8, 48000), input, 480);
        // Off, the node passes the samples themselves: the virtualizer's offset is its own copy's.
        const Planes &seen = input;
        for (int side = 0; side < 2; side++) {
            for (size_t i = 0; i < 256; i++) {
                ASSERT_EQ(out[side][i], 0.0f) << i;
            }
            for (size_t i = 256; i < kQuiet; i++) {
                ASSERT_EQ(out[side][i], Fold(seen, side, i - 256)) << i;
            }
            float peak = 0;
            double loudest = 0;
            for (size_t i = kQuiet; i < out[side].size(); i++) {
                peak = std::max(peak, std::fabs(out[side][i]));
                loudest = std::max(loudest, std::fabs(double(Fold(seen, side, i - 256))));
            }
            // Full scale, within the rounding of the limiter's gain ramp.
            EXPECT_LE(peak, 1.0f + 1e-5f) << std::hexfloat << peak;
            EXPECT_GT(loudest, 2.0);
        }
        ExpectSilent(out, 0, out[0].size(), "plain fold");
    }
}

//
// Both nodes of a unit in one chain, the ZPR node first as the stream's path gives them.
//
//
// Both nodes on in one chain, in chunks of every size the chain gives them: the four limiters
// and the effects run inside the chain's one save of the wide register state per chunk and
// take none of their own.
//
TEST_F(FamilyDUnitTest, TheChainsOneSavePerChunkCoversBothNodesAndTheirLimiters)
{
    const WAVEFORMATEXTENSIBLE format = Format(8, 48000);
    std::vector<CEffectNode *> chain = Chain();
    ASSERT_EQ(chain.size(), 2u);
    Switch(chain[0], TRUE);
    Switch(chain[1], TRUE);
    const uint64_t perChunk = RtlGetEnabledExtendedFeatures(XSTATE_MASK_AVX) != 0 ? 1 : 0;
    for (size_t chunk : {size_t(512), size_t(240), size_t(37)}) {
        const size_t chunks = 8;
        const uint64_t before = host::processor::ExtendedStateSaves();
        Run(chain, format, Noise(8, chunks * chunk, 11, 0.5f), chunk);
        EXPECT_EQ(host::processor::ExtendedStateSaves() - before, chunks * perChunk) << chunk << "-frame chunks";
    }
}

TEST_F(FamilyDUnitTest, TwoNodesInOneChainFoldTheChannelsOnce)
{
    const WAVEFORMATEXTENSIBLE format = Format(8, 48000);
    const size_t kFrames = 6 * 512;

    // ZPR on, virtualizer off: the ZPR response to a centre impulse alone, with no plain copy of
    // the centre, one limiter later.
    {
        SCOPED_TRACE("ZPR on, virtualizer off");
        Planes input(8, std::vector<float>(kFrames, 0.0f));
        input[2][1024] = 0.5f;
        CEffectNode *alone = OnlyNode(kZprBit);
        std::vector<CEffectNode *> chain = Chain();
        ASSERT_TRUE(alone && chain.size() == 2);
        Switch(alone, TRUE);
        Switch(chain[0], TRUE);
        const Planes expected = Run({alone}, format, input, 512);
        const Planes out = Run(chain, format, input, 512);
        for (int side = 0; side < 2; side++) {
            EXPECT_LT(MaxDifference(out[side], expected[side], 256, kFrames, 256), 1e-9);
            EXPECT_GT(MaxDifference(expected[side], std::vector<float>(kFrames, 0.0f), 0, kFrames, 0), 1e-3);
        }
        ExpectSilent(out, 0, kFrames, "chain");
    }
    // ZPR off, virtualizer on: the virtualizer renders the original eight channels, 256 frames
    // later than it would alone.
    {
        SCOPED_TRACE("ZPR off, virtualizer on");
        const Planes input = Noise(8, kFrames, 11, 0.05f);
        Planes late = input;
        for (auto &plane : late) {
            plane.insert(plane.begin(), 256, 0.0f);
            plane.resize(kFrames);
        }
        CEffectNode *alone = OnlyNode(kVirtualizerBit);
        std::vector<CEffectNode *> chain = Chain();
        ASSERT_TRUE(alone && chain.size() == 2);
        Switch(alone, TRUE);
        Switch(chain[1], TRUE);
        const Planes expected = Run({alone}, format, late, 512);
        const Planes out = Run(chain, format, input, 512);
        for (int side = 0; side < 2; side++) {
            EXPECT_LT(MaxDifference(out[side], expected[side], 0, kFrames, 0), 1e-7);
        }
        ExpectSilent(out, 0, kFrames, "chain");
    }
    // Both off: one fold of the input, after both plain limiters.
    {
        SCOPED_TRACE("both off");
        const Planes input = Noise(8, kFrames, 13, 0.05f);
        std::vector<CEffectNode *> chain = Chain();
        ASSERT_EQ(chain.size(), 2u);
        const Planes out = Run(chain, format, input, 512);
        const Planes &seen = input;
        for (int side = 0; side < 2; side++) {
            double worst = 0;
            for (size_t i = 512; i < kFrames; i++) {
                worst = std::max(worst, std::fabs(double(out[side][i]) - Fold(seen, side, i - 512)));
            }
            EXPECT_LT(worst, 1e-6);
        }
        ExpectSilent(out, 0, kFrames, "chain");
    }
}

std::vector<uint8_t> Ulong(ULONG value)
{
    return {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
}

std::u16string ParameterName(ULONG nodeId, ULONG index)
{
    std::u16string name = NodeValueName(nodeId);
    name += char16_t(u'0' + index);
    return name;
}

TEST_F(FamilyDUnitTest, ZprParametersAreCheckedAppliedAndSaved)
{
    CZprNode *node = static_cast<CZprNode *>(OnlyNode(kZprBit));
    ASSERT_NE(node, nullptr);
    IDspSwitch *params = node;
    const ULONG id = node->GetId();
    const CZprEffect *effect = node->GetEffect();
    ASSERT_NE(effect, nullptr);

    auto current = [&] {
        ULONG values[2] = {99, 99};
        EXPECT_EQ(params->GetParams(0, 2, values), STATUS_SUCCESS);
        return std::vector<ULONG>{values[0], values[1]};
    };
    // The effect's defaults: room 1, angle variant off.
    EXPECT_EQ(current(), (std::vector<ULONG>{1, 0}));

    const ULONG both[] = {1, 1};
    EXPECT_EQ(params->SetParams(0, 2, both), STATUS_SUCCESS);
    EXPECT_EQ(current(), (std::vector<ULONG>{1, 1}));
    EXPECT_EQ(Saved(ParameterName(id, 0)), Ulong(1));
    EXPECT_EQ(Saved(ParameterName(id, 1)), Ulong(1));
    EXPECT_EQ(effect->GetHeadphoneAngleVariant(), 1);

    // A room above 2 refuses the whole request.
    const ULONG badRoom[] = {7, 0};
    EXPECT_EQ(params->SetParams(0, 2, badRoom), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(current(), (std::vector<ULONG>{1, 1}));
    EXPECT_EQ(Saved(ParameterName(id, 1)), Ulong(1));
    EXPECT_EQ(effect->GetHeadphoneRoom(), 1);

    const ULONG five[] = {5};
    EXPECT_EQ(params->SetParams(1, 1, five), STATUS_SUCCESS);
    ULONG variant = 0;
    EXPECT_EQ(params->GetParams(1, 1, &variant), STATUS_SUCCESS);
    EXPECT_EQ(variant, 5u);
    EXPECT_EQ(effect->GetHeadphoneAngleVariant(), 1);

    const ULONG room2[] = {2};
    EXPECT_EQ(params->SetParams(0, 1, room2), STATUS_SUCCESS);
    EXPECT_EQ(effect->GetHeadphoneRoom(), 2);

    // Ranges beyond the two parameters, wrapping ones included, and empty sets.
    ULONG out[2] = {};
    const ULONG zero[] = {0, 0};
    EXPECT_EQ(params->GetParams(1, 2, out), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(params->GetParams(0xFFFFFFFF, 2, out), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(params->SetParams(2, 1, zero), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(params->SetParams(1, 0xFFFFFFFF, zero), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(params->SetParams(0, 0, zero), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(params->GetParams(0, 0, out), STATUS_SUCCESS);
    EXPECT_EQ(current(), (std::vector<ULONG>{2, 5}));

    // A new system with the saved registry: the node of the same id starts with the saved values
    // and hands them to its effect.
    const std::string file = ::testing::TempDir() + "family-d-registry.txt";
    ASSERT_TRUE(host::registry::Save(file));
    TearDown();
    SetUp();
    std::string error;
    ASSERT_TRUE(host::registry::Load(file, &error)) << error;
    std::remove(file.c_str());

    CZprNode *again = static_cast<CZprNode *>(OnlyNode(kZprBit));
    ASSERT_NE(again, nullptr);
    ASSERT_EQ(again->GetId(), id);
    ULONG values[2] = {};
    EXPECT_EQ(static_cast<IDspSwitch *>(again)->GetParams(0, 2, values), STATUS_SUCCESS);
    EXPECT_EQ(values[0], 2u);
    EXPECT_EQ(values[1], 5u);
    EXPECT_EQ(again->GetEffect()->GetHeadphoneRoom(), 2);
    EXPECT_EQ(again->GetEffect()->GetHeadphoneAngleVariant(), 1);
}

// A saved room the effect does not have reaches it as it is (it renders room 1's tables) and is
// reported back; the audio keeps flowing.
TEST_F(FamilyDUnitTest, ASavedRoomOutOfRangeIsKeptAndRendered)
{
    const ULONG nextZprId = ULONG(EntityIds(&Function()).size()) + 2;
    host::registry::SetValue(SettingsKey(), ParameterName(nextZprId, 0), REG_BINARY, Ulong(9));
    CZprNode *node = static_cast<CZprNode *>(OnlyNode(kZprBit));
    ASSERT_NE(node, nullptr);
    ASSERT_EQ(node->GetId(), nextZprId);
    ULONG room = 0;
    EXPECT_EQ(static_cast<IDspSwitch *>(node)->GetParams(0, 1, &room), STATUS_SUCCESS);
    EXPECT_EQ(room, 9u);
    EXPECT_EQ(node->GetEffect()->GetHeadphoneRoom(), 9);
    Switch(node, TRUE);
    const Planes out = Run({node}, Format(8, 48000), Noise(8, 4096, 17, 0.2f), 512);
    EXPECT_GT(MaxDifference(out[0], std::vector<float>(4096, 0.0f), 0, 4096, 0), 1e-3);
}

//
// Formats the nodes do not process: another sample format, and channel counts other than six
// and eight. The planes pass untouched and no fade stays pending for the odd count.
//
TEST_F(FamilyDUnitTest, OtherChannelCountsPassUntouched)
{
    for (WORD channels : {2, 7}) {
        SCOPED_TRACE(channels);
        CEffectNode *node = OnlyNode(kVirtualizerBit);
        ASSERT_NE(node, nullptr);
        Switch(node, TRUE);
        const Planes input = Noise(channels, 1024, 19, 0.3f);
        EXPECT_EQ(Run({node}, Format(channels, 48000), input, 512), input);
        EXPECT_EQ(node->GetFadeState(), EFFECT_FADE_IDLE);
    }
}

//
// A node whose Init could not allocate one of its own buffers stays registered and passes the
// audio through untouched, on or off. Without the ZPR engine the effect's downmix is the
// processed version. Nothing leaks (the fixture's verifier).
//
TEST_F(FamilyDUnitTest, NodesWhoseAllocationsFailedPassTheAudioThrough)
{
    const struct {
        const char *what;
        UCHAR bit;
        const char *tag;
        uint64_t nth;
    } cases[] = {
        {"virtualizer: first plane array", kVirtualizerBit, "DoHP", 1},
        {"virtualizer: last processed plane", kVirtualizerBit, "DoHP", 18},
        {"virtualizer: the virtualizer", kVirtualizerBit, "DoHP", 19},
        {"virtualizer: processed limiter", kVirtualizerBit, "VEXO", 1},
        {"virtualizer: bypass limiter", kVirtualizerBit, "VEXO", 2},
        {"virtualizer: limiter buffers", kVirtualizerBit, "DSPs", 1},
        {"ZPR: first plane", kZprBit, "DoHP", 2},
        {"ZPR: bypass limiter", kZprBit, "VEXO", 2},
        {"ZPR: bypass limiter buffers", kZprBit, "DSPs", 20},
        {"ZPR: effect", kZprBit, "VEXO", 3},
    };
    const WAVEFORMATEXTENSIBLE format = Format(8, 48000);
    const Planes input = Noise(8, 1024, 23, 0.3f);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const size_t entities = EntityIds(&Function()).size();
        host::pool::FailNthOfTag(POOL_TAG(c.tag[0], c.tag[1], c.tag[2], c.tag[3]), c.nth);
        CEffectNode *node = OnlyNode(c.bit);
        EXPECT_EQ(host::pool::InjectedFailureCount(), 1u);
        host::pool::ClearFailures();
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(EntityIds(&Function()).size(), entities + 3);
        EXPECT_EQ(Run({node}, format, input, 512), input);
        Switch(node, TRUE);
        EXPECT_EQ(Run({node}, format, input, 512), input);
    }

    // Without its engine the ZPR effect folds to stereo with the divisor 2; the processed
    // limiter's gain 2 makes that the plain fold again.
    host::pool::FailNthOfTag(host::pool::Tag("ZPRP"), 1);
    CZprNode *node = static_cast<CZprNode *>(OnlyNode(kZprBit));
    host::pool::ClearFailures();
    ASSERT_NE(node, nullptr);
    ASSERT_NE(node->GetEffect(), nullptr);
    EXPECT_EQ(node->GetEffect()->GetEngine(), nullptr);
    Switch(node, TRUE);
    const Planes quiet = Noise(8, 1024, 29, 0.1f);
    const Planes out = Run({node}, format, quiet, 512);
    for (int side = 0; side < 2; side++) {
        double worst = 0;
        for (size_t i = 512; i < 1024; i++) {
            worst = std::max(worst, std::fabs(double(out[side][i]) - Fold(quiet, side, i - 256)));
        }
        EXPECT_LT(worst, 1e-6);
    }
}

//
// The switch set from a PASSIVE_LEVEL thread while chunks run at DISPATCH_LEVEL: each change
// flips the active flag and starts a fade exactly once, in the chunk that takes it.
//
TEST_F(FamilyDUnitTest, SwitchChangesFromAnotherThreadAreEachTakenOnce)
{
    CEffectNode *node = OnlyNode(kVirtualizerBit);
    ASSERT_NE(node, nullptr);
    WAVEFORMATEXTENSIBLE format = Format(8, 48000);
    IStreamProcessor *processor = node;
    ASSERT_EQ(processor->SetFormat(&format), STATUS_SUCCESS);

    const int kChanges = 40;
    const ULONG kChunk = 64;
    KEVENT taken;
    KeInitializeEvent(&taken, SynchronizationEvent, FALSE);
    auto switcher = host::threads::Create("switcher", [&] {
        for (int k = 0; k < kChanges; k++) {
            EXPECT_EQ(static_cast<IDspSwitch *>(node)->SetOn(BOOLEAN(!(k & 1))), STATUS_SUCCESS);
            KeWaitForSingleObject(&taken, Executive, KernelMode, FALSE, nullptr);
        }
    });

    Planes planes = Noise(8, kChunk, 31, 0.2f);
    PFLOAT p[8];
    for (int c = 0; c < 8; c++) {
        p[c] = planes[c].data();
    }
    int flips = 0;
    int fadesStarted = 0;
    BOOLEAN active = FALSE;
    for (int chunk = 0; chunk < 200000 && flips < kChanges; chunk++) {
        BOOLEAN now;
        ULONG position;
        {
            ChainCall call;
            EXPECT_EQ(processor->Process(&format, p, kChunk), STATUS_SUCCESS);
            now = node->GetActive();
            position = node->GetFadePosition();
        }
        fadesStarted += (position == kChunk && node->GetFadeState() != EFFECT_FADE_IDLE) ? 1 : 0;
        if (now != active) {
            active = now;
            flips++;
            EXPECT_EQ(position, kChunk) << "change " << flips;
            KeSetEvent(&taken, IO_NO_INCREMENT, FALSE);
        }
    }
    host::threads::Join(switcher);
    EXPECT_EQ(flips, kChanges);
    EXPECT_EQ(fadesStarted, kChanges);
    // Nothing is left to take: the next chunks only finish the last fade.
    for (int chunk = 0; chunk < 3; chunk++) {
        ChainCall call;
        processor->Process(&format, p, kChunk);
    }
    EXPECT_EQ(node->GetFadeState(), EFFECT_FADE_IDLE);
    EXPECT_EQ(node->GetFadePosition(), 4 * 48u);
    EXPECT_EQ(node->GetActive(), BOOLEAN((kChanges - 1) & 1) ? FALSE : TRUE);
}

} // namespace
} // namespace unit_test
