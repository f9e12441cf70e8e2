//
// AsioPrivate.h
//
// IAsioPrivate: the ASIO interface of the device object, reached through create, close and
// device-control requests on files opened on the private ASIO device interface. Every operation
// takes the requesting file object first; every operation serialises itself on the device's ASIO
// lock.
//
#pragma once

#include <portcls.h>

//
// The records that cross the user/kernel boundary. Their layout is fixed: 32-bit and 64-bit
// clients read and write them alike.
//

// One channel's description (control code 0x802): channel and isInput in, the rest out.
struct ASIOChannelInfo
{
    LONG channel;
    LONG isInput;           // non-zero for an input (capture) channel
    LONG isActive;
    LONG channelGroup;
    LONG type;              // ASIO sample type
    char name[32];          // NUL-terminated
};
C_ASSERT(sizeof(ASIOChannelInfo) == 52);
C_ASSERT(FIELD_OFFSET(ASIOChannelInfo, name) == 20);

// One channel a client asks a buffer for.
struct AsioBufferEntry
{
    ULONG IsInput;          // 0 output, 1 input
    ULONG Channel;          // ASIO channel number within that direction
};

// The buffer-creation request (control code 0x80E): a 12-byte head and EntryCount entries.
struct AsioBufferRequest
{
    ULONG Reserved;         // not read
    ULONG EntryCount;
    ULONG BufferFrames;     // sample frames per buffer half
    AsioBufferEntry Entries[1];
};
#define ASIO_BUFFER_REQUEST_HEAD_BYTES  FIELD_OFFSET(AsioBufferRequest, Entries)
C_ASSERT(ASIO_BUFFER_REQUEST_HEAD_BYTES == 12);
C_ASSERT(sizeof(AsioBufferEntry) == 8);

// The head of every buffer shared with the client; the ring data follows it.
struct AsioBufferHeader
{
    ULONG Active;           // the client asked for a channel of this stream
    ULONG IsInput;          // 1 capture, 0 render
    ULONG ChannelCount;
    ULONG FirstChannel;     // ASIO channel number of the stream's first channel
    ULONG DataBytes;        // size of the ring
    ULONG RingPosition;     // byte offset of the next transfer's data in the ring
    ULONG StartOffset;      // ring position at the start of streaming
    ULONG PeriodBytes;      // render: bytes of one ASIO period; capture: 0
    ULONG ClockFlag;        // 1 on the stream whose transfers signal the period event
    ULONG TransferCounter;  // transfers completed since the start
};
C_ASSERT(sizeof(AsioBufferHeader) == 40);
C_ASSERT(FIELD_OFFSET(AsioBufferHeader, TransferCounter) == 36);

//
// ASIO sample types the interface speaks of.
//
#define ASIO_ST_INT16_LSB       16
#define ASIO_ST_INT24_LSB       17
#define ASIO_ST_INT32_LSB       18
#define ASIO_ST_INT32_LSB16     24
#define ASIO_ST_INT32_LSB18     25
#define ASIO_ST_INT32_LSB20     26
#define ASIO_ST_INT32_LSB24     27
#define ASIO_ST_DSD_INT8_MSB1   33

// Format kinds of a client.
#define ASIO_FORMAT_KIND_PCM    0
#define ASIO_FORMAT_KIND_DSD    1

// {DB4D55AC-CB0E-4611-8CEB-16E32336876D}
DEFINE_GUID(IID_IAsioPrivate,
    0xdb4d55ac, 0xcb0e, 0x4611, 0x8c, 0xeb, 0x16, 0xe3, 0x23, 0x36, 0x87, 0x6d);

