//
// Uac1SelectorUnit.h: CUac1SelectorUnit, the unit object of a class 1.0 Selector Unit
// descriptor.
//
// One selector node whose selection is the device's Selector Control (GET_CUR and SET_CUR with
// wValue 0, one byte, 1 .. bNrInPins). Listeners are kept by the node, not here.
//
#pragma once

#include "model/ISelector.h"
#include "usb/units/UacUnit.h"

class CUac1SelectorUnit : public ISelector, public CUacUnit
{
public:
    DECLARE_STD_UNKNOWN();
    CUac1SelectorUnit(_In_opt_ PUNKNOWN UnknownOuter, _In_ ULONG Id);

    // ISelector
    STDMETHODIMP_(NTSTATUS) GetSelection(_Out_ PULONG Selection);
    STDMETHODIMP_(NTSTATUS) SetSelection(ULONG Selection);
    STDMETHODIMP_(NTSTATUS) GetInputCount(_Out_ PULONG Count);
    STDMETHODIMP_(NTSTATUS) AddListener(_In_ PSELECTIONLISTENER Listener);

    NTSTATUS BuildNodes(_In_ CAudioHal *AudioFunction) override;

private:
    // bNrInPins; 0 for a descriptor that is not a Selector Unit.
    ULONG InputCount() const;
};
