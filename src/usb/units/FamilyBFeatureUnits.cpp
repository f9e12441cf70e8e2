//
// FamilyBFeatureUnits.cpp: the fixed ranges and level conversions of the family B feature units.
//
// d is the device's signed 16-bit value in 1/256 dB, v the 16.16 dB value. The minimum (0x8000,
// 0x80000000) never reaches these conversions, and the nodes hand SetCur only values inside the
// unit's range, truncated to its resolution. Shifts are arithmetic; divisions truncate toward
// zero, in 64 bits where a sum could leave 32.
//

#include "usb/units/FamilyBFeatureUnits.h"
#include "usb/units/WireLevels.h"

// 16.16 dB.
#define DB(x)               LONG((x) * 0x10000L)
#define DB_1_5              LONG(0x00018000)

// Unit 9's table: row i stands for the device value -i dB and reads as the value of its column.
#define UNIT9_ROWS          38
#define UNIT9_DEVICE_STEP   (-256)      // 1 dB in 1/256 dB

static const SHORT g_Unit9Values[UNIT9_ROWS] = {
    0,     -192,  -256,  -320,  -386,  -455,  -527,  -599,  -676,  -752,
    -835,  -916,  -1006, -1096, -1193, -1290, -1395, -1503, -1618, -1736,
    -1866, -1999, -2145, -2296, -2465, -2637, -2816, -3046, -3277, -3533,
    -3840, -4198, -4582, -5120, -5767, -6707, -8294, -32768,
};

//
// Reading: the first row i from 1 whose device value lies below d gives the value of row i - 1;
// a d at or below the last row's reads as itself. The table is not continuous at its end:
// -36.3 dB reads as -32.4 dB, -37 dB as -37 dB.
//
static LONG Unit9Read(_In_ USHORT Wire, _In_ ULONG Width)
{
    UNREFERENCED_PARAMETER(Width);

    LONG d = SHORT(Wire);
    for (LONG i = 1; i < UNIT9_ROWS; i++) {
        if (UNIT9_DEVICE_STEP * i < d) {
            return LONG(g_Unit9Values[i - 1]) * 256;
        }
    }
    return d * 256;
}

// Writing: the first row whose value lies at or below v; the last row's (-128 dB) always does.
static USHORT Unit9Write(_In_ LONG Level, _In_ ULONG Width)
{
    UNREFERENCED_PARAMETER(Width);

    LONG w = SHORT(Level >> 8);
    LONG row = UNIT9_ROWS - 1;
    for (LONG i = 0; i < UNIT9_ROWS; i++) {
        if (g_Unit9Values[i] <= w) {
            row = i;
            break;
        }
    }
    return USHORT(UNIT9_DEVICE_STEP * row);
}

// 1.5 dB per device decibel, plus 6 dB: the device's -28 to +11 dB are -36 to +22.5 dB.
static LONG Unit13Read(_In_ USHORT Wire, _In_ ULONG Width)
{
    UNREFERENCED_PARAMETER(Width);

    LONG d = SHORT(Wire);
    return LONG(SHORT(((d >> 8) + 4) * 384)) * 256;
}

static USHORT Unit13Write(_In_ LONG Level, _In_ ULONG Width)
{
    UNREFERENCED_PARAMETER(Width);

    LONGLONG steps = (LONGLONG(Level) + DB(36)) / DB_1_5;
    return USHORT((steps - 28) * 256);
}

//
// The device's -23 to +3 dB are -6 to +33 dB: a device decibel D reads as (D + 15) x 1.5 dB
// + 6 dB, the exact inverse of the write.
//
static LONG Unit10Read(_In_ USHORT Wire, _In_ ULONG Width)
{
    UNREFERENCED_PARAMETER(Width);

    LONG d = SHORT(Wire);
    return ((d >> 8) + 15) * DB_1_5 + DB(6);
}

static USHORT Unit10Write(_In_ LONG Level, _In_ ULONG Width)
{
    UNREFERENCED_PARAMETER(Width);

    LONGLONG steps = (LONGLONG(Level) - DB(6)) / DB_1_5;
    return USHORT((steps - 15) * 256);
}

// Bass, mid and treble: the class's signed byte of 1/4 dB, in the device's own range.
#define FAMILY_B_TONE   {1, 1, 1, TRUE, WireToLevel, LevelToWire}

static const FAMILY_FEATURE_RULES g_Unit9Rules = {
    FAMILY_B_OBJECT_TAG, DB(0), DB(-33), LONG(0x00002000),    // 0.125 dB
    {2, 2, 2, FALSE, Unit9Read, Unit9Write},
    FAMILY_B_TONE,
};

static const FAMILY_FEATURE_RULES g_Unit10Rules = {
    FAMILY_B_OBJECT_TAG, DB(33), DB(-6), DB_1_5,
    {2, 2, 2, FALSE, Unit10Read, Unit10Write},
    FAMILY_B_TONE,
};

static const FAMILY_FEATURE_RULES g_Unit13Rules = {
    FAMILY_B_OBJECT_TAG, LONG(0x00168000), DB(-36), DB_1_5,   // +22.5 dB
    {2, 2, 2, FALSE, Unit13Read, Unit13Write},
    FAMILY_B_TONE,
};

CFamilyBFeatureUnitId9::CFamilyBFeatureUnitId9(_In_opt_ PUNKNOWN UnknownOuter, _In_ ULONG Id)
    : CFamilyFeatureUnit(UnknownOuter, Id, &g_Unit9Rules)
{
}

NTSTATUS CFamilyBFeatureUnitId9::InitFamilyBFeatureUnitId9(_In_ PVOID Descriptor,
                                                           _In_ PUNKNOWN Owner,
                                                           _In_ CAudioHal *AudioFunction)
{
    PAGED_CODE();

    return InitFromDescriptor(Descriptor, Owner, AudioFunction);
}

CFamilyBFeatureUnitId10::CFamilyBFeatureUnitId10(_In_opt_ PUNKNOWN UnknownOuter, _In_ ULONG Id)
    : CFamilyFeatureUnit(UnknownOuter, Id, &g_Unit10Rules)
{
}

NTSTATUS CFamilyBFeatureUnitId10::InitFamilyBFeatureUnit(_In_ PVOID Descriptor, _In_ PUNKNOWN Owner,
                                                         _In_ CAudioHal *AudioFunction)
{
    PAGED_CODE();

    return InitFromDescriptor(Descriptor, Owner, AudioFunction);
}

CFamilyBFeatureUnitId13::CFamilyBFeatureUnitId13(_In_opt_ PUNKNOWN UnknownOuter, _In_ ULONG Id)
    : CFamilyFeatureUnit(UnknownOuter, Id, &g_Unit13Rules)
{
}

NTSTATUS CFamilyBFeatureUnitId13::InitFamilyBFeatureUnit(_In_ PVOID Descriptor, _In_ PUNKNOWN Owner,
                                                         _In_ CAudioHal *AudioFunction)
{
    PAGED_CODE();

    return InitFromDescriptor(Descriptor, Owner, AudioFunction);
}
