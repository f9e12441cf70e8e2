//
// usbdi.h: the USB driver interface as client drivers see it: URBs, IOCTLs and the size helpers
// for the variable-length requests.
//
#pragma once

#include <usb.h>
#include <usbioctl.h>

// Bytes of a USBD_INTERFACE_INFORMATION with room for numEndpoints pipes.
#define GET_USBD_INTERFACE_SIZE(numEndpoints) \
    (sizeof(USBD_INTERFACE_INFORMATION) + \
     sizeof(USBD_PIPE_INFORMATION) * (numEndpoints) - sizeof(USBD_PIPE_INFORMATION))

// Bytes of a SELECT_INTERFACE URB for an alternate setting with totalPipes endpoints.
#define GET_SELECT_INTERFACE_REQUEST_SIZE(totalPipes) \
    (sizeof(struct _URB_SELECT_INTERFACE) + \
     ((totalPipes) - 1) * sizeof(USBD_PIPE_INFORMATION))

// Bytes of an isochronous URB with room for nPackets packet descriptors.
#define GET_ISO_URB_SIZE(nPackets) \
    (sizeof(struct _URB_ISOCH_TRANSFER) + \
     sizeof(USBD_ISO_PACKET_DESCRIPTOR) * (nPackets) - sizeof(USBD_ISO_PACKET_DESCRIPTOR))

C_ASSERT(GET_SELECT_INTERFACE_REQUEST_SIZE(0) == 56);
C_ASSERT(GET_SELECT_INTERFACE_REQUEST_SIZE(2) == 104);
C_ASSERT(GET_USBD_INTERFACE_SIZE(0) == 24);
C_ASSERT(GET_ISO_URB_SIZE(8) == 236);
