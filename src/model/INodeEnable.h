//
// INodeEnable: an entity of kind 24, a node that is switched on and off as a whole. The topology
// shows it as a device-specific node named by the GUID its first method writes.
//
#pragma once

#include <portcls.h>

// {AA978CF6-0C30-40E0-A559-EA9AE9A4F276}
DEFINE_GUID(IID_INodeEnable,
            0xaa978cf6, 0x0c30, 0x40e0, 0xa5, 0x59, 0xea, 0x9a, 0xe9, 0xa4, 0xf2, 0x76);

DECLARE_INTERFACE_(INodeEnable, IUnknown)
{
    // The GUID that names the node.
    STDMETHOD_(NTSTATUS, GetNodeType)(THIS_ _Out_ GUID *NodeType) PURE;
    // The on/off state: non-zero is on.
    STDMETHOD_(NTSTATUS, GetEnable)(THIS_ _Out_ PULONG Enable) PURE;
    STDMETHOD_(NTSTATUS, SetEnable)(THIS_ _In_ PULONG Enable) PURE;
};

typedef INodeEnable *PNODEENABLE;
