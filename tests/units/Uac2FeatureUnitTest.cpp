//
// The class 2.0 feature unit on the simulated DAC: the nodes it builds from its bitmaps and
// vendor block, the USB channel each node channel reaches, the requests and the wire's scales,
// RANGE replies, control changes and failures.
//
#include "Uac2UnitFixture.h"

#include <set>

#include "usb/units/Uac2FeatureUnit.h"
#include "usb/units/UacNodes.h"

#include <host/Pool.h>

#include <usbaudio.h>

namespace unit_test {
namespace {

using usbsim::Bytes;
using usbsim::ControlCell;
using usbsim::ControlFault;
using usbsim::ControlMatch;

// Both vendor selectors are masked with 0x7F when placed in a bitmap, while requests carry them
// whole: the software volume's requests below have wValue 0x8200.
const UCHAR kSoftVolume = UAC2_CONTROL_SOFT_VOLUME, kVendorSwitch = UAC2_CONTROL_VENDOR_SWITCH;
// Matches every class GET of MEM from the interface whatever its wValue and wIndex, so one fault
// covers both the length request and the block request.
const ControlMatch kAnyMem{0xA1, USB_AUDIO2_REQUEST_MEM, std::nullopt, std::nullopt};

// Feature unit `id` fed by `source` with one bitmap per channel, the master first.
std::vector<UCHAR> Feature(std::vector<ULONG> bitmaps, UCHAR id = 2, UCHAR source = 1)
{
    // Descriptor adds three header bytes, so a unit with n bitmaps is 6 + 4n bytes long: one
    // bitmap gives 10 and two give 14.
    std::vector<UCHAR> body{id, source};
    for (ULONG bits : bitmaps) {
        body.insert(body.end(), {UCHAR(bits), UCHAR(bits >> 8), UCHAR(bits >> 16), UCHAR(bits >> 24)});
    }
    // A single trailing zero byte closes the body after the bitmaps.
    body.push_back(0);
    return Descriptor(USB_AUDIO_AC_FEATURE_UNIT, body);
}

// Bitmap bits of a control: readable, writable or both.
constexpr ULONG Bits(ULONG selector, ULONG access = UAC2_CONTROL_PRESENT)
{
    // Each selector takes two bits, selector 1 at bits 0 and 1, so Bits(12) shifts the access left
    // by 22. The default access is UAC2_CONTROL_PRESENT.
    return access << (2 * (selector - 1));
}

// A vendor block: 16 bytes not looked at, the length field, then the bitmaps.
Bytes VendorBlock(USHORT length, std::vector<ULONG> bitmaps)
{
    // The length field sits at offset 16 and the bitmaps start at 18, so n bitmaps make an 18 + 4n
    // byte block; kDacBlock's 26 is two bitmaps. The length argument is written as given, so it
    // can disagree with the bytes that follow.
    Bytes block(16, 0);
    block.insert(block.end(), {UCHAR(length), UCHAR(length >> 8)});
    for (ULONG bits : bitmaps) {
        block.insert(block.end(), {UCHAR(bits), UCHAR(bits >> 8), UCHAR(bits >> 16), UCHAR(bits >> 24)});
    }
    return block;
}


// The DAC's unit 2: mute on the master, volume on channels 1 and 2.
const std::vector<UCHAR> kDacUnit2{0x12, 0x24, 0x06, 0x02, 0x01, 0x03, 0x00, 0x00, 0x00, 0x0C,
                                   0x00, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x00};
// The DAC's block on unit 5: the software volume and the vendor switch on the master.
const Bytes kDacBlock = VendorBlock(26, {Bits(kSoftVolume & 0x7F) | Bits(kVendorSwitch & 0x7F), 0});
// Unit 5's controls: mute, volume, automatic gain, loudness and gain pad on the master.
const ULONG kUnit5Master = 0x00CC300F;


std::vector<ULONG> Kinds(CUacUnit *unit)
{
    std::vector<ULONG> kinds;
    // Kinds come out in the unit's node order, which the tests compare whole.
    for (const NodeView &node : Nodes(unit)) {
        kinds.push_back(node.kind);
    }
    return kinds;
}

// A device cell as the DAC makes one: volume -60..0 dB, tone -12..+12 dB, gain pad 0..20 dB.
ControlCell CellFor(UCHAR selector, ULONG access)
{
    ControlCell cell;
    // Wire units as the cases use them: volume in 1/256 dB, so -60 dB is -15360. Tone is one
    // signed byte in 1/4 dB, so ±12 dB is ±48 in 1 dB steps. Any other selector gets a 0..1 cell.
    if (selector == UAC_CONTROL_VOLUME || selector == kSoftVolume) {
        cell.width = 2;
        cell.isSigned = true;
        cell.Range(-60 * 256, 0, 256).Cur(-10 * 256);
    } else if (selector >= UAC_CONTROL_BASS && selector <= UAC_CONTROL_TREBLE) {
        cell.isSigned = true;
        cell.Range(-48, 48, 4).Cur(0);
    } else if (selector == UAC_CONTROL_GAIN_PAD) {
        cell.width = 2;
        cell.isSigned = true;
        cell.Range(0, 20 * 256, 256).Cur(0);
    } else {
        cell.Range(0, 1, 1).Cur(0);
    }
    // The bitmap's access bits decide whether the simulated cell accepts reads and writes.
    cell.readable = (access & UAC2_CONTROL_READABLE) != 0;
    cell.writable = (access & UAC2_CONTROL_WRITABLE) != 0;
    return cell;
}

class Uac2FeatureUnitTest : public Uac2UnitTest {
protected:
    // Gives unit 2 of the device the controls a descriptor declares, as declared.
    void DeclareControls(const std::vector<UCHAR> &d)
    {
        // The bitmap count follows from bLength as (bLength − 6) / 4, so 14 gives two; anything
        // under 10 declares none.
        ULONG bitmaps = d[0] >= 10 ? (d[0] - 6) / 4 : 0;
        for (ULONG channel = 0; channel < bitmaps; channel++) {
            // Bitmaps start at offset 5, after the three header bytes, the unit id and the source
            // id; bitmap 0 belongs to the master channel.
            const UCHAR *b = &d[5 + 4 * channel];
            ULONG bits = b[0] | b[1] << 8 | b[2] << 16 | ULONG(b[3]) << 24;
            for (UCHAR selector = 1; selector <= 16; selector++) {
                // Selectors 1 to 16 each read their two bits, and any non-zero access adds a cell
                // on unit d[3] for that channel.
                ULONG access = (bits >> (2 * (selector - 1))) & 3;
                if (access) {
                    Model().AddCell(d[3], selector, UCHAR(channel), CellFor(selector, access));
                }
            }
        }
    }

