//
// Uac2Recovery.cpp
//
// The recovery of the USB Audio Class 2.0 render stream after a failed data or feedback
// transfer: no pause, no return to alternate setting 0 and no announcement; the pipes are reset
// and the transfers in flight start again two frames ahead of the bus. The measured rate, the
// packet sizing's remainder and the outstanding count stay as they are.
//

#include "usb/stream/UsbAudioStream.h"

// Frames between the current bus frame and the first transfer after a recovery.
#define UAC2_RECOVERY_START_FRAMES 2

NTSTATUS CUac2RenderStream::ResetPipe(PUSBAUDIODEVICE Device, PUSBD_PIPE_INFORMATION Pipe)
{
    PAGED_CODE();

    if (!Pipe) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    PURB urb = (PURB)ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(struct _URB_PIPE_REQUEST), USB_STREAM_URB_TAG);
    if (!urb) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(urb, sizeof(struct _URB_PIPE_REQUEST));
    urb->UrbPipeRequest.Hdr.Length = sizeof(struct _URB_PIPE_REQUEST);
    urb->UrbPipeRequest.Hdr.Function = URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL;
    urb->UrbPipeRequest.PipeHandle = Pipe->PipeHandle;
    NTSTATUS status = Device->SubmitUrb(urb);
    ExFreePoolWithTag(urb, USB_STREAM_URB_TAG);
    return status;
}

//
// On the worker thread, under the stream mutex, in state 2. A device that is gone ends it before
// any pipe request. A port check that reset the port brought the device's clock back to its
// power-on rate, so the clock gets the stream's rate again first. The stream then submits as
// many transfers as it keeps in flight, each with its feedback transfer.
//
STDMETHODIMP_(NTSTATUS) CUac2RenderStream::Recover()
{
    PAGED_CODE();

    PDEVICE_OBJECT deviceObject = NULL;
    PUSBAUDIODEVICE device = NULL;
    NTSTATUS status = ReferenceFunctionDevice(&deviceObject);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = QueryDevice(&device);
    if (!NT_SUCCESS(status)) {
        goto Done;
    }

    status = DrainAndCheckPort(device);
    if (!NT_SUCCESS(status)) {
        goto Done;
    }

    status = SetClockRate(m_ClockEntityId, m_ResourceFormat.Format.nSamplesPerSec);
    if (NT_SUCCESS(status)) {
        status = ResetPipe(device, DataPipe());
    }
    if (NT_SUCCESS(status) && FeedbackPipe()) {
        status = ResetPipe(device, FeedbackPipe());
    }

    {
        ULONG frame = 0;
        device->QueryBusFrame(&frame);
        m_NextStartFrame = frame + UAC2_RECOVERY_START_FRAMES;
    }
    if (NT_SUCCESS(status)) {
        status = PrimeTransfers();
    }

Done:
    if (device) {
        device->Release();
    }
    if (deviceObject) {
        ObDereferenceObject(deviceObject);
    }
    return status;
}
