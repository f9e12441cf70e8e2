//
// StartDevice.cpp
//
// PortCls's start routine: creates the adapter object, installs the topology subdevice, names and
// installs every stream engine, starts the audio function and enables the private interfaces.
//
#include "driver/Adapter.h"
#include "driver/AdapterExtension.h"
#include "driver/DeviceInterfaces.h"
#include "driver/EngineName.h"
#include "model/StreamEngine.h"
#include "usb/device/AdapterCommon.h"
#include "util/PoolTag.h"

// Oldest PortCls whose services the driver relies on.
#define ADAPTER_MINIMUM_PORTCLS_VERSION 11

//
// The probe: a WaveCyclic port answers IPortClsVersion with the version of PortCls.
//
static NTSTATUS CheckPortClsVersion()
{
    PAGED_CODE();

    PPORT port = NULL;
    NTSTATUS ntStatus = PcNewPort(&port, CLSID_PortWaveCyclic);
    if (!NT_SUCCESS(ntStatus))
    {
        return ntStatus;
    }

    PPORTCLSVERSION version = NULL;
    ntStatus = port->QueryInterface(IID_IPortClsVersion, (PVOID *)&version);
    if (NT_SUCCESS(ntStatus))
    {
        if (version->GetVersion() < ADAPTER_MINIMUM_PORTCLS_VERSION)
        {
            ntStatus = STATUS_UNSUCCESSFUL;
        }
        version->Release();
    }
    else
    {
        ntStatus = STATUS_UNSUCCESSFUL;
    }

    port->Release();
    return ntStatus;
}

//
// Names engine Index after its direction and category and a counter per direction and category,
// and installs its wave subdevice. Sets *WantsAsio when the engine is offered to the ASIO
// interface.
//
static NTSTATUS InstallEngine(_In_ PDEVICE_OBJECT DeviceObject,
                              _In_ PIRP Irp,
                              _In_ PADAPTER_EXTENSION Extension,
                              _In_ PAUDIOFUNCTION AudioFunction,
                              _In_ ULONG Index,
                              _In_ PUNKNOWN TopologyPort,
                              _In_ PUNKNOWN TopologyMiniport,
                              _Out_writes_bytes_(ENGINE_NAME_BYTES) PWSTR NameBuffer,
                              _Inout_ PBOOLEAN WantsAsio)
{
    PAGED_CODE();

    PSTREAMENGINE engine;
    NTSTATUS ntStatus = AudioFunction->GetEngine(Index, &engine);
    if (!NT_SUCCESS(ntStatus))
    {
        return ntStatus;
    }

    BOOLEAN capture = engine->IsCapture() != 0;
    ULONG category = engine->GetKind();
    PCWSTR categoryText = TerminalCategoryText(category);
    if (categoryText == NULL)
    {
        // Only a real category may index the counters and the texts.
        return STATUS_INVALID_PARAMETER;
    }

    PUCHAR counters = capture ? Extension->CaptureNameCounters : Extension->RenderNameCounters;
    UCHAR number = counters[category];
    counters[category] = UCHAR(number + 1);

    FormatEngineName(NameBuffer, capture, categoryText, number);

    ntStatus = engine->SetName(NameBuffer);
    if (NT_SUCCESS(ntStatus))
    {
        ntStatus = engine->SetMiniportCreate(CreateMiniportWaveCyclic, CLSID_PortWaveCyclic);
    }
    if (NT_SUCCESS(ntStatus))
    {
        ntStatus = engine->SetTopology(TopologyPort, TopologyMiniport);
    }
    if (NT_SUCCESS(ntStatus))
    {
        ntStatus = engine->Install(DeviceObject, Irp, AudioFunction);
    }
    if (!NT_SUCCESS(ntStatus))
    {
        return ntStatus;
    }

    EngineInfo info;
    RtlZeroMemory(&info, sizeof(info));
    AudioFunction->GetEngineInfo(Index, &info);
    if (info.Flags & ENGINE_INFO_FLAG_ASIO)
    {
        *WantsAsio = TRUE;
    }
    return STATUS_SUCCESS;
}

