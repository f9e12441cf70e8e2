//
// IKind19Switch: the control of an entity of kind 19, a vendor switch with one ULONG value. The
// topology shows it as a device-specific node of the vendor-switch class.
//
#pragma once

#include <portcls.h>

// {267CEBE5-5821-4D11-8E58-6569B7E95DA1}
DEFINE_GUID(IID_IKind19Switch,
            0x267cebe5, 0x5821, 0x4d11, 0x8e, 0x58, 0x65, 0x69, 0xb7, 0xe9, 0x5d, 0xa1);

DECLARE_INTERFACE_(IKind19Switch, IUnknown)
{
    STDMETHOD_(NTSTATUS, SetValue)(THIS_ ULONG Value) PURE;
    STDMETHOD_(NTSTATUS, GetValue)(THIS_ _Out_ PULONG Value) PURE;
};

typedef IKind19Switch *PKIND19SWITCH;
