//
// AdapterExtension.h
//
// The driver's own part of the device extension. PortCls's part comes first
// (PORT_CLASS_DEVICE_EXTENSION_SIZE bytes); AdapterExtension follows it.
//
#pragma once

#include <portcls.h>

#include "model/AudioFunction.h"
#include "model/TerminalCategory.h"

// Engine-name counters per TerminalCategory; indexes 0..18 are used.
#define ADAPTER_NAME_COUNTERS 22

C_ASSERT(TerminalCategoryCount <= ADAPTER_NAME_COUNTERS);

typedef struct _AdapterExtension {
    // The adapter's IAudioFunction, held with one reference from a successful start until removal.
    PAUDIOFUNCTION AudioFunction;

    // Created by PcAddAdapterDevice; no reference kept.
    PDEVICE_OBJECT FunctionalDeviceObject;

    // Top of the stack before the add; referenced until removal.
    PDEVICE_OBJECT LowerDeviceObject;

    PDEVICE_OBJECT PhysicalDeviceObject;

    // Engine-name counters. Bytes that wrap, never reset while the device object lives, shared
    // with the re-naming of engines after an output-type change.
    UCHAR RenderNameCounters[ADAPTER_NAME_COUNTERS];
    UCHAR CaptureNameCounters[ADAPTER_NAME_COUNTERS];

    BOOLEAN AsioLinkRegistered;
    UNICODE_STRING AsioLink;
    BOOLEAN AsioEnabled;

    BOOLEAN EnumLinkRegistered;
    UNICODE_STRING EnumLink;
    BOOLEAN EnumEnabled;

    // Taken only by a wave miniport while it releases its resources.
    KMUTEX Mutex;
} AdapterExtension, *PADAPTER_EXTENSION;

static_assert(sizeof(AdapterExtension) == 0xB8, "AdapterExtension is 0xB8 bytes");

// The extension size handed to PcAddAdapterDevice.
#define ADAPTER_DEVICE_EXTENSION_SIZE (PORT_CLASS_DEVICE_EXTENSION_SIZE + sizeof(AdapterExtension))

C_ASSERT(ADAPTER_DEVICE_EXTENSION_SIZE == 0x2B8);

inline PADAPTER_EXTENSION GetAdapterExtension(_In_ PDEVICE_OBJECT DeviceObject)
{
    return (PADAPTER_EXTENSION)((PUCHAR)DeviceObject->DeviceExtension + PORT_CLASS_DEVICE_EXTENSION_SIZE);
}
