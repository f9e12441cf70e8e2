//
// UacControlValues.h: how the value of an on/off or level node reaches its unit, its cache and
// "Settings".
//
// A set sends the value to the unit, caches it and saves it under the node's control mode of
// that moment. A device that refuses a set does not fail it: the mute, AGC and loudness sets
// cache and save anyway, the others keep the old value, and the caller still gets success, so
// that a stalled request can neither stop Restore nor the device start. A control mode selects
// another set of saved values; Restore pushes every cached value again; Refresh takes what the
// device reports. Everything runs at PASSIVE_LEVEL without a lock: the last writer wins.
//
#pragma once

#include <portcls.h>

#include "model/BoolControl.h"
#include "model/LevelControl.h"

class CUacControlState;

// How an on/off node's set reaches the device.
enum UacOnOffSet {
    UacOnOffSetAlways,      // mute, AGC, loudness: sent, then cached and saved whatever the answer
    UacOnOffSetOnSuccess,   // vendor switch: cached and saved only when the device accepted it
    UacOnOffSetSoft         // the driver's own switch: no request, and nothing to refresh
};

// How a level node's set reaches the device.
enum UacLevelSet {
    UacLevelSetVolume,      // 0x80000000 sent as it is; refresh stops at an unchanged channel
    UacLevelSetTone,        // 0x80000000 cached as it is, the minimum sent
    UacLevelSetGainPad      // 0x80000000 is the minimum; index -1 sets every channel
};

NTSTATUS SetOnOffValue(_In_ CBoolControl *Node, _In_ CUacControlState *State, _In_ ULONG Channel,
                       _In_ BYTE Value, _In_ UacOnOffSet How);
NTSTATUS SetOnOffMode(_In_ CBoolControl *Node, _In_ CUacControlState *State, _In_ ULONG Mode,
                      _In_opt_ PCALLBACK_OBJECT CallbackObject);
NTSTATUS RestoreOnOffNode(_In_ CBoolControl *Node);
NTSTATUS RefreshOnOffNode(_In_ CBoolControl *Node, _In_ CUacControlState *State, _In_ UacOnOffSet How);

NTSTATUS SetLevelValue(_In_ CLevelControl *Node, _In_ CUacControlState *State, _In_ ULONG Index,
                       _In_ LONG Level, _In_ UacLevelSet How);
NTSTATUS SetLevelMode(_In_ CLevelControl *Node, _In_ CUacControlState *State, _In_ ULONG Mode,
                      _In_opt_ PCALLBACK_OBJECT CallbackObject);
NTSTATUS RestoreLevelNode(_In_ CLevelControl *Node);
NTSTATUS RefreshLevelNode(_In_ CLevelControl *Node, _In_ CUacControlState *State, _In_ UacLevelSet How);

// Reads the values saved under the node's current mode into the cache and sets each of channels
// 0 .. Count - 1 again through the node's own SetLevel.
VOID LoadAndSetLevels(_In_ CLevelControl *Node, _In_ CUacControlState *State, _In_ ULONG Count);

// A level within [Minimum, Maximum]: above the maximum the maximum, below the minimum the minimum.
LONG ClampLevel(_In_ LONG Level, _In_ LONG Minimum, _In_ LONG Maximum);

// Saves one channel's value under the node's prefix for Mode; the result is not examined.
VOID SaveChannelValue(_In_ CUacControlState *State, _In_ ULONG NodeId, _In_ ULONG Mode,
                      _In_ ULONG Channel, _In_reads_bytes_(Length) PVOID Value, _In_ ULONG Length);
// Saves a node's single value ("Unit%02d_"); the result is not examined.
VOID SaveNodeValue(_In_opt_ PDEVICE_OBJECT DeviceObject, _In_ ULONG NodeId,
                   _In_reads_bytes_(Length) PVOID Value, _In_ ULONG Length);

// Posts the ControlChangeMessage of the node on CallbackObject (nothing without one).
VOID PostControlChange(_In_opt_ PCALLBACK_OBJECT CallbackObject, _In_ ULONG NodeId);

// The unit's interface Interface; STATUS_INVALID_DEVICE_STATE for a node never bound.
NTSTATUS QueryUnit(_In_opt_ PTOPOENTITY Unit, _In_ REFIID Interface, _Out_ PVOID *Object);
