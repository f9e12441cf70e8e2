//
// IOutputType: the choice among an output terminal's selectable types (TerminalCategory values).
// A change calls every listener's IControlMode SetMode with the new value.
//
#pragma once

#include <portcls.h>
#include "model/IControlMode.h"

DEFINE_GUID(IID_IOutputType,
            0xdc7604d8, 0xc1f4, 0x4ea1, 0x81, 0x8c, 0xf7, 0x44, 0x19, 0x1b, 0x5b, 0x18);

DECLARE_INTERFACE_(IOutputType, IUnknown)
{
    STDMETHOD_(NTSTATUS, GetCurrent)(THIS_ _Out_ PULONG Value) PURE;
    STDMETHOD_(NTSTATUS, GetValueCount)(THIS_ _Out_ PULONG Count) PURE;
    // Values has room for GetValueCount entries.
    STDMETHOD_(NTSTATUS, GetValues)(THIS_ _Out_ PULONG Values) PURE;
    STDMETHOD_(NTSTATUS, SetValue)(THIS_ ULONG Value) PURE;
    // Non-zero once the value changed since the last ClearChanged.
    STDMETHOD_(ULONG, GetChanged)(THIS) PURE;
    STDMETHOD_(VOID, ClearChanged)(THIS) PURE;
    // Holds a reference to the listener until the entity is destroyed.
    STDMETHOD_(NTSTATUS, AddListener)(THIS_ _In_ PCONTROLMODE Listener) PURE;
    STDMETHOD_(NTSTATUS, Initialize)(THIS_ ULONG SourceId, ULONG Count,
                                     _In_reads_(Count) const ULONG *Values) PURE;
};

typedef IOutputType *POUTPUTTYPE;
