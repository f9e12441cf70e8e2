//
// StreamPath.cpp: which topology entities belong to a stream engine, the software nodes of a path
// without controls, and the binding of the controls upstream of an output-type node. Shared by
// every streaming parser.
//
// The entities and their source lists may come from a device: every walk is bounded, by the
// entities it already holds or by the entity count, so that a cycle cannot hold it.
//

#include "usb/function/UsbAudioFunction.h"
#include "model/EntityKind.h"
#include "model/IOutputType.h"
#include "model/ITerminal.h"
#include "model/IMixerEnable.h"
#include "model/SelectorEntity.h"
#include "model/SoftwareMuteControl.h"
#include "usb/stream/UsbAudioStream.h"
#include "usb/units/UacUnit.h"

// Systems before this one get a software selector on capture paths without one.
#define SOFTWARE_SELECTOR_NTDDI_VERSION     NTDDI_VISTA

//
// A circular queue of entity ids. An entity whose sources do not all fit is refused before any
// of them is copied.
//
typedef struct _PATH_QUEUE
{
    ULONG Ids[STREAM_PATH_QUEUE_IDS];
    ULONG Head;
    ULONG Count;
} PATH_QUEUE;

static VOID InitializePathQueue(_Out_ PATH_QUEUE *Queue, _In_ ULONG StartId)
{
    Queue->Ids[0] = StartId;
    Queue->Head = 0;
    Queue->Count = 1;
}

static ULONG PopPathQueue(_Inout_ PATH_QUEUE *Queue)
{
    ULONG id = Queue->Ids[Queue->Head];
    Queue->Head = (Queue->Head + 1) % STREAM_PATH_QUEUE_IDS;
    Queue->Count--;
    return id;
}

static NTSTATUS QueueSources(_Inout_ PATH_QUEUE *Queue, _In_ ITopoEntity *Entity)
{
    ULONG count = Entity->GetSourceCount();
    if (count == 0) {
        return STATUS_SUCCESS;
    }
    if (count > STREAM_PATH_QUEUE_IDS - Queue->Count) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    ULONG ids[STREAM_PATH_QUEUE_IDS];
    NTSTATUS ntStatus = Entity->GetSourceIds(&count, ids);
    for (ULONG i = 0; NT_SUCCESS(ntStatus) && i < count; i++) {
        Queue->Ids[(Queue->Head + Queue->Count) % STREAM_PATH_QUEUE_IDS] = ids[i];
        Queue->Count++;
    }
    return ntStatus;
}

static BOOLEAN IsPhysicalOutputTerminal(_In_ ITopoEntity *Entity)
{
    PAGED_CODE();

    if (Entity->GetKind() != EntityKindOutputTerminal) {
        return FALSE;
    }
    ITerminal *terminal;
    if (!NT_SUCCESS(Entity->QueryInterface(IID_ITerminal, (PVOID *)&terminal))) {
        return FALSE;
    }
    ULONG category = 0;
    NTSTATUS ntStatus = terminal->GetCategory(&category);
    terminal->Release();
    return NT_SUCCESS(ntStatus) && category != 0;
}

//
// From StartId upstream, each entity at most once, stopping at mixers: every entity met joins
// the stream's terminals.
//
NTSTATUS CUsbAudioFunction::AddPathEntities(_In_ CUsbAudioStream *Stream, _In_ ULONG StartId)
{
    PAGED_CODE();

    PATH_QUEUE queue;
    InitializePathQueue(&queue, StartId);

    NTSTATUS ntStatus = STATUS_SUCCESS;
    while (NT_SUCCESS(ntStatus) && queue.Count != 0) {
        ULONG id = PopPathQueue(&queue);

        ITopoEntity *entity;
        if (NT_SUCCESS(Stream->FindEngineEntity(id, &entity))) {
            continue;
        }
        ntStatus = FindEntity(id, &entity);
        if (NT_SUCCESS(ntStatus)) {
            ntStatus = Stream->AddTerminal(entity);
        }
        if (NT_SUCCESS(ntStatus) && entity->GetKind() != EntityKindMixer) {
            ntStatus = QueueSources(&queue, entity);
        }
    }
    return ntStatus;
}

