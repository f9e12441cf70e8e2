//
// BoolControl.cpp: on/off controls without device access.
//

#include "model/BoolControl.h"
#include "model/ControlMode.h"
#include "util/PoolTag.h"

#define BOOL_CONTROL_POOL_TAG POOL_TAG('M', 'T', 'a', 'g')

CBoolControl::CBoolControl(PUNKNOWN UnknownOuter, ULONG Id, ULONG Kind)
    : CTopoEntity(UnknownOuter, Id, Kind),
      m_ChannelCount(0),
      m_Values(NULL),
      m_Mode(0)
{
}

CBoolControl::~CBoolControl()
{
    FreeValues();
}

STDMETHODIMP_(NTSTATUS) CBoolControl::NonDelegatingQueryInterface(REFIID Interface, PVOID *Object)
{
    NTSTATUS status = CTopoEntity::NonDelegatingQueryInterface(Interface, Object);
    if (NT_SUCCESS(status) || !Object) {
        return status;
    }

    if (IsEqualGUID(Interface, IID_IBoolControl)) {
        *Object = PVOID(PBOOLCONTROL(this));
    } else if (IsEqualGUID(Interface, IID_IControlMode)) {
        *Object = PVOID(PCONTROLMODE(this));
    } else {
        *Object = NULL;
        return STATUS_INVALID_PARAMETER;
    }

    PUNKNOWN(*Object)->AddRef();
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CBoolControl::Initialize(ULONG SourceId, ULONG Channels)
{
    PAGED_CODE();

    return InitializeValues(SourceId, Channels, BOOL_CONTROL_POOL_TAG);
}

NTSTATUS CBoolControl::InitializeValues(ULONG SourceId, ULONG Channels, ULONG Tag)
{
    PAGED_CODE();

    FreeValues();

    SIZE_T size = SIZE_T(Channels) + 1;
    m_Values = PBYTE(ExAllocatePoolWithTag(NonPagedPoolNx, size, Tag));
    if (!m_Values) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(m_Values, size);

    NTSTATUS status = CTopoEntity::Initialize(1, &SourceId);
    if (!NT_SUCCESS(status)) {
        FreeValues();
        return status;
    }

    m_ChannelCount = Channels;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CBoolControl::GetValue(ULONG Channel, PBYTE Value)
{
    if (!Value || Channel >= m_ChannelCount) {
        return STATUS_INVALID_PARAMETER;
    }
    *Value = ReadUCharNoFence(&m_Values[Channel]);
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CBoolControl::SetValue(ULONG Channel, BYTE Value)
{
    if (Channel >= m_ChannelCount) {
        return STATUS_INVALID_PARAMETER;
    }
    WriteUCharNoFence(&m_Values[Channel], Value);
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CBoolControl::GetChannelCount(PULONG Count)
{
    if (!Count) {
        return STATUS_INVALID_PARAMETER;
    }
    *Count = ChannelCountInMode(ReadULongNoFence(&m_Mode), m_ChannelCount);
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CBoolControl::SetMode(ULONG Mode, PCALLBACK_OBJECT CallbackObject)
{
    UNREFERENCED_PARAMETER(CallbackObject);

    // The processing path reads the mode and the values without a lock.
    WriteULongNoFence(&m_Mode, Mode);
    return STATUS_SUCCESS;
}

VOID CBoolControl::FreeValues()
{
    // Derived controls may keep their values under a tag of their own.
    if (m_Values) {
        ExFreePool(m_Values);
        m_Values = NULL;
    }
    m_ChannelCount = 0;
}

//
// The destructors are the classes' key functions: their tables live with the driver.
//
CMuteControl::~CMuteControl() {}
CAgcControl::~CAgcControl() {}
CLoudnessControl::~CLoudnessControl() {}
CVendorSwitchControl::~CVendorSwitchControl() {}
CSoftSwitchControl::~CSoftSwitchControl() {}
