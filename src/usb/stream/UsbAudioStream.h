//
// UsbAudioStream.h
//
// CUsbAudioStream: one AudioStreaming interface of the device in one direction. It is at the
// same time the stream engine of that endpoint (its CStreamEngine part: terminals, formats,
// processor lists, wave subdevice) and the transport that moves the audio over isochronous
// transfers for its clients.
//
// Clients pass through three stages: registered, attached, started. The attached client of
// highest priority (the resource client) decides the format the resources are built for; the
// started client of highest priority (the owner) is the one the stream runs for and names in
// every message. Client operations, resource building and recovery are serialised by the stream
// mutex (the engine lock) at PASSIVE_LEVEL; the transfer path reads the owner and the state
// without it.
//
// The stream reaches the device only through IUsbAudioDevice, queried from the audio function
// each time it is needed.
//
#pragma once

#include "model/StreamEngine.h"
#include "dsp/PeakLimiter.h"
#include "usb/device/IUsbAudioDevice.h"
#include "usb/stream/IUsbAudioStream.h"
#include "usb/stream/StreamFormatNode.h"
#include "usb/stream/UsbTransfer.h"
#include "util/PoolTag.h"

// The stream object, its client records, its format nodes and its limiter.
#define USB_STREAM_TAG          POOL_TAG('U', 'S', 'B', 'S')
// Requests, transfer buffers and the copy of the selected interface.
#define USB_STREAM_URB_TAG      POOL_TAG('U', 'R', 'B', ' ')
// The capture ring of a USB Audio Class 1.0 stream.
#define USB_STREAM_RING_TAG_UAC1 POOL_TAG('U', 'S', '1', '0')
// The capture ring of a USB Audio Class 2.0 stream, and the valid-alternates request.
#define USB_STREAM_RING_TAG_UAC2 POOL_TAG('U', 'S', '2', '0')

// Stream states (m_StreamState).
#define USB_STREAM_STATE_IDLE       0   // no resources; the interface at alternate setting 0
#define USB_STREAM_STATE_ALLOCATED  1   // resources built, nothing queued
#define USB_STREAM_STATE_RUNNING    2   // transfers queued and resubmitted

// The error flag (m_ErrorFlag): a completion holds it at 1 while it resubmits; 2 means a failed
// transfer waits for the worker thread.
#define USB_STREAM_ERROR_NONE           0
#define USB_STREAM_ERROR_RESUBMITTING   1
#define USB_STREAM_ERROR_FLAGGED        2

// The idle and wake events wake their waiters with a priority boost.
#define USB_STREAM_EVENT_INCREMENT 8

// The URB of a transfer: the isochronous request with room for its packets and one spare.
#define ISOCH_URB_BYTES(packets) (12ULL * (packets) + 152ULL)

// Frames between the current bus frame and a restart that a client did not time.
#define USB_STREAM_RESTART_FRAMES 5

