//
// StatusTransfer.h
//
// One IN transfer that a status thread keeps pending on an interrupt or bulk pipe of the
// AudioControl interface: a notification event that the completion routine sets, a URB rebuilt
// for every send and one IRP from the device, reused for every send.
//
// Allocation, sending and freeing run on the status thread at PASSIVE_LEVEL; the completion
// routine runs at DISPATCH_LEVEL and only sets the event.
//
#pragma once

#include <portcls.h>
#include <usb.h>

#include "usb/device/IUsbAudioDevice.h"

// Room of every transfer URB.
#define STATUS_TRANSFER_URB_BYTES   128

typedef struct _STATUS_TRANSFER
{
    PKEVENT             Event;          // notification; signalled while nothing is outstanding
    PURB                Urb;            // STATUS_TRANSFER_URB_BYTES
    PIRP                Irp;            // from the device's AllocateIrp
    USBD_PIPE_HANDLE    Pipe;
    PVOID               Buffer;         // non-paged, Length bytes
    ULONG               Length;
    BOOLEAN             Outstanding;    // handed to the bus; its completion has not been seen
} STATUS_TRANSFER, *PSTATUS_TRANSFER;

// The event, signalled (NonPagedPoolNx, EventTag). No memory: STATUS_INSUFFICIENT_RESOURCES.
NTSTATUS AllocateStatusEvent(_Inout_ PSTATUS_TRANSFER Transfer, _In_ ULONG EventTag);

// The URB (NonPagedPoolNx, UrbTag) and the IRP. No memory: STATUS_INSUFFICIENT_RESOURCES.
NTSTATUS AllocateStatusRequest(_Inout_ PSTATUS_TRANSFER Transfer, _In_ PUSBAUDIODEVICE Device,
                               _In_ ULONG UrbTag);

//
// Clears the event, reuses the IRP, rebuilds the URB for Length bytes IN with short transfers
// allowed, asks Owner for the device and hands the IRP to the bus. A failure before the hand-off
// is returned with nothing outstanding. Once handed over, the transfer is outstanding and its
// completion sets the event, whatever the status the bus returned.
//
NTSTATUS SendStatusTransfer(_Inout_ PSTATUS_TRANSFER Transfer, _In_ PUNKNOWN Owner);

// Called once the event was seen set: nothing is outstanding any more. The bytes that arrived,
// and the transfer's status.
ULONG TakeStatusTransfer(_Inout_ PSTATUS_TRANSFER Transfer, _Out_ NTSTATUS *Status);

// Waits for the completion of an outstanding transfer; returns at once otherwise.
VOID WaitStatusTransfer(_Inout_ PSTATUS_TRANSFER Transfer);

// Frees what was allocated (the IRP through Device when there is one). Nothing may be outstanding.
VOID FreeStatusTransfer(_Inout_ PSTATUS_TRANSFER Transfer, _In_opt_ PUSBAUDIODEVICE Device,
                        _In_ ULONG EventTag, _In_ ULONG UrbTag);
