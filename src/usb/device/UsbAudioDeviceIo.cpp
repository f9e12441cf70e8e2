//
// UsbAudioDeviceIo.cpp
//
// CUsbAudioDevice: synchronous URB submission and the port requests (status, reset, cycle).
//
#include "usb/device/UsbAudioDevice.h"

#include <usbioctl.h>

// Relative times in 100 ns units.
#define URB_WAIT_TIME           (-500LL * 10000)    // 500 ms
#define PORT_RETRY_DELAY        (-100LL * 10000)    // 100 ms

//
// Completion routine of the device's own IRPs: wakes the waiting caller, who keeps the IRP.
// Runs at DISPATCH_LEVEL at most.
//
NTSTATUS CUsbAudioDevice::SignalCompletion(_In_ PDEVICE_OBJECT DeviceObject, _In_ PIRP Irp,
                                           _In_ PVOID Context)
{
    KeSetEvent(PKEVENT(Context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

STDMETHODIMP_(NTSTATUS) CUsbAudioDevice::SubmitUrb(_Inout_ PURB Urb)
{
    PAGED_CODE();

    if (!IsPresent())
    {
        return STATUS_UNSUCCESSFUL;
    }

    PIRP irp = IoAllocateIrp(m_IrpStackSize, FALSE);
    if (irp == NULL)
    {
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);

    // The first stack location is the device's own; the next one is the bus driver's.
    IoSetNextIrpStackLocation(irp);

    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = Urb;

    IoSetCompletionRoutine(irp, SignalCompletion, &done, TRUE, TRUE, TRUE);

    InterlockedIncrement(&m_RequestsInFlight);

    NTSTATUS status = IoCallDriver(m_LowerDeviceObject, irp);
    if (status == STATUS_PENDING)
    {
        LARGE_INTEGER timeout;
        timeout.QuadPart = URB_WAIT_TIME;

        if (KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, &timeout) == STATUS_TIMEOUT)
        {
            IoCancelIrp(irp);
            KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
        }
        status = irp->IoStatus.Status;
    }

    if (status == STATUS_DEVICE_NOT_CONNECTED)
    {
        ClearPresent();
    }

    IoFreeIrp(irp);
    InterlockedDecrement(&m_RequestsInFlight);

    return status;
}

//
// One internal device-control request to the port, waited for without a time-out.
//
NTSTATUS CUsbAudioDevice::SendPortRequest(_In_ ULONG IoControlCode, _In_opt_ PVOID Argument)
{
    PAGED_CODE();

    KEVENT done;
    IO_STATUS_BLOCK ioStatus;

    KeInitializeEvent(&done, NotificationEvent, FALSE);

    PIRP irp = IoBuildDeviceIoControlRequest(IoControlCode, m_LowerDeviceObject, NULL, 0, NULL, 0,
                                             TRUE, &done, &ioStatus);
    if (irp == NULL)
    {
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = Argument;

    NTSTATUS status = IoCallDriver(m_LowerDeviceObject, irp);
    if (status == STATUS_PENDING)
    {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
        status = ioStatus.Status;
    }
    return status;
}

STDMETHODIMP_(BOOLEAN) CUsbAudioDevice::CheckPortAndReset()
{
    PAGED_CODE();

    if (!IsPresent())
    {
        return TRUE;
    }

    m_PortLock.Lock();

    ULONG portStatus = 0;
    NTSTATUS status = SendPortRequest(IOCTL_INTERNAL_USB_GET_PORT_STATUS, &portStatus);

    if (NT_SUCCESS(status))
    {
        if (!(portStatus & USBD_PORT_CONNECTED))
        {
            ClearPresent();
        }
    }
    else if (status == STATUS_NO_SUCH_DEVICE)
    {
        // The hub may still be settling: ask once more after a pause.
        LARGE_INTEGER delay;
        delay.QuadPart = PORT_RETRY_DELAY;
        KeDelayExecutionThread(KernelMode, FALSE, &delay);

        portStatus = 0;
        status = SendPortRequest(IOCTL_INTERNAL_USB_GET_PORT_STATUS, &portStatus);

        if (!NT_SUCCESS(status))
        {
            CyclePort();
        }
        else if (portStatus & USBD_PORT_CONNECTED)
        {
            SendPortRequest(IOCTL_INTERNAL_USB_RESET_PORT, NULL);

            // The reset lost the device's state: the function stops and then applies its
            // settings again.
            if (m_FunctionPower)
            {
                POWER_STATE powerState;

                powerState.DeviceState = PowerDeviceD3;
                m_FunctionPower->PowerChangeState(powerState);

                powerState.DeviceState = PowerDeviceD0;
                m_FunctionPower->PowerChangeState(powerState);
            }
        }
        else
        {
            ClearPresent();
        }
    }
    else
    {
        ClearPresent();
    }

    m_PortLock.Unlock();

    return !IsPresent();
}

STDMETHODIMP_(BOOLEAN) CUsbAudioDevice::CyclePort()
{
    PAGED_CODE();

    if (InterlockedExchange(&m_CycledOnce, 1) != 0)
    {
        return !IsPresent();
    }

    ULONG scratch = 0;
    SendPortRequest(IOCTL_INTERNAL_USB_CYCLE_PORT, &scratch);

    // The device comes back, if at all, as a new device.
    ClearPresent();
    return TRUE;
}
