//
// FamilyCFeatureUnits.h: the feature units of family C devices.
//
// Units 9, 10 and 13 each report one fixed range for every level, bass, mid and treble included,
// and convert every level by a rule of their own. Their level requests are two bytes wide, but
// for unit 10's reading of bass, mid and treble, which the device answers in one byte. Every
// other feature unit of a family C device is a class 1.0 one.
//
#pragma once

#include "usb/units/FamilyFeatureUnit.h"

// Unit 9: 0 to -37 dB in 1 dB steps.
class CFamilyCFeatureUnitId9 : public CFamilyFeatureUnit
{
public:
    CFamilyCFeatureUnitId9(_In_opt_ PUNKNOWN UnknownOuter, _In_ ULONG Id);

    // The initialisation of every unit class (InitFromDescriptor), for a Feature Unit.
    NTSTATUS InitFamilyCFeatureUnitId9(_In_ PVOID Descriptor, _In_ PUNKNOWN Owner,
                                       _In_ CAudioHal *AudioFunction);
};

// Unit 10: +22.5 to 0 dB in 1.5 dB steps.
class CFamilyCFeatureUnitId10 : public CFamilyFeatureUnit
{
public:
    CFamilyCFeatureUnitId10(_In_opt_ PUNKNOWN UnknownOuter, _In_ ULONG Id);

    // The initialisation of every unit class (InitFromDescriptor), for a Feature Unit.
    NTSTATUS InitFamilyCFeatureUnit(_In_ PVOID Descriptor, _In_ PUNKNOWN Owner,
                                    _In_ CAudioHal *AudioFunction);
};

// Unit 13: +9 to -13.5 dB in 1.5 dB steps.
class CFamilyCFeatureUnitId13 : public CFamilyFeatureUnit
{
public:
    CFamilyCFeatureUnitId13(_In_opt_ PUNKNOWN UnknownOuter, _In_ ULONG Id);

    // The initialisation of every unit class (InitFromDescriptor), for a Feature Unit.
    NTSTATUS InitFamilyCFeatureUnit(_In_ PVOID Descriptor, _In_ PUNKNOWN Owner,
                                    _In_ CAudioHal *AudioFunction);
};
