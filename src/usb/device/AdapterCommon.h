//
// AdapterCommon.h
//
// CAdapterCommon: the adapter object that PortCls's start routine creates for the device.
//
// It is the USB device object with its device start: it brings the USB device up, has the audio
// function chosen, created and initialised, writes the device's display name into the registry
// and prepares the ASIO interface's per-engine table and defaults. Everything here runs at
// PASSIVE_LEVEL.
//
#pragma once

#include <portcls.h>

#include "model/AudioFunction.h"
#include "usb/device/AsioStreamEntry.h"
#include "usb/device/UsbAudioDevice.h"

//
// Kinds of device registry strings WriteDeviceRegistryString writes.
//
#define DEVICE_REGISTRY_DEVICE_DESC     0       // "DeviceDesc"
#define DEVICE_REGISTRY_MFG             8       // "Mfg"
#define DEVICE_REGISTRY_FRIENDLY_NAME   9       // "FriendlyName"

class CAdapterCommon : public CUsbAudioDevice
{
public:
    explicit CAdapterCommon(_In_opt_ PUNKNOWN UnknownOuter);

    // The device start, run by CAudioHal's Init.
    STDMETHODIMP_(NTSTATUS) PrepareDevice();

    // Writes the build's display name as "FriendlyName" of each hardware-id key when the device
    // reports a product string. Registry failures are silent: STATUS_SUCCESS.
    STDMETHOD_(NTSTATUS, WriteFixedFriendlyName)(THIS);

    //
    // Writes Data (ByteCount bytes, REG_SZ) as the value of Kind under the Enum key of each of
    // the device's hardware ids. Kind is one of DEVICE_REGISTRY_*; any other kind:
    // STATUS_INVALID_PARAMETER. The status of the last registry operation is returned.
    //
    NTSTATUS WriteDeviceRegistryString(_In_ ULONG Kind, _In_ ULONG ByteCount,
                                       _In_reads_bytes_(ByteCount) PVOID Data);

    // The ASIO stream table (NULL when the function has no engine) and the ASIO settings.
    PAsioStreamEntry GetAsioStreamTable() { return PAsioStreamEntry(m_AsioStreamTable); }
    PASIO_SETTINGS GetAsioSettings() { return &m_AsioSettings; }

private:
    NTSTATUS AllocateAsioStreamTable();
    void ReadAsioDefaults();
};

typedef CAdapterCommon *PADAPTERCOMMON;

// The adapter object's pool tag.
#define ADAPTER_COMMON_TAG      POOL_TAG('P', 'c', 'C', 'r')

//
// Creates the adapter object and returns its IAudioFunction with one reference.
// No memory: STATUS_INSUFFICIENT_RESOURCES.
//
NTSTATUS NewAdapterCommon(_Out_ PAUDIOFUNCTION *AdapterCommon);
