//
// Settings.cpp: reading and writing values under the driver key's "Settings" subkey.
//
#include "config/Settings.h"
#include "util/PoolTag.h"

// Reads or writes one value below the driver key's "Settings" subkey. AccessSetting opens the
// driver key, then "Settings", then the optional subkey, works on the innermost key it opened, and
// releases them in reverse order. A read goes through a pool scratch buffer and copies into the
// caller's buffer only when the stored data fits. The binary and indexed helpers narrow the call
// to REG_BINARY with no subkey; the indexed helper builds the value name from the prefix and the
// index.
#define SETTINGS_SCRATCH_TAG    POOL_TAG('h', 'l', 'e', 'p')

// KEY_VALUE_PARTIAL_INFORMATION's header plus room for 4 bytes more than the caller asked for.
#define SETTINGS_SCRATCH_EXTRA  16

// Longest indexed value name, in characters, without the terminator.
#define INDEXED_NAME_CHARS      49

static const WCHAR SettingsKeyName[] = TEXT("Settings");

//
// Opens (creating where needed) the key Name below Parent.
//
static NTSTATUS OpenSettingsSubKey(PREGISTRYKEY Parent, PCWSTR Name, PREGISTRYKEY *SubKey)
{
    PAGED_CODE();

    UNICODE_STRING keyName;
    RtlInitUnicodeString(&keyName, Name);

    return Parent->NewSubKey(SubKey, NULL, KEY_QUERY_VALUE, &keyName, 0, NULL);
}

static NTSTATUS ReadSettingValue(PREGISTRYKEY Key, PUNICODE_STRING ValueName, PVOID Buffer, ULONG Length)
{
    PAGED_CODE();

    // Without this check, Length = MAXULONG - 15 would wrap scratchLength around to 0.
    if (Length > MAXULONG - SETTINGS_SCRATCH_EXTRA)
    {
        return STATUS_INVALID_PARAMETER;
    }

    ULONG scratchLength = Length + SETTINGS_SCRATCH_EXTRA;
    PKEY_VALUE_PARTIAL_INFORMATION info = (PKEY_VALUE_PARTIAL_INFORMATION)
        ExAllocatePoolWithTag(PagedPool, scratchLength, SETTINGS_SCRATCH_TAG);
    if (info == NULL)
    {
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    ULONG resultLength = 0;
    // The header before Data takes 12 bytes, so for Length 8 the 24-byte scratch buffer holds up
    // to 12 data bytes. A 12-byte value is returned here and then refused by the size check below;
    // a 13-byte value makes this query itself fail.
    NTSTATUS ntStatus = Key->QueryValueKey(ValueName, KeyValuePartialInformation, info,
                                           scratchLength, &resultLength);
    if (NT_SUCCESS(ntStatus))
    {
        if (info->DataLength > Length)
        {
            ntStatus = STATUS_UNSUCCESSFUL;
        }
        else
        {
            RtlCopyMemory(Buffer, info->Data, info->DataLength);
        }
    }

    ExFreePoolWithTag(info, SETTINGS_SCRATCH_TAG);
    return ntStatus;
}

NTSTATUS AccessSetting(PDEVICE_OBJECT DeviceObject,
                       ULONG Operation,
                       PCWSTR SubKeyName,
                       PCWSTR ValueName,
                       ULONG ValueType,
                       PVOID Buffer,
                       ULONG Length)
{
    PAGED_CODE();

    if (ValueType != REG_SZ && ValueType != REG_BINARY && ValueType != REG_DWORD)
    {
        return STATUS_UNSUCCESSFUL;
    }

    PREGISTRYKEY driverKey = NULL;
    PREGISTRYKEY settingsKey = NULL;
    PREGISTRYKEY subKey = NULL;

    NTSTATUS ntStatus = PcNewRegistryKey(&driverKey, NULL, DriverRegistryKey, KEY_ALL_ACCESS,
                                         DeviceObject, NULL, NULL, 0, NULL);
    if (NT_SUCCESS(ntStatus))
    {
        ntStatus = OpenSettingsSubKey(driverKey, SettingsKeyName, &settingsKey);
    }
    // A failed open of "Settings" skips the subkey; settingsKey stays NULL then.
    if (NT_SUCCESS(ntStatus) && SubKeyName != NULL)
    {
        ntStatus = OpenSettingsSubKey(settingsKey, SubKeyName, &subKey);
    }

    if (NT_SUCCESS(ntStatus))
    {
        PREGISTRYKEY valueKey = subKey ? subKey : settingsKey;

        UNICODE_STRING valueName;
        RtlInitUnicodeString(&valueName, ValueName);

        // Any other Operation touches nothing and returns the successful open status.
        if (Operation == SETTINGS_READ)
        {
            ntStatus = ReadSettingValue(valueKey, &valueName, Buffer, Length);
        }
        else if (Operation == SETTINGS_WRITE)
        {
            ntStatus = valueKey->SetValueKey(&valueName, ValueType, Buffer, Length);
        }
    }

    // Keys that were never opened are still NULL, so after a partial failure only the opened keys
    // are released.
    if (subKey)
    {
        subKey->Release();
    }
    if (settingsKey)
    {
        settingsKey->Release();
    }
    if (driverKey)
    {
        driverKey->Release();
    }

    return ntStatus;
}

NTSTATUS AccessBinarySetting(PDEVICE_OBJECT DeviceObject,
                             ULONG Operation,
                             PVOID Buffer,
                             ULONG Length,
                             PCWSTR ValueName)
{
    PAGED_CODE();

    return AccessSetting(DeviceObject, Operation, NULL, ValueName, REG_BINARY, Buffer, Length);
}

NTSTATUS AccessIndexedSetting(PDEVICE_OBJECT DeviceObject,
                              ULONG Operation,
                              PVOID Buffer,
                              ULONG Length,
                              PCWSTR Prefix,
                              ULONG Index)
{
    PAGED_CODE();

    WCHAR valueName[INDEXED_NAME_CHARS + 1];
    RtlZeroMemory(valueName, sizeof(valueName));

    // A name longer than the buffer is cut; the last character stays the terminator.
    _snwprintf(valueName, INDEXED_NAME_CHARS, TEXT("%s%d"), Prefix, (LONG)Index);

    return AccessBinarySetting(DeviceObject, Operation, Buffer, Length, valueName);
}
