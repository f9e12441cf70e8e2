//
// BoolControl.h: on/off controls without device access.
//
// One byte per channel, channels 0 .. count - 1, and the control mode. The control nodes derive
// from these classes and override what must reach the device.
//
#pragma once

#include "model/ChannelControl.h"
#include "model/IBoolControl.h"

extern template class CChannelControl<IBoolControl, BYTE>;

class CBoolControl : public CChannelControl<IBoolControl, BYTE>
{
public:
    CBoolControl(PUNKNOWN UnknownOuter, ULONG Id, ULONG Kind);
    virtual ~CBoolControl();

    // IBoolControl
    STDMETHODIMP_(NTSTATUS) GetValue(ULONG Channel, PBYTE Value);
    STDMETHODIMP_(NTSTATUS) SetValue(ULONG Channel, BYTE Value);
    using CTopoEntity::Initialize;
    STDMETHODIMP_(NTSTATUS) Initialize(ULONG SourceId, ULONG Channels);

protected:
    // Allocates Channels + 1 zeroed value bytes (NonPagedPoolNx) under Tag and takes the one
    // source.
    NTSTATUS InitializeValues(ULONG SourceId, ULONG Channels, ULONG Tag);
};

// A switch whose effect lies in the driver is a soft switch; the topology gives it a node type
// of its own.
typedef CKindControl<CBoolControl, EntityKindMute> CMuteControl;
typedef CKindControl<CBoolControl, EntityKindAgc> CAgcControl;
typedef CKindControl<CBoolControl, EntityKindLoudness> CLoudnessControl;
typedef CKindControl<CBoolControl, EntityKindVendorSwitch> CVendorSwitchControl;
typedef CKindControl<CBoolControl, EntityKindSoftSwitch> CSoftSwitchControl;

extern template class CKindControl<CBoolControl, EntityKindMute>;
extern template class CKindControl<CBoolControl, EntityKindAgc>;
extern template class CKindControl<CBoolControl, EntityKindLoudness>;
extern template class CKindControl<CBoolControl, EntityKindVendorSwitch>;
extern template class CKindControl<CBoolControl, EntityKindSoftSwitch>;
