//
// UsbAudioDevice.h
//
// CUsbAudioDevice: the one object that talks to the USB stack for the whole driver.
//
// It keeps the device's descriptors, selects the configuration, holds the USB bus interface,
// submits URBs synchronously, checks, resets and cycles the port, and counts the requests and the
// active streaming interfaces that keep the device awake. It owns the audio-function object that
// the configuration parse chooses and aggregates; towards the audio model its IAudioFunction is a
// facade that forwards to that function, so PortCls and the miniports see one object.
//
// The adapter object derives from it and runs the device start (PrepareDevice). Everything but the
// completion routine of a URB runs at PASSIVE_LEVEL.
//
#pragma once

#include <portcls.h>
#include <ks.h>
#include <usbbusif.h>
#include <usbioctl.h>

#include "asio/AsioClientRecord.h"
#include "asio/AsioPrivate.h"
#include "asio/AsioProcessWatch.h"
#include "config/IniFile.h"
#include "model/AudioHal.h"
#include "usb/device/AsioStreamEntry.h"
#include "usb/device/IUsbAudioDevice.h"
#include "usb/stream/IUsbAudioStream.h"
#include "util/MutexLock.h"
#include "util/PoolTag.h"

// The device's descriptors and the requests it builds for them.
#define USB_DEVICE_TAG  POOL_TAG('U', 'S', 'B', 'd')

