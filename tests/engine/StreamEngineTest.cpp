//
// The stream engine's model: kind, formats offered, format matching, names, terminals and the
// callback object.
//

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "EngineTest.h"

namespace {

class StreamEngineTest : public EngineTest
{
};

// A terminal described for a table: entity kind and category, or an output type's value.
struct TerminalShape {
    // Entity kind the row adds: EntityKindOutputTerminal, EntityKindInputTerminal or
    // EntityKindOutputType.
    ULONG kind;
    // Terminal category for a terminal, or the starting current category for an output type.
    ULONG value;
};

// Shorthands so each table row below reads as the list of entities it adds, in order.
const TerminalShape OT(ULONG category) { return {EntityKindOutputTerminal, category}; }
const TerminalShape IT(ULONG category) { return {EntityKindInputTerminal, category}; }
const TerminalShape OutType(ULONG current) { return {EntityKindOutputType, current}; }

// Entities for a table row, owned by the row.
struct Terminals {
    std::vector<std::unique_ptr<FakeTerminal>> terminals;
    std::vector<std::unique_ptr<FakeOutputType>> outputTypes;

    // Ids count up from 1 in table order, so every entity has its own id; the engine keeps only
    // one entity per id. The fakes live on the heap behind unique_ptr, so a vector growing moves
    // only the pointers and the addresses already handed to the engine stay valid. A failing
    // ASSERT_EQ returns from AddTo only, not from the calling test.
    void AddTo(CStreamEngine *engine, const std::vector<TerminalShape> &shapes)
    {
        ULONG id = 1;
        for (const TerminalShape &shape : shapes) {
            ITopoEntity *entity;
            if (shape.kind == EntityKindOutputType) {
                outputTypes.push_back(std::make_unique<FakeOutputType>(id++, shape.value));
                entity = outputTypes.back().get();
            } else {
                terminals.push_back(std::make_unique<FakeTerminal>(id++, shape.kind, shape.value));
                entity = terminals.back().get();
            }
            ASSERT_EQ(engine->AddTerminal(entity), STATUS_SUCCESS);
        }
    }
};

// The expected kinds set the rules. A render engine with no output terminal is Stream. Otherwise
// the last output terminal decides, but an output type wins wherever it stands. Capture engines
// ignore output types. One input category gives that category; two or more give Record; inputs of
// category 0 alone give Stream.
TEST_F(StreamEngineTest, KindAndOfferedFormatsFollowTheTerminals)
{
    struct Case {
        const char *name;
        // 0 builds a render engine and 1 a capture engine, as passed to NewTestEngine.
        ULONG capture;
        std::vector<TerminalShape> terminals;
        ULONG kind;
    };
    const Case cases[] = {
        {"render without terminals", 0, {}, TerminalCategoryStream},
        {"render, headphones", 0, {IT(0), OT(TerminalCategoryHeadphones)}, TerminalCategoryHeadphones},
        {"render, the last output terminal decides", 0,
         {OT(TerminalCategoryHeadphones), OT(TerminalCategorySpeaker)}, TerminalCategorySpeaker},
        {"render, the output type decides", 0,
         {OutType(TerminalCategorySpdif), OT(TerminalCategorySpeaker)}, TerminalCategorySpdif},
        {"render, the output type overrides earlier terminals", 0,
         {OT(TerminalCategorySpeaker), OutType(TerminalCategorySpdif)}, TerminalCategorySpdif},
        {"render, headset", 0, {OT(TerminalCategoryHeadset)}, TerminalCategoryHeadset},
        {"render, front headphones", 0, {OT(TerminalCategoryFrontHeadphones)}, TerminalCategoryFrontHeadphones},
        {"render ignores input terminals", 0, {IT(TerminalCategoryMicrophone)}, TerminalCategoryStream},
        {"capture, microphone", 1, {IT(TerminalCategoryMicrophone), OT(0)}, TerminalCategoryMicrophone},
        {"capture, microphone and line", 1,
         {IT(TerminalCategoryMicrophone), IT(TerminalCategoryLine)}, TerminalCategoryRecord},
        {"capture, three inputs", 1,
         {IT(TerminalCategoryMicrophone), IT(TerminalCategoryLine), IT(TerminalCategorySpdif)}, TerminalCategoryRecord},
        {"capture, only streaming terminals", 1, {IT(0), IT(0)}, TerminalCategoryStream},
        {"capture ignores output types", 1,
         {OutType(TerminalCategorySpdif), IT(TerminalCategoryLine)}, TerminalCategoryLine},
        {"capture ignores headphone-like categories for formats", 1,
         {IT(TerminalCategoryHeadset)}, TerminalCategoryHeadset},
    };
    const WAVEFORMATEXTENSIBLE stereo16 = MakeFormat(2, 48000, 16);
    const WAVEFORMATEXTENSIBLE surround24 = MakeFormat(6, 48000, 24, KSDATAFORMAT_SUBTYPE_PCM, 0x3F);
    const WAVEFORMATEXTENSIBLE stereoFloat = MakeFormat(2, 48000, 32, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT);

    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        CStreamEngine *engine = NewTestEngine(test.capture);
        ASSERT_NE(engine, nullptr);
        // Declared after the engine, so the fakes are destroyed at the end of the iteration, after
        // Release has dropped the engine's references to them.
        Terminals terminals;
        terminals.AddTo(engine, test.terminals);
        ASSERT_EQ(engine->AddFormat(&stereo16), STATUS_SUCCESS);
        ASSERT_EQ(engine->AddFormat(&surround24), STATUS_SUCCESS);
        ASSERT_EQ(engine->AddFormat(&stereoFloat), STATUS_SUCCESS);

        EXPECT_EQ(engine->GetKind(), test.kind);

        // Render engines of kind headphones, S/PDIF, headset or front headphones offer only the
        // two-channel formats. For example, "render, headphones" must list stereo16 and
        // stereoFloat and leave out surround24. A capture engine keeps all three even with a
        // headset input, as the last row shows.
        bool twoChannelOnly = !test.capture && (test.kind == TerminalCategoryHeadphones ||
                                                test.kind == TerminalCategorySpdif ||
                                                test.kind == TerminalCategoryHeadset ||
                                                test.kind == TerminalCategoryFrontHeadphones);
        std::vector<WAVEFORMATEXTENSIBLE> expected = {stereo16, surround24, stereoFloat};
        if (twoChannelOnly) {
            expected = {stereo16, stereoFloat};
        }
        // The count and the indices cover the filtered list, in AddFormat order.
        ASSERT_EQ(engine->GetFormatCount(), expected.size());
        for (ULONG i = 0; i < expected.size(); i++) {
            WAVEFORMATEXTENSIBLE format;
            ASSERT_EQ(engine->GetFormat(i, &format), STATUS_SUCCESS);
            // The whole record is compared, so the engine must hand back a byte-for-byte copy of
            // what was added.
            EXPECT_EQ(0, memcmp(&format, &expected[i], sizeof(format))) << "format " << i;
        }
        WAVEFORMATEXTENSIBLE format;
        // An index equal to the count is one past the end and is rejected.
        EXPECT_EQ(engine->GetFormat((ULONG)expected.size(), &format), STATUS_INVALID_PARAMETER);
        engine->Release();
    }
}

