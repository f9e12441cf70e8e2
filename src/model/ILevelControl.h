//
// ILevelControl: a level control (volume, gain pad, tone). Levels are signed 16.16 fixed-point
// decibels; a range always travels as maximum, minimum, step, in that order.
//
#pragma once

#include <portcls.h>

DEFINE_GUID(IID_ILevelControl,
            0xb0446b44, 0x06eb, 0x403f, 0x8b, 0x78, 0xe1, 0xe9, 0x63, 0xde, 0xa3, 0xcd);

DECLARE_INTERFACE_(ILevelControl, IUnknown)
{
    STDMETHOD_(NTSTATUS, GetLevel)(THIS_ ULONG Index, _Out_ PLONG Level) PURE;
    STDMETHOD_(NTSTATUS, SetLevel)(THIS_ ULONG Index, LONG Level) PURE;
    STDMETHOD_(NTSTATUS, GetRange)(THIS_ _Out_ PLONG Maximum, _Out_ PLONG Minimum,
                                   _Out_ PLONG Step) PURE;
    // The channels shown in the current control mode.
    STDMETHOD_(NTSTATUS, GetChannelCount)(THIS_ _Out_ PULONG Count) PURE;
    STDMETHOD_(NTSTATUS, Initialize)(THIS_ ULONG SourceId, ULONG Channels, LONG Maximum,
                                     LONG Minimum, LONG Step) PURE;
};

typedef ILevelControl *PLEVELCONTROL;
