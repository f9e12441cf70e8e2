//
// AddDevice.cpp
//
// Creation of the adapter's functional device object and registration of its private device
// interfaces.
//
#include "driver/Adapter.h"
#include "driver/AdapterExtension.h"
#include "driver/DeviceInterfaces.h"

//
// Takes back a functional device object that PcAddAdapterDevice created and attached: frees the
// link strings and the lower-device reference that the extension holds, detaches the device from
// the stack and deletes it (PortCls lets go of its own state of the device with it).
//
static void RemoveFunctionalDevice(_In_ PDEVICE_OBJECT FunctionalDeviceObject)
{
    PAGED_CODE();

    PADAPTER_EXTENSION extension = GetAdapterExtension(FunctionalDeviceObject);
    PDEVICE_OBJECT lowerDeviceObject = extension->LowerDeviceObject;

    FreeDeviceInterfaceLinks(extension);
    extension->LowerDeviceObject = NULL;

    // PortCls attached the device to the top of the stack as it was before the add.
    IoDetachDevice(lowerDeviceObject);
    IoDeleteDevice(FunctionalDeviceObject);
    ObDereferenceObject(lowerDeviceObject);
}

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
    else
    {
        // No start and no removal will come for this device: undo the add, so that nothing of
        // the driver stays on the stack.
        RemoveFunctionalDevice(functionalDeviceObject);
    }

    return ntStatus;
}
