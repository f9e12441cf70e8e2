//
// UacDspSwitch.cpp: the DSP switch node's on/off byte and its hand-over to the audio path.
//
// The byte changes, and the pending and change flags are raised, only under the node's mutex
// (SetOn, Refresh). The hand-over clears the pending flag and copies the byte into the active
// flag under the node's spin lock, from the effect nodes' processing hook. The mutex is never
// held while the spin lock is taken.
//

#include "usb/units/UacNodes.h"
#include "usb/units/UacUnitInterfaces.h"

//
// The byte is stored before the flags are raised, so a hand-over in between sees the new byte.
//
STDMETHODIMP_(NTSTATUS) CUacDspSwitchEntity::SetOn(BOOLEAN On)
{
    PAGED_CODE();

    m_Lock.Lock();

    PUACBOOLCONTROL control;
    NTSTATUS status = QueryUnit(m_Unit, IID_IUacBoolControl, (PVOID *)&control);
    if (NT_SUCCESS(status)) {
        status = control->SetCur(m_ControlSelector, 0, BYTE(On));
        control->Release();

        if (NT_SUCCESS(status)) {
            WriteUCharNoFence(&m_On, On);
            BYTE value = BYTE(On);
            SaveNodeValue(m_DeviceObject, m_Id, &value, sizeof(value));
        }
        InterlockedCompareExchange(&m_PendingFlag, 1, 0);
        InterlockedCompareExchange(&m_ChangeFlag, 1, 0);
    }

    m_Lock.Unlock();
    return status;
}

STDMETHODIMP_(NTSTATUS) CUacDspSwitchEntity::Restore()
{
    PAGED_CODE();

    return SetOn(m_On);
}

STDMETHODIMP_(NTSTATUS) CUacDspSwitchEntity::Refresh()
{
    PAGED_CODE();

    m_Lock.Lock();

    PUACBOOLCONTROL control;
    NTSTATUS status = QueryUnit(m_Unit, IID_IUacBoolControl, (PVOID *)&control);
    if (NT_SUCCESS(status)) {
        BYTE value = 0;
        status = control->GetCur(m_ControlSelector, 0, &value);
        control->Release();

        if (NT_SUCCESS(status)) {
            WriteUCharNoFence(&m_On, BOOLEAN(value));
            InterlockedCompareExchange(&m_PendingFlag, 1, 0);
            InterlockedCompareExchange(&m_ChangeFlag, 1, 0);
            SaveNodeValue(m_DeviceObject, m_Id, &value, sizeof(value));
        }
    }

    m_Lock.Unlock();
    return status;
}

STDMETHODIMP_(NTSTATUS) CUacDspSwitchEntity::SetFormat(PWAVEFORMATEXTENSIBLE Format)
{
    if (Format) {
        RtlCopyMemory(&m_Format, Format, sizeof(m_Format));
    }
    return STATUS_SUCCESS;
}

BOOLEAN CUacDspSwitchEntity::AcquireSpinLock(_Out_ PKLOCK_QUEUE_HANDLE Handle)
{
    BOOLEAN atDpcLevel = (KeGetCurrentIrql() >= DISPATCH_LEVEL);
    if (atDpcLevel) {
        KeAcquireInStackQueuedSpinLockAtDpcLevel(&m_SpinLock, Handle);
    } else {
        KeAcquireInStackQueuedSpinLock(&m_SpinLock, Handle);
    }
    return atDpcLevel;
}

VOID CUacDspSwitchEntity::ReleaseSpinLock(_In_ PKLOCK_QUEUE_HANDLE Handle, _In_ BOOLEAN AtDpcLevel)
{
    if (AtDpcLevel) {
        KeReleaseInStackQueuedSpinLockFromDpcLevel(Handle);
    } else {
        KeReleaseInStackQueuedSpinLock(Handle);
    }
}

VOID CUacDspSwitchEntity::ApplyPendingState()
{
    KLOCK_QUEUE_HANDLE handle;
    BOOLEAN atDpcLevel = AcquireSpinLock(&handle);

    if (InterlockedCompareExchange(&m_PendingFlag, 0, 1) == 1) {
        m_Active = ReadUCharNoFence(&m_On);
    }

    ReleaseSpinLock(&handle, atDpcLevel);
}
