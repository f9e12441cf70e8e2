//
// IDspSwitch: an effect switch; the topology shows it as a node of its own node type.
//
#pragma once

#include <portcls.h>

DEFINE_GUID(IID_IDspSwitch,
            0x34480e1c, 0xf752, 0x41ee, 0x81, 0xae, 0x70, 0x17, 0x4c, 0x8f, 0xb3, 0xb3);

DECLARE_INTERFACE_(IDspSwitch, IUnknown)
{
    STDMETHOD_(NTSTATUS, GetNodeType)(THIS_ _Out_ GUID *NodeType) PURE;
    STDMETHOD_(NTSTATUS, SetOn)(THIS_ BOOLEAN On) PURE;
    STDMETHOD_(NTSTATUS, GetOn)(THIS_ _Out_ PBOOLEAN On) PURE;
    STDMETHOD_(NTSTATUS, GetCurrent)(THIS_ _Out_ PULONG Current) PURE;
    // Without function in this driver: STATUS_INVALID_PARAMETER.
    STDMETHOD_(NTSTATUS, Reserved1)(THIS) PURE;
    STDMETHOD_(NTSTATUS, Reserved2)(THIS) PURE;
    STDMETHOD_(NTSTATUS, Reserved3)(THIS) PURE;
    STDMETHOD_(NTSTATUS, Initialize)(THIS_ ULONG SourceId) PURE;
};

typedef IDspSwitch *PDSPSWITCH;
