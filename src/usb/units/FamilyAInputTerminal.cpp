//
// FamilyAInputTerminal.cpp: CFeatureInputTerminal: the family terminal without jacks, with the
// family-A tag on its node.
//

#include "usb/units/FamilyAInputTerminal.h"

CFeatureInputTerminal::CFeatureInputTerminal(_In_opt_ PUNKNOWN UnknownOuter, _In_ ULONG Id)
    : CFamilyInputTerminal(UnknownOuter, Id, FAMILY_A_OBJECT_TAG)
{
}
