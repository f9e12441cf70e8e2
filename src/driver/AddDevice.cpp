//
// AddDevice.cpp
//
// Creation of the adapter's functional device object and registration of its private device
// interfaces.
//
#include "driver/Adapter.h"
#include "driver/AdapterExtension.h"
#include "driver/DeviceInterfaces.h"

NTSTATUS AddDevice(_In_ PDRIVER_OBJECT DriverObject, _In_ PDEVICE_OBJECT PhysicalDeviceObject)
{
    PAGED_CODE();

    // The top of the stack before the add becomes the lower device object.
    PDEVICE_OBJECT lowerDeviceObject = IoGetAttachedDeviceReference(PhysicalDeviceObject);

    NTSTATUS ntStatus = PcAddAdapterDevice(DriverObject, PhysicalDeviceObject, StartDevice,
                                           ADAPTER_MAX_MINIPORTS, ADAPTER_DEVICE_EXTENSION_SIZE);
    if (!NT_SUCCESS(ntStatus))
    {
        ObDereferenceObject(lowerDeviceObject);
        return ntStatus;
    }

    // Now the top of the stack is the functional device object that PortCls created.
    PDEVICE_OBJECT functionalDeviceObject = IoGetAttachedDeviceReference(PhysicalDeviceObject);

    PADAPTER_EXTENSION extension = GetAdapterExtension(functionalDeviceObject);
    RtlZeroMemory(extension, sizeof(AdapterExtension));
    extension->FunctionalDeviceObject = functionalDeviceObject;
    extension->LowerDeviceObject = lowerDeviceObject;
    extension->PhysicalDeviceObject = PhysicalDeviceObject;
    KeInitializeMutex(&extension->Mutex, 0);

    ObDereferenceObject(functionalDeviceObject);

    // A failure here surfaces when the start enables the interface.
    if (NT_SUCCESS(IoRegisterDeviceInterface(PhysicalDeviceObject, &GUID_TXEnumPrivateInterface,
                                             &g_EnumReferenceString, &extension->EnumLink)))
    {
        extension->EnumLinkRegistered = TRUE;
    }

    ntStatus = IoRegisterDeviceInterface(PhysicalDeviceObject, &GUID_TXASIOPrivateInterface,
                                         &g_AsioReferenceString, &extension->AsioLink);
    if (NT_SUCCESS(ntStatus))
    {
        extension->AsioLinkRegistered = TRUE;
    }

    return ntStatus;
}
