//
// UsbAudioDeviceStart.cpp
//
// CUsbAudioDevice: the USB steps of the device start: descriptors, configuration selection and
// the bus interface.
//
#include "usb/device/UsbAudioDevice.h"
#include "usb/device/UsbDescriptors.h"

// Every pipe of the first interface takes transfers of any size.
#define UNLIMITED_TRANSFER_SIZE 0xFFFFFFFF

//
// One GET_DESCRIPTOR request (index 0, language 0) through the reused URB. Transferred receives
// the byte count the bus reports.
//
NTSTATUS CUsbAudioDevice::ReadDescriptor(_In_ PURB Urb, _In_ UCHAR DescriptorType,
                                         _Out_ PVOID Buffer, _In_ ULONG Length,
                                         _Out_ PULONG Transferred)
{
    // Reads into the caller's Buffer through the shared URB; the byte count is written back
    // whatever the status, so callers test the status first and only then trust Transferred.
    PAGED_CODE();

    // The URB is reused for every read, so it is zeroed first to keep no field from the previous
    // request.
    RtlZeroMemory(Urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST));
    UsbBuildGetDescriptorRequest(Urb, USHORT(sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST)),
                                 DescriptorType, 0, 0, Buffer, NULL, Length, NULL);

    // SubmitUrb returns STATUS_UNSUCCESSFUL without sending anything when the device is no longer
    // present, and cancels a request still pending after its wait.
    NTSTATUS status = SubmitUrb(Urb);

    *Transferred = Urb->UrbControlDescriptorRequest.TransferBufferLength;
    return status;
}

