//
// FamilyASelectorUnit.h: CFixedMapSelectorUnit, the recording selector of family-A devices.
//
// The chip selects its recording input by a code of its own rather than by the pin number: the
// stereo mix (unit 2) is 4, the microphone (unit 8) 1, the line input (unit 15) 2 and the
// S/PDIF input (unit 16) 3; any other source has code 0. The unit keeps one code per input pin,
// from the pin's source id, and turns pins into codes and back on every request, so that the
// selector node and everything above it count pins as for any class 1.0 selector.
//
// PASSIVE_LEVEL, no lock, as for every unit.
//
#pragma once

#include "usb/units/Uac1SelectorUnit.h"

class CFixedMapSelectorUnit : public CUac1SelectorUnit
{
public:
    CFixedMapSelectorUnit(_In_opt_ PUNKNOWN UnknownOuter, _In_ ULONG Id);
    virtual ~CFixedMapSelectorUnit();

    // ISelector
    // The pin whose code the device reports; a value that is no pin's code reads as pin 1, and
    // pin 1's code is sent to the device.
    STDMETHODIMP_(NTSTATUS) GetSelection(_Out_ PULONG Selection);
    // The pin's code; a pin outside 1 .. bNrInPins: STATUS_INVALID_PARAMETER.
    STDMETHODIMP_(NTSTATUS) SetSelection(ULONG Selection);

    // The codes first, since binding the selector node reads the selection; then the class
    // selector's node; then pin 1 is selected on the device (its result is not looked at: the
    // node's restore sends the selection again).
    NTSTATUS BuildNodes(_In_ CAudioHal *AudioFunction) override;

private:
    // bNrInPins, or 0 for a descriptor that is not a selector unit.
    ULONG PinCount() const;
    NTSTATUS SendCode(_In_ UCHAR Code);

    PUCHAR  m_Codes;        // one per input pin; PagedPool, "FMLA"
    ULONG   m_CodeCount;
};
