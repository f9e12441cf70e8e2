//
// Client sequences on a class 1.0 headset's render stream: which client the resources are built
// for, which client owns the stream, what is selected on the device and what the clients are
// told.
//
#include "StreamFixture.h"

#include <host/Pool.h>

namespace {

// Interface number passed to MakeStream, RefuseBandwidth and StreamRequests.
constexpr UCHAR kRenderInterface = 1;
// What a refused bandwidth makes of the selection.
constexpr NTSTATUS kNoBandwidth = STATUS_INSUFFICIENT_RESOURCES;

enum class Do { Attach, Start, Stop, Detach, Unregister, RefuseBandwidth };

// One step of a row. For RefuseBandwidth, client holds the alternate setting number instead of a
// client name.
struct Op {
    Do what;
    char client;                  // or the alternate setting to refuse
    NTSTATUS expected = STATUS_SUCCESS;
};

struct ClientSpec {
    char name;
    ULONG priority;
    WORD bits;                    // 16: alternate setting 1, 24: alternate setting 2
};

// A sequence of steps and the end result it must produce: the stream's state, the owning client,
// every request sent on the interface, and each format message the observer heard.
struct Row {
    const char *name;
    std::vector<ClientSpec> clients;
    std::vector<Op> ops;
    LONG state;
    char owner;                   // '-': none
    std::vector<std::string> requests;
    std::vector<std::string> formatMessages;   // owner, '*' when the owner changed
};

const std::string kAlt0 = "alt 0", kAlt1 = "alt 1", kAlt2 = "alt 2";
const std::string kRate48k = "rate 01 80 BB 00";

// In the first row, A's attach selects alt 1 and sets the rate. B has equal priority and attaches
// later, so the resources are rebuilt: alt 0, then alt 2 and the rate. Nobody starts, so there is
// no owner and no format message.
const Row kRows[] = {
    {"TwoEqualClientsTheLaterOneDecides",
     {{'A', 3, 16}, {'B', 3, 24}},
     {{Do::Attach, 'A'}, {Do::Attach, 'B'}},
     1, '-', {kAlt1, kRate48k, kAlt0, kAlt2, kRate48k}, {}},
    {"AsioAttachingToARunningWaveClientRebuildsAndTakesOverOnStart",
     {{'W', 3, 16}, {'S', 5, 24}},
     {{Do::Attach, 'W'}, {Do::Start, 'W'}, {Do::Attach, 'S'}, {Do::Start, 'S'}},
     2, 'S', {kAlt1, kRate48k, kAlt0, kAlt2, kRate48k}, {"W*", "S*"}},
    {"WeakerStartUnderAStrongerOwnerOnlyReannouncesIt",
     {{'S', 5, 16}, {'W', 3, 16}},
     {{Do::Attach, 'S'}, {Do::Start, 'S'}, {Do::Attach, 'W'}, {Do::Start, 'W'}},
     2, 'S', {kAlt1, kRate48k}, {"S*", "S"}},
    {"StoppingTheLastClientKeepsTheResourcesForTheNextStart",
     {{'W', 3, 16}},
     {{Do::Attach, 'W'}, {Do::Start, 'W'}, {Do::Stop, 'W'}, {Do::Start, 'W'}},
     2, 'W', {kAlt1, kRate48k}, {"W*", "W*"}},
    {"StartWithoutResourcesIsRefused",
     {{'W', 3, 16}},
     {{Do::Start, 'W', STATUS_INVALID_PARAMETER}},
     0, '-', {}, {}},
    {"UnregisterWhileAttachedIsRefused",
     {{'W', 3, 16}},
     {{Do::Attach, 'W'}, {Do::Unregister, 'W', STATUS_UNSUCCESSFUL}},
     1, '-', {kAlt1, kRate48k}, {}},
    {"DetachWhoseReallocationFailsLeavesTheClientFreeToUnregister",
     {{'A', 3, 16}, {'B', 3, 24}},
     {{Do::Attach, 'A'}, {Do::Attach, 'B'}, {Do::RefuseBandwidth, 1}, {Do::Detach, 'B', kNoBandwidth},
      {Do::Unregister, 'B'}},
     0, '-', {kAlt1, kRate48k, kAlt0, kAlt2, kRate48k, kAlt0}, {}},
    {"StartedClientCannotDetach",
     {{'W', 3, 16}},
     {{Do::Attach, 'W'}, {Do::Start, 'W'}, {Do::Detach, 'W', STATUS_INVALID_PARAMETER}},
     2, 'W', {kAlt1, kRate48k}, {"W*"}},
    {"SecondStartOfAStartedClientIsRefused",
     {{'W', 3, 16}},
     {{Do::Attach, 'W'}, {Do::Start, 'W'}, {Do::Start, 'W', STATUS_INVALID_PARAMETER}},
     2, 'W', {kAlt1, kRate48k}, {"W*"}},
    {"WeakerClientStartingBelowAStrongerAttachedOneRunsOnItsOwnFormat",
     {{'S', 5, 24}, {'W', 3, 16}},
     {{Do::Attach, 'W'}, {Do::Attach, 'S'}, {Do::Start, 'W'}},
     2, 'W', {kAlt1, kRate48k, kAlt0, kAlt2, kRate48k, kAlt0, kAlt1, kRate48k}, {"W*"}},
    {"StrongerClientStartingAfterAWeakerOneGetsTheStream",
     {{'S', 5, 24}, {'W', 3, 16}},
     {{Do::Attach, 'W'}, {Do::Attach, 'S'}, {Do::Start, 'W'}, {Do::Start, 'S'}},
     2, 'S',
     {kAlt1, kRate48k, kAlt0, kAlt2, kRate48k, kAlt0, kAlt1, kRate48k, kAlt0, kAlt2, kRate48k},
     {"W*", "S*"}},
    {"StrongerAttachRefusedBandwidthLeavesTheFirstClientRunning",
     {{'W', 3, 16}, {'S', 5, 24}},
     {{Do::Attach, 'W'}, {Do::Start, 'W'}, {Do::RefuseBandwidth, 2}, {Do::Attach, 'S', kNoBandwidth}},
     2, 'W', {kAlt1, kRate48k, kAlt0, kAlt1, kRate48k}, {"W*", "W*"}},
    {"StrongerAttachAndDetachWithoutStartLeaveTheFirstClientRunning",
     {{'W', 3, 16}, {'S', 5, 24}},
     {{Do::Attach, 'W'}, {Do::Start, 'W'}, {Do::Attach, 'S'}, {Do::Detach, 'S'}},
     2, 'W', {kAlt1, kRate48k, kAlt0, kAlt2, kRate48k, kAlt0, kAlt1, kRate48k}, {"W*", "W*"}},
    {"StoppingTheOwnerHandsTheStreamToTheNextStartedClient",
     {{'S', 5, 24}, {'W', 3, 16}},
     {{Do::Attach, 'S'}, {Do::Start, 'S'}, {Do::Attach, 'W'}, {Do::Start, 'W'}, {Do::Stop, 'S'}},
     2, 'W', {kAlt2, kRate48k, kAlt0, kAlt1, kRate48k}, {"S*", "S", "W*"}},
};

// Lets gtest print a row by its name.
void PrintTo(const Row &row, std::ostream *os)
{
    *os << row.name;
}

class ClientSequenceTest : public StreamTest, public ::testing::WithParamInterface<Row> {};

TEST_P(ClientSequenceTest, Row)
{
    const Row &row = GetParam();
    Start(usbsim::fixtures::Uac1Headset());
    auto *stream = MakeStream<RenderStream>(0, kRenderInterface, HeadsetRenderFormats());

    // Every registered callback hears every message; the observer never attaches.
    TestClient &observer = NewClient("observer");
    // Priority 0 is below every row's clients.
    ASSERT_EQ(Register(stream, observer, 0, Pcm(2, 48000, 16), 10, 3), STATUS_SUCCESS);
    std::map<char, TestClient *> clients;
    for (const ClientSpec &spec : row.clients) {
        TestClient &client = NewClient(std::string(1, spec.name));
        ASSERT_EQ(Register(stream, client, spec.priority, Pcm(2, 48000, spec.bits), 10, 3), STATUS_SUCCESS);
        clients[spec.name] = &client;
    }

    for (size_t i = 0; i < row.ops.size(); i++) {
        const Op &op = row.ops[i];
        SCOPED_TRACE("operation " + std::to_string(i));
        // RefuseBandwidth acts on the controller, so no client handle is looked up.
        PVOID handle = op.what == Do::RefuseBandwidth ? nullptr : clients.at(op.client)->Handle();
        // These are declared per step, so Start is always handed frame 0, and the outputs of
        // Attach are not carried into later steps.
        ULONG milliseconds = 0, frame = 0;
        NTSTATUS status = STATUS_SUCCESS;
        switch (op.what) {
        case Do::Attach: status = stream->AttachClient(handle, &milliseconds, &frame); break;
        case Do::Start: status = stream->StartClient(handle, frame, &milliseconds, nullptr); break;
        case Do::Stop: status = stream->StopClient(handle, nullptr); break;
        case Do::Detach: status = stream->DetachClient(handle); break;
        case Do::Unregister:
            status = stream->UnregisterClient(handle);
            if (NT_SUCCESS(status)) {
                // Clearing the record makes the owner and message lookups below skip an
                // unregistered client.
                clients.at(op.client)->record = nullptr;
                clients.at(op.client)->handle = nullptr;
            }
            break;
        // Arms the controller to refuse bandwidth for that alternate setting, so its next
        // selection fails with kNoBandwidth.
        case Do::RefuseBandwidth: Controller().RefuseBandwidth(kRenderInterface, UCHAR(op.client)); break;
        }
        EXPECT_EQ(status, op.expected);
    }

    // State is compared as the raw number the rows give: 0, 1 or 2.
    EXPECT_EQ(stream->State(), row.state);
    std::string owner = "-";
    std::vector<std::string> formatMessages;
    // The owner is whichever live client's record matches stream->Owner(); if none matches, it
    // stays '-'.
    for (const auto &[name, client] : clients) {
        if (client->record && stream->Owner() == client->record) {
            owner = std::string(1, name);
        }
    }
    for (const CyclicControlMessage &message : observer.messages) {
        // A running stream also asks for its buffers and reports their positions.
        if (message.Code != CYCLIC_NOTIFY_FORMAT) {
            continue;
        }
        // A message owned by no listed client, such as the observer or an unregistered one, shows
        // as '?'.
        std::string text = "?";
        for (const auto &[name, client] : clients) {
            if (message.Owner == client->record) {
                text = std::string(1, name);
                // Masking off the owner-changed bit must leave the 10 ms every row's client
                // registered with.
                EXPECT_EQ(message.Data.Format.MillisecondsPerTransfer & ~CYCLIC_FORMAT_OWNER_CHANGED, 10u);
                EXPECT_EQ(message.Data.Format.TransfersInFlight, 3u);
            }
        }
        // The owner-changed bit rides in MillisecondsPerTransfer and is rendered as '*', so "W*"
        // means W owns the stream and has just taken it.
        if (message.Data.Format.MillisecondsPerTransfer & CYCLIC_FORMAT_OWNER_CHANGED) {
            text += "*";
        }
        formatMessages.push_back(text);
    }
    EXPECT_EQ(owner, std::string(1, row.owner));
    EXPECT_EQ(StreamRequests(kRenderInterface), row.requests);
    EXPECT_EQ(formatMessages, row.formatMessages);
    // The device counts the interface as streaming exactly while it has resources.
    EXPECT_EQ(Device().GetActiveStreams(), row.state == 0 ? 0 : 1);
}

// Uses the row names as test names.
INSTANTIATE_TEST_SUITE_P(Rows, ClientSequenceTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row> &info) { return std::string(info.param.name); });

