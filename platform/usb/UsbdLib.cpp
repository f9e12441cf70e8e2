//
// The descriptor parsing and request building routines of the USB driver library.
//
// Descriptors come from the device and are untrusted: every walk stays inside the bytes it was
// given, and a descriptor whose bLength is below 2 ends the walk instead of looping on it.
//
#include <wdm.h>
#include <usbdlib.h>

#include <cstring>

namespace {

// Pool tag of the requests the library builds ("USBD" in memory).
constexpr ULONG kUsbdTag = (ULONG)'U' | (ULONG)'S' << 8 | (ULONG)'B' << 16 | (ULONG)'D' << 24;

// Requests handed to the caller come from non-paged pool, zeroed; the caller releases them
// with ExFreePool.
PVOID AllocateRequest(SIZE_T bytes)
{
    PVOID block = ExAllocatePoolWithTag(NonPagedPoolNx, bytes, kUsbdTag);
    if (block != NULL) {
        std::memset(block, 0, bytes);
    }
    return block;
}

// The descriptor at p when a whole one fits before end, else NULL.
PUSB_COMMON_DESCRIPTOR DescriptorAt(PUCHAR p, PUCHAR end)
{
    // The p >= end test comes first so that end - p is never negative. With one byte left, for
    // example, even bLength cannot be read, so the walk ends.
    if (p >= end || end - p < (LONG_PTR)sizeof(USB_COMMON_DESCRIPTOR)) {
        return NULL;
    }
    PUSB_COMMON_DESCRIPTOR descriptor = (PUSB_COMMON_DESCRIPTOR)p;
    // A bLength below the two-byte header would make the callers' p += bLength stand still or
    // creep forward. A bLength past end would let a caller read beyond the buffer. Example: with 9
    // bytes left and bLength 18, the result is NULL.
    if (descriptor->bLength < sizeof(USB_COMMON_DESCRIPTOR) || descriptor->bLength > end - p) {
        return NULL;
    }
    return descriptor;
}

bool Matches(LONG wanted, UCHAR value)
{
    return wanted == -1 || wanted == (LONG)value;
}

} // namespace

// Returns the first interface descriptor at or after StartPosition that meets all five criteria.
// The bound comes from wTotalLength, so the caller's buffer must really hold that many bytes. A
// StartPosition at or past end gives NULL through DescriptorAt.
PUSB_INTERFACE_DESCRIPTOR
USBD_ParseConfigurationDescriptorEx(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                    PVOID StartPosition, LONG InterfaceNumber,
                                    LONG AlternateSetting, LONG InterfaceClass,
                                    LONG InterfaceSubClass, LONG InterfaceProtocol)
{
    if (ConfigurationDescriptor == NULL || StartPosition == NULL) {
        return NULL;
    }
    PUCHAR begin = (PUCHAR)ConfigurationDescriptor;
    PUCHAR end = begin + ConfigurationDescriptor->wTotalLength;
    PUCHAR p = (PUCHAR)StartPosition;
    if (p < begin) {
        return NULL;
    }

    // Each step advances by a bLength that DescriptorAt has checked to be at least 2 and within
    // end, so the loop always terminates.
    for (PUSB_COMMON_DESCRIPTOR d = DescriptorAt(p, end); d != NULL;
         p += d->bLength, d = DescriptorAt(p, end)) {
        // A descriptor typed as an interface but shorter than a full interface descriptor is
        // passed over, so its fields are never read beyond its own length.
        if (d->bDescriptorType != USB_INTERFACE_DESCRIPTOR_TYPE ||
            d->bLength < sizeof(USB_INTERFACE_DESCRIPTOR)) {
            continue;
        }
        PUSB_INTERFACE_DESCRIPTOR iface = (PUSB_INTERFACE_DESCRIPTOR)d;
        if (Matches(InterfaceNumber, iface->bInterfaceNumber) &&
            Matches(AlternateSetting, iface->bAlternateSetting) &&
            Matches(InterfaceClass, iface->bInterfaceClass) &&
            Matches(InterfaceSubClass, iface->bInterfaceSubClass) &&
            Matches(InterfaceProtocol, iface->bInterfaceProtocol)) {
            return iface;
        }
    }
    return NULL;
}

PUSB_INTERFACE_DESCRIPTOR
USBD_ParseConfigurationDescriptor(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                  UCHAR InterfaceNumber, UCHAR AlternateSetting)
{
    // The walk starts at the configuration descriptor itself, and class, subclass and protocol are
    // wildcards. The UCHAR arguments widen to 0..255, so number and alternate setting are never
    // wildcards here.
    return USBD_ParseConfigurationDescriptorEx(ConfigurationDescriptor, ConfigurationDescriptor,
                                               InterfaceNumber, AlternateSetting, -1, -1, -1);
}

