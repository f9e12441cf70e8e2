//
// Uac2StatusMonitor.cpp
//
// CUac2AudioFunction: the class 2.0 status thread, which keeps one interrupt transfer pending on
// the status pipe and, when the AudioControl interface has one, a bulk read on the bulk pipe, and
// the re-read of the control each interrupt data message names.
//
#include "usb/function/Uac2AudioFunction.h"
#include "usb/function/StatusTransfer.h"
#include "usb/units/UacControlValues.h"
#include "usb/units/UacUnit.h"

#include <usbaudio.h>

NTSTATUS CUac2AudioFunction::StartStatusMonitor()
{
    PAGED_CODE();

    if (m_StatusThread)
    {
        return STATUS_SUCCESS;
    }

    PUSBAUDIODEVICE device;
    NTSTATUS ntStatus = QueryInterface(IID_IUsbAudioDevice, (PVOID *)&device);
    if (!NT_SUCCESS(ntStatus))
    {
        return ntStatus;
    }
    m_BulkPipeIndex = USB_AUDIO_NO_STATUS_PIPE;
    ntStatus = SelectStatusInterface(device, UAC2_INTERRUPT_MESSAGE_BYTES, &m_BulkPipeIndex);
    device->Release();

    if (NT_SUCCESS(ntStatus) && m_StatusPipeIndex != USB_AUDIO_NO_STATUS_PIPE)
    {
        ntStatus = CreateStatusThread(Uac2StatusThread, UAC2_STATUS_PRIORITY);
    }
    if (!NT_SUCCESS(ntStatus))
    {
        m_BulkPipeIndex = USB_AUDIO_NO_STATUS_PIPE;
    }
    return ntStatus;
}

VOID CUac2AudioFunction::StopStatusMonitor()
{
    PAGED_CODE();

    EndStatusThread();
    m_BulkPipeIndex = USB_AUDIO_NO_STATUS_PIPE;
}

NTSTATUS CUac2AudioFunction::RefreshEntity(_In_ ULONG EntityId, _In_ ULONG ControlSelector,
                                           _In_ ULONG ChannelNumber)
{
    PAGED_CODE();

    ITopoEntity *entity;
    NTSTATUS ntStatus = FindEntityById(EntityId, &entity);
    if (!NT_SUCCESS(ntStatus))
    {
        return ntStatus;
    }
    CUacUnit *unit = static_cast<CUacUnit *>(static_cast<CTopoEntity *>(entity));

    ULONG nodeId = 0;
    ntStatus = unit->OnControlChange(ControlSelector, ChannelNumber, &nodeId);
    if (!NT_SUCCESS(ntStatus))
    {
        return ntStatus;
    }

    ULONG kind = unit->GetKind();
    if (kind != UacUnitKindInputTerminal && kind != UacUnitKindOutputTerminal)
    {
        PostControlChange(m_CallbackObject, nodeId);
        return STATUS_SUCCESS;
    }
    if (ControlSelector == USB_AUDIO2_TE_CONNECTOR_CONTROL)
    {
        return InstallEngines();
    }
    return STATUS_SUCCESS;
}

