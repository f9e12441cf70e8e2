//
// UacRequest.cpp: the framing every class and vendor control request of the units shares.
//

#include "usb/units/UacUnit.h"
#include "usb/device/IUsbAudioDevice.h"

#include <usbaudio.h>

#include <usbdlib.h>

// The build stops if the URB structure's size differs from 0x88 bytes; sizeof(urb) is also the
// length written into its header below.
C_ASSERT(sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST) == 0x88);

NTSTATUS CUacUnit::SendRequest(_In_ ULONG RequestType, _In_ BOOLEAN Read, _In_ UCHAR Request,
                               _In_ USHORT Value, _Inout_updates_bytes_(Length) PVOID Buffer,
                               _In_ ULONG Length, _Out_opt_ PULONG Transferred)
{
    PAGED_CODE();

    // Transferred is cleared first, so every failure return leaves it at 0.
    if (Transferred) {
        *Transferred = 0;
    }
    // Length must fit a control transfer's 16-bit length field, and only class and vendor requests
    // are framed here.
    if (!Buffer || !Length || Length > MAXUSHORT ||
        (RequestType != UAC_REQUEST_CLASS && RequestType != UAC_REQUEST_VENDOR)) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!m_Owner || !m_Descriptor) {
        return STATUS_UNSUCCESSFUL;
    }

    PUSBAUDIODEVICE device;
    NTSTATUS status = m_Owner->QueryInterface(IID_IUsbAudioDevice, (PVOID *)&device);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    // What the device does not write stays zero.
    if (Read) {
        RtlZeroMemory(Buffer, Length);
    }

    struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST urb;
    RtlZeroMemory(&urb, sizeof(urb));
    // wIndex carries the entity id in the high byte and the control interface number in the low
    // byte: entity 5 on interface 0 gives 0x0500.
    USHORT index = USHORT((USHORT(GetEntityId()) << 8) | device->GetControlInterfaceNumber());
    // Reads set the IN direction and writes leave it at 0 (host to device). The request goes to
    // the interface, not the device or an endpoint.
    UsbBuildVendorRequest(&urb,
                          RequestType == UAC_REQUEST_VENDOR ? URB_FUNCTION_VENDOR_INTERFACE
                                                            : URB_FUNCTION_CLASS_INTERFACE,
                          USHORT(sizeof(urb)), Read ? USBD_TRANSFER_DIRECTION_IN : 0, 0, Request,
                          Value, index, Buffer, NULL, Length, NULL);

    status = device->SubmitUrb(PURB(&urb));
    device->Release();

    if (NT_SUCCESS(status) && Read) {
        // After completion TransferBufferLength holds the bytes actually moved, clamped to Length.
        // With Length 2 and a one-byte answer, a caller passing Transferred gets 1 and success; a
        // caller passing NULL gets STATUS_DEVICE_PROTOCOL_ERROR.
        ULONG transferred = urb.TransferBufferLength;
        if (transferred > Length) {
            transferred = Length;
        }
        if (Transferred) {
            *Transferred = transferred;
        } else if (transferred < Length) {
            // A value read short of its width cannot be told from a value.
            status = STATUS_DEVICE_PROTOCOL_ERROR;
        }
    }
    return status;
}

NTSTATUS CUacUnit::ControlValueRequest(_In_ ULONG RequestType, _In_ BOOLEAN Read, _In_ UCHAR Request,
                                       _In_ ULONG ControlSelector, _In_ UCHAR Channel,
                                       _Inout_ PUSHORT Wire, _In_ ULONG Width)
{
    PAGED_CODE();

    if (ControlSelector > MAXUCHAR || Width < 1 || Width > sizeof(USHORT)) {
        return STATUS_INVALID_PARAMETER;
    }
    // wValue carries the control selector in the high byte and the channel in the low byte:
    // selector 2, channel 1 gives 0x0201.
    USHORT value = USHORT((ControlSelector << 8) | Channel);
    // The value travels little-endian, and Width 1 sends only the low byte. When reading with
    // Width 1 the high byte comes back 0: bytes {0x34, 0x12} with Width 2 give 0x1234.
    UCHAR bytes[2] = {UCHAR(*Wire), UCHAR(*Wire >> 8)};
    // With Transferred NULL, a short answer fails instead of returning a half-filled value.
    NTSTATUS status = SendRequest(RequestType, Read, Request, value, bytes, Width, NULL);
    if (NT_SUCCESS(status) && Read) {
        *Wire = USHORT(bytes[0] | (Width > 1 ? USHORT(bytes[1]) << 8 : 0));
    }
    return status;
}

NTSTATUS CUacUnit::ControlRangeRequests(_In_ ULONG RequestType, _In_ ULONG ControlSelector, _In_ UCHAR Channel,
                                        _In_ ULONG Width, _Out_writes_(3) PUSHORT Wire)
{
    PAGED_CODE();

    // Wire is filled in this order: Wire[0] max, Wire[1] min, Wire[2] resolution. The loop stops
    // at the first failure, so entries after it are not written.
    static const UCHAR requests[] = {USB_AUDIO_REQUEST_GET_MAX, USB_AUDIO_REQUEST_GET_MIN,
                                     USB_AUDIO_REQUEST_GET_RES};
    NTSTATUS status = STATUS_SUCCESS;
    for (ULONG i = 0; i < RTL_NUMBER_OF(requests) && NT_SUCCESS(status); i++) {
        Wire[i] = 0;
        status = ControlValueRequest(RequestType, TRUE, requests[i], ControlSelector, Channel, &Wire[i], Width);
    }
    return status;
}
