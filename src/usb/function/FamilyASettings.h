//
// FamilyASettings.h
//
// What a family-A product enables, decided at device start from the chip's identity registers,
// the fourteen switches under "Settings" and the build's table of family-A devices: the switches
// the descriptor rebuild works from, the feature mask, whether the HID poll thread runs and the
// initial value of chip register 1.
//
// The rule reads the registry only through the reader it is given, so that it runs the same on
// the device start and on a record of it. PASSIVE_LEVEL.
//
#pragma once

#include <wdm.h>

#include "config/BuildConfig.h"

// The chip identity the table's rows may ask for: register 9 reads this, and register 8 masked
// with FAMILY_A_REGISTER8_MASK reads FAMILY_A_REGISTER8_IDENTITY.
#define FAMILY_A_REGISTER9_IDENTITY     0x9F
#define FAMILY_A_REGISTER8_MASK         0x63
#define FAMILY_A_REGISTER8_IDENTITY     0x03

// The feature mask of every family-A device that no table row changes.
#define FAMILY_A_FEATURE_MASK           0x003FE08F

// No table row matched.
#define FAMILY_A_NO_TABLE_ROW           MAXULONG

// Where a switch's value came from; the later step wins.
typedef enum _FAMILY_A_SWITCH_SOURCE
{
    FamilyASwitchDefault = 0,
    FamilyASwitchSettings,          // a value under "Settings"
    FamilyASwitchTableRow,          // the matching row of the device table
    FamilyASwitchChipIdentity,      // the 6-channel chip in no row: 8-channel output off
    FamilyASwitchTwoChannelRule,    // cleared because 2-channel output is off
} FAMILY_A_SWITCH_SOURCE;

typedef struct _FAMILY_A_SETTINGS
{
    UCHAR       Register9;                  // as read; 0 when the read failed
    UCHAR       Register8;                  // as read, masked with FAMILY_A_REGISTER8_MASK
    BOOLEAN     ChipIdentity;               // register 9 and 8 name the 6-channel chip
    UCHAR       Switches[BuildConfig::FamilyASwitchCount];
    UCHAR       Sources[BuildConfig::FamilyASwitchCount];   // FAMILY_A_SWITCH_SOURCE
    ULONG       TableRow;                   // the row applied, or FAMILY_A_NO_TABLE_ROW
    ULONG       FeatureMask;
    BOOLEAN     HidPoll;
    BOOLEAN     HasRegister1;               // the row gives chip register 1 its initial value
    USHORT      Register1;
} FAMILY_A_SETTINGS, *PFAMILY_A_SETTINGS;

//
// Reads the 4-byte binary value Name under "Settings" into *Value, which holds the default on
// entry. A value shorter than 4 bytes replaces only its own bytes; a longer one, or one that
// cannot be read, leaves *Value as it was and gives a failure.
//
typedef NTSTATUS FAMILY_A_SWITCH_READER(_In_opt_ PVOID Context, _In_ PCWSTR Name, _Inout_ PULONG Value);
typedef FAMILY_A_SWITCH_READER *PFAMILY_A_SWITCH_READER;

// The registry value name of each switch, in the order of BuildConfig::FamilyASwitch.
PCWSTR FamilyASwitchName(_In_ ULONG Switch);

//
// Decides the settings of the device VendorId:ProductId whose identity registers read Register9
// and Register8 (unmasked), with the switches Reader gives.
//
VOID ResolveFamilyASettings(_In_ USHORT VendorId,
                            _In_ USHORT ProductId,
                            _In_ UCHAR Register9,
                            _In_ UCHAR Register8,
                            _In_ PFAMILY_A_SWITCH_READER Reader,
                            _In_opt_ PVOID ReaderContext,
                            _Out_ PFAMILY_A_SETTINGS Settings);
