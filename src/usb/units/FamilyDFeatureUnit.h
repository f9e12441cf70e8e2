//
// FamilyDFeatureUnit.h: CFamilyDFeatureUnit, the feature unit of family D devices.
//
// A class 1.0 feature unit in every request it answers. Its nodes are the class controls' nodes
// of the class 1.0 feature unit, under the family's tag; where the class unit would build plain
// switches for the vendor controls 0x8B and 0x8C, it builds the effect nodes: the surround
// virtualizer for 0x8B, then the ZPR headphone effect for 0x8C.
//
// The stream's chain meets the unit's last node first, so the ZPR node runs before the
// virtualizer node; the unit tells it so.
//
#pragma once

#include "usb/units/Uac1FeatureUnit.h"

class CFamilyDFeatureUnit : public CUac1FeatureUnit
{
public:
    CFamilyDFeatureUnit(_In_opt_ PUNKNOWN UnknownOuter, _In_ ULONG Id);

    NTSTATUS BuildNodes(_In_ CAudioHal *AudioFunction) override;
};