// Reads in a fixed order: the device descriptor, then the configuration header for wTotalLength,
// then the whole configuration of that length. Each read goes through its Check function with the
// bytes reported. On success the full configuration replaces m_ConfigurationDescriptor. Every
// temporary buffer and the URB are freed on every path through Exit.
NTSTATUS CUsbAudioDevice::ReadDescriptors()
{
    PAGED_CODE();

    NTSTATUS status;
    ULONG transferred = 0;
    PUSB_DEVICE_DESCRIPTOR deviceDescriptor = NULL;
    PUSB_CONFIGURATION_DESCRIPTOR header = NULL;
    PUSB_CONFIGURATION_DESCRIPTOR configuration = NULL;
    ULONG totalLength;

    PURB urb = PURB(ExAllocatePoolWithTag(NonPagedPoolNx,
                                          sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST),
                                          USB_DEVICE_TAG));
    if (urb == NULL)
    {
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    //
    // Device descriptor: vendor, product and the product string.
    //
    deviceDescriptor = PUSB_DEVICE_DESCRIPTOR(ExAllocatePoolWithTag(NonPagedPoolNx,
                                                                    sizeof(USB_DEVICE_DESCRIPTOR),
                                                                    USB_DEVICE_TAG));
    if (deviceDescriptor == NULL)
    {
        status = STATUS_INSUFFICIENT_RESOURCES;
        goto Exit;
    }
    // A short transfer leaves the bytes the device did not send at zero rather than at pool
    // contents.
    RtlZeroMemory(deviceDescriptor, sizeof(USB_DEVICE_DESCRIPTOR));

    status = ReadDescriptor(urb, USB_DEVICE_DESCRIPTOR_TYPE, deviceDescriptor,
                            sizeof(USB_DEVICE_DESCRIPTOR), &transferred);
    if (NT_SUCCESS(status))
    {
        status = CheckDeviceDescriptor(transferred);
    }
    if (!NT_SUCCESS(status))
    {
        goto Exit;
    }

    // Reached only after CheckDeviceDescriptor accepted the transferred count.
    m_VendorId = deviceDescriptor->idVendor;
    m_ProductId = deviceDescriptor->idProduct;
    m_ProductStringIndex = deviceDescriptor->iProduct;

    //
    // Configuration header: how long the whole configuration is.
    //
    header = PUSB_CONFIGURATION_DESCRIPTOR(ExAllocatePoolWithTag(NonPagedPoolNx,
                                                                 sizeof(USB_CONFIGURATION_DESCRIPTOR),
                                                                 USB_DEVICE_TAG));
    if (header == NULL)
    {
        status = STATUS_INSUFFICIENT_RESOURCES;
        goto Exit;
    }
    RtlZeroMemory(header, sizeof(USB_CONFIGURATION_DESCRIPTOR));

    status = ReadDescriptor(urb, USB_CONFIGURATION_DESCRIPTOR_TYPE, header,
                            sizeof(USB_CONFIGURATION_DESCRIPTOR), &transferred);
    if (NT_SUCCESS(status))
    {
        status = CheckConfigurationHeader(header, transferred);
    }
    if (!NT_SUCCESS(status))
    {
        goto Exit;
    }

    //
    // The whole configuration, which the object keeps.
    //
    totalLength = header->wTotalLength;

    // The size is the device's own wTotalLength, which has already been through
    // CheckConfigurationHeader.
    configuration = PUSB_CONFIGURATION_DESCRIPTOR(ExAllocatePoolWithTag(NonPagedPoolNx, totalLength,
                                                                        USB_DEVICE_TAG));
    if (configuration == NULL)
    {
        status = STATUS_INSUFFICIENT_RESOURCES;
        goto Exit;
    }
    RtlZeroMemory(configuration, totalLength);

    status = ReadDescriptor(urb, USB_CONFIGURATION_DESCRIPTOR_TYPE, configuration, totalLength,
                            &transferred);
    if (NT_SUCCESS(status))
    {
        // The check gets both the length asked for and the header's wTotalLength, along with what
        // actually arrived.
        status = CheckConfigurationDescriptor(configuration, totalLength, transferred,
                                              header->wTotalLength);
    }
    if (!NT_SUCCESS(status))
    {
        goto Exit;
    }

    if (m_ConfigurationDescriptor)
    {
        ExFreePoolWithTag(m_ConfigurationDescriptor, USB_DEVICE_TAG);
    }
    // From here the object owns the buffer; clearing the local keeps Exit from freeing it.
    m_ConfigurationDescriptor = configuration;
    configuration = NULL;

// Each pointer is NULL when it was never allocated or was handed to the object, so the frees below
// only release what this call still owns.
Exit:
    if (configuration)
    {
        ExFreePoolWithTag(configuration, USB_DEVICE_TAG);
    }
    if (header)
    {
        ExFreePoolWithTag(header, USB_DEVICE_TAG);
    }
    if (deviceDescriptor)
    {
        ExFreePoolWithTag(deviceDescriptor, USB_DEVICE_TAG);
    }
    ExFreePoolWithTag(urb, USB_DEVICE_TAG);

    return status;
}

