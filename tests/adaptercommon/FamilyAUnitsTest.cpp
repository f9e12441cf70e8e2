//
// The family-A feature units on the simulated family-A chip, built from the chip's own
// descriptors: the level conversions of units 13, 9, 11, 2, 8 and 15, the mute LED, the mute
// override of unit 11, the two switch nodes, and the nodes each class builds.
//
#include "FamilyAUnitFixture.h"

#include "model/IBoolControl.h"
#include "model/ISelectionListener.h"
#include "model/StreamProcessor.h"
#include "usb/units/FamilyASwitchNodes.h"
#include "usb/units/MuteOverride.h"

#include <host/Threads.h>
#include <host/UsbHost.h>

#include <cmath>

namespace {


// A request to the chip's AudioControl interface (0) for a unit: bRequest, selector and channel.
usbsim::ControlMatch UnitRequest(uint8_t type, uint8_t request, uint8_t unit, uint8_t selector, uint8_t channel)
{
    // The match is on bmRequestType, bRequest, wValue and wIndex. wValue carries the control
    // selector in its high byte and the channel in its low byte, and wIndex carries the unit id
    // above interface 0. For example, UnitRequest(0xA1, 0x82, 13, 2, 1) matches wValue 0x0201 and
    // wIndex 0x0D00, which is a GET_MIN of unit 13's volume on channel 1.
    return usbsim::ControlMatch{type, request, uint16_t(selector << 8 | channel), uint16_t(unit << 8)};
}

// Unit 13's table: model and device values in 1/256 dB.
const int16_t kTable[39][2] = {
    {0, 0},          {-62, -256},     {-128, -512},    {-192, -768},    {-263, -1024},
    {-331, -1280},   {-402, -1536},   {-477, -1792},   {-556, -2048},   {-638, -2304},
    {-717, -2560},   {-804, -2816},   {-894, -3072},   {-989, -3328},   {-1088, -3584},
    {-1188, -3840},  {-1298, -4096},  {-1411, -4352},  {-1529, -4608},  {-1657, -4864},
    {-1785, -5120},  {-1920, -5376},  {-2082, -5632},  {-2240, -5888},  {-2420, -6144},
    {-2612, -6400},  {-2816, -6656},  {-3072, -6912},  {-3303, -7168},  {-3584, -7424},
    {-3917, -7680},  {-4301, -7936},  {-4788, -8192},  {-5402, -8448},  {-6221, -8704},
    {-7578, -8960},  {-8500, -9216},  {-8832, -9728},  {-32768, -9728},
};

// A feature unit descriptor: id, source, bControlSize 1, the entries, iFeature.
std::vector<UCHAR> FeatureDescriptor(UCHAR id, std::vector<UCHAR> entries)
{
    // bLength counts six fixed bytes, the one-byte bmaControls entries and the trailing iFeature,
    // so three entries give 10. 0x24 and 0x06 are the audio class CS_INTERFACE type and
    // FEATURE_UNIT subtype, and the source is always 4. The first entry is the master's controls
    // and each later one is a channel's.
    std::vector<UCHAR> d = {UCHAR(7 + entries.size()), 0x24, 0x06, id, 4, 1};
    d.reserve(d.size() + entries.size() + 1);
    for (UCHAR entry : entries) {
        d.push_back(entry);
    }
    // iFeature 0: the unit names no string.
    d.push_back(0);
    return d;
}

// Adds bass (1 byte, -12 to +12 dB in 1 dB steps) on channels 1 and 2 of a unit.
void AddBass(usbsim::FamilyADevice &chip, uint8_t unit)
{
    // One set of cell settings serves both channels. A signed one-byte cell whose range -48 to 48
    // in steps of 4 is the bass control's quarter-dB units. Policy Any makes every SET_CUR land in
    // cur, so a later read returns what was sent.
    usbsim::ControlCell bass;
    bass.isSigned = true;
    bass.onSet = usbsim::ControlCell::SetPolicy::Any;
    bass.Range(-48, 48, 4).Cur(-12);
    // Selector 3 is the audio class bass control, added on channels 1 and 2 only.
    chip.AddCell(unit, 3, 1, bass);
    chip.AddCell(unit, 3, 2, bass);
}

using FamilyAUnitsTest = FamilyAUnitTest;

TEST_F(FamilyAUnitsTest, Unit13ConvertsLevelsThroughItsTable)
{
    StartProduct();
    // Unit 13 is built from the chip's own descriptor through the family-function init, which is
    // the one that gives it its table conversion.
    CLedMuteFeatureUnit *unit = BuildFamily<CLedMuteFeatureUnit>(ChipDescriptor(kUnit13));
    ASSERT_NE(unit, nullptr);
    IUacLevelControl *level = unit;
    // Volume (selector 2) on channel 1 opened to any value, so each set's device value is what the
    // following GetCur reads back.
    usbsim::ControlCell &cell = OpenCell(13, 2, 1);

    // Every row: its model value sends its device value, which reads back as the model value;
    // rows 37 and 38 share -38 dB on the device, which reads as itself.
    for (int row = 0; row < 39; row++) {
        SCOPED_TRACE(row);
        Chip().ClearLog();
        // The table holds 1/256 dB and the model takes 16.16 dB, so a row's model value is
        // multiplied by 256. For row 1, -62 becomes -15872, which must send -256.
        ASSERT_EQ(level->SetCur(2, 0, LONG(kTable[row][0]) * 256), STATUS_SUCCESS);
        EXPECT_EQ(SetCurs(13), std::vector<int32_t>{kTable[row][1]});
        LONG value = 0;
        ASSERT_EQ(level->GetCur(2, 0, &value), STATUS_SUCCESS);
        // Rows 37 and 38 both send -9728. A read of -9728 is not mapped back through the table; it
        // comes back as -9728 * 256, which is Db(-38).
        EXPECT_EQ(value, row <= 36 ? LONG(kTable[row][0]) * 256 : Db(-38));
    }

    // A value between rows goes to the row at or above it. For example, -100/256 dB lies between
    // row 1 (-62) and row 2 (-128), so it sends row 1's -256. Only the LONG minimum sends -32768.
    // -200 dB, below every row, sends the last device value -9728. Any positive value is refused
    // with no request.
    struct Set {
        const char *name;
        LONG value;
        NTSTATUS status;
        std::vector<int32_t> sent;
    } const sets[] = {
        {"-100/256 dB: the row at or above", -100 * 256, STATUS_SUCCESS, {-256}},
        {"exactly row 1", -62 * 256, STATUS_SUCCESS, {-256}},
        {"the minimum", LONG(0x80000000), STATUS_SUCCESS, {-32768}},
        {"0 dB", 0, STATUS_SUCCESS, {0}},
        {"below the table", Db(-200), STATUS_SUCCESS, {-9728}},
        {"positive: refused", 1 * 256, STATUS_INVALID_PARAMETER, {}},
        {"largest positive: refused", LONG(0x7FFFFFFF), STATUS_INVALID_PARAMETER, {}},
    };
    for (const Set &s : sets) {
        SCOPED_TRACE(s.name);
        Chip().ClearLog();
        EXPECT_EQ(level->SetCur(2, 0, s.value), s.status);
        EXPECT_EQ(SetCurs(13), s.sent);
    }

    // Device reads follow the same lookup. -256 is row 1 and reads -62 * 256. -32768 reads the
    // LONG minimum. -100 is between rows 0 and 1 and reads row 0's 0. -12000, past the table, is
    // only scaled by 256.
    struct Read {
        int32_t device;
        LONG value;
    } const reads[] = {{-256, -62 * 256}, {-32768, LONG(0x80000000)}, {-100, 0}, {-12000, -12000 * 256}};
    for (const Read &r : reads) {
        SCOPED_TRACE(r.device);
        cell.cur = r.device;
        LONG value = 0;
        ASSERT_EQ(level->GetCur(2, 0, &value), STATUS_SUCCESS);
        EXPECT_EQ(value, r.value);
    }

    // Each case sets the device's MIN and MAX on channel 1 with a resolution of 512. A maximum of
    // -256 reports row 1 (-62 * 256), while a minimum of -256 reports row 2 (-128 * 256). A
    // maximum of -1000 reports row 3's -192 * 256, and a minimum of -60 dB, below the table,
    // passes as Db(-60).
    struct Range {
        int32_t deviceMax, deviceMin;
        LONG max, min;
    } const ranges[] = {
        {0, -38 * 256, 0, Db(-38)},
        {-256, -256, -62 * 256, -128 * 256},
        {-1000, -60 * 256, -192 * 256, Db(-60)},
    };
    for (const Range &r : ranges) {
        SCOPED_TRACE(r.deviceMax);
        cell.Range(r.deviceMin, r.deviceMax, 512);
        LONG max = 1, min = 1, res = 1;
        ASSERT_EQ(level->GetRange(2, &max, &min, &res), STATUS_SUCCESS);
        EXPECT_EQ(max, r.max);
        EXPECT_EQ(min, r.min);
        // The reported step is always 0x4000, a quarter dB in 16.16, whatever resolution the
        // device gives.
        EXPECT_EQ(res, 0x4000);
    }
    // The range is read on channel 1 whichever channel has the control.
    Chip().AddControlFault(UnitRequest(0xA1, 0x82, 13, 2, 1), usbsim::ControlFault::Stalled(), 1);
    // Each output starts at 1, so a sum of 3 proves a failed range leaves max, min and res
    // unwritten.
    LONG max = 1, min = 1, res = 1;
    EXPECT_NE(level->GetRange(2, &max, &min, &res), STATUS_SUCCESS);
    EXPECT_EQ(max + min + res, 3);
}

TEST_F(FamilyAUnitsTest, ToneLevelsPassUnscaledAndAgreeWithTheirRange)
{
    StartProduct();
    // The chip's own descriptors offer no bass, so bass cells are added to units 13 and 8 and
    // matching descriptors are built below.
    AddBass(Chip(), 13);
    AddBass(Chip(), 8);
    // The entries are master mute (bit 0) and bass (bit 2) on channels 1 and 2. Mute is given
    // because an init refuses a unit without a master mute; see the "no mute" case below.
    std::vector<UCHAR> unit13 = FeatureDescriptor(13, {0x01, 0x04, 0x04});
    std::vector<UCHAR> unit8 = FeatureDescriptor(8, {0x01, 0x04, 0x04});
    // Two classes with different volume conversions, reached through their common level interface,
    // so that both can be shown to pass bass the same way.
    IUacLevelControl *units[] = {BuildFamily<CLedMuteFeatureUnit>(unit13.data()),
                                 BuildClass<CFineScaledFeatureUnit>(unit8.data())};
    const uint8_t ids[] = {13, 8};
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(int(ids[i]));
        ASSERT_NE(units[i], nullptr);
        LONG value = 0;
        // The device's -12 quarter dB reads as -12 * 16384: a fixed factor of 65536 / 4, with
        // neither unit 13's table nor the fine scaling applied.
        ASSERT_EQ(units[i]->GetCur(3, 0, &value), STATUS_SUCCESS);
        EXPECT_EQ(value, -12 * 16384);
        Chip().ClearLog();
        // Model channel index 1 lands on device channel 2, so channel indexes here are one below
        // the device's channel numbers.
        ASSERT_EQ(units[i]->SetCur(3, 1, -8 * 16384), STATUS_SUCCESS);
        EXPECT_EQ(Chip().Cell(ids[i], 3, 2).cur, -8);
        LONG max = 0, min = 0, res = 0;
        ASSERT_EQ(units[i]->GetRange(3, &max, &min, &res), STATUS_SUCCESS);
        // MAX, MIN and RES of 48, -48 and 4 are scaled by the same 16384, so the range agrees with
        // the values that GetCur and SetCur carry.
        EXPECT_EQ(max, 48 << 14);
        EXPECT_EQ(min, -48 * 16384);
        EXPECT_EQ(res, 4 << 14);
    }
}

