//
// Uac2SelectorUnit.h: CUac2SelectorUnit, the unit object of a class 2.0 Selector Unit
// descriptor.
//
// The selector control is read and written with CUR at wValue 0x0100 (the control on channel 0).
//
#pragma once

#include "usb/units/UacSelectorUnit.h"

class CUac2SelectorUnit : public CUacSelectorUnit
{
public:
    CUac2SelectorUnit(_In_opt_ PUNKNOWN UnknownOuter, _In_ ULONG Id);
};
