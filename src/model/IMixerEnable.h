//
// IMixerEnable: turns a mixer into an input terminal (enabled) and back.
//
#pragma once

#include <portcls.h>

DEFINE_GUID(IID_IMixerEnable,
            0x9e3fb612, 0xfcd2, 0x4c51, 0x88, 0xba, 0xb1, 0xbd, 0x37, 0x34, 0xf1, 0xb5);

DECLARE_INTERFACE_(IMixerEnable, IUnknown)
{
    STDMETHOD_(NTSTATUS, SetEnable)(THIS_ BOOLEAN Enable) PURE;
};

typedef IMixerEnable *PMIXERENABLE;
