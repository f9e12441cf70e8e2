//
// FamilyASettings.cpp
//
// The switches of a family-A product and the device table's overrides.
//
#include "usb/function/FamilyASettings.h"

// Works out a family-A product's switches in layers, each able to overwrite the one before. Every
// switch starts at its default here, and the reader may replace it by the value stored under the
// switch's name. Then the first matching device-table row overrides single switches; when no row
// matches, the chip identity read from the two registers turns 8-channel output off. Last, the
// 2-channel rule clears headphone and S/PDIF output. Sources keeps, for each switch, the layer
// that set it last.
typedef struct _FAMILY_A_SWITCH
{
    PCWSTR  Name;
    UCHAR   Default;
} FAMILY_A_SWITCH;

// In the order of BuildConfig::FamilyASwitch.
static const FAMILY_A_SWITCH g_FamilyASwitches[BuildConfig::FamilyASwitchCount] =
{
    { TEXT("DisableMicInTerminal"),     0 },
    { TEXT("DisableLineInTerminal"),    0 },
    { TEXT("DisableSpdifInTerminal"),   0 },
    { TEXT("DisableMicInAAUnit"),       0 },
    { TEXT("DisableLineInAAUnit"),      0 },
    { TEXT("DisableMicInRecUnit"),      0 },
    { TEXT("DisableLineInRecUnit"),     0 },
    { TEXT("DisableStereoMixRecUnit"),  1 },
    { TEXT("SupportHPOut"),             1 },
    { TEXT("SupportSpdifOut"),          1 },
    { TEXT("Disable2ChOutSupported"),   0 },
    { TEXT("Disable4ChOutSupported"),   0 },
    { TEXT("Disable6ChOutSupported"),   0 },
    { TEXT("Disable8ChOutSupported"),   0 },
};

// Gives NULL for any index at or past the table's end, so an unchecked switch number is allowed
// here.
PCWSTR FamilyASwitchName(_In_ ULONG Switch)
{
    return Switch < RTL_NUMBER_OF(g_FamilyASwitches) ? g_FamilyASwitches[Switch].Name : NULL;
}

// Switch is not range-checked here and must be below FamilyASwitchCount; value and source are
// always written together.
static VOID SetSwitch(_Inout_ PFAMILY_A_SETTINGS Settings, _In_ ULONG Switch, _In_ UCHAR Value,
                      _In_ FAMILY_A_SWITCH_SOURCE Source)
{
    Settings->Switches[Switch] = Value;
    Settings->Sources[Switch] = UCHAR(Source);
}

//
// The first row of the device's ids whose chip-identity condition holds.
//
static ULONG FindTableRow(_In_ USHORT VendorId, _In_ USHORT ProductId, _In_ BOOLEAN ChipIdentity)
{
    // Order decides: a row needing the chip identity is skipped when ChipIdentity is FALSE, so a
    // later row for the same ids without that condition is used instead.
    for (ULONG row = 0; row < RTL_NUMBER_OF(BuildConfig::FamilyADeviceTable); row++)
    {
        const BuildConfig::FamilyADeviceRow &entry = BuildConfig::FamilyADeviceTable[row];
        if (entry.VendorId == VendorId && entry.ProductId == ProductId &&
            (!entry.MatchChipIdentity || ChipIdentity))
        {
            return row;
        }
    }
    return FAMILY_A_NO_TABLE_ROW;
}

VOID ResolveFamilyASettings(_In_ USHORT VendorId,
                            _In_ USHORT ProductId,
                            _In_ UCHAR Register9,
                            _In_ UCHAR Register8,
                            _In_ PFAMILY_A_SWITCH_READER Reader,
                            _In_opt_ PVOID ReaderContext,
                            _Out_ PFAMILY_A_SETTINGS Settings)
{
    PAGED_CODE();

    // Without a table row, HidPoll, HasRegister1 and Register1 stay zero from this clear.
    RtlZeroMemory(Settings, sizeof(*Settings));
    Settings->Register9 = Register9;
    // Bits outside FAMILY_A_REGISTER8_MASK are removed before the identity compare, so they never
    // affect ChipIdentity.
    Settings->Register8 = UCHAR(Register8 & FAMILY_A_REGISTER8_MASK);
    Settings->ChipIdentity = Register9 == FAMILY_A_REGISTER9_IDENTITY &&
                             Settings->Register8 == FAMILY_A_REGISTER8_IDENTITY;
    Settings->FeatureMask = FAMILY_A_FEATURE_MASK;

    // The switches under "Settings": 4 bytes each, of which the low byte counts.
    for (ULONG index = 0; index < RTL_NUMBER_OF(g_FamilyASwitches); index++)
    {
        // Starting at the default means a reader that fails without writing leaves the default;
        // the value is taken either way, and only the source shows whether the reader succeeded.
        ULONG value = g_FamilyASwitches[index].Default;
        // UCHAR keeps the low byte only: a stored 0x100 becomes 0 and reads as off.
        NTSTATUS ntStatus = Reader(ReaderContext, g_FamilyASwitches[index].Name, &value);
        SetSwitch(Settings, index, UCHAR(value),
                  NT_SUCCESS(ntStatus) ? FamilyASwitchSettings : FamilyASwitchDefault);
    }

    Settings->TableRow = FindTableRow(VendorId, ProductId, Settings->ChipIdentity);
    if (Settings->TableRow != FAMILY_A_NO_TABLE_ROW)
    {
        const BuildConfig::FamilyADeviceRow &row = BuildConfig::FamilyADeviceTable[Settings->TableRow];
        // The index is the switch number, so row.Switches follows BuildConfig::FamilyASwitch
        // order; SwitchKeep entries keep the earlier value.
        for (ULONG index = 0; index < RTL_NUMBER_OF(row.Switches); index++)
        {
            if (row.Switches[index] != BuildConfig::SwitchKeep)
            {
                SetSwitch(Settings, index, UCHAR(row.Switches[index]), FamilyASwitchTableRow);
            }
        }
        if (row.HasFeatureMask)
        {
            Settings->FeatureMask = row.FeatureMask;
        }
        Settings->HidPoll = row.HidPoll;
        Settings->HasRegister1 = row.HasRegister1;
        Settings->Register1 = row.Register1;
    }
    else if (Settings->ChipIdentity)
    {
        // The 6-channel chip has no 8-channel output.
        SetSwitch(Settings, BuildConfig::Disable8ChOutSupported, 1, FamilyASwitchChipIdentity);
    }

    // Without 2-channel output there is neither headphone nor S/PDIF output.
    if (Settings->Switches[BuildConfig::Disable2ChOutSupported])
    {
        // Runs after the table row, so it overrides even a row's own SupportHPOut or
        // SupportSpdifOut; any nonzero Disable2ChOutSupported triggers it.
        SetSwitch(Settings, BuildConfig::SupportHPOut, 0, FamilyASwitchTwoChannelRule);
        SetSwitch(Settings, BuildConfig::SupportSpdifOut, 0, FamilyASwitchTwoChannelRule);
    }
}
