//
// InstallSubdevice.cpp
//
// Creation and registration of a PortCls subdevice: a port, its miniport and the subdevice name
// that the miniport gives.
//
#include "driver/Adapter.h"
#include "ks/SubdeviceInfo.h"
#include "model/AudioFunction.h"

// Each step runs only while every earlier one succeeded, and the status returned is that of the
// first one that failed; *MiniportUnknown is set only when all of them succeeded, and *PortUnknown
// is filled only after the registration.
NTSTATUS InstallSubdevice(_In_ PDEVICE_OBJECT DeviceObject,
                          _In_opt_ PIRP Irp,
                          _In_ REFCLSID PortClassId,
                          _In_ REFCLSID MiniportClassId,
                          _In_opt_ PFNCREATEMINIPORT MiniportCreate,
                          _In_ PUNKNOWN UnknownAdapter,
                          _Out_opt_ PUNKNOWN *PortUnknown,
                          _Out_ PUNKNOWN *MiniportUnknown)
{
    PAGED_CODE();

    PAUDIOFUNCTION audioFunction = NULL;
    PPORT port = NULL;
    PUNKNOWN miniport = NULL;
    PSUBDEVICEINFO subdeviceInfo = NULL;

    if (PortUnknown)
    {
        *PortUnknown = NULL;
    }
    *MiniportUnknown = NULL;

    // Held for the duration of the installation.
    NTSTATUS ntStatus = UnknownAdapter->QueryInterface(IID_IAudioFunction, (PVOID *)&audioFunction);
    // The IAudioFunction reference is not used again before its release at the end, so an adapter
    // that lacks the interface fails here, before any port exists.
    if (NT_SUCCESS(ntStatus))
    {
        ntStatus = PcNewPort(&port, PortClassId);
    }
    // A NULL create routine fails after the port was made, and that port is still released below.
    if (NT_SUCCESS(ntStatus) && MiniportCreate == NULL)
    {
        ntStatus = STATUS_INVALID_PARAMETER;
    }
    if (NT_SUCCESS(ntStatus))
    {
        ntStatus = MiniportCreate(&miniport, MiniportClassId, NULL, NonPagedPoolNx);
    }
    if (NT_SUCCESS(ntStatus))
    {
        // The port is initialised with no resource list and with UnknownAdapter as its adapter.
        ntStatus = port->Init(DeviceObject, Irp, miniport, UnknownAdapter, NULL);
    }
    if (NT_SUCCESS(ntStatus))
    {
        ntStatus = miniport->QueryInterface(IID_ISubdeviceInfo, (PVOID *)&subdeviceInfo);
    }

    PWSTR name = NULL;
    if (NT_SUCCESS(ntStatus))
    {
        ntStatus = subdeviceInfo->GetName(&name);
    }
    if (NT_SUCCESS(ntStatus))
    {
        // The subdevice is registered under the name that the miniport's ISubdeviceInfo gives.
        ntStatus = PcRegisterSubdevice(DeviceObject, name, port);
    }

    // Only a registered subdevice hands its port out.
    if (NT_SUCCESS(ntStatus) && PortUnknown)
    {
        ntStatus = port->QueryInterface(IID_IUnknown, (PVOID *)PortUnknown);
    }
    if (NT_SUCCESS(ntStatus))
    {
        *MiniportUnknown = miniport;
    }

    // The port keeps its own reference on the miniport.
    if (miniport)
    {
        miniport->Release();
    }
    if (subdeviceInfo)
    {
        subdeviceInfo->Release();
    }
    if (port)
    {
        port->Release();
    }
    if (audioFunction)
    {
        audioFunction->Release();
    }

    return ntStatus;
}
