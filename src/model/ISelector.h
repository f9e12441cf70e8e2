//
// ISelector: a selector with one input per source and a 1-based selection; its listeners hear of
// every change.
//
#pragma once

#include <portcls.h>
#include "model/ISelectionListener.h"

DEFINE_GUID(IID_ISelector,
            0x524fa5c2, 0x9fbf, 0x4fc8, 0xb8, 0xd2, 0xdc, 0x30, 0x2d, 0xed, 0xb0, 0xdf);

DECLARE_INTERFACE_(ISelector, IUnknown)
{
    STDMETHOD_(NTSTATUS, GetSelection)(THIS_ _Out_ PULONG Selection) PURE;
    STDMETHOD_(NTSTATUS, SetSelection)(THIS_ ULONG Selection) PURE;
    STDMETHOD_(NTSTATUS, GetInputCount)(THIS_ _Out_ PULONG Count) PURE;
    // Holds a reference to the listener until the selector is destroyed.
    STDMETHOD_(NTSTATUS, AddListener)(THIS_ _In_ PSELECTIONLISTENER Listener) PURE;
};

typedef ISelector *PSELECTOR;
