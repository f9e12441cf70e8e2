//
// MuteOverride.h
//
// IMuteOverride: the mute override of a family-A line-monitoring unit, which the family-A
// function's HID poll thread sets while a headset is plugged or unplugged. Only a unit with an
// override answers it. PASSIVE_LEVEL.
//
#pragma once

#include <portcls.h>

// {5C3E9A41-7D20-4B8E-A6F1-2E94C07B13D8}
DEFINE_GUID(IID_IMuteOverride,
    0x5c3e9a41, 0x7d20, 0x4b8e, 0xa6, 0xf1, 0x2e, 0x94, 0xc0, 0x7b, 0x13, 0xd8);

DECLARE_INTERFACE_(IMuteOverride, IUnknown)
{
    // Stores the override (1: muted whatever was asked) and sends the mute last asked for
    // again, combined with it.
    STDMETHOD_(NTSTATUS, SetMuteOverride)(THIS_ _In_ BYTE Override) PURE;
};

typedef IMuteOverride *PMUTEOVERRIDE;