    CUac2FeatureUnit *BuildUnit(const std::vector<UCHAR> &descriptor, NTSTATUS expected = STATUS_SUCCESS)
    {
        // Cells are declared before the build so its reads find them. The log is cleared
        // afterwards so each test sees only its own requests.
        DeclareControls(descriptor);
        CUac2FeatureUnit *unit = nullptr;
        EXPECT_EQ(Build(&unit, descriptor, 0u), expected);
        Controller().ClearLog();
        return unit;
    }

    // The DAC's unit 5 with its vendor block.
    CUac2FeatureUnit *BuildUnit5() { return BuildUnit(Feature({kUnit5Master, 0}, 5, 4)); }

    NTSTATUS ReadOnce(CUac2FeatureUnit *unit, ULONG selector, ULONG index)
    {
        // Mute, automatic gain, loudness and the vendor switch go through the one-byte boolean
        // interface; every other selector goes through the level interface.
        if (selector == UAC_CONTROL_MUTE || selector == UAC_CONTROL_AGC || selector == UAC_CONTROL_LOUDNESS ||
            selector == kVendorSwitch) {
            BYTE value;
            return static_cast<IUacBoolControl *>(unit)->GetCur(selector, index, &value);
        }
        LONG level;
        return static_cast<IUacLevelControl *>(unit)->GetCur(selector, index, &level);
    }

    USHORT OnlyRequestValue()
    {
        std::vector<host::usb::UrbRecord> records = UnitUrbs();
        EXPECT_EQ(records.size(), 1u);
        // Returns 0xFFFF when nothing was sent, so the caller's comparison fails instead of
        // reading an empty vector.
        return records.empty() ? 0xFFFF : records.back().setup->wValue;
    }

