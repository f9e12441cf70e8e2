//
// AdapterCommon.cpp
//
// The adapter object and its device start.
//
#include "usb/device/AdapterCommon.h"

CAdapterCommon::CAdapterCommon(_In_opt_ PUNKNOWN UnknownOuter)
    : CUsbAudioDevice(UnknownOuter)
{
    PAGED_CODE();
}

//
// The device start, in this order; the first failure ends it and is returned. What was created
// up to then stays with the object and goes at its destruction.
//
STDMETHODIMP_(NTSTATUS) CAdapterCommon::PrepareDevice()
{
    PAGED_CODE();

    // Every IRP this object allocates has a location for it and one for each device below.
    m_IrpStackSize = CCHAR(m_FunctionalDeviceObject->StackSize + 1);

    NTSTATUS ntStatus = ReadDescriptors();
    if (NT_SUCCESS(ntStatus))
    {
        ntStatus = SelectConfiguration();
    }
    if (NT_SUCCESS(ntStatus))
    {
        ntStatus = QueryBusInterface();
    }
    if (NT_SUCCESS(ntStatus))
    {
        // From here on the audio function exists.
        ntStatus = ParseConfiguration();
    }
    if (NT_SUCCESS(ntStatus))
    {
        // The function identifies the device, parses its descriptors and builds its graph.
        ntStatus = m_FunctionAudio->Init(NULL, m_FunctionalDeviceObject, m_LowerDeviceObject,
                                         m_PhysicalDeviceObject);
    }
    if (NT_SUCCESS(ntStatus))
    {
        ntStatus = WriteFixedFriendlyName();
    }
    if (NT_SUCCESS(ntStatus))
    {
        ntStatus = AllocateAsioStreamTable();
    }
    if (NT_SUCCESS(ntStatus))
    {
        ReadAsioDefaults();
    }
    return ntStatus;
}

//
// One zeroed AsioStreamEntry per stream engine of the function. A function without engines gets
// no table, which is not a failure.
//
NTSTATUS CAdapterCommon::AllocateAsioStreamTable()
{
    PAGED_CODE();

    ULONG engineCount = m_FunctionAudio->GetEngineCount();
    if (engineCount == 0)
    {
        return STATUS_SUCCESS;
    }
    if (engineCount > MAXULONG / sizeof(AsioStreamState))
    {
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    SIZE_T tableBytes = SIZE_T(engineCount) * sizeof(AsioStreamEntry);
    m_AsioStreamTable = ExAllocatePoolWithTag(NonPagedPoolNx, tableBytes, ASIO_STREAM_TABLE_TAG);
    if (m_AsioStreamTable == NULL)
    {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(m_AsioStreamTable, tableBytes);
    m_AsioStreamTableCount = engineCount;

    // The kernel's copy of every stream's shared state, beside the table.
    SIZE_T stateBytes = SIZE_T(engineCount) * sizeof(AsioStreamState);
    m_AsioStreamState = PAsioStreamState(ExAllocatePoolWithTag(NonPagedPoolNx, stateBytes, ASIO_STREAM_STATE_TAG));
    if (m_AsioStreamState == NULL)
    {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(m_AsioStreamState, stateBytes);
    return STATUS_SUCCESS;
}