class CUsbAudioStream : public CStreamEngine,
                        public IUsbAudioStream,
                        public IContentForwarding
{
public:
    DECLARE_STD_UNKNOWN();

    CUsbAudioStream(PUNKNOWN UnknownOuter, ULONG InterfaceNumber, ULONG TerminalLink);
    virtual ~CUsbAudioStream();

    // The stream keeps its own count: the last release ends the worker thread before any
    // destructor runs.
    STDMETHODIMP_(ULONG) NonDelegatingAddRef();
    STDMETHODIMP_(ULONG) NonDelegatingRelease();

    // The lookaside lists inside the object need a cache-aligned block, whatever pool the
    // builder names.
    static void *operator new(size_t Size, POOL_TYPE PoolType, ULONG Tag) noexcept;

    //
    // IUsbAudioStream
    //
    STDMETHODIMP_(NTSTATUS) RegisterClient(ULONG Priority, const WAVEFORMATEXTENSIBLE *Format,
                                           ULONG MillisecondsPerTransfer, ULONG TransfersInFlight,
                                           PCALLBACK_FUNCTION Callback, PVOID Context,
                                           PCyclicClientRecord *Client);
    STDMETHODIMP_(NTSTATUS) UnregisterClient(PVOID ClientHandle);
    STDMETHODIMP_(NTSTATUS) StartClient(PVOID ClientHandle, ULONG StartFrame,
                                        PULONG MillisecondsPerTransfer, PSTREAMPROCESSOR Processor);
    STDMETHODIMP_(NTSTATUS) StopClient(PVOID ClientHandle, PSTREAMPROCESSOR Processor);
    STDMETHODIMP_(NTSTATUS) AttachClient(PVOID ClientHandle, PULONG MillisecondsPerTransfer,
                                         PULONG StartFrame);
    STDMETHODIMP_(NTSTATUS) DetachClient(PVOID ClientHandle);
    STDMETHODIMP_(NTSTATUS) SelectAlternateSetting(ULONG AlternateSetting, PCyclicClientRecord Client);
    STDMETHODIMP_(NTSTATUS) FreeTransfers();
    STDMETHODIMP_(NTSTATUS) AbortPipe();
    STDMETHODIMP_(NTSTATUS) Recover();
    STDMETHODIMP_(NTSTATUS) SetIdle();
    STDMETHODIMP_(NTSTATUS) Restart();
    STDMETHODIMP_(NTSTATUS) SubmitTransfer();
    STDMETHODIMP_(NTSTATUS) OnTransferComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUsbTransfer Transfer);
    STDMETHODIMP_(NTSTATUS) WorkerThread();
    STDMETHODIMP_(NTSTATUS) AllocateResources(PCyclicClientRecord Client, PULONG CurrentFrame);
    STDMETHODIMP_(NTSTATUS) FreeResources();
    STDMETHODIMP_(NTSTATUS) Run(ULONG StartFrame);
    STDMETHODIMP_(NTSTATUS) Stop();
    STDMETHODIMP_(BOOLEAN) IsAltSettingValid(ULONG AlternateSetting, ULONG SamplingRate);

    //
    // IContentForwarding
    //
    STDMETHODIMP_(NTSTATUS) ForwardContent(ULONG ContentId, PVOID Rights);

    //
    // Building the stream (the AudioStreaming parsers), at PASSIVE_LEVEL.
    //
    NTSTATUS InitializeStream(ULONG Capture, PUNKNOWN AudioFunction);
    NTSTATUS AddStreamFormat(const WAVEFORMATEXTENSIBLE *Format, ULONG AlternateSetting);
    // Every format node for whose format Matches is TRUE leaves the list and is freed. The caller
    // holds the format lock.
    VOID RemoveFormatNodes(BOOLEAN (*Matches)(const WAVEFORMATEXTENSIBLE *Format));
    NTSTATUS FindEngineEntity(ULONG EntityId, ITopoEntity **Entity);

    //
    // Formats and descriptors.
    //
    NTSTATUS FindAlternateSetting(const WAVEFORMATEXTENSIBLE *Format, PULONG AlternateSetting);
    // 8, 4, 2 or 1; 0 for a high-speed data endpoint whose interval the stream cannot serve.
    ULONG GetPacketsPerMillisecond(ULONG AlternateSetting);
    ULONG GetMaxPacketFrames(ULONG AlternateSetting, const WAVEFORMATEXTENSIBLE *Format);
    ULONG GetCurrentFrame();

    //
    // The transfer pool.
    //
    NTSTATUS AllocateTransfer(PUsbTransfer *Transfer);
    VOID RecycleTransfer(PUsbTransfer Transfer);
    // A free transfer among the first transfers-in-flight slots, moved to its busy slot; NULL when
    // every one of them is busy. At DISPATCH_LEVEL or below.
    PUsbTransfer AcquireTransfer();
    // Back to its free slot, its IRP ready for the next submission.
    VOID ReleaseTransfer(PUsbTransfer Transfer);
    // The same on any pair of slot tables and the lock that guards them.
    PUsbTransfer AcquireSlot(PKSPIN_LOCK Lock, PUsbTransfer volatile *BusySlots, PUsbTransfer *FreeSlots);
    VOID ReleaseSlot(PKSPIN_LOCK Lock, PUsbTransfer volatile *BusySlots, PUsbTransfer *FreeSlots,
                     PUsbTransfer Transfer);

    // SubmitTransfer that also tells whether a transfer went to the device (Queued may be NULL).
    // A stream that is not running or whose device is gone submits nothing and returns the
    // device query's status.
    NTSTATUS SubmitTransferEx(PBOOLEAN Queued);

    // Copies a completed capture transfer's packets into the ring and hands every whole frame
    // there to the clients (codes 4, then 1). The caller holds the ring lock.
    VOID CopyCaptureToRing(PUsbTransfer Transfer);

    static KSTART_ROUTINE ThreadStart;

