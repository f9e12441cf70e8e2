//
// IKind17Control: the control of an entity of kind 17, one unsigned value within a range. The
// topology shows it as a device-specific node of class NODENAME_Kind17.
//
#pragma once

#include <portcls.h>

// {39F527DD-1800-4CFA-B3F3-4FCD2C6301BB}
DEFINE_GUID(IID_IKind17Control,
            0x39f527dd, 0x1800, 0x4cfa, 0xb3, 0xf3, 0x4f, 0xcd, 0x2c, 0x63, 0x01, 0xbb);

DECLARE_INTERFACE_(IKind17Control, IUnknown)
{
    STDMETHOD_(NTSTATUS, GetValue)(THIS_ _Out_ PULONG Value) PURE;
    // Not used by the topology.
    STDMETHOD_(NTSTATUS, Reserved)(THIS) PURE;
    STDMETHOD_(NTSTATUS, SetValue)(THIS_ ULONG Value) PURE;
    STDMETHOD_(NTSTATUS, GetRange)(THIS_ _Out_ PULONG Maximum, _Out_ PULONG Minimum) PURE;
};

typedef IKind17Control *PKIND17CONTROL;
