//
// The software mute: silences whole chunks of a stream while it is on, in both data shapes the
// engine hands over (float planes for PCM, the interleaved buffer otherwise), and never touches
// more than the chunk.
//

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "EntityTestSupport.h"
#include "model/SoftwareMuteControl.h"
#include "dsp/WideState.h"

namespace {

using model_test::Entity;

// Builds a 48 kHz, 24-bit PCM format so that one check can run under both tags: a plain
// WAVE_FORMAT_PCM header, or an extensible one with the PCM subformat. Block align is three bytes
// per channel, so six channels give 18 bytes per frame and 864000 bytes per second.
WAVEFORMATEXTENSIBLE PcmFormat(USHORT channels, bool extensible)
{
    WAVEFORMATEXTENSIBLE format = {};
    format.Format.wFormatTag = extensible ? WAVE_FORMAT_EXTENSIBLE : WAVE_FORMAT_PCM;
    format.Format.nChannels = channels;
    format.Format.nSamplesPerSec = 48000;
    format.Format.wBitsPerSample = 24;
    format.Format.nBlockAlign = USHORT(channels * 3);
    format.Format.nAvgBytesPerSec = 48000u * format.Format.nBlockAlign;
    if (extensible) {
        // cbSize counts only the bytes that follow WAVEFORMATEX, which here is just the extensible
        // part.
        format.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
        format.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    }
    return format;
}

// Planes of a chunk, filled with a non-zero pattern.
struct Planes {
    // Every sample gets a distinct non-zero value, 0.25 + 0.001 * (c * frames + f), so a zeroed
    // sample or a plane written with another plane's data shows up. For example, channel 1 at
    // frame 2 of 512 frames holds 0.25 + 0.514 = 0.764.
    Planes(ULONG channels, ULONG frames) : samples(channels, std::vector<float>(frames)), pointers(channels)
    {
        for (ULONG c = 0; c < channels; c++) {
            for (ULONG f = 0; f < frames; f++) {
                samples[c][f] = 0.25f + 0.001f * float(c * frames + f);
            }
            pointers[c] = samples[c].data();
        }
    }
    std::vector<std::vector<float>> samples;
    // One data pointer per plane. This array is what gets passed as the chunk, and it stays valid
    // only while samples is not resized.
    std::vector<PFLOAT> pointers;
};

class SoftwareMuteTest : public KernelTest
{
protected:
    // Runs Process as the engine does: at DISPATCH_LEVEL, inside the chain's save of the wide
    // register state.
    NTSTATUS ProcessAtDispatch(CSoftwareMuteControl *mute, WAVEFORMATEXTENSIBLE *format, PVOID data,
                               ULONG frames)
    {
        // The inner block ends wideState's lifetime before KeLowerIrql, so the wide state is given
        // back while the thread is still at DISPATCH_LEVEL.
        KIRQL oldIrql;
        KeRaiseIrql(DISPATCH_LEVEL, &oldIrql);
        NTSTATUS status;
        {
            CDspWideState wideState;
            status = mute->Process(format, data, frames);
        }
        KeLowerIrql(oldIrql);
        return status;
    }
};

TEST_F(SoftwareMuteTest, MutedPcmChunkBecomesSilenceAndUnmutedChunkIsUntouched)
{
    Entity<CSoftwareMuteControl> mute(7u);
    // The later one-channel test shows that Initialize refuses any second argument other than 1.
    ASSERT_EQ(mute->Initialize(3, 1), STATUS_SUCCESS);

    // The same unmuted/muted pair runs under each tag. The mute value is set again at the start of
    // each round, so the first round's mute does not carry over into the second round's unmuted
    // check.
    for (bool extensible : {false, true}) {
        WAVEFORMATEXTENSIBLE format = PcmFormat(6, extensible);

        ASSERT_EQ(mute->SetValue(0, 0), STATUS_SUCCESS);
        Planes passed(6, 512);
        // Built with the same pattern as passed, so equality shows Process changed nothing while
        // the mute was off.
        Planes original(6, 512);
        ASSERT_EQ(ProcessAtDispatch(mute.get(), &format, passed.pointers.data(), 512), STATUS_SUCCESS);
        EXPECT_EQ(passed.samples, original.samples) << "extensible " << extensible;

        ASSERT_EQ(mute->SetValue(0, 1), STATUS_SUCCESS);
        Planes muted(6, 512);
        // With the mute on, every sample of every plane must read exactly 0.0f.
        ASSERT_EQ(ProcessAtDispatch(mute.get(), &format, muted.pointers.data(), 512), STATUS_SUCCESS);
        for (const auto &plane : muted.samples) {
            EXPECT_EQ(plane, std::vector<float>(512, 0.0f)) << "extensible " << extensible;
        }
    }
}

TEST_F(SoftwareMuteTest, MutedInterleavedChunkIsZeroedForItsFramesOnly)
{
    Entity<CSoftwareMuteControl> mute(7u);
    ASSERT_EQ(mute->Initialize(3, 1), STATUS_SUCCESS);
    ASSERT_EQ(mute->SetValue(0, 1), STATUS_SUCCESS);

    // A 32-bit float stereo format with 8 bytes per frame, so 100 frames cover the first 800 bytes
    // of the buffer.
    WAVEFORMATEXTENSIBLE format = {};
    format.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    format.Format.nChannels = 2;
    format.Format.wBitsPerSample = 32;
    format.Format.nBlockAlign = 8;
    format.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
    format.SubFormat = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;

    // 0xA5 fills all 1000 bytes. Bytes 800 to 999 must keep that value, which shows the zeroing
    // stops at frames times nBlockAlign.
    std::vector<UCHAR> buffer(1000, 0xA5);
    ASSERT_EQ(ProcessAtDispatch(mute.get(), &format, buffer.data(), 100), STATUS_SUCCESS);
    EXPECT_EQ(std::vector<UCHAR>(buffer.begin(), buffer.begin() + 800), std::vector<UCHAR>(800, 0));
    EXPECT_EQ(std::vector<UCHAR>(buffer.begin() + 800, buffer.end()), std::vector<UCHAR>(200, 0xA5));
}

TEST_F(SoftwareMuteTest, FormatWithMoreThanEightChannelsTouchesOnlyTheEightPlanes)
{
    Entity<CSoftwareMuteControl> mute(7u);
    ASSERT_EQ(mute->Initialize(3, 1), STATUS_SUCCESS);
    ASSERT_EQ(mute->SetValue(0, 1), STATUS_SUCCESS);

    // The engine never has more than eight planes; the plane array is exactly that long, so a
    // ninth pointer read would be an overrun (the address sanitizer reports it).
    WAVEFORMATEXTENSIBLE format = PcmFormat(12, true);
    // Only eight planes are built although the format claims twelve channels, and all eight are
    // expected to come back zeroed.
    Planes planes(8, 64);
    // A heap array of exactly eight pointers, so any read past its end falls outside the allocated
    // block.
    auto *array = new PFLOAT[8];
    std::memcpy(array, planes.pointers.data(), 8 * sizeof(PFLOAT));
    EXPECT_EQ(ProcessAtDispatch(mute.get(), &format, array, 64), STATUS_SUCCESS);
    // The samples live in planes, not in this array, so it can be freed before they are checked.
    delete[] array;
    for (const auto &plane : planes.samples) {
        EXPECT_EQ(plane, std::vector<float>(64, 0.0f));
    }
}

TEST_F(SoftwareMuteTest, HasOneChannelInEveryModeAndRefusesAnyOther)
{
    Entity<CSoftwareMuteControl> twoChannels(7u);
    // Asking for two channels fails with STATUS_INSUFFICIENT_RESOURCES rather than a parameter
    // error.
    EXPECT_EQ(twoChannels->Initialize(3, 2), STATUS_INSUFFICIENT_RESOURCES);

    Entity<CSoftwareMuteControl> mute(7u);
    ASSERT_EQ(mute->Initialize(3, 1), STATUS_SUCCESS);
    // A successful Initialize leaves exactly one live block of this tag.
    EXPECT_EQ(host::pool::StatsOf(POOL_TAG('D', 'S', 'P', 's')).liveBlocks, 1u);
    // Modes 0 through 18, each set with a NULL second argument, must all keep the channel count at
    // 1.
    for (ULONG mode = 0; mode <= 18; mode++) {
        ASSERT_EQ(mute->SetMode(mode, NULL), STATUS_SUCCESS);
        ULONG count = 0;
        ASSERT_EQ(mute->GetChannelCount(&count), STATUS_SUCCESS);
        EXPECT_EQ(count, 1u) << "mode " << mode;
    }
    // Channel index 1 does not exist on a one-channel control, so setting it is refused.
    EXPECT_EQ(mute->SetValue(1, 1), STATUS_INVALID_PARAMETER);
}

TEST_F(SoftwareMuteTest, AnswersAsStreamProcessorAndMuteEntity)
{
    Entity<CSoftwareMuteControl> mute(9u);
    ASSERT_EQ(mute->Initialize(3, 1), STATUS_SUCCESS);

    // The stream interface is answered. Its two reserved methods report STATUS_NOT_IMPLEMENTED,
    // while Reset succeeds.
    IStreamProcessor *processor = mute.Query<IStreamProcessor>(IID_IStreamProcessor);
    ASSERT_NE(processor, nullptr);
    EXPECT_EQ(processor->Reserved1(), STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(processor->Reserved2(), STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(processor->Reset(), STATUS_SUCCESS);
    EXPECT_NE(mute.Query<IBoolControl>(IID_IBoolControl), nullptr);
    EXPECT_NE(mute.Query<IControlMode>(IID_IControlMode), nullptr);
    EXPECT_EQ(mute->GetKind(), ULONG(EntityKindMute));
    // The id is the 9 given at construction, not the 7 used by the other tests.
    EXPECT_EQ(mute->GetId(), 9u);
}

} // namespace