TEST_F(FamilyAUnitsTest, ScaledUnitsConvertTheirLevelsAndRanges)
{
    // Product 0x0703 is the product whose descriptor holds all five units used below.
    StartProduct(0x0703);
    CScaledFeatureUnit *unit9 = BuildClass<CScaledFeatureUnit>(ChipDescriptor(kUnit9));
    COverrideMuteFeatureUnit *unit11 = BuildClass<COverrideMuteFeatureUnit>(ChipDescriptor(kUnit11));
    CFineScaledFeatureUnit *unit8 = BuildClass<CFineScaledFeatureUnit>(ChipDescriptor(kUnit8));
    CFineScaledFeatureUnit *unit2 = BuildClass<CFineScaledFeatureUnit>(ChipDescriptor(kUnit2));
    CFineScaledFeatureUnit *unit15 = BuildClass<CFineScaledFeatureUnit>(ChipDescriptor(kUnit15));
    ASSERT_TRUE(unit9 && unit11 && unit8 && unit2 && unit15);

    // A case reads the device's `device` value and expects `reads`, then sets `set` and expects
    // `sends` on the device. cur is first moved to 0x1234 so that a set which sends nothing cannot
    // pass.
    struct Case {
        const char *name;
        IUacLevelControl *unit;
        uint8_t id;
        int32_t device;         // 1/256 dB
        LONG reads;
        LONG set;
        int32_t sends;
    } const cases[] = {
        {"unit 9 at -6 dB", unit9, 9, -6 * 256, Db(-9), Db(-9), -6 * 256},
        {"unit 9 at +4 dB", unit9, 9, 4 * 256, Db(12), Db(12), 4 * 256},
        {"unit 11 at -6 dB", unit11, 11, -6 * 256, Db(-9), Db(-9), -6 * 256},
        {"unit 11: a set truncates toward zero", unit11, 11, -1, -384, -1, 0},
        {"unit 8 at -16 dB", unit8, 8, -16 * 256, Db(-6), Db(-6), -16 * 256},
        {"unit 2 at +2 dB", unit2, 2, 2 * 256, Db(6), Db(6), 2 * 256},
        {"unit 15 at -16 dB", unit15, 15, -16 * 256, Db(-6), Db(-6), -16 * 256},
        {"unit 15: the minimum passes unscaled", unit15, 15, -32768, Db(-48), LONG(0x80000000), -32768},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        usbsim::ControlCell &cell = OpenCell(c.id, 2, 1);
        cell.cur = c.device;
        LONG value = 0;
        ASSERT_EQ(c.unit->GetCur(2, 0, &value), STATUS_SUCCESS);
        EXPECT_EQ(value, c.reads);
        cell.cur = 0x1234;
        ASSERT_EQ(c.unit->SetCur(2, 0, c.set), STATUS_SUCCESS);
        EXPECT_EQ(cell.cur, c.sends);
    }

    // The maximum loses its low bits before scaling: four bits on unit 9 and 11 and eight on unit
    // 8. For example, 0x0A0F becomes 0x0A00, which is 10 dB, times 3 for 30 dB. A negative maximum
    // rounds down: unit 8's -0x0180 becomes -0x0200 before * 3/8.
    struct Range {
        const char *name;
        IUacLevelControl *unit;
        uint8_t id;
        int32_t deviceMax, deviceMin;
        LONG max, min;
    } const ranges[] = {
        {"unit 9: low four bits of the maximum dropped", unit9, 9, 0x0A0F, -60 * 256, Db(30), Db(-90)},
        {"unit 9: +44 dB does not wrap", unit9, 9, 44 * 256, -60 * 256, Db(132), Db(-90)},
        {"unit 11: the largest maximum", unit11, 11, 0x7FFF, -0x8000, 0x7FF0 * 3 * 256, -0x8000 * 3 / 2 * 256},
        {"unit 8: low byte of the maximum dropped", unit8, 8, 0x0A0F, -16 * 256, Db(30), Db(-6)},
        {"unit 8: a negative maximum", unit8, 8, -0x0180, -0x0201, -0x0200 * 3 / 8 * 256, -0x0201 * 3 / 8 * 256},
    };
    for (const Range &r : ranges) {
        SCOPED_TRACE(r.name);
        Chip().Cell(r.id, 2, 1).Range(r.deviceMin, r.deviceMax, 256);
        LONG max = 0, min = 0, res = 0;
        ASSERT_EQ(r.unit->GetRange(2, &max, &min, &res), STATUS_SUCCESS);
        EXPECT_EQ(max, r.max);
        EXPECT_EQ(min, r.min);
        // The step is always 0x18000, which is 1.5 dB, whatever the device's 256 resolution.
        EXPECT_EQ(res, 0x18000);
    }

    // A refused GET_MIN fails the range and writes nothing.
    Chip().AddControlFault(UnitRequest(0xA1, 0x82, 9, 2, 1), usbsim::ControlFault::Stalled(), 1);
    // The GET_MIN of unit 9 on channel 1 is stalled, and the outputs must stay at their starting
    // 1s.
    LONG max = 1, min = 1, res = 1;
    EXPECT_NE(static_cast<IUacLevelControl *>(unit9)->GetRange(2, &max, &min, &res), STATUS_SUCCESS);
    EXPECT_EQ(max + min + res, 3);
}

