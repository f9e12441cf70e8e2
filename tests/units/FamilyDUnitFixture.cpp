//
// FamilyDUnitFixture: the family-D device, its unit and the chain its effect nodes form.
//
#include "FamilyDUnitFixture.h"

#include "dsp/IppMemory.h"
#include "support/ChainCall.h"
#include "support/SeededNoise.h"

#include <ksmedia.h>
#include <usbaudio.h>

#include <algorithm>

namespace unit_test {

// Base setup runs before installing the IPP memory callbacks, so they are in place when any unit
// is built.
void FamilyDUnitTest::SetUp()
{
    UnitTest::SetUp();
    // The ZPR engine's transforms take their memory from the driver's callbacks.
    IppMemoryInstall();
}

// Releases the units kept by OnlyNode and Chain, whose nodes the tests used, before the base
// teardown runs.
void FamilyDUnitTest::TearDown()
{
    for (CUacUnit *unit : m_units) {
        unit->Release();
    }
    m_units.clear();
    UnitTest::TearDown();
}

usbsim::Fixture FamilyDUnitTest::DeviceUnderTest()
{
    return usbsim::fixtures::FamilyD();
}

void FamilyDUnitTest::AnnounceSwitches(UCHAR bits)
{
    // Length 25 at offset 16, control size 2 at 18, the master's entry at 19.
    usbsim::Bytes block(25, 0);
    block[16] = 25;
    block[18] = 2;
    // The switch bits go into the high byte of the master's two-byte entry.
    block[20] = bits;
    Model().SetMemory(2, block);
}

// Returns the unit even when the build status differs from expected, so it may be null.
CFamilyDFeatureUnit *FamilyDUnitTest::BuildUnit(NTSTATUS expected)
{
    CFamilyDFeatureUnit *unit = nullptr;
    EXPECT_EQ(Build(&unit, DeviceDescriptor(USB_AUDIO_AC_FEATURE_UNIT, 2), 0u), expected);
    return unit;
}

std::vector<CEffectNode *> FamilyDUnitTest::EffectNodes(CUacUnit *unit)
{
    std::vector<CEffectNode *> nodes;
    ULONG count = 0;
    EXPECT_EQ(unit->GetNodeCount(&count), STATUS_SUCCESS);
    for (ULONG i = 0; i < count; i++) {
        ITopoEntity *node = nullptr;
        EXPECT_EQ(unit->GetNode(i, &node), STATUS_SUCCESS);
        GUID type{};
        PDSPSWITCH dspSwitch = nullptr;
        // Nodes without IDspSwitch keep the zero GUID and are skipped.
        if (NT_SUCCESS(node->QueryInterface(IID_IDspSwitch, (PVOID *)&dspSwitch))) {
            dspSwitch->GetNodeType(&type);
            dspSwitch->Release();
        }
        if (IsEqualGUID(type, NODETYPE_VIRTUAL_SURROUND) || IsEqualGUID(type, NODETYPE_ZPR_HEADPHONE)) {
            nodes.push_back(static_cast<CEffectNode *>(static_cast<CTopoEntity *>(node)));
        }
    }
    return nodes;
}

CEffectNode *FamilyDUnitTest::OnlyNode(UCHAR bit)
{
    AnnounceSwitches(bit);
    CFamilyDFeatureUnit *unit = BuildUnit();
    std::vector<CEffectNode *> nodes = EffectNodes(unit);
    EXPECT_EQ(nodes.size(), 1u);
    // The unit is kept for release even when the node count was wrong, in which case null is
    // returned.
    m_units.push_back(unit);
    return nodes.empty() ? nullptr : nodes[0];
}

std::vector<CEffectNode *> FamilyDUnitTest::Chain()
{
    AnnounceSwitches(kVirtualizerBit | kZprBit);
    CFamilyDFeatureUnit *unit = BuildUnit();
    std::vector<CEffectNode *> nodes = EffectNodes(unit);
    EXPECT_EQ(nodes.size(), 2u);
    m_units.push_back(unit);
    // Build order puts the virtualizer first; reversing gives the chain order, ZPR node first.
    std::reverse(nodes.begin(), nodes.end());
    return nodes;
}

WAVEFORMATEXTENSIBLE FamilyDUnitTest::Format(WORD channels, DWORD rate)
{
    WAVEFORMATEXTENSIBLE format{};
    format.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    format.Format.nChannels = channels;
    format.Format.nSamplesPerSec = rate;
    format.Format.wBitsPerSample = 16;
    // Two bytes per 16-bit sample; at 8 channels and 48000 Hz that is 16 bytes per frame and
    // 768000 bytes per second.
    format.Format.nBlockAlign = WORD(2 * channels);
    format.Format.nAvgBytesPerSec = rate * format.Format.nBlockAlign;
    format.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
    format.Samples.wValidBitsPerSample = 16;
    format.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    return format;
}

Planes FamilyDUnitTest::Noise(ULONG channels, size_t frames, unsigned seed, float scale)
{
    Planes planes(channels);
    for (ULONG c = 0; c < channels; c++) {
        // seed + c gives every channel its own noise.
        planes[c] = SeededNoise(frames, seed + c, scale);
    }
    return planes;
}

Planes FamilyDUnitTest::Run(const std::vector<CEffectNode *> &chain, WAVEFORMATEXTENSIBLE format, const Planes &input,
                            size_t chunk, const std::function<void(size_t)> &before, bool setFormat)
{
    for (CEffectNode *node : chain) {
        if (setFormat) {
            EXPECT_EQ(static_cast<IStreamProcessor *>(node)->SetFormat(&format), STATUS_SUCCESS);
        }
    }
    // Nodes process in place, so the output starts as a copy of the input.
    Planes output = input;
    const size_t frames = input[0].size();
    for (size_t at = 0; at < frames; at += chunk) {
        if (before) {
            before(at);
        }
        // The last chunk may be short: 2048 frames in 240-frame chunks end with 2048 - 8 * 240 =
        // 128.
        ULONG n = ULONG(std::min(chunk, frames - at));
        // Planes beyond the stream's channel count stay null.
        PFLOAT planes[MAX_SOFTWARE_DSP_PROCESS_CHANNELS] = {};
        for (size_t c = 0; c < output.size(); c++) {
            planes[c] = output[c].data() + at;
        }
        // One ChainCall spans every node's Process for the chunk, as the stream's chain runs them.
        ChainCall call;
        for (CEffectNode *node : chain) {
            EXPECT_EQ(static_cast<IStreamProcessor *>(node)->Process(&format, planes, n), STATUS_SUCCESS);
        }
    }
    return output;
}

} // namespace unit_test