class CUsbAudioDevice : public IUsbAudioDevice,
                        public IAsioPrivate,
                        public CAudioHal
{
public:
    DECLARE_STD_UNKNOWN();
    explicit CUsbAudioDevice(_In_opt_ PUNKNOWN UnknownOuter);
    virtual ~CUsbAudioDevice();

    //
    // IUsbAudioDevice
    //
    STDMETHODIMP_(PUSB_CONFIGURATION_DESCRIPTOR) GetConfigurationDescriptor();
    STDMETHODIMP_(USBD_CONFIGURATION_HANDLE) GetConfigurationHandle();
    STDMETHODIMP_(UCHAR) GetControlInterfaceNumber();
    STDMETHODIMP_(NTSTATUS) SetPresent(_In_ BOOLEAN Present);
    STDMETHODIMP_(NTSTATUS) CallLowerDriver(_In_ PIRP Irp);
    STDMETHODIMP_(NTSTATUS) SubmitUrb(_Inout_ PURB Urb);
    STDMETHODIMP_(NTSTATUS) QueryBusFrame(_Out_ PULONG Frame);
    STDMETHODIMP_(PIRP) AllocateIrp();
    STDMETHODIMP_(NTSTATUS) FreeIrp(_In_ PIRP Irp);
    STDMETHODIMP_(BOOLEAN) IsHighSpeed();
    STDMETHODIMP_(BOOLEAN) CheckPortAndReset();
    STDMETHODIMP_(BOOLEAN) CyclePort();
    STDMETHODIMP_(PDEVICE_OBJECT) GetLowerDevice();
    STDMETHODIMP_(LONG) IncrementActiveStreams();
    STDMETHODIMP_(LONG) DecrementActiveStreams();
    STDMETHODIMP_(NTSTATUS) ParseConfiguration();

    //
    // IAudioFunction: the facade over the aggregated audio function.
    //
    STDMETHODIMP_(NTSTATUS) GetEngineInfo(_In_ ULONG Index, _Out_ EngineInfo *Info);
    STDMETHODIMP_(NTSTATUS) GetComponentId(_Out_ PKSCOMPONENTID ComponentId);
    STDMETHODIMP_(ULONG) GetEngineCount();
    STDMETHODIMP_(NTSTATUS) GetEngine(_In_ ULONG Index, _Out_ IStreamEngine **Engine);
    STDMETHODIMP_(ULONG) GetEntityCount();
    STDMETHODIMP_(NTSTATUS) GetEntity(_In_ ULONG Index, _Out_ ITopoEntity **Entity);
    STDMETHODIMP_(NTSTATUS) Init(_In_opt_ PRESOURCELIST ResourceList,
                                 _In_ PDEVICE_OBJECT FunctionalDeviceObject,
                                 _In_ PDEVICE_OBJECT LowerDeviceObject,
                                 _In_ PDEVICE_OBJECT PhysicalDeviceObject);
    STDMETHODIMP_(NTSTATUS) Start();
    STDMETHODIMP_(NTSTATUS) Stop();
    STDMETHODIMP_(NTSTATUS) RegisterCallback(_In_ PCALLBACK_FUNCTION Callback,
                                             _In_opt_ PVOID Context,
                                             _Out_ PVOID *Registration);
    STDMETHODIMP_(NTSTATUS) UnregisterCallback(_In_ PVOID Registration);
    // Wakes a suspended device before the hooked request is handled (UsbAudioDeviceSuspend.cpp).
    STDMETHODIMP_(NTSTATUS) OnIrp(_In_ PIRP Irp);
    STDMETHODIMP_(NTSTATUS) BuildGraph();

    //
    // IAdapterPowerManagement (UsbAudioDevicePower.cpp): the port check, the audio function's own
    // change, the ASIO hand-off and the 1 ms timer resolution, under the ASIO lock.
    //
    STDMETHODIMP_(void) PowerChangeState(_In_ POWER_STATE NewState);

    //
    // IAsioPrivate (src/asio/): every operation takes the ASIO lock for its whole body.
    //
    STDMETHODIMP_(NTSTATUS) Open(_In_ PFILE_OBJECT FileObject);
    STDMETHODIMP_(NTSTATUS) Reserved(_In_ PFILE_OBJECT FileObject);
    // IAudioFunction's slot of the same name stays CAudioHal's.
    using CAudioHal::Reserved;
    STDMETHODIMP_(NTSTATUS) Close(_In_ PFILE_OBJECT FileObject);
    STDMETHODIMP_(NTSTATUS) GetDriverName(_In_ PFILE_OBJECT FileObject, _Out_ PCHAR Buffer, _Inout_ PULONG Length);
    STDMETHODIMP_(NTSTATUS) GetChannels(_In_ PFILE_OBJECT FileObject, _Out_ PULONG Channels, _In_ ULONG OutputLength);
    STDMETHODIMP_(NTSTATUS) GetChannelInfo(_In_ PFILE_OBJECT FileObject, _Inout_ ASIOChannelInfo *Info,
                                           _In_ ULONG OutputLength);
    STDMETHODIMP_(NTSTATUS) SetNotifyEvent(_In_ PFILE_OBJECT FileObject, _In_ PHANDLE Event);
    STDMETHODIMP_(NTSTATUS) ClearNotifyEvent(_In_ PFILE_OBJECT FileObject);
    STDMETHODIMP_(NTSTATUS) GetOwnerState(_In_ PFILE_OBJECT FileObject, _Out_ PULONG State);
    STDMETHODIMP_(NTSTATUS) GetSampleTypes(_In_ PFILE_OBJECT FileObject, _Out_ PULONG Types, _Inout_ PULONG Length);
    STDMETHODIMP_(NTSTATUS) GetLatencyTable(_In_ PFILE_OBJECT FileObject, _Out_ PULONG Table, _Inout_ PULONG Length);
    STDMETHODIMP_(NTSTATUS) SetSampleType(_In_ PFILE_OBJECT FileObject, _In_ ULONG SampleType);
    STDMETHODIMP_(NTSTATUS) SetLatencyIndex(_In_ PFILE_OBJECT FileObject, _In_ ULONG LatencyIndex);
    STDMETHODIMP_(NTSTATUS) GetLatencies(_In_ PFILE_OBJECT FileObject, _Out_ PULONG Latencies);
    STDMETHODIMP_(NTSTATUS) GetSampleRate(_In_ PFILE_OBJECT FileObject, _Out_ PULONG Rate);
    STDMETHODIMP_(NTSTATUS) CanSampleRate(_In_ PFILE_OBJECT FileObject, _In_ PULONG Rate);
    STDMETHODIMP_(NTSTATUS) SetSampleRate(_In_ PFILE_OBJECT FileObject, _In_ PULONG Rate);
    STDMETHODIMP_(NTSTATUS) GetBufferSize(_In_ PFILE_OBJECT FileObject, _Out_ PULONG Sizes);
    STDMETHODIMP_(NTSTATUS) CreateBuffers(_In_ PFILE_OBJECT FileObject, _In_ AsioBufferRequest *Request,
                                          _Out_ PVOID *Addresses, _Inout_ PULONG Length);
    STDMETHODIMP_(NTSTATUS) DisposeBuffers(_In_ PFILE_OBJECT FileObject);
    STDMETHODIMP_(NTSTATUS) Start(_In_ PFILE_OBJECT FileObject, _In_ PHANDLE PeriodEvent);
    STDMETHODIMP_(NTSTATUS) Stop(_In_ PFILE_OBJECT FileObject, _In_ PIRP Irp);
    STDMETHODIMP_(NTSTATUS) CanFormatKind(_In_ PFILE_OBJECT FileObject, _In_ PULONG FormatKind);
    STDMETHODIMP_(NTSTATUS) SetFormatKind(_In_ PFILE_OBJECT FileObject, _In_ PULONG FormatKind);
    STDMETHODIMP_(NTSTATUS) GetFormatKind(_In_ PFILE_OBJECT FileObject, _Out_ PULONG FormatKind);
    STDMETHODIMP_(NTSTATUS) Cleanup(_In_ PFILE_OBJECT FileObject);
    STDMETHODIMP_(NTSTATUS) CheckRequestor(_In_ PFILE_OBJECT FileObject);

    //
    // The process-exit half of the ASIO interface (src/asio/AsioProcessWatch.cpp). Called at
    // PASSIVE_LEVEL in the exiting process's context: what its clients mapped goes now, while
    // the process is still there to unmap from. Takes the ASIO lock.
    //
    void AsioProcessExiting(_In_ PEPROCESS Process);

    //
    // The ASIO half of the power hand-off, at PASSIVE_LEVEL; each takes the ASIO lock.
    //
    // Leaving D0: running streams stop and are marked stopped by power.
    void AsioPowerDown();
    // Back in D0: streams stopped by power start again for an owner holding its period event.
    void AsioPowerUp();
    // After the change to D0: a parked Stop runs and is completed with its status.
    void AsioRunParkedStop();

    //
    // Reads one of the selective-suspend values under "Device Parameters" of the device's Enum
    // key (SELECTIVE_SUSPEND_*) into Buffer, BufferSize bytes at most, trying each hardware id in
    // order; the status of the last id tried. Buffer keeps the last value that fitted.
    //
    NTSTATUS ReadSelectiveSuspendValue(_In_ ULONG Which, _In_ ULONG BufferSize,
                                       _Out_writes_bytes_(BufferSize) PVOID Buffer);

    // The in-flight counter: synchronous URBs and hooked IRPs in progress; 1 when idle.
    LONG GetRequestsInFlight() const { return m_RequestsInFlight; }
    LONG GetActiveStreams() const { return m_ActiveStreams; }
    BOOLEAN IsPresent();

protected:
    //
    // Steps of the device start, in the order the adapter runs them. Each returns its first
    // failure and frees what it allocated.
    //

    // Device descriptor (vendor, product, product string index), then the whole configuration
    // descriptor, which the object keeps.
    NTSTATUS ReadDescriptors();

    // The configuration with every interface at alternate setting 0.
    NTSTATUS SelectConfiguration();

    // The bus's USBDI interface (version 1) and the device's speed.
    NTSTATUS QueryBusInterface();

    //
    // The ASIO interface's helpers; the caller holds the ASIO lock.
    //

    // The record of the file; NULL when it has none.
    PAsioClientRecord FindAsioClient(_In_ PFILE_OBJECT FileObject);
    // Signals every client's notify event (priority increment 8); clients without one are skipped.
    void SignalAsioClients();
    // Drops the record's event references and frees it (unlinked by the caller).
    void FreeAsioClient(_In_ PAsioClientRecord Client);
    //
    // The next engine offered to ASIO at or after *Index (engines in index order): its index in
    // *Index and the engine (no reference added). STATUS_NO_MORE_ENTRIES after the last; a
    // failing GetEngine gives its status.
    //
    NTSTATUS NextAsioStream(_Inout_ PULONG Index, _Out_ PSTREAMENGINE *Engine);
    // Stores one ASIO setting (ASIO_STORED_*) under "Settings" unless it holds that value from
    // the last store already; a failure is not reported.
    void StoreAsioSetting(_In_ ULONG Setting, _In_ ULONG Value);
    //
    // Whether every ASIO stream passes Test(engine, FormatKind, Value): STATUS_SUCCESS when all
    // do, STATUS_UNSUCCESSFUL at the first that does not, STATUS_INVALID_PARAMETER when there is
    // no ASIO stream, a failing GetEngine's status.
    //
    typedef BOOLEAN (*PFN_ASIO_STREAM_TEST)(_In_ PSTREAMENGINE Engine, _In_ ULONG FormatKind, _In_ ULONG Value);
    NTSTATUS TestAsioStreams(_In_ PFN_ASIO_STREAM_TEST Test, _In_ ULONG FormatKind, _In_ ULONG Value);

    //
    // Shared buffers and streaming of the ASIO interface (src/asio/AsioBuffers.cpp,
    // AsioStreaming.cpp, AsioRing.cpp). The caller holds the ASIO lock unless said otherwise.
    //

    PAsioStreamEntry GetAsioStreamTableEntry(_In_ ULONG Index) { return PAsioStreamEntry(m_AsioStreamTable) + Index; }
    // Allocates, fills and maps the buffer of entry Index into the current process.
    NTSTATUS CreateAsioBuffer(_In_ ULONG Index, _In_ ULONG DataBytes, _In_ UCHAR IdleByte);
    // Unmaps (in the owner's process), frees and clears every entry; forgets the owner's process.
    void ReleaseAsioBuffers();
    // Writes the header of entry Index from the kernel's copy; the caller holds the ring lock or
    // is the only one touching the entry.
    void MirrorAsioHeader(_In_ ULONG Index);
    // The stream of entry Index with one reference; its failure status otherwise.
    NTSTATUS GetAsioUsbStream(_In_ ULONG Index, _Out_ PUSBAUDIOSTREAM *Stream);
    NTSTATUS BuildAsioStreamFormat(_In_ ULONG Index, _Out_ PWAVEFORMATEXTENSIBLE Format);
    BOOLEAN IsAsioEntryActive(_In_ ULONG Index);
    PCyclicClientRecord GetAsioClient(_In_ ULONG Index);
    void SetAsioClient(_In_ ULONG Index, _In_opt_ PCyclicClientRecord Client);
#define ASIO_WALK_UNREGISTER        0
#define ASIO_WALK_STOP_AND_DETACH   1
    void WalkAsioClients(_In_ ULONG Action, _In_ BOOLEAN SkipUnreachable);
    NTSTATUS AsioOpenStreams();
    void AsioCloseStreams();
    NTSTATUS AsioStartStreams();
    void AsioStopStreams();
    void SetupAsioBuffers(_In_opt_ PKEVENT PeriodEvent);
    void FillAsioRings();
    void SendAsioVendorRequest(_In_ USHORT Value);
    // Takes the owner's period event out of the record and out of the transfer path's reach,
    // resets and releases it.
    void ReleaseAsioPeriodEvent(_In_ PAsioClientRecord Client);
    // Stops the owner's streams, removes its registrations and releases its buffers; the client
    // is no longer owner afterwards.
    void TearDownAsioOwner(_In_ PAsioClientRecord Client);
    // Takes the parked Stop (of FileObject only, when one is named) and completes it with Status.
    void CompleteParkedAsioStop(_In_opt_ PFILE_OBJECT FileObject, _In_ NTSTATUS Status);
    // At removal and surprise removal: the streams stop, the registrations go, a parked Stop is
    // completed. The buffers stay until the owner's file goes.
    void AsioDeviceGone();

    // The transfer path, at DISPATCH_LEVEL; each takes the ring lock.
    static CALLBACK_FUNCTION OnAsioNotify;
    void AsioDispatchNotify(_In_ PCyclicControlMessage Message);
    void AsioCopyToTransfer(_In_ ULONG Index, _Out_writes_bytes_(Length) PUCHAR Buffer, _In_ ULONG Length);
    void AsioCopyFromTransfer(_In_ ULONG Index, _In_reads_bytes_(Length) const UCHAR *Buffer, _In_ ULONG Length);
    // Copies between the ring at its position and a transfer buffer, and moves the position.
    void AsioExchange(_In_ ULONG Index, _Inout_updates_bytes_(Length) PUCHAR Buffer, _In_ ULONG Length,
                      _In_ BOOLEAN ToTransfer);
    void AsioOnTransferDone(_In_ ULONG Index);

    static DRIVER_CANCEL CancelAsioStop;

private:
    NTSTATUS ReadDescriptor(_In_ PURB Urb, _In_ UCHAR DescriptorType, _Out_ PVOID Buffer,
                            _In_ ULONG Length, _Out_ PULONG Transferred);
    NTSTATUS SendPortRequest(_In_ ULONG IoControlCode, _In_opt_ PVOID Argument);
    void ClearPresent();
    void ImportIniFile(_In_ PINIFILE IniFile, _In_ PDEVICE_OBJECT FunctionalDeviceObject);

    static IO_COMPLETION_ROUTINE SignalCompletion;

protected:
    // The 1 ms timer resolution, held once at most.
    void HoldTimerResolution();
    void ReleaseTimerResolution();

    //
    // Selective suspend (UsbAudioDeviceSuspend.cpp).
    //
    // The device is idle: no request in flight but the resting one, no streaming interface
    // active.
    BOOLEAN IsIdleAllowed();
    NTSTATUS SubmitIdleRequest();
    void CancelIdleRequest(_In_ BOOLEAN EvenWhenIdle);
    // Drops one owner of the taken idle IRP; the last one frees it and sets the idle-done event.
    void ReleaseIdleIrp(_In_ PIRP Irp);
    void ArmSuspendTimer();
    // Ends the suspend cycle for good: no new idle request, no re-arm, no D0 request; waits for
    // the DPC, the work item, the idle request and a D0 request made on the way. Idempotent.
    void ShutDownSelectiveSuspend();
    static KDEFERRED_ROUTINE SuspendDpc;
    static IO_WORKITEM_ROUTINE SuspendWorkItem;
    static VOID IdleCallback(_In_ PVOID Context);
    static IO_COMPLETION_ROUTINE IdleCompletion;
    static REQUEST_POWER_COMPLETE D0RequestComplete;

protected:
    PUSB_CONFIGURATION_DESCRIPTOR   m_ConfigurationDescriptor;  // owned; wTotalLength <= bytes held
    USBD_CONFIGURATION_HANDLE       m_ConfigurationHandle;
    PUNKNOWN                        m_FunctionUnknown;          // the reference that keeps the function
    PAUDIOFUNCTION                  m_FunctionAudio;
    PADAPTERPOWERMANAGEMENT         m_FunctionPower;
    PUNKNOWN                        m_FunctionBuilder;          // NULL when the function offers none
    USHORT                          m_VendorId;
    USHORT                          m_ProductId;
    UCHAR                           m_ProductStringIndex;
    UCHAR                           m_ControlInterfaceNumber;
    UCHAR                           m_HighSpeed;
    LONG volatile                   m_Present;                  // 1 while the device is believed attached
    USB_BUS_INTERFACE_USBDI_V1      m_BusInterface;
    CCHAR                           m_IrpStackSize;             // own device object's + 1
    CMutexLock                      m_AsioLock;
    PVOID                           m_AsioStreamTable;

    // The ASIO interface's state, under the ASIO lock.
    LIST_ENTRY                      m_AsioClients;              // AsioClientRecord.Links
    ULONG                           m_AsioClientCount;          // records on the list
    ASIO_WATCH_ENTRY                m_AsioWatch;                // on the process watch once opened
    PAsioClientRecord               m_AsioOwner;                // the client that created buffers
    ULONG                           m_AsioOwned;                // 1 while the owner's buffers exist
    ASIO_SETTINGS                   m_AsioSettings;             // filled at device start
    ULONG                           m_AsioBufferSize;           // frames per buffer half
    ULONG                           m_AsioStreamTableCount;     // entries of the table
    PAsioStreamState                m_AsioStreamState;          // one per table entry
    ULONG                           m_AsioStreamCount;          // engines at the last CreateBuffers
    PEPROCESS                       m_AsioProcess;              // referenced: the buffers are mapped there
    UCHAR                           m_AsioStreaming;            // 1 between a start and a stop of the clients
    UCHAR                           m_AsioStoppedByPower;
    // The ring lock guards every header, the kernel copies and m_AsioPeriodEvent against the
    // transfer path.
    KSPIN_LOCK                      m_AsioRingLock;
    PKEVENT                         m_AsioPeriodEvent;          // the owner's, as the transfer path sees it
    // The parked Stop, under the cancel spin lock.
    PIRP                            m_AsioParkedStop;
    LONG volatile                   m_CycledOnce;
    CMutexLock                      m_PortLock;                 // serialises CheckPortAndReset
    LONG volatile                   m_RequestsInFlight;
    LONG volatile                   m_ActiveStreams;

    BOOLEAN                         m_TimerResolutionHeld;      // under the ASIO lock after Init

    // Selective suspend. The idle lock guards the callback info, the IRP, the in-flight flag and
    // the stopping flag.
    PUSB_IDLE_CALLBACK_INFO         m_IdleCallbackInfo;
    PIRP                            m_IdleIrp;                  // taken by whoever finishes or cancels it
    LONG volatile                   m_IdleInFlight;             // 1 while an idle request exists
    LONG volatile                   m_SuspendStopping;          // 1 once the cycle is shut down
    KSPIN_LOCK                      m_IdleLock;
    KEVENT                          m_IdleDoneEvent;            // clear while an idle request exists
    KEVENT                          m_D0Event;                  // clear while the completion's D0 request runs
    KEVENT                          m_WorkDoneEvent;            // clear while the work item is queued or runs
    KTIMER                          m_SuspendTimer;
    KDPC                            m_SuspendDpc;
    LONG volatile                   m_IdleOwnerCount;
    ULONG                           m_SelectiveSuspendEnabled;
};

// The values ReadSelectiveSuspendValue reads.
#define SELECTIVE_SUSPEND_SUSPENDED     0       // "DeviceSelectiveSuspended"
#define SELECTIVE_SUSPEND_ENABLED       1       // "SelectiveSuspendEnabled"

