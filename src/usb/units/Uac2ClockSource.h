//
// Uac2ClockSource.h: CUac2ClockSource, the unit object of a class 2.0 Clock Source descriptor.
//
// The unit answers IClock from the device: the sampling-frequency control's RANGE gives the
// rates, its CUR the current rate, and the clock-validity control whether the clock runs. Every
// call is one request (two for the rate list); the unit keeps no value of its own. It builds one
// clock node, which keeps the list of single rates the clock offers and the rate last set.
//
// Requests are made at PASSIVE_LEVEL; the unit holds no lock.
//
#pragma once

#include "model/IClock.h"
#include "usb/units/UacUnit.h"

class CUac2ClockSource : public IClock, public CUacUnit
{
public:
    DECLARE_STD_UNKNOWN();
    CUac2ClockSource(_In_opt_ PUNKNOWN UnknownOuter, _In_ ULONG Id);

    // IClock
    // Count: in, the room of Rates; out, the number of subranges read, never more than asked.
    // Only single rates are written; any other subrange makes the result
    // STATUS_INVALID_PARAMETER and leaves its entry as it was.
    STDMETHODIMP_(NTSTATUS) GetRates(_Inout_ PULONG Count, _Out_writes_(*Count) PULONG Rates);
    STDMETHODIMP_(NTSTATUS) GetRateCount(_Out_ PULONG Count);
    STDMETHODIMP_(NTSTATUS) SetRate(ULONG Rate);
    STDMETHODIMP_(NTSTATUS) GetRate(_Out_ PULONG Rate);
    STDMETHODIMP_(NTSTATUS) IsClockValid(_Out_ PBOOLEAN Valid);

    NTSTATUS BuildNodes(_In_ CAudioHal *AudioFunction) override;

private:
    // wNumSubRanges of the sampling-frequency RANGE.
    NTSTATUS ReadSubrangeCount(_Out_ PULONG Count);
};

typedef CUac2ClockSource *PUAC2CLOCKSOURCE;