VOID CUac2AudioFunction::Uac2StatusThread(_In_ PVOID Context)
{
    PAGED_CODE();

    CUac2AudioFunction *function = (CUac2AudioFunction *)Context;

    function->MonitorInterruptMessages();

    KeSetEvent(&function->m_ExitEvent, IO_NO_INCREMENT, FALSE);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

//
// The thread's work until Stop or a transfer error. Whatever ends it, what is still with the bus
// is cancelled and waited for, and only what was allocated is freed.
//
VOID CUac2AudioFunction::MonitorInterruptMessages()
{
    PAGED_CODE();

    PUNKNOWN owner = static_cast<IAudioFunction *>(this);
    PUSBAUDIODEVICE device = NULL;
    STATUS_TRANSFER interrupt;
    STATUS_TRANSFER bulk;
    RtlZeroMemory(&interrupt, sizeof(interrupt));
    RtlZeroMemory(&bulk, sizeof(bulk));
    BOOLEAN bulkPipe = (m_BulkPipeIndex != USB_AUDIO_NO_STATUS_PIPE);

    // The kernel stack holds the message: the thread waits in kernel mode only.
    UCHAR message[UAC2_INTERRUPT_MESSAGE_BYTES] = {0};

    NTSTATUS ntStatus = AllocateStatusEvent(&interrupt, UAC2_FUNCTION_TAG);
    if (NT_SUCCESS(ntStatus))
    {
        ntStatus = AllocateStatusEvent(&bulk, UAC2_FUNCTION_TAG);
    }
    if (NT_SUCCESS(ntStatus))
    {
        ntStatus = QueryInterface(IID_IUsbAudioDevice, (PVOID *)&device);
    }

    if (NT_SUCCESS(ntStatus) && bulkPipe)
    {
        bulk.Buffer = ExAllocatePoolWithTag(NonPagedPoolNx, UAC2_BULK_READ_BYTES, UAC2_FUNCTION_TAG);
        ntStatus = bulk.Buffer ? AllocateStatusRequest(&bulk, device, USB_AUDIO_STATUS_TAG)
                               : STATUS_INSUFFICIENT_RESOURCES;
        if (NT_SUCCESS(ntStatus))
        {
            bulk.Pipe = StatusPipeHandle(m_BulkPipeIndex);
            bulk.Length = UAC2_BULK_READ_BYTES;
            ntStatus = SendStatusTransfer(&bulk, owner);
        }
    }

    if (NT_SUCCESS(ntStatus))
    {
        ntStatus = AllocateStatusRequest(&interrupt, device, USB_AUDIO_STATUS_TAG);
    }
    if (NT_SUCCESS(ntStatus))
    {
        interrupt.Pipe = StatusPipeHandle(m_StatusPipeIndex);
        interrupt.Buffer = message;
        interrupt.Length = sizeof(message);
        ntStatus = SendStatusTransfer(&interrupt, owner);
    }

    while (NT_SUCCESS(ntStatus))
    {
        // The stop event comes first: a device that answers every poll cannot keep Stop waiting.
        PVOID objects[3] = {&m_StopEvent, interrupt.Event, bulk.Event};
        NTSTATUS waitStatus = KeWaitForMultipleObjects(bulkPipe ? 3 : 2, objects, WaitAny, Executive,
                                                       KernelMode, FALSE, NULL, NULL);
        if (waitStatus == STATUS_WAIT_0)
        {
            break;
        }

        NTSTATUS transferStatus;
        if (waitStatus == STATUS_WAIT_1)
        {
            ULONG bytes = TakeStatusTransfer(&interrupt, &transferStatus);
            if (!NT_SUCCESS(transferStatus))
            {
                break;
            }
            // A short message carries nothing; so does one about an endpoint, a vendor-specific
            // one, one of another attribute than CUR and one of another interface.
            if (bytes >= UAC2_INTERRUPT_MESSAGE_BYTES &&
                (message[0] & UAC2_INTERRUPT_INFO_MASK) == 0 &&
                message[1] == USB_AUDIO2_INTERRUPT_ATTRIBUTE_CUR &&
                message[4] == m_ControlInterfaceNumber)
            {
                RefreshEntity(message[5], message[3], message[2]);
            }
            ntStatus = SendStatusTransfer(&interrupt, owner);
        }
        else
        {
            TakeStatusTransfer(&bulk, &transferStatus);
            if (!NT_SUCCESS(transferStatus))
            {
                break;
            }
            ntStatus = SendStatusTransfer(&bulk, owner);
        }
    }

    // Whatever the bus still holds is cancelled: the other pipe's read never ends by itself.
    if (interrupt.Outstanding)
    {
        IoCancelIrp(interrupt.Irp);
    }
    WaitStatusTransfer(&interrupt);
    if (bulk.Outstanding)
    {
        IoCancelIrp(bulk.Irp);
    }
    WaitStatusTransfer(&bulk);

    if (bulk.Buffer)
    {
        ExFreePoolWithTag(bulk.Buffer, UAC2_FUNCTION_TAG);
    }
    FreeStatusTransfer(&bulk, device, UAC2_FUNCTION_TAG, USB_AUDIO_STATUS_TAG);
    FreeStatusTransfer(&interrupt, device, UAC2_FUNCTION_TAG, USB_AUDIO_STATUS_TAG);
    if (device)
    {
        device->Release();
    }
}
