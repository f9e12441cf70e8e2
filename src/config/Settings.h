//
// Settings.h: access to the values under the "Settings" subkey of the device's driver key.
//
// Every persistent setting of the driver and every saved control value lives there. The keys are
// opened and closed on every call; nothing is cached. PASSIVE_LEVEL only.
//
#pragma once

#include <portcls.h>

#define SETTINGS_READ   1
#define SETTINGS_WRITE  2

//
// Reads (SETTINGS_READ) or writes (SETTINGS_WRITE) one value of type REG_SZ, REG_BINARY or
// REG_DWORD under "Settings", or under its subkey SubKeyName when that is not NULL. Keys that do
// not exist are created, also by a read.
//
// Read: a missing value gives STATUS_OBJECT_NAME_NOT_FOUND; a stored value larger than Length
// gives STATUS_UNSUCCESSFUL (up to 4 bytes larger) or STATUS_BUFFER_OVERFLOW and leaves Buffer
// untouched. The stored type is not compared with ValueType.
//
NTSTATUS AccessSetting(PDEVICE_OBJECT DeviceObject,
                       ULONG Operation,
                       PCWSTR SubKeyName,
                       PCWSTR ValueName,
                       ULONG ValueType,
                       PVOID Buffer,
                       ULONG Length);

// AccessSetting with no subkey and REG_BINARY.
NTSTATUS AccessBinarySetting(PDEVICE_OBJECT DeviceObject,
                             ULONG Operation,
                             PVOID Buffer,
                             ULONG Length,
                             PCWSTR ValueName);

// AccessBinarySetting on the value named "<Prefix><Index>", cut to 49 characters.
NTSTATUS AccessIndexedSetting(PDEVICE_OBJECT DeviceObject,
                              ULONG Operation,
                              PVOID Buffer,
                              ULONG Length,
                              PCWSTR Prefix,
                              ULONG Index);
