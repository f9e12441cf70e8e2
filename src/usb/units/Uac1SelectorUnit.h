//
// Uac1SelectorUnit.h: CUac1SelectorUnit, the unit object of a class 1.0 Selector Unit
// descriptor.
//
// The Selector Control is read with GET_CUR and written with SET_CUR at wValue 0.
//
#pragma once

#include "usb/units/UacSelectorUnit.h"

class CUac1SelectorUnit : public CUacSelectorUnit
{
public:
    CUac1SelectorUnit(_In_opt_ PUNKNOWN UnknownOuter, _In_ ULONG Id);

protected:
    // For the device families' selectors, whose nodes carry their own tag.
    CUac1SelectorUnit(_In_opt_ PUNKNOWN UnknownOuter, _In_ ULONG Id, _In_ ULONG NodeTag);
};
