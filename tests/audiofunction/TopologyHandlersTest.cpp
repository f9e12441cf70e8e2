//
// The topology filter's property handlers, called directly on the port harness with requests
// whose instance and value buffers are exactly as long as stated, over graphs of HandlerEntity
// nodes and terminals.
//
#include "TopologyFixture.h"

#include "support/HandlerEntity.h"

#include "ks/TopologyGuids.h"
#include "ks/TopologyHandlers.h"
#include "model/EntityKind.h"
#include "model/TerminalCategory.h"

#include <ksmedia.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Packs ULONGs back to back in memory order, 4 bytes each: Ulongs({1, 0}) is 8 bytes, the shape of
// a channel instance.
Bytes Ulongs(std::initializer_list<ULONG> values)
{
    Bytes bytes(values.size() * sizeof(ULONG));
    memcpy(bytes.data(), std::data(values), bytes.size());
    return bytes;
}

// Reads a ULONG at a byte offset; a read past the end fails the test and yields 0 instead of
// touching memory outside the buffer.
ULONG UlongAt(const Bytes &bytes, size_t offset)
{
    ULONG value = 0;
    EXPECT_LE(offset + sizeof(ULONG), bytes.size());
    if (offset + sizeof(ULONG) <= bytes.size()) {
        memcpy(&value, bytes.data() + offset, sizeof(value));
    }
    return value;
}

// The same bounds check as UlongAt, for a 16-byte GUID.
GUID GuidAt(const Bytes &bytes, size_t offset)
{
    GUID guid = {};
    EXPECT_LE(offset + sizeof(GUID), bytes.size());
    if (offset + sizeof(GUID) <= bytes.size()) {
        memcpy(&guid, bytes.data() + offset, sizeof(guid));
    }
    return guid;
}

// Instance buffers: kNone is empty; kChannel0 and kChannel1 are a channel number followed by a
// zero ULONG (8 bytes); kPin0 and kPin1 are a bare 4-byte pin number.
const Bytes kNone;
const Bytes kChannel0 = Ulongs({0, 0});
const Bytes kChannel1 = Ulongs({1, 0});
const Bytes kPin0 = Ulongs({0});
const Bytes kPin1 = Ulongs({1});

// One-letter verb names keep the case tables narrow; the tables also use 0 and G | S as verbs the
// handlers must refuse.
const ULONG G = KSPROPERTY_TYPE_GET;
const ULONG S = KSPROPERTY_TYPE_SET;
const ULONG B = KSPROPERTY_TYPE_BASICSUPPORT;

// A node type for entities to report, compared back byte for byte where a node type is read.
const GUID kEffectType = {0xABCDEF01, 0x2345, 0x6789, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};

// Each test builds a small graph, starts the fixture and calls one handler directly. m_Input,
// m_Extra, m_Node and m_Output point at the entities of the latest OneNode, so a test can script
// them after building.
class TopologyHandlersTest : public TopologyFixture
{
protected:
    // Input terminal 1 and output terminal 2 around the node 10 of Kind (one source, or the
    // input and the extra terminal 3 for a selector of two): the node is node 0; the pins are
    // the input (0), the output (1) and the extra input (2) when there is one.
    HandlerEntity *OneNode(ULONG Kind, bool TwoSources = false)
    {
        // With TwoSources the line input 3 is added and becomes the node's second source, so node
        // 10 has the sources {1} or {1, 3}; output terminal 2 always has node 10 as its only
        // source.
        m_Input = m_Graph->Adopt(new HandlerEntity(1, EntityKindInputTerminal));
        m_Input->Category = TerminalCategoryStream;
        std::vector<ULONG> sources = {1};
        if (TwoSources) {
            m_Extra = m_Graph->Adopt(new HandlerEntity(3, EntityKindInputTerminal));
            m_Extra->Category = TerminalCategoryLine;
            sources.push_back(3);
        }
        m_Node = m_Graph->Adopt(new HandlerEntity(10, Kind, sources));
        m_Output = m_Graph->Adopt(new HandlerEntity(2, EntityKindOutputTerminal, {10}));
        m_Output->Category = TerminalCategorySpeaker;
        return m_Node;
    }

    // Uses EXPECT, not ASSERT, so a failed Start is reported but the test goes on with the node.
    HandlerEntity *StartOneNode(ULONG Kind, bool TwoSources = false)
    {
        OneNode(Kind, TwoSources);
        EXPECT_EQ(Start(), STATUS_SUCCESS);
        return m_Node;
    }

    // One property call: the set and id, the verb, the exact instance bytes, the value buffer's
    // length, optional starting contents of that buffer, and the node index, which defaults to the
    // only node, 0.
    struct Request {
        const GUID *set;
        ULONG id;
        ULONG verb;
        Bytes instance;
        ULONG valueSize;
        Bytes value = {};   // initial contents; zeros when empty
        ULONG node = 0;
    };

    // The handler called with the request; the value buffer starts filled with 0xEE unless the
    // request gives its contents.
    host::portcls::PortHarness::PropertyResult Call(PCPFNPROPERTY_HANDLER Handler, const Request &r)
    {
        // The item lists get, set and basic support, so refusing a verb is left to the handler
        // under test.
        PCPROPERTY_ITEM item = {r.set, r.id, G | S | B, Handler};
        Bytes value = r.value;
        // resize both pads and trims: Ulongs({7}) with valueSize 3 keeps three bytes, and an empty
        // value with valueSize 4 becomes four 0xEE bytes, so any byte the handler did not write
        // stays recognisable.
        value.resize(r.valueSize, 0xEE);
        return m_Harness->CallProperty(&item, r.verb, r.node, r.instance, value);
    }

    // Names the request in SCOPED_TRACE output, so a failing row of a table can be told apart from
    // the others.
    std::string Trace(const Request &r)
    {
        return "id " + std::to_string(r.id) + " verb " + std::to_string(r.verb) + " instance " +
               std::to_string(r.instance.size()) + " value " + std::to_string(r.valueSize) + " node " +
               std::to_string(r.node);
    }

    HandlerEntity *m_Input = nullptr;
    HandlerEntity *m_Extra = nullptr;
    HandlerEntity *m_Node = nullptr;
    HandlerEntity *m_Output = nullptr;
};

//
// Level requests: what reaches the entity, and the checks before it does.
//
TEST_F(TopologyHandlersTest, LevelRequestsReachTheEntityOnlyWhenWellFormed)
{
    // Two channels with distinct levels, each a whole number shifted left 16 bits; -(5 << 16) is
    // -327680, the number in the expected SetLevel log.
    HandlerEntity *volume = StartOneNode(EntityKindVolume);
    volume->Levels = {-(10 << 16), -(20 << 16)};
    const LONG minus5 = -(5 << 16);

    // Each row holds the request, the status and value size the harness reports, and the exact
    // calls the entity logged. A 4-byte instance such as Ulongs({1}) is enough for a channel, and
    // a value longer than 4 bytes is answered with 4. Channel 0xFFFFFFFF still reaches the entity,
    // logged as -1, and the entity refuses it. Rows with an instance or value under 4 bytes, or
    // with another id, set, node or verb, expect no call and the value size left as given.
    struct Case {
        Request request;
        NTSTATUS status;
        ULONG size;
        std::vector<std::string> calls;
    } cases[] = {
        {{&KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, G, kChannel1, 4}, STATUS_SUCCESS, 4, {"GetLevel 1"}},
        {{&KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, G, Ulongs({1}), 8}, STATUS_SUCCESS, 4, {"GetLevel 1"}},
        // The entity refuses the channel it does not have.
        {{&KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, G, Ulongs({2, 0}), 4}, STATUS_INVALID_PARAMETER, 4,
         {"GetLevel 2"}},
        {{&KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, G, Ulongs({0xFFFFFFFF, 0}), 4}, STATUS_INVALID_PARAMETER,
         4, {"GetLevel -1"}},
        {{&KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, S, kChannel0, 4, Ulongs({ULONG(minus5)})}, STATUS_SUCCESS,
         4, {"SetLevel 0 -327680"}},
        // Short or missing instance and value: nothing reaches the entity.
        {{&KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, G, kNone, 4}, STATUS_INVALID_PARAMETER, 4, {}},
        {{&KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, G, Bytes(3), 4}, STATUS_INVALID_PARAMETER, 4, {}},
        {{&KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, G, kChannel0, 3}, STATUS_INVALID_PARAMETER, 3, {}},
        {{&KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, G, kChannel0, 0}, STATUS_INVALID_PARAMETER, 0, {}},
        {{&KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, S, kNone, 4}, STATUS_INVALID_PARAMETER, 4, {}},
        {{&KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, S, Bytes(2), 4}, STATUS_INVALID_PARAMETER, 4, {}},
        {{&KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, S, kChannel0, 2}, STATUS_INVALID_PARAMETER, 2, {}},
        {{&KSPROPSETID_DriverPrivate, 3, S, kNone, 4}, STATUS_INVALID_PARAMETER, 4, {}},
        {{&KSPROPSETID_DriverPrivate, 3, S, kChannel0, 0}, STATUS_INVALID_PARAMETER, 0, {}},
        // Another property, another node, another verb.
        {{&KSPROPSETID_Audio, KSPROPERTY_AUDIO_BASS, G, kChannel0, 4}, STATUS_INVALID_PARAMETER, 4, {}},
        {{&KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE, G, kChannel0, 4}, STATUS_INVALID_PARAMETER, 4, {}},
        {{&KSPROPSETID_DriverPrivate, 2, S, kChannel0, 4}, STATUS_INVALID_PARAMETER, 4, {}},
        {{&KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, G, kChannel0, 4, {}, 1}, STATUS_INVALID_PARAMETER, 4, {}},
        {{&KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, G, kChannel0, 4, {}, 0xFFFFFFFF},
         STATUS_INVALID_PARAMETER, 4, {}},
        {{&KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, 0, kChannel0, 4}, STATUS_INVALID_PARAMETER, 4, {}},
        {{&KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, G | S, kChannel0, 4}, STATUS_INVALID_PARAMETER, 4, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(Trace(c.request));
        // The log is cleared per row, so each row sees only its own calls.
        volume->Calls.clear();
        auto result = Call(LevelHandler, c.request);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.valueSize, c.size);
        EXPECT_EQ(volume->Calls, c.calls);
    }
    // Only the one successful SET row changed a level, so channel 0 holds -5 shifted and channel 1
    // still reads back its starting -(20 << 16).
    EXPECT_EQ(volume->Levels[0], minus5);
    auto result = Call(LevelHandler, {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, G, kChannel1, 4});
    EXPECT_EQ(LONG(UlongAt(result.value, 0)), -(20 << 16));
}

