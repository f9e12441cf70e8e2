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
    // The effect's parameters: Count values from Index on. The base has none and answers
    // STATUS_INVALID_PARAMETER; an effect node that has parameters (GetCurrent of them) checks
    // the range itself.
    STDMETHOD_(NTSTATUS, GetParams)(THIS_ ULONG Index, ULONG Count,
                                    _Out_writes_(Count) PULONG Values) PURE;
    STDMETHOD_(NTSTATUS, SetParams)(THIS_ ULONG Index, ULONG Count,
                                    _In_reads_(Count) const ULONG *Values) PURE;
    // What one parameter takes, in three values; no node of this driver answers it.
    STDMETHOD_(NTSTATUS, QueryParam)(THIS_ ULONG Index, _Out_ PULONG Info1, _Out_ PULONG Info2,
                                     _Out_ PULONG Info3) PURE;
    STDMETHOD_(NTSTATUS, Initialize)(THIS_ ULONG SourceId) PURE;
};

typedef IDspSwitch *PDSPSWITCH;
