//
// Uac1MixerUnit.h: CUac1MixerUnit, the unit object of a class 1.0 Mixer Unit descriptor.
//
// A mixer is a summing point of the topology: one mixer node whose inputs are the unit's
// sources. Its channel and control fields are not read and no request is made.
//
#pragma once

#include "usb/units/UacUnit.h"

class CUac1MixerUnit : public CUacUnit
{
public:
    CUac1MixerUnit(_In_opt_ PUNKNOWN UnknownOuter, _In_ ULONG Id);

    NTSTATUS BuildNodes(_In_ CAudioHal *AudioFunction) override;
};
