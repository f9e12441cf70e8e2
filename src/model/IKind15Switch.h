//
// IKind15Switch: the control of an entity of kind 15, a switch with one ULONG value. The topology
// shows it as a device-specific node of class NODENAME_Kind15.
//
#pragma once

#include <portcls.h>

// {A2A9F460-60B0-4AFF-87B8-753B60F24B88}
DEFINE_GUID(IID_IKind15Switch,
            0xa2a9f460, 0x60b0, 0x4aff, 0x87, 0xb8, 0x75, 0x3b, 0x60, 0xf2, 0x4b, 0x88);

DECLARE_INTERFACE_(IKind15Switch, IUnknown)
{
    STDMETHOD_(NTSTATUS, SetValue)(THIS_ ULONG Value) PURE;
    STDMETHOD_(NTSTATUS, GetValue)(THIS_ _Out_ PULONG Value) PURE;
};

typedef IKind15Switch *PKIND15SWITCH;
