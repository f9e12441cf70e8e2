//
// The class 1.0 feature unit on the simulated headset: the nodes it builds from its descriptor,
// the USB channel each node channel reaches, the wire's scales, the vendor block and failures.
//
#include "UnitFixture.h"

#include "usb/units/Uac1FeatureUnit.h"
#include "usb/units/UacNodes.h"

#include <usbaudio.h>

namespace unit_test {
namespace {

using usbsim::ControlCell;
using usbsim::ControlFault;
using usbsim::ControlMatch;

const USHORT kClass = URB_FUNCTION_CLASS_INTERFACE, kVendor = URB_FUNCTION_VENDOR_INTERFACE;

// Feature unit 2 (the one the headset answers for) fed by terminal 1.
std::vector<UCHAR> Feature(UCHAR controlSize, std::vector<UCHAR> controls)
{
    // The body holds the unit id 2, the source id 1 and bControlSize, then one entry of that size
    // per channel with the master first. DeclareControls reads the size at d[5], so Descriptor
    // puts three header bytes in front of this body.
    std::vector<UCHAR> body{2, 1, controlSize};
    body.insert(body.end(), controls.begin(), controls.end());
    // This final byte is the iFeature string index. It is counted in bLength, which is why
    // DeclareControls subtracts 7 (three header bytes, three body bytes and this one) to find the
    // bytes taken by the entries.
    body.push_back(0);
    return Descriptor(USB_AUDIO_AC_FEATURE_UNIT, body);
}

// A real device's feature unit, renumbered as unit 2 fed by terminal 1.
std::vector<UCHAR> RealFeature(const std::string &device, UCHAR id)
{
    return RealUnit(device, USB_AUDIO_AC_FEATURE_UNIT, id, 2, 1);
}

// A device cell for a control: volume -60..0 dB at -10 dB, tone -12..+12 dB, on/off otherwise.
ControlCell CellFor(UCHAR selector)
{
    ControlCell cell;
    if (selector == UAC_CONTROL_VOLUME) {
        cell.width = 2;
        cell.isSigned = true;
        // Volume counts in 1/256 dB, so this is -15360..0 in steps of 256 with a current value of
        // -2560. This range is what GetRange later converts to 0, -60 * kDb and kDb.
        cell.Range(-60 * 256, 0, 256).Cur(-10 * 256);
    } else if (selector >= UAC_CONTROL_BASS && selector <= UAC_CONTROL_TREBLE) {
        // This branch covers bass, mid and treble. They count in 1/4 dB, so -48..48 in steps of 4
        // is -12..+12 dB. No width is set, so these cells keep the cell's default width.
        cell.isSigned = true;
        cell.Range(-48, 48, 4).Cur(0);
    } else {
        // Mute, automatic gain, loudness and the vendor selectors 0x8B and 0x8C all land here as a
        // 0/1 cell.
        cell.Range(0, 1, 1).Cur(0);
    }
    return cell;
}

// The byte 0 x 16, L, control size, then one word per channel.
usbsim::Bytes VendorBlock(USHORT length, UCHAR controlSize, std::vector<USHORT> bitmaps)
{
    // The sixteen zero bytes put L at offsets 16 and 17, which is where the unit's first GET_MEM
    // (wValue 0x0010, two bytes) reads it. The control size sits at offset 18 and the words start
    // at 19. VendorBlock(23, 2, {0x0C00, 0x0000}) is therefore exactly 16 + 2 + 1 + 4 = 23 bytes.
    usbsim::Bytes block(16, 0);
    block.push_back(UCHAR(length));
    block.push_back(UCHAR(length >> 8));
    block.push_back(controlSize);
    // Each word is written low byte first, so 0x0C00 becomes 00 0C.
    for (USHORT bits : bitmaps) {
        block.push_back(UCHAR(bits));
        block.push_back(UCHAR(bits >> 8));
    }
    return block;
}

// The fixture adds helpers that make the strict device model match a descriptor, build a unit with
// a clean request log, and read one control through whichever interface suits its selector.
class Uac1FeatureUnitTest : public UnitTest {
protected:
    // Gives the device the controls the descriptor declares (class controls 1 to 10), on the
    // channels the descriptor names them, so that a request on any other channel is unexpected.
    void DeclareControls(const std::vector<UCHAR> &d)
    {
        // The descriptor's layout is bLength, type, subtype, unit id, source id and then
        // bControlSize, so the size sits at index 5 and the entries start at index 6.
        ULONG size = d[5];
        // The division drops a partial trailing entry. For Feature(3, seven bytes), bLength is 14
        // and (14 - 7) / 3 gives 2, so the seventh byte is ignored, matching the unit's own parse.
        // A size of 0 yields no entries instead of dividing by zero.
        ULONG entries = size ? (d[0] - 7) / size : 0;
        for (ULONG channel = 0; channel < entries; channel++) {
            // Only the low two bytes of each entry are read. With one-byte entries the high byte
            // counts as zero, and with three-byte entries the third byte (0xFF in the tests) is
            // ignored.
            ULONG bits = d[6 + channel * size] | (size > 1 ? d[7 + channel * size] << 8 : 0);
            // Only class selectors 1 to 10 (bits 0 to 9) are declared here. Tests that expect the
            // vendor switches 0x8B and 0x8C add those cells themselves.
            for (UCHAR selector = 1; selector <= 10; selector++) {
                if (bits & (1u << (selector - 1))) {
                    // The entry index is used directly as the USB channel number, with entry 0 as
                    // the master.
                    Model().AddCell(2, selector, UCHAR(channel), CellFor(selector));
                }
            }
        }
    }

