//
// The family B and family C feature units on their simulated devices: the conversions and fixed
// ranges of each class, the channels requests go to, what descriptors give, and the nodes built.
//
#include "FamilyUnitFixture.h"

#include "model/EntityKind.h"
#include "model/IBoolControl.h"
#include "model/ILevelControl.h"
#include "usb/units/FamilyBFeatureUnits.h"
#include "usb/units/FamilyCFeatureUnits.h"

namespace unit_test {
namespace {

using usbsim::ControlFault;
using usbsim::ControlMatch;

// Mute, volume, bass, mid and treble on the master channel.
const std::vector<UCHAR> kEveryLevel{0x1F};

// Returns the low width bytes of value, least significant first, as the control request carries
// them. Negative values go through uint32_t, so they come out in two's complement: Le(-256, 2) is
// {0x00, 0xFF} and Le(-32768, 2) is {0x00, 0x80}.
std::vector<uint8_t> Le(int32_t value, size_t width)
{
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < width; i++) {
        bytes.push_back(uint8_t(uint32_t(value) >> (8 * i)));
    }
    return bytes;
}

// One level read or written on the master channel: the device's value, the 16.16 dB value, and
// the bytes the request carries.
struct Conversion {
    const char *name;
    UCHAR selector;
    // Write makes Check call SetCur with level and expect device in the payload. Read makes Check
    // load device into the simulated cell and expect GetCur to return level.
    enum { Read, Write } direction;
    // The raw signed value on the device side, in the request's own unit: 1/256 dB for the
    // two-byte cases here and 1/4 dB for the one-byte tone cases.
    int32_t device;
    LONG level;
    // The expected wLength, which is also the number of bytes Le produces for comparing the
    // written payload.
    UCHAR width;
};

class FamilyConversions {
public:
    // Runs each case as one request on channel index 0 and checks both the converted value and the
    // setup packet. TTest only needs ClearLogs, Device and Urbs, which FamilyFeatureTest supplies.
    template <class TTest>
    static void Check(TTest &test, CFamilyFeatureUnit *unit, const std::vector<Conversion> &cases)
    {
        // The implicit conversion requires CFamilyFeatureUnit to derive from IUacLevelControl, so
        // the calls go through the interface as a client of the unit makes them.
        IUacLevelControl *levels = unit;
        UCHAR id = unit->GetEntityId();
        for (const Conversion &c : cases) {
            SCOPED_TRACE(c.name);
            // Clearing both logs first lets the assertion below demand exactly one URB per case;
            // without it, requests from earlier cases would be counted too.
            test.ClearLogs();
            if (c.direction == Conversion::Write) {
                EXPECT_EQ(levels->SetCur(c.selector, 0, c.level), STATUS_SUCCESS);
            } else {
                // A read needs the device cell preloaded, because the level GetCur reports is
                // derived from the device's answer.
                test.Device(id, c.selector).Cur(c.device);
                LONG level = 0;
                EXPECT_EQ(levels->GetCur(c.selector, 0, &level), STATUS_SUCCESS);
                EXPECT_EQ(level, c.level);
            }
            std::vector<host::usb::UrbRecord> records = test.Urbs();
            ASSERT_EQ(records.size(), 1u);
            const host::usb::SetupPacket &setup = *records[0].setup;
            bool write = c.direction == Conversion::Write;
            // 0xA1 is a class request to an interface, device to host. 0x21 is the same request in
            // the host-to-device direction.
            EXPECT_EQ(setup.bmRequestType, write ? 0x21 : 0xA1);
            EXPECT_EQ(setup.bRequest, write ? USB_AUDIO_REQUEST_SET_CUR : USB_AUDIO_REQUEST_GET_CUR);
            // The control selector sits in the high byte of wValue and the channel in the low
            // byte, here 0 for the master.
            EXPECT_EQ(setup.wValue, c.selector << 8);
            // The entity id sits in the high byte of wIndex, with a zero low byte.
            EXPECT_EQ(setup.wIndex, id << 8);
            EXPECT_EQ(setup.wLength, c.width);
            // Only writes carry a payload to compare; a read's bytes come from the cell set above.
            if (write) {
                EXPECT_EQ(records[0].dataOut, Le(c.device, c.width));
            }
        }
    }
};

// The fixed range of a class after its three requests, on the master channel.
struct RangeCase {
    const char *name;
    UCHAR id;
    UCHAR selector;
    // The 16.16 values GetRange must report.
    LONG maximum, minimum, resolution;
    UCHAR width;
};

// Adds to a family fixture the helpers that FamilyConversions::Check calls, plus CheckRange. The
// two aliases below bind it to the family B and family C fixtures.
template <class TBase> class FamilyFeatureTest : public TBase {
public:
    void ClearLogs()
    {
        this->Controller().ClearLog();
        this->Model().ClearLog();
    }
    // The simulated control cell of an entity and selector on channel 0, where Check preloads the
    // values it reads.
    usbsim::ControlCell &Device(UCHAR id, UCHAR selector) { return this->Model().Cell(id, selector, 0); }
    std::vector<host::usb::UrbRecord> Urbs() { return this->UnitUrbs(); }

    // Every class's range: the device is asked, in order, and its answers are left aside.
    template <class TUnit> void CheckRange(const RangeCase &c)
    {
        SCOPED_TRACE(c.name);
        TUnit *unit = this->template BuildUnit<TUnit>(this->Feature(c.id, 1, 1, kEveryLevel));
        LONG maximum = 0, minimum = 0, resolution = 0;
        EXPECT_EQ(static_cast<IUacLevelControl *>(unit)->GetRange(c.selector, &maximum, &minimum, &resolution),
                  STATUS_SUCCESS);
        EXPECT_EQ(maximum, c.maximum);
        EXPECT_EQ(minimum, c.minimum);
        EXPECT_EQ(resolution, c.resolution);

        const UCHAR order[] = {USB_AUDIO_REQUEST_GET_MAX, USB_AUDIO_REQUEST_GET_MIN, USB_AUDIO_REQUEST_GET_RES};
        std::vector<host::usb::UrbRecord> records = Urbs();
        ASSERT_EQ(records.size(), 3u);
        for (size_t i = 0; i < 3; i++) {
            EXPECT_EQ(records[i].setup->bRequest, order[i]);
            EXPECT_EQ(records[i].setup->wValue, c.selector << 8);
            EXPECT_EQ(records[i].setup->wIndex, c.id << 8);
            EXPECT_EQ(records[i].setup->wLength, c.width);
        }
        unit->Release();
    }
};

using FamilyBFeatureTest = FamilyFeatureTest<FamilyBUnitTest>;
using FamilyCFeatureTest = FamilyFeatureTest<FamilyCUnitTest>;

//
// Conversions
//

TEST_F(FamilyBFeatureTest, Unit9ConvertsThroughItsTable)
{
    auto *unit = BuildUnit<CFamilyBFeatureUnitId9>(Feature(9, 1, 1, kEveryLevel));
    // Device values are in 1/256 dB. Reads of -256 (-1 dB) and of -300 both give -49152, which is
    // -0.75 dB. -9472 (-37 dB) reads exactly, while -9300 reads -8294*256, about -32.4 dB. Writing
    // -0.5 dB sends -256 and writing -33 dB sends -9472. 0x80000000 and -32768 map onto each other
    // in both directions.
    FamilyConversions::Check(*this, unit, {
        {"-1 dB reads as the row above", UAC_CONTROL_VOLUME, Conversion::Read, -256, LONG(0xFFFF4000), 2},
        {"0 dB", UAC_CONTROL_VOLUME, Conversion::Read, 0, 0, 2},
        {"between rows", UAC_CONTROL_VOLUME, Conversion::Read, -300, -49152, 2},
        {"-37 dB, at the table's end, reads as itself", UAC_CONTROL_VOLUME, Conversion::Read, -9472,
         LONG(0xFFDB0000), 2},
        {"-36.3 dB: the table is not continuous at its end", UAC_CONTROL_VOLUME, Conversion::Read, -9300,
         -8294 * 256, 2},
        {"the minimum", UAC_CONTROL_VOLUME, Conversion::Read, -32768, LONG(0x80000000), 2},
        {"-0.5 dB goes as -1 dB", UAC_CONTROL_VOLUME, Conversion::Write, -256, LONG(0xFFFF8000), 2},
        {"0 dB goes as 0 dB", UAC_CONTROL_VOLUME, Conversion::Write, 0, 0, 2},
        {"-33 dB goes as -37 dB", UAC_CONTROL_VOLUME, Conversion::Write, -9472, -33 * kDb, 2},
        {"the minimum goes as 0x8000", UAC_CONTROL_VOLUME, Conversion::Write, -32768, LONG(0x80000000), 2},
    });
    unit->Release();
}

TEST_F(FamilyBFeatureTest, Unit13ScalesByOneAndAHalfPlusSixDecibels)
{
    // The level is 1.5 × the device's dB value + 6 dB. 0xE400 is -7168, that is -28 dB, and -28 ×
    // 1.5 + 6 = -36. 0x0B00 is +11 dB, and 11 × 1.5 + 6 = 22.5.
    auto *unit = BuildUnit<CFamilyBFeatureUnitId13>(Feature(13, 9, 1, kEveryLevel));
    FamilyConversions::Check(*this, unit, {
        {"-36 dB goes as -28 dB", UAC_CONTROL_VOLUME, Conversion::Write, int16_t(0xE400), -36 * kDb, 2},
        {"+22.5 dB goes as +11 dB", UAC_CONTROL_VOLUME, Conversion::Write, 0x0B00, LONG(22.5 * kDb), 2},
        {"-28 dB reads -36 dB", UAC_CONTROL_VOLUME, Conversion::Read, int16_t(0xE400), -36 * kDb, 2},
        {"+11 dB reads +22.5 dB", UAC_CONTROL_VOLUME, Conversion::Read, 0x0B00, LONG(22.5 * kDb), 2},
        {"the minimum", UAC_CONTROL_VOLUME, Conversion::Read, -32768, LONG(0x80000000), 2},
    });
    unit->Release();
}

TEST_F(FamilyBFeatureTest, Unit10ReadsBackEveryValueItWrites)
{
    // The level is -6 dB + 1.5 × (the device's dB value + 23). 0xE900 is -23 dB and maps to -6 dB.
    // +3 dB gives -6 + 26 × 1.5 = +33 dB.
    auto *unit = BuildUnit<CFamilyBFeatureUnitId10>(Feature(10, 4, 1, kEveryLevel));
    std::vector<Conversion> cases{
        {"-6 dB goes as -23 dB", UAC_CONTROL_VOLUME, Conversion::Write, int16_t(0xE900), -6 * kDb, 2},
        {"+33 dB goes as +3 dB", UAC_CONTROL_VOLUME, Conversion::Write, 0x0300, 33 * kDb, 2},
        {"the minimum goes as 0x8000", UAC_CONTROL_VOLUME, Conversion::Write, -32768, LONG(0x80000000), 2},
        {"0x8000 reads as the minimum", UAC_CONTROL_VOLUME, Conversion::Read, -32768, LONG(0x80000000), 2},
    };
    // Every value of the range, in its 1.5 dB steps, round trip.
    for (int step = 0; step <= 26; step++) {
        // Step 0 is -6 dB with device -23 × 256, and step 26 is -6 + 39 = +33 dB with device 3 ×
        // 256. The loop therefore covers all 27 values of the range, and each is written and then
        // read back with the same pair.
        LONG level = -6 * kDb + step * 0x18000;
        int32_t device = (step - 23) * 256;
        cases.push_back({"a step of the range, written", UAC_CONTROL_VOLUME, Conversion::Write, device, level, 2});
        cases.push_back({"and read back", UAC_CONTROL_VOLUME, Conversion::Read, device, level, 2});
    }
    FamilyConversions::Check(*this, unit, cases);
    unit->Release();
}

TEST_F(FamilyBFeatureTest, EveryClassKeepsTheClassOneByteToneValues)
{
    // A byte of -12 quarter decibels is -3 dB, which is -196608 in 16.16. Writing shifts right by
    // 14 arithmetically, so any level from 12 × 16384 to 12 × 16384 + 16383 sends 12; the treble
    // case uses the top of that interval. Mid 4 reads as one decibel.
    const std::vector<Conversion> tone{
        {"bass reads a signed byte of 1/4 dB", UAC_CONTROL_BASS, Conversion::Read, -12, -196608, 1},
        {"bass writes v >> 14", UAC_CONTROL_BASS, Conversion::Write, -12, -196608, 1},
        {"treble", UAC_CONTROL_TREBLE, Conversion::Write, 12, 12 * 16384 + 16383, 1},
        {"mid", UAC_CONTROL_MID, Conversion::Read, 4, kDb, 1},
    };
    // Builds each family B class with its own entity id and runs the same tone cases on each. Each
    // unit is released inside the loop once its checks finish.
    CFamilyFeatureUnit *units[] = {
        BuildUnit<CFamilyBFeatureUnitId9>(Feature(9, 1, 1, kEveryLevel)),
        BuildUnit<CFamilyBFeatureUnitId10>(Feature(10, 4, 1, kEveryLevel)),
        BuildUnit<CFamilyBFeatureUnitId13>(Feature(13, 9, 1, kEveryLevel)),
    };
    for (CFamilyFeatureUnit *unit : units) {
        SCOPED_TRACE(testing::Message() << "unit " << int(unit->GetEntityId()));
        FamilyConversions::Check(*this, unit, tone);
        unit->Release();
    }
}

TEST_F(FamilyCFeatureTest, Unit9SendsThreeQuartersOfADecibelPerDecibel)
{
    auto *unit = BuildUnit<CFamilyCFeatureUnitId9>(Feature(9, 1, 1, kEveryLevel));
    // The device value is 0.75 × the level - 1/16 dB, in 1/256 dB. 0 dB gives -16, -1 dB gives
    // -192 - 16 = -208, and -37 dB gives -37 × 192 - 16 = -7120. Reads invert this, and bass and
    // treble use the same mapping in two-byte requests.
    FamilyConversions::Check(*this, unit, {
        {"0 dB goes as -1/16 dB", UAC_CONTROL_VOLUME, Conversion::Write, -16, 0, 2},
        {"-1 dB", UAC_CONTROL_VOLUME, Conversion::Write, -208, -kDb, 2},
        {"-37 dB", UAC_CONTROL_VOLUME, Conversion::Write, -7120, -37 * kDb, 2},
        {"the minimum goes as 0x8000", UAC_CONTROL_VOLUME, Conversion::Write, -32768, LONG(0x80000000), 2},
        {"bass alike, in two bytes", UAC_CONTROL_BASS, Conversion::Write, -208, -kDb, 2},
        {"-7120 reads -37 dB", UAC_CONTROL_VOLUME, Conversion::Read, -7120, -37 * kDb, 2},
        {"-16 reads 0 dB", UAC_CONTROL_VOLUME, Conversion::Read, -16, 0, 2},
        {"the minimum", UAC_CONTROL_VOLUME, Conversion::Read, -32768, LONG(0x80000000), 2},
        {"treble alike, in two bytes", UAC_CONTROL_TREBLE, Conversion::Read, -208, -kDb, 2},
    });
    unit->Release();
}

TEST_F(FamilyCFeatureTest, Unit13ShiftsItsRangeOntoTheDevicesPositiveOne)
{
    auto *unit = BuildUnit<CFamilyCFeatureUnitId13>(Feature(13, 9, 1, kEveryLevel));
    // The level is the device value - 13.5 dB. Device 0 reads 0xFFF28000, which is -13.5 × 65536,
    // and device 5760 (22.5 × 256) reads as +9 dB.
    FamilyConversions::Check(*this, unit, {
        {"-13.5 dB goes as 0 dB", UAC_CONTROL_VOLUME, Conversion::Write, 0, LONG(-13.5 * kDb), 2},
        {"+9 dB goes as +22.5 dB", UAC_CONTROL_VOLUME, Conversion::Write, 5760, 9 * kDb, 2},
        {"0 dB reads -13.5 dB", UAC_CONTROL_VOLUME, Conversion::Read, 0, LONG(0xFFF28000), 2},
        {"+22.5 dB reads +9 dB", UAC_CONTROL_VOLUME, Conversion::Read, 5760, 9 * kDb, 2},
        {"the minimum", UAC_CONTROL_VOLUME, Conversion::Read, -32768, LONG(0x80000000), 2},
    });
    unit->Release();
}

TEST_F(FamilyCFeatureTest, Unit10PassesDecibelsThroughAndReadsToneInOneByte)
{
    auto *unit = BuildUnit<CFamilyCFeatureUnitId10>(Feature(10, 4, 1, kEveryLevel));
    // Volume passes 1/256 dB through unchanged: 0x0180 is 384/256 = 1.5 dB, which is 0x18000.
    // Treble is read as one byte of 1/4 dB (8 gives 2 dB) but written as two bytes of 1/256 dB (2
    // dB gives 0x0200).
    FamilyConversions::Check(*this, unit, {
        {"+1.5 dB", UAC_CONTROL_VOLUME, Conversion::Write, 0x0180, 0x18000, 2},
        {"+1.5 dB read", UAC_CONTROL_VOLUME, Conversion::Read, 0x0180, 0x18000, 2},
        {"the minimum", UAC_CONTROL_VOLUME, Conversion::Read, -32768, LONG(0x80000000), 2},
        {"treble: one byte of 1/4 dB asked", UAC_CONTROL_TREBLE, Conversion::Read, 0x08, 0x00020000, 1},
        {"treble: two bytes of 1/256 dB sent", UAC_CONTROL_TREBLE, Conversion::Write, 0x0200, 0x00020000, 2},
    });
    unit->Release();
}

//
// Ranges
//

TEST_F(FamilyBFeatureTest, LevelsHaveTheClassRangeAndToneTheDevices)
{
    // Resolution 0x2000 is 1/8 dB. Units 10 and 13 step in 1.5 dB, which is 0x18000.
    CheckRange<CFamilyBFeatureUnitId9>({"unit 9", 9, UAC_CONTROL_VOLUME, 0, -33 * kDb, 0x2000, 2});
    CheckRange<CFamilyBFeatureUnitId10>({"unit 10", 10, UAC_CONTROL_VOLUME, 33 * kDb, -6 * kDb, 0x18000, 2});
    CheckRange<CFamilyBFeatureUnitId13>({"unit 13", 13, UAC_CONTROL_VOLUME, LONG(22.5 * kDb), -36 * kDb, 0x18000, 2});
    // The device's bass of unit 10: -12 to +12 dB in 1 dB steps, as 1/4 dB bytes.
    CheckRange<CFamilyBFeatureUnitId10>({"bass", 10, UAC_CONTROL_BASS, 12 * kDb, -12 * kDb, kDb, 1});
}

TEST_F(FamilyCFeatureTest, EveryLevelHasTheClassRangeInTwoByteRequests)
{
    // Unlike family B's one-byte bass, family C asks for bass and treble ranges in two-byte
    // requests, like volume.
    CheckRange<CFamilyCFeatureUnitId9>({"unit 9, bass", 9, UAC_CONTROL_BASS, 0, -37 * kDb, kDb, 2});
    CheckRange<CFamilyCFeatureUnitId9>({"unit 9, volume", 9, UAC_CONTROL_VOLUME, 0, -37 * kDb, kDb, 2});
    CheckRange<CFamilyCFeatureUnitId10>({"unit 10, treble", 10, UAC_CONTROL_TREBLE, LONG(22.5 * kDb), 0, 0x18000, 2});
    // 0x00090001 is one 16.16 unit above +9 dB.
    CheckRange<CFamilyCFeatureUnitId13>({"unit 13, volume", 13, UAC_CONTROL_VOLUME, 0x00090001, LONG(-13.5 * kDb),
                                         0x18000, 2});
}

TEST_F(FamilyBFeatureTest, ARefusedResolutionFailsTheRangeAndTheUnit)
{
    // Uses the simulated device's own descriptor for entity 9 rather than one built with Feature.
    const std::vector<UCHAR> descriptor = DeviceDescriptor(USB_AUDIO_AC_FEATURE_UNIT, 9);
    // Volume is declared on channels 1 and 2: the range is asked on channel 1.
    Model().AddControlFault(ControlMatch{0xA1, USB_AUDIO_REQUEST_GET_RES, 0x0201, 0x0900}, ControlFault::Stalled());
    ULONG entities = Function().GetEntityCount();

    // Calls init directly, so the test sees the status it returns.
    CFamilyBFeatureUnitId9 *unit = NewUnit<CFamilyBFeatureUnitId9>(0u);
    NTSTATUS status = unit->InitFamilyBFeatureUnitId9(PVOID(descriptor.data()), Owner(), &Function());
    EXPECT_FALSE(NT_SUCCESS(status));
    std::vector<host::usb::UrbRecord> records = UnitUrbs();
    ASSERT_FALSE(records.empty());
    // The last logged request is the refused GET_RES, so init made no request after it.
    EXPECT_EQ(records.back().setup->bRequest, USB_AUDIO_REQUEST_GET_RES);

    // The outputs start at 1, so the check below shows that GetRange leaves them untouched while
    // it returns init's failure status.
    LONG maximum = 1, minimum = 1, resolution = 1;
    EXPECT_EQ(static_cast<IUacLevelControl *>(unit)->GetRange(UAC_CONTROL_VOLUME, &maximum, &minimum, &resolution),
              status);
    EXPECT_EQ(maximum, 1);
    unit->Release();

    // The mute node built before stays in the function's entity list, and goes with it.
    EXPECT_EQ(Function().GetEntityCount(), entities + 1);
    // One FMLB block stays live after the unit's Release and is freed only by ReleaseDevice.
    EXPECT_EQ(LiveBlocks("FMLB"), 1u);
    ReleaseDevice();
    EXPECT_EQ(LiveBlocks("FMLB"), 0u);
}

TEST_F(FamilyCFeatureTest, AShortAnswerFailsEvenARangeWhoseAnswersAreLeftAside)
{
    auto *unit = BuildUnit<CFamilyCFeatureUnitId9>(Feature(9, 1, 1, kEveryLevel));
    // The fault is added after BuildUnit. It hits the GET_MAX read on the master channel (wValue
    // 0x0200) of entity 9, which is answered with one byte where two are asked.
    Model().AddControlFault(ControlMatch{0xA1, USB_AUDIO_REQUEST_GET_MAX, 0x0200, 0x0900}, ControlFault::Short(1));
    LONG maximum = 1, minimum = 1, resolution = 1;
    EXPECT_EQ(static_cast<IUacLevelControl *>(unit)->GetRange(UAC_CONTROL_VOLUME, &maximum, &minimum, &resolution),
              STATUS_DEVICE_PROTOCOL_ERROR);
    // A single request shows that GetRange stops at the first short answer and never asks for MIN
    // or RES.
    EXPECT_EQ(UnitUrbs().size(), 1u);
    EXPECT_EQ(maximum, 1);
    unit->Release();
}

//
// Channels
//

TEST_F(FamilyBFeatureTest, OnOffControlsGoToTheMasterAndLevelsToTheirOwnChannels)
{
    // Unit 9 declares mute and volume on channels 1 and 2 only; unit 10 both on the master.
    auto *unit9 = BuildUnit<CFamilyBFeatureUnitId9>(DeviceDescriptor(USB_AUDIO_AC_FEATURE_UNIT, 9));
    auto *unit10 = BuildUnit<CFamilyBFeatureUnitId10>(DeviceDescriptor(USB_AUDIO_AC_FEATURE_UNIT, 10));
    // Volume on channel 1 of two: one channel, which is index 0, which is the master, which lacks it.
    auto *firstOnly = BuildUnit<CFamilyBFeatureUnitId9>(Feature(9, 1, 1, {0x01, 0x02, 0x00}));

    struct Case {
        const char *name;
        CFamilyFeatureUnit *unit;
        UCHAR selector;
        // What GetChannelCount must report for the selector.
        ULONG count;
        std::vector<int> channels;      // the USB channel of each index; -1: refused
    } const cases[] = {
        {"mute declared per channel", unit9, UAC_CONTROL_MUTE, 1, {0, -1}},
        {"volume on channels 1 and 2", unit9, UAC_CONTROL_VOLUME, 2, {1, 2, -1}},
        {"master-only volume", unit10, UAC_CONTROL_VOLUME, 1, {0, -1}},
        {"master-only mute", unit10, UAC_CONTROL_MUTE, 1, {0, -1}},
        {"no fallback to channel 1", firstOnly, UAC_CONTROL_VOLUME, 1, {-1}},
    };
    // For each case, reads and then writes every listed index, through IUacBoolControl for mute
    // and through IUacLevelControl otherwise.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        bool onOff = c.selector == UAC_CONTROL_MUTE;
        ULONG count = 0;
        EXPECT_EQ(onOff ? static_cast<IUacBoolControl *>(c.unit)->GetChannelCount(c.selector, &count)
                        : static_cast<IUacLevelControl *>(c.unit)->GetChannelCount(c.selector, &count),
                  STATUS_SUCCESS);
        EXPECT_EQ(count, c.count);
        for (ULONG index = 0; index < c.channels.size(); index++) {
            SCOPED_TRACE(testing::Message() << "index " << index);
            for (bool write : {false, true}) {
                // Clearing the controller log alone is enough for UnitUrbs to show only this
                // operation's request.
                Controller().ClearLog();
                BYTE on = 0;
                LONG level = 0;
                NTSTATUS status =
                    onOff ? (write ? static_cast<IUacBoolControl *>(c.unit)->SetCur(c.selector, index, 0)
                                   : static_cast<IUacBoolControl *>(c.unit)->GetCur(c.selector, index, &on))
                          : (write ? static_cast<IUacLevelControl *>(c.unit)->SetCur(c.selector, index, -kDb)
                                   : static_cast<IUacLevelControl *>(c.unit)->GetCur(c.selector, index, &level));
                std::vector<host::usb::UrbRecord> records = UnitUrbs();
                // A refused index must fail with STATUS_INVALID_PARAMETER before any request
                // reaches the device.
                if (c.channels[index] < 0) {
                    EXPECT_EQ(status, STATUS_INVALID_PARAMETER);
                    EXPECT_TRUE(records.empty());
                    continue;
                }
                EXPECT_EQ(status, STATUS_SUCCESS);
                ASSERT_EQ(records.size(), 1u);
                // << binds tighter than |, so the selector lands in the high byte and the channel
                // in the low byte. For example, unit 9's mute at index 0 goes to channel 0 even
                // though it is declared on channels 1 and 2.
                EXPECT_EQ(records[0].setup->wValue, c.selector << 8 | c.channels[index]);
            }
        }
    }
    // The device stalls a request on a channel that lacks the control.
    EXPECT_TRUE(Model().Unexpected().empty());
    unit9->Release();
    unit10->Release();
    firstOnly->Release();
}

