//
// ChannelControl.cpp: the values, the control mode and the interfaces the on/off and level
// controls share.
//

#include "model/ChannelControl.h"
#include "model/ControlMode.h"
#include "model/IBoolControl.h"
#include "model/ILevelControl.h"

// Starts with mode 0 and no values. Only the address of ControlInterface is kept, so the GUID must
// outlive the control, as a global IID like IID_IBoolControl does.
template <class TInterface, typename TValue>
CChannelControl<TInterface, TValue>::CChannelControl(PUNKNOWN UnknownOuter, ULONG Id, ULONG Kind,
                                                     REFIID ControlInterface)
    : CTopoEntity(UnknownOuter, Id, Kind),
      m_ChannelCount(0),
      m_Values(NULL),
      m_Mode(0),
      m_ControlInterface(&ControlInterface),
      m_ValuesTag(0)
{
}

template <class TInterface, typename TValue>
CChannelControl<TInterface, TValue>::~CChannelControl()
{
    FreeValues();
}

template <class TInterface, typename TValue>
STDMETHODIMP_(NTSTATUS) CChannelControl<TInterface, TValue>::NonDelegatingQueryInterface(REFIID Interface,
                                                                                         PVOID *Object)
{
    // The entity's own interfaces are tried first. Its success, or a NULL Object, ends the call;
    // only its failures fall through to the control interface and IControlMode.
    NTSTATUS status = CTopoEntity::NonDelegatingQueryInterface(Interface, Object);
    if (NT_SUCCESS(status) || !Object) {
        return status;
    }

    if (IsEqualGUID(Interface, *m_ControlInterface)) {
        *Object = PVOID(static_cast<TInterface *>(this));
    } else if (IsEqualGUID(Interface, IID_IControlMode)) {
        *Object = PVOID(PCONTROLMODE(this));
    } else {
        *Object = NULL;
        return STATUS_INVALID_PARAMETER;
    }

    PUNKNOWN(*Object)->AddRef();
    return STATUS_SUCCESS;
}

template <class TInterface, typename TValue>
NTSTATUS CChannelControl<TInterface, TValue>::InitializeValues(ULONG SourceId, ULONG Channels, POOL_TYPE PoolType,
                                                               ULONG Tag)
{
    PAGED_CODE();

    // Calling this again first frees the old block. After any failure the control has no values
    // and a channel count of 0, so GetValue and SetValue reject every channel.
    FreeValues();

    // For example, 2 LONG channels need (2 + 1) * 4 = 12 bytes, where index 2 is the extra slot.
    SIZE_T size = (SIZE_T(Channels) + 1) * sizeof(TValue);
    m_Values = static_cast<TValue *>(ExAllocatePoolWithTag(PoolType, size, Tag));
    if (!m_Values) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    m_ValuesTag = Tag;
    RtlZeroMemory(m_Values, size);

    // Takes exactly one source, the id passed in; on failure the new block is freed again.
    NTSTATUS status = CTopoEntity::Initialize(1, &SourceId);
    if (!NT_SUCCESS(status)) {
        FreeValues();
        return status;
    }

    // The count is set last, so it never describes a block that was freed or not yet allocated.
    m_ChannelCount = Channels;
    return STATUS_SUCCESS;
}

template <class TInterface, typename TValue>
STDMETHODIMP_(NTSTATUS) CChannelControl<TInterface, TValue>::GetChannelCount(PULONG Count)
{
    // The count shown comes from the current mode and all channels, through ChannelCountInMode.
    if (!Count) {
        return STATUS_INVALID_PARAMETER;
    }
    *Count = ChannelCountInMode(ReadULongNoFence(&m_Mode), m_ChannelCount);
    return STATUS_SUCCESS;
}

template <class TInterface, typename TValue>
STDMETHODIMP_(NTSTATUS) CChannelControl<TInterface, TValue>::SetMode(ULONG Mode, PCALLBACK_OBJECT CallbackObject)
{
    UNREFERENCED_PARAMETER(CallbackObject);

    // The processing path reads the mode and the values without a lock.
    WriteULongNoFence(&m_Mode, Mode);
    return STATUS_SUCCESS;
}

template <class TInterface, typename TValue>
VOID CChannelControl<TInterface, TValue>::FreeValues()
{
    // Derived controls may keep their values under a tag of their own.
    if (m_Values) {
        ExFreePoolWithTag(m_Values, m_ValuesTag);
        m_Values = NULL;
    }
    // The count goes to zero together with the block, so no channel check can pass without values
    // behind it.
    m_ChannelCount = 0;
}

template class CChannelControl<IBoolControl, BYTE>;
template class CChannelControl<ILevelControl, LONG>;
