//
// DeviceEnumKeys.cpp
//
// The walk over the Enum keys of a device's hardware ids.
//
#include "usb/device/DeviceEnumKeys.h"
#include "util/PoolTag.h"

#include <ntddk.h>

#define DEVICE_REGISTRY_TAG         POOL_TAG('U', 'S', 'B', 'd')

// Room for the fixed parts of an Enum key path and its terminator.
#define ENUM_PATH_EXTRA_BYTES       128

// The current control set's Enum tree first, the older one when the key does not open there;
// with and without a subkey of the instance key.
static const PCWSTR g_EnumKeyFormats[] =
{
    TEXT("\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Enum\\%s\\%s"),
    TEXT("\\Registry\\Machine\\Enum\\%s\\%s"),
};
static const PCWSTR g_EnumSubKeyFormats[] =
{
    TEXT("\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Enum\\%s\\%s\\%s"),
    TEXT("\\Registry\\Machine\\Enum\\%s\\%s\\%s"),
};

// Characters of String before its terminator, looking at no more than MaxChars.
ULONG BoundedLength(_In_reads_(MaxChars) PCWSTR String, _In_ ULONG MaxChars)
{
    ULONG length = 0;
    while (length < MaxChars && String[length] != 0)
    {
        length++;
    }
    return length;
}

