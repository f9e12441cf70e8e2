//
// UacSelectorUnit.h: CUacSelectorUnit, the unit object of a Selector Unit descriptor of either
// class version.
//
// One selector node whose selection is the device's selector control: one byte, 1 .. bNrInPins,
// read and written with the class's current-value requests. The two class versions differ only
// in those requests and the control's wValue. Listeners are kept by the node, not here.
//
#pragma once

#include "model/ISelector.h"
#include "usb/units/UacUnit.h"

class CUacSelectorUnit : public ISelector, public CUacUnit
{
public:
    DECLARE_STD_UNKNOWN();

    // ISelector
    STDMETHODIMP_(NTSTATUS) GetSelection(_Out_ PULONG Selection);
    STDMETHODIMP_(NTSTATUS) SetSelection(ULONG Selection);
    STDMETHODIMP_(NTSTATUS) GetInputCount(_Out_ PULONG Count);
    STDMETHODIMP_(NTSTATUS) AddListener(_In_ PSELECTIONLISTENER Listener);

    NTSTATUS BuildNodes(_In_ CAudioHal *AudioFunction) override;

protected:
    // GetRequest and SetRequest: the bRequest codes that read and write the control at
    // ControlValue (wValue).
    CUacSelectorUnit(_In_opt_ PUNKNOWN UnknownOuter, _In_ ULONG Id, _In_ UCHAR ClassVersion,
                     _In_ ULONG NodeTag, _In_ UCHAR GetRequest, _In_ UCHAR SetRequest,
                     _In_ USHORT ControlValue);

private:
    // bNrInPins; 0 for a descriptor that is not a Selector Unit.
    ULONG InputCount() const;

    UCHAR   m_GetRequest;
    UCHAR   m_SetRequest;
    USHORT  m_ControlValue;
};
