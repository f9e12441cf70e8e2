//
// SelectorEntity.h: a selector with one input per source and listeners that follow it.
//
#pragma once

#include <portcls.h>
#include <stdunk.h>
#include "model/TopoEntity.h"
#include "model/ISelector.h"
#include "util/SimpleList.h"

class CSelectorEntity : public ISelector, public CTopoEntity
{
public:
    DECLARE_STD_UNKNOWN();

    CSelectorEntity(PUNKNOWN UnknownOuter, ULONG Id);
    virtual ~CSelectorEntity();

    // ITopoEntity
    STDMETHODIMP_(NTSTATUS) Initialize(ULONG SourceCount, const ULONG *SourceIds);

    // ISelector
    STDMETHODIMP_(NTSTATUS) GetSelection(PULONG Selection);
    STDMETHODIMP_(NTSTATUS) SetSelection(ULONG Selection);
    STDMETHODIMP_(NTSTATUS) GetInputCount(PULONG Count);
    STDMETHODIMP_(NTSTATUS) AddListener(PSELECTIONLISTENER Listener);

protected:
    ULONG m_Selection;              // 1-based
    CSimpleList *m_Listeners;       // PSELECTIONLISTENER, one reference each
};