    CUac1FeatureUnit *BuildUnit(const std::vector<UCHAR> &descriptor)
    {
        // The cells must exist before Build, because the build itself may query the device.
        DeclareControls(descriptor);
        CUac1FeatureUnit *unit = nullptr;
        EXPECT_EQ(Build(&unit, descriptor, 0u), STATUS_SUCCESS);
        // Clearing the log drops the build's own requests, such as the GET_MEM reads, so that
        // callers see only the requests of the calls they make afterwards.
        Controller().ClearLog();
        return unit;
    }

    // The wValue of the one request a call made.
    USHORT OnlyRequestValue()
    {
        std::vector<host::usb::UrbRecord> records = UnitUrbs();
        EXPECT_EQ(records.size(), 1u);
        // When nothing was sent, 0xFFFF is returned so that the comparison fails instead of
        // reading from an empty vector.
        return records.empty() ? 0xFFFF : records.back().setup->wValue;
    }

    NTSTATUS ReadOnce(CUac1FeatureUnit *unit, ULONG selector, ULONG index)
    {
        // The unit implements both control interfaces. On/off selectors (mute, automatic gain,
        // loudness and anything from the vendor range up) take a BYTE value, and every other
        // selector takes a LONG level.
        if (selector == UAC_CONTROL_MUTE || selector == UAC_CONTROL_AGC || selector == UAC_CONTROL_LOUDNESS ||
            selector >= UAC_CONTROL_VENDOR) {
            BYTE value;
            return static_cast<IUacBoolControl *>(unit)->GetCur(selector, index, &value);
        }
        LONG level;
        return static_cast<IUacLevelControl *>(unit)->GetCur(selector, index, &level);
    }
};

TEST_F(Uac1FeatureUnitTest, BuildsItsChainAndMapsEveryChannelIndex)
{
    struct Map {
        ULONG selector;
        // Each position in this vector is a channel index, and its value is the USB channel that
        // index must reach. In the 7.1 case, for example, indices 4..7 reach channels 7, 8, 5 and
        // 6.
        std::vector<UCHAR> channels;        // the USB channel of each index
    };
    struct Case {
        const char *name;
        std::vector<UCHAR> descriptor;
        std::vector<ULONG> kinds;
        std::vector<Map> maps;
    } const cases[] = {
        {"mute on the master, volume on two channels", Feature(1, {0x01, 0x02, 0x02}),
         {EntityKindMute, EntityKindVolume},
         {{UAC_CONTROL_MUTE, {0}}, {UAC_CONTROL_VOLUME, {1, 2}}}},
        {"volume only on channel 1 of two", Feature(1, {0x01, 0x02, 0x00}),
         {EntityKindMute, EntityKindVolume},
         {{UAC_CONTROL_VOLUME, {1}}}},
        {"7.1: channels 5 to 8 exchanged", Feature(1, {0x01, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02}),
         {EntityKindMute, EntityKindVolume},
         {{UAC_CONTROL_VOLUME, {1, 2, 3, 4, 7, 8, 5, 6}}}},
        {"two-byte entries with mute, bass, treble, automatic gain and bass boost",
         RealFeature("03-maudio-micro", 1),
         {EntityKindMute, EntityKindVolume, EntityKindBass, EntityKindTreble, EntityKindAgc},
         {{UAC_CONTROL_MUTE, {0}}, {UAC_CONTROL_VOLUME, {1, 2}}, {UAC_CONTROL_BASS, {0}},
          {UAC_CONTROL_TREBLE, {0}}, {UAC_CONTROL_AGC, {0}}}},
        {"every class control on the master", Feature(2, {0xFF, 0x03}),
         {EntityKindMute, EntityKindVolume, EntityKindBass, EntityKindMid, EntityKindTreble, EntityKindAgc,
          EntityKindLoudness},
         {{UAC_CONTROL_MID, {0}}, {UAC_CONTROL_LOUDNESS, {0}}}},
        {"master only", Feature(1, {0x03}),
         {EntityKindMute, EntityKindVolume},
         {{UAC_CONTROL_MUTE, {0}}, {UAC_CONTROL_VOLUME, {0}}}},
        // Whole three-byte entries only: the byte after them would have put volume on channel 2.
        {"three-byte entries and a partial one", Feature(3, {0x01, 0x00, 0xFF, 0x02, 0x00, 0xFF, 0x02}),
         {EntityKindMute, EntityKindVolume},
         {{UAC_CONTROL_MUTE, {0}}, {UAC_CONTROL_VOLUME, {1}}}},
    };

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The unit's nodes are appended to the function's entity list, so their ids start at the
        // current count. That count grows from case to case because released units leave their
        // nodes listed.
        ULONG firstId = Function().GetEntityCount();
        CUac1FeatureUnit *unit = BuildUnit(c.descriptor);

        // The unit itself: id, kind (the descriptor subtype) and its single source.
        EXPECT_EQ(View(unit), (NodeView{2, UacUnitKindFeature, {1}}));
        std::vector<NodeView> nodes = Nodes(unit);
        ASSERT_EQ(nodes.size(), c.kinds.size());
        for (size_t i = 0; i < nodes.size(); i++) {
            EXPECT_EQ(nodes[i].id, firstId + i);
            EXPECT_EQ(nodes[i].kind, c.kinds[i]) << "node " << i;
            // The first node's source waits for the parser's SetInputSources.
            EXPECT_EQ(nodes[i].sources, std::vector<ULONG>{i ? nodes[i - 1].id : 0}) << "node " << i;
        }

        for (const Map &m : c.maps) {
            SCOPED_TRACE(testing::Message() << "selector " << m.selector);
            ULONG count = 0;
            // The channel count is the number of channels whose entry sets the selector's bit. In
            // "volume only on channel 1 of two" that is one channel, even though the descriptor
            // has two.
            EXPECT_EQ(static_cast<IUacLevelControl *>(unit)->GetChannelCount(m.selector, &count), STATUS_SUCCESS);
            EXPECT_EQ(count, m.channels.size());
            for (ULONG index = 0; index < m.channels.size(); index++) {
                Controller().ClearLog();
                EXPECT_EQ(ReadOnce(unit, m.selector, index), STATUS_SUCCESS) << "index " << index;
                // The expected wValue is the selector in the high byte and the mapped channel in
                // the low byte. For example, volume at index 1 in the first case gives 0x0202.
                EXPECT_EQ(OnlyRequestValue(), m.selector << 8 | m.channels[index]) << "index " << index;
            }
            Controller().ClearLog();
            // One index past the last mapped channel is refused, and the check that follows shows
            // this happens before any request is sent.
            EXPECT_EQ(ReadOnce(unit, m.selector, ULONG(m.channels.size())), STATUS_INVALID_PARAMETER);
            EXPECT_TRUE(UnitUrbs().empty());
        }
        // A control the unit lacks has no channel.
        ULONG count = 7;
        // Selector 0x0B lies past the class selectors 1 to 10. It is refused and the count is
        // zeroed, not left at 7.
        EXPECT_EQ(static_cast<IUacLevelControl *>(unit)->GetChannelCount(0x0B, &count), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(count, 0u);

        // The strict model lists any request that reached a selector and channel without a cell,
        // so an empty list shows that each request used a declared channel.
        EXPECT_TRUE(Model().Unexpected().empty());
        unit->Release();
        Model().ClearLog();
    }
}

TEST_F(Uac1FeatureUnitTest, RefusesWhatCannotFormAUnitAndKeepsNothing)
{
    struct Case {
        const char *name;
        std::vector<UCHAR> descriptor;
        NTSTATUS status;
        // This counts only GET_MEM requests, and only once the descriptor is taken. A bLength of 6
        // is refused before any request, while the other cases get as far as the first GET_MEM,
        // the read of the block's length.
        size_t requests;        // GET_MEM only, and only once the descriptor is taken
    } const cases[] = {
        {"bLength 6", Descriptor(USB_AUDIO_AC_FEATURE_UNIT, {2, 1, 1}), STATUS_INVALID_PARAMETER, 0},
        {"bControlSize 0: no class control, so no mute", Feature(0, {0x01, 0x02}), STATUS_INSUFFICIENT_RESOURCES, 1},
        {"volume without mute", RealFeature("03-maudio-micro", 2), STATUS_INSUFFICIENT_RESOURCES, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // These are the live pool blocks under each tag before the attempt, so that a failed build
        // can be shown to keep no allocation.
        uint64_t objects = LiveBlocks("UA10"), units = LiveBlocks("AUAT");
        ULONG entities = Function().GetEntityCount();
        Controller().ClearLog();

        CUac1FeatureUnit *unit = nullptr;
        EXPECT_EQ(Build(&unit, c.descriptor, 0u), c.status);
        EXPECT_EQ(UnitUrbs().size(), c.requests);
        // Build hands back a unit object here even though it failed, and releasing it must free
        // everything the failed build allocated.
        unit->Release();

        // A refused unit leaves behind no entity, node block or unit block.
        EXPECT_EQ(Function().GetEntityCount(), entities);
        EXPECT_EQ(LiveBlocks("UA10"), objects);
        EXPECT_EQ(LiveBlocks("AUAT"), units);
    }
}

TEST_F(Uac1FeatureUnitTest, AnUnallocatableOptionalNodeIsSkippedButMuteIsRequired)
{
    // The master entry has mute and volume, and channels 1 and 2 have volume.
    const std::vector<UCHAR> descriptor = Feature(1, {0x03, 0x02, 0x02});
    // Both cases share one descriptor, so its cells are declared once.
    DeclareControls(descriptor);
    struct Case {
        const char *name;
        // This is the ordinal of the "UA10" allocation that fails. The unit allocates its mute
        // node first and its volume node second.
        uint64_t failingObject;     // 1: mute, 2: volume
        NTSTATUS status;
        std::vector<ULONG> kinds;
    } const cases[] = {
        {"volume", 2, STATUS_SUCCESS, {EntityKindMute}},
        {"mute", 1, STATUS_INSUFFICIENT_RESOURCES, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        uint64_t objects = LiveBlocks("UA10");
        CUac1FeatureUnit *unit = NewUnit<CUac1FeatureUnit>(0u);
        // The failure is armed after NewUnit and before InitFromDescriptor, so the counting covers
        // only the allocations made while the descriptor is parsed.
        host::pool::FailNthOfTag(host::pool::Tag("UA10"), c.failingObject);
        EXPECT_EQ(unit->InitFromDescriptor(PVOID(descriptor.data()), Owner(), &Function()), c.status);
        // Clearing the failure keeps it from affecting the release and the next case.
        host::pool::ClearFailures();

        std::vector<ULONG> kinds;
        for (const NodeView &node : Nodes(unit)) {
            kinds.push_back(node.kind);
        }
        EXPECT_EQ(kinds, c.kinds);
        unit->Release();
        // What stays is the nodes the function's entity list holds.
        EXPECT_EQ(LiveBlocks("UA10"), objects + kinds.size());
    }
}

TEST_F(Uac1FeatureUnitTest, LevelsTravelInTheWiresScales)
{
    // A single two-byte entry with 0x001F gives the master mute, volume, bass, mid and treble, and
    // no channel entries.
    CUac1FeatureUnit *unit = BuildUnit(Feature(2, {0x1F, 0x00}));
    IUacLevelControl *levels = unit;
    for (UCHAR selector = UAC_CONTROL_VOLUME; selector <= UAC_CONTROL_TREBLE; selector++) {
        Model().Cell(2, selector, 0).onSet = ControlCell::SetPolicy::Any;
    }

    struct Read {
        ULONG selector;
        int32_t wire;
        LONG level;
    } const reads[] = {
        {UAC_CONTROL_BASS, -12, -196608},           // 0xF4: -3 dB
        {UAC_CONTROL_VOLUME, -256, -kDb},           // 0xFF00: -1 dB
        {UAC_CONTROL_TREBLE, 127, 127 * 16384},     // 1/4 dB steps
        {UAC_CONTROL_MID, 4, kDb},
    };
    for (const Read &r : reads) {
        SCOPED_TRACE(testing::Message() << "read of selector " << r.selector << ", wire " << r.wire);
        Model().Cell(2, UCHAR(r.selector), 0).Cur(r.wire);
        LONG level = 0;
        EXPECT_EQ(levels->GetCur(r.selector, 0, &level), STATUS_SUCCESS);
        EXPECT_EQ(level, r.level);
    }

    struct Write {
        ULONG selector;
        LONG level;
        std::vector<uint8_t> bytes;
    } const writes[] = {
        {UAC_CONTROL_VOLUME, LONG(0x80000000), {0x00, 0x80}},
        {UAC_CONTROL_VOLUME, -kDb, {0x00, 0xFF}},
        {UAC_CONTROL_VOLUME, -kDb - 1, {0xFF, 0xFE}},       // toward minus infinity
        {UAC_CONTROL_BASS, -196608, {0xF4}},
        {UAC_CONTROL_TREBLE, 12 * 16384 + 16383, {0x0C}},    // value >> 14, one byte
        {UAC_CONTROL_MID, -1, {0xFF}},
    };
    for (const Write &w : writes) {
        SCOPED_TRACE(testing::Message() << "write of selector " << w.selector << ", level " << w.level);
        Controller().ClearLog();
        EXPECT_EQ(levels->SetCur(w.selector, 0, w.level), STATUS_SUCCESS);
        std::vector<host::usb::UrbRecord> records = UnitUrbs();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].dataOut, w.bytes);
        // Channel 0, the master, is the only entry here, so the low byte of wValue is zero.
        EXPECT_EQ(records[0].setup->wValue, w.selector << 8);
    }

    // On/off bytes pass as they are.
    BYTE on = 0;
    Model().Cell(2, UAC_CONTROL_MUTE, 0).Cur(1);
    EXPECT_EQ(static_cast<IUacBoolControl *>(unit)->GetCur(UAC_CONTROL_MUTE, 0, &on), STATUS_SUCCESS);
    EXPECT_EQ(on, 1);
    unit->Release();
}

TEST_F(Uac1FeatureUnitTest, RequestsCarryTheirSelectorWidthAndKind)
{
    // The device is given a block whose master word 0x0C00 sets bits 10 and 11. The test expects
    // these to yield the vendor switches 0x8B and 0x8C. DeclareControls covers only class
    // selectors, so those two cells are added by hand.
    Model().SetMemory(2, VendorBlock(23, 2, {0x0C00, 0x0000}));
    Model().AddCell(2, 0x8B, 0, CellFor(0x8B));
    Model().AddCell(2, 0x8C, 0, CellFor(0x8C)).Cur(1);
    const std::vector<UCHAR> descriptor = Feature(1, {0x01, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02});
    DeclareControls(descriptor);
    Controller().ClearLog();

    CUac1FeatureUnit *unit = nullptr;
    ASSERT_EQ(Build(&unit, descriptor, 0u), STATUS_SUCCESS);

    // The vendor block is read with class requests: its length, then the whole block.
    std::vector<host::usb::UrbRecord> records = UnitUrbs();
    // The build reads the block with two class GET_MEM requests to the interface (0xA1). In
    // wIndex, the high byte is unit 2 and the low byte is 2.
    ASSERT_GE(records.size(), 2u);
    for (size_t i = 0; i < 2; i++) {
        EXPECT_EQ(records[i].function, kClass);
        EXPECT_EQ(records[i].setup->bmRequestType, 0xA1);
        EXPECT_EQ(records[i].setup->bRequest, USB_AUDIO_REQUEST_GET_MEM);
        EXPECT_EQ(records[i].setup->wIndex, 2 << 8 | 2);
    }
    // The first read takes the two L bytes at offset 16. The second reads L = 23 bytes from offset
    // 0.
    EXPECT_EQ(records[0].setup->wValue, 0x0010);
    EXPECT_EQ(records[0].setup->wLength, 2);
    EXPECT_EQ(records[1].setup->wValue, 0x0000);
    EXPECT_EQ(records[1].setup->wLength, 23);

    struct Expected {
        USHORT function;
        UCHAR request;
        USHORT value, length;
    };
    struct Case {
        const char *name;
        std::function<NTSTATUS()> call;
        std::vector<Expected> requests;
    } const cases[] = {
        {"mute", [&] { BYTE v; return static_cast<IUacBoolControl *>(unit)->GetCur(UAC_CONTROL_MUTE, 0, &v); },
         {{kClass, 0x81, 0x0100, 1}}},
        {"volume of the fifth channel",
         [&] { return static_cast<IUacLevelControl *>(unit)->SetCur(UAC_CONTROL_VOLUME, 4, -kDb); },
         {{kClass, 0x01, 0x0207, 2}}},
        {"range on channel 1, without the exchange",
         [&] { LONG mx, mn, rs; return unit->GetRange(UAC_CONTROL_VOLUME, &mx, &mn, &rs); },
         {{kClass, 0x83, 0x0201, 2}, {kClass, 0x82, 0x0201, 2}, {kClass, 0x84, 0x0201, 2}}},
        {"effect switch 0x8B", [&] { BYTE v; return static_cast<IUacBoolControl *>(unit)->GetCur(0x8B, 0, &v); },
         {{kVendor, 0x81, 0x8B00, 1}}},
        {"effect switch 0x8C", [&] { return static_cast<IUacBoolControl *>(unit)->SetCur(0x8C, 0, BYTE(0)); },
         {{kVendor, 0x01, 0x8C00, 1}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Controller().ClearLog();
        EXPECT_EQ(c.call(), STATUS_SUCCESS);
        records = UnitUrbs();
        ASSERT_EQ(records.size(), c.requests.size());
        for (size_t i = 0; i < records.size(); i++) {
            EXPECT_EQ(records[i].function, c.requests[i].function);
            EXPECT_EQ(records[i].setup->bRequest, c.requests[i].request);
            EXPECT_EQ(records[i].setup->wValue, c.requests[i].value);
            EXPECT_EQ(records[i].setup->wIndex, 2 << 8 | 2);
            EXPECT_EQ(records[i].setup->wLength, c.requests[i].length);
        }
    }
    LONG maximum, minimum, resolution;
    EXPECT_EQ(unit->GetRange(UAC_CONTROL_VOLUME, &maximum, &minimum, &resolution), STATUS_SUCCESS);
    // The cell's range of -15360..0 in steps of 256 comes back in level units: a maximum of 0, a
    // minimum of -60 × kDb and a resolution of kDb.
    EXPECT_EQ(std::vector<LONG>({maximum, minimum, resolution}), std::vector<LONG>({0, -60 * kDb, kDb}));
    EXPECT_TRUE(Model().Unexpected().empty());
    unit->Release();
}


TEST_F(Uac1FeatureUnitTest, AVendorBlockCountsOnlyWithinTheBytesThatArrived)
{
    // This matches the second GET_MEM (the whole-block read from offset 0), not the length read at
    // 0x0010.
    const ControlMatch kSecondMem{0xA1, USB_AUDIO_REQUEST_GET_MEM, 0x0000, std::nullopt};
    const usbsim::Bytes kSwitches = VendorBlock(23, 2, {0x0C00, 0x0000});
    struct Case {
        const char *name;
        std::optional<usbsim::Bytes> block;
        bool secondFails;
        size_t memRequests;
        bool switches;
    } const cases[] = {
        {"control size 2, bits 10 and 11 on the master", kSwitches, false, 2, true},
        {"control size 1", VendorBlock(23, 1, {0x0C00, 0x0000}), false, 2, false},
        {"no block: GET_MEM stalls", std::nullopt, false, 1, false},
        {"the second GET_MEM stalls", kSwitches, true, 2, false},
        {"the length arrives short", Cut(kSwitches, 17), false, 1, false},
        {"a length below 19", VendorBlock(18, 2, {}), false, 1, false},
        {"a zero length", VendorBlock(0, 2, {0x0C00}), false, 1, false},
        {"fewer than 19 bytes arrive", Cut(kSwitches, 18), false, 2, false},
        // 20 of the 23 bytes arrive: the master's word is cut in half.
        {"a short block", Cut(kSwitches, 20), false, 2, false},
        // L says 64 but 23 bytes arrive: only the two words inside them count.
        {"an L field beyond the block", VendorBlock(64, 2, {0x0000, 0x0000}), false, 2, false},
    };
    const std::vector<UCHAR> descriptor = Feature(1, {0x01, 0x02, 0x02});
    Model().AddCell(2, 0x8B, 0, CellFor(0x8B));
    Model().AddCell(2, 0x8C, 0, CellFor(0x8C));

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Faults are cleared at the top of each case so a stall from one case does not reach the
        // next.
        Model().ClearFaults();
        Model().SetMemory(2, c.block.value_or(usbsim::Bytes{}));
        if (!c.block) {
            // With no block, every GET_MEM stalls, whatever its wValue.
            Model().AddControlFault(ControlMatch{0xA1, USB_AUDIO_REQUEST_GET_MEM, std::nullopt, std::nullopt},
                                    ControlFault::Stalled());
        }
        if (c.secondFails) {
            Model().AddControlFault(kSecondMem, ControlFault::Stalled());
        }
        uint64_t objects = LiveBlocks("UA10");
        Controller().ClearLog();

        CUac1FeatureUnit *unit = nullptr;
        EXPECT_EQ(Build(&unit, descriptor, 0u), STATUS_SUCCESS);
        size_t memRequests = 0;
        for (const host::usb::UrbRecord &r : UnitUrbs()) {
            // Only GET_MEM requests are counted, because the build may send other requests as
            // well.
            memRequests += r.setup->bRequest == USB_AUDIO_REQUEST_GET_MEM;
        }
        EXPECT_EQ(memRequests, c.memRequests);

        std::vector<ULONG> kinds;
        for (const NodeView &node : Nodes(unit)) {
            kinds.push_back(node.kind);
        }
        std::vector<ULONG> expected{EntityKindMute, EntityKindVolume};
        // When present, the two switch nodes follow mute and volume in the chain.
        if (c.switches) {
            expected.insert(expected.end(), {EntityKindDspSwitch, EntityKindDspSwitch});
        }
        EXPECT_EQ(kinds, expected);
        EXPECT_EQ(bool(Uac1HasControl(unit, 0x8B)), c.switches);
        EXPECT_EQ(bool(Uac1HasControl(unit, 0x8C)), c.switches);

        // Without vendor control a vendor selector has no channel and sends nothing.
        if (!c.switches) {
            Controller().ClearLog();
            ULONG count;
            BYTE value;
            // With no vendor control, a vendor selector is refused both for its channel count and
            // for its value, and no request is sent.
            EXPECT_NE(static_cast<IUacBoolControl *>(unit)->GetChannelCount(0x8B, &count), STATUS_SUCCESS);
            EXPECT_NE(static_cast<IUacBoolControl *>(unit)->GetCur(0x8B, 0, &value), STATUS_SUCCESS);
            EXPECT_TRUE(UnitUrbs().empty());
        }
        unit->Release();
        // What stays is the nodes the function's entity list holds.
        EXPECT_EQ(LiveBlocks("UA10"), objects + kinds.size());
    }
    EXPECT_TRUE(Model().Unexpected().empty());
}

TEST_F(Uac1FeatureUnitTest, AFailedOrShortReplyLeavesEveryOutputUntouched)
{
    // Mute is on the master and volume on channels 1 and 2. Volume index 1 therefore reads channel
    // 2.
    CUac1FeatureUnit *unit = BuildUnit(Feature(1, {0x01, 0x02, 0x02}));
    struct Case {
        const char *name;
        ControlMatch match;
        ControlFault fault;
        NTSTATUS status;
    } const cases[] = {
        {"GET_MIN stalls", {0xA1, USB_AUDIO_REQUEST_GET_MIN, std::nullopt, std::nullopt}, ControlFault::Stalled(),
         STATUS_UNSUCCESSFUL},
        {"GET_RES one byte of two", {0xA1, USB_AUDIO_REQUEST_GET_RES, std::nullopt, std::nullopt},
         ControlFault::Short(1), STATUS_DEVICE_PROTOCOL_ERROR},
        {"GET_CUR one byte of two", {0xA1, USB_AUDIO_REQUEST_GET_CUR, std::nullopt, std::nullopt},
         ControlFault::Short(1), STATUS_DEVICE_PROTOCOL_ERROR},
        {"GET_CUR of mute answers nothing", {0xA1, USB_AUDIO_REQUEST_GET_CUR, 0x0100, std::nullopt},
         ControlFault::Short(0), STATUS_DEVICE_PROTOCOL_ERROR},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Model().ClearFaults();
        Model().AddControlFault(c.match, c.fault);
        Controller().ClearLog();

        if (c.match.bRequest == USB_AUDIO_REQUEST_GET_CUR) {
            // Both outputs start at marker values. A failed or short reply must leave them exactly
            // as they were.
            LONG level = 12345;
            BYTE on = 0x5A;
            // Only the mute case sets wValue (0x0100), so it takes the BYTE path. The other
            // GET_CUR case reads volume.
            NTSTATUS status = c.match.wValue ? static_cast<IUacBoolControl *>(unit)->GetCur(UAC_CONTROL_MUTE, 0, &on)
                                             : static_cast<IUacLevelControl *>(unit)->GetCur(UAC_CONTROL_VOLUME, 1, &level);
            EXPECT_EQ(status, c.status);
            EXPECT_EQ(level, 12345);
            EXPECT_EQ(on, 0x5A);
            continue;
        }
        LONG maximum = 1, minimum = 2, resolution = 3;
        // GetRange writes none of its three outputs unless all three replies arrive in full.
        EXPECT_EQ(unit->GetRange(UAC_CONTROL_VOLUME, &maximum, &minimum, &resolution), c.status);
        EXPECT_EQ(std::vector<LONG>({maximum, minimum, resolution}), std::vector<LONG>({1, 2, 3}));
        // The first refusal ends the range: nothing after it is asked.
        EXPECT_EQ(UnitUrbs().back().setup->bRequest, *c.match.bRequest);
    }
    unit->Release();
}


TEST_F(Uac1FeatureUnitTest, ANodesSetReachesTheDeviceOnItsMappedChannel)
{
    // Master: mute, bass, mid, treble, automatic gain, loudness; channels 1 to 8: volume.
    std::vector<UCHAR> controls{0x5D, 0x02};
    for (int channel = 1; channel <= 8; channel++) {
        // Each of the eight channels gets the two-byte entry 0x0002, which is volume only.
        controls.insert(controls.end(), {0x02, 0x00});
    }
    Model().SetMemory(2, VendorBlock(23, 2, {0x0C00, 0x0000}));
    Model().AddCell(2, 0x8B, 0, CellFor(0x8B));
    Model().AddCell(2, 0x8C, 0, CellFor(0x8C)).Cur(1);
    CUac1FeatureUnit *unit = BuildUnit(Feature(2, controls));
    std::vector<NodeView> nodes = Nodes(unit);
    // The nine nodes are the seven class nodes plus the two vendor switches.
    ASSERT_EQ(nodes.size(), 9u);

    using Set = std::function<NTSTATUS(ITopoEntity *)>;
    struct Case {
        const char *name;
        size_t node;                // in the chain: mute, volume, bass, mid, treble, AGC, loudness, 0x8B, 0x8C
        Set set;
        USHORT function, value;
        std::vector<uint8_t> bytes;
    } const cases[] = {
        {"mute", 0, [](ITopoEntity *n) { return NodeAs<CUacMuteControl>(n)->SetValue(0, 1); },
         kClass, 0x0100, {0x01}},
        {"volume, index 0", 1, [](ITopoEntity *n) { return NodeAs<CUacVolumeControl>(n)->SetLevel(0, -5 * kDb); },
         kClass, 0x0201, {0x00, 0xFB}},
        {"volume, index 4 to channel 7", 1,
         [](ITopoEntity *n) { return NodeAs<CUacVolumeControl>(n)->SetLevel(4, -kDb); }, kClass, 0x0207, {0x00, 0xFF}},
        {"volume, index 7 to channel 6", 1,
         [](ITopoEntity *n) { return NodeAs<CUacVolumeControl>(n)->SetLevel(7, -2 * kDb); }, kClass, 0x0206,
         {0x00, 0xFE}},
        {"bass", 2, [](ITopoEntity *n) { return NodeAs<CUacBassControl>(n)->SetLevel(0, 3 * kDb); },
         kClass, 0x0300, {0x0C}},
        {"mid", 3, [](ITopoEntity *n) { return NodeAs<CUacMidControl>(n)->SetLevel(0, -2 * kDb); },
         kClass, 0x0400, {0xF8}},
        {"treble", 4, [](ITopoEntity *n) { return NodeAs<CUacTrebleControl>(n)->SetLevel(0, 2 * kDb); },
         kClass, 0x0500, {0x08}},
        {"automatic gain", 5, [](ITopoEntity *n) { return NodeAs<CUacAgcControl>(n)->SetValue(0, 1); },
         kClass, 0x0700, {0x01}},
        {"loudness", 6, [](ITopoEntity *n) { return NodeAs<CUacLoudnessControl>(n)->SetValue(0, 1); },
         kClass, 0x0A00, {0x01}},
        {"effect switch 0x8B on", 7, [](ITopoEntity *n) { return NodeAs<CUacDspSwitchEntity>(n)->SetOn(TRUE); },
         kVendor, 0x8B00, {0x01}},
        {"effect switch 0x8C off", 8, [](ITopoEntity *n) { return NodeAs<CUacDspSwitchEntity>(n)->SetOn(FALSE); },
         kVendor, 0x8C00, {0x00}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ITopoEntity *node = nullptr;
        // GetNode takes the position in the chain, not the entity id.
        ASSERT_EQ(unit->GetNode(ULONG(c.node), &node), STATUS_SUCCESS);
        Controller().ClearLog();
        EXPECT_EQ(c.set(node), STATUS_SUCCESS);

        std::vector<host::usb::UrbRecord> sets;
        // Only SET_CUR records are kept, so a setter that also sends other requests still passes
        // as long as it sends exactly one SET_CUR.
        for (const host::usb::UrbRecord &r : UnitUrbs()) {
            if (r.setup->bRequest == USB_AUDIO_REQUEST_SET_CUR) {
                sets.push_back(r);
            }
        }
        ASSERT_EQ(sets.size(), 1u);
        EXPECT_EQ(sets[0].function, c.function);
        EXPECT_EQ(sets[0].setup->wValue, c.value);
        EXPECT_EQ(sets[0].setup->wIndex, 2 << 8 | 2);
        EXPECT_EQ(sets[0].dataOut, c.bytes);
    }
    // A wrong channel would have stalled on the strict device and been listed here.
    EXPECT_TRUE(Model().Unexpected().empty());
    unit->Release();
}

TEST_F(Uac1FeatureUnitTest, AControlChangeNamesNoNode)
{
    CUac1FeatureUnit *unit = BuildUnit(Feature(1, {0x01, 0x02, 0x02}));
    ULONG nodeId = 77;
    // The unit reports success for a control change, yet the node id keeps its marker value.
    EXPECT_EQ(unit->OnControlChange(UAC_CONTROL_VOLUME, 1, &nodeId), STATUS_SUCCESS);
    EXPECT_EQ(nodeId, 77u);
    unit->Release();
}

} // namespace
} // namespace unit_test
