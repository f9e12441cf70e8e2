//
// TopoEntity.cpp: CTopoEntity, the base implementation of ITopoEntity.
//

#include "model/TopoEntity.h"
#include "util/PoolTag.h"

// The source list is allocated and freed under this tag.
#define TOPO_ENTITY_POOL_TAG POOL_TAG('T', 'o', 'p', 'o')

CTopoEntity::CTopoEntity(PUNKNOWN UnknownOuter, ULONG Id, ULONG Kind)
    : CUnknown(UnknownOuter),
      m_Id(Id),
      m_Kind(Kind),
      m_SourceCount(0),
      m_SourceIds(NULL)
{
}

CTopoEntity::~CTopoEntity()
{
    // Frees the owned source list.
    FreeSources();
}

STDMETHODIMP_(NTSTATUS) CTopoEntity::NonDelegatingQueryInterface(REFIID Interface, PVOID *Object)
{
    // A null Object fails before any lookup, and derived classes see this same failure.
    if (!Object) {
        return STATUS_INVALID_PARAMETER;
    }

    // Both IUnknown and ITopoEntity return the ITopoEntity pointer.
    if (IsEqualGUID(Interface, IID_IUnknown) ||
        IsEqualGUID(Interface, IID_ITopoEntity)) {
        *Object = PVOID(PTOPOENTITY(this));
    } else {
        *Object = NULL;
        return STATUS_INVALID_PARAMETER;
    }

    PUNKNOWN(*Object)->AddRef();
    return STATUS_SUCCESS;
}

STDMETHODIMP_(ULONG) CTopoEntity::GetId()
{
    return m_Id;
}

STDMETHODIMP_(ULONG) CTopoEntity::GetKind()
{
    return m_Kind;
}

STDMETHODIMP_(ULONG) CTopoEntity::GetSourceCount()
{
    return m_SourceCount;
}

STDMETHODIMP_(NTSTATUS) CTopoEntity::GetSourceIds(PULONG Count, PULONG SourceIds)
{
    PAGED_CODE();

    if (!Count || !SourceIds) {
        return STATUS_INVALID_PARAMETER;
    }

    // On input *Count is the capacity of SourceIds; on output it is the number copied. With
    // capacity 4 and 2 sources, 2 are copied and *Count becomes 2. A capacity of 1 copies only the
    // first source.
    if (*Count > m_SourceCount) {
        *Count = m_SourceCount;
    }
    if (*Count) {
        RtlCopyMemory(SourceIds, m_SourceIds, *Count * sizeof(ULONG));
    }
    return STATUS_SUCCESS;
}

// These four are no-ops returning success; entity classes that reach the device override them.
STDMETHODIMP_(NTSTATUS) CTopoEntity::Restore()
{
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CTopoEntity::Refresh()
{
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CTopoEntity::Start()
{
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CTopoEntity::Stop()
{
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CTopoEntity::Initialize(ULONG SourceCount, const ULONG *SourceIds)
{
    PAGED_CODE();

    if (SourceCount && !SourceIds) {
        return STATUS_INVALID_PARAMETER;
    }

    // The new list is complete before the old one goes: a failed allocation keeps the sources
    // the entity had.
    PULONG sources = NULL;
    if (SourceCount) {
        SIZE_T size = SIZE_T(SourceCount) * sizeof(ULONG);
        sources = PULONG(ExAllocatePoolWithTag(PagedPool, size, TOPO_ENTITY_POOL_TAG));
        if (!sources) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        RtlCopyMemory(sources, SourceIds, size);
    }

    FreeSources();
    // A SourceCount of zero leaves m_SourceIds NULL.
    m_SourceIds = sources;
    m_SourceCount = SourceCount;
    return STATUS_SUCCESS;
}

NTSTATUS CTopoEntity::SetSourceId(ULONG Index, ULONG SourceId)
{
    PAGED_CODE();

    // The list has a fixed length, so SetSourceId cannot grow it; only Initialize changes the
    // count.
    if (Index >= m_SourceCount) {
        return STATUS_INVALID_PARAMETER;
    }
    m_SourceIds[Index] = SourceId;
    return STATUS_SUCCESS;
}

VOID CTopoEntity::FreeSources()
{
    if (m_SourceIds) {
        ExFreePoolWithTag(m_SourceIds, TOPO_ENTITY_POOL_TAG);
        m_SourceIds = NULL;
    }
    // The count is zeroed along with the pointer, so GetSourceIds copies nothing after a free.
    m_SourceCount = 0;
}