// Finds the first descriptor of DescriptorType at or after StartPosition within TotalLength bytes
// of DescriptorBuffer. A DescriptorType outside 0..255, such as -1, matches nothing.
PUSB_COMMON_DESCRIPTOR
USBD_ParseDescriptors(PVOID DescriptorBuffer, ULONG TotalLength, PVOID StartPosition,
                      LONG DescriptorType)
{
    if (DescriptorBuffer == NULL || StartPosition == NULL) {
        return NULL;
    }
    PUCHAR begin = (PUCHAR)DescriptorBuffer;
    PUCHAR end = begin + TotalLength;
    PUCHAR p = (PUCHAR)StartPosition;
    if (p < begin) {
        return NULL;
    }

    for (PUSB_COMMON_DESCRIPTOR d = DescriptorAt(p, end); d != NULL;
         p += d->bLength, d = DescriptorAt(p, end)) {
        if ((LONG)d->bDescriptorType == DescriptorType) {
            return d;
        }
    }
    return NULL;
}

// Measures the descriptor at InterfaceDescriptor plus everything after it, up to the next
// interface descriptor, BufferEnd or a malformed descriptor. Example: interface 9 bytes, two
// endpoints of 7 bytes each, then the next interface gives 23. It returns 0 when no whole
// descriptor fits at the start.
ULONG
USBD_GetInterfaceLength(PUSB_INTERFACE_DESCRIPTOR InterfaceDescriptor, PUCHAR BufferEnd)
{
    PUCHAR begin = (PUCHAR)InterfaceDescriptor;
    PUCHAR p = begin;
    for (PUSB_COMMON_DESCRIPTOR d = DescriptorAt(p, BufferEnd); d != NULL;
         d = DescriptorAt(p, BufferEnd)) {
        // The p != begin test counts the first descriptor whatever its type, so the walk does not
        // stop on the interface it measures.
        if (p != begin && d->bDescriptorType == USB_INTERFACE_DESCRIPTOR_TYPE) {
            break;
        }
        p += d->bLength;
    }
    return (ULONG)(p - begin);
}

// Builds a select-configuration URB from a list ended by an entry whose InterfaceDescriptor is
// NULL. Each entry's Interface is pointed into the URB, and the URB keeps the
// ConfigurationDescriptor pointer. Both must stay valid while the URB is used, and the caller
// frees it with ExFreePool.
PURB
USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                  PUSBD_INTERFACE_LIST_ENTRY InterfaceList)
{
    if (ConfigurationDescriptor == NULL || InterfaceList == NULL) {
        return NULL;
    }

    // The interface information blocks lie back to back, each sized for its endpoints.
    SIZE_T bytes = FIELD_OFFSET(struct _URB_SELECT_CONFIGURATION, Interface);
    for (PUSBD_INTERFACE_LIST_ENTRY entry = InterfaceList; entry->InterfaceDescriptor != NULL;
         entry++) {
        bytes += GET_USBD_INTERFACE_SIZE(entry->InterfaceDescriptor->bNumEndpoints);
    }
    // UrbHeader.Length is a USHORT, so a larger total fails here instead of being truncated.
    if (bytes > MAXUSHORT) {
        return NULL;
    }

    // With an empty list, bytes covers only the header part, which is smaller than the structure
    // with its one embedded interface block. The allocation is rounded up so every structure field
    // is in bounds, while Length still records bytes.
    SIZE_T allocation = bytes < sizeof(struct _URB_SELECT_CONFIGURATION)
                            ? sizeof(struct _URB_SELECT_CONFIGURATION)
                            : bytes;
    PURB urb = (PURB)AllocateRequest(allocation);
    if (urb == NULL) {
        return NULL;
    }

    urb->UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;
    urb->UrbHeader.Length = (USHORT)bytes;
    urb->UrbSelectConfiguration.ConfigurationDescriptor = ConfigurationDescriptor;

    PUCHAR cursor = (PUCHAR)&urb->UrbSelectConfiguration.Interface;
    for (PUSBD_INTERFACE_LIST_ENTRY entry = InterfaceList; entry->InterfaceDescriptor != NULL;
         entry++) {
        PUSB_INTERFACE_DESCRIPTOR descriptor = entry->InterfaceDescriptor;
        PUSBD_INTERFACE_INFORMATION info = (PUSBD_INTERFACE_INFORMATION)cursor;
        info->Length = (USHORT)GET_USBD_INTERFACE_SIZE(descriptor->bNumEndpoints);
        info->InterfaceNumber = descriptor->bInterfaceNumber;
        info->AlternateSetting = descriptor->bAlternateSetting;
        info->NumberOfPipes = descriptor->bNumEndpoints;
        // Only these two pipe fields are set. The rest of each pipe entry keeps the zeroes from
        // AllocateRequest.
        for (ULONG i = 0; i < info->NumberOfPipes; i++) {
            info->Pipes[i].MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
            info->Pipes[i].PipeFlags = 0;
        }
        // The pointer is into the URB, so it is valid only until the caller frees it.
        entry->Interface = info;
        // Advancing by the block's own length places the next block exactly where the sizing loop
        // counted it.
        cursor += info->Length;
    }
    return urb;
}