//
// Descriptors and nodes
//

TEST_F(FamilyBFeatureTest, DescriptorsGiveWholeEntriesAndNeedMute)
{
    struct Case {
        const char *name;
        std::vector<UCHAR> descriptor;
        NTSTATUS status;
        std::vector<ULONG> kinds;
        // A zero here means the volume channel count is not checked.
        ULONG volumeChannels;
        // How many requests the build must log.
        size_t requests;
    } const cases[] = {
        // An iFeature read as an entry would put volume on channel 2 as well.
        {"bLength 9, bControlSize 1: two entries", Feature(10, 4, 1, {0x01, 0x02}, 0x02), STATUS_SUCCESS,
         {EntityKindMute, EntityKindVolume}, 1, 4},
        {"bControlSize 0: no control, so no mute", Feature(10, 4, 0, {0x03, 0x03}), STATUS_INSUFFICIENT_RESOURCES,
         {}, 0, 0},
        // Loudness is bit 9, in the second byte; the third byte is not read.
        {"bControlSize 3: the low two bytes", Feature(10, 4, 3, {0x01, 0x02, 0xFF}), STATUS_SUCCESS,
         {EntityKindMute, EntityKindLoudness}, 0, 2},
        {"bLength 6", Descriptor(USB_AUDIO_AC_FEATURE_UNIT, {10, 4, 1}), STATUS_INVALID_PARAMETER, {}, 0, 0},
    };
    // In the third case, 0x01 is bit 0 (mute) and 0x02 in the second byte is bit 9 (loudness). A
    // bControlSize of 0 gives no entries and so no mute, and the build fails with
    // STATUS_INSUFFICIENT_RESOURCES.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DeclareControls(c.descriptor);
        // Counts taken before each case, so that the case's effect on FMLB and AUAT blocks can be
        // compared after Release.
        uint64_t nodes = LiveBlocks("FMLB"), copies = LiveBlocks("AUAT");
        Controller().ClearLog();

        CFamilyBFeatureUnitId10 *unit = nullptr;
        // Build returns the init status. In the failing cases Kinds yields nothing and no requests
        // are logged.
        EXPECT_EQ(Build(&unit, c.descriptor, 0u), c.status);
        EXPECT_EQ(Kinds(unit), c.kinds);
        EXPECT_EQ(UnitUrbs().size(), c.requests);
        if (c.volumeChannels) {
            ULONG count = 0;
            EXPECT_EQ(static_cast<IUacLevelControl *>(unit)->GetChannelCount(UAC_CONTROL_VOLUME, &count),
                      STATUS_SUCCESS);
            EXPECT_EQ(count, c.volumeChannels);
        }
        unit->Release();

        // Nodes outlive the unit: FMLB blocks grow by exactly the number of node kinds, while AUAT
        // blocks return to their starting count.
        EXPECT_EQ(LiveBlocks("FMLB"), nodes + c.kinds.size());
        EXPECT_EQ(LiveBlocks("AUAT"), copies);
    }
    EXPECT_TRUE(Model().Unexpected().empty());
}

