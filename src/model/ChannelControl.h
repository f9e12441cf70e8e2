//
// ChannelControl.h: what the on/off and level controls share, without device access.
//
// CChannelControl keeps one value per channel in one pool block (indexes 0 .. count, one more
// than the channels) and the control mode, which decides how many channels the control shows.
// TInterface is the control's own interface (IBoolControl, ILevelControl), TValue its value.
// CKindControl is a control of one kind. Both are instantiated in the files of the two controls.
//
#pragma once

#include <portcls.h>
#include <stdunk.h>
#include "model/TopoEntity.h"
#include "model/IControlMode.h"

template <class TInterface, typename TValue>
class CChannelControl : public TInterface, public IControlMode, public CTopoEntity
{
public:
    DECLARE_STD_UNKNOWN();

    // ControlInterface: the IID of TInterface.
    CChannelControl(PUNKNOWN UnknownOuter, ULONG Id, ULONG Kind, REFIID ControlInterface);
    virtual ~CChannelControl();

    // TInterface: the channels the control mode shows.
    STDMETHODIMP_(NTSTATUS) GetChannelCount(PULONG Count);

    // IControlMode
    STDMETHODIMP_(NTSTATUS) SetMode(ULONG Mode, PCALLBACK_OBJECT CallbackObject);

    // The control mode, and every channel of the control whatever the mode.
    ULONG GetMode() const { return ReadULongNoFence(&m_Mode); }
    ULONG GetAllChannelCount() const { return m_ChannelCount; }

protected:
    ULONG m_ChannelCount;
    TValue *m_Values;       // m_ChannelCount + 1 values
    ULONG m_Mode;           // TerminalCategory

    // Allocates Channels + 1 zeroed values from PoolType under Tag and takes the one source.
    NTSTATUS InitializeValues(ULONG SourceId, ULONG Channels, POOL_TYPE PoolType, ULONG Tag);
    VOID FreeValues();

private:
    const GUID *m_ControlInterface;
    ULONG m_ValuesTag;
};

//
// A control of one kind: TControl with its kind fixed.
//
template <class TControl, ULONG Kind>
class CKindControl : public TControl
{
public:
    CKindControl(PUNKNOWN UnknownOuter, ULONG Id) : TControl(UnknownOuter, Id, Kind) {}
    virtual ~CKindControl() {}
};
