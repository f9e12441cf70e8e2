//
// ISelectionListener: an entity in front of a selector input that follows the selection.
// Selections and input indexes are 1-based.
//
#pragma once

#include <portcls.h>

DEFINE_GUID(IID_ISelectionListener,
            0xd31296ed, 0x008b, 0x4c8c, 0xa2, 0x39, 0x4e, 0x6b, 0x32, 0x2e, 0x96, 0x26);

DECLARE_INTERFACE_(ISelectionListener, IUnknown)
{
    STDMETHOD_(NTSTATUS, OnSelectionChanging)(THIS_ ULONG NewSelection, ULONG OldSelection) PURE;
    STDMETHOD_(NTSTATUS, OnSelectionChanged)(THIS_ ULONG NewSelection) PURE;
    // The selector input the listener sits in front of.
    STDMETHOD_(NTSTATUS, SetInputIndex)(THIS_ ULONG InputIndex) PURE;
};

typedef ISelectionListener *PSELECTIONLISTENER;
