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

struct ASIOChannelInfo;         // 52-byte channel record of the ASIO client
struct AsioBufferRequest;       // buffer-creation request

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
};

typedef IAsioPrivate *PASIOPRIVATE;
