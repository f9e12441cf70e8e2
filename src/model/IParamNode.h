//
// IParamNode: an entity of kind 20, a processing node with a list of ULONG parameters. The
// topology shows it as a device-specific node of class KSPROPSETID_ParamNode.
//
#pragma once

#include <portcls.h>

// {F52EB3CB-E312-4CB0-AC9C-F6AB1BF9B29A}
DEFINE_GUID(IID_IParamNode,
            0xf52eb3cb, 0xe312, 0x4cb0, 0xac, 0x9c, 0xf6, 0xab, 0x1b, 0xf9, 0xb2, 0x9a);

DECLARE_INTERFACE_(IParamNode, IUnknown)
{
    STDMETHOD_(NTSTATUS, GetNodeType)(THIS_ _Out_ GUID *NodeType) PURE;
    STDMETHOD_(NTSTATUS, GetParamCount)(THIS_ _Out_ PULONG Count) PURE;
    // Count values from Index on.
    STDMETHOD_(NTSTATUS, GetParams)(THIS_ ULONG Index, ULONG Count,
                                    _Out_writes_(Count) PULONG Values) PURE;
    STDMETHOD_(NTSTATUS, SetParams)(THIS_ ULONG Index, ULONG Count,
                                    _In_reads_(Count) const ULONG *Values) PURE;
    // What one parameter takes, in three values.
    STDMETHOD_(NTSTATUS, QueryParam)(THIS_ ULONG Index, _Out_ PULONG Info1, _Out_ PULONG Info2,
                                     _Out_ PULONG Info3) PURE;
};

typedef IParamNode *PPARAMNODE;