TEST_F(FamilyCFeatureTest, EveryClassControlBuildsItsNodeInOrderAndNothingElse)
{
    // The entity count before the build is the id the first node must receive.
    ULONG firstId = Function().GetEntityCount();
    // Every bit of a two-byte entry: graphic equaliser, delay, bass boost and the reserved bits
    // get no node.
    auto *unit = BuildUnit<CFamilyCFeatureUnitId13>(Feature(13, 9, 2, {0xFF, 0xFF}));
    // The unit's own view: entity 13, a feature unit, with 9 in its list as passed to Feature.
    EXPECT_EQ(View(unit), (NodeView{13, UacUnitKindFeature, {9}}));
    std::vector<NodeView> nodes = Nodes(unit);
    // 0xFFFF sets bits 0 to 15, but only bits 0 to 4, 6 and 9 produce nodes, in this order.
    const std::vector<ULONG> kinds{EntityKindMute,   EntityKindVolume, EntityKindBass,    EntityKindMid,
                                   EntityKindTreble, EntityKindAgc,    EntityKindLoudness};
    ASSERT_EQ(nodes.size(), kinds.size());
    for (size_t i = 0; i < nodes.size(); i++) {
        // Nodes take consecutive ids starting at firstId. The first node has 0 in its list and
        // each later node has the id of the one before, so they form one chain in bit order.
        EXPECT_EQ(nodes[i], (NodeView{ULONG(firstId + i), kinds[i], {i ? nodes[i - 1].id : 0}})) << "node " << i;
    }
    // The FMLC count equals the seven nodes, so no other FMLC blocks are live.
    EXPECT_EQ(LiveBlocks("FMLC"), kinds.size());
    unit->Release();
}

