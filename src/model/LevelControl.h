//
// LevelControl.h: level controls without device access.
//
// Levels are signed 16.16 fixed-point decibels. Indexes 0 .. count are valid: index 0 and one
// per channel. The control nodes derive from these classes and override what must reach the
// device.
//
#pragma once

#include "model/ChannelControl.h"
#include "model/ILevelControl.h"

extern template class CChannelControl<ILevelControl, LONG>;

class CLevelControl : public CChannelControl<ILevelControl, LONG>
{
public:
    CLevelControl(PUNKNOWN UnknownOuter, ULONG Id, ULONG Kind);
    virtual ~CLevelControl();

    // ILevelControl
    STDMETHODIMP_(NTSTATUS) GetLevel(ULONG Index, PLONG Level);
    STDMETHODIMP_(NTSTATUS) SetLevel(ULONG Index, LONG Level);
    STDMETHODIMP_(NTSTATUS) GetRange(PLONG Maximum, PLONG Minimum, PLONG Step);
    using CTopoEntity::Initialize;
    STDMETHODIMP_(NTSTATUS) Initialize(ULONG SourceId, ULONG Channels, LONG Maximum,
                                       LONG Minimum, LONG Step);

protected:
    LONG m_Minimum;
    LONG m_Maximum;
    LONG m_Step;
};

typedef CKindControl<CLevelControl, EntityKindVolume> CVolumeControl;
typedef CKindControl<CLevelControl, EntityKindGainPad> CGainPadControl;
typedef CKindControl<CLevelControl, EntityKindBass> CBassControl;
typedef CKindControl<CLevelControl, EntityKindMid> CMidControl;
typedef CKindControl<CLevelControl, EntityKindTreble> CTrebleControl;

extern template class CKindControl<CLevelControl, EntityKindVolume>;
extern template class CKindControl<CLevelControl, EntityKindGainPad>;
extern template class CKindControl<CLevelControl, EntityKindBass>;
extern template class CKindControl<CLevelControl, EntityKindMid>;
extern template class CKindControl<CLevelControl, EntityKindTreble>;
