//
// UacBind.h: binding a freshly made node to its unit.
//
// A unit's BuildNodes binds every node right after making it, before the node is added anywhere
// (PASSIVE_LEVEL, no lock). Each bind keeps the unit first, asks the unit for the interface it
// needs, returns the first failure and releases the interface before returning. The node learns
// its channels, range and values from the unit; a value saved under "Settings" (read with the
// device object given) replaces what the device reported. A device read that fails leaves the
// value as it was: 0, or the saved value when there is one.
//
#pragma once

#include "usb/units/UacNodes.h"

class CUacUnit;

//
// The common forms behind the templates below: Node and State are the same object.
//
NTSTATUS BindBoolNode(_In_ CBoolControl *Node, _In_ CUacControlState *State, _In_ PTOPOENTITY Unit,
                      _In_ ULONG ControlSelector, _In_ PDEVICE_OBJECT DeviceObject);
NTSTATUS BindLevelNode(_In_ CLevelControl *Node, _In_ CUacControlState *State, _In_ PTOPOENTITY Unit,
                       _In_ ULONG ControlSelector, _In_ PDEVICE_OBJECT DeviceObject);
NTSTATUS BindSingleBoolNode(_In_ CBoolControl *Node, _In_ CUacControlState *State,
                            _In_ PTOPOENTITY Unit, _In_ PDEVICE_OBJECT DeviceObject);

// An on/off node: channels and values from the unit's IUacBoolControl.
template <class TNode>
NTSTATUS BindBoolControl(_In_ TNode *Node, _In_ PTOPOENTITY Unit, _In_ ULONG ControlSelector,
                         _In_ PDEVICE_OBJECT DeviceObject)
{
    return BindBoolNode(Node, Node, Unit, ControlSelector, DeviceObject);
}

// A level node: channels, range and values from the unit's IUacLevelControl.
template <class TNode>
NTSTATUS BindLevelControl(_In_ TNode *Node, _In_ PTOPOENTITY Unit, _In_ ULONG ControlSelector,
                          _In_ PDEVICE_OBJECT DeviceObject)
{
    return BindLevelNode(Node, Node, Unit, ControlSelector, DeviceObject);
}

// An on/off node of one channel that only the driver knows: the saved value or 0.
template <class TNode>
NTSTATUS BindSingleBoolControl(_In_ TNode *Node, _In_ PTOPOENTITY Unit, _In_ PDEVICE_OBJECT DeviceObject)
{
    return BindSingleBoolNode(Node, Node, Unit, DeviceObject);
}

NTSTATUS BindSoftVolume(_In_ CUacSoftVolumeControl *Node, _In_ PTOPOENTITY Unit,
                        _In_ ULONG ControlSelector, _In_ PDEVICE_OBJECT DeviceObject);
NTSTATUS BindSelector(_In_ CUacSelectorEntity *Node, _In_ PTOPOENTITY Unit,
                      _In_ PDEVICE_OBJECT DeviceObject);
NTSTATUS BindOutputType(_In_ CUacOutputTypeEntity *Node, _In_ PTOPOENTITY Unit,
                        _In_ PDEVICE_OBJECT DeviceObject, _In_ CAudioHal *AudioFunction);
NTSTATUS BindInputTerminal(_In_ CUacInputTerminalEntity *Node, _In_ PTOPOENTITY Unit,
                           _In_ const EngineInfo *Info);
NTSTATUS BindOutputTerminal(_In_ CUacOutputTerminalEntity *Node, _In_ PTOPOENTITY Unit,
                            _In_ const EngineInfo *Info);
NTSTATUS BindMixer(_In_ CUacMixerEntity *Node, _In_ PTOPOENTITY Unit);
// BindMixer in the form of a unit's node builder (CUacUnit::BuildNode).
NTSTATUS BindMixerUnitNode(_In_ ITopoEntity *Node, _In_ CUacUnit *Unit,
                           _In_ PDEVICE_OBJECT DeviceObject, _In_opt_ PVOID Context);
NTSTATUS BindClock(_In_ CUacClockEntity *Node, _In_ PTOPOENTITY Unit);
NTSTATUS BindDspSwitch(_In_ CUacDspSwitchEntity *Node, _In_ PTOPOENTITY Unit,
                       _In_ ULONG ControlSelector, _In_ PDEVICE_OBJECT DeviceObject);
