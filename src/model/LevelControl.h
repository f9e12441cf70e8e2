//
// LevelControl.h: level controls without device access.
//
// Levels are signed 16.16 fixed-point decibels. Indexes 0 .. count are valid: index 0 and one
// per channel. The control nodes derive from these classes and override what must reach the
// device.
//
#pragma once

#include <portcls.h>
#include <stdunk.h>
#include "model/TopoEntity.h"
#include "model/ILevelControl.h"
#include "model/IControlMode.h"

class CLevelControl : public ILevelControl, public IControlMode, public CTopoEntity
{
public:
    DECLARE_STD_UNKNOWN();

    CLevelControl(PUNKNOWN UnknownOuter, ULONG Id, ULONG Kind);
    virtual ~CLevelControl();

    // ILevelControl
    STDMETHODIMP_(NTSTATUS) GetLevel(ULONG Index, PLONG Level);
    STDMETHODIMP_(NTSTATUS) SetLevel(ULONG Index, LONG Level);
    STDMETHODIMP_(NTSTATUS) GetRange(PLONG Maximum, PLONG Minimum, PLONG Step);
    STDMETHODIMP_(NTSTATUS) GetChannelCount(PULONG Count);
    using CTopoEntity::Initialize;
    STDMETHODIMP_(NTSTATUS) Initialize(ULONG SourceId, ULONG Channels, LONG Maximum,
                                       LONG Minimum, LONG Step);

    // IControlMode
    STDMETHODIMP_(NTSTATUS) SetMode(ULONG Mode, PCALLBACK_OBJECT CallbackObject);

    // The control mode, and every channel of the control whatever the mode.
    ULONG GetMode() const { return ReadULongNoFence(&m_Mode); }
    ULONG GetAllChannelCount() const { return m_ChannelCount; }

protected:
    ULONG m_ChannelCount;
    PLONG m_Levels;         // m_ChannelCount + 1 levels, PagedPool
    LONG m_Minimum;
    LONG m_Maximum;
    LONG m_Step;
    ULONG m_Mode;           // TerminalCategory

    VOID FreeLevels();
};

class CVolumeControl : public CLevelControl
{
public:
    CVolumeControl(PUNKNOWN UnknownOuter, ULONG Id)
        : CLevelControl(UnknownOuter, Id, EntityKindVolume)
    {
    }
    virtual ~CVolumeControl();
};

class CGainPadControl : public CLevelControl
{
public:
    CGainPadControl(PUNKNOWN UnknownOuter, ULONG Id)
        : CLevelControl(UnknownOuter, Id, EntityKindGainPad)
    {
    }
    virtual ~CGainPadControl();
};

class CBassControl : public CLevelControl
{
public:
    CBassControl(PUNKNOWN UnknownOuter, ULONG Id)
        : CLevelControl(UnknownOuter, Id, EntityKindBass)
    {
    }
    virtual ~CBassControl();
};

class CMidControl : public CLevelControl
{
public:
    CMidControl(PUNKNOWN UnknownOuter, ULONG Id) : CLevelControl(UnknownOuter, Id, EntityKindMid) {}
    virtual ~CMidControl();
};

class CTrebleControl : public CLevelControl
{
public:
    CTrebleControl(PUNKNOWN UnknownOuter, ULONG Id)
        : CLevelControl(UnknownOuter, Id, EntityKindTreble)
    {
    }
    virtual ~CTrebleControl();
};
