//
// The class 2.0 clock source on the simulated DAC (clock 41): the rate list from the RANGE of
// its sampling-frequency control, the current rate and validity, and its clock node.
//
#include "Uac2UnitFixture.h"

#include "usb/units/Uac2ClockSource.h"
#include "usb/units/UacNodes.h"

#include <usbaudio.h>

namespace unit_test {
namespace {

using usbsim::Bytes;
using usbsim::ControlFault;
using usbsim::ControlMatch;

// Fill value for counts, rate slots and other outputs, so an expectation can tell a slot the code
// under test never wrote from one it did write.
const ULONG kUntouched = 0xDEADBEEF;

// Clock 41: internal programmable, frequency control read-write, validity readable.
const std::vector<UCHAR> kClock{0x08, 0x24, 0x0A, 0x29, 0x03, 0x07, 0x00, 0x00};

// A RANGE block of 4-byte subranges {MIN, MAX, RES}, with the count it claims.
Bytes ClockRange(std::vector<std::array<ULONG, 3>> subranges, std::optional<USHORT> claimed = std::nullopt)
{
    // The header count is the number of subranges given unless a claimed count overrides it, so a
    // case can make the header disagree with the body: two subranges claimed as three send a
    // header of 3 but only 24 bytes of subranges.
    USHORT count = claimed.value_or(USHORT(subranges.size()));
    // The block is a 2-byte little-endian count followed by 12 bytes per subrange, so n subranges
    // take 2 + 12n bytes: none is 2, one is 14, two 26, three 38. These are the wLength values the
    // cases expect.
    Bytes b{UCHAR(count), UCHAR(count >> 8)};
    for (const auto &subrange : subranges) {
        for (ULONG v : subrange) {
            // MIN, MAX and RES each go out as four bytes, lowest byte first.
            b.insert(b.end(), {UCHAR(v), UCHAR(v >> 8), UCHAR(v >> 16), UCHAR(v >> 24)});
        }
    }
    return b;
}

class Uac2ClockSourceTest : public Uac2UnitTest {
protected:
    // The conversion is implicit, so the tests reach the unit's rate calls through the IClock
    // interface rather than through the class itself.
    IClock *Clock(CUac2ClockSource *unit) { return unit; }

