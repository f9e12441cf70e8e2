//
// StreamEngineInstall.cpp
//
// The engine's wave subdevice: created, registered and connected to the topology filter while one
// of its terminals reports a connected jack, and removed again when none does.
//

#include "model/StreamEngine.h"
#include "model/AudioFunction.h"
#include "model/EntityKind.h"
#include "model/ITerminal.h"
#include "model/ITopoEntity.h"
#include "model/JackDescriptionRecord.h"
#include "model/TerminalCategory.h"
#include "ks/SubdeviceInfo.h"

// The wave filter's bridge pin, which the physical connection joins to the topology filter.
#define WAVE_BRIDGE_PIN 1

STDMETHODIMP_(NTSTATUS) CStreamEngine::SetMiniportCreate(PFNCREATEWAVEMINIPORT Create, REFCLSID ClassId)
{
    PAGED_CODE();

    if (!Create) {
        return STATUS_NO_SUCH_DEVICE;
    }
    m_MiniportCreate = Create;
    m_MiniportClassId = ClassId;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CStreamEngine::SetTopology(PUNKNOWN TopologyPort, PUNKNOWN TopologyMiniport)
{
    PAGED_CODE();

    if (!TopologyPort || !TopologyMiniport) {
        return STATUS_NO_SUCH_DEVICE;
    }

    TopologyPort->AddRef();
    if (m_TopologyPort) {
        m_TopologyPort->Release();
    }
    m_TopologyPort = TopologyPort;

    // The topology port keeps the miniport alive; no reference is held here.
    ISubdeviceInfo *info = NULL;
    NTSTATUS status = TopologyMiniport->QueryInterface(IID_ISubdeviceInfo, (PVOID *)&info);
    if (NT_SUCCESS(status)) {
        info->Release();
    }
    m_TopologySubdeviceInfo = info;
    return status;
}

//
// A terminal on the engine's side of the path is present when it has a category and either has
// no jacks or reports one of them connected.
//
BOOLEAN CStreamEngine::IsTerminalPresent(ITopoEntity *Entity)
{
    PAGED_CODE();

    ULONG side = m_Capture ? EntityKindInputTerminal : EntityKindOutputTerminal;
    if (Entity->GetKind() != side) {
        return FALSE;
    }

    ITerminal *terminal;
    if (!NT_SUCCESS(Entity->QueryInterface(IID_ITerminal, (PVOID *)&terminal))) {
        return FALSE;
    }

    BOOLEAN present = FALSE;
    ULONG category = TerminalCategoryStream;
    ULONG jackCount = 0;
    if (!NT_SUCCESS(terminal->GetCategory(&category)) || category == TerminalCategoryStream) {
        goto Done;
    }
    if (!NT_SUCCESS(terminal->GetJackCount(&jackCount, 0))) {
        jackCount = 0;
    }
    if (jackCount == 0) {
        present = TRUE;
        goto Done;
    }
    if (jackCount <= MAXULONG / sizeof(JackDescriptionRecord)) {
        ULONG size = jackCount * sizeof(JackDescriptionRecord);
        JackDescriptionRecord *records =
            (JackDescriptionRecord *)ExAllocatePoolWithTag(PagedPool, size, STREAM_ENGINE_POOL_TAG);
        if (records) {
            RtlZeroMemory(records, size);
            if (NT_SUCCESS(terminal->GetJackDescriptions(size, records, 0))) {
                for (ULONG i = 0; i < jackCount; i++) {
                    if (records[i].IsConnected) {
                        present = TRUE;
                    }
                }
            }
            ExFreePoolWithTag(records, STREAM_ENGINE_POOL_TAG);
        }
    }

Done:
    terminal->Release();
    return present;
}

BOOLEAN CStreamEngine::HasPresentTerminal()
{
    PAGED_CODE();

    if (!m_Terminals) {
        return FALSE;
    }
    PSIMPLE_LIST_NODE position = m_Terminals->GetHeadPosition();
    PVOID data;
    while (m_Terminals->GetNext(&position, &data)) {
        if (IsTerminalPresent((ITopoEntity *)data)) {
            return TRUE;
        }
    }
    return FALSE;
}

STDMETHODIMP_(NTSTATUS) CStreamEngine::Install(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN AdapterUnknown)
{
    PAGED_CODE();

    if (!m_MiniportCreate) {
        return STATUS_UNSUCCESSFUL;
    }

    if (!HasPresentTerminal()) {
        return m_WavePort ? RemoveMiniport(DeviceObject, Irp, AdapterUnknown) : STATUS_SUCCESS;
    }
    if (m_WavePort) {
        return STATUS_SUCCESS;
    }

    NTSTATUS status = CreateSubdevice(DeviceObject, Irp, AdapterUnknown);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    if (m_Capture) {
        status = PcRegisterPhysicalConnection(DeviceObject, m_TopologyPort, m_TopologyPin,
                                              m_WavePort, WAVE_BRIDGE_PIN);
    } else {
        status = PcRegisterPhysicalConnection(DeviceObject, m_WavePort, WAVE_BRIDGE_PIN,
                                              m_TopologyPort, m_TopologyPin);
    }
    if (!NT_SUCCESS(status)) {
        // A wave filter without its connection to the topology filter is not installed: take the
        // subdevice away again, so that the next Install tries the whole installation afresh
        // rather than believing it done.
        UnregisterSubdevice(DeviceObject);
    }
    return status;
}

//
// Takes back a registered subdevice that cannot be connected to the topology filter: its topology
// pin could not be resolved or its physical connection could not be made. When even that fails,
// the engine keeps the port, and RemoveMiniport stays the way to retry.
//
VOID CStreamEngine::UnregisterSubdevice(PDEVICE_OBJECT DeviceObject)
{
    PAGED_CODE();

    PUNREGISTERSUBDEVICE unregisterSubdevice = NULL;
    if (!NT_SUCCESS(m_WavePort->QueryInterface(IID_IUnregisterSubdevice, (PVOID *)&unregisterSubdevice))) {
        return;
    }
    if (NT_SUCCESS(unregisterSubdevice->UnregisterSubdevice(DeviceObject, m_WavePort))) {
        m_WavePort->Release();
        m_WavePort = NULL;
    }
    unregisterSubdevice->Release();
}

//
// This engine's position in the audio function's engine list, which the wave miniport is
// created with.
//
NTSTATUS CStreamEngine::FindEngineIndex(PUNKNOWN AdapterUnknown, PULONG EngineIndex)
{
    PAGED_CODE();

    if (!AdapterUnknown) {
        return STATUS_UNSUCCESSFUL;
    }
    IAudioFunction *audioFunction;
    NTSTATUS status = AdapterUnknown->QueryInterface(IID_IAudioFunction, (PVOID *)&audioFunction);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    status = STATUS_UNSUCCESSFUL;
    PSTREAMENGINE engine;
    for (ULONG index = 0; NT_SUCCESS(audioFunction->GetEngine(index, &engine)); index++) {
        if (engine == PSTREAMENGINE(this)) {
            *EngineIndex = index;
            status = STATUS_SUCCESS;
            break;
        }
    }
    audioFunction->Release();
    return status;
}

//
// Creates the WaveCyclic port and the engine's miniport, registers the subdevice under the
// miniport's name and resolves the topology pin it connects to. On success the engine holds the
// port's IUnknown and is installed; on failure it holds nothing.
//
// An initialised port keeps its miniport, and the miniport keeps its port, until PortCls ends the
// subdevice's registration. A port released after its Init but before it was registered would
// keep itself and its miniport alive, and through the miniport the audio function with every
// engine. So nothing that a device can make fail lies between the port's Init and the
// registration: the name is the miniport's own, built by its Init, and a topology pin that cannot
// be resolved (an engine whose path has no streaming terminal the topology filter knows) takes
// the registration back.
//
NTSTATUS CStreamEngine::CreateSubdevice(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN AdapterUnknown)
{
    PAGED_CODE();

    PPORT port = NULL;
    PUNKNOWN miniport = NULL;
    ISubdeviceInfo *info = NULL;
    PWSTR name = NULL;
    ULONG terminal = 0;
    ULONG engineIndex = 0;
    PUNKNOWN wavePort = NULL;

    NTSTATUS status = FindEngineIndex(AdapterUnknown, &engineIndex);
    if (!NT_SUCCESS(status)) {
        goto Done;
    }
    if (!m_TopologySubdeviceInfo) {
        status = STATUS_UNSUCCESSFUL;
        goto Done;
    }

    status = PcNewPort(&port, m_MiniportClassId);
    if (!NT_SUCCESS(status)) {
        goto Done;
    }
    if (!m_MiniportCreate) {
        status = STATUS_INVALID_PARAMETER;
        goto Done;
    }
    status = m_MiniportCreate(&miniport, m_MiniportClassId, NULL, NonPagedPoolNx, engineIndex);
    if (!NT_SUCCESS(status)) {
        goto Done;
    }
    status = miniport->QueryInterface(IID_ISubdeviceInfo, (PVOID *)&info);
    if (!NT_SUCCESS(status)) {
        goto Done;
    }
    status = port->Init(DeviceObject, Irp, miniport, AdapterUnknown, NULL);
    if (!NT_SUCCESS(status)) {
        goto Done;
    }

    // A subdevice that could not be registered is not installed.
    status = info->GetName(&name);
    if (NT_SUCCESS(status)) {
        status = PcRegisterSubdevice(DeviceObject, name, port);
    }
    if (!NT_SUCCESS(status)) {
        goto Done;
    }
    status = port->QueryInterface(IID_IUnknown, (PVOID *)&wavePort);
    if (!NT_SUCCESS(status)) {
        goto Done;
    }
    m_WavePort = wavePort;

    status = info->ResolveTerminal(&terminal);
    if (NT_SUCCESS(status)) {
        status = m_TopologySubdeviceInfo->ResolveTerminal(&terminal);
    }
    if (NT_SUCCESS(status)) {
        m_TopologyPin = terminal;
    } else {
        UnregisterSubdevice(DeviceObject);
    }

Done:
    if (miniport) {
        miniport->Release();
    }
    if (info) {
        info->Release();
    }
    if (port) {
        port->Release();
    }
    return status;
}

//
// Unregisters the physical connection and then the subdevice. A failure leaves the port held,
// so that a later Install or RemoveMiniport tries again.
//
STDMETHODIMP_(NTSTATUS) CStreamEngine::RemoveMiniport(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN AdapterUnknown)
{
    PAGED_CODE();
    UNREFERENCED_PARAMETER(Irp);
    UNREFERENCED_PARAMETER(AdapterUnknown);

    if (!m_WavePort) {
        return STATUS_SUCCESS;
    }

    PUNKNOWN connectionStart = m_Capture ? m_TopologyPort : m_WavePort;
    PUNREGISTERPHYSICALCONNECTION unregisterConnection = NULL;
    PUNREGISTERSUBDEVICE unregisterSubdevice = NULL;

    NTSTATUS status = STATUS_UNSUCCESSFUL;
    if (connectionStart) {
        status = connectionStart->QueryInterface(IID_IUnregisterPhysicalConnection,
                                                 (PVOID *)&unregisterConnection);
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }

    status = m_WavePort->QueryInterface(IID_IUnregisterSubdevice, (PVOID *)&unregisterSubdevice);
    if (NT_SUCCESS(status)) {
        if (m_Capture) {
            status = unregisterConnection->UnregisterPhysicalConnection(
                DeviceObject, m_TopologyPort, m_TopologyPin, m_WavePort, WAVE_BRIDGE_PIN);
        } else {
            status = unregisterConnection->UnregisterPhysicalConnection(
                DeviceObject, m_WavePort, WAVE_BRIDGE_PIN, m_TopologyPort, m_TopologyPin);
        }
        if (NT_SUCCESS(status)) {
            status = unregisterSubdevice->UnregisterSubdevice(DeviceObject, m_WavePort);
        }
        if (NT_SUCCESS(status)) {
            m_WavePort->Release();
            m_WavePort = NULL;
        }
        unregisterSubdevice->Release();
    }
    unregisterConnection->Release();
    return status;
}
