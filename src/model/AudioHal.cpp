//
// AudioHal.cpp
//
// CAudioHal: entity and engine lists, the audio function's callback object, graph building and
// the base power handling.
//
#include "model/AudioHal.h"
#include "model/EntityKind.h"
#include "model/ISelectionListener.h"
#include "util/PoolTag.h"
#include "util/ReferencedList.h"

// Tag for the two CSimpleList objects made by NewList. The name buffer in CreateCallbackObject is
// allocated and freed under its own tag, AUDIOHAL_NAME_TAG.
#define AUDIOHAL_LIST_TAG       POOL_TAG('H', 'A', 'L', 'B')
#define AUDIOHAL_NAME_TAG       POOL_TAG('T', 'e', 'm', 'p')

// Name buffer of the callback object: "\Callback\AudioHalAddr" and the address.
#define AUDIOHAL_NAME_BYTES     102

// Selectors with more inputs than this get no listeners.
#define MAX_BOUND_SELECTOR_INPUTS 10

//
// One entity on the way from a selector input upstream; the walk keeps the chain so that a
// cycle of single-source entities ends it.
//
struct BindFrame
{
    // Downstream points to the frame of the entity one step nearer the selector, and is NULL for
    // the entity right at the selector input. Frames live on the stack of the nested BindUpstream
    // calls, so a chain exists only while the walk runs.
    ITopoEntity *Entity;
    const BindFrame *Downstream;
};

// Everything starts empty; the lists, the callback object and the device objects come only from a
// successful Init.
CAudioHal::CAudioHal(PUNKNOWN UnknownOuter)
    : CUnknown(UnknownOuter),
      m_FunctionalDeviceObject(NULL),
      m_LowerDeviceObject(NULL),
      m_PhysicalDeviceObject(NULL),
      m_PowerState(0),
      m_CallbackObject(NULL),
      m_EntityList(NULL),
      m_EngineList(NULL)
{
    // Stays all zero unless something fills it; GetEngineInfo and GetFeatureSet hand out copies of
    // it.
    RtlZeroMemory(&m_DefaultEngineInfo, sizeof(m_DefaultEngineInfo));
}

CAudioHal::~CAudioHal()
{
    PAGED_CODE();

    FreeReferencedList(&m_EntityList);
    FreeReferencedList(&m_EngineList);

    if (m_CallbackObject)
    {
        // The object was created permanent so that it keeps its name while in use; make it
        // temporary so that the last dereference deletes it.
        ObMakeTemporaryObject(m_CallbackObject);
        ObDereferenceObject(m_CallbackObject);
        m_CallbackObject = NULL;
    }
}

// IUnknown and IAudioFunction both return the IAudioFunction pointer. Any other IID clears *Object
// and fails, and a successful query adds one reference to the interface handed out.
STDMETHODIMP_(NTSTATUS) CAudioHal::NonDelegatingQueryInterface(_In_ REFIID Interface, _Out_ PVOID *Object)
{
    PAGED_CODE();

    if (IsEqualGUID(Interface, IID_IUnknown) ||
        IsEqualGUID(Interface, IID_IAudioFunction))
    {
        *Object = PVOID(static_cast<IAudioFunction *>(this));
    }
    else if (IsEqualGUID(Interface, IID_IAdapterPowerManagement))
    {
        *Object = PVOID(static_cast<IAdapterPowerManagement *>(this));
    }
    else
    {
        *Object = NULL;
        return STATUS_INVALID_PARAMETER;
    }

    PUNKNOWN(*Object)->AddRef();
    return STATUS_SUCCESS;
}

//
// Lists
//

