//
// UsbStreamSelect.cpp
//
// Selecting an alternate setting of the stream's interface: the interface information the bus
// driver returns, the data pipe in it, the endpoint's sampling frequency, and the device's count
// of streaming interfaces.
//

#include "usb/stream/UsbAudioStream.h"
#include "usb/stream/StreamDescriptors.h"
#include <usbaudio.h>

// The endpoint's sampling-frequency control (its selector in the high byte of wValue).
#define ENDPOINT_SAMPLING_FREQ_CONTROL 0x0100
#define SAMPLING_FREQ_BYTES 3

static PURB AllocateSelectRequest(PUSBAUDIODEVICE Device, UCHAR InterfaceNumber, UCHAR AlternateSetting,
                                  ULONG Endpoints)
{
    USHORT bytes = (USHORT)GET_SELECT_INTERFACE_REQUEST_SIZE(Endpoints);
    PURB urb = (PURB)ExAllocatePoolWithTag(NonPagedPoolNx, bytes, USB_STREAM_URB_TAG);
    if (!urb) {
        return NULL;
    }
    RtlZeroMemory(urb, bytes);
    urb->UrbHeader.Length = bytes;
    urb->UrbHeader.Function = URB_FUNCTION_SELECT_INTERFACE;
    urb->UrbSelectInterface.ConfigurationHandle = Device->GetConfigurationHandle();
    urb->UrbSelectInterface.Interface.Length = (USHORT)GET_USBD_INTERFACE_SIZE(Endpoints);
    urb->UrbSelectInterface.Interface.InterfaceNumber = InterfaceNumber;
    urb->UrbSelectInterface.Interface.AlternateSetting = AlternateSetting;
    return urb;
}

VOID CUsbAudioStream::SelectZeroSetting(PUSBAUDIODEVICE Device)
{
    PAGED_CODE();

    PURB urb = AllocateSelectRequest(Device, (UCHAR)m_InterfaceNumber, 0, 0);
    if (urb) {
        Device->SubmitUrb(urb);
        ExFreePoolWithTag(urb, USB_STREAM_URB_TAG);
    }
}

VOID CUsbAudioStream::CountActiveStream(PUSBAUDIODEVICE Device, BOOLEAN Active)
{
    if (Active && !m_ActiveStreamCounted) {
        Device->IncrementActiveStreams();
        m_ActiveStreamCounted = TRUE;
    } else if (!Active && m_ActiveStreamCounted) {
        Device->DecrementActiveStreams();
        m_ActiveStreamCounted = FALSE;
    }
}

//
// SET_CUR of the endpoint's sampling frequency: the three low bytes of the rate, little-endian.
//
NTSTATUS CUsbAudioStream::SendSamplingFrequency(PUSBAUDIODEVICE Device, PCyclicClientRecord Client,
                                                UCHAR EndpointAddress)
{
    PAGED_CODE();

    PURB urb = (PURB)ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                                           USB_STREAM_URB_TAG);
    if (!urb) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(urb, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST));

    ULONG rate = Client->Format.Format.nSamplesPerSec;
    UCHAR data[SAMPLING_FREQ_BYTES] = { (UCHAR)rate, (UCHAR)(rate >> 8), (UCHAR)(rate >> 16) };

    struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST *request = &urb->UrbControlVendorClassRequest;
    request->Hdr.Length = sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST);
    request->Hdr.Function = URB_FUNCTION_CLASS_ENDPOINT;
    request->TransferFlags = 0;
    request->TransferBufferLength = SAMPLING_FREQ_BYTES;
    request->TransferBuffer = data;
    request->RequestTypeReservedBits = 0;
    request->Request = USB_AUDIO_REQUEST_SET_CUR;
    request->Value = ENDPOINT_SAMPLING_FREQ_CONTROL;
    request->Index = EndpointAddress;

    NTSTATUS status = Device->SubmitUrb(urb);
    ExFreePoolWithTag(urb, USB_STREAM_URB_TAG);
    return status;
}

