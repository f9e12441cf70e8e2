//
// UsbDescriptors.cpp
//
// Checks of the descriptors the device reports, and the search for the interfaces to select.
//
#include "usb/device/UsbDescriptors.h"

// Interface numbers are 8-bit.
#define MAX_INTERFACE_NUMBER 255

NTSTATUS CheckDeviceDescriptor(_In_ ULONG Transferred)
{
    PAGED_CODE();

    // The device descriptor has a fixed size, so any transfer of another length is refused before
    // the caller reads a field of it.
    if (Transferred != sizeof(USB_DEVICE_DESCRIPTOR))
    {
        return STATUS_USB_DESCRIPTOR_UNUSABLE;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CheckConfigurationHeader(_In_ const USB_CONFIGURATION_DESCRIPTOR *Header,
                                  _In_ ULONG Transferred)
{
    PAGED_CODE();

    // The || stops at a wrong transfer size, so wTotalLength is read only once all 9 header bytes
    // arrived; a wTotalLength below 9 could not size a buffer holding the header.
    if (Transferred != sizeof(USB_CONFIGURATION_DESCRIPTOR) ||
        Header->wTotalLength < sizeof(USB_CONFIGURATION_DESCRIPTOR))
    {
        return STATUS_USB_DESCRIPTOR_UNUSABLE;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CheckConfigurationDescriptor(_Inout_ PUSB_CONFIGURATION_DESCRIPTOR Descriptor,
                                      _In_ ULONG Allocated,
                                      _In_ ULONG Transferred,
                                      _In_ USHORT HeaderTotalLength)
{
    PAGED_CODE();

    // Only bytes both transferred and inside the buffer count: Allocated 100 and Transferred 120
    // keeps 100.
    ULONG kept = (Transferred < Allocated) ? Transferred : Allocated;

    if (kept < sizeof(USB_CONFIGURATION_DESCRIPTOR) ||
        Descriptor->wTotalLength != HeaderTotalLength)
    {
        return STATUS_USB_DESCRIPTOR_UNUSABLE;
    }

    // Example: the header said 120 and 100 bytes are kept, so wTotalLength becomes 100. The cast
    // cannot lose bits, since kept is below a USHORT value here.
    if (kept < Descriptor->wTotalLength)
    {
        Descriptor->wTotalLength = USHORT(kept);
    }
    return STATUS_SUCCESS;
}

ULONG FindDefaultInterfaces(_In_ PUSB_CONFIGURATION_DESCRIPTOR Descriptor,
                            _Out_writes_(Count) PUSBD_INTERFACE_LIST_ENTRY List,
                            _In_ ULONG Count)
{
    PAGED_CODE();

    ULONG found = 0;

    // The loop stops at number 255 or once List is full; entries from found on keep the caller's
    // zeroes.
    for (LONG number = 0; number <= MAX_INTERFACE_NUMBER && found < Count; number++)
    {
        PUSB_INTERFACE_DESCRIPTOR interfaceDescriptor =
            USBD_ParseConfigurationDescriptorEx(Descriptor, Descriptor, number, 0, -1, -1, -1);

        if (interfaceDescriptor)
        {
            List[found].InterfaceDescriptor = interfaceDescriptor;
            found++;
        }
    }
    return found;
}