    size_t MemRequests()
    {
        size_t count = 0;
        for (const host::usb::UrbRecord &r : UnitUrbs()) {
            count += r.setup->bRequest == USB_AUDIO2_REQUEST_MEM;
        }
        return count;
    }
};

// Each case builds unit 2, checks that its nodes form a chain in the expected order, then reads
// each mapped selector at every index and checks which channel lands in the request's low byte.
TEST_F(Uac2FeatureUnitTest, BuildsItsChainAndSelectsEveryChannel)
{
    struct Map {
        ULONG selector;
        std::vector<UCHAR> channels;        // the USB channel each index reads
    };
    struct Case {
        const char *name;
        std::vector<UCHAR> descriptor;
        std::vector<ULONG> kinds;
        std::vector<Map> maps;
    } const cases[] = {
        {"the DAC's unit 2: mute on the master, volume on channels 1 and 2", kDacUnit2,
         {EntityKindMute, EntityKindVolume},
         {{UAC_CONTROL_MUTE, {0}}, {UAC_CONTROL_VOLUME, {1, 2}}}},
        {"volume read-only on channel 1 alone", Feature({Bits(1), Bits(2, UAC2_CONTROL_READABLE), 0}),
         {EntityKindMute, EntityKindVolume},
         {{UAC_CONTROL_VOLUME, {1}}}},
        {"master only, volume read-only", Feature({Bits(1) | Bits(2, UAC2_CONTROL_READABLE)}),
         {EntityKindMute, EntityKindVolume},
         {{UAC_CONTROL_MUTE, {0}}, {UAC_CONTROL_VOLUME, {0}}}},
        {"every class control the unit builds a node for, mute write-only",
         Feature({Bits(1, UAC2_CONTROL_WRITABLE) | Bits(2) | Bits(3) | Bits(4) | Bits(5) | Bits(6) | Bits(7) | Bits(10) |
                  Bits(12)}),
         {EntityKindMute, EntityKindVolume, EntityKindBass, EntityKindMid, EntityKindTreble, EntityKindAgc,
          EntityKindLoudness, EntityKindGainPad},
         {{UAC_CONTROL_BASS, {0}}, {UAC_CONTROL_AGC, {0}}, {UAC_CONTROL_GAIN_PAD, {0}}}},
        {"mute and volume on every channel (a real device)", RealUnit("15-nux-mighty-plug", 6, 0x0A, 2, 1),
         {EntityKindMute, EntityKindVolume},
         {{UAC_CONTROL_MUTE, {1, 2}}, {UAC_CONTROL_VOLUME, {1, 2}}}},
        {"mute and volume on the master only (a real device)", RealUnit("21-topping-d50s", 6, 0x0A, 2, 1),
         {EntityKindMute, EntityKindVolume},
         {{UAC_CONTROL_MUTE, {0}}, {UAC_CONTROL_VOLUME, {0}}}},
    };

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ULONG firstId = Function().GetEntityCount();
        CUac2FeatureUnit *unit = BuildUnit(c.descriptor);

        // The unit keeps the descriptor's own ids: unit 2, fed by 1.
        EXPECT_EQ(View(unit), (NodeView{2, UacUnitKindFeature, {1}}));
        std::vector<NodeView> nodes = Nodes(unit);
        ASSERT_EQ(nodes.size(), c.kinds.size());
        for (size_t i = 0; i < nodes.size(); i++) {
            EXPECT_EQ(nodes[i].id, firstId + i);
            EXPECT_EQ(nodes[i].kind, c.kinds[i]) << "node " << i;
            // Each node's source is the node before it; the first lists 0.
            EXPECT_EQ(nodes[i].sources, std::vector<ULONG>{i ? nodes[i - 1].id : 0}) << "node " << i;
        }

        for (const Map &m : c.maps) {
            SCOPED_TRACE(testing::Message() << "selector " << m.selector);
            ULONG count = 0;
            // A selector's channel count is the number of indexes its node exposes, not the unit's
            // channel count: volume read-only on channel 1 alone gives 1.
            EXPECT_EQ(static_cast<IUacLevelControl *>(unit)->GetChannelCount(m.selector, &count), STATUS_SUCCESS);
            EXPECT_EQ(count, m.channels.size());
            for (ULONG index = 0; index < m.channels.size(); index++) {
                Controller().ClearLog();
                EXPECT_EQ(ReadOnce(unit, m.selector, index), STATUS_SUCCESS) << "index " << index;
                // wValue holds the selector above the channel, so volume at index 1 of the DAC's
                // unit 2 reads with 0x0202.
                EXPECT_EQ(OnlyRequestValue(), m.selector << 8 | m.channels[index]) << "index " << index;
            }
            Controller().ClearLog();
            // An index equal to the count is refused, and no request goes out.
            EXPECT_EQ(ReadOnce(unit, m.selector, ULONG(m.channels.size())), STATUS_INVALID_PARAMETER);
            EXPECT_TRUE(UnitUrbs().empty());
        }
        // Selector 11, one below the gain pad's 12 and declared by no case, fails, and the count
        // is set to 0 rather than left at 7.
        ULONG count = 7;
        EXPECT_EQ(static_cast<IUacLevelControl *>(unit)->GetChannelCount(UAC_CONTROL_GAIN_PAD - 1, &count),
                  STATUS_UNSUCCESSFUL);
        EXPECT_EQ(count, 0u);

        EXPECT_TRUE(Model().Unexpected().empty());
        unit->Release();
        Model().ClearLog();
    }
}

TEST_F(Uac2FeatureUnitTest, AControlNotWritableWhereTheIndexPointsIsNeverSet)
{
    struct Case {
        const char *name;
        std::vector<UCHAR> descriptor;
    } const cases[] = {
        // Readable on channel 1, which a read of index 0 falls back to; nothing to write to.
        {"volume read-only on channel 1", Feature({Bits(1), Bits(2, UAC2_CONTROL_READABLE), 0})},
        // The master alone: there is no channel 1 to fall back to, and nothing past the
        // descriptor is read for one.
        {"master volume read-only, no channel bitmap", Feature({Bits(1) | Bits(2, UAC2_CONTROL_READABLE)})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CUac2FeatureUnit *unit = BuildUnit(c.descriptor);
        // Index 0 reaches a channel whose volume is read-only, so the set is refused with no
        // request.
        EXPECT_EQ(unit->SetCur(UAC_CONTROL_VOLUME, 0, LONG(-kDb)), STATUS_INVALID_PARAMETER);
        EXPECT_TRUE(UnitUrbs().empty());
        unit->Release();
    }
}

TEST_F(Uac2FeatureUnitTest, RefusesWhatCannotFormAUnitAndKeepsNothing)
{
    struct Case {
        const char *name;
        std::vector<UCHAR> descriptor;
        NTSTATUS status;
        size_t requests;        // the MEM length only, once the descriptor is taken
    } const cases[] = {
        {"bLength 4", Descriptor(USB_AUDIO_AC_FEATURE_UNIT, {2}), STATUS_INVALID_PARAMETER, 0},
        {"bLength 5: no bitmap", Descriptor(USB_AUDIO_AC_FEATURE_UNIT, {2, 1}), STATUS_INSUFFICIENT_RESOURCES, 1},
        {"bLength 6", Descriptor(USB_AUDIO_AC_FEATURE_UNIT, {2, 1, 0}), STATUS_INSUFFICIENT_RESOURCES, 1},
        // Three bytes of a bitmap that would have had mute: not a bitmap.
        {"bLength 9", Descriptor(USB_AUDIO_AC_FEATURE_UNIT, {2, 1, 0x03, 0x00, 0x00, 0x00}),
         STATUS_INSUFFICIENT_RESOURCES, 1},
        {"every control but mute",
         Feature({Bits(2) | Bits(3) | Bits(4) | Bits(5) | Bits(7) | Bits(10) | Bits(12), Bits(2), Bits(2)}),
         STATUS_INSUFFICIENT_RESOURCES, 1},
        {"no control at all (a real device without a clock selector)", RealUnit("17-behringer-wing", 6, 0x0A, 2, 1),
         STATUS_INSUFFICIENT_RESOURCES, 1},
        {"no control at all (a real device with a clock selector)",
         RealUnit("18-focusrite-scarlett-2i2-2nd", 6, 0x0B, 2, 1), STATUS_INSUFFICIENT_RESOURCES, 1},
    };
    // Every MEM request stalls, so no vendor block is read. A case that gets past the descriptor
    // checks sends just the one MEM length request; bLength 4 is refused before any request.
    Model().AddControlFault(kAnyMem, ControlFault::Stalled());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        uint64_t objects = LiveBlocks("UA20"), units = LiveBlocks("AUAT");
        ULONG entities = Function().GetEntityCount();
        Controller().ClearLog();

        // The descriptor alone, in a block of its own length, so that a read past it shows.
        PUCHAR copy = PUCHAR(ExAllocatePoolWithTag(NonPagedPoolNx, c.descriptor.size(), kUnitTag));
        memcpy(copy, c.descriptor.data(), c.descriptor.size());
        // NewUnit with InitFromDescriptor, rather than Build, lets the test own the copy and free
        // it right after init, before the checks and Release.
        CUac2FeatureUnit *unit = NewUnit<CUac2FeatureUnit>(0u);
        EXPECT_EQ(unit->InitFromDescriptor(copy, Owner(), &Function()), c.status);
        ExFreePoolWithTag(copy, kUnitTag);
        EXPECT_EQ(UnitUrbs().size(), c.requests);
        EXPECT_TRUE(Nodes(unit).empty());
        unit->Release();

        // Whatever fails, the function's entity count and both pool tags end where they began.
        EXPECT_EQ(Function().GetEntityCount(), entities);
        EXPECT_EQ(LiveBlocks("UA20"), objects);
        EXPECT_EQ(LiveBlocks("AUAT"), units);
    }
}

TEST_F(Uac2FeatureUnitTest, EveryRequestIsAClassRequestOfItsControlsWidth)
{
    // Unit 5 with tone controls besides its own, and its vendor block.
    const std::vector<UCHAR> descriptor = Feature({kUnit5Master | Bits(3) | Bits(4) | Bits(5), 0}, 5, 4);
    // The cells exist before the log is cleared, so the records below are the build's requests
    // alone.
    DeclareControls(descriptor);
    Controller().ClearLog();
    CUac2FeatureUnit *unit = nullptr;
    ASSERT_EQ(Build(&unit, descriptor, 0u), STATUS_SUCCESS);
    // The class controls come first in selector order, then the vendor switch, then the software
    // volume, which is built as a volume node.
    EXPECT_EQ(Kinds(unit), (std::vector<ULONG>{EntityKindMute, EntityKindVolume, EntityKindBass, EntityKindMid,
                                                EntityKindTreble, EntityKindAgc, EntityKindLoudness, EntityKindGainPad,
                                                EntityKindVendorSwitch, EntityKindVolume}));

    // The vendor block first: its length, then the whole block.
    std::vector<host::usb::UrbRecord> records = UnitUrbs();
    ASSERT_GE(records.size(), 2u);
    // The first MEM request reads the two bytes at offset 0x10, where VendorBlock puts the length.
    // The second reads from offset 0 as many bytes as that field claims, 26 here.
    EXPECT_EQ(records[0].setup->wValue, 0x0010);
    EXPECT_EQ(records[0].setup->wLength, 2);
    EXPECT_EQ(records[1].setup->wValue, 0x0000);
    EXPECT_EQ(records[1].setup->wLength, 26);
    for (const host::usb::UrbRecord &r : records) {
        EXPECT_EQ(r.function, URB_FUNCTION_CLASS_INTERFACE);
        EXPECT_EQ(r.setup->wIndex, 5 << 8 | Model().AudioControlInterface());
        if (r.setup->bRequest == USB_AUDIO2_REQUEST_RANGE) {
            UCHAR selector = UCHAR(r.setup->wValue >> 8);
            // A RANGE reply is a 2-byte count and one subrange of three values at the control's
            // width. Selectors 3 to 5 are one byte wide, so 2 + 3 = 5; the other ranged controls
            // here are two bytes, so 2 + 6 = 8.
            EXPECT_EQ(r.setup->wLength, selector >= 3 && selector <= 5 ? 5 : 8) << std::hex << r.setup->wValue;
        }
    }

    struct Expected {
        UCHAR request;
        USHORT value, length;
    };
    // Implicit conversions give the unit's two control interfaces; the lambdas below capture these
    // pointers by reference.
    IUacBoolControl *bools = unit;
    IUacLevelControl *levels = unit;
    struct Case {
        const char *name;
        std::function<NTSTATUS()> call;
        Expected request;
    } const cases[] = {
        {"mute", [&] { BYTE v; return bools->GetCur(UAC_CONTROL_MUTE, 0, &v); }, {0x01, 0x0100, 1}},
        {"loudness set", [&] { return bools->SetCur(UAC_CONTROL_LOUDNESS, 0, BYTE(1)); }, {0x01, 0x0A00, 1}},
        {"volume", [&] { LONG v; return levels->GetCur(UAC_CONTROL_VOLUME, 0, &v); }, {0x01, 0x0200, 2}},
        {"mid set", [&] { return levels->SetCur(UAC_CONTROL_MID, 0, kDb); }, {0x01, 0x0400, 1}},
        {"gain pad", [&] { LONG v; return levels->GetCur(UAC_CONTROL_GAIN_PAD, 0, &v); }, {0x01, 0x0C00, 2}},
        {"treble range", [&] { LONG a, b, r; return levels->GetRange(UAC_CONTROL_TREBLE, &a, &b, &r); },
         {0x02, 0x0500, 5}},
        {"gain pad range", [&] { LONG a, b, r; return levels->GetRange(UAC_CONTROL_GAIN_PAD, &a, &b, &r); },
         {0x02, 0x0C00, 8}},
        {"vendor switch", [&] { BYTE v; return bools->GetCur(kVendorSwitch, 0, &v); }, {0x01, 0x9000, 1}},
        {"vendor switch set", [&] { return bools->SetCur(kVendorSwitch, 0, BYTE(1)); }, {0x01, 0x9000, 1}},
        {"software volume set", [&] { return levels->SetCur(kSoftVolume, 0, -kDb); }, {0x01, 0x8200, 2}},
        {"software volume range", [&] { LONG a, b, r; return levels->GetRange(kSoftVolume, &a, &b, &r); },
         {0x02, 0x8200, 8}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Controller().ClearLog();
        // Each call sends exactly one class request, 0x01 for CUR and 0x02 for RANGE. A CUR's
        // wLength is the control's width: one byte for mute, loudness, mid and the vendor switch,
        // two for the volumes and the gain pad.
        EXPECT_EQ(c.call(), STATUS_SUCCESS);
        records = UnitUrbs();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].function, URB_FUNCTION_CLASS_INTERFACE);
        EXPECT_EQ(records[0].setup->bRequest, c.request.request);
        EXPECT_EQ(records[0].setup->wValue, c.request.value);
        EXPECT_EQ(records[0].setup->wIndex, 5 << 8 | Model().AudioControlInterface());
        EXPECT_EQ(records[0].setup->wLength, c.request.length);
    }
    // A vendor request would have stalled as unexpected on a class 2.0 device.
    EXPECT_TRUE(Model().Unexpected().empty());
    unit->Release();
}

