//
// IUsbAudioStream.h
//
// IUsbAudioStream: one AudioStreaming interface of the device in one direction, seen by its
// clients (the wave stream and the ASIO interface) and by its own transfer machinery.
//
// A client registers a callback, attaches and starts; the stream tells every registered
// callback what happens with CyclicControlMessage records on its callback object
// "\Callback\CyclicControlAddr%p". Every message names the owner, the started client of highest
// priority, and each client looks at that field to see whether the message concerns it.
//
// IContentForwarding hands protected content on to the device's data pipe.
//
#pragma once

#include <portcls.h>
#include <mmreg.h>

#include "model/StreamEngineClients.h"
#include "model/StreamProcessor.h"

#define CLIENT_PRIORITY_WAVE 3
#define CLIENT_PRIORITY_ASIO 5

// The transfer pool of every stream: the slot tables have this many entries.
#define USB_STREAM_TRANSFER_SLOTS 10

//
// Codes of CyclicControlMessage.
//
#define CYCLIC_NOTIFY_POSITION      1   // bytes transferred
#define CYCLIC_NOTIFY_FORMAT        2   // the owner announced
#define CYCLIC_NOTIFY_RENDER_FILL   3   // a render buffer is to be filled
#define CYCLIC_NOTIFY_CAPTURE_DATA  4   // captured data has arrived

// Set in the milliseconds of a format message when the owner changed.
#define CYCLIC_FORMAT_OWNER_CHANGED 0x80000000UL

//
// Argument1 of every notification on the stream's callback object (Argument2 is NULL). A
// consumer reads only the data fields of the message's code.
//
typedef struct _CyclicControlMessage {
    PCyclicClientRecord Owner;
    ULONG Code;
    union {
        struct {
            ULONG Bytes;
        } Position;
        struct {
            ULONG MillisecondsPerTransfer;   // with CYCLIC_FORMAT_OWNER_CHANGED
            ULONG TransfersInFlight;
        } Format;
        struct {
            PVOID Buffer;
            ULONG Length;
        } Buffer;                            // render fill and capture data
        UCHAR Raw[16];
    } Data;
} CyclicControlMessage, *PCyclicControlMessage;

C_ASSERT(sizeof(CyclicControlMessage) == 32);
C_ASSERT(FIELD_OFFSET(CyclicControlMessage, Data) == 16);

struct _UsbTransfer;

// {7C4D1930-875A-418C-A0A4-3A30456A8996}
DEFINE_GUID(IID_IUsbAudioStream,
    0x7c4d1930, 0x875a, 0x418c, 0xa0, 0xa4, 0x3a, 0x30, 0x45, 0x6a, 0x89, 0x96);

DECLARE_INTERFACE_(IUsbAudioStream, IUnknown)
{
    //
    // Clients, at PASSIVE_LEVEL. A client names itself by the registration handle of its record.
    //
    STDMETHOD_(NTSTATUS, RegisterClient)(THIS_
        _In_ ULONG Priority,
        _In_ const WAVEFORMATEXTENSIBLE *Format,
        _In_ ULONG MillisecondsPerTransfer,
        _In_ ULONG TransfersInFlight,
        _In_ PCALLBACK_FUNCTION Callback,
        _In_opt_ PVOID Context,
        _Out_ PCyclicClientRecord *Client) PURE;
    STDMETHOD_(NTSTATUS, UnregisterClient)(THIS_ _In_ PVOID ClientHandle) PURE;
    STDMETHOD_(NTSTATUS, StartClient)(THIS_
        _In_ PVOID ClientHandle,
        _In_ ULONG StartFrame,
        _Out_ PULONG MillisecondsPerTransfer,
        _In_opt_ PSTREAMPROCESSOR Processor) PURE;
    STDMETHOD_(NTSTATUS, StopClient)(THIS_ _In_ PVOID ClientHandle, _In_opt_ PSTREAMPROCESSOR Processor) PURE;
    STDMETHOD_(NTSTATUS, AttachClient)(THIS_
        _In_ PVOID ClientHandle,
        _Out_ PULONG MillisecondsPerTransfer,
        _Out_ PULONG StartFrame) PURE;
    STDMETHOD_(NTSTATUS, DetachClient)(THIS_ _In_ PVOID ClientHandle) PURE;

    //
    // The stream's own machinery.
    //
    STDMETHOD_(NTSTATUS, SelectAlternateSetting)(THIS_
        _In_ ULONG AlternateSetting,
        _In_opt_ PCyclicClientRecord Client) PURE;
    STDMETHOD_(NTSTATUS, FreeTransfers)(THIS) PURE;
    STDMETHOD_(NTSTATUS, AbortPipe)(THIS) PURE;
    STDMETHOD_(NTSTATUS, Recover)(THIS) PURE;
    STDMETHOD_(NTSTATUS, SetIdle)(THIS) PURE;
    STDMETHOD_(NTSTATUS, Restart)(THIS) PURE;
    STDMETHOD_(NTSTATUS, SubmitTransfer)(THIS) PURE;
    STDMETHOD_(NTSTATUS, OnTransferComplete)(THIS_
        _In_ PDEVICE_OBJECT DeviceObject,
        _In_ PIRP Irp,
        _In_ struct _UsbTransfer *Transfer) PURE;
    STDMETHOD_(NTSTATUS, WorkerThread)(THIS) PURE;
    STDMETHOD_(NTSTATUS, AllocateResources)(THIS_
        _In_ PCyclicClientRecord Client,
        _Out_ PULONG CurrentFrame) PURE;
    STDMETHOD_(NTSTATUS, FreeResources)(THIS) PURE;
    STDMETHOD_(NTSTATUS, Run)(THIS_ _In_ ULONG StartFrame) PURE;
    STDMETHOD_(NTSTATUS, Stop)(THIS) PURE;
    STDMETHOD_(BOOLEAN, IsAltSettingValid)(THIS_ _In_ ULONG AlternateSetting, _In_ ULONG SamplingRate) PURE;
};

typedef IUsbAudioStream *PUSBAUDIOSTREAM;

// {AA68946D-7D26-4137-9A5D-71E1EDB6C0CC}
DEFINE_GUID(IID_IContentForwarding,
    0xaa68946d, 0x7d26, 0x4137, 0x9a, 0x5d, 0x71, 0xe1, 0xed, 0xb6, 0xc0, 0xcc);

DECLARE_INTERFACE_(IContentForwarding, IUnknown)
{
    // Forwards the content id to the bus driver below, naming the stream's data pipe (none while
    // no alternate setting is selected). Rights is not used.
    STDMETHOD_(NTSTATUS, ForwardContent)(THIS_ _In_ ULONG ContentId, _In_opt_ PVOID Rights) PURE;
};

typedef IContentForwarding *PCONTENTFORWARDING;
