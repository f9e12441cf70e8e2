//
// DispatchPnp.cpp
//
// The Plug and Play hook in front of PortCls: removal and surprise removal of the adapter.
//
#include "driver/Adapter.h"
#include "driver/AdapterExtension.h"
#include "driver/DeviceInterfaces.h"
#include "model/StreamEngine.h"

static void DisableDeviceInterfaces(_Inout_ PADAPTER_EXTENSION Extension)
{
    PAGED_CODE();

    if (Extension->AsioEnabled)
    {
        IoSetDeviceInterfaceState(&Extension->AsioLink, FALSE);
        Extension->AsioEnabled = FALSE;
    }
    if (Extension->EnumEnabled)
    {
        IoSetDeviceInterfaceState(&Extension->EnumLink, FALSE);
        Extension->EnumEnabled = FALSE;
    }
}

//
// Stops the audio function and removes the wave subdevice of every engine. The first engine that
// cannot be removed ends the walk.
//
static void StopAudioFunction(_In_ PDEVICE_OBJECT DeviceObject,
                              _In_ PAUDIOFUNCTION AudioFunction,
                              _In_ BOOLEAN ReportFailure)
{
    PAGED_CODE();

    AudioFunction->Stop();

    PUNKNOWN unknownAdapter;
    if (!NT_SUCCESS(AudioFunction->QueryInterface(IID_IUnknown, (PVOID *)&unknownAdapter)))
    {
        return;
    }

    ULONG engineCount = AudioFunction->GetEngineCount();
    for (ULONG index = 0; index < engineCount; index++)
    {
        PSTREAMENGINE engine;
        if (!NT_SUCCESS(AudioFunction->GetEngine(index, &engine)))
        {
            break;
        }
        if (!NT_SUCCESS(engine->RemoveMiniport(DeviceObject, NULL, unknownAdapter)))
        {
            if (ReportFailure)
            {
                DbgPrint("Remove Miniport Failed StreamEngine ulIdx = %d\n", index);
            }
            break;
        }
    }

    unknownAdapter->Release();
}

static NTSTATUS RemoveDevice(_In_ PDEVICE_OBJECT DeviceObject, _In_ PIRP Irp)
{
    PAGED_CODE();

    PADAPTER_EXTENSION extension = GetAdapterExtension(DeviceObject);

    DisableDeviceInterfaces(extension);
    FreeDeviceInterfaceLinks(extension);

    PAUDIOFUNCTION audioFunction = extension->AudioFunction;
    PDEVICE_OBJECT lowerDeviceObject = extension->LowerDeviceObject;

    if (audioFunction)
    {
        StopAudioFunction(DeviceObject, audioFunction, TRUE);
    }

    // PortCls deletes the device object while it handles the removal: take what the extension
    // holds out of it first, and put it back only when the removal fails.
    extension->AudioFunction = NULL;
    extension->LowerDeviceObject = NULL;

    NTSTATUS ntStatus = PcDispatchIrp(DeviceObject, Irp);
    if (NT_SUCCESS(ntStatus))
    {
        if (lowerDeviceObject)
        {
            ObDereferenceObject(lowerDeviceObject);
        }
        if (audioFunction)
        {
            audioFunction->Release();
        }
    }
    else
    {
        extension->AudioFunction = audioFunction;
        extension->LowerDeviceObject = lowerDeviceObject;
    }
    return ntStatus;
}

static NTSTATUS SurpriseRemoval(_In_ PDEVICE_OBJECT DeviceObject, _In_ PIRP Irp)
{
    PAGED_CODE();

    PADAPTER_EXTENSION extension = GetAdapterExtension(DeviceObject);

    if (extension->AudioFunction)
    {
        StopAudioFunction(DeviceObject, extension->AudioFunction, FALSE);
    }

    NTSTATUS ntStatus = PcDispatchIrp(DeviceObject, Irp);

    // The links stay allocated until the removal.
    DisableDeviceInterfaces(extension);

    return ntStatus;
}

NTSTATUS DispatchPnp(_In_ PDEVICE_OBJECT DeviceObject, _In_ PIRP Irp)
{
    PAGED_CODE();

    PADAPTER_EXTENSION extension = GetAdapterExtension(DeviceObject);
    UCHAR minorFunction = IoGetCurrentIrpStackLocation(Irp)->MinorFunction;

    if (minorFunction != IRP_MN_START_DEVICE && extension->AudioFunction)
    {
        // Wakes a suspended device first.
        extension->AudioFunction->OnIrp(Irp);
    }

    switch (minorFunction)
    {
    case IRP_MN_REMOVE_DEVICE:
        return RemoveDevice(DeviceObject, Irp);

    case IRP_MN_SURPRISE_REMOVAL:
        return SurpriseRemoval(DeviceObject, Irp);

    default:
        return PcDispatchIrp(DeviceObject, Irp);
    }
}
