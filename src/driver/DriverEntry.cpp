//
// DriverEntry.cpp
//
// The driver's kernel entry: PortCls adapter-driver initialisation and the IRP hooks.
//
#include "driver/Adapter.h"
#include "driver/DeviceInterfaces.h"
#include "asio/AsioProcessWatch.h"

// The oldest system the driver runs on.
#define ADAPTER_MINIMUM_NTDDI_VERSION 0x05010000

UNICODE_STRING g_AsioReferenceString;
UNICODE_STRING g_AsioFileName;
UNICODE_STRING g_EnumReferenceString;
UNICODE_STRING g_EnumFileName;

// PortCls's unload routine, which the driver's own runs last.
static PDRIVER_UNLOAD g_PortClsUnload;

static void InitializeDriverStrings()
{
    PAGED_CODE();

    RtlInitUnicodeString(&g_AsioReferenceString, TEXT("TXASIOPrivateInterface"));
    RtlInitUnicodeString(&g_AsioFileName, TEXT("\\TXASIOPrivateInterface"));
    RtlInitUnicodeString(&g_EnumReferenceString, TEXT("TXEnumPrivateInterface"));
    RtlInitUnicodeString(&g_EnumFileName, TEXT("\\TXEnumPrivateInterface"));
}

static VOID DriverUnload(_In_ PDRIVER_OBJECT DriverObject)
{
    PAGED_CODE();

    AsioStopProcessWatch();
    if (g_PortClsUnload)
    {
        g_PortClsUnload(DriverObject);
    }
}

EXTERN_C NTSTATUS DriverEntry(_In_ PDRIVER_OBJECT DriverObject, _In_ PUNICODE_STRING RegistryPath)
{
    PAGED_CODE();

    if (!RtlIsNtDdiVersionAvailable(ADAPTER_MINIMUM_NTDDI_VERSION))
    {
        return STATUS_UNSUCCESSFUL;
    }

    NTSTATUS ntStatus = PcInitializeAdapterDriver(DriverObject, RegistryPath, AddDevice);
    if (NT_SUCCESS(ntStatus))
    {
        // ASIO buffers are unmapped in their process when it exits: without that watch the
        // driver does not load.
        ntStatus = AsioStartProcessWatch();
    }
    if (NT_SUCCESS(ntStatus))
    {
        // Everything the hooks do not handle themselves goes on to PortCls; the unload routine
        // removes the process watch, then runs PortCls's.
        g_PortClsUnload = DriverObject->DriverUnload;
        DriverObject->DriverUnload = DriverUnload;
        DriverObject->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
        DriverObject->MajorFunction[IRP_MJ_CREATE] = DispatchCreate;
        DriverObject->MajorFunction[IRP_MJ_CLEANUP] = DispatchCleanup;
        DriverObject->MajorFunction[IRP_MJ_CLOSE] = DispatchClose;
        DriverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchDeviceControl;
    }

    InitializeDriverStrings();

    return ntStatus;
}