DECLARE_INTERFACE_(IAsioPrivate, IUnknown)
{
    STDMETHOD_(NTSTATUS, Open)(THIS_ _In_ PFILE_OBJECT FileObject) PURE;
    // Unused: STATUS_UNSUCCESSFUL.
    STDMETHOD_(NTSTATUS, Reserved)(THIS_ _In_ PFILE_OBJECT FileObject) PURE;
    STDMETHOD_(NTSTATUS, Close)(THIS_ _In_ PFILE_OBJECT FileObject) PURE;

    // Length: in, the buffer size; out, the size needed or used.
    STDMETHOD_(NTSTATUS, GetDriverName)(THIS_ _In_ PFILE_OBJECT FileObject, _Out_ PCHAR Buffer, _Inout_ PULONG Length) PURE;
    STDMETHOD_(NTSTATUS, GetChannels)(THIS_ _In_ PFILE_OBJECT FileObject, _Out_ PULONG Channels, _In_ ULONG OutputLength) PURE;
    STDMETHOD_(NTSTATUS, GetChannelInfo)(THIS_ _In_ PFILE_OBJECT FileObject, _Inout_ ASIOChannelInfo *Info, _In_ ULONG OutputLength) PURE;
    STDMETHOD_(NTSTATUS, SetNotifyEvent)(THIS_ _In_ PFILE_OBJECT FileObject, _In_ PHANDLE Event) PURE;
    STDMETHOD_(NTSTATUS, ClearNotifyEvent)(THIS_ _In_ PFILE_OBJECT FileObject) PURE;
    STDMETHOD_(NTSTATUS, GetOwnerState)(THIS_ _In_ PFILE_OBJECT FileObject, _Out_ PULONG State) PURE;
    STDMETHOD_(NTSTATUS, GetSampleTypes)(THIS_ _In_ PFILE_OBJECT FileObject, _Out_ PULONG Types, _Inout_ PULONG Length) PURE;
    STDMETHOD_(NTSTATUS, GetLatencyTable)(THIS_ _In_ PFILE_OBJECT FileObject, _Out_ PULONG Table, _Inout_ PULONG Length) PURE;
    STDMETHOD_(NTSTATUS, SetSampleType)(THIS_ _In_ PFILE_OBJECT FileObject, _In_ ULONG SampleType) PURE;
    STDMETHOD_(NTSTATUS, SetLatencyIndex)(THIS_ _In_ PFILE_OBJECT FileObject, _In_ ULONG LatencyIndex) PURE;
    STDMETHOD_(NTSTATUS, GetLatencies)(THIS_ _In_ PFILE_OBJECT FileObject, _Out_ PULONG Latencies) PURE;
    STDMETHOD_(NTSTATUS, GetSampleRate)(THIS_ _In_ PFILE_OBJECT FileObject, _Out_ PULONG Rate) PURE;
    STDMETHOD_(NTSTATUS, CanSampleRate)(THIS_ _In_ PFILE_OBJECT FileObject, _In_ PULONG Rate) PURE;
    STDMETHOD_(NTSTATUS, SetSampleRate)(THIS_ _In_ PFILE_OBJECT FileObject, _In_ PULONG Rate) PURE;
    STDMETHOD_(NTSTATUS, GetBufferSize)(THIS_ _In_ PFILE_OBJECT FileObject, _Out_ PULONG Sizes) PURE;

    // Length: in, the bytes of the address array; out, the bytes returned.
    STDMETHOD_(NTSTATUS, CreateBuffers)(THIS_ _In_ PFILE_OBJECT FileObject, _In_ AsioBufferRequest *Request,
                                        _Out_ PVOID *Addresses, _Inout_ PULONG Length) PURE;
    STDMETHOD_(NTSTATUS, DisposeBuffers)(THIS_ _In_ PFILE_OBJECT FileObject) PURE;
    STDMETHOD_(NTSTATUS, Start)(THIS_ _In_ PFILE_OBJECT FileObject, _In_ PHANDLE PeriodEvent) PURE;
    // May keep the request pending (STATUS_PENDING) outside D0.
    STDMETHOD_(NTSTATUS, Stop)(THIS_ _In_ PFILE_OBJECT FileObject, _In_ PIRP Irp) PURE;
    STDMETHOD_(NTSTATUS, CanFormatKind)(THIS_ _In_ PFILE_OBJECT FileObject, _In_ PULONG FormatKind) PURE;
    STDMETHOD_(NTSTATUS, SetFormatKind)(THIS_ _In_ PFILE_OBJECT FileObject, _In_ PULONG FormatKind) PURE;
    STDMETHOD_(NTSTATUS, GetFormatKind)(THIS_ _In_ PFILE_OBJECT FileObject, _Out_ PULONG FormatKind) PURE;
    //
    // The last handle to the file closed, in the process that held it (also when the process
    // exits): everything the file's client had mapped into that process and streaming goes.
    // STATUS_SUCCESS, also for a file without a client.
    //
    STDMETHOD_(NTSTATUS, Cleanup)(THIS_ _In_ PFILE_OBJECT FileObject) PURE;
    //
    // Whether the calling process may send controls on the file: STATUS_ACCESS_DENIED when its
    // client was opened by another process (a handle duplicated or inherited there), else
    // STATUS_SUCCESS. Buffers are mapped into the process that asks for them, so only the opener
    // may create, use or dispose of them, or change anything else of its client.
    //
    STDMETHOD_(NTSTATUS, CheckRequestor)(THIS_ _In_ PFILE_OBJECT FileObject) PURE;
};

typedef IAsioPrivate *PASIOPRIVATE;
