//
// FamilyCFeatureUnits.cpp: the fixed ranges and level conversions of the family C feature units.
//
// d is the device's signed 16-bit value in 1/256 dB, v the 16.16 dB value. The minimum (0x8000,
// 0x80000000) never reaches these conversions, and the nodes hand SetCur only values inside the
// unit's range, truncated to its resolution. Shifts are arithmetic; divisions truncate toward
// zero.
//

#include "usb/units/FamilyCFeatureUnits.h"
#include "usb/units/WireLevels.h"

// 16.16 dB.
#define DB(x)               LONG((x) * 0x10000L)
#define DB_1_5              LONG(0x00018000)

//
// Unit 9 sends 0.75 dB per decibel of v, v rounded up to a whole decibel, less 1/16 dB: 0 dB
// goes as -16, -1 dB as -208, -37 dB as -7120. Reading gives back the whole decibel.
//
#define UNIT9_OFFSET        16
#define UNIT9_STEP          192

static LONG Unit9Read(_In_ USHORT Wire, _In_ ULONG Width)
{
    UNREFERENCED_PARAMETER(Width);

    LONG d = SHORT(Wire);
    return ((d + UNIT9_OFFSET) / UNIT9_STEP) * DB(1);
}

static USHORT Unit9Write(_In_ LONG Level, _In_ ULONG Width)
{
    UNREFERENCED_PARAMETER(Width);

    LONGLONG decibels = (-LONGLONG(Level)) >> 16;
    return USHORT(-UNIT9_OFFSET - UNIT9_STEP * decibels);
}

//
// Unit 13 maps -13.5 to +9 dB onto the device's 0 to +22.5 dB, in 1.5 dB steps rounded down.
// The sum is unsigned: the nodes clamp v to the range first, so it never goes below 0.
//
#define UNIT13_DEVICE_OFFSET    3456        // +13.5 dB in 1/256 dB
#define UNIT13_DEVICE_STEP      384         // 1.5 dB in 1/256 dB
#define UNIT13_LEVEL_OFFSET     ULONG(0x000D8000)  // +13.5 dB

static LONG Unit13Read(_In_ USHORT Wire, _In_ ULONG Width)
{
    UNREFERENCED_PARAMETER(Width);

    LONG d = SHORT(Wire);
    return ((d - UNIT13_DEVICE_OFFSET) / UNIT13_DEVICE_STEP) * DB_1_5;
}

static USHORT Unit13Write(_In_ LONG Level, _In_ ULONG Width)
{
    UNREFERENCED_PARAMETER(Width);

    ULONG sum = ULONG(Level) + UNIT13_LEVEL_OFFSET;
    return USHORT(sum / ULONG(DB_1_5) * UNIT13_DEVICE_STEP);
}

// Units 9 and 13 convert every level alike.
static const FAMILY_FEATURE_RULES g_Unit9Rules = {
    FAMILY_C_OBJECT_TAG, DB(0), DB(-37), DB(1),
    {2, 2, 2, FALSE, Unit9Read, Unit9Write},
    {2, 2, 2, FALSE, Unit9Read, Unit9Write},
};

// The maximum is 9 dB and one 1/65536 step; the nodes' truncation to the resolution makes it
// 9 dB.
static const FAMILY_FEATURE_RULES g_Unit13Rules = {
    FAMILY_C_OBJECT_TAG, LONG(0x00090001), LONG(0xFFF28000), DB_1_5,     // -13.5 dB
    {2, 2, 2, FALSE, Unit13Read, Unit13Write},
    {2, 2, 2, FALSE, Unit13Read, Unit13Write},
};

// Unit 10 passes 1/256 dB through; the device answers bass, mid and treble in a byte of 1/4 dB.
static const FAMILY_FEATURE_RULES g_Unit10Rules = {
    FAMILY_C_OBJECT_TAG, LONG(0x00168000), DB(0), DB_1_5,                // +22.5 dB
    {2, 2, 2, FALSE, WireToLevel, LevelToWire},
    {1, 2, 2, FALSE, WireToLevel, LevelToWire},
};

CFamilyCFeatureUnitId9::CFamilyCFeatureUnitId9(_In_opt_ PUNKNOWN UnknownOuter, _In_ ULONG Id)
    : CFamilyFeatureUnit(UnknownOuter, Id, &g_Unit9Rules)
{
}

NTSTATUS CFamilyCFeatureUnitId9::InitFamilyCFeatureUnitId9(_In_ PVOID Descriptor,
                                                           _In_ PUNKNOWN Owner,
                                                           _In_ CAudioHal *AudioFunction)
{
    PAGED_CODE();

    return InitFromDescriptor(Descriptor, Owner, AudioFunction);
}

CFamilyCFeatureUnitId10::CFamilyCFeatureUnitId10(_In_opt_ PUNKNOWN UnknownOuter, _In_ ULONG Id)
    : CFamilyFeatureUnit(UnknownOuter, Id, &g_Unit10Rules)
{
}

NTSTATUS CFamilyCFeatureUnitId10::InitFamilyCFeatureUnit(_In_ PVOID Descriptor, _In_ PUNKNOWN Owner,
                                                         _In_ CAudioHal *AudioFunction)
{
    PAGED_CODE();

    return InitFromDescriptor(Descriptor, Owner, AudioFunction);
}

CFamilyCFeatureUnitId13::CFamilyCFeatureUnitId13(_In_opt_ PUNKNOWN UnknownOuter, _In_ ULONG Id)
    : CFamilyFeatureUnit(UnknownOuter, Id, &g_Unit13Rules)
{
}

NTSTATUS CFamilyCFeatureUnitId13::InitFamilyCFeatureUnit(_In_ PVOID Descriptor, _In_ PUNKNOWN Owner,
                                                         _In_ CAudioHal *AudioFunction)
{
    PAGED_CODE();

    return InitFromDescriptor(Descriptor, Owner, AudioFunction);
}
