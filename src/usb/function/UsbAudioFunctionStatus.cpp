//
// UsbAudioFunctionStatus.cpp
//
// CUsbAudioFunction: Start and Stop, which run the status-interrupt thread of the AudioControl
// interface's 2-byte interrupt IN pipe, and the selection of that interface and the thread's
// creation and end, which every audio-function class shares.
//
#include "usb/function/UsbAudioFunction.h"

#include <usbaudio.h>

//
// Selects the AudioControl interface at alternate setting 0 and keeps a copy of the information
// the bus returns; the status pipe is its first interrupt IN pipe of PacketSize-byte packets,
// and the bulk pipe, when asked for, its first bulk IN pipe. An interface without endpoints, a
// request that cannot be allocated, or no status pipe: no copy is kept and the result is
// success. A failed selection or no memory for the copy is returned.
//
NTSTATUS CUsbAudioFunction::SelectStatusInterface(_In_ PUSBAUDIODEVICE Device,
                                                  _In_ USHORT PacketSize,
                                                  _Inout_opt_ PUCHAR BulkPipeIndex)
{
    PAGED_CODE();

    PUSB_CONFIGURATION_DESCRIPTOR configuration = Device->GetConfigurationDescriptor();
    if (configuration == NULL)
    {
        return STATUS_SUCCESS;
    }

    PUSB_INTERFACE_DESCRIPTOR controlInterface =
        USBD_ParseConfigurationDescriptorEx(configuration, configuration, m_ControlInterfaceNumber,
                                            0, USB_DEVICE_CLASS_AUDIO,
                                            USB_AUDIO_SUBCLASS_AUDIOCONTROL, -1);
    if (controlInterface == NULL || controlInterface->bNumEndpoints == 0)
    {
        return STATUS_SUCCESS;
    }

    ULONG urbBytes = GET_SELECT_INTERFACE_REQUEST_SIZE(controlInterface->bNumEndpoints);
    PURB urb = (PURB)ExAllocatePoolWithTag(NonPagedPoolNx, urbBytes, USB_AUDIO_STATUS_TAG);
    if (urb == NULL)
    {
        return STATUS_SUCCESS;
    }
    RtlZeroMemory(urb, urbBytes);

    UsbBuildSelectInterfaceRequest(urb, USHORT(urbBytes), Device->GetConfigurationHandle(),
                                   m_ControlInterfaceNumber, 0);

    NTSTATUS ntStatus = Device->SubmitUrb(urb);
    if (NT_SUCCESS(ntStatus))
    {
        // The information the bus wrote stays inside the request it was given.
        PUSBD_INTERFACE_INFORMATION information = &urb->UrbSelectInterface.Interface;
        ULONG room = urbBytes - FIELD_OFFSET(struct _URB_SELECT_INTERFACE, Interface);
        ULONG informationBytes = min(ULONG(information->Length), room);
        if (informationBytes < ULONG(FIELD_OFFSET(USBD_INTERFACE_INFORMATION, Pipes)))
        {
            ntStatus = STATUS_UNSUCCESSFUL;
        }
        else
        {
            m_StatusInterface = (PUSBD_INTERFACE_INFORMATION)ExAllocatePoolWithTag(
                NonPagedPoolNx, informationBytes, USB_AUDIO_STATUS_TAG);
            if (m_StatusInterface == NULL)
            {
                ntStatus = STATUS_INSUFFICIENT_RESOURCES;
            }
        }
        if (NT_SUCCESS(ntStatus))
        {
            RtlCopyMemory(m_StatusInterface, information, informationBytes);
            m_StatusInterface->Length = USHORT(informationBytes);

            ULONG pipeCount = min(m_StatusInterface->NumberOfPipes,
                                  ULONG((informationBytes - FIELD_OFFSET(USBD_INTERFACE_INFORMATION, Pipes)) /
                                        sizeof(USBD_PIPE_INFORMATION)));
            for (ULONG pipe = 0; pipe < pipeCount; pipe++)
            {
                const USBD_PIPE_INFORMATION &info = m_StatusInterface->Pipes[pipe];
                if (!USB_ENDPOINT_DIRECTION_IN(info.EndpointAddress))
                {
                    continue;
                }
                if (info.PipeType == UsbdPipeTypeInterrupt && info.MaximumPacketSize == PacketSize)
                {
                    if (m_StatusPipeIndex != USB_AUDIO_NO_STATUS_PIPE)
                    {
                        break;
                    }
                    m_StatusPipeIndex = UCHAR(pipe);
                }
                else if (info.PipeType == UsbdPipeTypeBulk && BulkPipeIndex)
                {
                    if (*BulkPipeIndex != USB_AUDIO_NO_STATUS_PIPE)
                    {
                        break;
                    }
                    *BulkPipeIndex = UCHAR(pipe);
                }
                if (m_StatusPipeIndex != USB_AUDIO_NO_STATUS_PIPE && BulkPipeIndex == NULL)
                {
                    break;
                }
            }
            if (m_StatusPipeIndex == USB_AUDIO_NO_STATUS_PIPE)
            {
                FreeStatusInterface();
                if (BulkPipeIndex)
                {
                    *BulkPipeIndex = USB_AUDIO_NO_STATUS_PIPE;
                }
            }
        }
    }

    ExFreePoolWithTag(urb, USB_AUDIO_STATUS_TAG);
    return ntStatus;
}