TEST_F(FamilyAUnitsTest, Unit13MuteDrivesTheLedAsTheSettingsSay)
{
    enum Setting { Absent, Zero, One };
    // Each of the two settings is tried absent, 0 and 1, giving nine sessions counted in `built`.
    const Setting settings[] = {Absent, Zero, One};
    size_t built = 0;
    for (Setting need : settings) {
        for (Setting reverse : settings) {
            // The values as the unit reads them at its initialisation.
            std::vector<SettingValue> values;
            if (need != Absent) {
                // Each setting is stored as a single byte, 0 or 1.
                values.push_back({u"NeedMuteLED", {UCHAR(need == One)}});
            }
            if (reverse != Absent) {
                values.push_back({u"ReverseMuteLED", {UCHAR(reverse == One)}});
            }
            // No session exists before the first StartProduct. After that, the Settings key is
            // deleted so that one combination's values cannot carry into the next.
            if (m_session) {
                // The registry outlives a session.
                host::registry::DeleteKeyTree(host::io::DriverKeyPath(m_session->Pdo()) + u"\\Settings");
            }
            // The unit reads its settings at initialisation, so each combination needs a fresh
            // session and a fresh unit.
            EndSession();
            StartProduct(0x0700, values);
            CLedMuteFeatureUnit *unit = BuildFamily<CLedMuteFeatureUnit>(ChipDescriptor(kUnit13));
            ASSERT_NE(unit, nullptr);
            built++;
            for (BYTE mute : {BYTE(1), BYTE(0)}) {
                SCOPED_TRACE(testing::Message() << "need " << need << " reverse " << reverse << " mute " << int(mute));
                const size_t before = Chip().RegisterWrites().size();
                ASSERT_EQ(static_cast<IUacBoolControl *>(unit)->SetCur(1, 0, mute), STATUS_SUCCESS);
                std::vector<uint16_t> expected;
                if (need == One) {
                    // Only NeedMuteLED 1 writes register 1. Its LED bits are 0x30 for a mute, or
                    // for an unmute when ReverseMuteLED is 1, and 0x10 otherwise. A setting of 0
                    // behaves like an absent one.
                    expected.push_back(((reverse == One) == (mute == 0)) ? 0x30 : 0x10);
                }
                EXPECT_EQ(LedWrites(before), expected);
            }
        }
    }
    // All nine combinations must reach this point, since an ASSERT in the loop would leave early.
    EXPECT_EQ(built, 9u);

    // The last session: the LED wanted, reversed.
    CLedMuteFeatureUnit *unit = BuildFamily<CLedMuteFeatureUnit>(ChipDescriptor(kUnit13));
    // This unit comes from the last combination, with NeedMuteLED 1 and ReverseMuteLED 1.
    ASSERT_NE(unit, nullptr);
    IUacBoolControl *mute = unit;
    // A mute the device refuses lights nothing.
    Chip().AddControlFault(UnitRequest(0x21, 0x01, 13, 1, 0), usbsim::ControlFault::Stalled(), 1);
    // The mute SET_CUR (0x21, request 0x01, selector 1, channel 0) is stalled once. A refused mute
    // must leave register 1 untouched.
    size_t before = Chip().RegisterWrites().size();
    EXPECT_NE(mute->SetCur(1, 0, 1), STATUS_SUCCESS);
    EXPECT_EQ(Chip().RegisterWrites().size(), before);
    // A register write that fails leaves the mute set, and the unit says nothing of it.
    Chip().AddControlFault(kSetReport, usbsim::ControlFault::Stalled(), 1);
    // The register write alone fails. The mute has already reached the device (cur 1), SetCur
    // still reports success, and no register write is recorded.
    EXPECT_EQ(mute->SetCur(1, 0, 1), STATUS_SUCCESS);
    EXPECT_EQ(Chip().Cell(13, 1, 0).cur, 1);
    EXPECT_EQ(Chip().RegisterWrites().size(), before);
}

