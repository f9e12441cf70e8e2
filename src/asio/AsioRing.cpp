//
// AsioRing.cpp
//
// The ring exchange between the owner's mapped rings and the isochronous transfers. It runs in
// the USB streams' notifications at DISPATCH_LEVEL (render fill under the stream's submit lock,
// captured data under its ring lock, bytes transferred from the completion) and takes the ring
// lock around every access to the shared state. Non-paged and allocation-free; every length and
// offset comes from the kernel's own copy of the stream's state, never from the mapped header.
//
#include "usb/device/UsbAudioDevice.h"

// Priority increment of the period event.
#define ASIO_PERIOD_INCREMENT   8

VOID CUsbAudioDevice::OnAsioNotify(_In_opt_ PVOID CallbackContext, _In_opt_ PVOID Argument1, _In_opt_ PVOID Argument2)
{
    UNREFERENCED_PARAMETER(Argument2);

    if (CallbackContext != NULL && Argument1 != NULL)
    {
        ((CUsbAudioDevice *)CallbackContext)->AsioDispatchNotify(PCyclicControlMessage(Argument1));
    }
}

void CUsbAudioDevice::AsioDispatchNotify(_In_ PCyclicControlMessage Message)
{
    PCyclicClientRecord owner = Message->Owner;
    if (owner == NULL)
    {
        return;
    }

    // Data moves only while the device is the stream's owner and its client is started.
    KIRQL oldIrql = KeAcquireSpinLockRaiseToDpc(&m_AsioRingLock);
    ULONG index = 0;
    while (index < m_AsioStreamTableCount && GetAsioStreamTableEntry(index)->ClientRecord != owner)
    {
        index++;
    }
    if (index < m_AsioStreamTableCount && owner->Active && m_AsioStreamState[index].Ring != NULL)
    {
        switch (Message->Code)
        {
        case CYCLIC_NOTIFY_POSITION:
            AsioOnTransferDone(index);
            break;
        case CYCLIC_NOTIFY_RENDER_FILL:
            AsioCopyToTransfer(index, PUCHAR(Message->Data.Buffer.Buffer), Message->Data.Buffer.Length);
            break;
        case CYCLIC_NOTIFY_CAPTURE_DATA:
            AsioCopyFromTransfer(index, PUCHAR(Message->Data.Buffer.Buffer), Message->Data.Buffer.Length);
            break;
        default:
            break;
        }
    }
    KeReleaseSpinLock(&m_AsioRingLock, oldIrql);
}

// The three routines below run under the ring lock.

// At most two copies and one modulo; a transfer as long as the ring moves nothing.
void CUsbAudioDevice::AsioExchange(_In_ ULONG Index, _Inout_updates_bytes_(Length) PUCHAR Buffer, _In_ ULONG Length,
                                   _In_ BOOLEAN ToTransfer)
{
    PAsioStreamState state = &m_AsioStreamState[Index];
    if (Buffer == NULL || Length >= state->DataBytes)
    {
        return;
    }
    ULONG first = state->DataBytes - state->RingPosition;
    if (first > Length)
    {
        first = Length;
    }
    PUCHAR ring = state->Ring;
    if (ToTransfer)
    {
        RtlCopyMemory(Buffer, ring + state->RingPosition, first);
        RtlCopyMemory(Buffer + first, ring, Length - first);
    }
    else
    {
        RtlCopyMemory(ring + state->RingPosition, Buffer, first);
        RtlCopyMemory(ring, Buffer + first, Length - first);
    }
    state->RingPosition = (state->RingPosition + Length) % state->DataBytes;
    ((AsioBufferHeader *)GetAsioStreamTableEntry(Index)->SharedBuffer)->RingPosition = state->RingPosition;
}

void CUsbAudioDevice::AsioCopyToTransfer(_In_ ULONG Index, _Out_writes_bytes_(Length) PUCHAR Buffer, _In_ ULONG Length)
{
    AsioExchange(Index, Buffer, Length, TRUE);
}

void CUsbAudioDevice::AsioCopyFromTransfer(_In_ ULONG Index, _In_reads_bytes_(Length) const UCHAR *Buffer,
                                           _In_ ULONG Length)
{
    AsioExchange(Index, const_cast<PUCHAR>(Buffer), Length, FALSE);
}

void CUsbAudioDevice::AsioOnTransferDone(_In_ ULONG Index)
{
    PAsioStreamState state = &m_AsioStreamState[Index];
    state->TransferCounter++;
    ((AsioBufferHeader *)GetAsioStreamTableEntry(Index)->SharedBuffer)->TransferCounter = state->TransferCounter;
    if (state->ClockFlag && m_AsioPeriodEvent != NULL)
    {
        KeSetEvent(m_AsioPeriodEvent, ASIO_PERIOD_INCREMENT, FALSE);
    }
}