NTSTATUS StartDevice(_In_ PDEVICE_OBJECT DeviceObject, _In_ PIRP Irp, _In_ PRESOURCELIST ResourceList)
{
    PAGED_CODE();

    PADAPTER_EXTENSION extension = GetAdapterExtension(DeviceObject);
    PAUDIOFUNCTION audioFunction = NULL;        // the adapter object's creation reference
    PUNKNOWN topologyPort = NULL;
    PUNKNOWN topologyMiniport = NULL;
    PWSTR nameBuffer = NULL;
    BOOLEAN wantsAsio = FALSE;
    BOOLEAN started = FALSE;

    NTSTATUS ntStatus = CheckPortClsVersion();
    if (NT_SUCCESS(ntStatus))
    {
        ntStatus = NewAdapterCommon(&audioFunction);
    }
    if (NT_SUCCESS(ntStatus))
    {
        ntStatus = audioFunction->Init(ResourceList, DeviceObject, extension->LowerDeviceObject,
                                       extension->PhysicalDeviceObject);
    }
    if (NT_SUCCESS(ntStatus))
    {
        ntStatus = PcRegisterAdapterPowerManagement(audioFunction, DeviceObject);
    }
    if (NT_SUCCESS(ntStatus))
    {
        nameBuffer = (PWSTR)ExAllocatePoolWithTag(PagedPool, ENGINE_NAME_BYTES, ENGINE_NAME_TAG);
        if (nameBuffer == NULL)
        {
            ntStatus = STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    if (NT_SUCCESS(ntStatus))
    {
        // The topology's status decides only when there is no engine: the first engine step
        // replaces it, and an engine without a topology fails its SetTopology.
        ntStatus = InstallSubdevice(DeviceObject, Irp, CLSID_PortTopology, CLSID_PortTopology,
                                    CreateMiniportTopology, audioFunction, &topologyPort,
                                    &topologyMiniport);

        ULONG engineCount = audioFunction->GetEngineCount();
        for (ULONG index = 0; index < engineCount; index++)
        {
            ntStatus = InstallEngine(DeviceObject, Irp, extension, audioFunction, index,
                                     topologyPort, topologyMiniport, nameBuffer, &wantsAsio);
            if (!NT_SUCCESS(ntStatus))
            {
                break;
            }
        }
    }
    if (NT_SUCCESS(ntStatus))
    {
        ntStatus = audioFunction->Start();
        started = NT_SUCCESS(ntStatus);
    }
    if (NT_SUCCESS(ntStatus))
    {
        if (wantsAsio && extension->AsioLinkRegistered)
        {
            // A device without its ASIO interface still plays.
            if (NT_SUCCESS(IoSetDeviceInterfaceState(&extension->AsioLink, TRUE)))
            {
                extension->AsioEnabled = TRUE;
            }
        }

        if (extension->EnumLinkRegistered)
        {
            ntStatus = IoSetDeviceInterfaceState(&extension->EnumLink, TRUE);
        }
        else
        {
            ntStatus = STATUS_UNSUCCESSFUL;
        }
    }
    if (NT_SUCCESS(ntStatus))
    {
        extension->EnumEnabled = TRUE;

        // The sign that the device runs.
        extension->AudioFunction = audioFunction;
        extension->AudioFunction->AddRef();
    }
    else if (started)
    {
        // No removal will stop a device whose start failed: its threads end here, before the
        // references that keep the adapter go.
        audioFunction->Stop();
    }

    if (audioFunction)
    {
        audioFunction->Release();
    }
    if (nameBuffer)
    {
        ExFreePoolWithTag(nameBuffer, ENGINE_NAME_TAG);
    }
    if (topologyPort)
    {
        topologyPort->Release();
    }

    return ntStatus;
}