//
// Selects the alternate setting and keeps a copy of the interface information. The data pipe is
// the last pipe of the stream's direction among the pipes the alternate setting has; a non-zero
// alternate setting without one is not used (the interface goes back to alternate setting 0).
// With a rate client, the endpoint gets the client's sampling frequency; its failure fails the
// selection only when ReturnRateStatus says so, after the selection has been counted.
//
NTSTATUS CUsbAudioStream::SelectStreamingSetting(ULONG AlternateSetting, PCyclicClientRecord RateClient,
                                                 BOOLEAN ReturnRateStatus)
{
    PAGED_CODE();

    PUSBAUDIODEVICE device;
    NTSTATUS status = QueryDevice(&device);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    FreeInterfaceInformation();

    PURB urb = NULL;
    PUSB_INTERFACE_DESCRIPTOR iface = FindStreamingInterface(device->GetConfigurationDescriptor(),
                                                             m_InterfaceNumber, AlternateSetting);
    if (!iface) {
        status = STATUS_INVALID_PARAMETER;
        goto Done;
    }

    {
        ULONG endpoints = iface->bNumEndpoints;
        urb = AllocateSelectRequest(device, (UCHAR)m_InterfaceNumber, (UCHAR)AlternateSetting, endpoints);
        if (!urb) {
            status = STATUS_INSUFFICIENT_RESOURCES;
            goto Done;
        }

        status = device->SubmitUrb(urb);
        if (!NT_SUCCESS(status)) {
            goto Done;
        }

        // The bus driver fills in the structure it was given; never more than that is copied.
        ULONG room = GET_USBD_INTERFACE_SIZE(endpoints);
        ULONG bytes = urb->UrbSelectInterface.Interface.Length;
        if (bytes < FIELD_OFFSET(USBD_INTERFACE_INFORMATION, Pipes) || bytes > room) {
            bytes = room;
        }
        PUSBD_INTERFACE_INFORMATION info =
            (PUSBD_INTERFACE_INFORMATION)ExAllocatePoolWithTag(NonPagedPoolNx, bytes, USB_STREAM_URB_TAG);
        if (!info) {
            SelectZeroSetting(device);
            CountActiveStream(device, FALSE);
            status = STATUS_INSUFFICIENT_RESOURCES;
            goto Done;
        }
        RtlCopyMemory(info, &urb->UrbSelectInterface.Interface, bytes);

        ULONG pipes = info->NumberOfPipes;
        ULONG pipesInCopy = (bytes - FIELD_OFFSET(USBD_INTERFACE_INFORMATION, Pipes)) / sizeof(USBD_PIPE_INFORMATION);
        if (pipes > endpoints) {
            pipes = endpoints;
        }
        if (pipes > pipesInCopy) {
            pipes = pipesInCopy;
        }
        info->NumberOfPipes = pipes;

        BOOLEAN found = FALSE;
        for (ULONG i = 0; i < pipes; i++) {
            BOOLEAN in = (info->Pipes[i].EndpointAddress & USB_ENDPOINT_DIRECTION_MASK) != 0;
            if (in == (m_Capture != 0)) {
                m_DataPipeIndex = (UCHAR)i;
                found = TRUE;
            }
        }
        if (!found) {
            m_DataPipeIndex = 0;
            if (AlternateSetting != 0) {
                ExFreePoolWithTag(info, USB_STREAM_URB_TAG);
                SelectZeroSetting(device);
                CountActiveStream(device, FALSE);
                status = STATUS_INVALID_PARAMETER;
                goto Done;
            }
        }
        m_InterfaceInformation = info;

        NTSTATUS rateStatus = STATUS_SUCCESS;
        if (RateClient && found) {
            rateStatus = SendSamplingFrequency(device, RateClient, info->Pipes[m_DataPipeIndex].EndpointAddress);
        }

        CountActiveStream(device, AlternateSetting != 0);
        status = ReturnRateStatus ? rateStatus : STATUS_SUCCESS;
    }

Done:
    if (urb) {
        ExFreePoolWithTag(urb, USB_STREAM_URB_TAG);
    }
    device->Release();
    return status;
}
