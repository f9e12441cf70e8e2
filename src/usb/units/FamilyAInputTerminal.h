//
// FamilyAInputTerminal.h: CFeatureInputTerminal, the input terminals of family-A devices.
//
// The chip holds no jack data for its inputs: a terminal asks the device nothing, reports no
// jacks and builds its one input-terminal node, whose feature set follows the terminal type.
// What it answers once built is the class 1.0 input terminal's.
//
#pragma once

#include "usb/units/FamilyTerminals.h"

class CFeatureInputTerminal : public CFamilyInputTerminal
{
public:
    CFeatureInputTerminal(_In_opt_ PUNKNOWN UnknownOuter, _In_ ULONG Id);
};