//
// Whether TargetId lies upstream of StartId, following every entity, mixers included, each at
// most once.
//
NTSTATUS CUsbAudioFunction::SearchUpstream(_In_ ULONG StartId, _In_ ULONG TargetId, _Out_ PBOOLEAN Reached)
{
    PAGED_CODE();

    *Reached = FALSE;

    ULONG entityCount = GetEntityCount();
    PULONG visited = (PULONG)ExAllocatePoolWithTag(PagedPool, (entityCount + 1) * sizeof(ULONG),
                                                   m_StreamTag);
    if (visited == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ULONG visitedCount = 0;

    PATH_QUEUE queue;
    InitializePathQueue(&queue, StartId);

    NTSTATUS ntStatus = STATUS_SUCCESS;
    while (NT_SUCCESS(ntStatus) && queue.Count != 0 && !*Reached) {
        ULONG id = PopPathQueue(&queue);
        if (id == TargetId) {
            *Reached = TRUE;
            break;
        }

        BOOLEAN seen = FALSE;
        for (ULONG i = 0; i < visitedCount && !seen; i++) {
            seen = visited[i] == id;
        }
        if (seen) {
            continue;
        }

        ITopoEntity *entity;
        ntStatus = FindEntity(id, &entity);
        if (NT_SUCCESS(ntStatus)) {
            // Every id found names one of the entityCount entities.
            if (visitedCount <= entityCount) {
                visited[visitedCount++] = id;
            }
            ntStatus = QueueSources(&queue, entity);
        }
    }

    ExFreePoolWithTag(visited, m_StreamTag);
    return ntStatus;
}

//
// A capture stream's path runs upstream from its terminal. A render stream's runs upstream from
// every physical output terminal that reaches the stream's terminal; the output-type nodes behind
// those terminals join it, so that the engine's kind follows the current type.
//
NTSTATUS CUsbAudioFunction::FindStreamPath(_In_ CUsbAudioStream *Stream, _In_ ULONG TerminalNodeId)
{
    PAGED_CODE();

    if (Stream->IsCapture()) {
        return AddPathEntities(Stream, TerminalNodeId);
    }

    BOOLEAN reached = FALSE;
    NTSTATUS ntStatus = STATUS_SUCCESS;
    ULONG entityCount = GetEntityCount();
    for (ULONG index = 0; NT_SUCCESS(ntStatus) && index < entityCount; index++) {
        ITopoEntity *entity;
        if (!NT_SUCCESS(GetEntity(index, &entity)) || !IsPhysicalOutputTerminal(entity)) {
            continue;
        }
        BOOLEAN hit;
        ntStatus = SearchUpstream(entity->GetId(), TerminalNodeId, &hit);
        if (NT_SUCCESS(ntStatus) && hit) {
            ntStatus = AddPathEntities(Stream, entity->GetId());
            reached = TRUE;
        }
    }

    if (NT_SUCCESS(ntStatus) && !reached) {
        ntStatus = STATUS_INVALID_PARAMETER;
    }
    if (NT_SUCCESS(ntStatus)) {
        ntStatus = AddOutputTypeEntities(Stream);
    }
    return ntStatus;
}

//
// Every output-type entity fed by one of the stream's output terminals joins the stream.
//
NTSTATUS CUsbAudioFunction::AddOutputTypeEntities(_In_ CUsbAudioStream *Stream)
{
    PAGED_CODE();

    NTSTATUS ntStatus = STATUS_SUCCESS;
    ULONG entityCount = GetEntityCount();
    for (ULONG index = 0; NT_SUCCESS(ntStatus) && index < entityCount; index++) {
        ITopoEntity *entity;
        if (!NT_SUCCESS(GetEntity(index, &entity)) || entity->GetKind() != EntityKindOutputType) {
            continue;
        }
        ULONG count = 1;
        ULONG source;
        ITopoEntity *terminal;
        if (entity->GetSourceCount() == 0 || !NT_SUCCESS(entity->GetSourceIds(&count, &source)) ||
            !NT_SUCCESS(Stream->FindEngineEntity(source, &terminal)) ||
            terminal->GetKind() != EntityKindOutputTerminal) {
            continue;
        }
        ntStatus = Stream->AddTerminal(entity);
    }
    return ntStatus;
}

//
// The output-terminal unit whose output node is OutputNodeId takes SourceId as its one source.
// None: STATUS_UNSUCCESSFUL.
//
NTSTATUS CUsbAudioFunction::SetOutputTerminalSource(_In_ ULONG OutputNodeId, _In_ ULONG SourceId)
{
    PAGED_CODE();

    ULONG unitCount = GetUnitCount();
    for (ULONG index = 0; index < unitCount; index++) {
        ITopoEntity *unit;
        ULONG outputNode;
        if (!NT_SUCCESS(GetUnit(index, &unit)) || unit->GetKind() != UacUnitKindOutputTerminal) {
            continue;
        }
        CUacUnit *uacUnit = static_cast<CUacUnit *>(static_cast<CTopoEntity *>(unit));
        if (NT_SUCCESS(uacUnit->GetOutputNodeId(&outputNode)) && outputNode == OutputNodeId) {
            return uacUnit->SetInputSources(1, &SourceId);
        }
    }
    return STATUS_UNSUCCESSFUL;
}

//
// A path of two entities has no control: it gets a software mute. On systems before 6.0 a
// capture path without a selector gets a software selector in front of its output terminal.
//
NTSTATUS CUsbAudioFunction::AddSoftwareNodes(_In_ CUsbAudioStream *Stream)
{
    PAGED_CODE();

    if (Stream->GetTerminalCount() == 2) {
        return InsertSoftwareMute(Stream);
    }
    if (!Stream->IsCapture()) {
        return STATUS_SUCCESS;
    }
    return AddSoftwareSelector(Stream);
}

//
// As AddSoftwareNodes, with the mixers of a capture path enabled as its sources before the
// selector test, also on a two-entity path that is not an input and an output terminal (an output
// terminal fed straight by a mixer).
//
NTSTATUS CUsbAudioFunction::AddSoftwareNodes2(_In_ CUsbAudioStream *Stream)
{
    PAGED_CODE();

    ITopoEntity *input;
    ITopoEntity *output;
    if (Stream->GetTerminalCount() == 2 && FindPathTerminals(Stream, &input, &output)) {
        return InsertSoftwareMute(Stream);
    }
    if (!Stream->IsCapture()) {
        return STATUS_SUCCESS;
    }
    EnableCaptureMixers(Stream);
    return AddSoftwareSelector(Stream);
}

//
// Every mixer of the path turns into an input terminal without sources. A mixer that cannot be
// enabled stays a mixer.
//
VOID CUsbAudioFunction::EnableCaptureMixers(_In_ CUsbAudioStream *Stream)
{
    PAGED_CODE();

    ULONG terminalCount = Stream->GetTerminalCount();
    for (ULONG index = 0; index < terminalCount; index++) {
        ITopoEntity *entity;
        IMixerEnable *mixer;
        if (!NT_SUCCESS(Stream->GetTerminal(index, &entity)) || entity->GetKind() != EntityKindMixer ||
            !NT_SUCCESS(entity->QueryInterface(IID_IMixerEnable, (PVOID *)&mixer))) {
            continue;
        }
        mixer->SetEnable(TRUE);
        mixer->Release();
    }
}

NTSTATUS CUsbAudioFunction::AddSoftwareSelector(_In_ CUsbAudioStream *Stream)
{
    PAGED_CODE();

    if (RtlIsNtDdiVersionAvailable(SOFTWARE_SELECTOR_NTDDI_VERSION)) {
        return STATUS_SUCCESS;
    }

    ULONG terminals = 0;
    ITopoEntity *output = NULL;
    ULONG terminalCount = Stream->GetTerminalCount();
    for (ULONG index = 0; index < terminalCount; index++) {
        ITopoEntity *entity;
        if (!NT_SUCCESS(Stream->GetTerminal(index, &entity))) {
            continue;
        }
        ULONG kind = entity->GetKind();
        if (kind == EntityKindSelector) {
            return STATUS_SUCCESS;
        }
        if (kind == EntityKindInputTerminal || kind == EntityKindOutputTerminal) {
            terminals++;
        }
        if (kind == EntityKindOutputTerminal) {
            output = entity;
        }
    }

    ULONG count = 1;
    ULONG source;
    if (terminals != 2 || output == NULL || output->GetSourceCount() == 0 ||
        !NT_SUCCESS(output->GetSourceIds(&count, &source))) {
        return STATUS_SUCCESS;
    }

    ULONG selectorId = GetEntityCount();
    NTSTATUS ntStatus = CreateSoftwareSelector(selectorId, 1, &source, Stream);
    if (NT_SUCCESS(ntStatus)) {
        ntStatus = SetOutputTerminalSource(output->GetId(), selectorId);
    }
    return ntStatus;
}

BOOLEAN CUsbAudioFunction::FindPathTerminals(_In_ CUsbAudioStream *Stream, _Out_ ITopoEntity **Input,
                                             _Out_ ITopoEntity **Output)
{
    PAGED_CODE();

    *Input = NULL;
    *Output = NULL;
    ULONG terminalCount = Stream->GetTerminalCount();
    for (ULONG index = 0; index < terminalCount; index++) {
        ITopoEntity *entity;
        if (!NT_SUCCESS(Stream->GetTerminal(index, &entity))) {
            continue;
        }
        if (entity->GetKind() == EntityKindInputTerminal && *Input == NULL) {
            *Input = entity;
        } else if (entity->GetKind() == EntityKindOutputTerminal && *Output == NULL) {
            *Output = entity;
        }
    }
    return *Input != NULL && *Output != NULL;
}

//
// Between the path's input terminal and the node of its output-terminal unit: a software mute,
// and on a capture path of a system before 6.0 a software selector behind it. A two-entity path
// of another shape (an output terminal fed by a mixer) gets nothing.
//
NTSTATUS CUsbAudioFunction::InsertSoftwareMute(_In_ CUsbAudioStream *Stream)
{
    PAGED_CODE();

    ITopoEntity *input;
    ITopoEntity *output;
    if (Stream->GetTerminalCount() != 2 || !FindPathTerminals(Stream, &input, &output)) {
        return STATUS_SUCCESS;
    }

    // The output terminal must be a unit's node, or the new node would feed nothing.
    BOOLEAN unitFound = FALSE;
    ULONG unitCount = GetUnitCount();
    for (ULONG index = 0; index < unitCount && !unitFound; index++) {
        ITopoEntity *unit;
        ULONG outputNode;
        unitFound = NT_SUCCESS(GetUnit(index, &unit)) && unit->GetKind() == UacUnitKindOutputTerminal &&
                    NT_SUCCESS(static_cast<CUacUnit *>(static_cast<CTopoEntity *>(unit))->GetOutputNodeId(&outputNode)) &&
                    outputNode == output->GetId();
    }
    if (!unitFound) {
        return STATUS_SUCCESS;
    }

    ULONG lastId = GetEntityCount();
    NTSTATUS ntStatus = CreateSoftwareMute(lastId, input->GetId(), 1, Stream);
    if (NT_SUCCESS(ntStatus) && Stream->IsCapture() &&
        !RtlIsNtDdiVersionAvailable(SOFTWARE_SELECTOR_NTDDI_VERSION)) {
        ULONG muteId = lastId;
        lastId = GetEntityCount();
        ntStatus = CreateSoftwareSelector(lastId, 1, &muteId, Stream);
    }
    if (NT_SUCCESS(ntStatus)) {
        ntStatus = SetOutputTerminalSource(output->GetId(), lastId);
    }
    return ntStatus;
}

//
// A one-channel mute that silences the stream in software: an entity of the function, a
// terminal of the stream and a processor of its list A.
//
NTSTATUS CUsbAudioFunction::CreateSoftwareMute(_In_ ULONG EntityId, _In_ ULONG SourceId,
                                               _In_ ULONG SourceCount, _In_ CUsbAudioStream *Stream)
{
    PAGED_CODE();
    UNREFERENCED_PARAMETER(SourceCount);

    CSoftwareMuteControl *mute = new (NonPagedPoolNx, m_StreamTag) CSoftwareMuteControl(NULL, EntityId);
    if (mute == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    mute->AddRef();

    ITopoEntity *entity = static_cast<ITopoEntity *>(static_cast<CTopoEntity *>(mute));
    NTSTATUS ntStatus = mute->Initialize(SourceId, 1);
    if (NT_SUCCESS(ntStatus)) {
        ntStatus = CAudioHal::AddEntity(entity);
    }
    if (NT_SUCCESS(ntStatus)) {
        ntStatus = Stream->AddTerminal(entity);
    }
    if (NT_SUCCESS(ntStatus)) {
        ntStatus = Stream->AddProcessor(static_cast<PSTREAMPROCESSOR>(mute));
    }
    mute->Release();
    return ntStatus;
}

NTSTATUS CUsbAudioFunction::CreateSoftwareSelector(_In_ ULONG EntityId, _In_ ULONG SourceCount,
                                                   _In_reads_(SourceCount) const ULONG *SourceIds,
                                                   _In_ CUsbAudioStream *Stream)
{
    PAGED_CODE();

    CSelectorEntity *selector = new (NonPagedPoolNx, m_StreamTag) CSelectorEntity(NULL, EntityId);
    if (selector == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    selector->AddRef();

    ITopoEntity *entity = static_cast<ITopoEntity *>(static_cast<CTopoEntity *>(selector));
    NTSTATUS ntStatus = selector->Initialize(SourceCount, SourceIds);
    if (NT_SUCCESS(ntStatus)) {
        ntStatus = CAudioHal::AddEntity(entity);
    }
    if (NT_SUCCESS(ntStatus)) {
        ntStatus = Stream->AddTerminal(entity);
    }
    selector->Release();
    return ntStatus;
}

//
// The single-source controls upstream of each output-type node follow its current category and
// listen for its changes. The walk takes at most as many steps as there are entities. Failures
// leave a control as it was.
//
VOID CUsbAudioFunction::BindOutputTypes()
{
    PAGED_CODE();

    ULONG entityCount = GetEntityCount();
    for (ULONG index = 0; index < entityCount; index++) {
        ITopoEntity *entity;
        IOutputType *outputType;
        if (!NT_SUCCESS(GetEntity(index, &entity)) || entity->GetKind() != EntityKindOutputType ||
            !NT_SUCCESS(entity->QueryInterface(IID_IOutputType, (PVOID *)&outputType))) {
            continue;
        }

        ULONG category = 0;
        ULONG count = 1;
        ULONG id;
        if (entity->GetSourceCount() != 0 && NT_SUCCESS(outputType->GetCurrent(&category)) &&
            NT_SUCCESS(entity->GetSourceIds(&count, &id))) {
            for (ULONG step = 0; step < entityCount; step++) {
                ITopoEntity *upstream;
                if (!NT_SUCCESS(FindEntity(id, &upstream)) || upstream->GetSourceCount() != 1) {
                    break;
                }
                IControlMode *mode;
                if (NT_SUCCESS(upstream->QueryInterface(IID_IControlMode, (PVOID *)&mode))) {
                    mode->SetMode(category, NULL);
                    outputType->AddListener(mode);
                    mode->Release();
                }
                count = 1;
                if (!NT_SUCCESS(upstream->GetSourceIds(&count, &id))) {
                    break;
                }
            }
        }
        outputType->Release();
    }
}
