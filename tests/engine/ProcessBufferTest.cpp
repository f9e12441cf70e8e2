//
// The processing chain: chunking, the order of the three lists, failures, the PCM conversions
// and the formats the chain refuses.
//

#include <gtest/gtest.h>

#include <cmath>

#include <cstring>
#include <string>

#include "EngineTest.h"

#include <host/Processor.h>
#include <ipps.h>

namespace {

// The engine for these tests has its buffers allocated in SetUp. m_A, m_B and m_C are added to
// lists A, B and C as each test needs.
class ProcessBufferTest : public EngineTest
{
protected:
    // Processors for the fixture's engine, which lives until TearDown.
    FakeProcessor m_A, m_B, m_C;
    // Released in TearDown. Tests that need other formats or setups create their own engines.
    CStreamEngine *m_Engine = nullptr;

    void SetUp() override
    {
        EngineTest::SetUp();
        m_Engine = NewTestEngine(0);
        ASSERT_NE(m_Engine, nullptr);
        // Processing refuses to run until the buffers are allocated (see "buffers never allocated"
        // below).
        ASSERT_EQ(m_Engine->AllocateBuffers(), STATUS_SUCCESS);
    }

    void TearDown() override
    {
        if (m_Engine) {
            m_Engine->Release();
        }
        EngineTest::TearDown();
    }
};

// Every processor sets each sample of every channel plane to one value.
void FillPlanes(FakeProcessor &processor, FLOAT value)
{
    // Treats the data as an array of per-channel float planes and overwrites the first frames
    // samples of each plane.
    processor.action = [value](const WAVEFORMATEXTENSIBLE *format, PVOID data, ULONG frames) {
        PFLOAT *planes = (PFLOAT *)data;
        for (ULONG channel = 0; channel < format->Format.nChannels; channel++) {
            for (ULONG i = 0; i < frames; i++) {
                planes[channel][i] = value;
            }
        }
    };
}

// The same size always gives the same bytes, so a test can compare a block against a copy taken
// before processing.
std::vector<UCHAR> Pattern(size_t bytes)
{
    std::vector<UCHAR> data(bytes);
    // Each step updates the state, and the state's top byte becomes the next byte.
    ULONG state = 0x12345678;
    for (UCHAR &byte : data) {
        state = state * 1664525 + 1013904223;
        byte = (UCHAR)(state >> 24);
    }
    return data;
}

TEST_F(ProcessBufferTest, EveryListSeesEachChunkInTurnAndListCIsStopped)
{
    ASSERT_EQ(m_Engine->AddProcessor(&m_A), STATUS_SUCCESS);
    ASSERT_EQ(m_Engine->AddProcessorB(&m_B), STATUS_SUCCESS);
    ASSERT_EQ(m_Engine->AddProcessorC(&m_C), STATUS_SUCCESS);
    // Two 16-bit channels make 4 bytes a frame, so the 4800-byte block holds 1200 frames.
    SetFormat(m_Engine, MakeFormat(2, 48000, 16));

    // 1200 frames are split into chunks of at most 512: 512 + 512 + 176.
    std::vector<UCHAR> block = Pattern(1200 * 4);
    std::vector<std::string> order;
    for (FakeProcessor *p : {&m_A, &m_B, &m_C}) {
        std::string name = (p == &m_A) ? "A" : (p == &m_B) ? "B" : "C";
        p->action = [&order, name](const WAVEFORMATEXTENSIBLE *, PVOID, ULONG) { order.push_back(name); };
    }

    EXPECT_EQ(ProcessAtDispatch(m_Engine, block.data(), (ULONG)block.size()), STATUS_SUCCESS);

    // Every call gets the engine's plane array, never the block itself.
    const std::vector<ULONG> chunks = {512, 512, 176};
    // Guarded so that an empty call list does not index out of range; the check below then fails
    // instead.
    const PVOID planes = m_A.calls.empty() ? NULL : m_A.calls[0].data;
    EXPECT_NE(planes, nullptr);
    EXPECT_NE(planes, (PVOID)block.data());
    for (FakeProcessor *p : {&m_A, &m_B, &m_C}) {
        EXPECT_EQ(p->Frames(), chunks);
        for (const FakeProcessor::Call &call : p->calls) {
            EXPECT_EQ(call.data, planes);
            // List C's processors are called with Stop, while lists A and B get Process.
            EXPECT_EQ(call.op, (p == &m_C) ? FakeProcessor::Op::Stop : FakeProcessor::Op::Process);
        }
    }
    // A chunk passes through A, then B, then C before the next chunk starts.
    EXPECT_EQ(order, (std::vector<std::string>{"A", "B", "C", "A", "B", "C", "A", "B", "C"}));
}

//
// Every processor of every list, and the conversions around them, run inside one save of the
// wide register state that the whole call takes (a wide primitive outside one bug-checks); a
// block of several chunks pays for one save, and so does a whole-block pass of list B or C.
//
TEST_F(ProcessBufferTest, TheWholeCallRunsInsideOneSaveOfTheWideRegisters)
{
    // Every processor calls a wide primitive, so any one of them running outside the save would
    // show.
    ASSERT_EQ(m_Engine->AddProcessor(&m_A), STATUS_SUCCESS);
    ASSERT_EQ(m_Engine->AddProcessorB(&m_B), STATUS_SUCCESS);
    ASSERT_EQ(m_Engine->AddProcessorC(&m_C), STATUS_SUCCESS);
    // Eight 16-bit channels make 16 bytes a frame.
    SetFormat(m_Engine, MakeFormat(8, 48000, 16));
    for (FakeProcessor *p : {&m_A, &m_B, &m_C}) {
        p->action = [](const WAVEFORMATEXTENSIBLE *format, PVOID data, ULONG frames) {
            PFLOAT *planes = (PFLOAT *)data;
            for (ULONG channel = 0; channel < format->Format.nChannels; channel++) {
                ippsMulC_32f_I(0.5f, planes[channel], (int)frames);
            }
        };
    }
    // One save per call is expected where the AVX state is enabled, and none otherwise.
    const uint64_t savesPerCall = RtlGetEnabledExtendedFeatures(XSTATE_MASK_AVX) != 0 ? 1 : 0;

    // Exactly three full chunks: 3 × 512 frames × 16 bytes.
    std::vector<UCHAR> block = Pattern(3 * 512 * 16);
    uint64_t before = host::processor::ExtendedStateSaves();
    EXPECT_EQ(ProcessAtDispatch(m_Engine, block.data(), (ULONG)block.size()), STATUS_SUCCESS);
    EXPECT_EQ(m_A.Frames(), (std::vector<ULONG>{512, 512, 512}));
    EXPECT_EQ(host::processor::ExtendedStateSaves() - before, savesPerCall);

    // List B over the whole block, with its interleaved samples.
    m_B.action = [](const WAVEFORMATEXTENSIBLE *, PVOID data, ULONG frames) {
        // Here list B sees the interleaved block, not planes, and still runs a wide primitive.
        ippsMulC_32f_I(1.0f, (Ipp32f *)data, (int)frames);
    };
    before = host::processor::ExtendedStateSaves();
    // A whole-block pass of list B also pays for exactly one save.
    EXPECT_EQ(m_Engine->ProcessListB(block.data(), (ULONG)block.size()), STATUS_SUCCESS);
    EXPECT_EQ(host::processor::ExtendedStateSaves() - before, savesPerCall);
}

TEST_F(ProcessBufferTest, AFailureEndsTheCallAndLeavesTheRestUntouched)
{
    // The second chunk fails in each list in turn.
    for (int failing = 0; failing < 3; failing++) {
        SCOPED_TRACE("failing list " + std::to_string(failing));
        // Each pass gets its own engine so that call counts start at zero.
        CStreamEngine *engine = NewTestEngine(0);
        ASSERT_NE(engine, nullptr);
        ASSERT_EQ(engine->AllocateBuffers(), STATUS_SUCCESS);
        SetFormat(engine, MakeFormat(2, 48000, 16));

        FakeProcessor processors[3];
        ASSERT_EQ(engine->AddProcessor(&processors[0]), STATUS_SUCCESS);
        ASSERT_EQ(engine->AddProcessorB(&processors[1]), STATUS_SUCCESS);
        ASSERT_EQ(engine->AddProcessorC(&processors[2]), STATUS_SUCCESS);
        // Only list A changes the signal: it halves every sample.
        processors[0].action = [](const WAVEFORMATEXTENSIBLE *format, PVOID data, ULONG frames) {
            PFLOAT *planes = (PFLOAT *)data;
            for (ULONG channel = 0; channel < format->Format.nChannels; channel++) {
                for (ULONG i = 0; i < frames; i++) {
                    planes[channel][i] *= 0.5f;
                }
            }
        };
        // The processor in list number failing fails on its second call, which is the second
        // chunk.
        processors[failing].failOnCall = 2;

        // 1200 frames of 16-bit stereo: chunks of 512, 512 and 176.
        const std::vector<UCHAR> input = Pattern(1200 * 4);
        std::vector<UCHAR> block = input;
        // The failure's status is not passed through; the call returns
        // STATUS_INVALID_DEVICE_STATE.
        EXPECT_EQ(ProcessAtDispatch(engine, block.data(), (ULONG)block.size()), STATUS_INVALID_DEVICE_STATE);

        const SHORT *in = (const SHORT *)input.data();
        const SHORT *out = (const SHORT *)block.data();
        // The first chunk went through all three lists and was written back. For example, an input
        // of -3 becomes -1.
        for (size_t i = 0; i < 512 * 2; i++) {
            ASSERT_EQ(out[i], (SHORT)(in[i] / 2)) << "sample " << i;  // halved, truncated toward zero
        }
        // Nothing from the second chunk on is written back, even where list A already halved its
        // planes.
        EXPECT_EQ(0, memcmp(block.data() + 512 * 4, input.data() + 512 * 4, (1200 - 512) * 4));

        // No list runs after the failure.
        for (int list = 0; list < 3; list++) {
            // Lists up to the failing one ran twice and the later ones ran once. For example, with
            // failing 1: A 2, B 2, C 1.
            EXPECT_EQ(processors[list].calls.size(), (size_t)(list <= failing ? 2 : 1)) << "list " << list;
        }
        engine->Release();
    }
}

// Samples are repeated to fill whole frames of the given channel count.
struct RoundTripCase {
    USHORT bits;
    USHORT channels;
    std::vector<LONG> samples;  // sign-extended sample values
};

// Writes the low bits/8 bytes of value, least significant first.
void StoreSample(UCHAR *p, USHORT bits, LONG value)
{
    for (USHORT byte = 0; byte < bits / 8; byte++) {
        p[byte] = (UCHAR)((ULONG)value >> (8 * byte));
    }
}

// Reads bits/8 little-endian bytes. The final shift up and arithmetic shift down sign-extends the
// sample.
LONG LoadSample(const UCHAR *p, USHORT bits)
{
    ULONG value = 0;
    for (USHORT byte = 0; byte < bits / 8; byte++) {
        value |= (ULONG)p[byte] << (8 * byte);
    }
    // For 24 bits the shift is 8, so 0xFFFFFF becomes 0xFFFFFF00 and then -1. For 32 bits the
    // shift is 0.
    ULONG shift = 32 - bits;
    return (LONG)(value << shift) >> shift;
}

std::vector<LONG> Sweep24()
{
    // The extremes and the values around them are checked first.
    std::vector<LONG> values = {0x7FFFFF, -0x800000, 1, -1, 0, 0x400000, -0x400001};
    // Then a step of 4093 covers the whole 24-bit range in about four thousand values.
    for (LONG v = -0x800000; v <= 0x7FFFFF; v += 4093) {
        values.push_back(v);
    }
    return values;
}

TEST_F(ProcessBufferTest, PassThroughRoundTripsExactly)
{
    const RoundTripCase cases[] = {
        {16, 2, {0x7FFF, -32768, 1, -1, 0, 12345, -12345, 0x4000}},
        {24, 8, Sweep24()},
        {24, 1, Sweep24()},
        // Samples with at most 24 significant bits survive the 32-bit float planes.
        {32, 6, {0x7FFFFF80, (LONG)0x80000000, 0x100, -0x100, 0, 0x12345600, -0x12345600}},
    };
    for (const RoundTripCase &test : cases) {
        SCOPED_TRACE(std::to_string(test.bits) + "-bit, " + std::to_string(test.channels) + " channels");
        FakeProcessor passThrough;
        CStreamEngine *engine = NewTestEngine(0);
        ASSERT_NE(engine, nullptr);
        ASSERT_EQ(engine->AllocateBuffers(), STATUS_SUCCESS);
        ASSERT_EQ(engine->AddProcessor(&passThrough), STATUS_SUCCESS);
        SetFormat(engine, MakeFormat(test.channels, 48000, test.bits));

        const ULONG bytesPerSample = test.bits / 8;
        const ULONG blockAlign = bytesPerSample * test.channels;
        // Frames are rounded up. For example, 7 samples on 6 channels make 2 frames.
        size_t frames = (test.samples.size() + test.channels - 1) / test.channels;
        std::vector<UCHAR> block(frames * blockAlign);
        for (size_t i = 0; i < frames * test.channels; i++) {
            // Samples are reused cyclically to fill the last frame.
            StoreSample(&block[i * bytesPerSample], test.bits, test.samples[i % test.samples.size()]);
        }
        const std::vector<UCHAR> input = block;

        EXPECT_EQ(ProcessAtDispatch(engine, block.data(), (ULONG)block.size()), STATUS_SUCCESS);
        // A pass-through processor that was actually called proves the block went to the planes
        // and back, rather than being skipped.
        EXPECT_FALSE(passThrough.calls.empty());
        for (size_t i = 0; i < frames * test.channels; i++) {
            ASSERT_EQ(LoadSample(&block[i * bytesPerSample], test.bits),
                      LoadSample(&input[i * bytesPerSample], test.bits)) << "sample " << i;
        }
        engine->Release();
    }
}

// Each plane holds its own channel, both ways: a processor that negates plane c sees channel c
// and the block comes back with channel c negated, at every sample size.
TEST_F(ProcessBufferTest, EachPlaneIsOneChannelBothWays)
{
    // Runs at every sample size the conversion accepts.
    for (USHORT bits : {16, 24, 32}) {
        SCOPED_TRACE(std::to_string(bits) + "-bit");
        const USHORT channels = 3;
        const size_t frames = 21;
        // Full scale is 2^(bits-1). For example, 32768 at 16 bits, so a sample s appears in a
        // plane as s / 32768.
        const double fullScale = std::ldexp(1.0, bits - 1);
        // Every channel and frame gets its own value. For example, channel 1, frame 4 is 2004.
        auto sample = [](size_t channel, size_t frame) { return (LONG)((channel + 1) * 1000 + frame); };
        FakeProcessor negate;
        bool planesRight = true;
        negate.action = [&](const WAVEFORMATEXTENSIBLE *, PVOID Data, ULONG Frames) {
            FLOAT **planes = (FLOAT **)Data;
            for (size_t c = 0; c < channels; c++) {
                for (size_t f = 0; f < Frames; f++) {
                    // Checks each plane value against its expected channel sample before negating
                    // it.
                    planesRight = planesRight && planes[c][f] == (FLOAT)(sample(c, f) / fullScale);
                    planes[c][f] = -planes[c][f];
                }
            }
        };
        CStreamEngine *engine = NewTestEngine(0);
        ASSERT_NE(engine, nullptr);
        ASSERT_EQ(engine->AllocateBuffers(), STATUS_SUCCESS);
        // Inside the chain, list B works on planes, unlike its single-list pass.
        ASSERT_EQ(engine->AddProcessorB(&negate), STATUS_SUCCESS);
        SetFormat(engine, MakeFormat(channels, 48000, bits));

        const ULONG bytesPerSample = bits / 8;
        std::vector<UCHAR> block(frames * channels * bytesPerSample);
        for (size_t f = 0; f < frames; f++) {
            for (size_t c = 0; c < channels; c++) {
                StoreSample(&block[(f * channels + c) * bytesPerSample], bits, sample(c, f));
            }
        }
        EXPECT_EQ(ProcessAtDispatch(engine, block.data(), (ULONG)block.size()), STATUS_SUCCESS);
        EXPECT_TRUE(planesRight);
        for (size_t f = 0; f < frames; f++) {
            for (size_t c = 0; c < channels; c++) {
                // Every sample comes back negated in its own channel slot.
                ASSERT_EQ(LoadSample(&block[(f * channels + c) * bytesPerSample], bits), -sample(c, f))
                    << "frame " << f << " channel " << c;
            }
        }
        engine->Release();
    }
}

TEST_F(ProcessBufferTest, ConversionBackRoundsAndSaturatesBySampleSize)
{
    struct Case {
        USHORT bits;
        FLOAT value;   // what the processor writes, full scale 1.0
        LONG expected;
    };
    // One step of the integer scale at each sample size.
    const FLOAT lsb16 = 1.0f / 32768, lsb24 = 1.0f / 8388608, lsb32 = 1.0f / 2147483648.0f;
    // 16- and 32-bit values drop their fraction: 1.75 steps gives 1, and 448.75 gives 448. 24-bit
    // values round to nearest: 1.75 gives 2 and 1.25 gives 1. Values at or beyond full scale
    // saturate, so 1.0 at 16 bits gives 0x7FFF.
    const Case cases[] = {
        {16, 1.5f, 0x7FFF},           {16, 1.0f, 0x7FFF},          {16, -1.0f, -32768},
        {16, -1.5f, -32768},          {16, 1.75f * lsb16, 1},      {16, -1.75f * lsb16, -1},
        {24, 1.5f, 0x7FFFFF},         {24, -1.0f, -0x800000},      {24, -1.5f, -0x800000},
        {24, 1.75f * lsb24, 2},       {24, -1.75f * lsb24, -2},    {24, 1.25f * lsb24, 1},
        {32, 1.5f, 0x7FFFFFFF},       {32, 1.0f, 0x7FFFFFFF},      {32, -1.0f, (LONG)0x80000000},
        {32, -1.5f, (LONG)0x80000000}, {32, 448.75f * lsb32, 448}, {32, -448.75f * lsb32, -448},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(std::to_string(test.bits) + "-bit, value " + std::to_string(test.value));
        FakeProcessor writer;
        FillPlanes(writer, test.value);
        CStreamEngine *engine = NewTestEngine(0);
        ASSERT_NE(engine, nullptr);
        ASSERT_EQ(engine->AllocateBuffers(), STATUS_SUCCESS);
        ASSERT_EQ(engine->AddProcessorB(&writer), STATUS_SUCCESS);
        SetFormat(engine, MakeFormat(2, 48000, test.bits));

        // Two frames of two channels, four samples in all, each expected to carry the written
        // value.
        std::vector<UCHAR> block(2 * 2 * (test.bits / 8));
        EXPECT_EQ(ProcessAtDispatch(engine, block.data(), (ULONG)block.size()), STATUS_SUCCESS);
        for (size_t i = 0; i < 4; i++) {
            EXPECT_EQ(LoadSample(&block[i * (test.bits / 8)], test.bits), test.expected) << "sample " << i;
        }
        engine->Release();
    }
}

// Float formats are not converted. List A gets the block itself in interleaved chunks, and lists B
// and C are not called.
TEST_F(ProcessBufferTest, OtherFormatsReachOnlyListAAsInterleavedData)
{
    const WAVEFORMATEXTENSIBLE formats[] = {
        MakeFormat(2, 48000, 32, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT),
        MakePlainFormat(WAVE_FORMAT_IEEE_FLOAT, 6, 48000, 32),
    };
    for (const WAVEFORMATEXTENSIBLE &format : formats) {
        SCOPED_TRACE(format.Format.wFormatTag);
        FakeProcessor a, b, c;
        CStreamEngine *engine = NewTestEngine(0);
        ASSERT_NE(engine, nullptr);
        ASSERT_EQ(engine->AllocateBuffers(), STATUS_SUCCESS);
        ASSERT_EQ(engine->AddProcessor(&a), STATUS_SUCCESS);
        ASSERT_EQ(engine->AddProcessorB(&b), STATUS_SUCCESS);
        ASSERT_EQ(engine->AddProcessorC(&c), STATUS_SUCCESS);
        SetFormat(engine, format);

        // Chunks advance through the block by whole frames of this size.
        const ULONG blockAlign = format.Format.nBlockAlign;
        std::vector<UCHAR> block = Pattern(600 * blockAlign);
        const std::vector<UCHAR> input = block;
        EXPECT_EQ(ProcessAtDispatch(engine, block.data(), (ULONG)block.size()), STATUS_SUCCESS);

        // 600 frames split into 512 + 88.
        ASSERT_EQ(a.Frames(), (std::vector<ULONG>{512, 88}));
        // The second call points 512 frames into the block, not at a copy.
        EXPECT_EQ(a.calls[0].data, (PVOID)block.data());
        EXPECT_EQ(a.calls[1].data, (PVOID)(block.data() + 512 * blockAlign));
        EXPECT_TRUE(b.calls.empty());
        EXPECT_TRUE(c.calls.empty());
        // The processors write nothing, so the block is unchanged.
        EXPECT_EQ(block, input);
        engine->Release();
    }
}

TEST_F(ProcessBufferTest, PartialFrameIsReportedAndLeftUntouched)
{
    ASSERT_EQ(m_Engine->AddProcessor(&m_A), STATUS_SUCCESS);
    SetFormat(m_Engine, MakeFormat(2, 48000, 16));

    // 1001 bytes leaves 1 byte over a whole number of 4-byte frames.
    std::vector<UCHAR> block = Pattern(1001);
    const std::vector<UCHAR> input = block;
    ClearDebugOutput();
    // The partial frame is refused before any list runs.
    EXPECT_EQ(ProcessAtDispatch(m_Engine, block.data(), 1001), STATUS_UNSUCCESSFUL);
    // The exact debug text is expected.
    EXPECT_EQ(DebugText(), "0 != lBufSize(1001) Div m_CurrentWaveFormat.Format.nBlockAlign(4) \n");
    EXPECT_EQ(block, input);
    EXPECT_TRUE(m_A.calls.empty());
}

// Each format is refused with STATUS_UNSUCCESSFUL, with no processor called and the block
// unchanged.
TEST_F(ProcessBufferTest, FormatsTheConversionCannotHoldAreRefusedUntouched)
{
    struct Case {
        const char *name;
        WAVEFORMATEXTENSIBLE format;
        bool allocateBuffers;
    };
    // Eight channels are accepted in the register-save test; nine are refused here.
    WAVEFORMATEXTENSIBLE nineChannels = MakeFormat(9, 48000, 16);
    WAVEFORMATEXTENSIBLE fortyEightChannels = MakeFormat(48, 48000, 24);  // a real mixer's interface
    // Formats are broken one field at a time, starting from valid ones.
    WAVEFORMATEXTENSIBLE noChannels = MakeFormat(2, 48000, 16);
    noChannels.Format.nChannels = 0;
    WAVEFORMATEXTENSIBLE eightBits = MakeFormat(2, 48000, 8);
    WAVEFORMATEXTENSIBLE twentyBits = MakeFormat(2, 48000, 16);
    twentyBits.Format.wBitsPerSample = 20;
    WAVEFORMATEXTENSIBLE noBlockAlign = MakeFormat(2, 48000, 16);
    noBlockAlign.Format.nBlockAlign = 0;
    WAVEFORMATEXTENSIBLE shortBlock = MakeFormat(8, 48000, 16);
    shortBlock.Format.nBlockAlign = 4;  // 8 channels of 16 bits need 16 bytes a frame
    const Case cases[] = {
        {"nine channels", nineChannels, true},
        {"48 channels", fortyEightChannels, true},
        {"no channels", noChannels, true},
        {"8-bit samples", eightBits, true},
        {"20-bit samples", twentyBits, true},
        {"no block align", noBlockAlign, true},
        {"block align shorter than the samples", shortBlock, true},
        {"buffers never allocated", MakeFormat(2, 48000, 16), false},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        FakeProcessor a;
        CStreamEngine *engine = NewTestEngine(0);
        ASSERT_NE(engine, nullptr);
        if (test.allocateBuffers) {
            ASSERT_EQ(engine->AllocateBuffers(), STATUS_SUCCESS);
        }
        ASSERT_EQ(engine->AddProcessor(&a), STATUS_SUCCESS);
        SetFormat(engine, test.format);

        // 73728 bytes is a whole number of frames at 18 bytes (4096 frames) and at 144 bytes (512
        // frames). So each refusal comes from the format, not from a partial frame.
        std::vector<UCHAR> block = Pattern(4096 * 18);
        const std::vector<UCHAR> input = block;
        EXPECT_EQ(ProcessAtDispatch(engine, block.data(), (ULONG)block.size()), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(block, input);
        EXPECT_TRUE(a.calls.empty());
        engine->Release();
    }
}

TEST_F(ProcessBufferTest, BuffersThatCouldNotAllAllocateFailAndTheNextCallCompletesThem)
{
    // The scratch buffer, the plane array and the planes are allocated in that order; without
    // the array there is nowhere to keep a plane.
    struct Case {
        // failing is the position of the failing allocation under the engine's tag.
        const char *name;
        ULONG failing;
        // missing counts the blocks the second AllocateBuffers must add. Position 5 is scratch,
        // array, then the third plane, so only that one plane is missing. A missing array brings
        // all its planes with it.
        uint64_t missing;
    } cases[] = {{"scratch buffer", 1, 1}, {"plane array", 2, 1 + MAX_SOFTWARE_DSP_PROCESS_CHANNELS}, {"third plane", 5, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeProcessor a;
        CStreamEngine *engine = NewTestEngine(0);
        ASSERT_NE(engine, nullptr);
        ASSERT_EQ(engine->AddProcessor(&a), STATUS_SUCCESS);
        SetFormat(engine, MakeFormat(2, 48000, 16));

        // Only the allocation at this position fails; the others in the call still go through.
        host::pool::FailNthOfTag(STREAM_ENGINE_POOL_TAG, c.failing);
        EXPECT_EQ(engine->AllocateBuffers(), STATUS_INSUFFICIENT_RESOURCES);
        // Counts the blocks still live between the failed call and the retry.
        const uint64_t kept = host::pool::StatsOf(STREAM_ENGINE_POOL_TAG).liveBlocks;
        // The retry allocates only what is absent and succeeds.
        ASSERT_EQ(engine->AllocateBuffers(), STATUS_SUCCESS);
        // Only what was missing was allocated.
        EXPECT_EQ(host::pool::StatsOf(STREAM_ENGINE_POOL_TAG).liveBlocks, kept + c.missing);

        std::vector<UCHAR> block = Pattern(600 * 4);
        EXPECT_EQ(ProcessAtDispatch(engine, block.data(), (ULONG)block.size()), STATUS_SUCCESS);
        EXPECT_EQ(a.Frames(), (std::vector<ULONG>{512, 88}));
        engine->Release();
    }
}

TEST_F(ProcessBufferTest, NothingToRunLeavesTheBlockAlone)
{
    // 32-bit samples with non-zero low bytes do not survive the float planes: a conversion made
    // without a processor to run would show.
    for (USHORT bits : {24, 32}) {
        // No processor is in any list yet.
        SCOPED_TRACE(std::to_string(bits) + "-bit");
        // Reuses the fixture's engine, changing only the sample size.
        SetFormat(m_Engine, MakeFormat(2, 48000, bits));
        std::vector<UCHAR> block = Pattern(1200 * 2 * (bits / 8));
        const std::vector<UCHAR> input = block;
        // With nothing to run, the block is not converted: even 32-bit samples keep their low
        // bytes.
        EXPECT_EQ(ProcessAtDispatch(m_Engine, block.data(), (ULONG)block.size()), STATUS_SUCCESS);
        EXPECT_EQ(block, input);
    }

    // Now list A has a processor.
    ASSERT_EQ(m_Engine->AddProcessor(&m_A), STATUS_SUCCESS);
    std::vector<UCHAR> block = Pattern(64);
    // A zero-length block succeeds without calling it.
    EXPECT_EQ(ProcessAtDispatch(m_Engine, block.data(), 0), STATUS_SUCCESS);
    EXPECT_TRUE(m_A.calls.empty());
}

TEST_F(ProcessBufferTest, SingleListPasses)
{
    // ProcessListA converts and chunks like the chain; ProcessListB and ProcessListC hand their
    // processors the whole interleaved block.
    ASSERT_EQ(m_Engine->AddProcessor(&m_A), STATUS_SUCCESS);
    // All three lists are filled so each single-list call can be seen to run only its own list.
    ASSERT_EQ(m_Engine->AddProcessorB(&m_B), STATUS_SUCCESS);
    ASSERT_EQ(m_Engine->AddProcessorC(&m_C), STATUS_SUCCESS);
    // List A writes zeros, so its pass must convert the block back to all zeros.
    FillPlanes(m_A, 0.0f);
    SetFormat(m_Engine, MakeFormat(2, 48000, 16));

    std::vector<UCHAR> block = Pattern(1200 * 4);
    // Lists B and C each get one call over all 1200 frames.
    EXPECT_EQ(m_Engine->ProcessListB(block.data(), (ULONG)block.size()), STATUS_SUCCESS);
    EXPECT_EQ(m_Engine->ProcessListC(block.data(), (ULONG)block.size()), STATUS_SUCCESS);
    ASSERT_EQ(m_B.calls.size(), 1u);
    EXPECT_EQ(m_B.calls[0].op, FakeProcessor::Op::Process);
    EXPECT_EQ(m_B.calls[0].frames, 1200u);
    EXPECT_EQ(m_B.calls[0].data, (PVOID)block.data());
    ASSERT_EQ(m_C.calls.size(), 1u);
    // List C gets Stop in its own pass as well.
    EXPECT_EQ(m_C.calls[0].op, FakeProcessor::Op::Stop);
    EXPECT_EQ(m_C.calls[0].data, (PVOID)block.data());
    EXPECT_TRUE(m_A.calls.empty());

    // Runs in the same 512-frame chunks as the chain.
    EXPECT_EQ(m_Engine->ProcessListA(block.data(), (ULONG)block.size()), STATUS_SUCCESS);
    EXPECT_EQ(m_A.Frames(), (std::vector<ULONG>{512, 512, 176}));
    // The zeros written to the planes reach every byte of the block.
    EXPECT_EQ(block, std::vector<UCHAR>(block.size(), 0));
    // Running list A alone calls neither B nor C.
    EXPECT_EQ(m_B.calls.size(), 1u);
    EXPECT_EQ(m_C.calls.size(), 1u);

    // The single-list passes also refuse a partial frame.
    EXPECT_EQ(m_Engine->ProcessListB(block.data(), 1001), STATUS_UNSUCCESSFUL);
}

}  // namespace
