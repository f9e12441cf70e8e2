//
// AdapterCommonRegistry.cpp
//
// The device's display name: written as a string value of the Enum key of each of the device's
// hardware ids.
//
#include "usb/device/AdapterCommon.h"
#include "usb/device/DeviceEnumKeys.h"
#include "config/BuildConfig.h"
#include "util/PoolTag.h"

#define FRIENDLY_NAME_TAG           POOL_TAG('F', 'M', 'L', 'F')

// The display name is copied into a buffer of this size and measured up to this many bytes.
#define FRIENDLY_NAME_BUFFER_BYTES  260
#define FRIENDLY_NAME_MAX_BYTES     100

// The name is written with its terminator, so the terminator must lie within the measured part.
C_ASSERT(sizeof(BuildConfig::FixedDisplayName) <= FRIENDLY_NAME_MAX_BYTES + sizeof(WCHAR));
C_ASSERT(sizeof(BuildConfig::FixedDisplayName) <= FRIENDLY_NAME_BUFFER_BYTES);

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

typedef struct _DEVICE_REGISTRY_WRITE
{
    PCWSTR  ValueName;
    ULONG   ByteCount;
    PVOID   Data;
} DEVICE_REGISTRY_WRITE;

static NTSTATUS SetEnumKeyString(_In_ HANDLE Key, _In_ PVOID Context)
{
    PAGED_CODE();

    DEVICE_REGISTRY_WRITE *write = (DEVICE_REGISTRY_WRITE *)Context;
    UNICODE_STRING valueName;
    RtlInitUnicodeString(&valueName, write->ValueName);
    return ZwSetValueKey(Key, &valueName, 0, REG_SZ, write->Data, write->ByteCount);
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

    DEVICE_REGISTRY_WRITE write = { valueName, ByteCount, Data };
    return VisitHardwareIdKeys(m_PhysicalDeviceObject, NULL, SetEnumKeyString, &write);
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