TEST_F(TopologyHandlersTest, EachLevelKindTakesItsOwnAudioIdAndThePrivateLevelSet)
{
    // The four Audio level ids; every kind is offered all of them.
    const ULONG ids[] = {KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_AUDIO_BASS, KSPROPERTY_AUDIO_MID,
                         KSPROPERTY_AUDIO_TREBLE};
    // id is the only Audio id the kind takes. Micboost shares the volume id, and 0 marks the gain
    // pad and mute, which take none.
    struct Case {
        ULONG kind;
        ULONG id;   // the one Audio id it takes
    } cases[] = {
        {EntityKindVolume, KSPROPERTY_AUDIO_VOLUMELEVEL}, {EntityKindMicBoost, KSPROPERTY_AUDIO_VOLUMELEVEL},
        {EntityKindBass, KSPROPERTY_AUDIO_BASS},           {EntityKindMid, KSPROPERTY_AUDIO_MID},
        {EntityKindTreble, KSPROPERTY_AUDIO_TREBLE},       {EntityKindGainPad, 0},
        {EntityKindMute, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("kind " + std::to_string(c.kind));
        StartOneNode(c.kind);
        for (ULONG id : ids) {
            // A SET of level 0 on channel 0 must succeed only for the kind's own id.
            auto result = Call(LevelHandler, {&KSPROPSETID_Audio, id, S, kChannel0, 4, Ulongs({0})});
            EXPECT_EQ(result.status, id == c.id ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER) << "id " << id;
        }
        // Private id 3 is accepted exactly when the kind takes some Audio level id.
        auto result = Call(LevelHandler, {&KSPROPSETID_DriverPrivate, 3, S, kChannel0, 4, Ulongs({0})});
        EXPECT_EQ(result.status, c.id ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER);
        // Each kind needs its own topology: the miniport and function are stopped and a fresh
        // graph replaces the old one before the next StartOneNode.
        Stop();
        m_Graph = std::make_unique<TopologyGraph>();
    }
}

TEST_F(TopologyHandlersTest, OnlyThePrivateLevelSetRaisesTheControlChangeEvent)
{
    HandlerEntity *volume = StartOneNode(EntityKindVolume);
    // The node's first automation event is enabled on node 0, so a signalled change can be counted
    // on the port.
    const PCEVENT_ITEM *item = Filter().Nodes[0].AutomationTable->Events;
    ASSERT_NE(item, nullptr);
    ASSERT_EQ(m_Harness->CallEvent(item, PCEVENT_VERB_ADD, 0), STATUS_SUCCESS);
    PUNKNOWN port = m_Harness->Port();
    // The level is passed as a ULONG; minus10 is -(10 << 16) in its 32-bit form, and both rows
    // leave it on channel 0.
    const ULONG minus10 = ULONG(-(10 << 16));

    // signalled is how many generate calls and signalled entries one SET adds: 0 for the Audio id
    // and 1 for the private id with event.
    struct Case {
        const GUID *set;
        ULONG id;
        ULONG signalled;
    } cases[] = {
        {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, 0},
        {&KSPROPSETID_DriverPrivate, KSPROPERTY_DRIVERPRIVATE_LEVEL_WITH_EVENT, 1},
    };
    for (const Case &c : cases) {
        // The counters are compared as differences, so events raised earlier do not matter.
        host::portcls::EventCounters before = host::portcls::EventCountersOf(port);
        auto result = Call(LevelHandler, {c.set, c.id, S, kChannel0, 4, Ulongs({minus10})});
        EXPECT_EQ(result.status, STATUS_SUCCESS);
        host::portcls::EventCounters after = host::portcls::EventCountersOf(port);
        EXPECT_EQ(after.generateCalls - before.generateCalls, c.signalled) << c.id;
        EXPECT_EQ(after.entriesSignalled - before.entriesSignalled, c.signalled) << c.id;
        EXPECT_EQ(volume->Levels[0], LONG(minus10));
    }

    // A refused private set raises nothing.
    volume->Failures["SetLevel"] = STATUS_DEVICE_PROTOCOL_ERROR;
    // With SetLevel scripted to fail, the handler returns the entity's status and generates no
    // event.
    host::portcls::EventCounters before = host::portcls::EventCountersOf(port);
    auto result = Call(LevelHandler, {&KSPROPSETID_DriverPrivate, 3, S, kChannel0, 4, Ulongs({0})});
    EXPECT_EQ(result.status, STATUS_DEVICE_PROTOCOL_ERROR);
    EXPECT_EQ(host::portcls::EventCountersOf(port).generateCalls, before.generateCalls);
}

//
// Stepped ranges, by value size, for levels (VT_I4, the entity's range) and booleans.
//
TEST_F(TopologyHandlersTest, SteppedRangesAnswerEveryValueSize)
{
    // Each form gives a node kind, its id and handler, the VT type reported, and the one stepping
    // record every channel must carry.
    struct Form {
        ULONG kind;
        ULONG id;
        PCPFNPROPERTY_HANDLER handler;
        ULONG type;
        KSPROPERTY_STEPPING_LONG stepping;
    } forms[] = {
        {EntityKindVolume, KSPROPERTY_AUDIO_VOLUMELEVEL, LevelHandler, VT_I4, {0x10000, 0, {{LONG(0xFFA00000), 0}}}},
        {EntityKindMute, KSPROPERTY_AUDIO_MUTE, BoolHandler, VT_BOOL, {1, 0, {{0, 1}}}},
    };
    for (const Form &form : forms) {
        SCOPED_TRACE("kind " + std::to_string(form.kind));
        StartOneNode(form.kind);
        // A 40-byte description, a 16-byte members header and one 16-byte stepping per channel for
        // the two channels: 56 + 16 * 2 = 88.
        const ULONG full = 56 + 16 * 2;
        // Sizes under 4 fail and report the full size; 4 to 39 get the 4-byte access flags; 40 up
        // to full - 1 get the description alone; full or more get everything, with the reported
        // size never above full.
        struct Case {
            ULONG valueSize;
            NTSTATUS status;
            ULONG size;
        } cases[] = {
            {0, STATUS_BUFFER_TOO_SMALL, full}, {1, STATUS_BUFFER_TOO_SMALL, full}, {3, STATUS_BUFFER_TOO_SMALL, full},
            {4, STATUS_SUCCESS, 4},             {39, STATUS_SUCCESS, 4},            {40, STATUS_SUCCESS, 40},
            {full - 1, STATUS_SUCCESS, 40},     {full, STATUS_SUCCESS, full},       {full + 9, STATUS_SUCCESS, full},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE("value " + std::to_string(c.valueSize));
            auto result = Call(form.handler, {&KSPROPSETID_Audio, form.id, B, kNone, c.valueSize});
            ASSERT_EQ(result.status, c.status);
            EXPECT_EQ(result.valueSize, c.size);
            if (c.size == 4) {
                // 0x203 is basic support, set and get.
                EXPECT_EQ(UlongAt(result.value, 0), 0x203u);
            }
            // Short and 4-byte answers carry no description to check.
            if (c.status != STATUS_SUCCESS || c.size < 40) {
                continue;
            }
            KSPROPERTY_DESCRIPTION description;
            // Any answer of 40 bytes or more starts with the KSPROPERTY_DESCRIPTION, whose
            // DescriptionSize is the full 88 and whose MembersListCount is 1 even when only those
            // 40 bytes were written.
            memcpy(&description, result.value.data(), sizeof(description));
            EXPECT_EQ(description.AccessFlags, 0x203u);
            EXPECT_EQ(description.DescriptionSize, full);
            EXPECT_TRUE(IsEqualGUID(description.PropTypeSet.Set, KSPROPTYPESETID_General));
            EXPECT_EQ(description.PropTypeSet.Id, form.type);
            EXPECT_EQ(description.PropTypeSet.Flags, 0u);
            EXPECT_EQ(description.MembersListCount, 1u);
            EXPECT_EQ(description.Reserved, 0u);
            if (c.size == 40) {
                if (c.valueSize > 40) {
                    EXPECT_EQ(result.value[40], 0xEE);   // nothing after the description
                }
                continue;
            }
            // The members header: stepped ranges, 16 bytes per member, 2 members, flagged as
            // per-channel basic support.
            EXPECT_EQ(Bytes(result.value.begin() + 40, result.value.begin() + 56),
                      Ulongs({KSPROPERTY_MEMBER_STEPPEDRANGES, 16, 2, KSPROPERTY_MEMBER_FLAG_BASICSUPPORT_MULTICHANNEL}));
            // Both channels carry the same stepping record, compared as 16 raw bytes.
            for (ULONG channel = 0; channel < 2; channel++) {
                EXPECT_EQ(memcmp(result.value.data() + 56 + 16 * channel, &form.stepping, 16), 0) << channel;
            }
        }
        Stop();
        m_Graph = std::make_unique<TopologyGraph>();
    }
}

TEST_F(TopologyHandlersTest, SteppedRangesNeedTheChannelCountAndRange)
{
    HandlerEntity *volume = StartOneNode(EntityKindVolume);
    // A failing GetRange or a failing GetChannelCount is passed on as the handler's status.
    volume->Failures["GetRange"] = STATUS_DEVICE_NOT_READY;
    auto result = Call(LevelHandler, {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, B, kNone, 40});
    EXPECT_EQ(result.status, STATUS_DEVICE_NOT_READY);
    volume->Failures = {{"GetChannelCount", STATUS_DEVICE_NOT_READY}};
    result = Call(LevelHandler, {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, B, kNone, 40});
    EXPECT_EQ(result.status, STATUS_DEVICE_NOT_READY);

    // A count whose answer does not fit a value size is refused, not wrapped.
    volume->Failures.clear();
    // 56 + 16 * 0x10000000 is 0x100000038, which does not fit in 32 bits, so even a size-only
    // request with an empty value is refused.
    volume->ChannelCountOverride = 0x10000000;
    result = Call(LevelHandler, {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, B, kNone, 0});
    EXPECT_EQ(result.status, STATUS_INVALID_PARAMETER);
    // 16 * 0x0FFFFFFC is 0xFFFFFFC0, and adding 56 gives 0xFFFFFFF8, which still fits. An 88-byte
    // buffer is too short for that, so only the 40-byte description comes back, carrying the full
    // size at offset 4.
    volume->ChannelCountOverride = 0x0FFFFFFC;   // 56 + 16n just fits
    result = Call(LevelHandler, {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, B, kNone, 88});
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(result.valueSize, 40u);
    EXPECT_EQ(UlongAt(result.value, 4), 56u + 16u * 0x0FFFFFFCu);
}

//
// On/off requests.
//
TEST_F(TopologyHandlersTest, BoolRequestsCheckEveryVerbAndZeroTheValue)
{
    // A one-channel mute node set to true; the loop restores that before each row.
    HandlerEntity *mute = StartOneNode(EntityKindMute);
    mute->Bools = {1};

    // SET takes any nonzero ULONG as true, so 0x100 is logged as 1. The AGC and loudness ids reach
    // GetValue as mute does. The volume id, the private set and node 1 are refused without a call.
    struct Case {
        Request request;
        NTSTATUS status;
        ULONG size;
        std::vector<std::string> calls;
    } cases[] = {
        {{&KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE, G, kChannel0, 4}, STATUS_SUCCESS, 4, {"GetValue 0"}},
        // Channel 1 of a one-channel node: the entity's failure.
        {{&KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE, G, kChannel1, 4}, STATUS_INVALID_PARAMETER, 4, {"GetValue 1"}},
        {{&KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE, S, kChannel0, 4, Ulongs({0x100})}, STATUS_SUCCESS, 4,
         {"SetValue 0 1"}},
        {{&KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE, S, kChannel0, 4, Ulongs({0})}, STATUS_SUCCESS, 4,
         {"SetValue 0 0"}},
        {{&KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE, S, kNone, 4}, STATUS_INVALID_PARAMETER, 4, {}},
        {{&KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE, S, Bytes(3), 4}, STATUS_INVALID_PARAMETER, 4, {}},
        {{&KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE, S, kChannel0, 3}, STATUS_INVALID_PARAMETER, 3, {}},
        {{&KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE, G, kNone, 4}, STATUS_INVALID_PARAMETER, 4, {}},
        {{&KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE, G, kChannel0, 0}, STATUS_INVALID_PARAMETER, 0, {}},
        {{&KSPROPSETID_Audio, KSPROPERTY_AUDIO_AGC, G, kChannel0, 4}, STATUS_SUCCESS, 4, {"GetValue 0"}},
        {{&KSPROPSETID_Audio, KSPROPERTY_AUDIO_LOUDNESS, G, kChannel0, 4}, STATUS_SUCCESS, 4, {"GetValue 0"}},
        {{&KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, G, kChannel0, 4}, STATUS_INVALID_PARAMETER, 4, {}},
        {{&KSPROPSETID_DriverPrivate, KSPROPERTY_AUDIO_MUTE, G, kChannel0, 4}, STATUS_INVALID_PARAMETER, 4, {}},
        {{&KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE, G, kChannel0, 4, {}, 1}, STATUS_INVALID_PARAMETER, 4, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(Trace(c.request));
        mute->Calls.clear();
        mute->Bools = {1};
        auto result = Call(BoolHandler, c.request);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.valueSize, c.size);
        EXPECT_EQ(mute->Calls, c.calls);
        if (c.status == STATUS_SUCCESS && c.request.verb == G) {
            EXPECT_EQ(UlongAt(result.value, 0), 1u);   // the three upper bytes were 0xEE
        }
    }
}

TEST_F(TopologyHandlersTest, SelectorPassesTheSourceUnchanged)
{
    // A selector over inputs 1 and 3. The terminals become pins, not nodes, so the filter has just
    // the one node.
    HandlerEntity *selector = StartOneNode(EntityKindSelector, true);
    ASSERT_EQ(Filter().NodeCount, 1u);

    // MUX_SOURCE needs no instance. SET 7 reaches the entity as 7 although there are only two
    // sources. Value sizes under 4, basic support, another id and node 1 are all refused with no
    // call.
    struct Case {
        Request request;
        NTSTATUS status;
        ULONG size;
        std::vector<std::string> calls;
    } cases[] = {
        {{&KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUX_SOURCE, S, kNone, 4, Ulongs({7})}, STATUS_SUCCESS, 4,
         {"SetSelection 7"}},
        {{&KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUX_SOURCE, G, kNone, 4}, STATUS_SUCCESS, 4, {"GetSelection"}},
        {{&KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUX_SOURCE, S, kNone, 3}, STATUS_INVALID_PARAMETER, 3, {}},
        {{&KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUX_SOURCE, G, kNone, 0}, STATUS_INVALID_PARAMETER, 0, {}},
        {{&KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUX_SOURCE, B, kNone, 40}, STATUS_INVALID_PARAMETER, 40, {}},
        {{&KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE, G, kNone, 4}, STATUS_INVALID_PARAMETER, 4, {}},
        {{&KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUX_SOURCE, G, kNone, 4, {}, 1}, STATUS_INVALID_PARAMETER, 4, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(Trace(c.request));
        selector->Calls.clear();
        auto result = Call(MuxHandler, c.request);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.valueSize, c.size);
        EXPECT_EQ(selector->Calls, c.calls);
    }
    // A later GET reads back the 7 stored by the first row.
    auto result = Call(MuxHandler, {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUX_SOURCE, G, kNone, 4});
    EXPECT_EQ(UlongAt(result.value, 0), 7u);
}

TEST_F(TopologyHandlersTest, NodeClassFollowsTheKind)
{
    // Kind 19 answers with the vendor switch's class, and the DSP switch, param and node-enable
    // kinds answer with their property sets' GUIDs. The level and mute kinds have no class and are
    // refused.
    struct Case {
        ULONG kind;
        const GUID *nodeClass;   // NULL: refused
    } cases[] = {
        {EntityKindGainPad, &NODENAME_GainPad},       {EntityKindOutputType, &NODENAME_OutputType},
        {EntityKindKind15, &NODENAME_Kind15},         {EntityKindKind17, &NODENAME_Kind17},
        {EntityKindVendorSwitch, &NODENAME_VendorSwitch}, {EntityKindKind19, &NODENAME_VendorSwitch},
        {EntityKindParamNode, &KSPROPSETID_ParamNode}, {EntityKindSoftSwitch, &NODENAME_SoftSwitch},
        {EntityKindDspSwitch, &KSPROPSETID_EffectNode}, {EntityKindNodeEnable, &KSPROPSETID_NodeEnable},
        {EntityKindMute, nullptr},                    {EntityKindVolume, nullptr},
        {EntityKindBass, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("kind " + std::to_string(c.kind));
        HandlerEntity *node = OneNode(c.kind);
        // The node type is set for every kind, yet each expected class depends on the kind alone.
        node->NodeType = kEffectType;
        ASSERT_EQ(Start(), STATUS_SUCCESS);
        auto result = Call(NodeClassHandler, {&KSPROPSETID_NodeClass, 1, G, kNone, 16});
        if (c.nodeClass) {
            ASSERT_EQ(result.status, STATUS_SUCCESS);
            EXPECT_EQ(result.valueSize, 16u);
            EXPECT_TRUE(IsEqualGUID(GuidAt(result.value, 0), *c.nodeClass));
        } else {
            EXPECT_EQ(result.status, STATUS_INVALID_PARAMETER);
        }
        // Only id 1, with GET, at least 16 bytes and node 0, is answered.
        EXPECT_EQ(Call(NodeClassHandler, {&KSPROPSETID_NodeClass, 1, G, kNone, 15}).status, STATUS_INVALID_PARAMETER);
        EXPECT_EQ(Call(NodeClassHandler, {&KSPROPSETID_NodeClass, 1, S, kNone, 16}).status, STATUS_INVALID_PARAMETER);
        EXPECT_EQ(Call(NodeClassHandler, {&KSPROPSETID_NodeClass, 2, G, kNone, 16}).status, STATUS_INVALID_PARAMETER);
        EXPECT_EQ(Call(NodeClassHandler, {&KSPROPSETID_NodeClass, 1, G, kNone, 16, {}, 1}).status,
                  STATUS_INVALID_PARAMETER);
        Stop();
        m_Graph = std::make_unique<TopologyGraph>();
    }
}

//
// KSPROPERTY_AUDIO_DEV_SPECIFIC and the nodes' own sets, by kind.
//
TEST_F(TopologyHandlersTest, DevSpecificRequestsFollowTheNodeKind)
{
    const GUID &audio = KSPROPSETID_Audio;
    const ULONG dev = KSPROPERTY_AUDIO_DEV_SPECIFIC;
    // Gain pad GET reads channel 1's -(3 << 16). The switches use channel 0 with no instance and
    // log a nonzero SET as 1, while output type and kind 17 pass the ULONG as it is. For the DSP
    // switch, 0x100 gives SetOn 0 and 1 gives SetOn 1. Param and selector nodes accept a SET with
    // no entity call. value is checked only on a successful GET.
    struct Case {
        ULONG kind;
        Request request;
        NTSTATUS status;
        ULONG size;
        std::vector<std::string> calls;
        ULONG value = 0;   // the answer's first ULONG on a successful GET
    } cases[] = {
        // Gain pad: a level per channel.
        {EntityKindGainPad, {&audio, dev, G, kChannel1, 4}, STATUS_SUCCESS, 4, {"GetLevel 1"}, ULONG(-(3 << 16))},
        {EntityKindGainPad, {&audio, dev, S, kChannel0, 4, Ulongs({5})}, STATUS_SUCCESS, 4, {"SetLevel 0 5"}},
        {EntityKindGainPad, {&audio, dev, S, kNone, 4}, STATUS_INVALID_PARAMETER, 4, {}},
        {EntityKindGainPad, {&audio, dev, S, Bytes(3), 4}, STATUS_INVALID_PARAMETER, 4, {}},
        {EntityKindGainPad, {&audio, dev, G, kNone, 4}, STATUS_INVALID_PARAMETER, 4, {}},
        {EntityKindGainPad, {&audio, dev, G, kChannel0, 3}, STATUS_INVALID_PARAMETER, 3, {}},
        {EntityKindGainPad, {&audio, dev, G, Ulongs({9}), 4}, STATUS_INVALID_PARAMETER, 4, {"GetLevel 9"}},
        {EntityKindGainPad, {&KSPROPSETID_EffectNode, dev, G, kChannel0, 4}, STATUS_INVALID_PARAMETER, 4, {}},
        // Vendor and soft switches: channel 0, no instance needed.
        {EntityKindVendorSwitch, {&audio, dev, G, kNone, 4}, STATUS_SUCCESS, 4, {"GetValue 0"}, 1},
        {EntityKindSoftSwitch, {&audio, dev, S, kNone, 4, Ulongs({2})}, STATUS_SUCCESS, 4, {"SetValue 0 1"}},
        {EntityKindSoftSwitch, {&audio, dev, S, kNone, 3}, STATUS_INVALID_PARAMETER, 3, {}},
        {EntityKindSoftSwitch, {&audio, KSPROPERTY_AUDIO_MUTE, G, kNone, 4}, STATUS_INVALID_PARAMETER, 4, {}},
        // Output type: DEV_SPECIFIC only sets.
        {EntityKindOutputType, {&audio, dev, G, kNone, 4}, STATUS_INVALID_PARAMETER, 4, {}},
        {EntityKindOutputType, {&audio, dev, S, kNone, 4, Ulongs({3})}, STATUS_SUCCESS, 4, {"SetValue 3"}},
        {EntityKindOutputType, {&audio, dev, S, kNone, 3}, STATUS_INVALID_PARAMETER, 3, {}},
        {EntityKindOutputType, {&audio, KSPROPERTY_AUDIO_MUTE, S, kNone, 4}, STATUS_INVALID_PARAMETER, 4, {}},
        {EntityKindOutputType, {&KSPROPSETID_EffectNode, 1, G, kNone, 16}, STATUS_INVALID_PARAMETER, 16, {}},
        {EntityKindOutputType, {&KSPROPSETID_OutputType, 2, S, kNone, 4}, STATUS_INVALID_PARAMETER, 4, {}},
        {EntityKindOutputType, {&KSPROPSETID_OutputType, 3, G, kNone, 4}, STATUS_INVALID_PARAMETER, 4, {}},
        // Kinds 15 and 19: their class as a set of their own; another set is unsuccessful.
        {EntityKindKind15, {&audio, dev, G, kNone, 4}, STATUS_SUCCESS, 4, {"GetValue"}, 6},
        {EntityKindKind15, {&NODENAME_Kind15, 9, S, kNone, 4, Ulongs({4})}, STATUS_SUCCESS, 4, {"SetValue 4"}},
        {EntityKindKind15, {&NODENAME_VendorSwitch, dev, G, kNone, 4}, STATUS_UNSUCCESSFUL, 4, {}},
        {EntityKindKind15, {&audio, KSPROPERTY_AUDIO_MUTE, G, kNone, 4}, STATUS_UNSUCCESSFUL, 4, {}},
        {EntityKindKind19, {&NODENAME_VendorSwitch, dev, G, kNone, 4}, STATUS_SUCCESS, 4, {"GetValue"}, 6},
        {EntityKindKind19, {&audio, dev, S, kNone, 2}, STATUS_INVALID_PARAMETER, 2, {}},
        {EntityKindKind19, {&NODENAME_Kind15, dev, G, kNone, 4}, STATUS_UNSUCCESSFUL, 4, {}},
        // Kind 17.
        {EntityKindKind17, {&audio, dev, G, kNone, 4}, STATUS_SUCCESS, 4, {"GetValue"}, 6},
        {EntityKindKind17, {&audio, dev, S, kNone, 4, Ulongs({8})}, STATUS_SUCCESS, 4, {"SetValue 8"}},
        // Kind 20: no value to read; a set is ignored.
        {EntityKindParamNode, {&audio, dev, G, kNone, 4}, STATUS_INVALID_PARAMETER, 4, {}},
        {EntityKindParamNode, {&audio, dev, S, kNone, 4}, STATUS_SUCCESS, 4, {}},
        {EntityKindParamNode, {&audio, dev, S, kNone, 3}, STATUS_INVALID_PARAMETER, 3, {}},
        {EntityKindParamNode, {&KSPROPSETID_EffectNode, 1, G, kNone, 16}, STATUS_INVALID_PARAMETER, 16, {}},
        // DSP switch: DEV_SPECIFIC switches it.
        {EntityKindDspSwitch, {&audio, dev, G, kNone, 4}, STATUS_SUCCESS, 4, {"GetOn"}, 1},
        {EntityKindDspSwitch, {&audio, dev, S, kNone, 4, Ulongs({0x100})}, STATUS_SUCCESS, 4, {"SetOn 0"}},
        {EntityKindDspSwitch, {&audio, dev, S, kNone, 4, Ulongs({1})}, STATUS_SUCCESS, 4, {"SetOn 1"}},
        {EntityKindDspSwitch, {&audio, dev, G, kNone, 3}, STATUS_INVALID_PARAMETER, 3, {}},
        {EntityKindDspSwitch, {&KSPROPSETID_NodeEnable, 1, G, kNone, 4}, STATUS_INVALID_PARAMETER, 4, {}},
        // Kind 24: only KSPROPSETID_NodeEnable; the method's status is the answer.
        {EntityKindNodeEnable, {&KSPROPSETID_NodeEnable, 1, G, kNone, 4}, STATUS_SUCCESS, 4, {"GetEnable"}, 1},
        {EntityKindNodeEnable, {&KSPROPSETID_NodeEnable, 1, S, kNone, 4, Ulongs({0})}, STATUS_SUCCESS, 4,
         {"SetEnable 0"}},
        {EntityKindNodeEnable, {&KSPROPSETID_NodeEnable, 1, G, kNone, 3}, STATUS_INVALID_PARAMETER, 3, {}},
        {EntityKindNodeEnable, {&KSPROPSETID_NodeEnable, 2, G, kNone, 4}, STATUS_INVALID_PARAMETER, 4, {}},
        {EntityKindNodeEnable, {&audio, dev, G, kNone, 4}, STATUS_UNSUCCESSFUL, 4, {}},
        // Any other node: the selector with one source.
        {EntityKindSelector, {&audio, dev, G, kNone, 4}, STATUS_UNSUCCESSFUL, 4, {}},
        {EntityKindSelector, {&audio, dev, S, kNone, 4}, STATUS_SUCCESS, 4, {}},
        {EntityKindSelector, {&audio, dev, S, kNone, 3}, STATUS_INVALID_PARAMETER, 3, {}},
        {EntityKindSelector, {&audio, dev, G, kNone, 4, {}, 1}, STATUS_INVALID_PARAMETER, 4, {}},
        {EntityKindSelector, {&audio, dev, 0, kNone, 4}, STATUS_INVALID_PARAMETER, 4, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("kind " + std::to_string(c.kind) + " " + Trace(c.request));
        // Every row gets a fresh graph with the same state: levels {0, -(3 << 16)}, bools {1, 0},
        // value 6, on and enabled.
        HandlerEntity *node = OneNode(c.kind);
        node->Levels = {0, -(3 << 16)};
        node->Bools = {1, 0};
        node->Value = 6;
        node->On = TRUE;
        node->Enable = 1;
        ASSERT_EQ(Start(), STATUS_SUCCESS);
        // Calls made while starting are cleared, so only the handler's own calls are compared.
        node->Calls.clear();
        auto result = Call(DevSpecificHandler, c.request);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.valueSize, c.size);
        EXPECT_EQ(node->Calls, c.calls);
        if (c.status == STATUS_SUCCESS && c.request.verb == G) {
            EXPECT_EQ(UlongAt(result.value, 0), c.value);
        }
        Stop();
        m_Graph = std::make_unique<TopologyGraph>();
    }
}

TEST_F(TopologyHandlersTest, FailingEntitiesPassTheirStatusOn)
{
    const NTSTATUS failure = STATUS_DEVICE_PROTOCOL_ERROR;
    // method is the entity method scripted to fail, and request is one that reaches it.
    struct Case {
        ULONG kind;
        const char *method;
        Request request;
    } cases[] = {
        {EntityKindGainPad, "SetLevel", {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_DEV_SPECIFIC, S, kChannel0, 4}},
        {EntityKindGainPad, "GetChannelCount", {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_DEV_SPECIFIC, B, kNone, 92}},
        {EntityKindGainPad, "GetRange", {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_DEV_SPECIFIC, B, kNone, 0}},
        {EntityKindVendorSwitch, "SetValue", {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_DEV_SPECIFIC, S, kNone, 4}},
        {EntityKindOutputType, "SetValue", {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_DEV_SPECIFIC, S, kNone, 4}},
        {EntityKindOutputType, "GetValueCount", {&KSPROPSETID_OutputType, 1, G, kNone, 0}},
        {EntityKindOutputType, "GetValues", {&KSPROPSETID_OutputType, 1, G, kNone, 64}},
        {EntityKindOutputType, "GetCurrent", {&KSPROPSETID_OutputType, 2, G, kNone, 4}},
        {EntityKindKind17, "GetRange", {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_DEV_SPECIFIC, B, kNone, 64}},
        {EntityKindDspSwitch, "GetCurrent", {&KSPROPSETID_EffectNode, 2, G, kNone, 4}},
        {EntityKindDspSwitch, "GetNodeType", {&KSPROPSETID_EffectNode, 1, G, kNone, 16}},
        {EntityKindDspSwitch, "SetOn", {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_DEV_SPECIFIC, S, kNone, 4}},
        {EntityKindParamNode, "GetParamCount", {&KSPROPSETID_ParamNode, 2, G, kNone, 4}},
        {EntityKindNodeEnable, "SetEnable", {&KSPROPSETID_NodeEnable, 1, S, kNone, 4}},
        {EntityKindNodeEnable, "GetEnable", {&KSPROPSETID_NodeEnable, 1, G, kNone, 4}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.method) + " on kind " + std::to_string(c.kind));
        HandlerEntity *node = OneNode(c.kind);
        node->Values = {1, 2};
        node->Params = {0, 0};
        node->Current = 2;
        ASSERT_EQ(Start(), STATUS_SUCCESS);
        // The failure is scripted after Start, so it hits only the handler's call, whose status
        // must come back with the value size left as given.
        node->Failures[c.method] = failure;
        auto result = Call(DevSpecificHandler, c.request);
        EXPECT_EQ(result.status, failure);
        EXPECT_EQ(result.valueSize, c.request.valueSize);
        Stop();
        m_Graph = std::make_unique<TopologyGraph>();
    }

    // An entity without the interface of its kind: the query's status.
    HandlerEntity *node = OneNode(EntityKindVendorSwitch);
    // Withholding IBoolControl makes the handler's interface query fail, and STATUS_NOT_SUPPORTED,
    // that query's status, is what comes back.
    node->Withhold(IID_IBoolControl);
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    EXPECT_EQ(Call(DevSpecificHandler, {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_DEV_SPECIFIC, G, kNone, 4}).status,
              STATUS_NOT_SUPPORTED);
}

//
// The values record, the gain pad's record and the ranges of kind 17 and of plain nodes, by
// value size.
//
TEST_F(TopologyHandlersTest, DevSpecificBasicSupportAnswersEveryValueSize)
{
    // Maximum, minimum and step, in the order they appear in the gain pad's record.
    const LONG gainRange[3] = {12 << 16, -(6 << 16), 1 << 15};
    // access 0x202 is basic support and set without get; 0x203 adds get. full is 40 plus the
    // members: values records take 16 + 24, giving 80. The gain pad's record takes 16 + 36, giving
    // 92. Kind 17 and the selector carry a 24-byte range, giving 64. The two switches have no
    // members, so they stay at 40.
    struct Form {
        ULONG kind;
        const GUID *set;
        ULONG access;
        ULONG type;
        ULONG full;           // DescriptionSize
        bool listedShort;     // MembersListCount 1 in the 40-byte answer
        Bytes members;        // header and members
    } forms[] = {
        {EntityKindOutputType, &KSPROPSETID_Audio, 0x202, VT_I4, 80, false, {}},
        {EntityKindDspSwitch, &KSPROPSETID_Audio, 0x202, VT_BOOL, 80, false, {}},
        {EntityKindKind15, &NODENAME_Kind15, 0x202, VT_BOOL, 80, false, {}},
        {EntityKindKind19, &KSPROPSETID_Audio, 0x202, VT_BOOL, 80, false, {}},
        {EntityKindParamNode, &KSPROPSETID_Audio, 0x202, VT_I4, 80, false, {}},
        {EntityKindNodeEnable, &KSPROPSETID_NodeEnable, 0x202, VT_BOOL, 80, false, {}},
        {EntityKindGainPad, &KSPROPSETID_Audio, 0x203, VT_I4, 92, false, {}},
        {EntityKindVendorSwitch, &KSPROPSETID_Audio, 0x203, VT_BOOL, 40, false, {}},
        {EntityKindSoftSwitch, &KSPROPSETID_Audio, 0x203, VT_BOOL, 40, false, {}},
        {EntityKindKind17, &KSPROPSETID_Audio, 0x203, VT_UI4, 64, false, Ulongs({1, 8, 1, 0, 2, 10})},
        {EntityKindSelector, &KSPROPSETID_Audio, 0x202, VT_UI4, 64, false, Ulongs({1, 8, 1, 0, 0, 0xFFFFFFFF})},
    };
    // The classes of the first six forms, in the same order.
    const GUID *classes[] = {&NODENAME_OutputType, &KSPROPSETID_EffectNode, &NODENAME_Kind15,
                             &NODENAME_VendorSwitch, &KSPROPSETID_ParamNode, &KSPROPSETID_NodeEnable};
    for (size_t i = 0; i < 6; i++) {
        // The values record: {VALUES, 24, 1, 0} and {24, class, 0}.
        Bytes members = Ulongs({KSPROPERTY_MEMBER_VALUES, 24, 1, 0, 24});
        // A header of {VALUES, 24 bytes, 1 member, 0}, then one 24-byte value: its size 24, the
        // class GUID, and a trailing zero ULONG.
        const uint8_t *guid = reinterpret_cast<const uint8_t *>(classes[i]);
        members.insert(members.end(), guid, guid + 16);
        Bytes zero = Ulongs({0});
        members.insert(members.end(), zero.begin(), zero.end());
        forms[i].members = members;
    }
    {
        // The gain pad's single 36-byte value: its size, the gain pad class, then 12 and the three
        // range LONGs.
        Bytes members = Ulongs({KSPROPERTY_MEMBER_VALUES, 36, 1, 0, 36});
        const uint8_t *guid = reinterpret_cast<const uint8_t *>(&NODENAME_GainPad);
        members.insert(members.end(), guid, guid + 16);
        Bytes data = Ulongs({12, ULONG(gainRange[0]), ULONG(gainRange[1]), ULONG(gainRange[2])});
        members.insert(members.end(), data.begin(), data.end());
        forms[6].members = members;
    }

    for (const Form &form : forms) {
        SCOPED_TRACE("kind " + std::to_string(form.kind));
        HandlerEntity *node = OneNode(form.kind);
        // Every form's node gets the same range, but only the gain pad's record shows it.
        node->Maximum = gainRange[0];
        node->Minimum = gainRange[1];
        node->Step = gainRange[2];
        ASSERT_EQ(Start(), STATUS_SUCCESS);
        // Guards the table itself: the members bytes must be exactly full - 40.
        ASSERT_EQ(form.members.size(), form.full - 40);
        // The node-enable kind is asked on id 1 of its own set; every other form is asked on
        // DEV_SPECIFIC.
        ULONG id = IsEqualGUID(*form.set, KSPROPSETID_NodeEnable) ? 1 : KSPROPERTY_AUDIO_DEV_SPECIFIC;

        std::vector<ULONG> sizes = {0, 1, 3, 4, 39, 40, form.full - 1, form.full, form.full + 5};
        for (ULONG valueSize : sizes) {
            SCOPED_TRACE("value " + std::to_string(valueSize));
            auto result = Call(DevSpecificHandler, {form.set, id, B, kNone, valueSize});
            // Under 4 bytes, BUFFER_TOO_SMALL comes back with the full size.
            if (valueSize < 4) {
                EXPECT_EQ(result.status, STATUS_BUFFER_TOO_SMALL);
                EXPECT_EQ(result.valueSize, form.full);
                continue;
            }
            ASSERT_EQ(result.status, STATUS_SUCCESS);
            if (valueSize < 40) {
                EXPECT_EQ(result.valueSize, 4u);
                EXPECT_EQ(UlongAt(result.value, 0), form.access);
                continue;
            }
            // From 40 bytes up the description is written; the members follow only when the buffer
            // holds all of full.
            bool full = valueSize >= form.full;
            EXPECT_EQ(result.valueSize, full ? form.full : 40u);
            EXPECT_EQ(UlongAt(result.value, 0), form.access);
            EXPECT_EQ(UlongAt(result.value, 4), form.full);
            EXPECT_TRUE(IsEqualGUID(GuidAt(result.value, 8), KSPROPTYPESETID_General));
            EXPECT_EQ(UlongAt(result.value, 24), form.type);
            EXPECT_EQ(UlongAt(result.value, 28), 0u);
            // MembersListCount is 1 only in a complete answer that has members. Every listedShort
            // is false, so a 40-byte answer always reports 0, unlike the stepped ranges.
            EXPECT_EQ(UlongAt(result.value, 32), (full && form.full > 40) || form.listedShort ? 1u : 0u);
            EXPECT_EQ(UlongAt(result.value, 36), 0u);
            if (full) {
                EXPECT_EQ(Bytes(result.value.begin() + 40, result.value.begin() + form.full), form.members);
            }
        }
        Stop();
        m_Graph = std::make_unique<TopologyGraph>();
    }
}

//
// KSPROPSETID_OutputType.
//
TEST_F(TopologyHandlersTest, OutputTypeListsTheSelectableTypesWithSizeQueries)
{
    // Three selectable types, the last being 0xFFFFFFFF, which is listed unchanged; the current
    // type is headphones.
    HandlerEntity *node = OneNode(EntityKindOutputType);
    node->Values = {TerminalCategorySpeaker, TerminalCategoryHeadphones, 0xFFFFFFFF};
    node->Current = TerminalCategoryHeadphones;
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    // A size and a count ULONG, then one ULONG per type: 8 + 4 * 3 = 20.
    const ULONG needed = 8 + 4 * 3;

    // An empty value asks for the size and gets BUFFER_OVERFLOW, and any other short value gets
    // BUFFER_TOO_SMALL; both report the size needed. id 1 is the list, and id 2 is the current
    // type in 4 bytes.
    struct Case {
        ULONG id;
        ULONG valueSize;
        NTSTATUS status;
        ULONG size;
    } cases[] = {
        {1, 0, STATUS_BUFFER_OVERFLOW, needed}, {1, 1, STATUS_BUFFER_TOO_SMALL, needed},
        {1, 4, STATUS_BUFFER_TOO_SMALL, needed}, {1, needed - 1, STATUS_BUFFER_TOO_SMALL, needed},
        {1, needed, STATUS_SUCCESS, needed},    {1, needed + 3, STATUS_SUCCESS, needed},
        {2, 0, STATUS_BUFFER_OVERFLOW, 4},      {2, 3, STATUS_BUFFER_TOO_SMALL, 4},
        {2, 4, STATUS_SUCCESS, 4},              {2, 40, STATUS_SUCCESS, 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("id " + std::to_string(c.id) + " value " + std::to_string(c.valueSize));
        auto result = Call(DevSpecificHandler, {&KSPROPSETID_OutputType, c.id, G, kNone, c.valueSize});
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.valueSize, c.size);
        // A failed request leaves every byte at 0xEE.
        if (c.status != STATUS_SUCCESS) {
            EXPECT_EQ(result.value, Bytes(c.valueSize, 0xEE));
        } else if (c.id == 1) {
            EXPECT_EQ(Bytes(result.value.begin(), result.value.begin() + needed),
                      Ulongs({needed, 3, TerminalCategorySpeaker, TerminalCategoryHeadphones, 0xFFFFFFFF}));
        } else {
            EXPECT_EQ(UlongAt(result.value, 0), ULONG(TerminalCategoryHeadphones));
        }
    }

    // The scratch list cannot be allocated: nothing is written and the request fails.
    host::pool::FailNthOfTag(host::pool::Tag("TOPO"), 1);
    // The first TOPO allocation fails, and the failures are cleared right after the call so later
    // allocations go through.
    auto result = Call(DevSpecificHandler, {&KSPROPSETID_OutputType, 1, G, kNone, needed});
    host::pool::ClearFailures();
    EXPECT_EQ(result.status, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(result.value, Bytes(needed, 0xEE));

    // No types: an empty list.
    node->Values.clear();
    // With no types the answer is 8 bytes: size 8 and count 0.
    result = Call(DevSpecificHandler, {&KSPROPSETID_OutputType, 1, G, kNone, 8});
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(result.value, Ulongs({8, 0}));
}

//
// The parameter sets: index and count are checked against the parameter count before the node
// is called, and a malformed request is refused.
//
TEST_F(TopologyHandlersTest, ParameterRequestsStayWithinTheParameterCount)
{
    // The same parameter protocol under two sets, with different ids for the type, count, query,
    // get and set requests.
    struct Set {
        ULONG kind;
        const GUID *set;
        ULONG typeId, countId, queryId, getId, setId;
    } sets[] = {
        {EntityKindDspSwitch, &KSPROPSETID_EffectNode, 1, 2, 3, 4, 4},
        {EntityKindParamNode, &KSPROPSETID_ParamNode, 1, 2, 5, 4, 3},
    };
    for (const Set &set : sets) {
        SCOPED_TRACE("kind " + std::to_string(set.kind));
        HandlerEntity *node = OneNode(set.kind);
        // Two parameters, 11 and 22. The count both kinds report is 2, and ParamInfo fills the
        // 12-byte query answer.
        node->Params = {11, 22};
        node->Current = 2;
        node->NodeType = kEffectType;
        node->ParamInfo[0] = 5;
        node->ParamInfo[1] = 6;
        node->ParamInfo[2] = 7;
        ASSERT_EQ(Start(), STATUS_SUCCESS);
        // The count is read before anything else, even for requests that are later refused, so it
        // heads every expected call list.
        const std::string countCall = set.kind == EntityKindDspSwitch ? "GetCurrent" : "GetParamCount";

        // The query instance is {index}. The get instance is {first, count}, answered as {8 + 4 *
        // count, count, values}, so {1, 1} gives {12, 1, 22}. The set instance is {first, count,
        // values}, and a row with one value too few or too many is refused, as is {0, 0}. first +
        // count must stay within 2: {2, 0} passes, but {3, 0} and {1, 2} do not. A count of
        // 0x40000000 makes 4 * count exceed 32 bits and is refused.
        struct Case {
            ULONG id;
            ULONG verb;
            Bytes instance;
            ULONG valueSize;
            NTSTATUS status;
            ULONG size;
            std::vector<std::string> calls;   // after the count
            Bytes answer = {};
        } cases[] = {
            {set.typeId, G, kNone, 16, STATUS_SUCCESS, 16, {"GetNodeType"}},
            {set.typeId, G, kNone, 15, STATUS_INVALID_PARAMETER, 15, {}},
            {set.countId, G, kNone, 4, STATUS_SUCCESS, 4, {}, Ulongs({2})},
            {set.countId, G, kNone, 3, STATUS_INVALID_PARAMETER, 3, {}},
            {set.queryId, G, Ulongs({1}), 12, STATUS_SUCCESS, 12, {"QueryParam 1"}, Ulongs({5, 6, 7})},
            {set.queryId, G, Ulongs({1}), 11, STATUS_INVALID_PARAMETER, 11, {}},
            {set.queryId, G, Bytes(3), 12, STATUS_INVALID_PARAMETER, 12, {}},
            {set.queryId, G, kNone, 12, STATUS_INVALID_PARAMETER, 12, {}},
            {set.queryId, G, Ulongs({2}), 12, STATUS_INVALID_PARAMETER, 12, {}},
            {set.queryId, G, Ulongs({0xFFFFFFFF}), 12, STATUS_INVALID_PARAMETER, 12, {}},
            {set.getId, G, Ulongs({0, 2}), 16, STATUS_SUCCESS, 16, {"GetParams 0 2"}, Ulongs({16, 2, 11, 22})},
            {set.getId, G, Ulongs({1, 1}), 12, STATUS_SUCCESS, 12, {"GetParams 1 1"}, Ulongs({12, 1, 22})},
            {set.getId, G, Ulongs({2, 0}), 8, STATUS_SUCCESS, 8, {"GetParams 2 0"}, Ulongs({8, 0})},
            {set.getId, G, Ulongs({0, 2}), 15, STATUS_INVALID_PARAMETER, 15, {}},
            {set.getId, G, Ulongs({0}), 16, STATUS_INVALID_PARAMETER, 16, {}},
            {set.getId, G, Bytes(7), 16, STATUS_INVALID_PARAMETER, 16, {}},
            {set.getId, G, kNone, 16, STATUS_INVALID_PARAMETER, 16, {}},
            {set.getId, G, Ulongs({1, 2}), 16, STATUS_INVALID_PARAMETER, 16, {}},
            {set.getId, G, Ulongs({0, 0x40000000}), 256, STATUS_INVALID_PARAMETER, 256, {}},
            {set.getId, G, Ulongs({0xFFFFFFFF, 1}), 12, STATUS_INVALID_PARAMETER, 12, {}},
            {set.getId, G, Ulongs({3, 0}), 8, STATUS_INVALID_PARAMETER, 8, {}},
            {set.setId, S, Ulongs({0, 2, 33, 44}), 0, STATUS_SUCCESS, 0, {"SetParams 0 2 33 44"}},
            {set.setId, S, Ulongs({1, 1, 55}), 4, STATUS_SUCCESS, 4, {"SetParams 1 1 55"}},
            // A 12-byte instance cannot carry two values.
            {set.setId, S, Ulongs({0, 2, 33}), 0, STATUS_INVALID_PARAMETER, 0, {}},
            {set.setId, S, Ulongs({0, 0}), 0, STATUS_INVALID_PARAMETER, 0, {}},
            {set.setId, S, Ulongs({0, 1, 33, 44}), 0, STATUS_INVALID_PARAMETER, 0, {}},
            {set.setId, S, Bytes(11), 0, STATUS_INVALID_PARAMETER, 0, {}},
            {set.setId, S, kNone, 0, STATUS_INVALID_PARAMETER, 0, {}},
            {set.setId, S, Ulongs({1, 2, 33, 44}), 0, STATUS_INVALID_PARAMETER, 0, {}},
            {set.setId, S, Ulongs({0xFFFFFFFF, 1, 33}), 0, STATUS_INVALID_PARAMETER, 0, {}},
            {set.setId, S, Ulongs({0, 0x40000000, 33}), 0, STATUS_INVALID_PARAMETER, 0, {}},
            {set.setId, S, Ulongs({2, 1, 33}), 0, STATUS_INVALID_PARAMETER, 0, {}},
            // Other ids and verbs.
            {set.typeId, S, kNone, 16, STATUS_INVALID_PARAMETER, 16, {}},
            {set.countId, B, kNone, 40, STATUS_INVALID_PARAMETER, 40, {}},
            {9, G, kNone, 16, STATUS_INVALID_PARAMETER, 16, {}},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE("id " + std::to_string(c.id) + " verb " + std::to_string(c.verb) + " instance " +
                         std::to_string(c.instance.size()) + " value " + std::to_string(c.valueSize));
            // Params are reset per row, so each row starts from {11, 22}.
            node->Params = {11, 22};
            node->Calls.clear();
            auto result = Call(DevSpecificHandler, {set.set, c.id, c.verb, c.instance, c.valueSize});
            EXPECT_EQ(result.status, c.status);
            EXPECT_EQ(result.valueSize, c.size);
            // The expected calls are the count call followed by the row's own calls.
            std::vector<std::string> calls = {countCall};
            calls.insert(calls.end(), c.calls.begin(), c.calls.end());
            EXPECT_EQ(node->Calls, calls);
            if (!c.answer.empty()) {
                EXPECT_EQ(Bytes(result.value.begin(), result.value.begin() + c.answer.size()), c.answer);
            }
            if (c.id == set.typeId && c.status == STATUS_SUCCESS) {
                EXPECT_TRUE(IsEqualGUID(GuidAt(result.value, 0), kEffectType));
            }
        }
        EXPECT_EQ(node->Params, (std::vector<ULONG>{11, 22}));
        Stop();
        m_Graph = std::make_unique<TopologyGraph>();
    }
}

TEST_F(TopologyHandlersTest, TheBaseDspSwitchHasNoParameterQuery)
{
    // Built with the graph's DspSwitch helper rather than a HandlerEntity; this switch reports a
    // parameter count of 0 and still answers its node type.
    m_Graph->InputTerminal(1, TerminalCategoryStream);
    m_Graph->DspSwitch(10, 1, kEffectType);
    m_Graph->OutputTerminal(2, 10, TerminalCategorySpeaker);
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    auto result = Call(DevSpecificHandler, {&KSPROPSETID_EffectNode, 2, G, kNone, 4});
    ASSERT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(UlongAt(result.value, 0), 0u);
    // Index 0 is already past a count of 0.
    EXPECT_EQ(Call(DevSpecificHandler, {&KSPROPSETID_EffectNode, 3, G, Ulongs({0}), 12}).status,
              STATUS_INVALID_PARAMETER);
    result = Call(DevSpecificHandler, {&KSPROPSETID_EffectNode, 1, G, kNone, 16});
    ASSERT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_TRUE(IsEqualGUID(GuidAt(result.value, 0), kEffectType));
}

//
// Node lookup: node ids past the nodes are refused by every node handler.
//
TEST_F(TopologyHandlersTest, NodeHandlersRefuseNodesPastTheList)
{
    // Only node 0 exists, so node ids from 1 up to 0xFFFFFFFF, including those with the top bit
    // set, must be refused by all five node handlers whatever the rest of the request holds.
    StartOneNode(EntityKindVolume);
    const ULONG nodes[] = {1, 2, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFE, 0xFFFFFFFF};
    const PCPFNPROPERTY_HANDLER handlers[] = {LevelHandler, BoolHandler, MuxHandler, DevSpecificHandler,
                                               NodeClassHandler};
    for (PCPFNPROPERTY_HANDLER handler : handlers) {
        for (ULONG node : nodes) {
            auto result = Call(handler, {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, G, kChannel0, 16, {}, node});
            EXPECT_EQ(result.status, STATUS_INVALID_PARAMETER) << node;
        }
    }
}

//
// Jacks.
//
TEST_F(TopologyHandlersTest, JackDescriptionsAnswerEveryValueSize)
{
    // A mute node between the terminals, with two jack records on the output terminal. The node is
    // not a pin, so the filter has two pins, and pin 1 is the output.
    OneNode(EntityKindMute);
    JackDescriptionRecord jackA = {0x3, 0x00FF00, 1, 2, 0, 0, 0, 1, 1};
    JackDescriptionRecord jackB = {0x4, 0x0000FF, 6, 1, 2, 3, 1, 0, 0};
    m_Output->Jacks = {jackA, jackB};
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    ASSERT_EQ(Filter().PinCount, 2u);

    // needed is 8 bytes of size and count plus 28 per jack for the description (8 + 2 * 28 = 64),
    // or 8 per jack for DESCRIPTION2 (8 + 2 * 8 = 24). The private jack set answers exactly as the
    // standard description does.
    struct Form {
        PCPFNPROPERTY_HANDLER handler;
        const GUID *set;
        ULONG id;
        ULONG needed;
        Bytes answer;
    } forms[] = {
        {JackHandler, &KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION, 64,
         Ulongs({64, 2, 0x3, 0x00FF00, 1, 2, 0, 0, 1, 0x4, 0x0000FF, 6, 1, 2, 3, 0})},
        {PrivateJackHandler, &KSPROPSETID_DriverPrivate, KSPROPERTY_DRIVERPRIVATE_JACKS, 64,
         Ulongs({64, 2, 0x3, 0x00FF00, 1, 2, 0, 0, 1, 0x4, 0x0000FF, 6, 1, 2, 3, 0})},
        // Presence detection is reported while bit 0 of the record's capabilities is clear.
        {JackHandler, &KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION2, 24, Ulongs({24, 2, 0, 1, 0, 0})},
    };
    for (const Form &form : forms) {
        SCOPED_TRACE("id " + std::to_string(form.id));
        std::vector<ULONG> sizes = {0, 1, 3, 4, 20, 39, 40, form.needed - 1, form.needed, form.needed + 7};
        for (ULONG valueSize : sizes) {
            SCOPED_TRACE("value " + std::to_string(valueSize));
            auto result = Call(form.handler, {form.set, form.id, G, kPin1, valueSize});
            // Short buffers stay untouched and report the size needed; an empty one gets
            // BUFFER_OVERFLOW.
            if (valueSize < form.needed) {
                EXPECT_EQ(result.status, valueSize ? STATUS_BUFFER_TOO_SMALL : STATUS_BUFFER_OVERFLOW);
                EXPECT_EQ(result.valueSize, form.needed);
                EXPECT_EQ(result.value, Bytes(valueSize, 0xEE));
                continue;
            }
            ASSERT_EQ(result.status, STATUS_SUCCESS);
            EXPECT_EQ(result.valueSize, form.needed);
            EXPECT_EQ(Bytes(result.value.begin(), result.value.begin() + form.needed), form.answer);
        }

        // Basic support: readable.
        struct Support {
            ULONG valueSize;
            NTSTATUS status;
            ULONG size;
        } supports[] = {{0, STATUS_BUFFER_TOO_SMALL, 0}, {3, STATUS_BUFFER_TOO_SMALL, 0}, {4, STATUS_SUCCESS, 4},
                        {39, STATUS_SUCCESS, 4},          {40, STATUS_SUCCESS, 40},          {64, STATUS_SUCCESS, 40}};
        // Basic support asked on pin 0, a pin without jacks, still answers with 0x201, basic
        // support and get. Unlike the node handlers, a buffer under 4 bytes reports size 0.
        for (const Support &s : supports) {
            auto result = Call(form.handler, {form.set, form.id, B, kPin0, s.valueSize});
            EXPECT_EQ(result.status, s.status) << s.valueSize;
            EXPECT_EQ(result.valueSize, s.size) << s.valueSize;
            if (s.size == 4) {
                EXPECT_EQ(UlongAt(result.value, 0), 0x201u);
            } else if (s.size == 40) {
                EXPECT_EQ(Bytes(result.value.begin(), result.value.begin() + 40),
                          Ulongs({0x201, 40, 0, 0, 0, 0, 0, 0, 0, 0}));
            }
        }
    }
}

TEST_F(TopologyHandlersTest, JackRequestsNeedAPinWithJacks)
{
    // A selector over inputs 1 and 3 gives three pins, with one jack on the output.
    OneNode(EntityKindSelector, true);
    m_Output->Jacks = {{0x3, 0xFF, 1, 2, 0, 0, 0, 1, 1}};
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    ASSERT_EQ(Filter().PinCount, 3u);
    ULONG inputPin = 1, outputPin = 2, extraPin = 3;
    // ResolveTerminal turns each terminal's id into its pin number in place, so from here on the
    // variables hold pin numbers.
    ASSERT_TRUE(NT_SUCCESS(Miniport()->ResolveTerminal(&inputPin)));
    ASSERT_TRUE(NT_SUCCESS(Miniport()->ResolveTerminal(&outputPin)));
    ASSERT_TRUE(NT_SUCCESS(Miniport()->ResolveTerminal(&extraPin)));
    // Withheld after Start, so the extra input's pin exists but its ITerminal query fails later.
    m_Extra->Withhold(IID_ITerminal);

    // Every refusal here is INVALID_DEVICE_REQUEST with the value size kept. That covers pin
    // numbers at or past the 3 pins, a missing or 3-byte instance, and basic support on a bad pin
    // or with no instance. It also covers the input pin without jacks, even for a size query, and
    // any other id, set or verb.
    struct Case {
        PCPFNPROPERTY_HANDLER handler;
        const GUID *set;
        ULONG id;
        ULONG verb;
        Bytes instance;
        ULONG valueSize;
        NTSTATUS status;
        ULONG size;
    } cases[] = {
        {JackHandler, &KSPROPSETID_Jack, 1, G, Ulongs({outputPin}), 36, STATUS_SUCCESS, 36},
        {JackHandler, &KSPROPSETID_Jack, 1, G, Ulongs({7}), 36, STATUS_INVALID_DEVICE_REQUEST, 36},
        {JackHandler, &KSPROPSETID_Jack, 1, G, Ulongs({3}), 36, STATUS_INVALID_DEVICE_REQUEST, 36},
        {JackHandler, &KSPROPSETID_Jack, 1, G, Ulongs({0xFFFFFFFF}), 36, STATUS_INVALID_DEVICE_REQUEST, 36},
        {JackHandler, &KSPROPSETID_Jack, 1, B, Ulongs({7}), 40, STATUS_INVALID_DEVICE_REQUEST, 40},
        {JackHandler, &KSPROPSETID_Jack, 1, G, kNone, 36, STATUS_INVALID_DEVICE_REQUEST, 36},
        {JackHandler, &KSPROPSETID_Jack, 2, G, Bytes(3), 36, STATUS_INVALID_DEVICE_REQUEST, 36},
        {PrivateJackHandler, &KSPROPSETID_DriverPrivate, 4, B, kNone, 40, STATUS_INVALID_DEVICE_REQUEST, 40},
        // A pin without jacks.
        {JackHandler, &KSPROPSETID_Jack, 1, G, Ulongs({inputPin}), 36, STATUS_INVALID_DEVICE_REQUEST, 36},
        {JackHandler, &KSPROPSETID_Jack, 1, G, Ulongs({inputPin}), 0, STATUS_INVALID_DEVICE_REQUEST, 0},
        // Sets, ids and verbs that are not served.
        {JackHandler, &KSPROPSETID_Jack, 3, G, Ulongs({outputPin}), 36, STATUS_INVALID_DEVICE_REQUEST, 36},
        {JackHandler, &KSPROPSETID_DriverPrivate, 1, G, Ulongs({outputPin}), 36, STATUS_INVALID_DEVICE_REQUEST, 36},
        {JackHandler, &KSPROPSETID_Jack, 1, S, Ulongs({outputPin}), 36, STATUS_INVALID_DEVICE_REQUEST, 36},
        {JackHandler, &KSPROPSETID_Jack, 1, 0, Ulongs({outputPin}), 36, STATUS_INVALID_DEVICE_REQUEST, 36},
        {PrivateJackHandler, &KSPROPSETID_DriverPrivate, 3, G, Ulongs({outputPin}), 36,
         STATUS_INVALID_DEVICE_REQUEST, 36},
        {PrivateJackHandler, &KSPROPSETID_Jack, 1, G, Ulongs({outputPin}), 36, STATUS_INVALID_DEVICE_REQUEST, 36},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("id " + std::to_string(c.id) + " verb " + std::to_string(c.verb) + " instance " +
                     std::to_string(c.instance.size()));
        auto result = Call(c.handler, {c.set, c.id, c.verb, c.instance, c.valueSize});
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.valueSize, c.size);
    }

    // The extra input's entity no longer answers ITerminal: size 0 and the query's status.
    {
        // Unlike the refusals above, a failed interface query reports size 0 and its own status,
        // for both the jack handler and the pin-feature handler.
        auto result = Call(JackHandler, {&KSPROPSETID_Jack, 1, G, Ulongs({extraPin}), 36});
        EXPECT_EQ(result.status, STATUS_NOT_SUPPORTED);
        EXPECT_EQ(result.valueSize, 0u);
        result = Call(PinFeatureRecordHandler, {&KSPROPSETID_PinFeatureRecord, 1, G, Ulongs({extraPin}), 32});
        EXPECT_EQ(result.status, STATUS_NOT_SUPPORTED);
        EXPECT_EQ(result.valueSize, 0u);
    }

    // The jacks' scratch copy cannot be allocated; their read fails.
    host::pool::FailNthOfTag(host::pool::Tag("Temp"), 1);
    // The first Temp allocation fails, and the failures are cleared right after the call.
    auto result = Call(JackHandler, {&KSPROPSETID_Jack, 1, G, Ulongs({outputPin}), 36});
    host::pool::ClearFailures();
    EXPECT_EQ(result.status, STATUS_INSUFFICIENT_RESOURCES);
    // Failures of GetJackDescriptions or of GetJackCount are passed on, and the Temp check shows
    // that no scratch block outlives any of these failures.
    m_Output->Failures["GetJackDescriptions"] = STATUS_DEVICE_NOT_CONNECTED;
    result = Call(JackHandler, {&KSPROPSETID_Jack, 2, G, Ulongs({outputPin}), 16});
    EXPECT_EQ(result.status, STATUS_DEVICE_NOT_CONNECTED);
    m_Output->Failures = {{"GetJackCount", STATUS_DEVICE_NOT_CONNECTED}};
    result = Call(JackHandler, {&KSPROPSETID_Jack, 2, G, Ulongs({outputPin}), 16});
    EXPECT_EQ(result.status, STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(host::pool::StatsOf(host::pool::Tag("Temp")).liveBlocks, 0u);
}

TEST_F(TopologyHandlersTest, PinFeatureRecordIsTheTerminalsEngineInfo)
{
    OneNode(EntityKindMute);
    // The record's fields come back in order as eight ULONGs, with its three-element array in the
    // middle.
    m_Output->Record = {0x11, {0, 0, 0}, 0x22, 0, 0x2, 0};
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    ULONG outputPin = 2;
    ASSERT_TRUE(NT_SUCCESS(Miniport()->ResolveTerminal(&outputPin)));

    // The same size rules as the jacks: an empty buffer asks with BUFFER_OVERFLOW and a short one
    // gets BUFFER_TOO_SMALL, both reporting 32; 32 bytes or more get exactly 32.
    struct Case {
        ULONG valueSize;
        NTSTATUS status;
        ULONG size;
    } cases[] = {
        {0, STATUS_BUFFER_OVERFLOW, 32}, {1, STATUS_BUFFER_TOO_SMALL, 32},  {4, STATUS_BUFFER_TOO_SMALL, 32},
        {31, STATUS_BUFFER_TOO_SMALL, 32}, {32, STATUS_SUCCESS, 32},       {40, STATUS_SUCCESS, 32},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("value " + std::to_string(c.valueSize));
        auto result =
            Call(PinFeatureRecordHandler, {&KSPROPSETID_PinFeatureRecord, 1, G, Ulongs({outputPin}), c.valueSize});
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.valueSize, c.size);
        if (c.status == STATUS_SUCCESS) {
            EXPECT_EQ(Bytes(result.value.begin(), result.value.begin() + 32), Ulongs({0x11, 0, 0, 0, 0x22, 0, 2, 0}));
        }
    }
    // A raw 2 is past the two pins. A missing instance, id 2 and SET are refused, while basic
    // support on pin 0 answers 0x201.
    EXPECT_EQ(Call(PinFeatureRecordHandler, {&KSPROPSETID_PinFeatureRecord, 1, G, Ulongs({2}), 32}).status,
              STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(Call(PinFeatureRecordHandler, {&KSPROPSETID_PinFeatureRecord, 1, G, kNone, 32}).status,
              STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(Call(PinFeatureRecordHandler, {&KSPROPSETID_PinFeatureRecord, 2, G, Ulongs({0}), 32}).status,
              STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(Call(PinFeatureRecordHandler, {&KSPROPSETID_PinFeatureRecord, 1, S, Ulongs({0}), 32}).status,
              STATUS_INVALID_DEVICE_REQUEST);
    auto result = Call(PinFeatureRecordHandler, {&KSPROPSETID_PinFeatureRecord, 1, B, Ulongs({0}), 4});
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(UlongAt(result.value, 0), 0x201u);
}

TEST_F(TopologyHandlersTest, VersionIsReportedToAFourByteValue)
{
    StartOneNode(EntityKindMute);
    // Only id 2 of the private set with GET answers, in 4 bytes whatever the buffer above that.
    // Under 4 bytes is INVALID_PARAMETER, and other verbs, ids or sets get INVALID_DEVICE_REQUEST.
    struct Case {
        const GUID *set;
        ULONG id;
        ULONG verb;
        ULONG valueSize;
        NTSTATUS status;
        ULONG size;
    } cases[] = {
        {&KSPROPSETID_DriverPrivate, 2, G, 4, STATUS_SUCCESS, 4},
        {&KSPROPSETID_DriverPrivate, 2, G, 8, STATUS_SUCCESS, 4},
        {&KSPROPSETID_DriverPrivate, 2, G, 3, STATUS_INVALID_PARAMETER, 3},
        {&KSPROPSETID_DriverPrivate, 2, G, 0, STATUS_INVALID_PARAMETER, 0},
        {&KSPROPSETID_DriverPrivate, 2, S, 4, STATUS_INVALID_DEVICE_REQUEST, 4},
        {&KSPROPSETID_DriverPrivate, 4, G, 4, STATUS_INVALID_DEVICE_REQUEST, 4},
        {&KSPROPSETID_Audio, 2, G, 4, STATUS_INVALID_DEVICE_REQUEST, 4},
    };
    for (const Case &c : cases) {
        auto result = Call(VersionHandler, {c.set, c.id, c.verb, kNone, c.valueSize});
        EXPECT_EQ(result.status, c.status) << c.id << " " << c.valueSize;
        EXPECT_EQ(result.valueSize, c.size) << c.id << " " << c.valueSize;
        if (c.status == STATUS_SUCCESS) {
            EXPECT_EQ(UlongAt(result.value, 0), 0x00030000u);
        }
    }
}

} // namespace