TEST_F(Uac2FeatureUnitTest, LevelsTravelInTheWiresScales)
{
    // Unit 2 with mute, volume and bass, all on the master alone.
    CUac2FeatureUnit *unit = BuildUnit(Feature({Bits(1) | Bits(2) | Bits(3)}));
    IUacLevelControl *levels = unit;
    // Both cells accept every value written below, including levels far outside their declared
    // range, so each write's bytes can be checked.
    Model().Cell(2, UAC_CONTROL_VOLUME, 0).onSet = ControlCell::SetPolicy::Any;
    Model().Cell(2, UAC_CONTROL_BASS, 0).onSet = ControlCell::SetPolicy::Any;

    // Levels are in 1/65536 dB. -10.5 dB is 0xFFF58000, which is -2688 in 1/256 dB and goes out as
    // 0x80, 0xF5. Bass +3 dB, 0x00030000, is 12 quarter-dB steps, sent as 0x0C.
    struct Case {
        const char *name;
        ULONG selector;
        LONG level;
        std::vector<uint8_t> wire;
        bool read, write;
    } const cases[] = {
        {"-10.5 dB", UAC_CONTROL_VOLUME, LONG(0xFFF58000), {0x80, 0xF5}, true, true},
        {"bass +3 dB", UAC_CONTROL_BASS, 0x00030000, {0x0C}, true, true},
        {"wire 0x8000 is -128 dB", UAC_CONTROL_VOLUME, LONG(0xFF800000), {0x00, 0x80}, true, false},
        {"the minimum goes out as 0x8000", UAC_CONTROL_VOLUME, LONG(0x80000000), {0x00, 0x80}, false, true},
        {"toward minus infinity", UAC_CONTROL_VOLUME, -kDb - 1, {0xFF, 0xFE}, false, true},
        {"bass -1/4 dB and a little", UAC_CONTROL_BASS, -16385, {0xFE}, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ControlCell &cell = Model().Cell(2, UCHAR(c.selector), 0);
        if (c.read) {
            // The cell's value is the wire bytes sign-extended at their width; 0x8000 is -32768 in
            // 1/256 dB and reads back as -128 dB, 0xFF800000.
            cell.Cur(c.wire.size() == 1 ? int8_t(c.wire[0]) : int16_t(c.wire[0] | c.wire[1] << 8));
            LONG level = 0;
            EXPECT_EQ(levels->GetCur(c.selector, 0, &level), STATUS_SUCCESS);
            EXPECT_EQ(level, c.level);
        }
        if (c.write) {
            Controller().ClearLog();
            // Writes round down: -1 dB less 1/65536 is -256.004 in 1/256 dB and goes out as -257,
            // bytes 0xFF, 0xFE. Bass -16385 is just below -1/4 dB and goes out as -2, 0xFE. The
            // lowest level goes out as 0x8000.
            EXPECT_EQ(levels->SetCur(c.selector, 0, c.level), STATUS_SUCCESS);
            std::vector<host::usb::UrbRecord> records = UnitUrbs();
            ASSERT_EQ(records.size(), 1u);
            EXPECT_EQ(records[0].dataOut, c.wire);
        }
    }
    unit->Release();
}

TEST_F(Uac2FeatureUnitTest, OnlyOneWholeOrderedSubrangeIsARange)
{
    // Matches the volume RANGE on channel 1, the channel GetRange reads on this unit, whose master
    // bitmap has mute only.
    const ControlMatch kVolumeRange{0xA1, USB_AUDIO2_REQUEST_RANGE, 0x0201, std::nullopt};
    struct Case {
        const char *name;
        std::function<void(usbsim::SimUacDevice &)> device;
        NTSTATUS status;
        std::vector<LONG> range;            // maximum, minimum, resolution
    } const cases[] = {
        {"-60 dB to 0 dB in 1 dB steps", [](auto &) {}, STATUS_SUCCESS, {0, LONG(0xFFC40000), 0x00010000}},
        {"resolution 0", [](auto &d) { d.Cell(2, 2, 1).res = 0; }, STATUS_SUCCESS, {0, LONG(0xFFC40000), 0}},
        {"no subrange", [](auto &d) { d.Cell(2, 2, 1).subranges = 0; }, STATUS_UNSUCCESSFUL, {}},
        {"two subranges", [](auto &d) { d.Cell(2, 2, 1).subranges = 2; }, STATUS_UNSUCCESSFUL, {}},
        {"MIN above MAX", [](auto &d) { d.Cell(2, 2, 1).Range(0, -60 * 256, 256); }, STATUS_UNSUCCESSFUL, {}},
        {"cut inside the subrange", [=](auto &d) { d.AddControlFault(kVolumeRange, ControlFault::Short(7)); },
         STATUS_DEVICE_PROTOCOL_ERROR, {}},
        {"cut inside the count", [=](auto &d) { d.AddControlFault(kVolumeRange, ControlFault::Short(1)); },
         STATUS_DEVICE_PROTOCOL_ERROR, {}},
        {"a longer reply", [=](auto &d) {
             // Ten bytes for a one-subrange block: count 1, MIN -15360, MAX 0, RES 256, then two
             // extra bytes that are ignored.
             d.AddControlFault(kVolumeRange, ControlFault::Replaced({1, 0, 0x00, 0xC4, 0x00, 0x00, 0x00, 0x01, 9, 9}));
         },
         STATUS_SUCCESS, {0, LONG(0xFFC40000), 0x00010000}},
    };
    CUac2FeatureUnit *unit = BuildUnit(Feature({Bits(1), Bits(2), Bits(2)}));
    // A copy of the cell as built, restored before each case.
    const ControlCell original = Model().Cell(2, 2, 1);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Model().ClearFaults();
        Model().Cell(2, 2, 1) = original;
        c.device(Model());
        // Sentinels, so a refused range can be seen to leave all three outputs as they were.
        LONG range[3] = {1, 2, 3};
        // The default range comes back as 0 dB, -60 dB as 0xFFC40000 and a 256 step as 0x00010000.
        // A reply cut to 7 bytes ends inside the subrange, one cut to 1 byte inside the count, and
        // both are protocol errors.
        EXPECT_EQ(unit->GetRange(UAC_CONTROL_VOLUME, &range[0], &range[1], &range[2]), c.status);
        const std::vector<LONG> untouched{1, 2, 3};
        EXPECT_EQ(std::vector<LONG>(range, range + 3), c.range.empty() ? untouched : c.range);
    }
    unit->Release();
}

