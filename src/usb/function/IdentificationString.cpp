//
// IdentificationString.cpp
//
// Reading the identification string, shared by the choice of the audio-function class and the
// function's own identification of its chip.
//
#include <portcls.h>

#include "usb/function/IdentificationString.h"
#include "usb/device/IUsbAudioDevice.h"
#include "util/PoolTag.h"

#include <usbdlib.h>

// bString begins after bLength and bDescriptorType.
#define STRING_TEXT_OFFSET  2

// The longest code compared fits the buffer.
#define IDENTIFICATION_MAX_UNITS ((IDENTIFICATION_STRING_BYTES - STRING_TEXT_OFFSET) / sizeof(WCHAR))

NTSTATUS ReadDeviceString(_In_ PVOID Context,
                          _Inout_ PURB Urb,
                          _In_ UCHAR Index,
                          _Out_writes_bytes_(Length) PVOID Buffer,
                          _In_ ULONG Length)
{
    PAGED_CODE();

    PUSBAUDIODEVICE device = (PUSBAUDIODEVICE)Context;

    UsbBuildGetDescriptorRequest(Urb, USHORT(sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST)),
                                 USB_STRING_DESCRIPTOR_TYPE, Index, IDENTIFICATION_STRING_LANGUAGE,
                                 Buffer, NULL, Length, NULL);
    return device->SubmitUrb(Urb);
}

NTSTATUS ReadIdentificationString(_In_ PSTRING_DESCRIPTOR_READER Reader,
                                  _In_opt_ PVOID ReaderContext,
                                  _Out_writes_bytes_(IDENTIFICATION_STRING_BYTES) PUCHAR String,
                                  _Out_ PUCHAR StringIndex,
                                  _Out_ NTSTATUS *ReadStatus)
{
    PAGED_CODE();

    static const UCHAR stringIndices[] =
    {
        IDENTIFICATION_STRING_INDEX,
        IDENTIFICATION_STRING_INDEX_ALT,
    };

    *StringIndex = 0;
    *ReadStatus = STATUS_UNSUCCESSFUL;
    RtlZeroMemory(String, IDENTIFICATION_STRING_BYTES);

    PURB urb = (PURB)ExAllocatePoolWithTag(NonPagedPoolNx,
                                           sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST),
                                           IDENTIFICATION_TAG);
    if (urb == NULL)
    {
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    for (ULONG attempt = 0; attempt < RTL_NUMBER_OF(stringIndices); attempt++)
    {
        RtlZeroMemory(String, IDENTIFICATION_STRING_BYTES);
        RtlZeroMemory(urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST));

        *ReadStatus = Reader(ReaderContext, urb, stringIndices[attempt], String,
                             IDENTIFICATION_STRING_BYTES);
        if (NT_SUCCESS(*ReadStatus))
        {
            *StringIndex = stringIndices[attempt];
            break;
        }
    }

    if (!NT_SUCCESS(*ReadStatus))
    {
        // What a failed read left behind is no string.
        RtlZeroMemory(String, IDENTIFICATION_STRING_BYTES);
    }

    ExFreePoolWithTag(urb, IDENTIFICATION_TAG);
    return STATUS_SUCCESS;
}

BOOLEAN IdentificationStringStartsWith(_In_reads_bytes_(IDENTIFICATION_STRING_BYTES) const UCHAR *String,
                                       _In_reads_(Units) const WCHAR *Code,
                                       _In_ ULONG Units)
{
    if (Units > IDENTIFICATION_MAX_UNITS)
    {
        return FALSE;
    }

    const UCHAR *text = String + STRING_TEXT_OFFSET;
    for (ULONG unit = 0; unit < Units; unit++)
    {
        // String descriptors are little-endian UTF-16.
        USHORT deviceUnit = USHORT(text[2 * unit] | (text[2 * unit + 1] << 8));
        if (deviceUnit != USHORT(Code[unit]))
        {
            return FALSE;
        }
    }
    return TRUE;
}
