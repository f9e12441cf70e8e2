//
// UacUnitInterfaces.h: the private interfaces through which control nodes reach their unit.
//
// A channel index is the caller's 0-based index among the channels that have the control; only
// the unit turns it into a USB channel number. Levels are signed 16.16 fixed-point decibels, and
// 0x80000000 given to SetCur means the minimum. On/off values are one byte. A range travels as
// maximum, minimum, resolution. Everything runs at PASSIVE_LEVEL.
//
#pragma once

#include <portcls.h>

//
// Control selectors: the class's control numbers. Bit 7 names a vendor control of the same unit.
//
#define UAC_CONTROL_MUTE        0x01
#define UAC_CONTROL_VOLUME      0x02
#define UAC_CONTROL_BASS        0x03
#define UAC_CONTROL_MID         0x04
#define UAC_CONTROL_TREBLE      0x05
#define UAC_CONTROL_AGC         0x07
#define UAC_CONTROL_LOUDNESS    0x0A
#define UAC_CONTROL_GAIN_PAD    0x0C
#define UAC_CONTROL_VENDOR      0x80

// {AE45E80C-D8A3-4E59-B8DF-C0EC0B62F3CC}
DEFINE_GUID(IID_IUacBoolControl,
            0xae45e80c, 0xd8a3, 0x4e59, 0xb8, 0xdf, 0xc0, 0xec, 0x0b, 0x62, 0xf3, 0xcc);

DECLARE_INTERFACE_(IUacBoolControl, IUnknown)
{
    STDMETHOD_(NTSTATUS, GetCur)(THIS_ ULONG ControlSelector, ULONG Channel, _Out_ PBYTE Value) PURE;
    STDMETHOD_(NTSTATUS, SetCur)(THIS_ ULONG ControlSelector, ULONG Channel, BYTE Value) PURE;
    // How many channel indices GetCur and SetCur accept; a failure: the control cannot be bound.
    STDMETHOD_(NTSTATUS, GetChannelCount)(THIS_ ULONG ControlSelector, _Out_ PULONG Count) PURE;
};

typedef IUacBoolControl *PUACBOOLCONTROL;

// {934E9EE1-3402-4AE4-B520-E1E4925FAC8E}
DEFINE_GUID(IID_IUacLevelControl,
            0x934e9ee1, 0x3402, 0x4ae4, 0xb5, 0x20, 0xe1, 0xe4, 0x92, 0x5f, 0xac, 0x8e);

DECLARE_INTERFACE_(IUacLevelControl, IUnknown)
{
    STDMETHOD_(NTSTATUS, GetCur)(THIS_ ULONG ControlSelector, ULONG Channel, _Out_ PLONG Value) PURE;
    STDMETHOD_(NTSTATUS, SetCur)(THIS_ ULONG ControlSelector, ULONG Channel, LONG Value) PURE;
    STDMETHOD_(NTSTATUS, GetRange)(THIS_ ULONG ControlSelector, _Out_ PLONG Maximum,
                                   _Out_ PLONG Minimum, _Out_ PLONG Resolution) PURE;
    STDMETHOD_(NTSTATUS, GetChannelCount)(THIS_ ULONG ControlSelector, _Out_ PULONG Count) PURE;
};

typedef IUacLevelControl *PUACLEVELCONTROL;

// {E2FABFB5-CA88-4F28-AFF8-48505FDC234B}
DEFINE_GUID(IID_IUacTerminalClock,
            0xe2fabfb5, 0xca88, 0x4f28, 0xaf, 0xf8, 0x48, 0x50, 0x5f, 0xdc, 0x23, 0x4b);

DECLARE_INTERFACE_(IUacTerminalClock, IUnknown)
{
    // The id of the clock source that feeds the terminal.
    STDMETHOD_(NTSTATUS, GetClockSourceId)(THIS_ _Out_ PULONG ClockSourceId) PURE;
};

typedef IUacTerminalClock *PUACTERMINALCLOCK;
