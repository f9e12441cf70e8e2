//
// ClockEntity.h: a clock with its list of sample rates.
//
// The rate is stored as given and the clock always reports itself valid; the clock-source units
// override both with the device's answers.
//
#pragma once

#include <portcls.h>
#include <stdunk.h>
#include "model/TopoEntity.h"
#include "model/IClock.h"

#define CLOCK_MAX_RATES 30

class CClockEntity : public IClock, public CTopoEntity
{
public:
    DECLARE_STD_UNKNOWN();

    CClockEntity(PUNKNOWN UnknownOuter, ULONG Id);
    virtual ~CClockEntity();

    NTSTATUS Initialize(ULONG Count, const ULONG *Rates);

    // IClock
    STDMETHODIMP_(NTSTATUS) GetRates(PULONG Count, PULONG Rates);
    STDMETHODIMP_(NTSTATUS) GetRateCount(PULONG Count);
    STDMETHODIMP_(NTSTATUS) SetRate(ULONG Rate);
    STDMETHODIMP_(NTSTATUS) GetRate(PULONG Rate);
    STDMETHODIMP_(NTSTATUS) IsClockValid(PBOOLEAN Valid);

protected:
    ULONG m_RateCount;
    PULONG m_Rates;         // NonPagedPoolNx
    ULONG m_Rate;

    VOID FreeRates();
};