// The kind is not cached. Once the output type's current value changes, the next query filters
// again, and the count falls from 2 to 1.
TEST_F(StreamEngineTest, KindIsReadAgainOnEveryFormatQuery)
{
    CStreamEngine *engine = NewTestEngine(0);
    ASSERT_NE(engine, nullptr);
    FakeOutputType outputType(1, TerminalCategorySpeaker);
    ASSERT_EQ(engine->AddTerminal(&outputType), STATUS_SUCCESS);
    const WAVEFORMATEXTENSIBLE stereo = MakeFormat(2, 48000, 16);
    const WAVEFORMATEXTENSIBLE surround = MakeFormat(6, 48000, 16, KSDATAFORMAT_SUBTYPE_PCM, 0x3F);
    // Surround is added first, so index 0 can only be stereo if the engine drops the six-channel
    // entry instead of cutting the list short.
    ASSERT_EQ(engine->AddFormat(&surround), STATUS_SUCCESS);
    ASSERT_EQ(engine->AddFormat(&stereo), STATUS_SUCCESS);

    EXPECT_EQ(engine->GetFormatCount(), 2u);
    outputType.current = TerminalCategoryHeadphones;
    EXPECT_EQ(engine->GetFormatCount(), 1u);
    WAVEFORMATEXTENSIBLE format;
    ASSERT_EQ(engine->GetFormat(0, &format), STATUS_SUCCESS);
    EXPECT_EQ(format.Format.nChannels, 2);
    engine->Release();
    // The engine has let go of its reference; the one left is the test's own.
    EXPECT_EQ(outputType.m_Refs, 1);
}

