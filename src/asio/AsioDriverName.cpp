//
// AsioDriverName.cpp
//
// The name the ASIO client shows: the device's product string, or a fixed text when the device
// has none.
//
#include "usb/device/UsbAudioDevice.h"

#include <usbdlib.h>

// The name of a device without a product string.
static const CHAR g_AsioFixedDriverName[] = "Tolvex USB ASIO Device";

// The product string is read into a zeroed buffer of this size, at most 256 bytes of it.
#define ASIO_NAME_BUFFER_BYTES      260
#define ASIO_NAME_READ_BYTES        256
#define ASIO_NAME_LANGUAGE          0x0409

//
// Reads the string descriptor iProduct and converts its text, without trailing spaces, to an
// ANSI string that the caller frees with RtlFreeAnsiString. The text is bounded by both
// bLength and the bytes the device sent; a descriptor shorter than its head gives the empty
// name.
//
static NTSTATUS ReadProductString(_In_ PUSBAUDIODEVICE Device, _In_ UCHAR StringIndex, _Out_ PANSI_STRING Name)
{
    PAGED_CODE();

    NTSTATUS ntStatus;
    PUCHAR descriptor = NULL;
    PURB urb = NULL;

    RtlZeroMemory(Name, sizeof(*Name));

    descriptor = PUCHAR(ExAllocatePoolWithTag(NonPagedPoolNx, ASIO_NAME_BUFFER_BYTES, ASIO_CLIENT_TAG));
    if (descriptor == NULL)
    {
        ntStatus = STATUS_INVALID_PARAMETER;
        goto Exit;
    }
    RtlZeroMemory(descriptor, ASIO_NAME_BUFFER_BYTES);

    urb = PURB(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST),
                                     ASIO_CLIENT_TAG));
    if (urb == NULL)
    {
        ntStatus = STATUS_INSUFFICIENT_RESOURCES;
        goto Exit;
    }
    RtlZeroMemory(urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST));
    UsbBuildGetDescriptorRequest(urb, USHORT(sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST)),
                                 USB_STRING_DESCRIPTOR_TYPE, StringIndex, ASIO_NAME_LANGUAGE, descriptor, NULL,
                                 ASIO_NAME_READ_BYTES, NULL);
    ntStatus = Device->SubmitUrb(urb);
    if (NT_SUCCESS(ntStatus))
    {
        ULONG length = urb->UrbControlDescriptorRequest.TransferBufferLength;
        if (length > ASIO_NAME_READ_BYTES)
        {
            length = ASIO_NAME_READ_BYTES;
        }
        if (length > descriptor[0])
        {
            length = descriptor[0];
        }
        USHORT chars = length >= 2 ? USHORT((length - 2) / sizeof(WCHAR)) : 0;
        PWCH text = PWCH(descriptor + 2);
        while (chars > 0 && text[chars - 1] == 0x0020)
        {
            chars--;
        }
        UNICODE_STRING unicodeName;
        unicodeName.Buffer = text;
        unicodeName.Length = USHORT(chars * sizeof(WCHAR));
        unicodeName.MaximumLength = unicodeName.Length;
        ntStatus = RtlUnicodeStringToAnsiString(Name, &unicodeName, TRUE);
    }

Exit:
    if (urb != NULL)
    {
        ExFreePoolWithTag(urb, ASIO_CLIENT_TAG);
    }
    if (descriptor != NULL)
    {
        ExFreePoolWithTag(descriptor, ASIO_CLIENT_TAG);
    }
    return ntStatus;
}

STDMETHODIMP_(NTSTATUS) CUsbAudioDevice::GetDriverName(_In_ PFILE_OBJECT FileObject, _Out_ PCHAR Buffer,
                                                       _Inout_ PULONG Length)
{
    PAGED_CODE();

    NTSTATUS ntStatus = STATUS_INVALID_PARAMETER;
    m_AsioLock.Lock();

    if (FindAsioClient(FileObject) == NULL || Length == NULL)
    {
        // Nothing to answer.
    }
    else if (m_ProductStringIndex != 0)
    {
        ANSI_STRING name;
        ntStatus = ReadProductString(this, m_ProductStringIndex, &name);
        if (NT_SUCCESS(ntStatus))
        {
            ULONG given = *Length;
            ULONG needed = ULONG(name.Length) + 1;
            *Length = needed;
            if (given == 0)
            {
                ntStatus = STATUS_BUFFER_OVERFLOW;
            }
            else if (Buffer == NULL || given < needed)
            {
                ntStatus = STATUS_BUFFER_TOO_SMALL;
            }
            else
            {
                RtlCopyMemory(Buffer, name.Buffer, name.Length);
                Buffer[name.Length] = '\0';
            }
            RtlFreeAnsiString(&name);
        }
    }
    else if (*Length == 0)
    {
        *Length = sizeof(g_AsioFixedDriverName);
        ntStatus = STATUS_BUFFER_OVERFLOW;
    }
    else if (Buffer != NULL)
    {
        ULONG stored = sizeof(g_AsioFixedDriverName) - 1;
        if (stored > *Length - 1)
        {
            stored = *Length - 1;
        }
        RtlCopyMemory(Buffer, g_AsioFixedDriverName, stored);
        Buffer[stored] = '\0';
        *Length = stored + 1;
        ntStatus = STATUS_SUCCESS;
    }

    m_AsioLock.Unlock();
    return ntStatus;
}
