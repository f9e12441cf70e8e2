//
// SelectorEntity.cpp: a selector with one input per source and listeners that follow it.
//

#include "model/SelectorEntity.h"
#include "util/PoolTag.h"
#include "util/ReferencedList.h"

#define SELECTOR_POOL_TAG POOL_TAG('S', 'e', 'l', 'T')

CSelectorEntity::CSelectorEntity(PUNKNOWN UnknownOuter, ULONG Id)
    : CTopoEntity(UnknownOuter, Id, EntityKindSelector),
      m_Selection(1),
      m_Listeners(NULL)
{
}

CSelectorEntity::~CSelectorEntity()
{
    FreeReferencedList(&m_Listeners);
}

STDMETHODIMP_(NTSTATUS) CSelectorEntity::NonDelegatingQueryInterface(REFIID Interface,
                                                                     PVOID *Object)
{
    NTSTATUS status = CTopoEntity::NonDelegatingQueryInterface(Interface, Object);
    if (NT_SUCCESS(status) || !Object) {
        return status;
    }

    if (IsEqualGUID(Interface, IID_ISelector)) {
        *Object = PVOID(PSELECTOR(this));
    } else {
        *Object = NULL;
        return STATUS_INVALID_PARAMETER;
    }

    PUNKNOWN(*Object)->AddRef();
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CSelectorEntity::Initialize(ULONG SourceCount, const ULONG *SourceIds)
{
    PAGED_CODE();

    if (!m_Listeners) {
        m_Listeners = new (NonPagedPoolNx, SELECTOR_POOL_TAG) CSimpleList();
        if (!m_Listeners) {
            return STATUS_UNSUCCESSFUL;
        }
    }
    return CTopoEntity::Initialize(SourceCount, SourceIds);
}

STDMETHODIMP_(NTSTATUS) CSelectorEntity::GetSelection(PULONG Selection)
{
    PAGED_CODE();

    if (!Selection) {
        return STATUS_INVALID_PARAMETER;
    }
    *Selection = m_Selection;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CSelectorEntity::GetInputCount(PULONG Count)
{
    PAGED_CODE();

    if (!Count) {
        return STATUS_INVALID_PARAMETER;
    }
    *Count = m_SourceCount;
    return STATUS_SUCCESS;
}

//
// Every listener hears of the change before and after it, in the order they were added; a
// listener that fails ends that round of notifications but does not undo the change.
//
STDMETHODIMP_(NTSTATUS) CSelectorEntity::SetSelection(ULONG Selection)
{
    PAGED_CODE();

    if (Selection > m_SourceCount) {
        return STATUS_INVALID_PARAMETER;
    }

    PSIMPLE_LIST_NODE position;
    PVOID listener;

    position = m_Listeners ? m_Listeners->GetHeadPosition() : NULL;
    while (m_Listeners && m_Listeners->GetNext(&position, &listener)) {
        PSELECTIONLISTENER selectionListener = PSELECTIONLISTENER(listener);
        if (!NT_SUCCESS(selectionListener->OnSelectionChanging(Selection, m_Selection))) {
            break;
        }
    }

    m_Selection = Selection;

    position = m_Listeners ? m_Listeners->GetHeadPosition() : NULL;
    while (m_Listeners && m_Listeners->GetNext(&position, &listener)) {
        if (!NT_SUCCESS(PSELECTIONLISTENER(listener)->OnSelectionChanged(Selection))) {
            break;
        }
    }

    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CSelectorEntity::AddListener(PSELECTIONLISTENER Listener)
{
    PAGED_CODE();

    if (!Listener) {
        return STATUS_INVALID_PARAMETER;
    }
    return AddReferencedTail(m_Listeners, Listener);
}
