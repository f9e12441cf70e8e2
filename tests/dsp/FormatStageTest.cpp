//
// The wave stream's format stage: which format pairs it takes, the one line it prints for the
// first check that fails, the chain of stages it chooses, and its memory (Init and Free).
//
#include "dsp/DspInterleaveSrc.h"
#include "support/KernelTest.h"

#include <host/Debug.h>
#include <host/Pool.h>

#include <ksmedia.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The test's own object is allocated under this tag, apart from the two tags whose live blocks are
// counted, so that object never shows in those counts.
constexpr ULONG kOwnerTag = POOL_TAG('T', 'F', 'm', 't');
const ULONG kDsps = DSP_STAGE_TAG;
const ULONG kSrcx = SRC_BUFFER_TAG;

// Block align is channels times bits over 8, e.g. 2 channels of 16 bits give 4 bytes, and 48000
// frames a second then give 192000 bytes a second; cbSize stays 0.
WAVEFORMATEXTENSIBLE Plain(USHORT Tag, USHORT Channels, ULONG Rate, USHORT Bits)
{
    WAVEFORMATEXTENSIBLE format = {};
    format.Format.wFormatTag = Tag;
    format.Format.nChannels = Channels;
    format.Format.nSamplesPerSec = Rate;
    format.Format.wBitsPerSample = Bits;
    format.Format.nBlockAlign = USHORT(Channels * Bits / 8);
    format.Format.nAvgBytesPerSec = Rate * format.Format.nBlockAlign;
    return format;
}

// cbSize 22 is the size of the extensible part that follows WAVEFORMATEX, and the valid bits equal
// the container bits.
WAVEFORMATEXTENSIBLE Ext(USHORT Channels, ULONG Rate, USHORT Bits, const GUID &SubFormat = KSDATAFORMAT_SUBTYPE_PCM)
{
    WAVEFORMATEXTENSIBLE format = Plain(WAVE_FORMAT_EXTENSIBLE, Channels, Rate, Bits);
    format.Format.cbSize = 22;
    format.Samples.wValidBitsPerSample = Bits;
    format.SubFormat = SubFormat;
    return format;
}

WAVEFORMATEXTENSIBLE Pcm(ULONG Rate, USHORT Bits = 16, USHORT Channels = 2)
{
    return Plain(WAVE_FORMAT_PCM, Channels, Rate, Bits);
}

class FormatStageTest : public KernelTest
{
protected:
    // Every test must have released all it allocated under both stage tags before the base
    // teardown runs.
    void TearDown() override
    {
        EXPECT_EQ(host::pool::StatsOf(kDsps).liveBlocks, 0u);
        EXPECT_EQ(host::pool::StatsOf(kSrcx).liveBlocks, 0u);
        KernelTest::TearDown();
    }

    // The chain as "split, 2:1 down, 147:160 up".
    static std::string Chain(const CDspInterleaveSrc &Src)
    {
        std::string text;
        // ChainStage returns null past the last stage, which ends the loop; the split stage has no
        // direction, and any stage not recognised prints as "?".
        for (ULONG i = 0; Src.ChainStage(i); i++) {
            CSrcStage *stage = Src.ChainStage(i);
            std::string name = stage == Src.Split() ? "split"
                               : stage == Src.X2() ? "2:1"
                               : stage == Src.X4() ? "4:1"
                               : stage == Src.X147To160() ? "147:160" : "?";
            if (stage != Src.Split()) {
                name += stage->IsRaising() ? " up" : " down";
            }
            text += (text.empty() ? "" : ", ") + name;
        }
        return text;
    }
};

