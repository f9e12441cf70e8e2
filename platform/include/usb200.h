//
// usb200.h: descriptors added by the high-speed revision of USB.
//
#pragma once

#include <usb100.h>

// An interface association descriptor must come before the interfaces it groups in the
// configuration.
#define USB_INTERFACE_ASSOCIATION_DESCRIPTOR_TYPE  0x0B

// Bits 11-12 of a high-speed periodic endpoint's wMaxPacketSize: extra transactions per microframe.
#define USB_ENDPOINT_MAX_PACKET_SIZE_MASK          0x07FF
// For example, wMaxPacketSize 0x1400 gives 0x1400 & 0x7FF = 1024 bytes and (0x1400 >> 11) & 3 = 2
// extra transactions, so 3072 bytes per microframe.
#define USB_ENDPOINT_ADDITIONAL_TRANSACTIONS(w)    (((w) >> 11) & 0x3)

#pragma pack(push, 1)

// Describes the device as it would be at its other speed.
typedef struct _USB_DEVICE_QUALIFIER_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    USHORT bcdUSB;
    UCHAR bDeviceClass;
    UCHAR bDeviceSubClass;
    UCHAR bDeviceProtocol;
    UCHAR bMaxPacketSize0;
    UCHAR bNumConfigurations;
    UCHAR bReserved;
} USB_DEVICE_QUALIFIER_DESCRIPTOR, *PUSB_DEVICE_QUALIFIER_DESCRIPTOR;

// Groups bInterfaceCount consecutive interfaces, starting at bFirstInterface, into one function.
typedef struct _USB_INTERFACE_ASSOCIATION_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bFirstInterface;
    UCHAR bInterfaceCount;
    UCHAR bFunctionClass;
    UCHAR bFunctionSubClass;
    UCHAR bFunctionProtocol;
    UCHAR iFunction;
} USB_INTERFACE_ASSOCIATION_DESCRIPTOR, *PUSB_INTERFACE_ASSOCIATION_DESCRIPTOR;

#pragma pack(pop)

C_ASSERT(sizeof(USB_DEVICE_QUALIFIER_DESCRIPTOR) == 10);
C_ASSERT(sizeof(USB_INTERFACE_ASSOCIATION_DESCRIPTOR) == 8);