protected:
    // The device's service interface, with a reference, from the audio function.
    NTSTATUS QueryDevice(PUSBAUDIODEVICE *Device);

    // The audio function's device object with a reference, held across a recovery (it may be
    // NULL with success).
    NTSTATUS ReferenceFunctionDevice(PDEVICE_OBJECT *DeviceObject);
    // A recovery's first steps: the queue drained, the error flag cleared, the port checked.
    // STATUS_DEVICE_NOT_CONNECTED when the device is gone.
    NTSTATUS DrainAndCheckPort(PUSBAUDIODEVICE Device);

    // The data pipe of the selected alternate setting; NULL while none is selected.
    PUSBD_PIPE_INFORMATION DataPipe();

    // Resource building shared by the USB Audio Class 1.0 classes: everything but the selection's
    // request details, under the stream mutex. RingTag tags the capture ring.
    NTSTATUS BuildResources(PCyclicClientRecord Client, PULONG CurrentFrame, ULONG RingTag);

    // Called by BuildResources once the transfers and the ring are there, right before the
    // selection; a failure undoes the resources. The base class has nothing to do.
    virtual NTSTATUS PrepareSelection(PCyclicClientRecord Client);

    // Selects the alternate setting and keeps the interface information and the data pipe; the
    // active-stream count follows the selection. With a RateClient, the data endpoint gets the
    // client's sampling frequency (USB Audio Class 1.0); ReturnRateStatus: a failed
    // sampling-frequency request fails the selection (capture).
    NTSTATUS SelectStreamingSetting(ULONG AlternateSetting, PCyclicClientRecord RateClient,
                                    BOOLEAN ReturnRateStatus);

    // USB Audio Class 2.0: the clock entity of the audio function with the id runs at Rate. The
    // entity is the last one with the id, as the function's own lookup finds it.
    NTSTATUS SetClockRate(ULONG ClockEntityId, ULONG Rate);
    // USB Audio Class 2.0: whether the device names the alternate setting valid for its current
    // clock (the interface's valid-alternates control).
    BOOLEAN QueryValidAlternate(ULONG AlternateSetting);

    // Returns the interface to alternate setting 0 with a request of its own (no pipes).
    VOID SelectZeroSetting(PUSBAUDIODEVICE Device);
    NTSTATUS SendSamplingFrequency(PUSBAUDIODEVICE Device, PCyclicClientRecord Client, UCHAR EndpointAddress);
    // The device's active-stream count follows whether the interface streams.
    VOID CountActiveStream(PUSBAUDIODEVICE Device, BOOLEAN Active);

    // Read without the mutex, by completions and the worker, beside its interlocked changes.
    BOOLEAN IsRunning() const { return ReadNoFence(&m_StreamState) == USB_STREAM_STATE_RUNNING; }

    //
    // The transfer path (UsbStreamTransfers.cpp), at DISPATCH_LEVEL but where noted.
    //
    // Fills an acquired transfer's request and buffer for the stream's class: its packets,
    // direction, length and bytes. Called under the submit lock; a failure returns the transfer.
    virtual NTSTATUS PrepareTransfer(PUsbTransfer Transfer);
    // What a submission sends ahead of its data transfer, under the submit lock, once the stream
    // is known to run. A failure here ends the submission; the base class sends nothing.
    virtual NTSTATUS BeginSubmission(PUSBAUDIODEVICE Device);
    // The isochronous request of a transfer with Packets packets, zeroed, without its packet table
    // and length.
    VOID InitializeIsochRequest(PUsbTransfer Transfer, ULONG Packets, ULONG TransferFlags);
    // The request of a capture transfer: every packet with its whole room and no length.
    VOID PrepareCaptureRequest(PUsbTransfer Transfer);
    // The next start frame, the IRP's bus location and the outstanding count; the bus driver's
    // answer is the result.
    NTSTATUS SendTransfer(PUSBAUDIODEVICE Device, PUsbTransfer Transfer);
    // The IRP's bus location with the completion routine, the outstanding count and the call.
    NTSTATUS SendRequest(PUSBAUDIODEVICE Device, PUsbTransfer Transfer, PIO_COMPLETION_ROUTINE Completion);
    // A render transfer's buffer of Bytes: zeroed, filled by the clients (code 3) and run through
    // the processing chain. Block and BlockBytes (optional) receive the block the chain ran over:
    // the buffer and length as the code-3 message names them after the clients.
    VOID FillRenderTransfer(PUsbTransfer Transfer, ULONG Bytes, PVOID *Block = NULL, PULONG BlockBytes = NULL);
    // A render transfer came back: position, then release and resubmission or a flagged failure.
    // ExaminePackets: a packet the device did not take fails the transfer. The position reported
    // is the transfer's bytes times PositionScale.
    VOID CompleteRenderTransfer(PIRP Irp, PUsbTransfer Transfer, BOOLEAN ExaminePackets, ULONG PositionScale = 1);
    // Appends a completed capture transfer's packets to the ring at the write position; each one
    // at most its room and the ring's size, a lost one as silence. Returns the bytes appended.
    ULONG AppendCaptureToRing(PUsbTransfer Transfer);
    // What a running stream does with a completed transfer once its class has looked at it:
    // release it, and flag a failure for the worker or resubmit at once.
    VOID SettleRunningTransfer(PUsbTransfer Transfer, NTSTATUS Status);
    // The transfer's count comes off; the last one sets the idle event. The completion's last act.
    VOID EndTransfer();
    // PASSIVE_LEVEL: until no transfer is outstanding and the last completion has let go of the
    // stream.
    VOID WaitUntilIdle();
    // PASSIVE_LEVEL: ends the worker thread and lets it go; nothing when there is none.
    VOID EndWorkerThread();
    // PASSIVE_LEVEL: transfers-in-flight submissions, stopping at the first failure; a full pool
    // counts as success.
    NTSTATUS PrimeTransfers();
    // Messages to every registered client, naming the owner.
    VOID NotifyPosition(ULONG Bytes);
    VOID NotifyBuffer(ULONG Code, PVOID Buffer, ULONG Length);

    PUNKNOWN m_AudioFunction;                    // no reference
    ULONG m_TerminalLink;                        // stored, not read
    LIST_ENTRY m_FormatNodes;
    ULONG m_PacketsPerMillisecond;
    ULONG m_MillisecondsPerTransfer;
    ULONG m_TransfersInFlight;
    ULONG m_FramesPerPacket;
    BOOLEAN m_DeviceGone;
    PUSBD_INTERFACE_INFORMATION m_InterfaceInformation;
    UCHAR m_DataPipeIndex;
    ULONG m_NextStartFrame;
    PUCHAR m_CaptureRing;
    ULONG m_RingSize;
    ULONG m_RingReadPosition;
    ULONG m_RingWritePosition;
    KSPIN_LOCK m_SubmitLock;
    LONG volatile m_OutstandingTransfers;
    LONG volatile m_ErrorFlag;
    KEVENT m_IdleEvent;
    KEVENT m_ExitEvent;
    KEVENT m_ThreadDoneEvent;
    KEVENT m_WakeEvent;
    PCyclicClientRecord volatile m_Owner;
    PCyclicClientRecord m_ResourceClient;
    KSPIN_LOCK m_SlotLock;
    PUsbTransfer volatile m_BusySlots[USB_STREAM_TRANSFER_SLOTS];
    PUsbTransfer m_FreeSlots[USB_STREAM_TRANSFER_SLOTS];
    NPAGED_LOOKASIDE_LIST m_UrbLookaside;
    NPAGED_LOOKASIDE_LIST m_DataLookaside;
    NPAGED_LOOKASIDE_LIST m_TransferLookaside;
    PKTHREAD m_WorkerThread;                     // referenced
    LONG m_References;
    PCALLBACK_OBJECT m_ControlCallback;          // "\Callback\CyclicControlAddr%p"
    CPeakLimiter *m_PeakLimiter;

    // The format the resources were built for (valid from state 1 on), and whether the selected
    // alternate setting counts among the device's active streams.
    WAVEFORMATEXTENSIBLE m_ResourceFormat;
    BOOLEAN m_ActiveStreamCounted;

