//
// usbdlib.h: descriptor parsing and URB building helpers for USB client drivers.
//
#pragma once

#include <usbdi.h>

typedef struct _USBD_INTERFACE_LIST_ENTRY {
    PUSB_INTERFACE_DESCRIPTOR InterfaceDescriptor;
    PUSBD_INTERFACE_INFORMATION Interface;      // filled by USBD_CreateConfigurationRequestEx
} USBD_INTERFACE_LIST_ENTRY, *PUSBD_INTERFACE_LIST_ENTRY;

C_ASSERT(sizeof(USBD_INTERFACE_LIST_ENTRY) == 16);

EXTERN_C_START

// The first interface descriptor at or after StartPosition, inside the configuration's
// wTotalLength, whose number, alternate setting, class, subclass and protocol equal the
// arguments that are not -1. NULL when there is none.
PUSB_INTERFACE_DESCRIPTOR
USBD_ParseConfigurationDescriptorEx(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                    PVOID StartPosition, LONG InterfaceNumber,
                                    LONG AlternateSetting, LONG InterfaceClass,
                                    LONG InterfaceSubClass, LONG InterfaceProtocol);

// The same search from the start of the configuration, by number and alternate setting only.
PUSB_INTERFACE_DESCRIPTOR
USBD_ParseConfigurationDescriptor(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                  UCHAR InterfaceNumber, UCHAR AlternateSetting);

// The first descriptor of DescriptorType at or after StartPosition inside the TotalLength bytes
// of DescriptorBuffer. NULL when there is none.
PUSB_COMMON_DESCRIPTOR
USBD_ParseDescriptors(PVOID DescriptorBuffer, ULONG TotalLength, PVOID StartPosition,
                      LONG DescriptorType);

// Allocates (from non-paged pool; the caller frees it with ExFreePool) a SELECT_CONFIGURATION
// URB with one USBD_INTERFACE_INFORMATION for every entry of InterfaceList, which ends with an
// entry whose InterfaceDescriptor is NULL, and stores each entry's place in the URB into the
// entry's Interface member. NULL when memory runs out.
PURB
USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                  PUSBD_INTERFACE_LIST_ENTRY InterfaceList);

// Bytes from the interface descriptor to the next interface descriptor (or the end of the
// configuration), endpoints and class-specific descriptors included.
ULONG
USBD_GetInterfaceLength(PUSB_INTERFACE_DESCRIPTOR InterfaceDescriptor, PUCHAR BufferEnd);

EXTERN_C_END

//
// URB builders. Each writes through the structure of its own request, so that a URB allocated
// with just that structure's size is never touched beyond it.
//
#define UsbBuildGetDescriptorRequest(urb, length, descriptorType, descriptorIndex, languageId, \
                                     transferBuffer, transferBufferMDL, transferBufferLength, \
                                     link)                                                    \
    do {                                                                                      \
        ((struct _URB_HEADER *)(urb))->Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;                  \
        ((struct _URB_HEADER *)(urb))->Length = (length);                                                   \
        ((struct _URB_CONTROL_DESCRIPTOR_REQUEST *)(urb))->TransferBufferLength = (transferBufferLength);     \
        ((struct _URB_CONTROL_DESCRIPTOR_REQUEST *)(urb))->TransferBufferMDL = (transferBufferMDL);           \
        ((struct _URB_CONTROL_DESCRIPTOR_REQUEST *)(urb))->TransferBuffer = (transferBuffer);                 \
        ((struct _URB_CONTROL_DESCRIPTOR_REQUEST *)(urb))->DescriptorType = (descriptorType);                 \
        ((struct _URB_CONTROL_DESCRIPTOR_REQUEST *)(urb))->Index = (descriptorIndex);                         \
        ((struct _URB_CONTROL_DESCRIPTOR_REQUEST *)(urb))->LanguageId = (languageId);                         \
        ((struct _URB_CONTROL_DESCRIPTOR_REQUEST *)(urb))->UrbLink = (link);                                  \
    } while (0)

