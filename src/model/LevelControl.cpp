//
// LevelControl.cpp: level controls without device access.
//

#include "model/LevelControl.h"
#include "model/ControlMode.h"
#include "util/PoolTag.h"

#define LEVEL_CONTROL_POOL_TAG POOL_TAG('V', 'T', 'a', 'g')

CLevelControl::CLevelControl(PUNKNOWN UnknownOuter, ULONG Id, ULONG Kind)
    : CTopoEntity(UnknownOuter, Id, Kind),
      m_ChannelCount(0),
      m_Levels(NULL),
      m_Minimum(0),
      m_Maximum(0),
      m_Step(0),
      m_Mode(0)
{
}

CLevelControl::~CLevelControl()
{
    FreeLevels();
}

STDMETHODIMP_(NTSTATUS) CLevelControl::NonDelegatingQueryInterface(REFIID Interface, PVOID *Object)
{
    NTSTATUS status = CTopoEntity::NonDelegatingQueryInterface(Interface, Object);
    if (NT_SUCCESS(status) || !Object) {
        return status;
    }

    if (IsEqualGUID(Interface, IID_ILevelControl)) {
        *Object = PVOID(PLEVELCONTROL(this));
    } else if (IsEqualGUID(Interface, IID_IControlMode)) {
        *Object = PVOID(PCONTROLMODE(this));
    } else {
        *Object = NULL;
        return STATUS_INVALID_PARAMETER;
    }

    PUNKNOWN(*Object)->AddRef();
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CLevelControl::Initialize(ULONG SourceId, ULONG Channels, LONG Maximum,
                                                  LONG Minimum, LONG Step)
{
    PAGED_CODE();

    FreeLevels();

    SIZE_T size = (SIZE_T(Channels) + 1) * sizeof(LONG);
    m_Levels = PLONG(ExAllocatePoolWithTag(PagedPool, size, LEVEL_CONTROL_POOL_TAG));
    if (!m_Levels) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(m_Levels, size);

    NTSTATUS status = CTopoEntity::Initialize(1, &SourceId);
    if (!NT_SUCCESS(status)) {
        FreeLevels();
        return status;
    }

    m_ChannelCount = Channels;
    m_Maximum = Maximum;
    m_Minimum = Minimum;
    m_Step = Step;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CLevelControl::GetLevel(ULONG Index, PLONG Level)
{
    PAGED_CODE();

    if (!Level || !m_Levels || Index > m_ChannelCount) {
        return STATUS_INVALID_PARAMETER;
    }
    *Level = m_Levels[Index];
    return STATUS_SUCCESS;
}

//
// Stores the level as given; the control nodes clamp it to the range.
//
STDMETHODIMP_(NTSTATUS) CLevelControl::SetLevel(ULONG Index, LONG Level)
{
    PAGED_CODE();

    if (!m_Levels || Index > m_ChannelCount) {
        return STATUS_INVALID_PARAMETER;
    }
    m_Levels[Index] = Level;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CLevelControl::GetRange(PLONG Maximum, PLONG Minimum, PLONG Step)
{
    if (!Maximum || !Minimum || !Step) {
        return STATUS_INVALID_PARAMETER;
    }
    *Maximum = m_Maximum;
    *Minimum = m_Minimum;
    *Step = m_Step;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CLevelControl::GetChannelCount(PULONG Count)
{
    if (!Count) {
        return STATUS_INVALID_PARAMETER;
    }
    *Count = ChannelCountInMode(ReadULongNoFence(&m_Mode), m_ChannelCount);
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CLevelControl::SetMode(ULONG Mode, PCALLBACK_OBJECT CallbackObject)
{
    UNREFERENCED_PARAMETER(CallbackObject);

    // The processing path reads the mode without a lock.
    WriteULongNoFence(&m_Mode, Mode);
    return STATUS_SUCCESS;
}

VOID CLevelControl::FreeLevels()
{
    if (m_Levels) {
        ExFreePoolWithTag(m_Levels, LEVEL_CONTROL_POOL_TAG);
        m_Levels = NULL;
    }
    m_ChannelCount = 0;
}

//
// The destructors are the classes' key functions: their tables live with the driver.
//
CVolumeControl::~CVolumeControl() {}
CGainPadControl::~CGainPadControl() {}
CBassControl::~CBassControl() {}
CMidControl::~CMidControl() {}
CTrebleControl::~CTrebleControl() {}
