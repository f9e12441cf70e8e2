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
// URB builders.
//
#define UsbBuildGetDescriptorRequest(urb, length, descriptorType, descriptorIndex, languageId, \
                                     transferBuffer, transferBufferMDL, transferBufferLength, \
                                     link)                                                    \
    do {                                                                                      \
        (urb)->UrbHeader.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;                  \
        (urb)->UrbHeader.Length = (length);                                                   \
        (urb)->UrbControlDescriptorRequest.TransferBufferLength = (transferBufferLength);     \
        (urb)->UrbControlDescriptorRequest.TransferBufferMDL = (transferBufferMDL);           \
        (urb)->UrbControlDescriptorRequest.TransferBuffer = (transferBuffer);                 \
        (urb)->UrbControlDescriptorRequest.DescriptorType = (descriptorType);                 \
        (urb)->UrbControlDescriptorRequest.Index = (descriptorIndex);                         \
        (urb)->UrbControlDescriptorRequest.LanguageId = (languageId);                         \
        (urb)->UrbControlDescriptorRequest.UrbLink = (link);                                  \
    } while (0)

#define UsbBuildVendorRequest(urb, cmd, length, transferFlags, reservedBits, request, value,   \
                              index, transferBuffer, transferBufferMDL, transferBufferLength, \
                              link)                                                           \
    do {                                                                                      \
        (urb)->UrbHeader.Function = (cmd);                                                    \
        (urb)->UrbHeader.Length = (length);                                                   \
        (urb)->UrbControlVendorClassRequest.TransferBufferLength = (transferBufferLength);    \
        (urb)->UrbControlVendorClassRequest.TransferBufferMDL = (transferBufferMDL);          \
        (urb)->UrbControlVendorClassRequest.TransferBuffer = (transferBuffer);                \
        (urb)->UrbControlVendorClassRequest.RequestTypeReservedBits = (reservedBits);         \
        (urb)->UrbControlVendorClassRequest.Request = (request);                              \
        (urb)->UrbControlVendorClassRequest.Value = (value);                                  \
        (urb)->UrbControlVendorClassRequest.Index = (index);                                  \
        (urb)->UrbControlVendorClassRequest.TransferFlags = (transferFlags);                  \
        (urb)->UrbControlVendorClassRequest.UrbLink = (link);                                 \
    } while (0)

#define UsbBuildInterruptOrBulkTransferRequest(urb, length, pipeHandle, transferBuffer,        \
                                               transferBufferMDL, transferBufferLength,        \
                                               transferFlags, link)                            \
    do {                                                                                      \
        (urb)->UrbHeader.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;                  \
        (urb)->UrbHeader.Length = (length);                                                   \
        (urb)->UrbBulkOrInterruptTransfer.PipeHandle = (pipeHandle);                          \
        (urb)->UrbBulkOrInterruptTransfer.TransferBufferLength = (transferBufferLength);      \
        (urb)->UrbBulkOrInterruptTransfer.TransferBufferMDL = (transferBufferMDL);            \
        (urb)->UrbBulkOrInterruptTransfer.TransferBuffer = (transferBuffer);                  \
        (urb)->UrbBulkOrInterruptTransfer.TransferFlags = (transferFlags);                    \
        (urb)->UrbBulkOrInterruptTransfer.UrbLink = (link);                                   \
    } while (0)

#define UsbBuildSelectConfigurationRequest(urb, length, configurationDescriptor)              \
    do {                                                                                      \
        (urb)->UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;                        \
        (urb)->UrbHeader.Length = (length);                                                   \
        (urb)->UrbSelectConfiguration.ConfigurationDescriptor = (configurationDescriptor);    \
    } while (0)

#define UsbBuildSelectInterfaceRequest(urb, length, configurationHandle, interfaceNumber,      \
                                       alternateSetting)                                      \
    do {                                                                                      \
        (urb)->UrbHeader.Function = URB_FUNCTION_SELECT_INTERFACE;                            \
        (urb)->UrbHeader.Length = (length);                                                   \
        (urb)->UrbSelectInterface.Interface.AlternateSetting = (alternateSetting);            \
        (urb)->UrbSelectInterface.Interface.InterfaceNumber = (interfaceNumber);              \
        (urb)->UrbSelectInterface.Interface.Length =                                          \
            (USHORT)((length) - sizeof(struct _URB_HEADER) - sizeof(USBD_CONFIGURATION_HANDLE)); \
        (urb)->UrbSelectInterface.ConfigurationHandle = (configurationHandle);                \
    } while (0)
