//
// FamilyBFeatureUnits.h: the feature units of family B devices.
//
// Unit 9 (render volume), units 10 to 12 (capture) and units 13 and 14 (render) each report a
// fixed range and convert their levels by a rule of their own: unit 9 by a table of 38 rows,
// the others linearly in 1.5 dB steps. Bass, mid and treble keep the class's one-byte values and
// the device's range. Every other feature unit of a family B device is a class 1.0 one.
//
#pragma once

#include "usb/units/FamilyFeatureUnit.h"

// Unit 9: 0 to -33 dB in 0.125 dB steps.
class CFamilyBFeatureUnitId9 : public CFamilyFeatureUnit
{
public:
    CFamilyBFeatureUnitId9(_In_opt_ PUNKNOWN UnknownOuter, _In_ ULONG Id);

    // The initialisation of every unit class (InitFromDescriptor), for a Feature Unit.
    NTSTATUS InitFamilyBFeatureUnitId9(_In_ PVOID Descriptor, _In_ PUNKNOWN Owner,
                                       _In_ CAudioHal *AudioFunction);
};

// Units 10 to 12: +33 to -6 dB in 1.5 dB steps.
class CFamilyBFeatureUnitId10 : public CFamilyFeatureUnit
{
public:
    CFamilyBFeatureUnitId10(_In_opt_ PUNKNOWN UnknownOuter, _In_ ULONG Id);

    // The initialisation of every unit class (InitFromDescriptor), for a Feature Unit.
    NTSTATUS InitFamilyBFeatureUnit(_In_ PVOID Descriptor, _In_ PUNKNOWN Owner,
                                    _In_ CAudioHal *AudioFunction);
};

// Units 13 and 14: +22.5 to -36 dB in 1.5 dB steps.
class CFamilyBFeatureUnitId13 : public CFamilyFeatureUnit
{
public:
    CFamilyBFeatureUnitId13(_In_opt_ PUNKNOWN UnknownOuter, _In_ ULONG Id);

    // The initialisation of every unit class (InitFromDescriptor), for a Feature Unit.
    NTSTATUS InitFamilyBFeatureUnit(_In_ PVOID Descriptor, _In_ PUNKNOWN Owner,
                                    _In_ CAudioHal *AudioFunction);
};
