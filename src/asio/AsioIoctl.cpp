//
// AsioIoctl.cpp
//
// The dispatcher of the private control codes. A request whose check below fails completes with
// STATUS_SUCCESS and Information 0 and nothing is done: the ASIO client relies on that. The
// dispatcher itself reports only the size query of the owner state, a short output for it, and
// inputs too short for what an operation reads.
//
#include "asio/AsioIoctl.h"
#include "util/PoolTag.h"

// The "adap" array that carries the addresses of a 32-bit caller's buffers.
#define ASIO_ADDRESS_ARRAY_TAG  POOL_TAG('a', 'd', 'a', 'p')

// Bytes of the owner state, of the latencies, of the buffer sizes, of a ULONG argument.
#define ASIO_ULONG_BYTES        sizeof(ULONG)
#define ASIO_LATENCIES_BYTES    (2 * sizeof(ULONG))
#define ASIO_BUFFER_SIZE_BYTES  (4 * sizeof(ULONG))
// Channel and isInput, the part of the channel record the caller gives.
#define ASIO_CHANNEL_INFO_INPUT_BYTES   (2 * sizeof(LONG))

//
// The event handle of 0x805 and 0x810: the caller's HANDLE, 4 bytes from a 32-bit process and 8
// from a 64-bit one. FALSE when the input is not exactly that.
//
static BOOLEAN GetCallerHandle(_In_ PIRP Irp, _In_ PVOID Buffer, _In_ ULONG InputLength, _Out_ PHANDLE Handle)
{
    PAGED_CODE();

    *Handle = NULL;
    if (Buffer == NULL)
    {
        return FALSE;
    }
    if (IoIs32bitProcess(Irp))
    {
        if (InputLength != sizeof(ULONG))
        {
            return FALSE;
        }
        *Handle = HANDLE(ULONG_PTR(*PULONG(Buffer)));
        return TRUE;
    }
    if (InputLength != sizeof(HANDLE))
    {
        return FALSE;
    }
    *Handle = *PHANDLE(Buffer);
    return TRUE;
}