TEST_F(Uac2FeatureUnitTest, ARangeDecidesWhetherTheVolumeNodeIsBuilt)
{
    // Two subranges: the build ends at the volume node, and leaves nothing behind.
    {
        uint64_t objects = LiveBlocks("UA20"), levels = LiveBlocks("VTag"), bools = LiveBlocks("MTag");
        ULONG entities = Function().GetEntityCount();
        Malformed("uac2-volume-two-subranges")(Model());
        CUac2FeatureUnit *unit = nullptr;
        // The build stops with STATUS_UNSUCCESSFUL at the volume node, and the mute node built
        // before it is kept.
        EXPECT_EQ(Build(&unit, kDacUnit2, 0u), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(Kinds(unit), std::vector<ULONG>{EntityKindMute});
        unit->Release();
        // The mute node stays in the function's list; nothing else does.
        EXPECT_EQ(Function().GetEntityCount(), entities + 1);
        EXPECT_EQ(LiveBlocks("UA20"), objects + 1);
        EXPECT_EQ(LiveBlocks("VTag"), levels);
        // The kept mute node accounts for one object and one MTag block, and no VTag block
        // remains.
        EXPECT_EQ(LiveBlocks("MTag"), bools + 1);
    }

    // Resolution 0: the node binds, and a set sends the clamped level as it is.
    Model().Cell(2, 2, 1).subranges = 1;
    Model().Cell(2, 2, 2).subranges = 1;
    Model().Cell(2, 2, 1).res = 0;
    Model().Cell(2, 2, 2).res = 0;
    CUac2FeatureUnit *unit = nullptr;
    ASSERT_EQ(Build(&unit, kDacUnit2, 0u), STATUS_SUCCESS);
    ITopoEntity *node = nullptr;
    ASSERT_EQ(unit->GetNode(1, &node), STATUS_SUCCESS);
    CUacVolumeControl *volume = NodeAs<CUacVolumeControl>(node);
    // With resolution 0 no step rounding applies. -10.5 dB goes out as -2688, +3 dB is clamped to
    // the 0 dB maximum, and -61 dB to the -60 dB minimum, -15360.
    for (auto [level, wire] : {std::pair<LONG, int32_t>{LONG(0xFFF58000), -10 * 256 - 128}, {3 * kDb, 0},
                               {-61 * kDb, -60 * 256}}) {
        SCOPED_TRACE(level);
        EXPECT_EQ(volume->SetLevel(0, level), STATUS_SUCCESS);
        EXPECT_EQ(Model().Cell(2, 2, 1).cur, wire);
    }
    unit->Release();
}

TEST_F(Uac2FeatureUnitTest, AVendorBlockCountsOnlyWithinTheBytesThatArrived)
{
    // The length request reads offset 0x10 and the block request offset 0, matching VendorBlock's
    // layout.
    const ControlMatch kLength{0xA1, USB_AUDIO2_REQUEST_MEM, 0x0010, std::nullopt};
    const ControlMatch kBlock{0xA1, USB_AUDIO2_REQUEST_MEM, 0x0000, std::nullopt};
    // A bitmap counts only when all four of its bytes lie past offset 18 and within the bytes
    // received. A length below 22 ends after the length request. 21 bytes received give no bitmap,
    // and 22 give the master's. With 26 bytes received, a block field of 200 still yields nodes,
    // while one of 17 drops them.
    struct Case {
        const char *name;
        std::optional<Bytes> block;
        std::function<void(usbsim::SimUacDevice &)> faults;
        size_t memRequests;
        bool vendorNodes;
    } const cases[] = {
        {"the DAC's block", kDacBlock, nullptr, 2, true},
        {"MEM stalls", std::nullopt, nullptr, 1, false},
        {"the length arrives short", kDacBlock, [=](auto &d) { d.AddControlFault(kLength, ControlFault::Short(1)); },
         1, false},
        {"L 0", VendorBlock(0, {Bits(2) | Bits(16)}), nullptr, 1, false},
        {"L 18", VendorBlock(18, {Bits(2) | Bits(16)}), nullptr, 1, false},
        {"L 21", Cut(kDacBlock, 21), [=](auto &d) { d.AddControlFault(kLength, ControlFault::Replaced({21, 0})); }, 1,
         false},
        {"L 22: one bitmap", VendorBlock(22, {Bits(2) | Bits(16)}), nullptr, 2, true},
        {"the second MEM stalls", kDacBlock, [=](auto &d) { d.AddControlFault(kBlock, ControlFault::Stalled()); }, 2,
         false},
        {"21 of 26 bytes arrive", kDacBlock, [=](auto &d) { d.AddControlFault(kBlock, ControlFault::Short(21)); }, 2,
         false},
        {"22 of 26 bytes arrive: the master's bitmap", kDacBlock,
         [=](auto &d) { d.AddControlFault(kBlock, ControlFault::Short(22)); }, 2, true},
        // 26 bytes asked for and delivered; the field at 16 claims 200.
        {"a length field beyond the block", VendorBlock(200, {Bits(2) | Bits(16), 0}),
         [=](auto &d) { d.AddControlFault(kLength, ControlFault::Replaced({26, 0})); }, 2, true},
        {"a length field below 18 in a block of 26",
         VendorBlock(17, {Bits(2) | Bits(16), 0}),
         [=](auto &d) { d.AddControlFault(kLength, ControlFault::Replaced({26, 0})); }, 2, false},
    };
    const std::vector<UCHAR> descriptor = Feature({kUnit5Master, 0}, 5, 4);
    DeclareControls(descriptor);

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Model().ClearFaults();
        // A case without a block gets empty memory and a stall on every MEM request.
        Model().SetMemory(5, c.block.value_or(Bytes{}));
        if (!c.block) {
            Model().AddControlFault(kAnyMem, ControlFault::Stalled());
        }
        if (c.faults) {
            c.faults(Model());
        }
        uint64_t objects = LiveBlocks("UA20");
        Controller().ClearLog();

        CUac2FeatureUnit *unit = nullptr;
        // Every case builds: a failing vendor block leaves out only the vendor nodes.
        EXPECT_EQ(Build(&unit, descriptor, 0u), STATUS_SUCCESS);
        EXPECT_EQ(MemRequests(), c.memRequests);

        std::vector<ULONG> expected{EntityKindMute, EntityKindVolume, EntityKindAgc, EntityKindLoudness,
                                    EntityKindGainPad};
        if (c.vendorNodes) {
            expected.insert(expected.end(), {EntityKindVendorSwitch, EntityKindVolume});
        }
        EXPECT_EQ(Kinds(unit), expected);
        // Both vendor selectors count as present exactly when the vendor nodes were built.
        EXPECT_EQ(bool(Uac2HasControl(unit, kSoftVolume)), c.vendorNodes);
        EXPECT_EQ(bool(Uac2HasControl(unit, kVendorSwitch)), c.vendorNodes);

        // Without vendor controls a vendor selector has no channel and sends nothing.
        if (!c.vendorNodes) {
            Controller().ClearLog();
            ULONG count;
            BYTE value;
            EXPECT_NE(static_cast<IUacBoolControl *>(unit)->GetChannelCount(kVendorSwitch, &count), STATUS_SUCCESS);
            EXPECT_NE(static_cast<IUacBoolControl *>(unit)->GetCur(kVendorSwitch, 0, &value), STATUS_SUCCESS);
            EXPECT_TRUE(UnitUrbs().empty());
        }
        unit->Release();
        // What stays is the nodes the function's entity list holds: the block went with the unit.
        EXPECT_EQ(LiveBlocks("UA20"), objects + expected.size());
    }
    EXPECT_TRUE(Model().Unexpected().empty());
}

