//
// DeviceEnumKeys.h
//
// The walk over the Enum keys of a device's hardware ids, shared by the writes of its display
// strings and the reads of its selective-suspend values. PASSIVE_LEVEL.
//
#pragma once

#include <wdm.h>

// Characters of String before its terminator, looking at no more than MaxChars.
ULONG BoundedLength(_In_reads_(MaxChars) PCWSTR String, _In_ ULONG MaxChars);

// What to do with one opened Enum key; its status becomes the walk's for that id.
typedef NTSTATUS (*PFN_ENUM_KEY_VISIT)(_In_ HANDLE Key, _In_ PVOID Context);

//
// For every hardware id of the device in order (the first one cut at its first comma) opens
// "\Registry\Machine\SYSTEM\CurrentControlSet\Enum\<id>\<instance>[\SubKey]", or the same under
// "\Registry\Machine\Enum" when that does not open, and hands it to Visit. The instance is the
// name of the device's own hardware-profile key. Returns the status of the last id tried (the
// visit's, or why its key did not open); the failure of reading the id list or the key name ends
// the walk with that status.
//
NTSTATUS VisitHardwareIdKeys(_In_ PDEVICE_OBJECT PhysicalDeviceObject, _In_opt_ PCWSTR SubKey,
                             _In_ PFN_ENUM_KEY_VISIT Visit, _In_ PVOID Context);