TEST_F(FamilyAUnitsTest, TheOverrideJoinsEveryMuteTheDeviceGets)
{
    StartProduct(0x0703);
    COverrideMuteFeatureUnit *unit = BuildClass<COverrideMuteFeatureUnit>(ChipDescriptor(kUnit11));
    ASSERT_NE(unit, nullptr);
    IUacBoolControl *mute = unit;
    // Mute, selector 1, on the master channel, opened to any value.
    usbsim::ControlCell &cell = OpenCell(11, 1, 0);

    // Each step must send exactly one SET_CUR, whose value is the mute last asked for ORed with
    // the current override.
    struct Step {
        const char *name;
        std::function<NTSTATUS()> action;
        int32_t device;
    } const steps[] = {
        {"override 1", [&] { return unit->SetMuteOverride(1); }, 1},
        {"unmute asked under the override", [&] { return mute->SetCur(1, 0, 0); }, 1},
        {"override 0", [&] { return unit->SetMuteOverride(0); }, 0},
        {"mute asked", [&] { return mute->SetCur(1, 0, 1); }, 1},
        {"override 1 again", [&] { return unit->SetMuteOverride(1); }, 1},
        {"override 0 keeps the mute asked", [&] { return unit->SetMuteOverride(0); }, 1},
        {"unmute asked", [&] { return mute->SetCur(1, 0, 0); }, 0},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.name);
        Chip().ClearLog();
        EXPECT_EQ(s.action(), STATUS_SUCCESS);
        EXPECT_EQ(SetCurs(11), std::vector<int32_t>{s.device});
    }

    // The device's value read becomes the mute asked for.
    cell.cur = 1;
    BYTE value = 0;
    // The read both returns the device's mute and records it as the mute asked for. The override
    // of 0, which already held, is set again and still sends that recorded 1.
    ASSERT_EQ(mute->GetCur(1, 0, &value), STATUS_SUCCESS);
    EXPECT_EQ(value, 1);
    Chip().ClearLog();
    EXPECT_EQ(unit->SetMuteOverride(0), STATUS_SUCCESS);
    EXPECT_EQ(SetCurs(11), std::vector<int32_t>{1});

    // The master only.
    Chip().ClearLog();
    // Only channel 0 is accepted; channel 1 is refused in both directions and sends no request.
    EXPECT_EQ(mute->SetCur(1, 1, 1), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(mute->GetCur(1, 1, &value), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(SetCurs(11).empty());

    // Only this class answers the override; the poll thread asks for it.
    IMuteOverride *muteOverride = nullptr;
    // The reference that QueryInterface returns is released at once, since only success matters
    // here.
    ASSERT_EQ(static_cast<CTopoEntity *>(unit)->QueryInterface(IID_IMuteOverride, (PVOID *)&muteOverride),
              STATUS_SUCCESS);
    muteOverride->Release();
    CScaledFeatureUnit *plain = BuildClass<CScaledFeatureUnit>(ChipDescriptor(kUnit9));
    ASSERT_NE(plain, nullptr);
    // The scaled class answers the same level conversion but not IID_IMuteOverride.
    EXPECT_NE(static_cast<CTopoEntity *>(plain)->QueryInterface(IID_IMuteOverride, (PVOID *)&muteOverride),
              STATUS_SUCCESS);
}

// A mute request held on a slow bus and an override set from another thread meanwhile: the device
// ends with the request combined with the override that now holds.
TEST_F(FamilyAUnitsTest, AnOverrideDuringARequestInFlightEndsCombinedWithIt)
{
    StartProduct(0x0703);
    COverrideMuteFeatureUnit *unit = BuildClass<COverrideMuteFeatureUnit>(ChipDescriptor(kUnit11));
    ASSERT_NE(unit, nullptr);
    usbsim::ControlCell &cell = OpenCell(11, 1, 0);
    for (BYTE request : {BYTE(0), BYTE(1)}) {
        for (BYTE override : {BYTE(0), BYTE(1)}) {
            SCOPED_TRACE(testing::Message() << "request " << int(request) << " override " << int(override));
            // The override starts at the opposite value, so the override thread's call is a real
            // change.
            ASSERT_EQ(unit->SetMuteOverride(BYTE(!override)), STATUS_SUCCESS);
            // Every control transfer is held for 20 frames, so the mute request is still in flight
            // when the override arrives.
            m_session->Port().Controller().Policy().controlDelayFrames = 20;
            Chip().ClearLog();
            const size_t urbs = m_session->Port().Controller().Log().size();

            NTSTATUS set = STATUS_PENDING, changed = STATUS_PENDING;
            // Thread a sends the mute request. Settle lets it reach the bus before thread b starts
            // the override.
            PKTHREAD a = host::threads::Create("mute request",
                                               [&] { set = static_cast<IUacBoolControl *>(unit)->SetCur(1, 0, request); });
            // The request is on the bus before the override comes.
            host::clock::Settle();
            PKTHREAD b = host::threads::Create("override", [&] { changed = unit->SetMuteOverride(override); });
            host::clock::Settle();
            // 100 ms is well past the two 20-frame delays, so both threads end before the Joins.
            host::clock::RunFor(host::Milliseconds(100));
            host::threads::Join(a);
            host::threads::Join(b);
            // The delay is removed before the next combination's SetMuteOverride.
            m_session->Port().Controller().Policy().controlDelayFrames = 0;

            EXPECT_EQ(set, STATUS_SUCCESS);
            EXPECT_EQ(changed, STATUS_SUCCESS);
            EXPECT_EQ(SetCurs(11).size(), 2u);
            // For each of the four pairs, the device must end with request | override, not with
            // the value computed before the override changed.
            EXPECT_EQ(cell.cur, request | override);
            // The override's request left only once the mute request had completed: the two are
            // one step each, never interleaved.
            std::vector<uint32_t> frames;
            const auto log = m_session->Port().Controller().Log();
            for (size_t i = urbs; i < log.size(); i++) {
                if (log[i].setup && log[i].setup->bRequest == USB_AUDIO_REQUEST_SET_CUR && (log[i].setup->wIndex >> 8) == 11) {
                    frames.push_back(log[i].frame);
                }
            }
            ASSERT_EQ(frames.size(), 2u);
            // The gap of at least 20 frames is the full delay of the first request, which shows
            // the second was held back until the first completed.
            EXPECT_GE(frames[1] - frames[0], 20u);
        }
    }
}

TEST_F(FamilyAUnitsTest, ThePersistentSwitchKeepsItsValueFromTheDevice)
{
    // Product 0x0701 gives unit 8 its switch form, built through the init that takes the function.
    StartProduct(0x0701);
    CFineScaledSwitchFeatureUnit *unit = BuildWithFunction<CFineScaledSwitchFeatureUnit>(ChipDescriptor(kUnit8));
    ASSERT_NE(unit, nullptr);
    ITopoEntity *node = Node(unit, 0);
    IBoolControl *control = nullptr;
    ASSERT_EQ(node->QueryInterface(IID_IBoolControl, (PVOID *)&control), STATUS_SUCCESS);
    control->Release();

    char text[32];
    // The registry value name comes from the node's id: for id 7 it is "Unit07_ 0_0".
    snprintf(text, sizeof(text), "Unit%02u_ 0_0", unsigned(node->GetId()));
    const std::string ascii = text;
    const std::u16string name(ascii.begin(), ascii.end());
    Chip().ClearLog();
    host::registry::ClearWrites();
    // The switch only saves. No request reaches the chip, and the one registry write holds the
    // single byte 1.
    EXPECT_EQ(control->SetValue(0, 1), STATUS_SUCCESS);
    EXPECT_TRUE(Chip().Log().empty());
    std::vector<host::registry::Write> writes = RegistryWritesNamed(name);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].data, usbsim::Bytes{1});
    BYTE value = 0;
    EXPECT_EQ(control->GetValue(0, &value), STATUS_SUCCESS);
    EXPECT_EQ(value, 1);

    // Only index 0 exists, and index 1 is refused without a request.
    EXPECT_EQ(control->SetValue(1, 1), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(Chip().Log().empty());
}

