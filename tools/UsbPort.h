//
// UsbPort.h: one simulated USB port with a device on it, as the driver's device stack sees it.
//
// The physical device object comes from the Plug and Play harness's stand-in bus; below the
// driver's functional device object sits a lower device object that speaks USB: it hands URBs to
// the host controller (pending and cancellable, completed on the bus thread), answers port
// status, reset and cycle, and offers the USBDI bus interface. Everything else of Plug and Play
// and power passes on to the physical device object.
//
// Create and destroy it on a simulated thread while the system runs.
//
#pragma once

#include <wdm.h>
#include <usb.h>
#include <usbbusif.h>
#include <usbioctl.h>

#include <host/Io.h>
#include <host/UsbBus.h>

#include "sim/pnp/SimpleBus.h"

#include <cstdio>
#include <functional>
#include <memory>
#include <string>

namespace usbaudio_sim {

// What reached the port from the driver: a URB or a query for the bus interface, with the
// number of stack locations of the request that carried it.
struct PortEvent {
    std::string what;      // "GET_DESCRIPTOR type 2 index 0 length 9", "SELECT_CONFIGURATION", ...
    CCHAR stackSize;
};

class UsbPort {
public:
    UsbPort(host::usb::UsbDeviceModel &device, host::usb::HcPolicy policy = {})
        : m_bus(std::make_unique<host::usb::Bus>(device, policy))
    {
        m_pdo = m_pnpBus.CreatePdo();
        m_driver = host::io::CreateSystemDriver(u"UsbHubFunction", [](PDRIVER_OBJECT driver) {
            for (auto &entry : driver->MajorFunction) {
                entry = Dispatch;
            }
        });
        IoCreateDevice(m_driver, sizeof(UsbPort *), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE,
                       &m_hub);
        *static_cast<UsbPort **>(m_hub->DeviceExtension) = this;
        m_hubLower = IoAttachDeviceToDeviceStack(m_hub, m_pdo);
        m_hub->Flags |= DO_POWER_PAGABLE;
        m_hub->Flags &= ~DO_DEVICE_INITIALIZING;
    }

    ~UsbPort()
    {
        DeleteHub();
        m_bus.reset();
        host::io::DeleteSystemDriver(m_driver);
    }

    UsbPort(const UsbPort &) = delete;
    UsbPort &operator=(const UsbPort &) = delete;

    // The device's physical device object, for Plug and Play.
    PDEVICE_OBJECT Pdo() const { return m_pdo; }
    host::usb::HostController &Controller() { return m_bus->Controller(); }
    uint32_t Frame() const { return m_bus->Frame(); }
    // How often the USBDI bus interface was handed out.
    int BusInterfaceQueries() const { return m_interfaceQueries; }
    // Called for every request the driver sends to the port, on the thread that sends it.
    void SetObserver(std::function<void(const PortEvent &)> observer) { m_observer = std::move(observer); }

private:
    static UsbPort *Self(PDEVICE_OBJECT device)
    {
        return *static_cast<UsbPort **>(device->DeviceExtension);
    }

    static NTSTATUS Complete(PIRP irp, NTSTATUS status)
    {
        irp->IoStatus.Status = status;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    }

    void DeleteHub()
    {
        if (m_hub) {
            IoDetachDevice(m_hubLower);
            IoDeleteDevice(m_hub);
            m_hub = nullptr;
        }
    }

    static NTSTATUS Dispatch(PDEVICE_OBJECT device, PIRP irp)
    {
        UsbPort *self = Self(device);
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        switch (stack->MajorFunction) {
        case IRP_MJ_INTERNAL_DEVICE_CONTROL:
            return self->InternalDeviceControl(irp);
        case IRP_MJ_POWER:
            PoStartNextPowerIrp(irp);
            IoSkipCurrentIrpStackLocation(irp);
            return PoCallDriver(self->m_hubLower, irp);
        case IRP_MJ_PNP:
            if (stack->MinorFunction == IRP_MN_QUERY_INTERFACE &&
                IsEqualGUID(*stack->Parameters.QueryInterface.InterfaceType,
                            USB_BUS_INTERFACE_USBDI_GUID)) {
                return self->QueryBusInterface(irp);
            }
            if (stack->MinorFunction == IRP_MN_REMOVE_DEVICE) {
                IoSkipCurrentIrpStackLocation(irp);
                NTSTATUS status = IoCallDriver(self->m_hubLower, irp);
                self->DeleteHub();
                return status;
            }
            IoSkipCurrentIrpStackLocation(irp);
            return IoCallDriver(self->m_hubLower, irp);
        default:
            return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
        }
    }

