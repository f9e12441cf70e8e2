//
// usb100.h: standard USB descriptors, request codes and descriptor constants.
//
// Descriptors are packed byte images of what a device sends; multi-byte fields are little endian,
// which is also the byte order of this platform.
//
#pragma once

#include <ntdef.h>

#define MAXIMUM_USB_STRING_LENGTH 255

//
// Descriptor types.
//
#define USB_DEVICE_DESCRIPTOR_TYPE                 0x01
// Each value is the descriptor's bDescriptorType byte, and for GET_DESCRIPTOR also the high byte
// of wValue (see USB_DESCRIPTOR_MAKE_TYPE_AND_INDEX).
#define USB_CONFIGURATION_DESCRIPTOR_TYPE          0x02
#define USB_STRING_DESCRIPTOR_TYPE                 0x03
#define USB_INTERFACE_DESCRIPTOR_TYPE              0x04
#define USB_ENDPOINT_DESCRIPTOR_TYPE               0x05
#define USB_DEVICE_QUALIFIER_DESCRIPTOR_TYPE       0x06
#define USB_OTHER_SPEED_CONFIGURATION_DESCRIPTOR_TYPE 0x07
#define USB_INTERFACE_POWER_DESCRIPTOR_TYPE        0x08

// Puts the descriptor type in the high byte and the index in the low byte of a GET_DESCRIPTOR
// wValue. For example, type 0x03 (string) and index 2 give 0x0302. The index is not masked, so it
// must fit in one byte or it will spill into the type bits.
#define USB_DESCRIPTOR_MAKE_TYPE_AND_INDEX(d, i) ((USHORT)((USHORT)(d) << 8 | (i)))

//
// Endpoint descriptor fields.
//
#define USB_ENDPOINT_TYPE_MASK                     0x03
// The transfer type is bmAttributes & USB_ENDPOINT_TYPE_MASK. For example, bmAttributes 0x05 gives
// 0x01, an isochronous endpoint.
#define USB_ENDPOINT_TYPE_CONTROL                  0x00
#define USB_ENDPOINT_TYPE_ISOCHRONOUS              0x01
#define USB_ENDPOINT_TYPE_BULK                     0x02
#define USB_ENDPOINT_TYPE_INTERRUPT                0x03

#define USB_ENDPOINT_DIRECTION_MASK                0x80
// Direction is bit 7 of bEndpointAddress: 0x02 is OUT and 0x81 is IN. The IN macro yields 0x80
// rather than 1, so test it as nonzero and never compare it with TRUE.
#define USB_ENDPOINT_DIRECTION_OUT(addr)           (!((addr) & USB_ENDPOINT_DIRECTION_MASK))
#define USB_ENDPOINT_DIRECTION_IN(addr)            ((addr) & USB_ENDPOINT_DIRECTION_MASK)

// Bits 2-3 (synchronization) and bits 4-5 (usage) of bmAttributes only mean something for
// isochronous endpoints. For example, 0x05 & 0x0C = 0x04, which is asynchronous.
#define USB_ENDPOINT_TYPE_ISOCHRONOUS_SYNCHRONIZATION_MASK  0x0C
#define USB_ENDPOINT_TYPE_ISOCHRONOUS_SYNCHRONIZATION_NO_SYNCHRONIZATION 0x00
#define USB_ENDPOINT_TYPE_ISOCHRONOUS_SYNCHRONIZATION_ASYNCHRONOUS 0x04
#define USB_ENDPOINT_TYPE_ISOCHRONOUS_SYNCHRONIZATION_ADAPTIVE 0x08
#define USB_ENDPOINT_TYPE_ISOCHRONOUS_SYNCHRONIZATION_SYNCHRONOUS 0x0C
#define USB_ENDPOINT_TYPE_ISOCHRONOUS_USAGE_MASK   0x30
#define USB_ENDPOINT_TYPE_ISOCHRONOUS_USAGE_DATA_ENDOINT 0x00
#define USB_ENDPOINT_TYPE_ISOCHRONOUS_USAGE_FEEDBACK_ENDPOINT 0x10
#define USB_ENDPOINT_TYPE_ISOCHRONOUS_USAGE_IMPLICIT_FEEDBACK_DATA_ENDPOINT 0x20

//
// Configuration attributes.
//
#define USB_CONFIG_POWERED_MASK                    0xC0
// These are bits of the configuration descriptor's bmAttributes. USB_CONFIG_POWERED_MASK covers
// both power bits, so 0xC0 reports bus and self power together.
#define USB_CONFIG_BUS_POWERED                     0x80
#define USB_CONFIG_SELF_POWERED                    0x40
#define USB_CONFIG_REMOTE_WAKEUP                   0x20

//
// Standard requests (bRequest) and request type bits.
//
#define USB_REQUEST_GET_STATUS                     0x00
#define USB_REQUEST_CLEAR_FEATURE                  0x01
#define USB_REQUEST_SET_FEATURE                    0x03
#define USB_REQUEST_SET_ADDRESS                    0x05
// The GET_DESCRIPTOR request takes the type and index in wValue and a language ID in wIndex, which
// matters for string descriptors.
#define USB_REQUEST_GET_DESCRIPTOR                 0x06
#define USB_REQUEST_SET_DESCRIPTOR                 0x07
#define USB_REQUEST_GET_CONFIGURATION              0x08
#define USB_REQUEST_SET_CONFIGURATION              0x09
#define USB_REQUEST_GET_INTERFACE                  0x0A
#define USB_REQUEST_SET_INTERFACE                  0x0B
#define USB_REQUEST_SYNC_FRAME                     0x0C