TEST_F(StreamEngineTest, MatchFormat)
{
    WAVEFORMATEXTENSIBLE pcm = MakeFormat(2, 48000, 16);
    WAVEFORMATEXTENSIBLE otherMask = pcm;
    otherMask.dwChannelMask = SPEAKER_FRONT_LEFT | SPEAKER_BACK_LEFT;
    WAVEFORMATEXTENSIBLE oversized = pcm;
    // 22 is the extra size of a WAVEFORMATEXTENSIBLE over a WAVEFORMATEX (40 - 18). A cbSize of 23
    // claims a byte past the record.
    oversized.Format.cbSize = 23;
    WAVEFORMATEXTENSIBLE container32 = MakeFormat(6, 48000, 32, KSDATAFORMAT_SUBTYPE_PCM, 0x3F);
    // A 32-bit container holding 24 valid bits; validBits differs from it in that field alone.
    container32.Samples.wValidBitsPerSample = 24;
    WAVEFORMATEXTENSIBLE validBits = container32;
    validBits.Samples.wValidBitsPerSample = 32;

    struct Case {
        const char *name;
        WAVEFORMATEXTENSIBLE in;
        NTSTATUS status;
        WAVEFORMATEXTENSIBLE out;  // what the caller holds afterwards
    };
    WAVEFORMATEXTENSIBLE plainPcm = MakePlainFormat(WAVE_FORMAT_PCM, 2, 48000, 16);
    plainPcm.Format.nBlockAlign = 99;          // rewritten from the list
    plainPcm.Format.nAvgBytesPerSec = 1;
    // On a match, the caller's block alignment and byte rate are overwritten with the list entry's
    // values. The expected result is therefore a freshly made plain format.
    WAVEFORMATEXTENSIBLE plainPcmOut = MakePlainFormat(WAVE_FORMAT_PCM, 2, 48000, 16);
    WAVEFORMATEXTENSIBLE plainFloat = MakePlainFormat(WAVE_FORMAT_IEEE_FLOAT, 2, 48000, 32);
    WAVEFORMATEXTENSIBLE plainRate = MakePlainFormat(WAVE_FORMAT_PCM, 2, 44100, 16);
    // The list holds a PCM entry of 16 bits and a float entry of 32 bits only. A float tag at 16
    // bits must not match the PCM entry.
    WAVEFORMATEXTENSIBLE plainFloat16 = MakePlainFormat(WAVE_FORMAT_IEEE_FLOAT, 2, 48000, 16);

    // For every STATUS_NO_MATCH row, out equals in: a failed match leaves the caller's bytes
    // untouched.
    const Case cases[] = {
        {"plain PCM matches its extensible entry", plainPcm, STATUS_SUCCESS, plainPcmOut},
        {"plain float matches the float entry", plainFloat, STATUS_SUCCESS, plainFloat},
        {"plain format of another rate", plainRate, STATUS_NO_MATCH, plainRate},
        {"plain tag must match the subformat", plainFloat16, STATUS_NO_MATCH, plainFloat16},
        {"extensible equal byte for byte", pcm, STATUS_SUCCESS, pcm},
        {"extensible with another channel mask", otherMask, STATUS_NO_MATCH, otherMask},
        {"extensible with cbSize beyond the record", oversized, STATUS_NO_MATCH, oversized},
        {"extensible with 24 valid bits in 32", container32, STATUS_SUCCESS, container32},
        {"extensible with other valid bits", validBits, STATUS_NO_MATCH, validBits},
    };

    CStreamEngine *engine = NewTestEngine(0);
    ASSERT_NE(engine, nullptr);
    // The formats offered, in order: stereo PCM, six-channel 24-in-32 PCM, and stereo float.
    const WAVEFORMATEXTENSIBLE list[] = {
        pcm, container32, MakeFormat(2, 48000, 32, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT),
    };
    for (const WAVEFORMATEXTENSIBLE &entry : list) {
        ASSERT_EQ(engine->AddFormat(&entry), STATUS_SUCCESS);
    }

    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        // The caller's format is exactly as large as its cbSize says (18 bytes for a plain one),
        // so that reading beyond it shows under the address sanitizer.
        bool extensible = test.in.Format.wFormatTag == WAVE_FORMAT_EXTENSIBLE;
        // Worked sizes: a plain format takes 18 bytes; pcm takes 18 + 22 = 40; oversized would
        // take 18 + 23 = 41. That is clamped to 40, because test.in holds no more.
        size_t size = extensible ? sizeof(WAVEFORMATEX) + test.in.Format.cbSize : sizeof(WAVEFORMATEX);
        if (size > sizeof(WAVEFORMATEXTENSIBLE)) {
            size = sizeof(WAVEFORMATEXTENSIBLE);
        }
        // A heap block of exactly that size, so any read past it hits a boundary the sanitizer
        // reports.
        std::unique_ptr<UCHAR[]> caller(new UCHAR[size]);
        memcpy(caller.get(), &test.in, size);

        EXPECT_EQ(engine->MatchFormat((PWAVEFORMATEX)caller.get()), test.status);
        // Only the caller's bytes are compared, since nothing beyond them belongs to the caller.
        EXPECT_EQ(0, memcmp(caller.get(), &test.out, size));
    }
    EXPECT_EQ(engine->MatchFormat(NULL), STATUS_INVALID_PARAMETER);
    engine->Release();
}