void CUsbAudioFunction::FreeStatusInterface()
{
    PAGED_CODE();

    if (m_StatusInterface)
    {
        ExFreePoolWithTag(m_StatusInterface, USB_AUDIO_STATUS_TAG);
        m_StatusInterface = NULL;
    }
    m_StatusPipeIndex = USB_AUDIO_NO_STATUS_PIPE;
}

//
// Starts the status thread when the AudioControl interface has a status pipe, then the
// entities. A failed selection, copy or thread creation is returned before the entities start.
//
STDMETHODIMP_(NTSTATUS) CUsbAudioFunction::Start()
{
    PAGED_CODE();

    PUSBAUDIODEVICE device;
    NTSTATUS ntStatus = QueryInterface(IID_IUsbAudioDevice, (PVOID *)&device);
    if (!NT_SUCCESS(ntStatus))
    {
        return ntStatus;
    }

    // A thread already running keeps its pipe; only Stop ends it.
    if (m_StatusThread == NULL)
    {
        ntStatus = SelectStatusInterface(device, UAC1_STATUS_WORD_BYTES, NULL);
    }
    device->Release();

    if (NT_SUCCESS(ntStatus) && m_StatusThread == NULL &&
        m_StatusPipeIndex != USB_AUDIO_NO_STATUS_PIPE)
    {
        ntStatus = CreateStatusThread(StatusThread, USB_AUDIO_STATUS_PRIORITY);
    }
    if (!NT_SUCCESS(ntStatus))
    {
        return ntStatus;
    }

    return CAudioHal::Start();
}

//
// Stops the entities and ends the status thread: Stop returns once the thread has left the
// driver's code. Never called on the status thread itself.
//
STDMETHODIMP_(NTSTATUS) CUsbAudioFunction::Stop()
{
    PAGED_CODE();

    CAudioHal::Stop();
    EndStatusThread();
    return STATUS_SUCCESS;
}

NTSTATUS CUsbAudioFunction::CreateStatusThread(_In_ PKSTART_ROUTINE Routine, _In_ KPRIORITY Priority)
{
    PAGED_CODE();

    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, NULL, OBJ_KERNEL_HANDLE, NULL, NULL);

    HANDLE threadHandle;
    NTSTATUS ntStatus = PsCreateSystemThread(&threadHandle, THREAD_ALL_ACCESS, &attributes, NULL,
                                             NULL, Routine, this);
    if (NT_SUCCESS(ntStatus))
    {
        ntStatus = ObReferenceObjectByHandle(threadHandle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode,
                                             (PVOID *)&m_StatusThread, NULL);
        if (NT_SUCCESS(ntStatus))
        {
            KeSetPriorityThread(m_StatusThread, Priority);
        }
        else
        {
            // The thread runs without a reference to wait on: end it through its events.
            m_StatusThread = NULL;
            KeSetEvent(&m_StopEvent, IO_NO_INCREMENT, FALSE);
            KeWaitForSingleObject(&m_ExitEvent, Executive, KernelMode, FALSE, NULL);
            KeClearEvent(&m_StopEvent);
            KeClearEvent(&m_ExitEvent);
        }
        ZwClose(threadHandle);
    }
    if (!NT_SUCCESS(ntStatus))
    {
        // A later Start makes its own copy.
        FreeStatusInterface();
    }
    return ntStatus;
}

//
// Ends the status thread: returns once the thread has left the driver's code. The thread may
// have ended on its own already (a transfer error); its exit event is set then.
//
VOID CUsbAudioFunction::EndStatusThread()
{
    PAGED_CODE();

    if (m_StatusThread && KeGetCurrentThread() == m_StatusThread)
    {
        // Reached from the thread's own work (a re-read whose failure reset the device): it
        // cannot wait for itself. It ends once back in its loop; the next Stop joins it.
        KeSetEvent(&m_StopEvent, IO_NO_INCREMENT, FALSE);
        return;
    }
    if (m_StatusThread)
    {
        KeSetEvent(&m_StopEvent, IO_NO_INCREMENT, FALSE);
        KeWaitForSingleObject(&m_ExitEvent, Executive, KernelMode, FALSE, NULL);
        KeWaitForSingleObject(m_StatusThread, Executive, KernelMode, FALSE, NULL);
        ObDereferenceObject(m_StatusThread);
        m_StatusThread = NULL;

        FreeStatusInterface();
        KeClearEvent(&m_StopEvent);
        KeClearEvent(&m_ExitEvent);
    }
}

USBD_PIPE_HANDLE CUsbAudioFunction::StatusPipeHandle(_In_ UCHAR PipeIndex)
{
    PAGED_CODE();

    return m_StatusInterface->Pipes[PipeIndex].PipeHandle;
}
