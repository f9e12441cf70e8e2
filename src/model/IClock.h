//
// IClock: a clock with its list of sample rates and its current rate.
//
#pragma once

#include <portcls.h>

DEFINE_GUID(IID_IClock,
            0xe1a6e8a0, 0x3c43, 0x4950, 0x90, 0x1b, 0x9e, 0x84, 0xf6, 0xc3, 0xc2, 0xec);

DECLARE_INTERFACE_(IClock, IUnknown)
{
    // Count: in, the room of Rates; out, the number of rates.
    STDMETHOD_(NTSTATUS, GetRates)(THIS_ _Inout_ PULONG Count,
                                   _Out_writes_(*Count) PULONG Rates) PURE;
    STDMETHOD_(NTSTATUS, GetRateCount)(THIS_ _Out_ PULONG Count) PURE;
    STDMETHOD_(NTSTATUS, SetRate)(THIS_ ULONG Rate) PURE;
    STDMETHOD_(NTSTATUS, GetRate)(THIS_ _Out_ PULONG Rate) PURE;
    STDMETHOD_(NTSTATUS, IsClockValid)(THIS_ _Out_ PBOOLEAN Valid) PURE;
};

typedef IClock *PCLOCK;
