//
// TopoEntity.h: CTopoEntity, the base implementation of ITopoEntity.
//
// An entity keeps its id, its kind and the ids of its sources. Restore, Refresh, Start and Stop
// do nothing here; the entity classes that reach the device override them. Derived classes
// answer their own interfaces after asking CTopoEntity::NonDelegatingQueryInterface.
//
#pragma once

#include <portcls.h>
#include <stdunk.h>
#include "model/ITopoEntity.h"
#include "model/EntityKind.h"

class CTopoEntity : public ITopoEntity, public CUnknown
{
public:
    DECLARE_STD_UNKNOWN();

    CTopoEntity(PUNKNOWN UnknownOuter, ULONG Id, ULONG Kind);
    virtual ~CTopoEntity();

    STDMETHODIMP_(ULONG) GetId();
    STDMETHODIMP_(ULONG) GetKind();
    STDMETHODIMP_(ULONG) GetSourceCount();
    STDMETHODIMP_(NTSTATUS) GetSourceIds(PULONG Count, PULONG SourceIds);
    STDMETHODIMP_(NTSTATUS) Restore();
    STDMETHODIMP_(NTSTATUS) Refresh();
    STDMETHODIMP_(NTSTATUS) Start();
    STDMETHODIMP_(NTSTATUS) Stop();
    STDMETHODIMP_(NTSTATUS) Initialize(ULONG SourceCount, const ULONG *SourceIds);

    // Replaces one source id in place. An index at or beyond the count: STATUS_INVALID_PARAMETER.
    NTSTATUS SetSourceId(ULONG Index, ULONG SourceId);

protected:
    ULONG m_Id;
    ULONG m_Kind;
    ULONG m_SourceCount;
    PULONG m_SourceIds;     // PagedPool, owned

    VOID FreeSources();
};