TEST_F(FormatStageTest, SetFormatChecksInOrderPrintsTheFirstFailureAndChoosesTheChain)
{
    const std::string in = "CDspInterleaveSrc::SetFormat ";
    // Both the channel count and the rate are refused here, so the printed line shows that the
    // channel check runs before the rate check.
    WAVEFORMATEXTENSIBLE nineAt32k = Pcm(32000, 16, 9);
    struct Case {
        const char *what;
        WAVEFORMATEXTENSIBLE input, output;
        bool result;
        std::string line;       // empty: nothing printed
        std::string chain;      // after the call (a refusal keeps the 48000 -> 48000 chain)
    } cases[] = {
        {"equal rates", Pcm(48000), Pcm(48000), true, "", "split"},
        {"96/24 -> 44.1/16", Pcm(96000, 24), Pcm(44100), true, "", "split, 2:1 down, 147:160 down"},
        {"44.1 -> 96", Pcm(44100), Pcm(96000), true, "", "split, 147:160 up, 2:1 up"},
        {"176.4 -> 48", Pcm(176400), Pcm(48000), true, "", "split, 4:1 down, 147:160 up"},
        {"48 -> 192", Pcm(48000), Pcm(192000, 32), true, "", "split, 4:1 up"},
        {"192 -> 96", Pcm(192000), Pcm(96000), true, "", "split, 2:1 down"},
        {"88.2 -> 88.2", Pcm(88200), Pcm(88200, 24), true, "", "split"},
        {"extensible float in, extensible PCM out", Ext(2, 48000, 32, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT),
         Ext(8, 44100, 24), true, "", "split, 147:160 down"},
        {"plain float in", Plain(WAVE_FORMAT_IEEE_FLOAT, 2, 96000, 32), Pcm(48000), true, "", "split, 2:1 down"},
        {"input tag", Ext(2, 48000, 16, KSDATAFORMAT_SUBTYPE_IEC61937_DOLBY_DIGITAL), Pcm(48000), false,
         in + "Tag not PCM\n", "split"},
        {"nine channels before the rate", nineAt32k, Pcm(48000), false,
         in + "InFormat.Format.nChannels > MAX_SOFTWARE_DSP_PROCESS_CHANNELS\n", "split"},
        {"input 32 kHz", Pcm(32000), Pcm(48000), false, in + "InFormat.Format.nSamplesPerSec not in List\n",
         "split"},
        {"input 40 bits", Pcm(48000, 40), Pcm(48000), false, in + "InFormat.Format.wBitsPerSample not in List\n",
         "split"},
        {"output tag", Pcm(48000), Plain(0x0092, 2, 48000, 16), false, in + "Output Tag not PCM\n", "split"},
        {"output nine channels", Pcm(48000), Pcm(48000, 16, 9), false,
         in + "Output OutFormat.Format.nChannels > MAX_SOFTWARE_DSP_PROCESS_CHANNELS\n", "split"},
        {"output 22.05 kHz", Pcm(48000), Pcm(22050), false, in + "OutFormat.Format.nSamplesPerSec not in List\n",
         "split"},
        {"output 40 bits: silently", Pcm(48000), Pcm(48000, 40), false, "", "split"},
    };

    // Init may be called only once: the second call must return false.
    CDspInterleaveSrc *src = new (NonPagedPoolNx, kOwnerTag) CDspInterleaveSrc();
    ASSERT_NE(src, nullptr);
    ASSERT_TRUE(src->Init());
    EXPECT_FALSE(src->Init());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from the same state: 48000 -> 48000, then 192000 -> 48000, which leaves
        // the chain "split, 4:1 down".
        WAVEFORMATEXTENSIBLE reference = Pcm(48000);
        ASSERT_TRUE(src->SetFormat(&reference, &reference));
        // A chain that a refusal must leave alone.
        WAVEFORMATEXTENSIBLE high = Pcm(192000);
        ASSERT_TRUE(src->SetFormat(&high, &reference));
        // Cleared here so that only the lines printed by the call under test are compared.
        host::debug::ClearOutput();
        EXPECT_EQ(bool(src->SetFormat(&c.input, &c.output)), c.result);
        std::vector<std::string> lines = DebugOutput();
        // At most one line: the first failed check stops SetFormat, and the last case fails
        // without printing anything.
        EXPECT_EQ(lines, c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line});
        // A refused format leaves the chain that the 192000 -> 48000 call set.
        EXPECT_EQ(Chain(*src), c.result ? c.chain : "split, 4:1 down");
    }
    // Free comes before delete so that TearDown finds no live blocks under either tag.
    src->Free();
    delete src;
}

TEST_F(FormatStageTest, EveryFailedAllocationMakesInitFalseAndFreeLeavesNothing)
{
    for (ULONG tag : {kDsps, kSrcx}) {
        // Fails the nth allocation under the tag, raising n until Init makes fewer than n
        // allocations under it, so every allocation point under each tag is tried once.
        for (uint64_t nth = 1;; nth++) {
            SCOPED_TRACE(std::to_string(nth));
            CDspInterleaveSrc *src = new (NonPagedPoolNx, kOwnerTag) CDspInterleaveSrc();
            ASSERT_NE(src, nullptr);
            host::pool::FailNthOfTag(tag, nth);
            bool initialised = src->Init();
            // Counted before ClearFailures, which resets it; true only if Init reached the nth
            // allocation.
            bool injected = host::pool::InjectedFailureCount() > 0;
            host::pool::ClearFailures();
            EXPECT_EQ(initialised, !injected);
            // Free must also release what a failed Init allocated part-way.
            src->Free();
            EXPECT_EQ(host::pool::StatsOf(kDsps).liveBlocks, 0u);
            EXPECT_EQ(host::pool::StatsOf(kSrcx).liveBlocks, 0u);
            delete src;
            if (!injected) {
                break;
            }
            // Caps the loop in case Init never stops allocating.
            ASSERT_LT(nth, 200u);
        }
    }
}

} // namespace