// SetName takes at most 100 characters and rejects NULL. GetName treats chars as the whole buffer,
// terminator included, and cuts the name to fit. So 101 or more gives all 100 characters, 51 gives
// the first 50, and 1 gives an empty string.
TEST_F(StreamEngineTest, NamesAreBoundedBothWays)
{
    CStreamEngine *engine = NewTestEngine(0);
    ASSERT_NE(engine, nullptr);

    // A different first and last character make a cut at either end visible.
    std::u16string longest(100, u'x');
    longest[0] = u'A';
    longest[99] = u'Z';
    std::u16string tooLong(101, u'y');

    EXPECT_EQ(engine->SetName(tooLong.c_str()), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(engine->SetName(NULL), STATUS_INVALID_PARAMETER);
    ASSERT_EQ(engine->SetName(longest.c_str()), STATUS_SUCCESS);

    struct Case {
        ULONG chars;
        std::u16string expected;
    };
    const Case cases[] = {
        {101, longest},
        {200, longest},
        {51, longest.substr(0, 50)},   // what the wave miniport passes
        {1, u""},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.chars);
        // One guard character past the caller's buffer must stay untouched.
        std::vector<WCHAR> buffer(test.chars + 1, u'#');
        EXPECT_EQ(engine->GetName(buffer.data(), test.chars), STATUS_SUCCESS);
        // The buffer is read as a terminated string, so a missing terminator would run into the
        // guard characters.
        EXPECT_EQ(std::u16string(buffer.data()), test.expected);
        EXPECT_EQ(buffer[test.chars], u'#');
    }

    WCHAR buffer[4];
    EXPECT_EQ(engine->GetName(NULL, 101), STATUS_INVALID_PARAMETER);
    // A buffer of zero characters has no room even for the terminator.
    EXPECT_EQ(engine->GetName(buffer, 0), STATUS_INVALID_PARAMETER);

    // A shorter name replaces the 100-character one completely; nothing of the old name may be
    // read back after it.
    ASSERT_EQ(engine->SetName(u"SPKOut00"), STATUS_SUCCESS);
    std::vector<WCHAR> name(101);
    ASSERT_EQ(engine->GetName(name.data(), 101), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(name.data()), u"SPKOut00");
    engine->Release();
}