TEST_F(FamilyBFeatureTest, AnUnallocatableOptionalNodeIsSkippedButMuteIsRequired)
{
    const std::vector<UCHAR> descriptor = DeviceDescriptor(USB_AUDIO_AC_FEATURE_UNIT, 10);
    struct Case {
        const char *name;
        uint64_t failingNode;       // 1: mute, 2: volume, 3: bass
        NTSTATUS status;
        std::vector<ULONG> kinds;
    } const cases[] = {
        {"volume", 2, STATUS_SUCCESS, {EntityKindMute, EntityKindBass}},
        {"mute", 1, STATUS_INSUFFICIENT_RESOURCES, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        uint64_t nodes = LiveBlocks("FMLB");
        CFamilyBFeatureUnitId10 *unit = NewUnit<CFamilyBFeatureUnitId10>(0u);
        // Fails only the chosen FMLB allocation. ClearFailures afterwards keeps later allocations,
        // and the next case, unaffected.
        host::pool::FailNthOfTag(host::pool::Tag("FMLB"), c.failingNode);
        // Calls the base InitFamilyBFeatureUnit. A failed volume node is dropped and init
        // succeeds, while a failed mute node fails the whole init and leaves no nodes.
        EXPECT_EQ(unit->InitFamilyBFeatureUnit(PVOID(descriptor.data()), Owner(), &Function()), c.status);
        host::pool::ClearFailures();
        EXPECT_EQ(Kinds(unit), c.kinds);
        unit->Release();
        // FMLB live blocks grow only by the nodes kept, so a failed build leaves none behind.
        EXPECT_EQ(LiveBlocks("FMLB"), nodes + c.kinds.size());
    }
}

TEST_F(FamilyBFeatureTest, OnlyAUnitWithOneNodeNamesItForAStatusMessage)
{
    // Builds unit 13's class from the simulated device's descriptor for entity 14, which yields a
    // single mute node.
    auto *muteOnly = BuildUnit<CFamilyBFeatureUnitId13>(DeviceDescriptor(USB_AUDIO_AC_FEATURE_UNIT, 14));
    auto *several = BuildUnit<CFamilyBFeatureUnitId13>(DeviceDescriptor(USB_AUDIO_AC_FEATURE_UNIT, 13));
    // Preset so that the check below shows OnControlChange writes the node id.
    ULONG node = 0xFFFF;
    EXPECT_EQ(muteOnly->OnControlChange(UAC_CONTROL_MUTE, 0, &node), STATUS_SUCCESS);
    EXPECT_EQ(node, Nodes(muteOnly).at(0).id);
    // With more than one node, the same mute change makes OnControlChange fail with
    // STATUS_UNSUCCESSFUL.
    EXPECT_EQ(several->OnControlChange(UAC_CONTROL_MUTE, 0, &node), STATUS_UNSUCCESSFUL);
    muteOnly->Release();
    several->Release();
}

} // namespace
} // namespace unit_test
