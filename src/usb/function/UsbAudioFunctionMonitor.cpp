//
// UsbAudioFunctionMonitor.cpp
//
// CUsbAudioFunction: the class 1.0 status thread, which keeps one interrupt transfer pending on
// the status pipe and re-reads the unit each 2-byte status word names, and the re-read itself.
//
#include "usb/function/UsbAudioFunction.h"
#include "usb/function/StatusTransfer.h"
#include "model/EntityKind.h"
#include "usb/units/UacControlValues.h"
#include "usb/units/UacUnit.h"

#include <usbdlib.h>

//
// Every engine in order installs or removes its wave subdevice by the jacks its terminals now
// report. The engine lock keeps this pass apart from a re-installation after an output-type
// change.
//
NTSTATUS CUsbAudioFunction::InstallEngines()
{
    PAGED_CODE();

    PAUDIOFUNCTION audioFunction = static_cast<IAudioFunction *>(this);
    PDEVICE_OBJECT deviceObject = GetDeviceObject();

    NTSTATUS ntStatus = STATUS_SUCCESS;
    m_EngineLock.Lock();
    ULONG engineCount = GetEngineCount();
    for (ULONG index = 0; index < engineCount; index++)
    {
        PSTREAMENGINE engine;
        ntStatus = GetEngine(index, &engine);
        if (NT_SUCCESS(ntStatus))
        {
            ntStatus = engine->Install(deviceObject, NULL, audioFunction);
        }
        if (!NT_SUCCESS(ntStatus))
        {
            break;
        }
    }
    m_EngineLock.Unlock();
    return ntStatus;
}

NTSTATUS CUsbAudioFunction::RefreshEntity(_In_ ULONG Id)
{
    PAGED_CODE();

    ITopoEntity *entity;
    NTSTATUS ntStatus = FindEntityById(Id, &entity);
    if (!NT_SUCCESS(ntStatus))
    {
        return ntStatus;
    }
    CUacUnit *unit = static_cast<CUacUnit *>(static_cast<CTopoEntity *>(entity));

    // The class 1.0 units name no node; the default answer still needs somewhere to write.
    ULONG nodeId = 0;
    ntStatus = unit->OnControlChange(0, 0, &nodeId);
    if (!NT_SUCCESS(ntStatus))
    {
        return ntStatus;
    }

    ULONG nodeCount = 0;
    unit->GetNodeCount(&nodeCount);

    // The unit's kind is its descriptor subtype.
    ULONG kind = unit->GetKind();
    if (kind == UacUnitKindInputTerminal || kind == UacUnitKindOutputTerminal)
    {
        // The engines decide by the jacks their terminal nodes hold, and an output terminal
        // whose type stayed the same reads none again: the terminal nodes read them here.
        for (ULONG index = 0; index < nodeCount; index++)
        {
            ITopoEntity *node;
            if (NT_SUCCESS(unit->GetNode(index, &node)) &&
                (node->GetKind() == EntityKindInputTerminal || node->GetKind() == EntityKindOutputTerminal))
            {
                node->Refresh();
            }
        }
        return InstallEngines();
    }

    for (ULONG index = 0; index < nodeCount; index++)
    {
        ITopoEntity *node;
        if (NT_SUCCESS(unit->GetNode(index, &node)) && NT_SUCCESS(node->Refresh()))
        {
            PostControlChange(m_CallbackObject, node->GetId());
        }
    }
    return STATUS_SUCCESS;
}

