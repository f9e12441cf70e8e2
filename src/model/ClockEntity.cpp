//
// ClockEntity.cpp: a clock with its list of sample rates.
//

#include "model/ClockEntity.h"
#include "util/PoolTag.h"

#define CLOCK_POOL_TAG POOL_TAG('c', 'l', 'o', 'c')

// No rates and rate 0 until Initialize; the entity has the clock kind.
CClockEntity::CClockEntity(PUNKNOWN UnknownOuter, ULONG Id)
    : CTopoEntity(UnknownOuter, Id, EntityKindClock),
      m_RateCount(0),
      m_Rates(NULL),
      m_Rate(0)
{
}

CClockEntity::~CClockEntity()
{
    FreeRates();
}

STDMETHODIMP_(NTSTATUS) CClockEntity::NonDelegatingQueryInterface(REFIID Interface, PVOID *Object)
{
    NTSTATUS status = CTopoEntity::NonDelegatingQueryInterface(Interface, Object);
    if (NT_SUCCESS(status) || !Object) {
        return status;
    }

    if (IsEqualGUID(Interface, IID_IClock)) {
        *Object = PVOID(PCLOCK(this));
    } else {
        *Object = NULL;
        return STATUS_INVALID_PARAMETER;
    }

    PUNKNOWN(*Object)->AddRef();
    return STATUS_SUCCESS;
}

//
// A clock has no sources. More than CLOCK_MAX_RATES rates cannot be kept.
//
NTSTATUS CClockEntity::Initialize(ULONG Count, const ULONG *Rates)
{
    PAGED_CODE();

    // A NULL Rates pointer is refused even when Count is 0. Both refusals report
    // STATUS_INSUFFICIENT_RESOURCES and keep the old rate list.
    if (!Rates || Count > CLOCK_MAX_RATES) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    // The old list is freed before allocating. If the allocation then fails, the count is 0 and
    // the clock has no rates.
    FreeRates();
    // Count 0 gives an empty list with no allocation.
    if (Count) {
        m_Rates = PULONG(ExAllocatePoolWithTag(NonPagedPoolNx, Count * sizeof(ULONG),
                                               CLOCK_POOL_TAG));
        if (!m_Rates) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        RtlCopyMemory(m_Rates, Rates, Count * sizeof(ULONG));
    }
    m_RateCount = Count;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CClockEntity::GetRates(PULONG Count, PULONG Rates)
{
    // *Count goes in as the capacity and comes back as the number copied. For example, with 3
    // rates and *Count 2, the call fails and writes nothing.
    if (!Count || !Rates || *Count < m_RateCount) {
        return STATUS_INVALID_PARAMETER;
    }
    *Count = m_RateCount;
    if (m_RateCount) {
        RtlCopyMemory(Rates, m_Rates, m_RateCount * sizeof(ULONG));
    }
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CClockEntity::GetRateCount(PULONG Count)
{
    if (!Count) {
        return STATUS_INVALID_PARAMETER;
    }
    *Count = m_RateCount;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CClockEntity::SetRate(ULONG Rate)
{
    // Any rate is stored as given; it is not checked against the list.
    m_Rate = Rate;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CClockEntity::GetRate(PULONG Rate)
{
    if (!Rate) {
        return STATUS_INVALID_PARAMETER;
    }
    *Rate = m_Rate;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CClockEntity::IsClockValid(PBOOLEAN Valid)
{
    if (!Valid) {
        return STATUS_INVALID_PARAMETER;
    }
    *Valid = TRUE;
    // Every clock reports itself valid.
    return STATUS_SUCCESS;
}

VOID CClockEntity::FreeRates()
{
    if (m_Rates) {
        ExFreePoolWithTag(m_Rates, CLOCK_POOL_TAG);
        m_Rates = NULL;
    }
    m_RateCount = 0;
}
