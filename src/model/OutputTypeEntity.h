//
// OutputTypeEntity.h: the choice among an output terminal's selectable types.
//
// A change of value tells every listener's IControlMode the new mode and raises the changed
// flag.
//
#pragma once

#include <portcls.h>
#include <stdunk.h>
#include "model/TopoEntity.h"
#include "model/IOutputType.h"
#include "util/SimpleList.h"

#define OUTPUT_TYPE_MAX_VALUES 5

class COutputTypeEntity : public IOutputType, public CTopoEntity
{
public:
    DECLARE_STD_UNKNOWN();

    COutputTypeEntity(PUNKNOWN UnknownOuter, ULONG Id);
    virtual ~COutputTypeEntity();

    // IOutputType
    STDMETHODIMP_(NTSTATUS) GetCurrent(PULONG Value);
    STDMETHODIMP_(NTSTATUS) GetValueCount(PULONG Count);
    STDMETHODIMP_(NTSTATUS) GetValues(PULONG Values);
    STDMETHODIMP_(NTSTATUS) SetValue(ULONG Value);
    STDMETHODIMP_(ULONG) GetChanged();
    STDMETHODIMP_(VOID) ClearChanged();
    STDMETHODIMP_(NTSTATUS) AddListener(PCONTROLMODE Listener);
    using CTopoEntity::Initialize;
    STDMETHODIMP_(NTSTATUS) Initialize(ULONG SourceId, ULONG Count, const ULONG *Values);

protected:
    ULONG m_ValueCount;
    PULONG m_Values;                // PagedPool
    ULONG m_Current;
    ULONG m_Changed;
    CSimpleList *m_Listeners;       // PCONTROLMODE, one reference each

    VOID FreeValues();
    // Whether Value is one of the entity's values.
    BOOLEAN IsKnownValue(ULONG Value) const;
};