class ClientTest : public StreamTest {};

// The start frame a client derives its own from is the bus's current frame, also when the
// resources were kept for a stronger client.
TEST_F(ClientTest, AttachReturnsTheCurrentBusFrame)
{
    Start(usbsim::fixtures::Uac1Headset());
    auto *stream = MakeStream<RenderStream>(0, kRenderInterface, HeadsetRenderFormats());
    TestClient &strong = NewClient("S");
    TestClient &weak = NewClient("W");
    // The strong client registers with 4 ms and 2 transfers, the weak one with 10 ms and 3, so the
    // reported milliseconds show whose resources are in place.
    ASSERT_EQ(Register(stream, strong, 5, Pcm(2, 48000, 16), 4, 2), STATUS_SUCCESS);
    ASSERT_EQ(Register(stream, weak, 3, Pcm(2, 48000, 24), 10, 3), STATUS_SUCCESS);

    std::vector<ULONG> frames;
    for (TestClient *client : {&strong, &weak}) {
        RunFor(host::Milliseconds(20));
        ULONG milliseconds = 0, frame = 0, busFrame = 0;
        ASSERT_EQ(stream->AttachClient(client->Handle(), &milliseconds, &frame), STATUS_SUCCESS);
        ASSERT_EQ(Device().QueryBusFrame(&busFrame), STATUS_SUCCESS);
        EXPECT_EQ(frame, busFrame);
        // The weak client's attach also reports 4 ms, because the resources stay built for the
        // stronger client.
        EXPECT_EQ(milliseconds, 4u);   // the resource client's
        frames.push_back(frame);
    }
    // Twenty milliseconds of simulated time between the attaches moves the bus frame by exactly
    // 20.
    EXPECT_EQ(frames[1] - frames[0], 20u);
    EXPECT_EQ(stream->ResourceClient(), strong.record);
}

