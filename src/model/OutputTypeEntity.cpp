//
// OutputTypeEntity.cpp: the choice among an output terminal's selectable types.
//

#include "model/OutputTypeEntity.h"
#include "util/PoolTag.h"
#include "util/ReferencedList.h"

#define OUTPUT_TYPE_POOL_TAG POOL_TAG('T', 'e', 'r', 'T')

COutputTypeEntity::COutputTypeEntity(PUNKNOWN UnknownOuter, ULONG Id)
    : CTopoEntity(UnknownOuter, Id, EntityKindOutputType),
      m_ValueCount(0),
      m_Values(NULL),
      m_Current(0),
      m_Changed(0),
      m_Listeners(NULL)
{
}

COutputTypeEntity::~COutputTypeEntity()
{
    FreeReferencedList(&m_Listeners);
    FreeValues();
}

STDMETHODIMP_(NTSTATUS) COutputTypeEntity::NonDelegatingQueryInterface(REFIID Interface,
                                                                       PVOID *Object)
{
    NTSTATUS status = CTopoEntity::NonDelegatingQueryInterface(Interface, Object);
    if (NT_SUCCESS(status) || !Object) {
        return status;
    }

    if (IsEqualGUID(Interface, IID_IOutputType)) {
        *Object = PVOID(POUTPUTTYPE(this));
    } else {
        *Object = NULL;
        return STATUS_INVALID_PARAMETER;
    }

    PUNKNOWN(*Object)->AddRef();
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) COutputTypeEntity::Initialize(ULONG SourceId, ULONG Count,
                                                      const ULONG *Values)
{
    PAGED_CODE();

    NTSTATUS status = STATUS_SUCCESS;

    if (Count < 1 || Count > OUTPUT_TYPE_MAX_VALUES || !Values) {
        return STATUS_INVALID_PARAMETER;
    }

    FreeValues();

    m_Values = PULONG(ExAllocatePoolWithTag(PagedPool, Count * sizeof(ULONG),
                                            OUTPUT_TYPE_POOL_TAG));
    if (!m_Values) {
        status = STATUS_INSUFFICIENT_RESOURCES;
        goto Exit;
    }
    if (!m_Listeners) {
        m_Listeners = new (NonPagedPoolNx, OUTPUT_TYPE_POOL_TAG) CSimpleList();
        if (!m_Listeners) {
            status = STATUS_INSUFFICIENT_RESOURCES;
            goto Exit;
        }
    }

    status = CTopoEntity::Initialize(1, &SourceId);
    if (!NT_SUCCESS(status)) {
        goto Exit;
    }

    RtlCopyMemory(m_Values, Values, Count * sizeof(ULONG));
    m_ValueCount = Count;
    m_Current = Values[0];

Exit:
    if (!NT_SUCCESS(status)) {
        FreeValues();
    }
    return status;
}

STDMETHODIMP_(NTSTATUS) COutputTypeEntity::GetCurrent(PULONG Value)
{
    PAGED_CODE();

    if (!Value) {
        return STATUS_INVALID_PARAMETER;
    }
    *Value = m_Current;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) COutputTypeEntity::GetValueCount(PULONG Count)
{
    PAGED_CODE();

    if (!Count) {
        return STATUS_INVALID_PARAMETER;
    }
    *Count = m_ValueCount;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) COutputTypeEntity::GetValues(PULONG Values)
{
    PAGED_CODE();

    if (!Values) {
        return STATUS_INVALID_PARAMETER;
    }
    if (m_ValueCount) {
        RtlCopyMemory(Values, m_Values, m_ValueCount * sizeof(ULONG));
    }
    return STATUS_SUCCESS;
}

//
// Only a value of the list is accepted. Setting the current value again changes nothing and
// tells no listener.
//
STDMETHODIMP_(NTSTATUS) COutputTypeEntity::SetValue(ULONG Value)
{
    PAGED_CODE();

    if (!IsKnownValue(Value)) {
        return STATUS_INVALID_PARAMETER;
    }

    if (Value != m_Current) {
        m_Current = Value;
        m_Changed = 1;

        PSIMPLE_LIST_NODE position = m_Listeners ? m_Listeners->GetHeadPosition() : NULL;
        PVOID listener;
        while (m_Listeners && m_Listeners->GetNext(&position, &listener)) {
            if (!NT_SUCCESS(PCONTROLMODE(listener)->SetMode(Value, NULL))) {
                break;
            }
        }
    }
    return STATUS_SUCCESS;
}

STDMETHODIMP_(ULONG) COutputTypeEntity::GetChanged()
{
    return m_Changed;
}

STDMETHODIMP_(VOID) COutputTypeEntity::ClearChanged()
{
    m_Changed = 0;
}

STDMETHODIMP_(NTSTATUS) COutputTypeEntity::AddListener(PCONTROLMODE Listener)
{
    PAGED_CODE();

    if (!Listener) {
        return STATUS_INVALID_PARAMETER;
    }
    return AddReferencedTail(m_Listeners, Listener);
}

BOOLEAN COutputTypeEntity::IsKnownValue(ULONG Value) const
{
    for (ULONG i = 0; i < m_ValueCount; i++) {
        if (m_Values[i] == Value) {
            return TRUE;
        }
    }
    return FALSE;
}

VOID COutputTypeEntity::FreeValues()
{
    if (m_Values) {
        ExFreePoolWithTag(m_Values, OUTPUT_TYPE_POOL_TAG);
        m_Values = NULL;
    }
    m_ValueCount = 0;
}
