//
// StreamDescriptors.cpp
//

#include "usb/stream/StreamDescriptors.h"
#include <usbaudio.h>

PUSB_INTERFACE_DESCRIPTOR FindStreamingInterface(PUSB_CONFIGURATION_DESCRIPTOR Configuration,
                                                 ULONG InterfaceNumber,
                                                 ULONG AlternateSetting)
{
    // Values above 255 cannot match the one-byte fields of an interface descriptor, and they are
    // refused before the casts below: 0xFFFFFFFF, for example, would become -1, which the parse
    // routine takes as "any interface".
    if (!Configuration || InterfaceNumber > MAXUCHAR || AlternateSetting > MAXUCHAR) {
        return NULL;
    }
    // The search starts at the configuration's first byte, with the class and subclass fixed and
    // -1 as the protocol, so any protocol matches.
    return USBD_ParseConfigurationDescriptorEx(Configuration, Configuration, (LONG)InterfaceNumber,
                                               (LONG)AlternateSetting, USB_AUDIO_CLASS,
                                               USB_AUDIO_SUBCLASS_AUDIOSTREAMING, -1);
}

PUSB_ENDPOINT_DESCRIPTOR NextEndpointDescriptor(PUSB_CONFIGURATION_DESCRIPTOR Configuration,
                                                PVOID After,
                                                BOOLEAN WithinInterface)
{
    PUCHAR begin = (PUCHAR)Configuration;
    PUCHAR end = begin + Configuration->wTotalLength;
    PUCHAR p = (PUCHAR)After;
    // After must point inside the configuration with room for a whole header before its bLength is
    // read.
    if (p < begin || end - p < (LONG_PTR)sizeof(USB_COMMON_DESCRIPTOR)) {
        return NULL;
    }
    // Skips the descriptor at After itself; a bLength of 0 leaves p in place and is caught by the
    // first check in the loop.
    p += ((PUSB_COMMON_DESCRIPTOR)p)->bLength;

    while (end - p >= (LONG_PTR)sizeof(USB_COMMON_DESCRIPTOR)) {
        PUSB_COMMON_DESCRIPTOR descriptor = (PUSB_COMMON_DESCRIPTOR)p;
        // A length below 2 would never move p forward, and the walk would loop for ever.
        if (descriptor->bLength < sizeof(USB_COMMON_DESCRIPTOR) || descriptor->bLength > end - p) {
            return NULL;
        }
        // An interface descriptor starts the next alternate setting or interface, so the search
        // stops there.
        if (WithinInterface && descriptor->bDescriptorType == USB_INTERFACE_DESCRIPTOR_TYPE) {
            return NULL;
        }
        // A shorter descriptor of the endpoint type is passed over and the walk goes on.
        if (descriptor->bDescriptorType == USB_ENDPOINT_DESCRIPTOR_TYPE &&
            descriptor->bLength >= sizeof(USB_ENDPOINT_DESCRIPTOR)) {
            return (PUSB_ENDPOINT_DESCRIPTOR)descriptor;
        }
        p += descriptor->bLength;
    }
    return NULL;
}