private:
    NTSTATUS RegisterClientLocked(ULONG Priority, const WAVEFORMATEXTENSIBLE *Format,
                                  ULONG MillisecondsPerTransfer, ULONG TransfersInFlight,
                                  PCALLBACK_FUNCTION Callback, PVOID Context,
                                  PCyclicClientRecord *Client);
    NTSTATUS AttachClientLocked(PVOID ClientHandle, PULONG MillisecondsPerTransfer);
    NTSTATUS DetachClientLocked(PVOID ClientHandle);
    NTSTATUS StartClientLocked(PVOID ClientHandle, ULONG StartFrame, PULONG MillisecondsPerTransfer,
                               PSTREAMPROCESSOR Processor);
    NTSTATUS StopClientLocked(PVOID ClientHandle, PSTREAMPROCESSOR Processor);

    // The format message for Client: its milliseconds (with the owner-changed bit) and transfers.
    VOID SendFormatMessage(PCyclicClientRecord Client, BOOLEAN OwnerChanged);
    // Stops and frees whatever resources there are, builds them for Client and runs them for it
    // as the owner, announced with the owner-changed bit, a few frames after the current one.
    // Rebuild: always; otherwise only when the resources were not built for Client's record.
    NTSTATUS RunForOwner(PCyclicClientRecord Client, BOOLEAN Rebuild);
    BOOLEAN ResourcesFit(PCyclicClientRecord Client);
    // After an attach or a detach: a started owner at the head of the attached list runs again.
    NTSTATUS ResumeOwnerAtHead();
    NTSTATUS AddClientProcessor(PCyclicClientRecord Client, PSTREAMPROCESSOR Processor);
    NTSTATUS RemoveClientProcessor(PCyclicClientRecord Client, PSTREAMPROCESSOR Processor);
    VOID FreeClient(PCyclicClientRecord Client);

    VOID DeleteLookasideLists();
    VOID FreeRing();
    VOID FreeInterfaceInformation();

    BOOLEAN m_LookasideListsInitialized;
};