TEST_F(Uac2FeatureUnitTest, AVendorControlIsReachedOnlyWhereTheIndexPoints)
{
    // The switch on channel 1 alone: one channel, which is the master, which lacks it.
    Model().SetMemory(5, VendorBlock(26, {0, Bits(kVendorSwitch & 0x7F)}));
    Model().AddCell(5, kVendorSwitch, 1, CellFor(kVendorSwitch, UAC2_CONTROL_PRESENT));
    CUac2FeatureUnit *unit = BuildUnit(Feature({Bits(1), 0}, 5, 4));
    EXPECT_EQ(Kinds(unit), (std::vector<ULONG>{EntityKindMute, EntityKindVendorSwitch}));
    ULONG count = 0;
    BYTE value;
    EXPECT_EQ(unit->GetChannelCount(kVendorSwitch, &count), STATUS_SUCCESS);
    EXPECT_EQ(count, 1u);
    // Index 0 points at the master, whose bitmap lacks the switch, so the read is refused without
    // a request, even though the device has the control on channel 1.
    EXPECT_EQ(static_cast<IUacBoolControl *>(unit)->GetCur(kVendorSwitch, 0, &value), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(UnitUrbs().empty());
    unit->Release();
}

TEST_F(Uac2FeatureUnitTest, AControlChangeNamesAndRefreshesItsNode)
{
    struct Case {
        const char *name;
        std::vector<UCHAR> descriptor;
        ULONG selector;
        NTSTATUS status;
        ULONG node;                 // the index in the unit's node list
    } const cases[] = {
        {"mute", Feature({kUnit5Master, 0}, 5, 4), UAC_CONTROL_MUTE, STATUS_SUCCESS, 0},
        {"volume", Feature({kUnit5Master, 0}, 5, 4), UAC_CONTROL_VOLUME, STATUS_SUCCESS, 1},
        {"software volume, with a class volume", Feature({kUnit5Master, 0}, 5, 4), kSoftVolume, STATUS_SUCCESS, 1},
        {"software volume alone", Feature({Bits(1), 0}, 5, 4), kSoftVolume, STATUS_SUCCESS, 2},
        {"automatic gain", Feature({kUnit5Master, 0}, 5, 4), UAC_CONTROL_AGC, STATUS_SUCCESS, 2},
        {"gain pad", Feature({kUnit5Master, 0}, 5, 4), UAC_CONTROL_GAIN_PAD, STATUS_UNSUCCESSFUL, 0},
        {"vendor switch", Feature({kUnit5Master, 0}, 5, 4), kVendorSwitch, STATUS_UNSUCCESSFUL, 0},
        {"bass, absent", Feature({kUnit5Master, 0}, 5, 4), UAC_CONTROL_BASS, STATUS_UNSUCCESSFUL, 0},
        {"selector 0", Feature({0xFFFFFFFF, 0xFFFFFFFF}, 5, 4), 0x00, STATUS_UNSUCCESSFUL, 0},
        {"selector 0x80", Feature({0xFFFFFFFF, 0xFFFFFFFF}, 5, 4), 0x80, STATUS_UNSUCCESSFUL, 0},
        {"selector 17", Feature({0xFFFFFFFF, 0xFFFFFFFF}, 5, 4), 17, STATUS_UNSUCCESSFUL, 0},
        {"selector 0xFF", Feature({0xFFFFFFFF, 0xFFFFFFFF}, 5, 4), 0xFF, STATUS_UNSUCCESSFUL, 0},
        {"selector 0x182", Feature({0xFFFFFFFF, 0xFFFFFFFF}, 5, 4), 0x182, STATUS_UNSUCCESSFUL, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CUac2FeatureUnit *unit = BuildUnit(c.descriptor);
        ITopoEntity *named = nullptr;
        if (NT_SUCCESS(c.status)) {
            ASSERT_EQ(unit->GetNode(c.node, &named), STATUS_SUCCESS);
        }
        ULONG nodeId = 77;
        Controller().ClearLog();
        // A change with a node to name writes that node's id and makes it read the device;
        // otherwise the id stays 77 and nothing is sent. A software volume change names the class
        // volume node at index 1 when one exists, and its own node otherwise. Gain pad and vendor
        // switch changes are refused although both have nodes, as are selectors 0, 0x80, 17, 0xFF
        // and 0x182 with every bitmap bit set.
        EXPECT_EQ(unit->OnControlChange(c.selector, 1, &nodeId), c.status);
        if (named) {
            EXPECT_EQ(nodeId, named->GetId());
            // Refreshed: the node read the device again.
            EXPECT_FALSE(UnitUrbs().empty());
        } else {
            EXPECT_EQ(nodeId, 77u);
            EXPECT_TRUE(UnitUrbs().empty());
        }
        unit->Release();
    }
}

TEST_F(Uac2FeatureUnitTest, ARefreshedNodeTakesTheDevicesNewValue)
{
    CUac2FeatureUnit *unit = BuildUnit5();
    ITopoEntity *mute = nullptr, *volume = nullptr;
    ASSERT_EQ(unit->GetNode(0, &mute), STATUS_SUCCESS);
    ASSERT_EQ(unit->GetNode(1, &volume), STATUS_SUCCESS);

    Model().Cell(5, UAC_CONTROL_MUTE, 0).Cur(1);
    Model().Cell(5, UAC_CONTROL_VOLUME, 0).Cur(-20 * 256);
    ULONG id;
    // Changes on channel 0 make the nodes read the device again, so they take mute 1 and -20 × 256
    // on the wire as -20 dB.
    EXPECT_EQ(unit->OnControlChange(UAC_CONTROL_MUTE, 0, &id), STATUS_SUCCESS);
    EXPECT_EQ(unit->OnControlChange(UAC_CONTROL_VOLUME, 0, &id), STATUS_SUCCESS);
    BYTE on = 0;
    LONG level = 0;
    EXPECT_EQ(NodeAs<CUacMuteControl>(mute)->GetValue(0, &on), STATUS_SUCCESS);
    EXPECT_EQ(NodeAs<CUacVolumeControl>(volume)->GetLevel(0, &level), STATUS_SUCCESS);
    EXPECT_EQ(on, 1);
    EXPECT_EQ(level, -20 * kDb);
    unit->Release();
}

TEST_F(Uac2FeatureUnitTest, AllocationFailuresLeaveOutWhatTheyHit)
{
    const std::vector<UCHAR> descriptor = Feature({kUnit5Master, 0}, 5, 4);
    DeclareControls(descriptor);
    // UA20 allocations come in build order: the vendor block, then the mute, volume, automatic
    // gain, loudness, gain pad, vendor switch and software volume nodes. Failing the second, the
    // mute node, fails the whole build, while failing any other leaves out only what it hit.
    struct Case {
        const char *name;
        ULONG tag;
        uint64_t failing;           // the nth allocation of the tag
        NTSTATUS status;
        std::vector<ULONG> kinds;
    } const cases[] = {
        {"the vendor block", host::pool::Tag("UA20"), 1, STATUS_SUCCESS,
         {EntityKindMute, EntityKindVolume, EntityKindAgc, EntityKindLoudness, EntityKindGainPad}},
        {"the mute node", host::pool::Tag("UA20"), 2, STATUS_INSUFFICIENT_RESOURCES, {}},
        {"the volume node", host::pool::Tag("UA20"), 3, STATUS_SUCCESS,
         {EntityKindMute, EntityKindAgc, EntityKindLoudness, EntityKindGainPad, EntityKindVendorSwitch,
          EntityKindVolume}},
        {"the gain pad node", host::pool::Tag("UA20"), 6, STATUS_SUCCESS,
         {EntityKindMute, EntityKindVolume, EntityKindAgc, EntityKindLoudness, EntityKindVendorSwitch,
          EntityKindVolume}},
        {"the vendor switch node", host::pool::Tag("UA20"), 7, STATUS_SUCCESS,
         {EntityKindMute, EntityKindVolume, EntityKindAgc, EntityKindLoudness, EntityKindGainPad, EntityKindVolume}},
        {"the software volume node", host::pool::Tag("UA20"), 8, STATUS_SUCCESS,
         {EntityKindMute, EntityKindVolume, EntityKindAgc, EntityKindLoudness, EntityKindGainPad,
          EntityKindVendorSwitch}},
        // The switch's binding fails, the software volume after it binds: the build stands.
        {"the vendor switch's values", host::pool::Tag("MTag"), 4, STATUS_SUCCESS,
         {EntityKindMute, EntityKindVolume, EntityKindAgc, EntityKindLoudness, EntityKindGainPad, EntityKindVolume}},
        // The switch joined the function's list but not the unit's: it leaves both, and the
        // software volume takes its id.
        {"the vendor switch's place in the unit", host::pool::Tag("Lis\0"), 12, STATUS_SUCCESS,
         {EntityKindMute, EntityKindVolume, EntityKindAgc, EntityKindLoudness, EntityKindGainPad, EntityKindVolume}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        uint64_t objects = LiveBlocks("UA20");
        ULONG entities = Function().GetEntityCount();
        CUac2FeatureUnit *unit = NewUnit<CUac2FeatureUnit>(0u);
        // From here the nth allocation of that tag fails; clearing the failures right after init
        // keeps Release and the next case unaffected.
        host::pool::FailNthOfTag(c.tag, c.failing);
        // The vector's bytes go in directly; the cells were declared once, before the loop.
        EXPECT_EQ(unit->InitFromDescriptor(PVOID(descriptor.data()), Owner(), &Function()), c.status);
        host::pool::ClearFailures();
        EXPECT_EQ(Kinds(unit), c.kinds);
        // The function holds the unit's nodes and no other, each under an id of its own.
        EXPECT_EQ(Function().GetEntityCount(), entities + c.kinds.size());
        std::vector<ULONG> ids = EntityIds(&Function());
        EXPECT_EQ(std::set<ULONG>(ids.begin(), ids.end()).size(), ids.size());
        unit->Release();
        // After Release, each node the function holds keeps one UA20 block, and nothing else
        // stays.
        EXPECT_EQ(LiveBlocks("UA20"), objects + c.kinds.size());
    }
}

} // namespace
} // namespace unit_test
