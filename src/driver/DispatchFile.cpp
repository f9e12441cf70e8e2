//
// DispatchFile.cpp
//
// The create, cleanup, close and device-control hooks in front of PortCls. Files opened on the private
// ASIO interface are served by the adapter's IAsioPrivate; every other file (kernel-streaming
// filters and pins) goes on to PortCls.
//
#include "driver/Adapter.h"
#include "driver/AdapterExtension.h"
#include "driver/DeviceInterfaces.h"
#include "asio/AsioIoctl.h"

//
// Every request on a file of the running adapter wakes a suspended device first. Returns the
// adapter's IAudioFunction when the request is on a file of the private ASIO interface, and NULL
// when the request goes on to PortCls.
//
static PAUDIOFUNCTION GetAsioRequestAudioFunction(_In_ PDEVICE_OBJECT DeviceObject, _In_ PIRP Irp)
{
    PAGED_CODE();

    if (Irp->CurrentLocation > Irp->StackCount)
    {
        return NULL;
    }
    PFILE_OBJECT fileObject = IoGetCurrentIrpStackLocation(Irp)->FileObject;
    if (fileObject == NULL)
    {
        return NULL;
    }
    PAUDIOFUNCTION audioFunction = GetAdapterExtension(DeviceObject)->AudioFunction;
    if (audioFunction == NULL)
    {
        return NULL;
    }

    audioFunction->OnIrp(Irp);

    if (!RtlEqualUnicodeString(&fileObject->FileName, &g_AsioFileName, TRUE))
    {
        return NULL;
    }
    return audioFunction;
}

static NTSTATUS DispatchFileRequest(_In_ PDEVICE_OBJECT DeviceObject, _In_ PIRP Irp, _In_ UCHAR MajorFunction)
{
    PAGED_CODE();

    PAUDIOFUNCTION audioFunction = GetAsioRequestAudioFunction(DeviceObject, Irp);
    if (audioFunction == NULL)
    {
        return PcDispatchIrp(DeviceObject, Irp);
    }

    PFILE_OBJECT fileObject = IoGetCurrentIrpStackLocation(Irp)->FileObject;

    PASIOPRIVATE asioPrivate;
    NTSTATUS ntStatus = audioFunction->QueryInterface(IID_IAsioPrivate, (PVOID *)&asioPrivate);
    if (NT_SUCCESS(ntStatus))
    {
        switch (MajorFunction)
        {
        case IRP_MJ_CREATE:
            ntStatus = asioPrivate->Open(fileObject);
            break;
        case IRP_MJ_CLEANUP:
            // Runs in the process that held the file: what was mapped there goes now.
            ntStatus = asioPrivate->Cleanup(fileObject);
            break;
        default:
            ntStatus = asioPrivate->Close(fileObject);
            break;
        }
        asioPrivate->Release();
    }
    if (!NT_SUCCESS(ntStatus))
    {
        ntStatus = STATUS_UNSUCCESSFUL;
    }

    // The caller learns the outcome from the status block, so it must say what happened.
    Irp->IoStatus.Status = ntStatus;
    Irp->IoStatus.Information = 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return ntStatus;
}

NTSTATUS DispatchCreate(_In_ PDEVICE_OBJECT DeviceObject, _In_ PIRP Irp)
{
    PAGED_CODE();

    return DispatchFileRequest(DeviceObject, Irp, IRP_MJ_CREATE);
}

NTSTATUS DispatchClose(_In_ PDEVICE_OBJECT DeviceObject, _In_ PIRP Irp)
{
    PAGED_CODE();

    return DispatchFileRequest(DeviceObject, Irp, IRP_MJ_CLOSE);
}

NTSTATUS DispatchCleanup(_In_ PDEVICE_OBJECT DeviceObject, _In_ PIRP Irp)
{
    PAGED_CODE();

    return DispatchFileRequest(DeviceObject, Irp, IRP_MJ_CLEANUP);
}

NTSTATUS DispatchDeviceControl(_In_ PDEVICE_OBJECT DeviceObject, _In_ PIRP Irp)
{
    PAGED_CODE();

    PAUDIOFUNCTION audioFunction = GetAsioRequestAudioFunction(DeviceObject, Irp);
    if (audioFunction == NULL)
    {
        return PcDispatchIrp(DeviceObject, Irp);
    }

    Irp->IoStatus.Information = 0;

    PASIOPRIVATE asioPrivate;
    NTSTATUS ntStatus = audioFunction->QueryInterface(IID_IAsioPrivate, (PVOID *)&asioPrivate);
    if (NT_SUCCESS(ntStatus))
    {
        ntStatus = AsioDispatchControl(asioPrivate, Irp);
        asioPrivate->Release();
    }
    else
    {
        ntStatus = STATUS_INVALID_PARAMETER;
    }

    // A pending request belongs to the operation that kept it: it is not touched again here.
    if (ntStatus != STATUS_PENDING)
    {
        Irp->IoStatus.Status = ntStatus;
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
    }
    return ntStatus;
}