//
// The device's hardware-id list (REG_MULTI_SZ) in a PagedPool buffer the caller frees. The buffer
// carries two more zero characters than the device property, so the list always ends.
//
static NTSTATUS ReadHardwareIds(_In_ PDEVICE_OBJECT PhysicalDeviceObject,
                                _Out_ PWSTR *HardwareIds,
                                _Out_ PULONG BufferChars)
{
    PAGED_CODE();

    *HardwareIds = NULL;
    *BufferChars = 0;

    ULONG propertyBytes = 0;
    NTSTATUS ntStatus = IoGetDeviceProperty(PhysicalDeviceObject, DevicePropertyHardwareID, 0,
                                            NULL, &propertyBytes);
    if (ntStatus != STATUS_BUFFER_TOO_SMALL)
    {
        return ntStatus;
    }
    if (propertyBytes > MAXULONG - 2 * sizeof(WCHAR))
    {
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    ULONG bufferBytes = propertyBytes + 2 * sizeof(WCHAR);
    PWSTR ids = (PWSTR)ExAllocatePoolWithTag(PagedPool, bufferBytes, DEVICE_REGISTRY_TAG);
    if (ids == NULL)
    {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(ids, bufferBytes);

    ntStatus = IoGetDeviceProperty(PhysicalDeviceObject, DevicePropertyHardwareID, propertyBytes,
                                   ids, &propertyBytes);
    if (!NT_SUCCESS(ntStatus))
    {
        ExFreePoolWithTag(ids, DEVICE_REGISTRY_TAG);
        return ntStatus;
    }

    *HardwareIds = ids;
    *BufferChars = bufferBytes / sizeof(WCHAR);
    return STATUS_SUCCESS;
}

//
// The name of the device's own registry key, terminated, in a PagedPool buffer the caller frees.
//
static NTSTATUS ReadDeviceKeyName(_In_ PDEVICE_OBJECT PhysicalDeviceObject,
                                  _Out_ PWSTR *KeyName)
{
    PAGED_CODE();

    *KeyName = NULL;

    HANDLE deviceKey = NULL;
    NTSTATUS ntStatus = IoOpenDeviceRegistryKey(PhysicalDeviceObject,
                                                PLUGPLAY_REGKEY_DEVICE |
                                                    PLUGPLAY_REGKEY_CURRENT_HWPROFILE,
                                                KEY_ALL_ACCESS, &deviceKey);
    if (!NT_SUCCESS(ntStatus))
    {
        return ntStatus;
    }

    PKEY_BASIC_INFORMATION information = NULL;
    ULONG informationBytes = 0;
    ntStatus = ZwQueryKey(deviceKey, KeyBasicInformation, NULL, 0, &informationBytes);
    if (ntStatus == STATUS_BUFFER_TOO_SMALL || ntStatus == STATUS_BUFFER_OVERFLOW)
    {
        ntStatus = STATUS_SUCCESS;
        if (informationBytes < FIELD_OFFSET(KEY_BASIC_INFORMATION, Name))
        {
            ntStatus = STATUS_UNSUCCESSFUL;
        }
    }
    else if (NT_SUCCESS(ntStatus))
    {
        // A size query cannot succeed with no room at all.
        ntStatus = STATUS_UNSUCCESSFUL;
    }

    if (NT_SUCCESS(ntStatus))
    {
        information = (PKEY_BASIC_INFORMATION)ExAllocatePoolWithTag(PagedPool, informationBytes,
                                                                    DEVICE_REGISTRY_TAG);
        if (information == NULL)
        {
            ntStatus = STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    if (NT_SUCCESS(ntStatus))
    {
        ntStatus = ZwQueryKey(deviceKey, KeyBasicInformation, information, informationBytes,
                              &informationBytes);
    }
    if (NT_SUCCESS(ntStatus))
    {
        // The name is no longer than what the buffer holds after the fixed part.
        ULONG room = informationBytes - FIELD_OFFSET(KEY_BASIC_INFORMATION, Name);
        ULONG nameBytes = information->NameLength < room ? information->NameLength : room;
        nameBytes &= ~ULONG(sizeof(WCHAR) - 1);

        PWSTR name = (PWSTR)ExAllocatePoolWithTag(PagedPool, nameBytes + sizeof(WCHAR),
                                                  DEVICE_REGISTRY_TAG);
        if (name == NULL)
        {
            ntStatus = STATUS_INSUFFICIENT_RESOURCES;
        }
        else
        {
            RtlCopyMemory(name, information->Name, nameBytes);
            name[nameBytes / sizeof(WCHAR)] = 0;
            *KeyName = name;
        }
    }

    if (information)
    {
        ExFreePoolWithTag(information, DEVICE_REGISTRY_TAG);
    }
    ZwClose(deviceKey);
    return ntStatus;
}

//
// Opens the Enum key of one hardware id and visits it.
//
static NTSTATUS VisitEnumKey(_In_ PCWSTR HardwareId, _In_ ULONG HardwareIdChars,
                             _In_ PCWSTR KeyName, _In_ ULONG KeyNameChars,
                             _In_opt_ PCWSTR SubKey, _In_ PFN_ENUM_KEY_VISIT Visit, _In_ PVOID Context)
{
    PAGED_CODE();

    ULONG subKeyChars = SubKey ? BoundedLength(SubKey, MAXUSHORT) : 0;
    ULONG pathBytes = 2 * (HardwareIdChars + KeyNameChars + subKeyChars) + ENUM_PATH_EXTRA_BYTES;
    PWSTR path = (PWSTR)ExAllocatePoolWithTag(PagedPool, pathBytes, DEVICE_REGISTRY_TAG);
    if (path == NULL)
    {
        return STATUS_NO_MEMORY;
    }

    const PCWSTR *formats = SubKey ? g_EnumSubKeyFormats : g_EnumKeyFormats;
    NTSTATUS ntStatus = STATUS_UNSUCCESSFUL;
    HANDLE key = NULL;
    for (ULONG format = 0; format < RTL_NUMBER_OF(g_EnumKeyFormats); format++)
    {
        RtlZeroMemory(path, pathBytes);
        _snwprintf(path, pathBytes / sizeof(WCHAR) - 1, formats[format], HardwareId, KeyName, SubKey);

        UNICODE_STRING pathString;
        RtlInitUnicodeString(&pathString, path);
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &pathString,
                                   OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);

        ntStatus = ZwOpenKey(&key, KEY_ALL_ACCESS, &attributes);
        if (NT_SUCCESS(ntStatus))
        {
            break;
        }
    }

    if (NT_SUCCESS(ntStatus))
    {
        ntStatus = Visit(key, Context);
        ZwClose(key);
    }

    ExFreePoolWithTag(path, DEVICE_REGISTRY_TAG);
    return ntStatus;
}

NTSTATUS VisitHardwareIdKeys(_In_ PDEVICE_OBJECT PhysicalDeviceObject, _In_opt_ PCWSTR SubKey,
                             _In_ PFN_ENUM_KEY_VISIT Visit, _In_ PVOID Context)
{
    PAGED_CODE();

    PWSTR hardwareIds = NULL;
    ULONG hardwareIdChars = 0;
    PWSTR keyName = NULL;

    NTSTATUS ntStatus = ReadHardwareIds(PhysicalDeviceObject, &hardwareIds, &hardwareIdChars);
    if (NT_SUCCESS(ntStatus))
    {
        ntStatus = ReadDeviceKeyName(PhysicalDeviceObject, &keyName);
    }
    if (NT_SUCCESS(ntStatus) && hardwareIds != NULL)
    {
        ULONG keyNameChars = BoundedLength(keyName, MAXULONG);

        //
        // The first id ends at its first comma; the walk then goes on after the whole first
        // string, so that what followed the comma is not taken for an id of its own.
        //
        ULONG position = 0;
        BOOLEAN first = TRUE;
        while (position < hardwareIdChars && hardwareIds[position] != 0)
        {
            PWSTR id = hardwareIds + position;
            ULONG idChars = BoundedLength(id, hardwareIdChars - position);
            ULONG usedChars = idChars;

            if (first)
            {
                for (ULONG at = 0; at < idChars; at++)
                {
                    if (id[at] == WCHAR(','))
                    {
                        id[at] = 0;
                        usedChars = at;
                        break;
                    }
                }
                first = FALSE;
            }

            ntStatus = VisitEnumKey(id, usedChars, keyName, keyNameChars, SubKey, Visit, Context);
            position += idChars + 1;
        }
    }

    if (keyName)
    {
        ExFreePoolWithTag(keyName, DEVICE_REGISTRY_TAG);
    }
    if (hardwareIds)
    {
        ExFreePoolWithTag(hardwareIds, DEVICE_REGISTRY_TAG);
    }
    return ntStatus;
}