typedef CUsbAudioStream *PCUSBAUDIOSTREAM;

// Whether a status says the device has left the bus.
BOOLEAN IsDeviceGoneStatus(NTSTATUS Status);

// The completion routine of every isochronous transfer (context: the UsbTransfer). The IRP stays
// with the stream: STATUS_MORE_PROCESSING_REQUIRED.
NTSTATUS UsbStreamIoCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);

//
// USB Audio Class 1.0 render stream.
//
class CUac1RenderStream : public CUsbAudioStream
{
public:
    CUac1RenderStream(PUNKNOWN UnknownOuter, ULONG InterfaceNumber, ULONG TerminalLink);

    STDMETHODIMP_(NTSTATUS) SelectAlternateSetting(ULONG AlternateSetting, PCyclicClientRecord Client);
    STDMETHODIMP_(NTSTATUS) AllocateResources(PCyclicClientRecord Client, PULONG CurrentFrame);
    STDMETHODIMP_(NTSTATUS) OnTransferComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUsbTransfer Transfer);
    STDMETHODIMP_(NTSTATUS) Restart();

protected:
    NTSTATUS PrepareTransfer(PUsbTransfer Transfer);
    // Each packet's frames: the rate's share of the packet plus the remainder carried in the
    // accumulator, so that the frames sent follow the rate exactly.
    ULONG SizePackets(PUsbTransfer Transfer, ULONG Packets);

    ULONG m_SamplingRate;
    LONG m_PacketSizeAccumulator;
};

//
// USB Audio Class 1.0 capture stream.
//
class CUac1CaptureStream : public CUsbAudioStream
{
public:
    CUac1CaptureStream(PUNKNOWN UnknownOuter, ULONG InterfaceNumber, ULONG TerminalLink);

    STDMETHODIMP_(NTSTATUS) SelectAlternateSetting(ULONG AlternateSetting, PCyclicClientRecord Client);
    STDMETHODIMP_(NTSTATUS) AllocateResources(PCyclicClientRecord Client, PULONG CurrentFrame);
    STDMETHODIMP_(NTSTATUS) OnTransferComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUsbTransfer Transfer);
    // Under the ring lock: what a completed transfer brought goes to the clients. Class 1.0
    // delivers whole frames through the ring (CopyCaptureToRing).
    virtual VOID DeliverCaptureData(PUsbTransfer Transfer);

protected:
    NTSTATUS PrepareTransfer(PUsbTransfer Transfer);

    KSPIN_LOCK m_RingLock;
};

//
// USB Audio Class 2.0 render stream: the rate belongs to a clock entity of the audio function,
// and a feedback endpoint, where the alternate setting has one, tells the rate the device
// really plays at; packets are sized from that.
//
#define UAC2_FEEDBACK_SLOTS USB_STREAM_TRANSFER_SLOTS

class CUac2RenderStream : public CUsbAudioStream
{
public:
    CUac2RenderStream(PUNKNOWN UnknownOuter, ULONG InterfaceNumber, ULONG TerminalLink, ULONG ClockEntityId);

