//
// Uac2GenericUnit.h: CUac2GenericUnit, the unit object of a class 2.0 Mixer Unit or Extension
// Unit descriptor.
//
// Both are summing points of the topology: one mixer node whose inputs are the unit's sources.
// Their controls are neither read nor set, so the unit makes no request at all. Which of the two
// initialisations the parser calls decides the descriptor layout.
//
#pragma once

#include "usb/units/UacUnit.h"

class CUac2GenericUnit : public CUacUnit
{
public:
    CUac2GenericUnit(_In_opt_ PUNKNOWN UnknownOuter, _In_ ULONG Id);

    // InitFromDescriptor for a Mixer Unit (subtype 0x04): bNrInPins at byte 4, sources from 5.
    NTSTATUS InitMixerUnit(_In_ PVOID Descriptor, _In_ PUNKNOWN Owner,
                           _In_ CAudioHal *AudioFunction);
    // InitFromDescriptor for an Extension Unit (subtype 0x09): bNrInPins at byte 6, sources
    // from 7.
    NTSTATUS InitExtensionUnit(_In_ PVOID Descriptor, _In_ PUNKNOWN Owner,
                               _In_ CAudioHal *AudioFunction);

    NTSTATUS BuildNodes(_In_ CAudioHal *AudioFunction) override;
};