// Adding the same object twice, or another object with the same id, keeps the first entity and
// takes no second reference. So the engine holds one reference each for speaker and mute, and none
// for sameId. GetTerminal indexes in insertion order: index 1 is mute. It adds no reference, and
// on a bad index it sets the output to NULL.
TEST_F(StreamEngineTest, TerminalsAreKeptOncePerIdAndProcessorsJoinListA)
{
    CStreamEngine *engine = NewTestEngine(0);
    ASSERT_NE(engine, nullptr);
    // Buffers are allocated here, ahead of the processing call below.
    ASSERT_EQ(engine->AllocateBuffers(), STATUS_SUCCESS);

    FakeTerminal speaker(4, EntityKindOutputTerminal, TerminalCategorySpeaker);
    FakeTerminal sameId(4, EntityKindOutputTerminal, TerminalCategoryHeadphones);
    FakeTerminal mute(9, EntityKindMute, TerminalCategoryStream);  // a software mute: also a processor
    // Makes the fake also act as a processor, so the engine can run it on audio chunks.
    mute.answersProcessor = TRUE;

    ASSERT_EQ(engine->AddTerminal(&speaker), STATUS_SUCCESS);
    ASSERT_EQ(engine->AddTerminal(&speaker), STATUS_SUCCESS);
    ASSERT_EQ(engine->AddTerminal(&sameId), STATUS_SUCCESS);
    ASSERT_EQ(engine->AddTerminal(&mute), STATUS_SUCCESS);
    // Its builder adds the mute to list A as well; it must still run once per chunk.
    ASSERT_EQ(engine->AddProcessor(&mute), STATUS_SUCCESS);
    EXPECT_EQ(engine->AddTerminal(NULL), STATUS_INVALID_PARAMETER);

    EXPECT_EQ(engine->GetTerminalCount(), 2u);
    EXPECT_EQ(speaker.m_Refs, 2);
    EXPECT_EQ(sameId.m_Refs, 1);
    EXPECT_EQ(mute.m_Refs, 3);  // the test's, the terminal list's and list A's

    ITopoEntity *entity = NULL;
    ASSERT_EQ(engine->GetTerminal(1, &entity), STATUS_SUCCESS);
    EXPECT_EQ(entity, static_cast<ITopoEntity *>(&mute));
    EXPECT_EQ(mute.m_Refs, 3);  // no reference added
    EXPECT_EQ(engine->GetTerminal(2, &entity), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(entity, nullptr);

    SetFormat(engine, MakeFormat(2, 48000, 16));
    // 600 frames of 2 channels at 16 bits: 600 * 4 = 2400 bytes.
    std::vector<UCHAR> block(600 * 4);
    EXPECT_EQ(ProcessAtDispatch(engine, block.data(), (ULONG)block.size()), STATUS_SUCCESS);
    // The 600 frames reach the mute as one chunk of 512 and one of 88. Each chunk is seen once,
    // even though the mute sits both in the terminal list and in list A.
    EXPECT_EQ(mute.Frames(), (std::vector<ULONG>{512, 88}));

    engine->Release();
    EXPECT_EQ(speaker.m_Refs, 1);
    // Release has dropped every reference the engine held, from both lists.
    EXPECT_EQ(mute.m_Refs, 1);
}

// For each of the three client lists, Release must not finish while a client is still in the list.
// Each list is paired with its own add call and its own remove call.
TEST_F(StreamEngineTest, DestructionWaitsForTheLastClientOfEveryList)
{
    struct Case {
        const char *list;
        NTSTATUS (CStreamEngine::*add)(PCyclicClientRecord);
        PCyclicClientRecord (CStreamEngine::*remove)(PVOID);
    };
    const Case cases[] = {
        {"registered", &CStreamEngine::AddRegisteredClient, &CStreamEngine::RemoveRegisteredClient},
        {"attached", &CStreamEngine::InsertAttachedClient, &CStreamEngine::RemoveAttachedClient},
        {"started", &CStreamEngine::InsertStartedClient, &CStreamEngine::RemoveStartedClient},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.list);
        CStreamEngine *engine = NewTestEngine(0);
        ASSERT_NE(engine, nullptr);
        CyclicClientRecord client = {};
        client.Priority = 3;
        // The remove call finds the record by this value; it must hand back this very record.
        client.Registration = (PVOID)1;
        ASSERT_EQ((engine->*c.add)(&client), STATUS_SUCCESS);

        // The client's owner lets it go 300 ms later, from another thread.
        ULONGLONG removedAt = 0;
        // The lambda captures by reference. The engine pointer stays usable inside it because
        // Release has not yet returned when the removal runs.
        RunLater(300, [&]() {
            removedAt = VirtualTimeMs();
            EXPECT_EQ((engine->*c.remove)((PVOID)1), &client);
        });

        ULONGLONG before = VirtualTimeMs();
        engine->Release();
        // The removal ran at least 300 ms after Release began, so Release was still blocked at
        // that point.
        EXPECT_GE(removedAt, before + 300);
        // Release returned only after the client was gone.
        EXPECT_GE(VirtualTimeMs(), removedAt);
        EXPECT_LT(VirtualTimeMs(), removedAt + 100);  // polled every 50 ms
    }
}

// Adds Argument1 to the int that Context points to, so every notification with (PVOID)1 adds one.
VOID CountingCallback(PVOID Context, PVOID Argument1, PVOID)
{
    *(int *)Context += (int)(ULONG_PTR)Argument1;
}

