//
// Adapter.h
//
// The driver's entry, the PortCls adapter callbacks, the IRP hooks in front of PortCls, and the
// installation of the topology subdevice. Everything here runs at PASSIVE_LEVEL.
//
#pragma once

#include <portcls.h>

#include "ks/MiniportCreate.h"

// Most subdevices of the adapter.
#define ADAPTER_MAX_MINIPORTS 20

EXTERN_C NTSTATUS DriverEntry(_In_ PDRIVER_OBJECT DriverObject, _In_ PUNICODE_STRING RegistryPath);

NTSTATUS AddDevice(_In_ PDRIVER_OBJECT DriverObject, _In_ PDEVICE_OBJECT PhysicalDeviceObject);

NTSTATUS StartDevice(_In_ PDEVICE_OBJECT DeviceObject, _In_ PIRP Irp, _In_ PRESOURCELIST ResourceList);

NTSTATUS DispatchPnp(_In_ PDEVICE_OBJECT DeviceObject, _In_ PIRP Irp);
NTSTATUS DispatchCreate(_In_ PDEVICE_OBJECT DeviceObject, _In_ PIRP Irp);
NTSTATUS DispatchClose(_In_ PDEVICE_OBJECT DeviceObject, _In_ PIRP Irp);
NTSTATUS DispatchCleanup(_In_ PDEVICE_OBJECT DeviceObject, _In_ PIRP Irp);
NTSTATUS DispatchDeviceControl(_In_ PDEVICE_OBJECT DeviceObject, _In_ PIRP Irp);

//
// Creates a port and a miniport, binds them and registers the subdevice under the miniport's
// name. The miniport handed back carries no reference (the port holds it); the port handed back,
// when PortUnknown is given, carries one reference that the caller releases.
//
NTSTATUS InstallSubdevice(_In_ PDEVICE_OBJECT DeviceObject,
                          _In_opt_ PIRP Irp,
                          _In_ REFCLSID PortClassId,
                          _In_ REFCLSID MiniportClassId,
                          _In_opt_ PFNCREATEMINIPORT MiniportCreate,
                          _In_ PUNKNOWN UnknownAdapter,
                          _Out_opt_ PUNKNOWN *PortUnknown,
                          _Out_ PUNKNOWN *MiniportUnknown);