    // The wLength of every RANGE request since the log was cleared.
    std::vector<USHORT> RangeLengths()
    {
        std::vector<USHORT> lengths;
        // Keeps the log's order, so entry 0 is the first RANGE request sent; CUR and other
        // requests are skipped.
        for (const host::usb::UrbRecord &r : UnitUrbs()) {
            if (r.setup->bRequest == USB_AUDIO2_REQUEST_RANGE) {
                lengths.push_back(r.setup->wLength);
            }
        }
        return lengths;
    }
};

// Each case sets what clock 41 answers to RANGE, builds the unit from kClock, checks the binding's
// requests, calls GetRates with the case's room, checks the node's kept rates when the build
// succeeds, and counts the pool blocks left behind.
TEST_F(Uac2ClockSourceTest, ReadsSingleRatesAndRefusesEverythingElse)
{
    // In lengths, 14 is the first request, for the count and one subrange. A second request of 2 +
    // 12n bytes asks for n subranges, n being the smaller of the count and the room, so three
    // rates with room for two give 26, not 38.
    struct Case {
        const char *name;
        std::function<void(usbsim::SimUacDevice &)> device;
        ULONG room;                             // GetRates' count in
        NTSTATUS ratesStatus;
        ULONG count;                            // GetRates' count out
        std::vector<ULONG> rates;               // the caller's array after GetRates
        std::vector<USHORT> lengths;            // GetRates' RANGE requests
        NTSTATUS built;
    } const cases[] = {
        {"three single rates, room for five", [](auto &d) { d.Clock(41).rates = {44100, 48000, 96000}; }, 5,
         STATUS_SUCCESS, 3, {44100, 48000, 96000, kUntouched, kUntouched}, {14, 38}, STATUS_SUCCESS},
        {"three single rates, room for two", [](auto &d) { d.Clock(41).rates = {44100, 48000, 96000}; }, 2,
         STATUS_SUCCESS, 2, {44100, 48000}, {14, 26}, STATUS_SUCCESS},
        {"a single rate, then a continuous range",
         [](auto &d) { d.Clock(41).rangeReply = ClockRange({{44100, 44100, 0}, {8000, 192000, 1}}); }, 2,
         STATUS_INVALID_PARAMETER, 2, {44100, kUntouched}, {14, 26}, STATUS_INVALID_PARAMETER},
        {"a continuous range, then a single rate",
         [](auto &d) { d.Clock(41).rangeReply = ClockRange({{8000, 192000, 1}, {48000, 48000, 0}}); }, 2,
         STATUS_INVALID_PARAMETER, 2, {kUntouched, 48000}, {14, 26}, STATUS_INVALID_PARAMETER},
        {"MIN above MAX", [](auto &d) { d.Clock(41).rangeReply = ClockRange({{96000, 48000, 0}}); }, 1,
         STATUS_INVALID_PARAMETER, 1, {kUntouched}, {14, 14}, STATUS_INVALID_PARAMETER},
        {"0 Hz", [](auto &d) { d.Clock(41).rangeReply = ClockRange({{0, 0, 0}}); }, 1, STATUS_INVALID_PARAMETER, 1,
         {kUntouched}, {14, 14}, STATUS_INVALID_PARAMETER},
        {"clock-range-continuous", Malformed("clock-range-continuous"), 1, STATUS_INVALID_PARAMETER, 1, {kUntouched},
         {14, 14}, STATUS_INVALID_PARAMETER},
        {"clock-range-empty", Malformed("clock-range-empty"), 4, STATUS_SUCCESS, 0,
         {kUntouched, kUntouched, kUntouched, kUntouched}, {14, 2}, STATUS_UNSUCCESSFUL},
        {"clock-range-duplicate", Malformed("clock-range-duplicate"), 2, STATUS_SUCCESS, 2, {44100, 44100}, {14, 26},
         STATUS_SUCCESS},
        // More than the node keeps: the list itself is fine, the binding refuses it unasked.
        {"clock-range-31-rates", Malformed("clock-range-31-rates"), 1, STATUS_SUCCESS, 1, {8000}, {14, 14},
         STATUS_INSUFFICIENT_RESOURCES},
        // More than one transfer carries: no list request at all.
        {"65535 subranges claimed", [](auto &d) { d.Clock(41).rangeReply = ClockRange({{48000, 48000, 0}}, 0xFFFF); },
         0xFFFFFFFF, STATUS_INSUFFICIENT_RESOURCES, 0xFFFF, {}, {14}, STATUS_INSUFFICIENT_RESOURCES},
        {"three claimed, two sent",
         [](auto &d) { d.Clock(41).rangeReply = ClockRange({{44100, 44100, 0}, {48000, 48000, 0}}, 3); }, 3,
         STATUS_DEVICE_PROTOCOL_ERROR, 3, {kUntouched, kUntouched, kUntouched}, {14, 38}, STATUS_DEVICE_PROTOCOL_ERROR},
    };

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Clears a raw reply an earlier case left, so a case that sets only rates is not answered
        // with another case's block.
        Model().Clock(41).rangeReply.reset();
        c.device(Model());
        // Live pool blocks under each tag before the build; after Release only the node's object
        // and rate list may have been added.
        uint64_t objects = LiveBlocks("UA20"), rateLists = LiveBlocks("cloc");
        // The next entity id the function will hand out, which the clock node is expected to take.
        ULONG firstId = Function().GetEntityCount();
        // With the log cleared here, RangeLengths sees only the binding's requests.
        Controller().ClearLog();

        CUac2ClockSource *unit = nullptr;
        EXPECT_EQ(Build(&unit, kClock, 0u), c.built);
        // The binding asks for the count alone first; a list it cannot keep is never asked for.
        std::vector<USHORT> bindLengths = RangeLengths();
        ASSERT_FALSE(bindLengths.empty());
        EXPECT_EQ(bindLengths[0], 14);
        // Whether the count is 31 or 65535, the count alone decides the refusal. For 65535 the
        // list would need 2 + 12 × 65535 = 786422 bytes, more than a 16-bit wLength holds, so only
        // the 14-byte request appears.
        if (c.built == STATUS_INSUFFICIENT_RESOURCES) {
            EXPECT_EQ(bindLengths, std::vector<USHORT>{14});
        }
        // Even a failed build leaves the unit's own view intact: id 41, the clock source kind and
        // no sources.
        EXPECT_EQ(View(unit), (NodeView{41, UacUnitKindClockSource, {}}));

        Controller().ClearLog();
        ULONG count = c.room;
        // The array holds at most 8 slots, each set to kUntouched; the case with room 0xFFFFFFFF
        // still gets only 8 and is expected to fail without reading a list.
        std::vector<ULONG> rates(std::min<ULONG>(c.room, 8), kUntouched);
        EXPECT_EQ(Clock(unit)->GetRates(&count, rates.data()), c.ratesStatus);
        // The count out is checked on failures too: each mixed case returns 2, with its single
        // rate written where its subrange stood and the other slot left untouched.
        EXPECT_EQ(count, c.count);
        // Comparing the array only when it is as large as the room skips the oversized case, where
        // the room is larger than the vector.
        if (c.room <= rates.size()) {
            EXPECT_EQ(rates, c.rates);
        }
        EXPECT_EQ(RangeLengths(), c.lengths);

        if (c.built == STATUS_SUCCESS) {
            std::vector<NodeView> nodes = Nodes(unit);
            ASSERT_EQ(nodes.size(), 1u);
            // The node takes the id the function handed out next and, unlike the unit, lists no
            // sources.
            EXPECT_EQ(nodes[0], (NodeView{firstId, EntityKindClock, {}}));
            ITopoEntity *node = nullptr;
            ASSERT_EQ(unit->GetNode(0, &node), STATUS_SUCCESS);
            // The entity is cast down through CTopoEntity to the clock entity and then taken as
            // IClock, so the node answers the same GetRates call the unit does.
            IClock *clock = static_cast<CUacClockEntity *>(static_cast<CTopoEntity *>(node));
            ULONG kept = 8;
            std::vector<ULONG> keptRates(8);
            EXPECT_EQ(clock->GetRates(&kept, keptRates.data()), STATUS_SUCCESS);
            keptRates.resize(kept);
            std::vector<ULONG> expected = Model().Clock(41).rates;
            // A raw reply that still builds is expected to be kept as two 44100 entries, as the
            // duplicate case sends them, so duplicates are kept rather than merged.
            if (Model().Clock(41).rangeReply) {
                expected = {44100, 44100};
            }
            EXPECT_EQ(keptRates, expected);
        } else {
            // A failed build adds no entity, so the function's count stays at the id the node
            // would have taken.
            EXPECT_TRUE(Nodes(unit).empty());
            EXPECT_EQ(Function().GetEntityCount(), firstId);
        }
        unit->Release();
        // What stays is the node the function's entity list holds, with its rates.
        ULONG nodes = c.built == STATUS_SUCCESS ? 1 : 0;
        EXPECT_EQ(LiveBlocks("UA20"), objects + nodes);
        EXPECT_EQ(LiveBlocks("cloc"), rateLists + nodes);
    }
    // Across all cases, the simulated device saw no request it did not recognise.
    EXPECT_TRUE(Model().Unexpected().empty());
}

TEST_F(Uac2ClockSourceTest, AReplyShortOfItsValueChangesNothing)
{
    CUac2ClockSource *unit = nullptr;
    ASSERT_EQ(Build(&unit, kClock, 0u), STATUS_SUCCESS);

    struct Case {
        const char *name;
        ControlMatch match;
        size_t length;
    } const cases[] = {
        {"the count, one byte", {0xA1, USB_AUDIO2_REQUEST_RANGE, 0x0100, std::nullopt}, 1},
        {"the rate, two bytes", {0xA1, USB_AUDIO2_REQUEST_CUR, 0x0100, std::nullopt}, 2},
        {"the validity, nothing", {0xA1, USB_AUDIO2_REQUEST_CUR, 0x0200, std::nullopt}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Model().ClearFaults();
        Model().AddControlFault(c.match, ControlFault::Short(c.length));
        ULONG count = kUntouched, rate = kUntouched, room = 4;
        // 7 is neither TRUE nor FALSE, so any value written over it is seen.
        BOOLEAN valid = 7;
        // Each output comes from its own request. GetRateCount uses RANGE on selector 1, GetRate
        // uses CUR on selector 1 and IsClockValid uses CUR on selector 2, so only the call whose
        // reply was cut fails with a protocol error.
        EXPECT_EQ(Clock(unit)->GetRateCount(&count), c.length == 1 ? STATUS_DEVICE_PROTOCOL_ERROR : STATUS_SUCCESS);
        EXPECT_EQ(Clock(unit)->GetRate(&rate), c.length == 2 ? STATUS_DEVICE_PROTOCOL_ERROR : STATUS_SUCCESS);
        EXPECT_EQ(Clock(unit)->IsClockValid(&valid), c.length == 0 ? STATUS_DEVICE_PROTOCOL_ERROR : STATUS_SUCCESS);
        // A cut reply leaves its output as it was; a whole reply overwrites the sentinel.
        EXPECT_EQ(count == kUntouched, c.length == 1);
        EXPECT_EQ(rate == kUntouched, c.length == 2);
        EXPECT_EQ(valid == 7, c.length == 0);
        std::vector<ULONG> rates(4, kUntouched);
        // GetRates begins with the same RANGE count request as GetRateCount, so it fails exactly
        // when the count's reply is the one cut.
        EXPECT_EQ(Clock(unit)->GetRates(&room, rates.data()) == STATUS_DEVICE_PROTOCOL_ERROR, c.length == 1);
    }
    ULONG count;
    // Both calls refuse a null count pointer with STATUS_INVALID_PARAMETER; count here only serves
    // as a one-slot rate array.
    EXPECT_EQ(Clock(unit)->GetRateCount(nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Clock(unit)->GetRates(nullptr, &count), STATUS_INVALID_PARAMETER);
    unit->Release();
}

TEST_F(Uac2ClockSourceTest, TheRateGoesToTheDeviceAndTheNodeKeepsOnlyWhatItTook)
{
    CUac2ClockSource *unit = nullptr;
    ASSERT_EQ(Build(&unit, kClock, 0u), STATUS_SUCCESS);
    ITopoEntity *entity = nullptr;
    ASSERT_EQ(unit->GetNode(0, &entity), STATUS_SUCCESS);
    IClock *node = static_cast<CUacClockEntity *>(static_cast<CTopoEntity *>(entity));

    // One class request to the clock on the AudioControl interface, the rate little-endian.
    Controller().ClearLog();
    ASSERT_EQ(Clock(unit)->SetRate(48000), STATUS_SUCCESS);
    std::vector<host::usb::UrbRecord> records = UnitUrbs();
    ASSERT_EQ(records.size(), 1u);
    // bmRequestType 0x21 is host-to-device, class, to an interface. wValue holds control selector
    // 1 above channel 0, and wIndex puts entity 41 above the AudioControl interface number.
    EXPECT_EQ(records[0].function, URB_FUNCTION_CLASS_INTERFACE);
    EXPECT_EQ(records[0].setup->bmRequestType, 0x21);
    EXPECT_EQ(records[0].setup->bRequest, USB_AUDIO2_REQUEST_CUR);
    EXPECT_EQ(records[0].setup->wValue, 0x0100);
    EXPECT_EQ(records[0].setup->wIndex, 41 << 8 | Model().AudioControlInterface());
    // 48000 is 0x0000BB80, sent as four bytes lowest first.
    EXPECT_EQ(records[0].dataOut, (std::vector<uint8_t>{0x80, 0xBB, 0x00, 0x00}));

    // Through the node: a rate the device takes is kept, one it stalls is not.
    ULONG rate = 0;
    // A rate set through the node reaches the device, and the unit reads the same rate back.
    ASSERT_EQ(node->SetRate(96000), STATUS_SUCCESS);
    EXPECT_EQ(Model().Clock(41).cur, 96000u);
    EXPECT_EQ(Clock(unit)->GetRate(&rate), STATUS_SUCCESS);
    EXPECT_EQ(rate, 96000u);
    // The device refuses 22050, so the node returns STATUS_UNSUCCESSFUL and keeps 96000.
    EXPECT_EQ(node->SetRate(22050), STATUS_UNSUCCESSFUL);
    Controller().ClearLog();
    // The node answers from the rate it kept, without a request, as the empty log shows.
    EXPECT_EQ(node->GetRate(&rate), STATUS_SUCCESS);
    EXPECT_EQ(rate, 96000u);
    EXPECT_TRUE(UnitUrbs().empty());

    // Validity is the device's each time.
    for (bool valid : {false, true}) {
        Model().Clock(41).valid = valid;
        // The answer starts opposite to the device's value, so only a value actually read from the
        // device passes.
        BOOLEAN answer = !valid;
        EXPECT_EQ(node->IsClockValid(&answer), STATUS_SUCCESS);
        EXPECT_EQ(bool(answer), valid);
    }
    EXPECT_TRUE(Model().Unexpected().empty());
    unit->Release();
}

} // namespace
} // namespace unit_test
