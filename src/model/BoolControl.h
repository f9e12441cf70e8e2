//
// BoolControl.h: on/off controls without device access.
//
// One byte per channel, channels 0 .. count - 1, and the control mode. The control nodes derive
// from these classes and override what must reach the device.
//
#pragma once

#include <portcls.h>
#include <stdunk.h>
#include "model/TopoEntity.h"
#include "model/IBoolControl.h"
#include "model/IControlMode.h"

class CBoolControl : public IBoolControl, public IControlMode, public CTopoEntity
{
public:
    DECLARE_STD_UNKNOWN();

    CBoolControl(PUNKNOWN UnknownOuter, ULONG Id, ULONG Kind);
    virtual ~CBoolControl();

    // IBoolControl
    STDMETHODIMP_(NTSTATUS) GetValue(ULONG Channel, PBYTE Value);
    STDMETHODIMP_(NTSTATUS) SetValue(ULONG Channel, BYTE Value);
    STDMETHODIMP_(NTSTATUS) GetChannelCount(PULONG Count);
    using CTopoEntity::Initialize;
    STDMETHODIMP_(NTSTATUS) Initialize(ULONG SourceId, ULONG Channels);

    // IControlMode
    STDMETHODIMP_(NTSTATUS) SetMode(ULONG Mode, PCALLBACK_OBJECT CallbackObject);

    // The control mode, and every channel of the control whatever the mode.
    ULONG GetMode() const { return ReadULongNoFence(&m_Mode); }
    ULONG GetAllChannelCount() const { return m_ChannelCount; }

protected:
    ULONG m_ChannelCount;
    PBYTE m_Values;         // m_ChannelCount + 1 bytes, NonPagedPoolNx
    ULONG m_Mode;           // TerminalCategory

    // Allocates Channels + 1 zeroed value bytes under Tag and takes the one source.
    NTSTATUS InitializeValues(ULONG SourceId, ULONG Channels, ULONG Tag);
    VOID FreeValues();
};

class CMuteControl : public CBoolControl
{
public:
    CMuteControl(PUNKNOWN UnknownOuter, ULONG Id)
        : CBoolControl(UnknownOuter, Id, EntityKindMute)
    {
    }
    virtual ~CMuteControl();
};

class CAgcControl : public CBoolControl
{
public:
    CAgcControl(PUNKNOWN UnknownOuter, ULONG Id) : CBoolControl(UnknownOuter, Id, EntityKindAgc) {}
    virtual ~CAgcControl();
};

class CLoudnessControl : public CBoolControl
{
public:
    CLoudnessControl(PUNKNOWN UnknownOuter, ULONG Id)
        : CBoolControl(UnknownOuter, Id, EntityKindLoudness)
    {
    }
    virtual ~CLoudnessControl();
};

class CVendorSwitchControl : public CBoolControl
{
public:
    CVendorSwitchControl(PUNKNOWN UnknownOuter, ULONG Id)
        : CBoolControl(UnknownOuter, Id, EntityKindVendorSwitch)
    {
    }
    virtual ~CVendorSwitchControl();
};

//
// A switch whose effect lies in the driver; the topology gives it a node type of its own.
//
class CSoftSwitchControl : public CBoolControl
{
public:
    CSoftSwitchControl(PUNKNOWN UnknownOuter, ULONG Id)
        : CBoolControl(UnknownOuter, Id, EntityKindSoftSwitch)
    {
    }
    virtual ~CSoftSwitchControl();
};