//
// 0x80E. The request must hold its head and all its entries. A 64-bit caller's addresses are
// written over the request; a 32-bit caller's go through an array of 8-byte slots and reach it
// as their low 32 bits.
//
static NTSTATUS DispatchCreateBuffers(_In_ PASIOPRIVATE AsioPrivate, _In_ PIRP Irp, _In_ PFILE_OBJECT FileObject,
                                      _In_ PUCHAR Buffer, _In_ ULONG InputLength, _In_ ULONG OutputLength)
{
    PAGED_CODE();

    AsioBufferRequest *request = (AsioBufferRequest *)Buffer;
    if (InputLength < ASIO_BUFFER_REQUEST_HEAD_BYTES ||
        ULONGLONG(InputLength) < ULONGLONG(ASIO_BUFFER_REQUEST_HEAD_BYTES) +
                                 ULONGLONG(request->EntryCount) * sizeof(AsioBufferEntry))
    {
        return STATUS_INVALID_PARAMETER;
    }

    NTSTATUS ntStatus;
    ULONG length;
    if (!IoIs32bitProcess(Irp))
    {
        length = OutputLength;
        ntStatus = AsioPrivate->CreateBuffers(FileObject, request, (PVOID *)Buffer, &length);
        if (NT_SUCCESS(ntStatus))
        {
            Irp->IoStatus.Information = length <= OutputLength ? length : OutputLength;
        }
        return ntStatus;
    }

    // One 8-byte slot for each 4-byte slot the caller gave.
    ULONGLONG arrayBytes = 2 * ULONGLONG(OutputLength);
    if (arrayBytes > MAXULONG)
    {
        return STATUS_INVALID_PARAMETER;
    }
    PVOID *addresses = NULL;
    if (arrayBytes != 0)
    {
        addresses = (PVOID *)ExAllocatePoolWithTag(PagedPool, SIZE_T(arrayBytes), ASIO_ADDRESS_ARRAY_TAG);
        if (addresses == NULL)
        {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        RtlZeroMemory(addresses, SIZE_T(arrayBytes));
    }
    length = ULONG(arrayBytes);
    ntStatus = AsioPrivate->CreateBuffers(FileObject, request, addresses, &length);
    if (NT_SUCCESS(ntStatus))
    {
        ULONG count = (length <= arrayBytes ? length : ULONG(arrayBytes)) / sizeof(ULONGLONG);
        PULONG slots = PULONG(Buffer);
        for (ULONG slot = 0; slot < count; slot++)
        {
            slots[slot] = ULONG(ULONG_PTR(addresses[slot]));
        }
        Irp->IoStatus.Information = count * sizeof(ULONG);
    }
    if (addresses != NULL)
    {
        ExFreePoolWithTag(addresses, ASIO_ADDRESS_ARRAY_TAG);
    }
    return ntStatus;
}

NTSTATUS AsioDispatchControl(_In_ PASIOPRIVATE AsioPrivate, _In_ PIRP Irp)
{
    PAGED_CODE();

    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    PFILE_OBJECT fileObject = stack->FileObject;
    ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength;
    ULONG out = stack->Parameters.DeviceIoControl.OutputBufferLength;
    PUCHAR buffer = PUCHAR(Irp->AssociatedIrp.SystemBuffer);
    PULONG words = PULONG(buffer);
    NTSTATUS ntStatus = STATUS_SUCCESS;
    ULONG length;
    HANDLE handle;

    Irp->IoStatus.Information = 0;

    // Only the process that opened the file may act on its client.
    ntStatus = AsioPrivate->CheckRequestor(fileObject);
    if (!NT_SUCCESS(ntStatus))
    {
        return ntStatus;
    }

    // What the caller's input did not cover is old pool: several replies are shorter than the
    // Information they report, and must not carry it back.
    if (buffer != NULL && out > in)
    {
        RtlZeroMemory(buffer + in, out - in);
    }

    switch (code)
    {
    case IOCTL_ASIO_GET_DRIVER_NAME:
        length = out;
        ntStatus = AsioPrivate->GetDriverName(fileObject, PCHAR(buffer), &length);
        if (NT_SUCCESS(ntStatus) || ntStatus == STATUS_BUFFER_OVERFLOW)
        {
            Irp->IoStatus.Information = length;
        }
        break;

    case IOCTL_ASIO_GET_CHANNELS:
        ntStatus = AsioPrivate->GetChannels(fileObject, words, out);
        if (NT_SUCCESS(ntStatus))
        {
            Irp->IoStatus.Information = out;
        }
        break;

    case IOCTL_ASIO_GET_CHANNEL_INFO:
        if (buffer == NULL || in < ASIO_CHANNEL_INFO_INPUT_BYTES)
        {
            ntStatus = STATUS_INVALID_PARAMETER;
            break;
        }
        ntStatus = AsioPrivate->GetChannelInfo(fileObject, (ASIOChannelInfo *)buffer, out);
        if (NT_SUCCESS(ntStatus))
        {
            Irp->IoStatus.Information = out;
        }
        break;

    case IOCTL_ASIO_GET_SAMPLE_TYPES:
        // An empty output asks for the size, whatever the input.
        length = out;
        ntStatus = AsioPrivate->GetSampleTypes(fileObject, out != 0 ? words : NULL, &length);
        if (NT_SUCCESS(ntStatus) || ntStatus == STATUS_BUFFER_OVERFLOW)
        {
            Irp->IoStatus.Information = length;
        }
        break;

    case IOCTL_ASIO_GET_LATENCY_TABLE:
        length = out;
        ntStatus = AsioPrivate->GetLatencyTable(fileObject, words, &length);
        if (NT_SUCCESS(ntStatus) || ntStatus == STATUS_BUFFER_OVERFLOW)
        {
            Irp->IoStatus.Information = length;
        }
        break;

    case IOCTL_ASIO_SET_NOTIFY_EVENT:
        if (GetCallerHandle(Irp, buffer, in, &handle))
        {
            ntStatus = AsioPrivate->SetNotifyEvent(fileObject, &handle);
        }
        break;

    case IOCTL_ASIO_GET_OWNER_STATE:
        if (out == 0)
        {
            ntStatus = STATUS_BUFFER_OVERFLOW;
            Irp->IoStatus.Information = ASIO_ULONG_BYTES;
        }
        else if (out < ASIO_ULONG_BYTES)
        {
            ntStatus = STATUS_BUFFER_TOO_SMALL;
        }
        else
        {
            ntStatus = AsioPrivate->GetOwnerState(fileObject, words);
            if (NT_SUCCESS(ntStatus))
            {
                Irp->IoStatus.Information = ASIO_ULONG_BYTES;
            }
        }
        break;

    case IOCTL_ASIO_SET_SAMPLE_TYPE:
        if (buffer != NULL && in >= ASIO_ULONG_BYTES)
        {
            ntStatus = AsioPrivate->SetSampleType(fileObject, words[0]);
        }
        break;

    case IOCTL_ASIO_SET_LATENCY:
        if (buffer != NULL && in >= ASIO_ULONG_BYTES)
        {
            ntStatus = AsioPrivate->SetLatencyIndex(fileObject, words[0]);
            // The latencies of the index just set, when the caller has room for them.
            if (NT_SUCCESS(ntStatus) && out >= ASIO_LATENCIES_BYTES)
            {
                ntStatus = AsioPrivate->GetLatencies(fileObject, words);
                if (NT_SUCCESS(ntStatus))
                {
                    Irp->IoStatus.Information = out;
                }
            }
        }
        break;

    case IOCTL_ASIO_GET_LATENCIES:
        if (buffer != NULL && out >= ASIO_LATENCIES_BYTES)
        {
            ntStatus = AsioPrivate->GetLatencies(fileObject, words);
            if (NT_SUCCESS(ntStatus))
            {
                Irp->IoStatus.Information = out;
            }
        }
        break;

    case IOCTL_ASIO_GET_SAMPLE_RATE:
        if (buffer != NULL && out >= ASIO_ULONG_BYTES)
        {
            ntStatus = AsioPrivate->GetSampleRate(fileObject, words);
            if (NT_SUCCESS(ntStatus))
            {
                Irp->IoStatus.Information = out;
            }
        }
        break;

    case IOCTL_ASIO_CAN_SAMPLE_RATE:
        if (buffer != NULL && in >= ASIO_ULONG_BYTES)
        {
            ntStatus = AsioPrivate->CanSampleRate(fileObject, words);
        }
        break;

    case IOCTL_ASIO_SET_SAMPLE_RATE:
        if (buffer != NULL && in >= ASIO_ULONG_BYTES)
        {
            ntStatus = AsioPrivate->SetSampleRate(fileObject, words);
        }
        break;

    case IOCTL_ASIO_GET_BUFFER_SIZE:
        if (buffer != NULL && out >= ASIO_BUFFER_SIZE_BYTES)
        {
            ntStatus = AsioPrivate->GetBufferSize(fileObject, words);
            if (NT_SUCCESS(ntStatus))
            {
                Irp->IoStatus.Information = out;
            }
        }
        break;

    case IOCTL_ASIO_CREATE_BUFFERS:
        if (buffer != NULL && in != 0)
        {
            ntStatus = DispatchCreateBuffers(AsioPrivate, Irp, fileObject, buffer, in, out);
        }
        break;

    case IOCTL_ASIO_DISPOSE_BUFFERS:
        ntStatus = AsioPrivate->DisposeBuffers(fileObject);
        break;

    case IOCTL_ASIO_START:
        if (GetCallerHandle(Irp, buffer, in, &handle))
        {
            ntStatus = AsioPrivate->Start(fileObject, &handle);
        }
        break;

    case IOCTL_ASIO_STOP:
        if (in == 0 || buffer == NULL)
        {
            ntStatus = AsioPrivate->Stop(fileObject, Irp);
        }
        break;

    case IOCTL_ASIO_CLEAR_NOTIFY_EVENT:
        if (in == 0 || buffer == NULL)
        {
            ntStatus = AsioPrivate->ClearNotifyEvent(fileObject);
        }
        break;

    case IOCTL_ASIO_CAN_FORMAT_KIND:
        if (buffer != NULL && in >= ASIO_ULONG_BYTES)
        {
            ntStatus = AsioPrivate->CanFormatKind(fileObject, words);
        }
        break;

    case IOCTL_ASIO_SET_FORMAT_KIND:
        if (buffer != NULL && in >= ASIO_ULONG_BYTES)
        {
            ntStatus = AsioPrivate->SetFormatKind(fileObject, words);
        }
        break;

    case IOCTL_ASIO_GET_FORMAT_KIND:
        if (buffer != NULL && out >= ASIO_ULONG_BYTES)
        {
            ntStatus = AsioPrivate->GetFormatKind(fileObject, words);
            if (NT_SUCCESS(ntStatus))
            {
                Irp->IoStatus.Information = ASIO_ULONG_BYTES;
            }
        }
        break;

    default:
        ntStatus = STATUS_NOT_SUPPORTED;
        break;
    }

    return ntStatus;
}
