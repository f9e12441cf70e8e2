//
// AdapterCommonRegistry.cpp
//
// The device's display name: written as a string value of the Enum key of each of the device's
// hardware ids.
//
#include "usb/device/AdapterCommon.h"
#include "config/BuildConfig.h"
#include "util/PoolTag.h"

#define DEVICE_REGISTRY_TAG         POOL_TAG('U', 'S', 'B', 'd')
#define FRIENDLY_NAME_TAG           POOL_TAG('F', 'M', 'L', 'F')

// The display name is copied into a buffer of this size and measured up to this many bytes.
#define FRIENDLY_NAME_BUFFER_BYTES  260
#define FRIENDLY_NAME_MAX_BYTES     100

// The name is written with its terminator, so the terminator must lie within the measured part.
C_ASSERT(sizeof(BuildConfig::FixedDisplayName) <= FRIENDLY_NAME_MAX_BYTES + sizeof(WCHAR));
C_ASSERT(sizeof(BuildConfig::FixedDisplayName) <= FRIENDLY_NAME_BUFFER_BYTES);

// Room for the fixed parts of an Enum key path and its terminator.
#define ENUM_PATH_EXTRA_BYTES       128

static const PCWSTR g_EnumKeyFormats[] =
{
    TEXT("\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Enum\\%s\\%s"),
    TEXT("\\Registry\\Machine\\Enum\\%s\\%s"),
};

typedef struct _DEVICE_REGISTRY_VALUE
{
    ULONG   Kind;
    PCWSTR  ValueName;
} DEVICE_REGISTRY_VALUE;

static const DEVICE_REGISTRY_VALUE g_DeviceRegistryValues[] =
{
    { DEVICE_REGISTRY_DEVICE_DESC,   TEXT("DeviceDesc") },
    { DEVICE_REGISTRY_MFG,           TEXT("Mfg") },
    { DEVICE_REGISTRY_FRIENDLY_NAME, TEXT("FriendlyName") },
};

// Characters of String before its terminator, looking at no more than MaxChars.
static ULONG BoundedLength(_In_reads_(MaxChars) PCWSTR String, _In_ ULONG MaxChars)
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
// Sets the value under the Enum key of one hardware id: the current control set's Enum tree
// first, the older one when that key does not open.
//
static NTSTATUS WriteEnumKeyValue(_In_ PCWSTR HardwareId, _In_ ULONG HardwareIdChars,
                                  _In_ PCWSTR KeyName, _In_ ULONG KeyNameChars,
                                  _In_ PCWSTR ValueName, _In_ ULONG ByteCount, _In_ PVOID Data)
{
    PAGED_CODE();

    ULONG pathBytes = 2 * (HardwareIdChars + KeyNameChars) + ENUM_PATH_EXTRA_BYTES;
    PWSTR path = (PWSTR)ExAllocatePoolWithTag(PagedPool, pathBytes, DEVICE_REGISTRY_TAG);
    if (path == NULL)
    {
        return STATUS_NO_MEMORY;
    }

    NTSTATUS ntStatus = STATUS_UNSUCCESSFUL;
    HANDLE key = NULL;
    for (ULONG format = 0; format < RTL_NUMBER_OF(g_EnumKeyFormats); format++)
    {
        RtlZeroMemory(path, pathBytes);
        _snwprintf(path, pathBytes / sizeof(WCHAR) - 1, g_EnumKeyFormats[format], HardwareId,
                   KeyName);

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
        UNICODE_STRING valueName;
        RtlInitUnicodeString(&valueName, ValueName);
        ntStatus = ZwSetValueKey(key, &valueName, 0, REG_SZ, Data, ByteCount);
        ZwClose(key);
    }

    ExFreePoolWithTag(path, DEVICE_REGISTRY_TAG);
    return ntStatus;
}

NTSTATUS CAdapterCommon::WriteDeviceRegistryString(_In_ ULONG Kind, _In_ ULONG ByteCount,
                                                   _In_reads_bytes_(ByteCount) PVOID Data)
{
    PAGED_CODE();

    PCWSTR valueName = NULL;
    for (ULONG index = 0; index < RTL_NUMBER_OF(g_DeviceRegistryValues); index++)
    {
        if (g_DeviceRegistryValues[index].Kind == Kind)
        {
            valueName = g_DeviceRegistryValues[index].ValueName;
        }
    }
    if (valueName == NULL)
    {
        return STATUS_INVALID_PARAMETER;
    }

    PWSTR hardwareIds = NULL;
    ULONG hardwareIdChars = 0;
    PWSTR keyName = NULL;

    NTSTATUS ntStatus = ReadHardwareIds(m_PhysicalDeviceObject, &hardwareIds, &hardwareIdChars);
    if (NT_SUCCESS(ntStatus))
    {
        ntStatus = ReadDeviceKeyName(m_PhysicalDeviceObject, &keyName);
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

            ntStatus = WriteEnumKeyValue(id, usedChars, keyName, keyNameChars, valueName,
                                         ByteCount, Data);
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

STDMETHODIMP_(NTSTATUS) CAdapterCommon::WriteFixedFriendlyName()
{
    PAGED_CODE();

    // Only a device that names itself gets a display name.
    if (m_ProductStringIndex == 0)
    {
        return STATUS_SUCCESS;
    }

    PWSTR name = (PWSTR)ExAllocatePoolWithTag(NonPagedPoolNx, FRIENDLY_NAME_BUFFER_BYTES,
                                              FRIENDLY_NAME_TAG);
    if (name == NULL)
    {
        return STATUS_SUCCESS;
    }
    RtlZeroMemory(name, FRIENDLY_NAME_BUFFER_BYTES);
    RtlCopyMemory(name, BuildConfig::FixedDisplayName, sizeof(BuildConfig::FixedDisplayName));

    ULONG nameBytes = BoundedLength(name, FRIENDLY_NAME_MAX_BYTES / sizeof(WCHAR)) * sizeof(WCHAR);

    // Registry failures leave the device without a display name and nothing else.
    WriteDeviceRegistryString(DEVICE_REGISTRY_FRIENDLY_NAME, nameBytes + sizeof(WCHAR), name);

    ExFreePoolWithTag(name, FRIENDLY_NAME_TAG);
    return STATUS_SUCCESS;
}