VOID CUsbAudioFunction::StatusThread(_In_ PVOID Context)
{
    PAGED_CODE();

    CUsbAudioFunction *function = (CUsbAudioFunction *)Context;

    function->MonitorStatusWords();

    KeSetEvent(&function->m_ExitEvent, IO_NO_INCREMENT, FALSE);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

//
// The thread's work until Stop or a transfer error. Whatever ends it, it leaves nothing
// outstanding on the bus and frees only what it allocated.
//
VOID CUsbAudioFunction::MonitorStatusWords()
{
    PAGED_CODE();

    PUNKNOWN owner = static_cast<IAudioFunction *>(this);
    PUSBAUDIODEVICE device = NULL;
    PURB abortUrb = NULL;
    STATUS_TRANSFER transfer;
    RtlZeroMemory(&transfer, sizeof(transfer));

    // The kernel stack holds the word: the thread waits in kernel mode only.
    UCHAR statusWord[UAC1_STATUS_WORD_BYTES] = {0};

    NTSTATUS ntStatus = AllocateStatusEvent(&transfer, USB_AUDIO_FUNCTION_TAG);
    if (NT_SUCCESS(ntStatus))
    {
        ntStatus = QueryInterface(IID_IUsbAudioDevice, (PVOID *)&device);
    }
    if (NT_SUCCESS(ntStatus))
    {
        abortUrb = (PURB)ExAllocatePoolWithTag(NonPagedPoolNx, USB_AUDIO_ABORT_URB_BYTES,
                                               USB_AUDIO_STATUS_TAG);
        ntStatus = abortUrb ? AllocateStatusRequest(&transfer, device, USB_AUDIO_STATUS_TAG)
                            : STATUS_INSUFFICIENT_RESOURCES;
    }
    if (NT_SUCCESS(ntStatus))
    {
        transfer.Pipe = StatusPipeHandle(m_StatusPipeIndex);
        transfer.Buffer = statusWord;
        transfer.Length = sizeof(statusWord);
        ntStatus = SendStatusTransfer(&transfer, owner);
    }

    if (NT_SUCCESS(ntStatus))
    {
        // What changed before the thread ran.
        ULONG unitCount = GetUnitCount();
        for (ULONG index = 0; index < unitCount; index++)
        {
            ITopoEntity *unit;
            if (NT_SUCCESS(GetUnit(index, &unit)))
            {
                RefreshEntity(unit->GetId());
            }
        }
    }

    while (NT_SUCCESS(ntStatus))
    {
        // The stop event comes first: a device that answers every poll cannot keep Stop waiting.
        PVOID objects[2] = {&m_StopEvent, transfer.Event};
        NTSTATUS waitStatus = KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode,
                                                       FALSE, NULL, NULL);
        if (waitStatus == STATUS_WAIT_0)
        {
            // The abort ends the pending transfer. The bus refuses it while the device counts as
            // gone, though it may still hold the transfer: cancel the IRP then.
            RtlZeroMemory(abortUrb, USB_AUDIO_ABORT_URB_BYTES);
            abortUrb->UrbHeader.Function = URB_FUNCTION_ABORT_PIPE;
            abortUrb->UrbHeader.Length = USHORT(sizeof(struct _URB_PIPE_REQUEST));
            abortUrb->UrbPipeRequest.PipeHandle = transfer.Pipe;
            if (!NT_SUCCESS(device->SubmitUrb(abortUrb)))
            {
                IoCancelIrp(transfer.Irp);
            }
            break;
        }

        NTSTATUS transferStatus;
        ULONG bytes = TakeStatusTransfer(&transfer, &transferStatus);
        if (!NT_SUCCESS(transferStatus))
        {
            break;
        }

        // A completion shorter than the word carries no status.
        if (bytes >= UAC1_STATUS_WORD_BYTES &&
            (statusWord[0] & UAC1_STATUS_ORIGINATOR_MASK) == 0)
        {
            RefreshEntity(statusWord[1]);
        }

        ntStatus = SendStatusTransfer(&transfer, owner);
    }

    WaitStatusTransfer(&transfer);
    FreeStatusTransfer(&transfer, device, USB_AUDIO_FUNCTION_TAG, USB_AUDIO_STATUS_TAG);
    if (abortUrb)
    {
        ExFreePoolWithTag(abortUrb, USB_AUDIO_STATUS_TAG);
    }
    if (device)
    {
        device->Release();
    }
}
