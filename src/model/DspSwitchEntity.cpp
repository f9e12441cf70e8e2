//
// DspSwitchEntity.cpp: an effect switch.
//

#include "model/DspSwitchEntity.h"

CDspSwitchEntity::CDspSwitchEntity(PUNKNOWN UnknownOuter, ULONG Id)
    : CTopoEntity(UnknownOuter, Id, EntityKindDspSwitch),
      m_Current(0),
      m_On(FALSE)
{
    RtlZeroMemory(&m_NodeType, sizeof(m_NodeType));
}

// The base entity answers first; its success, or a null Object, ends the call with its status.
// Only IID_IDspSwitch is added here, and any other GUID clears *Object and fails with
// STATUS_INVALID_PARAMETER.
STDMETHODIMP_(NTSTATUS) CDspSwitchEntity::NonDelegatingQueryInterface(REFIID Interface,
                                                                      PVOID *Object)
{
    NTSTATUS status = CTopoEntity::NonDelegatingQueryInterface(Interface, Object);
    if (NT_SUCCESS(status) || !Object) {
        return status;
    }

    if (IsEqualGUID(Interface, IID_IDspSwitch)) {
        *Object = PVOID(PDSPSWITCH(this));
    } else {
        *Object = NULL;
        return STATUS_INVALID_PARAMETER;
    }

    // The caller receives an added reference on the returned interface.
    PUNKNOWN(*Object)->AddRef();
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CDspSwitchEntity::Initialize(ULONG SourceId)
{
    PAGED_CODE();

    // A switch has exactly one source, passed on as a one-entry list; the two-argument Initialize
    // stays reachable through the using declaration.
    return CTopoEntity::Initialize(1, &SourceId);
}

STDMETHODIMP_(NTSTATUS) CDspSwitchEntity::GetNodeType(GUID *NodeType)
{
    if (!NodeType) {
        return STATUS_INVALID_PARAMETER;
    }
    *NodeType = m_NodeType;
    return STATUS_SUCCESS;
}

//
// Only the effect nodes act on the switch; the base keeps the state and reports failure.
//
STDMETHODIMP_(NTSTATUS) CDspSwitchEntity::SetOn(BOOLEAN On)
{
    // The state is kept despite the failure status, so a later GetOn reports the requested value.
    m_On = On;
    return STATUS_UNSUCCESSFUL;
}

STDMETHODIMP_(NTSTATUS) CDspSwitchEntity::GetOn(PBOOLEAN On)
{
    // A null pointer yields STATUS_UNSUCCESSFUL here, whereas GetCurrent and GetNodeType answer
    // STATUS_INVALID_PARAMETER.
    if (!On) {
        return STATUS_UNSUCCESSFUL;
    }
    *On = m_On;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CDspSwitchEntity::GetCurrent(PULONG Current)
{
    if (!Current) {
        return STATUS_INVALID_PARAMETER;
    }
    *Current = m_Current;
    // In this class m_Current is only set by the constructor, so it reads 0.
    return STATUS_SUCCESS;
}

//
// The base switch has no parameters.
//
STDMETHODIMP_(NTSTATUS) CDspSwitchEntity::GetParams(ULONG Index, ULONG Count, PULONG Values)
{
    UNREFERENCED_PARAMETER(Index);
    UNREFERENCED_PARAMETER(Count);
    UNREFERENCED_PARAMETER(Values);

    return STATUS_INVALID_PARAMETER;
}

STDMETHODIMP_(NTSTATUS) CDspSwitchEntity::SetParams(ULONG Index, ULONG Count, const ULONG *Values)
{
    UNREFERENCED_PARAMETER(Index);
    UNREFERENCED_PARAMETER(Count);
    UNREFERENCED_PARAMETER(Values);

    return STATUS_INVALID_PARAMETER;
}

STDMETHODIMP_(NTSTATUS) CDspSwitchEntity::QueryParam(ULONG Index, PULONG Info1, PULONG Info2,
                                                     PULONG Info3)
{
    UNREFERENCED_PARAMETER(Index);
    UNREFERENCED_PARAMETER(Info1);
    UNREFERENCED_PARAMETER(Info2);
    UNREFERENCED_PARAMETER(Info3);

    // Like GetParams and SetParams, this fails for every index.
    return STATUS_INVALID_PARAMETER;
}
