//
// DspSwitchEntity.h: an effect switch.
//
// The base class only keeps the values: SetOn stores the state and reports failure, since only
// the effect nodes derived from it act on it. The lock serialises the derived nodes' work.
//
#pragma once

#include <portcls.h>
#include <stdunk.h>
#include "model/TopoEntity.h"
#include "model/IDspSwitch.h"
#include "util/MutexLock.h"

class CDspSwitchEntity : public IDspSwitch, public CTopoEntity
{
public:
    DECLARE_STD_UNKNOWN();

    CDspSwitchEntity(PUNKNOWN UnknownOuter, ULONG Id);

    // IDspSwitch
    STDMETHODIMP_(NTSTATUS) GetNodeType(GUID *NodeType);
    STDMETHODIMP_(NTSTATUS) SetOn(BOOLEAN On);
    STDMETHODIMP_(NTSTATUS) GetOn(PBOOLEAN On);
    STDMETHODIMP_(NTSTATUS) GetCurrent(PULONG Current);
    STDMETHODIMP_(NTSTATUS) GetParams(ULONG Index, ULONG Count, PULONG Values);
    STDMETHODIMP_(NTSTATUS) SetParams(ULONG Index, ULONG Count, const ULONG *Values);
    STDMETHODIMP_(NTSTATUS) QueryParam(ULONG Index, PULONG Info1, PULONG Info2, PULONG Info3);
    using CTopoEntity::Initialize;
    STDMETHODIMP_(NTSTATUS) Initialize(ULONG SourceId);

protected:
    GUID m_NodeType;        // the kernel-streaming node type the topology reports
    ULONG m_Current;
    BOOLEAN m_On;
    CMutexLock m_Lock;
};
