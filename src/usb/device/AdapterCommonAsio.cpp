//
// AdapterCommonAsio.cpp
//
// The ASIO defaults of the device start: built-in values, the stored Settings values over them,
// and for a device offered to ASIO without a stored sample type, one from the table of device
// ids.
//
#include "usb/device/AdapterCommon.h"
#include "config/BuildConfig.h"
#include "config/Settings.h"

//
// Reads one 4-byte Settings value over *Value. A missing or unreadable value leaves *Value as
// it was. Returns the status of the read.
//
static NTSTATUS ReadAsioSetting(_In_ PDEVICE_OBJECT DeviceObject, _In_ PCWSTR ValueName,
                                _Inout_ PULONG Value)
{
    PAGED_CODE();

    ULONG stored = *Value;
    NTSTATUS ntStatus = AccessBinarySetting(DeviceObject, SETTINGS_READ, &stored, sizeof(stored),
                                            ValueName);
    if (NT_SUCCESS(ntStatus))
    {
        *Value = stored;
    }
    return ntStatus;
}

//
// The sample type the table of device ids gives the device; FALSE when it is not listed.
//
static BOOLEAN LookUpAsioSampleType(_In_ USHORT VendorId, _In_ USHORT ProductId,
                                    _Out_ PULONG SampleType)
{
    PAGED_CODE();

    for (ULONG row = 0; row < RTL_NUMBER_OF(BuildConfig::AsioSampleTypes); row++)
    {
        if (BuildConfig::AsioSampleTypes[row].VendorId == VendorId &&
            BuildConfig::AsioSampleTypes[row].ProductId == ProductId)
        {
            *SampleType = BuildConfig::AsioSampleTypes[row].SampleType;
            return TRUE;
        }
    }
    *SampleType = ASIO_DEFAULT_SAMPLE_TYPE;
    return FALSE;
}

//
// TRUE when at least one engine of the function is offered to the ASIO interface.
//
static BOOLEAN HasAsioEngine(_In_ PAUDIOFUNCTION AudioFunction)
{
    PAGED_CODE();

    ULONG engineCount = AudioFunction->GetEngineCount();
    for (ULONG index = 0; index < engineCount; index++)
    {
        EngineInfo info;
        RtlZeroMemory(&info, sizeof(info));
        if (NT_SUCCESS(AudioFunction->GetEngineInfo(index, &info)) &&
            (info.Flags & ENGINE_INFO_FLAG_ASIO))
        {
            return TRUE;
        }
    }
    return FALSE;
}

void CAdapterCommon::ReadAsioDefaults()
{
    PAGED_CODE();

    m_AsioSettings.SampleType = ASIO_DEFAULT_SAMPLE_TYPE;
    m_AsioSettings.PendingSampleType = ASIO_DEFAULT_SAMPLE_TYPE;
    m_AsioSettings.LatencyIndex = ASIO_DEFAULT_LATENCY_INDEX;
    m_AsioSettings.SampleRate = ASIO_DEFAULT_SAMPLE_RATE;
    // What a start finds stored may have been written by another (the INI import): each setting
    // is written again at its next store.
    m_AsioSettings.StoredMask = 0;

    NTSTATUS bitDepthStatus = ReadAsioSetting(m_FunctionalDeviceObject, ASIO_BIT_DEPTH_VALUE,
                                              &m_AsioSettings.SampleType);
    ReadAsioSetting(m_FunctionalDeviceObject, ASIO_BIT_DEPTH_VALUE,
                    &m_AsioSettings.PendingSampleType);
    ReadAsioSetting(m_FunctionalDeviceObject, ASIO_LATENCY_VALUE, &m_AsioSettings.LatencyIndex);
    if (m_AsioSettings.LatencyIndex >= ASIO_LATENCY_COUNT)
    {
        // A stored index the table has no entry for.
        m_AsioSettings.LatencyIndex = ASIO_DEFAULT_LATENCY_INDEX;
    }
    ReadAsioSetting(m_FunctionalDeviceObject, ASIO_SAMPLE_RATE_VALUE, &m_AsioSettings.SampleRate);

    //
    // Only a sample type that was never stored is chosen here. A listed device keeps the table's
    // type from now on; any other device uses 16 without storing it.
    //
    if (bitDepthStatus == STATUS_OBJECT_NAME_NOT_FOUND && HasAsioEngine(m_FunctionAudio))
    {
        ULONG sampleType;
        if (LookUpAsioSampleType(m_VendorId, m_ProductId, &sampleType))
        {
            AccessBinarySetting(m_FunctionalDeviceObject, SETTINGS_WRITE, &sampleType,
                                sizeof(sampleType), ASIO_BIT_DEPTH_VALUE);
        }
        m_AsioSettings.SampleType = sampleType;
        m_AsioSettings.PendingSampleType = sampleType;
    }
}