NTSTATUS CAudioHal::NewList(_Out_ CSimpleList **List)
{
    PAGED_CODE();

    *List = new (NonPagedPoolNx, AUDIOHAL_LIST_TAG) CSimpleList();
    return *List ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

// The element comes back without an added reference. A missing list (before Init or after a failed
// Init) gives STATUS_UNSUCCESSFUL, and *Element is NULL on every failure.
NTSTATUS CAudioHal::GetListElement(_In_opt_ CSimpleList *List, _In_ ULONG Index, _Out_ PVOID *Element)
{
    PAGED_CODE();

    *Element = NULL;
    if (List == NULL)
    {
        return STATUS_UNSUCCESSFUL;
    }
    // Index is compared as a ULONG before the cast to LONG. An index such as 0x80000000 therefore
    // fails the bound check instead of turning negative; with 3 elements, index 3 gives
    // STATUS_INVALID_PARAMETER.
    if (Index >= ULONG(List->GetCount()) || !List->GetAt(LONG(Index), Element))
    {
        *Element = NULL;
        return STATUS_INVALID_PARAMETER;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CAudioHal::AddEntity(_In_ ITopoEntity *Entity)
{
    PAGED_CODE();

    if (Entity == NULL)
    {
        return STATUS_INVALID_PARAMETER;
    }
    return AddReferencedTail(m_EntityList, Entity);
}

VOID CAudioHal::RemoveLastEntity(_In_ ITopoEntity *Entity)
{
    PAGED_CODE();

    RemoveReferencedTail(m_EntityList, Entity);
}

NTSTATUS CAudioHal::AddEngine(_In_ IStreamEngine *Engine)
{
    PAGED_CODE();

    if (Engine == NULL)
    {
        return STATUS_INVALID_PARAMETER;
    }
    return AddReferencedTail(m_EngineList, Engine);
}

NTSTATUS CAudioHal::FindLastWithId(_In_opt_ CSimpleList *List, _In_ ULONG Id, _Out_ ITopoEntity **Entity)
{
    PAGED_CODE();

    *Entity = NULL;
    if (List == NULL)
    {
        return STATUS_UNSUCCESSFUL;
    }

    // Several entities may share an id: the last one in list order is the one found.
    PSIMPLE_LIST_NODE position = List->GetHeadPosition();
    PVOID element;
    // The loop never stops early. With ids 5, 7, 5 in list order, a search for 5 visits all three
    // and keeps the third.
    while (List->GetNext(&position, &element))
    {
        ITopoEntity *entity = (ITopoEntity *)element;
        if (entity->GetId() == Id)
        {
            *Entity = entity;
        }
    }

    // No reference is added, so the caller must not release the entity it gets.
    return *Entity ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS CAudioHal::FindEntity(_In_ ULONG Id, _Out_ ITopoEntity **Entity)
{
    PAGED_CODE();

    return FindLastWithId(m_EntityList, Id, Entity);
}

NTSTATUS CAudioHal::RestoreEntities()
{
    PAGED_CODE();

    // Before Init, or after a failed Init, there is nothing to restore, and that counts as
    // success.
    if (m_EntityList == NULL)
    {
        return STATUS_SUCCESS;
    }

    PSIMPLE_LIST_NODE position = m_EntityList->GetHeadPosition();
    PVOID element;
    while (m_EntityList->GetNext(&position, &element))
    {
        NTSTATUS ntStatus = ((ITopoEntity *)element)->Restore();
        if (!NT_SUCCESS(ntStatus))
        {
            // Entities after the failing one are not restored.
            return ntStatus;
        }
    }
    return STATUS_SUCCESS;
}

//
// IAudioFunction
//

STDMETHODIMP_(NTSTATUS) CAudioHal::GetEngineInfo(_In_ ULONG Index, _Out_ EngineInfo *Info)
{
    PAGED_CODE();
    // Every index, including one at or past GetEngineCount, gets the same default info.
    UNREFERENCED_PARAMETER(Index);

    if (Info == NULL)
    {
        return STATUS_INVALID_PARAMETER;
    }
    *Info = m_DefaultEngineInfo;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CAudioHal::GetComponentId(_Out_ PKSCOMPONENTID ComponentId)
{
    PAGED_CODE();
    UNREFERENCED_PARAMETER(ComponentId);

    // The base class has no component id to report.
    return STATUS_INVALID_DEVICE_REQUEST;
}

STDMETHODIMP_(ULONG) CAudioHal::GetEngineCount()
{
    PAGED_CODE();

    // Zero while no list exists.
    return m_EngineList ? ULONG(m_EngineList->GetCount()) : 0;
}

STDMETHODIMP_(NTSTATUS) CAudioHal::GetEngine(_In_ ULONG Index, _Out_ IStreamEngine **Engine)
{
    PAGED_CODE();

    // The engine comes back without an added reference.
    return GetListElement(m_EngineList, Index, (PVOID *)Engine);
}

STDMETHODIMP_(ULONG) CAudioHal::GetEntityCount()
{
    PAGED_CODE();

    return m_EntityList ? ULONG(m_EntityList->GetCount()) : 0;
}

STDMETHODIMP_(NTSTATUS) CAudioHal::GetEntity(_In_ ULONG Index, _Out_ ITopoEntity **Entity)
{
    PAGED_CODE();

    return GetListElement(m_EntityList, Index, (PVOID *)Entity);
}

STDMETHODIMP_(PDEVICE_OBJECT) CAudioHal::GetDeviceObject()
{
    PAGED_CODE();

    // NULL until Init has created both lists and the callback object.
    return m_FunctionalDeviceObject;
}

//
// Creates "\Callback\AudioHalAddr%p" after the address of the IAudioFunction interface, so that
// every audio-function object has one of its own.
//
NTSTATUS CAudioHal::CreateCallbackObject()
{
    PAGED_CODE();

    // The buffer is freed right after ExCreateCallback, so the name is needed only during that
    // call.
    PWSTR nameBuffer = (PWSTR)ExAllocatePoolWithTag(PagedPool, AUDIOHAL_NAME_BYTES, AUDIOHAL_NAME_TAG);
    if (nameBuffer == NULL)
    {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(nameBuffer, AUDIOHAL_NAME_BYTES);

    // With 102 bytes, the count is 102 / 2 - 1 = 50 characters. Because the buffer was zeroed
    // first, the 51st WCHAR stays zero and the name is terminated even if _snwprintf truncates it.
    _snwprintf(nameBuffer, AUDIOHAL_NAME_BYTES / sizeof(WCHAR) - 1, TEXT("\\Callback\\AudioHalAddr%p"),
               static_cast<IAudioFunction *>(this));

    UNICODE_STRING name;
    RtlInitUnicodeString(&name, nameBuffer);

    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_PERMANENT, NULL, NULL);

    // Create = TRUE makes the object when the name is new, and AllowMultipleCallbacks = TRUE lets
    // several registrations exist on it at once.
    NTSTATUS ntStatus = ExCreateCallback(&m_CallbackObject, &attributes, TRUE, TRUE);
    if (!NT_SUCCESS(ntStatus))
    {
        // Leaves the member NULL, so RegisterCallback refuses and the destructor skips the object.
        m_CallbackObject = NULL;
    }

    ExFreePoolWithTag(nameBuffer, AUDIOHAL_NAME_TAG);
    return ntStatus;
}

STDMETHODIMP_(NTSTATUS) CAudioHal::Init(_In_opt_ PRESOURCELIST ResourceList,
                                        _In_ PDEVICE_OBJECT FunctionalDeviceObject,
                                        _In_ PDEVICE_OBJECT LowerDeviceObject,
                                        _In_ PDEVICE_OBJECT PhysicalDeviceObject)
{
    PAGED_CODE();

    UNREFERENCED_PARAMETER(ResourceList);

    // Each step runs only if the earlier ones succeeded: entity list, engine list, callback
    // object. Then come the device objects, PrepareDevice and BuildGraph. The base PrepareDevice
    // returns STATUS_NOT_IMPLEMENTED, so Init fails unless a derived class overrides it.
    NTSTATUS ntStatus = NewList(&m_EntityList);
    if (NT_SUCCESS(ntStatus))
    {
        ntStatus = NewList(&m_EngineList);
    }
    if (NT_SUCCESS(ntStatus))
    {
        ntStatus = CreateCallbackObject();
    }
    if (NT_SUCCESS(ntStatus))
    {
        m_FunctionalDeviceObject = FunctionalDeviceObject;
        m_LowerDeviceObject = LowerDeviceObject;
        m_PhysicalDeviceObject = PhysicalDeviceObject;
        // Set before PrepareDevice, so a later PowerChangeState to D0 counts as no change and does
        // not restore.
        m_PowerState = PowerDeviceD0;

        // Through the interface, so that the derived classes' device start and graph run.
        IAudioFunction *audioFunction = static_cast<IAudioFunction *>(this);
        ntStatus = audioFunction->PrepareDevice();
        if (NT_SUCCESS(ntStatus))
        {
            ntStatus = audioFunction->BuildGraph();
        }
    }

    // After this the getters see no lists: the counts are 0 and GetEntity and GetEngine fail. The
    // device object fields keep what was stored if PrepareDevice or BuildGraph failed.
    if (!NT_SUCCESS(ntStatus))
    {
        // Nothing half-built stays reachable; the callback object stays until destruction.
        FreeReferencedList(&m_EntityList);
        FreeReferencedList(&m_EngineList);
    }
    return ntStatus;
}

STDMETHODIMP_(NTSTATUS) CAudioHal::Start()
{
    PAGED_CODE();

    // The results of the entities' Start calls are not checked, and Start itself always succeeds;
    // Stop does the same.
    if (m_EntityList)
    {
        PSIMPLE_LIST_NODE position = m_EntityList->GetHeadPosition();
        PVOID element;
        while (m_EntityList->GetNext(&position, &element))
        {
            ((ITopoEntity *)element)->Start();
        }
    }
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CAudioHal::Stop()
{
    PAGED_CODE();

    if (m_EntityList)
    {
        PSIMPLE_LIST_NODE position = m_EntityList->GetHeadPosition();
        PVOID element;
        while (m_EntityList->GetNext(&position, &element))
        {
            ((ITopoEntity *)element)->Stop();
        }
    }
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CAudioHal::RegisterCallback(_In_ PCALLBACK_FUNCTION Callback,
                                                    _In_opt_ PVOID Context,
                                                    _Out_ PVOID *Registration)
{
    PAGED_CODE();

    // Fails before Init or when the callback object could not be created.
    if (m_CallbackObject == NULL || Registration == NULL)
    {
        return STATUS_UNSUCCESSFUL;
    }

    *Registration = ExRegisterCallback(m_CallbackObject, Callback, Context);
    // A NULL registration from ExRegisterCallback becomes STATUS_UNSUCCESSFUL.
    return *Registration ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

STDMETHODIMP_(NTSTATUS) CAudioHal::UnregisterCallback(_In_ PVOID Registration)
{
    PAGED_CODE();

    // Registration must be a value that RegisterCallback returned.
    ExUnregisterCallback(Registration);
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CAudioHal::OnIrp(_In_ PIRP Irp)
{
    PAGED_CODE();
    UNREFERENCED_PARAMETER(Irp);

    // Every IRP is accepted and left alone here.
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CAudioHal::PrepareDevice()
{
    PAGED_CODE();

    // Derived classes override this; through Init's call it fails initialization otherwise.
    return STATUS_NOT_IMPLEMENTED;
}

STDMETHODIMP_(NTSTATUS) CAudioHal::Reserved()
{
    PAGED_CODE();

    return STATUS_NOT_IMPLEMENTED;
}

STDMETHODIMP_(NTSTATUS) CAudioHal::BuildGraph()
{
    PAGED_CODE();

    // Binding runs first, so every listener has its input index and the current selection before
    // any Restore. Binding reports no status and cannot fail BuildGraph.
    BindSelectors();
    return RestoreEntities();
}

// Every capture and category gets the same default info.
STDMETHODIMP_(NTSTATUS) CAudioHal::GetFeatureSet(_In_ ULONG Capture, _In_ ULONG Category, _Out_ EngineInfo *Info)
{
    PAGED_CODE();
    UNREFERENCED_PARAMETER(Capture);
    UNREFERENCED_PARAMETER(Category);

    if (Info == NULL)
    {
        return STATUS_INVALID_PARAMETER;
    }
    *Info = m_DefaultEngineInfo;
    return STATUS_SUCCESS;
}

//
// Selector binding
//
// Every control on a chain of single-source entities in front of a selector input learns which
// input it feeds and whether that input is selected, and is told of later changes by the selector.
//

void CAudioHal::BindSelectors()
{
    PAGED_CODE();

    ULONG entityCount = GetEntityCount();
    // Entities are walked by index through GetEntity; every kind other than a selector is skipped.
    for (ULONG index = 0; index < entityCount; index++)
    {
        ITopoEntity *entity;
        if (!NT_SUCCESS(GetEntity(index, &entity)))
        {
            continue;
        }
        if (entity->GetKind() != EntityKindSelector)
        {
            continue;
        }

        ULONG sourceIds[MAX_BOUND_SELECTOR_INPUTS];
        ULONG sourceCount = entity->GetSourceCount();
        // Checked before GetSourceIds so that the 10-entry array cannot overflow. A selector with
        // 11 inputs gets no listeners on any of its inputs.
        if (sourceCount > MAX_BOUND_SELECTOR_INPUTS)
        {
            continue;
        }
        if (!NT_SUCCESS(entity->GetSourceIds(&sourceCount, sourceIds)))
        {
            continue;
        }

        PSELECTOR selector;
        // Adds a reference, which is released once all inputs are bound.
        if (!NT_SUCCESS(entity->QueryInterface(IID_ISelector, (PVOID *)&selector)))
        {
            continue;
        }

        for (ULONG source = 0; source < sourceCount; source++)
        {
            // Inputs are numbered from 1, so sourceIds[0] is input 1. Each walk starts with an
            // empty chain.
            BindUpstream(selector, source + 1, sourceIds[source], NULL);
        }

        selector->Release();
    }
}

//
// Binds the entities upstream of SourceId to input Input of the selector, the farthest first.
// The walk goes through entities with exactly one source; the first entity with none or several
// ends it unbound, and so does an entity already on the chain (a cycle in the descriptors).
//
void CAudioHal::BindUpstream(_In_ PSELECTOR Selector, _In_ ULONG Input, _In_ ULONG SourceId,
                             _In_opt_ const BindFrame *Downstream)
{
    PAGED_CODE();

    ITopoEntity *entity;
    // An id that no entity has ends the walk.
    if (!NT_SUCCESS(FindEntity(SourceId, &entity)))
    {
        return;
    }
    // This is checked before any binding, so an entity with no sources or several sources is not
    // bound itself, and nothing beyond it is walked.
    if (entity->GetSourceCount() != 1)
    {
        return;
    }
    // Example: A's source is B and B's source is A. The walk goes A, then B, then finds A on the
    // chain and stops. As the calls unwind, B is bound and then A.
    for (const BindFrame *frame = Downstream; frame; frame = frame->Downstream)
    {
        if (frame->Entity == entity)
        {
            return;
        }
    }

    ULONG upstreamId = 0;
    ULONG count = 1;
    // If GetSourceIds fails or reports other than one id, this entity is still bound, but nothing
    // upstream of it is.
    if (NT_SUCCESS(entity->GetSourceIds(&count, &upstreamId)) && count == 1)
    {
        BindFrame frame = { entity, Downstream };
        BindUpstream(Selector, Input, upstreamId, &frame);
    }

    ULONG selection = 0;
    // The selection is read for each entity after the upstream part is bound. The status of
    // GetSelection is ignored, and on failure the selection stays 0.
    Selector->GetSelection(&selection);

    PSELECTIONLISTENER listener;
    // An entity without the listener interface is not bound, but the entities upstream of it
    // already are.
    if (NT_SUCCESS(entity->QueryInterface(IID_ISelectionListener, (PVOID *)&listener)))
    {
        Selector->AddListener(listener);
        // The listener learns its 1-based input and the current selection at once, rather than
        // only at the next change.
        listener->SetInputIndex(Input);
        listener->OnSelectionChanged(selection);
        listener->Release();
    }
}

//
// IAdapterPowerManagement
//

STDMETHODIMP_(void) CAudioHal::PowerChangeState(_In_ POWER_STATE NewState)
{
    PAGED_CODE();

    ULONG state = ULONG(NewState.DeviceState);
    // Repeats and states outside D0..D3 are ignored. For example, going from D3 to D0 restores and
    // then stores D0, while D0 to D0 does nothing.
    if (state == m_PowerState || state < PowerDeviceD0 || state > PowerDeviceD3)
    {
        return;
    }

    if (state == PowerDeviceD0)
    {
        // Back in D0 every entity pushes its values to the device again.
        RestoreEntities();
    }
    // A failed restore is ignored; the new state is stored anyway.
    m_PowerState = state;
}

STDMETHODIMP_(NTSTATUS) CAudioHal::QueryPowerChangeState(_In_ POWER_STATE NewStateQuery)
{
    PAGED_CODE();
    UNREFERENCED_PARAMETER(NewStateQuery);

    // Every proposed state is accepted.
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CAudioHal::QueryDeviceCapabilities(_Inout_ PDEVICE_CAPABILITIES PowerDeviceCaps)
{
    PAGED_CODE();

    // Only this field is set; the other capabilities stay as passed in.
    PowerDeviceCaps->SurpriseRemovalOK = TRUE;
    return STATUS_SUCCESS;
}
