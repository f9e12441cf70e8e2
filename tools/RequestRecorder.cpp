//
// RequestRecorder.cpp: a filter between the driver and its USB device that notes every request
// the driver sends down and passes everything on unchanged.
//
#include "tools/RequestRecorder.h"

#include <wdm.h>
#include <usb.h>
#include <usbbusif.h>
#include <usbioctl.h>

#include <host/Io.h>

#include <cstdio>
#include <functional>
#include <string>

namespace usbaudio_sim {

RequestRecorder::RequestRecorder(PDEVICE_OBJECT pdo, Observer observer) : m_observer(std::move(observer))
{
    // Every major function of the recorder's driver is routed to Dispatch, so no request type goes
    // unhandled.
    m_driver = host::io::CreateSystemDriver(u"UsbRequestRecorder", [](PDRIVER_OBJECT driver) {
        for (auto &entry : driver->MajorFunction) {
            entry = Dispatch;
        }
    });
    // The device extension holds only a back-pointer to this object, which Dispatch reads to find
    // the recorder.
    if (NT_SUCCESS(IoCreateDevice(m_driver, sizeof(RequestRecorder *), nullptr,
                                  FILE_DEVICE_UNKNOWN, 0, FALSE, &m_device))) {
        *static_cast<RequestRecorder **>(m_device->DeviceExtension) = this;
        // Attaching above the PDO places the recorder between the driver and the device, so
        // everything sent down passes through it.
        m_lower = IoAttachDeviceToDeviceStack(m_device, pdo);
        m_device->Flags |= DO_POWER_PAGABLE;
        // Clearing DO_DEVICE_INITIALIZING allows requests to reach a device that was created
        // outside AddDevice.
        m_device->Flags &= ~DO_DEVICE_INITIALIZING;
    }
}

RequestRecorder::~RequestRecorder()
{
    Leave();
    host::io::DeleteSystemDriver(m_driver);
}

void RequestRecorder::Leave()
{
    // m_device is nulled after the first detach, so the removal path and the destructor can both
    // call Leave.
    if (m_device) {
        IoDetachDevice(m_lower);
        IoDeleteDevice(m_device);
        m_device = nullptr;
    }
}

NTSTATUS RequestRecorder::Dispatch(PDEVICE_OBJECT device, PIRP irp)
{
    auto *self = *static_cast<RequestRecorder **>(device->DeviceExtension);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    PDEVICE_OBJECT lower = self->m_lower;

    switch (stack->MajorFunction) {
    case IRP_MJ_INTERNAL_DEVICE_CONTROL:
        // Each URB is noted before it is passed down, so the observer sees requests in the order
        // the driver sent them.
        if (stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_INTERNAL_USB_SUBMIT_URB) {
            self->Note(DescribeUrb(static_cast<PURB>(stack->Parameters.Others.Argument1)), irp);
        }
        break;
    case IRP_MJ_POWER:
        // Power requests follow the PoStartNextPowerIrp and PoCallDriver pattern and are never
        // noted.
        PoStartNextPowerIrp(irp);
        IoSkipCurrentIrpStackLocation(irp);
        return PoCallDriver(lower, irp);
    case IRP_MJ_PNP:
        if (stack->MinorFunction == IRP_MN_QUERY_INTERFACE &&
            IsEqualGUID(*stack->Parameters.QueryInterface.InterfaceType,
                        USB_BUS_INTERFACE_USBDI_GUID)) {
            self->Note("BUS_INTERFACE", irp);
        }
        // Removal is passed down first and only then detached. After that the device is gone, but
        // the recorder object itself stays alive.
        if (stack->MinorFunction == IRP_MN_REMOVE_DEVICE) {
            IoSkipCurrentIrpStackLocation(irp);
            NTSTATUS status = IoCallDriver(lower, irp);
            self->Leave();
            return status;
        }
        break;
    default:
        break;
    }
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(lower, irp);
}

void RequestRecorder::Note(const std::string &what, PIRP irp)
{
    if (m_observer) {
        // Each note carries the request's stack depth along with its description.
        m_observer({what, irp->StackCount});
    }
}

std::string RequestRecorder::DescribeUrb(PURB urb)
{
    char text[96];
    switch (urb->UrbHeader.Function) {
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE: {
        auto &request = urb->UrbControlDescriptorRequest;
        // Example: a device descriptor read gives "GET_DESCRIPTOR type 1 index 0x00 length 18".
        // Other URB functions print only their code.
        snprintf(text, sizeof(text), "GET_DESCRIPTOR type %u index 0x%02X length %u",
                 request.DescriptorType, request.Index, (unsigned)request.TransferBufferLength);
        break;
    }
    case URB_FUNCTION_SELECT_CONFIGURATION:
        snprintf(text, sizeof(text), "SELECT_CONFIGURATION");
        break;
    default:
        snprintf(text, sizeof(text), "URB 0x%04X", urb->UrbHeader.Function);
        break;
    }
    return text;
}

} // namespace usbaudio_sim