#define UsbBuildVendorRequest(urb, cmd, length, transferFlags, reservedBits, request, value,   \
                              index, transferBuffer, transferBufferMDL, transferBufferLength, \
                              link)                                                           \
    do {                                                                                      \
        ((struct _URB_HEADER *)(urb))->Function = (cmd);                                                    \
        ((struct _URB_HEADER *)(urb))->Length = (length);                                                   \
        ((struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST *)(urb))->TransferBufferLength = (transferBufferLength);    \
        ((struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST *)(urb))->TransferBufferMDL = (transferBufferMDL);          \
        ((struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST *)(urb))->TransferBuffer = (transferBuffer);                \
        ((struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST *)(urb))->RequestTypeReservedBits = (reservedBits);         \
        ((struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST *)(urb))->Request = (request);                              \
        ((struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST *)(urb))->Value = (value);                                  \
        ((struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST *)(urb))->Index = (index);                                  \
        ((struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST *)(urb))->TransferFlags = (transferFlags);                  \
        ((struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST *)(urb))->UrbLink = (link);                                 \
    } while (0)

#define UsbBuildInterruptOrBulkTransferRequest(urb, length, pipeHandle, transferBuffer,        \
                                               transferBufferMDL, transferBufferLength,        \
                                               transferFlags, link)                            \
    do {                                                                                      \
        ((struct _URB_HEADER *)(urb))->Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;                  \
        ((struct _URB_HEADER *)(urb))->Length = (length);                                                   \
        ((struct _URB_BULK_OR_INTERRUPT_TRANSFER *)(urb))->PipeHandle = (pipeHandle);                          \
        ((struct _URB_BULK_OR_INTERRUPT_TRANSFER *)(urb))->TransferBufferLength = (transferBufferLength);      \
        ((struct _URB_BULK_OR_INTERRUPT_TRANSFER *)(urb))->TransferBufferMDL = (transferBufferMDL);            \
        ((struct _URB_BULK_OR_INTERRUPT_TRANSFER *)(urb))->TransferBuffer = (transferBuffer);                  \
        ((struct _URB_BULK_OR_INTERRUPT_TRANSFER *)(urb))->TransferFlags = (transferFlags);                    \
        ((struct _URB_BULK_OR_INTERRUPT_TRANSFER *)(urb))->UrbLink = (link);                                   \
    } while (0)

#define UsbBuildSelectConfigurationRequest(urb, length, configurationDescriptor)              \
    do {                                                                                      \
        ((struct _URB_HEADER *)(urb))->Function = URB_FUNCTION_SELECT_CONFIGURATION;                        \
        ((struct _URB_HEADER *)(urb))->Length = (length);                                                   \
        ((struct _URB_SELECT_CONFIGURATION *)(urb))->ConfigurationDescriptor = (configurationDescriptor);    \
    } while (0)

#define UsbBuildSelectInterfaceRequest(urb, length, configurationHandle, interfaceNumber,      \
                                       alternateSetting)                                      \
    do {                                                                                      \
        ((struct _URB_HEADER *)(urb))->Function = URB_FUNCTION_SELECT_INTERFACE;                            \
        ((struct _URB_HEADER *)(urb))->Length = (length);                                                   \
        ((struct _URB_SELECT_INTERFACE *)(urb))->Interface.AlternateSetting = (alternateSetting);            \
        ((struct _URB_SELECT_INTERFACE *)(urb))->Interface.InterfaceNumber = (interfaceNumber);              \
        ((struct _URB_SELECT_INTERFACE *)(urb))->Interface.Length =                                          \
            (USHORT)((length) - sizeof(struct _URB_HEADER) - sizeof(USBD_CONFIGURATION_HANDLE)); \
        ((struct _URB_SELECT_INTERFACE *)(urb))->ConfigurationHandle = (configurationHandle);                \
    } while (0)