// Needs ReadDescriptors to have stored a configuration first. On success only
// m_ConfigurationHandle changes; the request URB and the interface list are freed either way.
NTSTATUS CUsbAudioDevice::SelectConfiguration()
{
    PAGED_CODE();

    NTSTATUS status;
    PURB urb = NULL;

    if (m_ConfigurationDescriptor == NULL)
    {
        return STATUS_UNSUCCESSFUL;
    }

    // One entry per declared interface and a last one that stays empty.
    ULONG interfaceCount = m_ConfigurationDescriptor->bNumInterfaces;
    // For example, bNumInterfaces of 3 gives 4 entries; the fourth, left zeroed, ends the list.
    SIZE_T listBytes = (interfaceCount + 1) * sizeof(USBD_INTERFACE_LIST_ENTRY);

    PUSBD_INTERFACE_LIST_ENTRY interfaceList =
        PUSBD_INTERFACE_LIST_ENTRY(ExAllocatePoolWithTag(NonPagedPoolNx, listBytes, USB_DEVICE_TAG));
    if (interfaceList == NULL)
    {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Zeroing makes the terminator entry, and any entry FindDefaultInterfaces leaves unfilled,
    // empty.
    RtlZeroMemory(interfaceList, listBytes);

    // A configuration that declares more interfaces than it carries gets those it carries.
    if (FindDefaultInterfaces(m_ConfigurationDescriptor, interfaceList, interfaceCount) == 0)
    {
        status = STATUS_USB_DESCRIPTOR_UNUSABLE;
        goto Exit;
    }

    urb = USBD_CreateConfigurationRequestEx(m_ConfigurationDescriptor, interfaceList);
    if (urb == NULL)
    {
        status = STATUS_INSUFFICIENT_RESOURCES;
        goto Exit;
    }

    {
        // Only the first interface's pipes are changed; those of any other interface keep what the
        // configuration request was built with.
        PUSBD_INTERFACE_INFORMATION firstInterface = &urb->UrbSelectConfiguration.Interface;

        for (ULONG pipe = 0; pipe < firstInterface->NumberOfPipes; pipe++)
        {
            firstInterface->Pipes[pipe].MaximumTransferSize = UNLIMITED_TRANSFER_SIZE;
            firstInterface->Pipes[pipe].PipeFlags = 0;
            firstInterface->Pipes[pipe].PipeHandle = NULL;
        }
    }

    // On failure, or when the device is gone, the old m_ConfigurationHandle is left as it was.
    status = SubmitUrb(urb);
    if (NT_SUCCESS(status))
    {
        m_ConfigurationHandle = urb->UrbSelectConfiguration.ConfigurationHandle;
    }

Exit:
    // The USBD library allocated the request with its own tag.
    if (urb)
    {
        ExFreePool(urb);
    }
    ExFreePoolWithTag(interfaceList, USB_DEVICE_TAG);

    return status;
}

// Asks the lower stack for version 1 of the USBDI bus interface into m_BusInterface, using an IRP
// the device allocates and frees itself. On success m_HighSpeed records the device's speed;
// otherwise the interface is zeroed.
NTSTATUS CUsbAudioDevice::QueryBusInterface()
{
    PAGED_CODE();

    PIRP irp = IoAllocateIrp(m_IrpStackSize, FALSE);
    if (irp == NULL)
    {
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    // A PnP request nobody handles keeps this status.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;

    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);

    // As in SubmitUrb, the device's own stack location is skipped and the next one carries the
    // request.
    IoSetNextIrpStackLocation(irp);

    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_PNP;
    next->MinorFunction = IRP_MN_QUERY_INTERFACE;
    next->Parameters.QueryInterface.InterfaceType = &USB_BUS_INTERFACE_USBDI_GUID;
    next->Parameters.QueryInterface.Size = sizeof(USB_BUS_INTERFACE_USBDI_V1);
    next->Parameters.QueryInterface.Version = USB_BUSIF_USBDI_VERSION_1;
    next->Parameters.QueryInterface.Interface = PINTERFACE(&m_BusInterface);
    next->Parameters.QueryInterface.InterfaceSpecificData = NULL;

    IoSetCompletionRoutine(irp, SignalCompletion, &done, TRUE, TRUE, TRUE);

    // Cleared before the call so it reads 0 on every failure path.
    m_HighSpeed = 0;

    NTSTATUS status = CallLowerDriver(irp);
    if (status == STATUS_PENDING)
    {
        // Unlike SubmitUrb, this wait has no time-out.
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
        status = irp->IoStatus.Status;
    }

    if (NT_SUCCESS(status) && m_BusInterface.BusContext)
    {
        // Normalised to 0 or 1 whatever the callback returns.
        m_HighSpeed = m_BusInterface.IsDeviceHighSpeed(m_BusInterface.BusContext) ? 1 : 0;
    }
    else
    {
        // Nothing of an interface without a bus context is called.
        RtlZeroMemory(&m_BusInterface, sizeof(m_BusInterface));
        status = STATUS_UNSUCCESSFUL;
    }

    // SignalCompletion returned STATUS_MORE_PROCESSING_REQUIRED, so the IRP is still this caller's
    // to free.
    IoFreeIrp(irp);

    return status;
}