    NTSTATUS InternalDeviceControl(PIRP irp)
    {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        switch (stack->Parameters.DeviceIoControl.IoControlCode) {
        case IOCTL_INTERNAL_USB_SUBMIT_URB: {
            PURB urb = static_cast<PURB>(stack->Parameters.Others.Argument1);
            Notify(DescribeUrb(urb), irp);
            irp->Tail.Overlay.DriverContext[0] = this;
            irp->Tail.Overlay.DriverContext[1] = urb;
            IoMarkIrpPending(irp);
            auto finish = [irp](PURB, NTSTATUS status) {
                IoSetCancelRoutine(irp, nullptr);
                Complete(irp, status);
            };
            auto onQueue = [irp]() {
                IoSetCancelRoutine(irp, CancelUrb);
                // Cancelled before the routine was set: finish it as cancelled now.
                return !(irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr);
            };
            NTSTATUS status = m_bus->Submit(urb, finish, onQueue);
            if (status != STATUS_PENDING) {
                finish(urb, status);
            }
            return STATUS_PENDING;
        }
        case IOCTL_INTERNAL_USB_GET_PORT_STATUS:
            return Complete(irp, Controller().GetPortStatus(
                                     static_cast<PULONG>(stack->Parameters.Others.Argument1)));
        case IOCTL_INTERNAL_USB_RESET_PORT:
            return Complete(irp, Controller().ResetPort());
        case IOCTL_INTERNAL_USB_CYCLE_PORT:
            return Complete(irp, Controller().CyclePort());
        default:
            return Complete(irp, STATUS_NOT_SUPPORTED);
        }
    }

    static VOID CancelUrb(PDEVICE_OBJECT, PIRP irp)
    {
        IoReleaseCancelSpinLock(irp->CancelIrql);
        auto *self = static_cast<UsbPort *>(irp->Tail.Overlay.DriverContext[0]);
        // A pending URB finishes at once as cancelled, which completes the request.
        self->Controller().Cancel(static_cast<PURB>(irp->Tail.Overlay.DriverContext[1]));
    }

    NTSTATUS QueryBusInterface(PIRP irp)
    {
        auto &query = IoGetCurrentIrpStackLocation(irp)->Parameters.QueryInterface;
        if (query.Version < USB_BUSIF_USBDI_VERSION_1 ||
            query.Size < sizeof(USB_BUS_INTERFACE_USBDI_V1)) {
            return Complete(irp, irp->IoStatus.Status);
        }
        auto *bus = reinterpret_cast<PUSB_BUS_INTERFACE_USBDI_V1>(query.Interface);
        *bus = {};
        bus->Size = sizeof(USB_BUS_INTERFACE_USBDI_V1);
        bus->Version = USB_BUSIF_USBDI_VERSION_1;
        bus->BusContext = this;
        bus->InterfaceReference = [](PVOID) {};
        bus->InterfaceDereference = [](PVOID) {};
        bus->QueryBusTime = [](PVOID context, PULONG frame) -> NTSTATUS {
            *frame = static_cast<UsbPort *>(context)->Frame();
            return STATUS_SUCCESS;
        };
        bus->IsDeviceHighSpeed = [](PVOID context) -> BOOLEAN {
            return static_cast<UsbPort *>(context)->Controller().IsHighSpeed();
        };
        m_interfaceQueries++;
        Notify("BUS_INTERFACE", irp);
        return Complete(irp, STATUS_SUCCESS);
    }

    void Notify(const std::string &what, PIRP irp)
    {
        if (m_observer) {
            m_observer({what, irp->StackCount});
        }
    }

    static std::string DescribeUrb(PURB urb)
    {
        char text[96];
        switch (urb->UrbHeader.Function) {
        case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE: {
            auto &request = urb->UrbControlDescriptorRequest;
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

    sim::pnp::SimpleBus m_pnpBus;
    std::unique_ptr<host::usb::Bus> m_bus;
    PDEVICE_OBJECT m_pdo = nullptr;
    PDRIVER_OBJECT m_driver = nullptr;
    PDEVICE_OBJECT m_hub = nullptr;
    PDEVICE_OBJECT m_hubLower = nullptr;
    int m_interfaceQueries = 0;
    std::function<void(const PortEvent &)> m_observer;
};

} // namespace usbaudio_sim