// These are field values, not shifted bits. Direction goes in bit 7, type in bits 5-6 and
// recipient in bits 0-4. For example, device-to-host, class and interface give (1 << 7) | (1 << 5)
// | 1 = 0xA1.
#define BMREQUEST_HOST_TO_DEVICE                   0
#define BMREQUEST_DEVICE_TO_HOST                   1
#define BMREQUEST_STANDARD                         0
#define BMREQUEST_CLASS                            1
#define BMREQUEST_VENDOR                           2
#define BMREQUEST_TO_DEVICE                        0
#define BMREQUEST_TO_INTERFACE                     1
#define BMREQUEST_TO_ENDPOINT                      2
#define BMREQUEST_TO_OTHER                         3

// These are feature selectors for the wValue of SET_FEATURE and CLEAR_FEATURE. ENDPOINT_STALL
// (endpoint halt) is sent to an endpoint recipient and REMOTE_WAKEUP to the device.
#define USB_FEATURE_ENDPOINT_STALL                 0x0000
#define USB_FEATURE_REMOTE_WAKEUP                  0x0001

//
// Device classes.
//
#define USB_DEVICE_CLASS_RESERVED                  0x00
// A device descriptor class of 0x00 leaves the class to each interface. 0xEF is the class used by
// devices that group interfaces with interface association descriptors.
#define USB_DEVICE_CLASS_AUDIO                     0x01
#define USB_DEVICE_CLASS_COMMUNICATIONS            0x02
#define USB_DEVICE_CLASS_HUMAN_INTERFACE           0x03
#define USB_DEVICE_CLASS_VIDEO                     0x0E
#define USB_DEVICE_CLASS_MISCELLANEOUS             0xEF
#define USB_DEVICE_CLASS_APPLICATION_SPECIFIC      0xFE
#define USB_DEVICE_CLASS_VENDOR_SPECIFIC           0xFF

#pragma pack(push, 1)

// Every descriptor starts with these two bytes, and a walk through a configuration moves forward
// by bLength. A bLength of 0 would never advance, so a parser must reject it.
typedef struct _USB_COMMON_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
} USB_COMMON_DESCRIPTOR, *PUSB_COMMON_DESCRIPTOR;

// This is the 18-byte device descriptor. Multi-byte fields can be read directly as USHORT because
// of pack(1) and the little-endian byte order.
typedef struct _USB_DEVICE_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    // bcdUSB is binary-coded decimal: 0x0200 means version 2.00 and 0x0110 means 1.10.
    USHORT bcdUSB;
    UCHAR bDeviceClass;
    UCHAR bDeviceSubClass;
    UCHAR bDeviceProtocol;
    UCHAR bMaxPacketSize0;
    USHORT idVendor;
    USHORT idProduct;
    USHORT bcdDevice;
    UCHAR iManufacturer;
    UCHAR iProduct;
    UCHAR iSerialNumber;
    UCHAR bNumConfigurations;
} USB_DEVICE_DESCRIPTOR, *PUSB_DEVICE_DESCRIPTOR;

// wTotalLength counts these 9 bytes plus every interface, endpoint and class-specific descriptor
// that follows. A driver therefore reads 9 bytes first and then rereads wTotalLength bytes.
// MaxPower is in 2 mA units, so 50 means 100 mA.
typedef struct _USB_CONFIGURATION_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    USHORT wTotalLength;
    UCHAR bNumInterfaces;
    UCHAR bConfigurationValue;
    UCHAR iConfiguration;
    UCHAR bmAttributes;
    UCHAR MaxPower;
} USB_CONFIGURATION_DESCRIPTOR, *PUSB_CONFIGURATION_DESCRIPTOR;

typedef struct _USB_INTERFACE_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bInterfaceNumber;
    UCHAR bAlternateSetting;
    // bNumEndpoints does not count the default control endpoint 0.
    UCHAR bNumEndpoints;
    UCHAR bInterfaceClass;
    UCHAR bInterfaceSubClass;
    UCHAR bInterfaceProtocol;
    UCHAR iInterface;
} USB_INTERFACE_DESCRIPTOR, *PUSB_INTERFACE_DESCRIPTOR;

typedef struct _USB_ENDPOINT_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bEndpointAddress;
    UCHAR bmAttributes;
    // The packet size sits in bits 0-10; for high-speed periodic endpoints bits 11-12 hold more
    // (see usb200.h).
    USHORT wMaxPacketSize;
    UCHAR bInterval;
} USB_ENDPOINT_DESCRIPTOR, *PUSB_ENDPOINT_DESCRIPTOR;

// The string is UTF-16 with no terminator and (bLength - 2) / 2 characters. String index 0 returns
// the supported language IDs instead of text.
typedef struct _USB_STRING_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    WCHAR bString[1];
} USB_STRING_DESCRIPTOR, *PUSB_STRING_DESCRIPTOR;

#pragma pack(pop)

// These pin each structure to its byte size so that a packing mistake fails to compile. The string
// descriptor's 4 comes from the one-element bString placeholder, not from any device data.
C_ASSERT(sizeof(USB_COMMON_DESCRIPTOR) == 2);
C_ASSERT(sizeof(USB_DEVICE_DESCRIPTOR) == 18);
C_ASSERT(sizeof(USB_CONFIGURATION_DESCRIPTOR) == 9);
C_ASSERT(sizeof(USB_INTERFACE_DESCRIPTOR) == 9);
C_ASSERT(sizeof(USB_ENDPOINT_DESCRIPTOR) == 7);
C_ASSERT(sizeof(USB_STRING_DESCRIPTOR) == 4);