// The engine creates a callback object named after its own address, as 16 upper-case hex digits.
// The name is built here the same way and opened with Create set to FALSE. Opening succeeds only
// while the engine's object exists.
TEST_F(StreamEngineTest, CallbackObjectIsNamedAfterTheEngineAndGoesWithIt)
{
    CStreamEngine *engine = NewTestEngine(0);
    ASSERT_NE(engine, nullptr);

    char narrow[64];
    snprintf(narrow, sizeof(narrow), "\\Callback\\StreamEngineAddr%016llX",
             (unsigned long long)(ULONG_PTR)engine);
    // The name is ASCII, so widening each byte to a 16-bit character gives the same text.
    std::u16string name(narrow, narrow + strlen(narrow));
    UNICODE_STRING unicodeName;
    RtlInitUnicodeString(&unicodeName, (PCWSTR)name.c_str());
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &unicodeName, OBJ_CASE_INSENSITIVE, NULL, NULL);

    PCALLBACK_OBJECT object = NULL;
    ASSERT_EQ(ExCreateCallback(&object, &attributes, FALSE, TRUE), STATUS_SUCCESS);

    int calls = 0;
    PVOID registration = NULL;
    ASSERT_EQ(engine->RegisterCallback(CountingCallback, &calls, &registration), STATUS_SUCCESS);
    ASSERT_NE(registration, nullptr);
    // A NULL registration pointer is refused. The single increment after the next notification
    // shows that no second registration slipped through.
    EXPECT_EQ(engine->RegisterCallback(CountingCallback, &calls, NULL), STATUS_UNSUCCESSFUL);
    ExNotifyCallback(object, (PVOID)1, NULL);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(engine->UnregisterCallback(registration), STATUS_SUCCESS);
    ExNotifyCallback(object, (PVOID)1, NULL);
    EXPECT_EQ(calls, 1);
    // The test drops its own reference before the engine goes, so the object's lifetime rests on
    // the engine alone.
    ObDereferenceObject(object);

    // The name goes with the engine.
    engine->Release();
    object = NULL;
    // Opening without creating now fails, so Release removed the named object.
    EXPECT_FALSE(NT_SUCCESS(ExCreateCallback(&object, &attributes, FALSE, TRUE)));
}


// Each pass builds an engine while pool allocations may fail. Every build step must end in success
// or STATUS_INSUFFICIENT_RESOURCES, and the references on the fakes must be back to the test's own
// afterwards.
TEST_F(StreamEngineTest, BuildingSurvivesPoolExhaustionAnywhere)
{
    const WAVEFORMATEXTENSIBLE stereo = MakeFormat(2, 48000, 16);
    const WAVEFORMATEXTENSIBLE surround = MakeFormat(6, 48000, 24, KSDATAFORMAT_SUBTYPE_PCM, 0x3F);

    int runs = SweepAllocationFailures([&](int) {
        FakeTerminal terminal(1, EntityKindOutputTerminal, TerminalCategorySpeaker);
        terminal.answersProcessor = TRUE;
        FakeProcessor processor;
        CyclicClientRecord client = {};

        // Pool allocation itself may fail; then nothing was built and the pass ends.
        CStreamEngine *engine = new (NonPagedPoolNx, STREAM_ENGINE_POOL_TAG) CStreamEngine(NULL, 0);
        if (!engine) {
            return;
        }
        // This reference is the one the final Release drops, whether or not Init succeeds.
        engine->AddRef();
        if (NT_SUCCESS(engine->Init(0))) {
            // Calls in a braced list are evaluated left to right, so the steps run in build order
            // even when an earlier one fails.
            for (NTSTATUS status : {engine->AddFormat(&stereo), engine->AddFormat(&surround),
                                    engine->AllocateBuffers(), engine->AddTerminal(&terminal),
                                    engine->AddProcessorB(&processor), engine->InsertAttachedClient(&client)}) {
                EXPECT_TRUE(status == STATUS_SUCCESS || status == STATUS_INSUFFICIENT_RESOURCES) << std::hex << status;
            }
            // An attached client would make Release wait, as the test above shows. It is removed
            // first, by its zero-initialized Registration, which is NULL.
            if (engine->PeekAttachedClient()) {
                engine->RemoveAttachedClient(NULL);
            }
        }
        engine->Release();
        EXPECT_EQ(terminal.m_Refs, 1);
        EXPECT_EQ(processor.m_Refs, 1);
    });
    EXPECT_GT(runs, 10);
}

}  // namespace