TEST_F(FamilyAUnitsTest, TheRegisterSwitchLightsRegister1)
{
    // Product 0x0702 gives units 8 and 15 the register form, with a third node after mute and
    // volume.
    StartProduct(0x0702);
    CFineScaledRegisterFeatureUnit *unit = BuildFamily<CFineScaledRegisterFeatureUnit>(ChipDescriptor(kUnit8));
    ASSERT_NE(unit, nullptr);
    ULONG count = 0;
    ASSERT_EQ(unit->GetNodeCount(&count), STATUS_SUCCESS);
    ASSERT_EQ(count, 3u);
    IBoolControl *control = nullptr;
    ASSERT_EQ(Node(unit, 2)->QueryInterface(IID_IBoolControl, (PVOID *)&control), STATUS_SUCCESS);
    control->Release();

    size_t before = Chip().RegisterWrites().size();
    // In register 1's LED bits, a value of 1 writes 0x10 and a value of 0 writes 0x30, one write
    // per set.
    EXPECT_EQ(control->SetValue(0, 1), STATUS_SUCCESS);
    EXPECT_EQ(control->SetValue(0, 0), STATUS_SUCCESS);
    EXPECT_EQ(control->SetValue(0, 1), STATUS_SUCCESS);
    EXPECT_EQ(LedWrites(before), (std::vector<uint16_t>{0x10, 0x30, 0x10}));
    BYTE value = 9;
    EXPECT_EQ(control->GetValue(0, &value), STATUS_SUCCESS);
    EXPECT_EQ(value, 1);
    EXPECT_EQ(control->GetValue(1, &value), STATUS_INVALID_PARAMETER);

    // Index 1 writes nothing.
    before = Chip().RegisterWrites().size();
    EXPECT_EQ(control->SetValue(1, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Chip().RegisterWrites().size(), before);

    // A write the chip refuses keeps nothing.
    host::registry::ClearWrites();
    // A stalled register write fails SetValue. The value stays 1 and nothing is saved to the
    // registry.
    Chip().AddControlFault(kSetReport, usbsim::ControlFault::Stalled(), 1);
    EXPECT_NE(control->SetValue(0, 0), STATUS_SUCCESS);
    EXPECT_EQ(control->GetValue(0, &value), STATUS_SUCCESS);
    EXPECT_EQ(value, 1);
    EXPECT_TRUE(host::registry::Writes().empty());

    // The return to D0 writes it again (after the chip's own settings).
    POWER_STATE state;
    // Going to D3 and back to D0 must write the LED bits again. The last write is the kept value
    // 1, shown as 0x10.
    state.DeviceState = PowerDeviceD3;
    FamilyA().PowerChangeState(state);
    before = Chip().RegisterWrites().size();
    state.DeviceState = PowerDeviceD0;
    FamilyA().PowerChangeState(state);
    std::vector<uint16_t> writes = LedWrites(before);
    ASSERT_FALSE(writes.empty());
    EXPECT_EQ(writes.back(), 0x10);

    // Without the function, a register switch cannot set.
    CFineScaledRegisterFeatureUnit *orphan = BuildClass<CFineScaledRegisterFeatureUnit>(ChipDescriptor(kUnit15));
    ASSERT_NE(orphan, nullptr);
    ASSERT_EQ(Node(orphan, 2)->QueryInterface(IID_IBoolControl, (PVOID *)&control), STATUS_SUCCESS);
    control->Release();
    before = Chip().RegisterWrites().size();
    EXPECT_EQ(control->SetValue(0, 1), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Chip().RegisterWrites().size(), before);
}

// What a node is, as the tests tell the classes apart.
struct NodeShape {
    // A node is told apart by its kind and by whether it answers IStreamProcessor and
    // ISelectionListener.
    ULONG kind;
    bool processor;
    bool listener;
    bool operator==(const NodeShape &o) const { return kind == o.kind && processor == o.processor && listener == o.listener; }
};
std::ostream &operator<<(std::ostream &out, const NodeShape &n)
{
    return out << "{kind " << n.kind << (n.processor ? ", processor" : "") << (n.listener ? ", listener" : "") << "}";
}

// Node i must have id firstId + i, so a unit's nodes take consecutive ids starting at the
// function's entity count before the build.
std::vector<NodeShape> Shapes(CUacUnit *unit, ULONG firstId)
{
    std::vector<NodeShape> shapes;
    ULONG count = 0;
    unit->GetNodeCount(&count);
    for (ULONG i = 0; i < count; i++) {
        ITopoEntity *node = nullptr;
        EXPECT_EQ(unit->GetNode(i, &node), STATUS_SUCCESS);
        EXPECT_EQ(node->GetId(), firstId + i);
        if (i > 0) {
            // Chained: each node's one source is the node before it.
            ULONG sources[2] = {};
            // Room for two sources is offered, so a node reporting two would be caught. Exactly
            // one source is expected.
            ULONG n = 2;
            EXPECT_EQ(node->GetSourceIds(&n, sources), STATUS_SUCCESS);
            EXPECT_EQ(n, 1u);
            EXPECT_EQ(sources[0], firstId + i - 1);
        }
        PVOID object = nullptr;
        // Each interface is probed by QueryInterface, and any reference it returns is released at
        // once.
        bool processor = NT_SUCCESS(node->QueryInterface(IID_IStreamProcessor, &object));
        if (processor) {
            PUNKNOWN(object)->Release();
        }
        bool listener = NT_SUCCESS(node->QueryInterface(IID_ISelectionListener, &object));
        if (listener) {
            PUNKNOWN(object)->Release();
        }
        shapes.push_back({node->GetKind(), processor, listener});
    }
    return shapes;
}

TEST_F(FamilyAUnitsTest, EachClassBuildsItsNodesInOrderAndChained)
{
    StartProduct(0x0702);
    // Plain mute and volume nodes answer neither interface. Only unit 13's nodes are processors,
    // and only unit 16's mute is also a listener.
    const NodeShape mute{EntityKindMute, false, false}, volume{EntityKindVolume, false, false};
    struct Case {
        const char *name;
        std::function<CUacUnit *()> build;
        std::vector<NodeShape> nodes;
    } const cases[] = {
        {"unit 13", [&] { return BuildFamily<CLedMuteFeatureUnit>(ChipDescriptor(kUnit13)); },
         {{EntityKindMute, true, false}, {EntityKindVolume, true, false}}},
        {"unit 16", [&] { return BuildWithFunction<CGainNodeFeatureUnit>(ChipDescriptor(kUnit16)); },
         {{EntityKindMute, true, true}}},
        {"unit 8, switch", [&] { return BuildWithFunction<CFineScaledSwitchFeatureUnit>(ChipDescriptor(kUnit8)); },
         {mute, volume}},
        {"unit 15, register", [&] { return BuildFamily<CFineScaledRegisterFeatureUnit>(ChipDescriptor(kUnit15)); },
         {mute, volume, {EntityKindSoftSwitch, false, false}}},
        {"unit 9", [&] { return BuildClass<CScaledFeatureUnit>(ChipDescriptor(kUnit9)); }, {mute, volume}},
        {"unit 11", [&] { return BuildClass<COverrideMuteFeatureUnit>(ChipDescriptor(kUnit11)); }, {mute, volume}},
        {"unit 2", [&] { return BuildClass<CFineScaledFeatureUnit>(ChipDescriptor(kUnit2)); }, {mute, volume}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The count is taken before each build, and afterwards it must rise by exactly the number
        // of the unit's nodes.
        ULONG firstId = FamilyA().GetEntityCount();
        CUacUnit *unit = c.build();
        ASSERT_NE(unit, nullptr);
        EXPECT_EQ(Shapes(unit, firstId), c.nodes);
        EXPECT_EQ(FamilyA().GetEntityCount(), firstId + c.nodes.size());
    }
}

TEST_F(FamilyAUnitsTest, EveryInitRefusesWhatCannotFormTheUnit)
{
    StartProduct(0x0702);
    // The entries give the master no mute bit, and every init answers that with
    // STATUS_INSUFFICIENT_RESOURCES.
    const std::vector<UCHAR> noMute = FeatureDescriptor(13, {0x00, 0x02, 0x02});
    std::vector<UCHAR> shortOne = FeatureDescriptor(13, {0x01, 0x02, 0x02});
    // bLength 6 is shorter than the seven bytes that a unit with three entries and iFeature would
    // need.
    shortOne[0] = 6;
    std::vector<UCHAR> notAFeatureUnit = FeatureDescriptor(13, {0x01, 0x02, 0x02});
    // Subtype 5 is not the audio class FEATURE_UNIT subtype 0x06.
    notAFeatureUnit[2] = 0x05;
    std::vector<UCHAR> notClassSpecific = FeatureDescriptor(13, {0x01, 0x02, 0x02});
    // Type 4 is the standard interface descriptor type, not the class-specific 0x24.
    notClassSpecific[1] = 0x04;
    struct Descriptor {
        const char *name;
        const std::vector<UCHAR> *bytes;
        NTSTATUS status;
    } const descriptors[] = {
        {"no mute", &noMute, STATUS_INSUFFICIENT_RESOURCES},
        {"bLength 6", &shortOne, STATUS_INVALID_PARAMETER},
        {"subtype 5", &notAFeatureUnit, STATUS_INVALID_PARAMETER},
        {"type 4", &notClassSpecific, STATUS_INVALID_PARAMETER},
    };
    for (const Descriptor &d : descriptors) {
        PVOID bytes = PVOID(d.bytes->data());
        struct Init {
            const char *name;
            std::function<CUacUnit *()> build;
        } const inits[] = {
            {"unit 13", [&] { return BuildFamily<CLedMuteFeatureUnit>(bytes, d.status); }},
            {"unit 16", [&] { return BuildWithFunction<CGainNodeFeatureUnit>(bytes, d.status); }},
            {"switch", [&] { return BuildWithFunction<CFineScaledSwitchFeatureUnit>(bytes, d.status); }},
            {"register", [&] { return BuildFamily<CFineScaledRegisterFeatureUnit>(bytes, d.status); }},
            {"scaled", [&] { return BuildClass<CScaledFeatureUnit>(bytes, d.status); }},
            {"override", [&] { return BuildClass<COverrideMuteFeatureUnit>(bytes, d.status); }},
        };
        for (const Init &i : inits) {
            SCOPED_TRACE(testing::Message() << d.name << ", " << i.name);
            // Live blocks of both pool tags and the entity count are taken before the build. A
            // refused init must leave all three as they were and return NULL.
            const uint64_t copies = LiveBlocks("AUAT"), objects = LiveBlocks("FMLA");
            const ULONG entities = FamilyA().GetEntityCount();
            EXPECT_EQ(i.build(), nullptr);
            EXPECT_EQ(FamilyA().GetEntityCount(), entities);
            EXPECT_EQ(LiveBlocks("AUAT"), copies);
            EXPECT_EQ(LiveBlocks("FMLA"), objects);
        }
    }
}

TEST_F(FamilyAUnitsTest, AnUnallocatableNodeIsSkippedUnlessItIsTheMute)
{
    StartProduct(0x0702);
    struct Case {
        const char *name;
        std::function<CUacUnit *(NTSTATUS)> build;
        // The index counts node objects only, so 1 is the first node the unit allocates.
        uint64_t failing;           // the nth node object
        NTSTATUS status;
        size_t nodes;
    } const cases[] = {
        {"unit 13: mute", [&](NTSTATUS s) { return BuildFamily<CLedMuteFeatureUnit>(ChipDescriptor(kUnit13), s); }, 1,
         STATUS_INSUFFICIENT_RESOURCES, 0},
        {"unit 13: gain", [&](NTSTATUS s) { return BuildFamily<CLedMuteFeatureUnit>(ChipDescriptor(kUnit13), s); }, 2,
         STATUS_SUCCESS, 1},
        {"unit 16: mute", [&](NTSTATUS s) { return BuildWithFunction<CGainNodeFeatureUnit>(ChipDescriptor(kUnit16), s); },
         1, STATUS_INSUFFICIENT_RESOURCES, 0},
        {"switch: switch", [&](NTSTATUS s) { return BuildWithFunction<CFineScaledSwitchFeatureUnit>(ChipDescriptor(kUnit8), s); },
         1, STATUS_INSUFFICIENT_RESOURCES, 0},
        {"switch: volume", [&](NTSTATUS s) { return BuildWithFunction<CFineScaledSwitchFeatureUnit>(ChipDescriptor(kUnit8), s); },
         2, STATUS_SUCCESS, 1},
        {"register: register switch", [&](NTSTATUS s) { return BuildFamily<CFineScaledRegisterFeatureUnit>(ChipDescriptor(kUnit15), s); },
         3, STATUS_SUCCESS, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const uint64_t objects = LiveBlocks("FMLA");
        // The unit itself is the first object of the tag.
        host::pool::FailNthOfTag(host::pool::Tag("FMLA"), 1 + c.failing);
        CUacUnit *unit = c.build(c.status);
        // The failure is cleared at once so that no later allocation of the tag is refused.
        host::pool::ClearFailures();
        size_t nodes = 0;
        if (unit) {
            ULONG count = 0;
            unit->GetNodeCount(&count);
            nodes = count;
        }
        EXPECT_EQ(nodes, c.nodes);
        // What stays: the unit the function holds, if any, and every node it built; a node of a
        // refused unit stays in the function's entity list until the function goes.
        if (unit) {
            // The unit itself plus each node it kept must still be live.
            EXPECT_EQ(LiveBlocks("FMLA"), objects + 1 + c.nodes);
        }
    }
}

}  // namespace
