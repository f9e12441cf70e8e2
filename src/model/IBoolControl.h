//
// IBoolControl: an on/off control (mute, automatic gain, loudness, switches) with one value per
// channel. Channels are numbered 0 .. count - 1 among the channels that have the control.
//
#pragma once

#include <portcls.h>

DEFINE_GUID(IID_IBoolControl,
            0x8ede1d42, 0x90e4, 0x4b08, 0x96, 0xef, 0x7c, 0xbb, 0xc4, 0x72, 0xf9, 0xed);

DECLARE_INTERFACE_(IBoolControl, IUnknown)
{
    STDMETHOD_(NTSTATUS, GetValue)(THIS_ ULONG Channel, _Out_ PBYTE Value) PURE;
    STDMETHOD_(NTSTATUS, SetValue)(THIS_ ULONG Channel, BYTE Value) PURE;
    // The channels shown in the current control mode.
    STDMETHOD_(NTSTATUS, GetChannelCount)(THIS_ _Out_ PULONG Count) PURE;
    STDMETHOD_(NTSTATUS, Initialize)(THIS_ ULONG SourceId, ULONG Channels) PURE;
};

typedef IBoolControl *PBOOLCONTROL;