// A plain format is kept as the engine matched it; the caller's format is read only as far as
// it declares and never written.
TEST_F(ClientTest, RegisterKeepsTheMatchedFormatAndChecksItsArguments)
{
    Start(usbsim::fixtures::Uac1Headset());
    auto *stream = MakeStream<RenderStream>(0, kRenderInterface, HeadsetRenderFormats());

    struct Case {
        const char *name;
        ULONG milliseconds, transfers;
        bool plain;
        DWORD rate;
        NTSTATUS expected;
    };
    // Zero milliseconds, zero transfers and 11 transfers are refused, while 10 is accepted. A rate
    // the engine does not list yields STATUS_NO_MATCH.
    const Case cases[] = {
        {"plain", 10, 3, true, 48000, STATUS_SUCCESS},
        {"extensible", 10, 10, false, 48000, STATUS_SUCCESS},
        {"rate not offered", 10, 3, false, 32000, STATUS_NO_MATCH},
        {"no milliseconds", 0, 3, false, 48000, STATUS_INVALID_PARAMETER},
        {"no transfers", 10, 0, false, 48000, STATUS_INVALID_PARAMETER},
        {"more transfers than slots", 10, 11, false, 48000, STATUS_INVALID_PARAMETER},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        WAVEFORMATEXTENSIBLE format = Pcm(2, c.rate, 16);
        if (c.plain) {
            format.Format.wFormatTag = WAVE_FORMAT_PCM;
            format.Format.cbSize = 0;
            format.Format.nAvgBytesPerSec = 0;   // the engine's entry supplies it
        }
        // A copy to prove that registration never writes to the caller's format.
        const WAVEFORMATEXTENSIBLE callerCopy = format;
        TestClient &client = NewClient(c.name);
        EXPECT_EQ(Register(stream, client, 3, format, c.milliseconds, c.transfers), c.expected);
        EXPECT_EQ(memcmp(&format, &callerCopy, sizeof(format)), 0);
        if (!NT_SUCCESS(c.expected)) {
            // A refused registration leaves no client record.
            EXPECT_EQ(client.record, nullptr);
            continue;
        }
        ASSERT_NE(client.record, nullptr);
        // 48000 frames × 4 bytes (two 16-bit channels) = 192000. It is present even in the plain
        // case, where the caller passed 0.
        EXPECT_EQ(client.record->Format.Format.nAvgBytesPerSec, 192000u);
        // The tag stays as the caller gave it: a plain format is not widened to extensible.
        EXPECT_EQ(client.record->Format.Format.wFormatTag, c.plain ? WAVE_FORMAT_PCM : WAVE_FORMAT_EXTENSIBLE);
        EXPECT_EQ(client.record->Priority, 3u);
        // A registered client is inactive until it starts.
        EXPECT_EQ(client.record->Active, FALSE);
        host::pool::BlockInfo block;
        // The record is a pool block of its own, tagged USB_STREAM_TAG in NonPagedPoolNx.
        ASSERT_TRUE(host::pool::FindBlock(client.record, &block));
        EXPECT_EQ(block.tag, ULONG(USB_STREAM_TAG));
        EXPECT_EQ(block.type, NonPagedPoolNx);
    }
}

} // namespace