    STDMETHODIMP_(NTSTATUS) SelectAlternateSetting(ULONG AlternateSetting, PCyclicClientRecord Client);
    STDMETHODIMP_(NTSTATUS) FreeTransfers();
    STDMETHODIMP_(NTSTATUS) Recover();
    STDMETHODIMP_(NTSTATUS) OnTransferComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUsbTransfer Transfer);
    STDMETHODIMP_(NTSTATUS) AllocateResources(PCyclicClientRecord Client, PULONG CurrentFrame);
    STDMETHODIMP_(BOOLEAN) IsAltSettingValid(ULONG AlternateSetting, ULONG SamplingRate);

    // The feedback transfers, under the submit lock and in their completion.
    NTSTATUS SubmitFeedbackTransfer(PUSBAUDIODEVICE Device);
    PUsbTransfer AcquireFeedbackTransfer();
    VOID ReleaseFeedbackTransfer(PUsbTransfer Transfer);
    NTSTATUS OnFeedbackComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUsbTransfer Transfer);
    // The feedback values of a completed transfer: three bytes of 10.14 or four of 16.16 each.
    VOID ParseFeedback10_14(PUsbTransfer Transfer);
    VOID ParseFeedback16_16(PUsbTransfer Transfer);

    // Samples per second the device plays at, as its feedback last told (whole Hz).
    LONG GetMeasuredRate() const { return ReadNoFence(&m_MeasuredRate); }

protected:
    NTSTATUS PrepareSelection(PCyclicClientRecord Client);
    NTSTATUS BeginSubmission(PUSBAUDIODEVICE Device);
    NTSTATUS PrepareTransfer(PUsbTransfer Transfer);
    ULONG SizePackets(PUsbTransfer Transfer, ULONG Packets);
    VOID ParseFeedbackValues(PUsbTransfer Transfer, ULONG BytesPerValue);
    // The feedback pipe of the selected alternate setting: with two pipes, the IN one.
    PUSBD_PIPE_INFORMATION FeedbackPipe();
    NTSTATUS ResetPipe(PUSBAUDIODEVICE Device, PUSBD_PIPE_INFORMATION Pipe);

    ULONG m_ClockEntityId;
    LONG volatile m_MeasuredRate;
    // The same rate at the feedback's own precision: samples per second in 16.16.
    LONGLONG volatile m_MeasuredRate16;
    // Packet sizing's remainder, in 1/65536 frames times the packets per second.
    ULONGLONG m_PacketSizeAccumulator;
    UCHAR m_FeedbackPipeIndex;
    BOOLEAN m_HasFeedbackPipe;
    // Feedback packets per request and bytes per packet; no packets: no feedback transfers.
    ULONG m_FeedbackPackets;
    ULONG m_FeedbackPacketBytes;
    BOOLEAN m_FeedbackHighSpeed;
    KSPIN_LOCK m_FeedbackSlotLock;
    PUsbTransfer volatile m_FeedbackBusySlots[UAC2_FEEDBACK_SLOTS];
    PUsbTransfer m_FeedbackFreeSlots[UAC2_FEEDBACK_SLOTS];
};

// The completion routine of a feedback transfer (context: the UsbTransfer).
NTSTATUS FeedbackIoCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);

//
// USB Audio Class 2.0 capture stream: the class 1.0 capture's transfers, with the rate set on
// the clock entity, and every transfer's bytes delivered at once as they arrive.
//
class CUac2CaptureStream : public CUac1CaptureStream
{
public:
    CUac2CaptureStream(PUNKNOWN UnknownOuter, ULONG InterfaceNumber, ULONG TerminalLink, ULONG ClockEntityId);

    STDMETHODIMP_(NTSTATUS) SelectAlternateSetting(ULONG AlternateSetting, PCyclicClientRecord Client);
    STDMETHODIMP_(NTSTATUS) AllocateResources(PCyclicClientRecord Client, PULONG CurrentFrame);
    STDMETHODIMP_(BOOLEAN) IsAltSettingValid(ULONG AlternateSetting, ULONG SamplingRate);
    // The owner's rate on the clock again before the base restart re-selects.
    STDMETHODIMP_(NTSTATUS) Restart();
    // The transfer's packets into the ring, and every byte of them to the clients at once.
    VOID DeliverCaptureData(PUsbTransfer Transfer);

protected:
    NTSTATUS PrepareSelection(PCyclicClientRecord Client);

    ULONG m_ClockEntityId;
};
