//
// UsbAudioStream.cpp
//
// The USB stream object: construction and destruction, its interfaces, its initialisation, its
// format list and content forwarding.
//

#include "usb/stream/UsbAudioStream.h"
#include "model/ITopoEntity.h"
#include "util/NamedCallback.h"

#define CONTROL_CALLBACK_NAME_FORMAT TEXT("\\Callback\\CyclicControlAddr%p")

// The worker thread is raised to the top of the real-time range first, then set to where it
// runs.
#define WORKER_PRIORITY_FIRST 31
#define WORKER_PRIORITY 24

// The limiter of a stream starts transparent.
#define STREAM_LIMITER_GAIN 1.0f
#define STREAM_LIMITER_THRESHOLD 1.0f

void *CUsbAudioStream::operator new(size_t Size, POOL_TYPE PoolType, ULONG Tag) noexcept
{
    // NPAGED_LOOKASIDE_LIST is declared 64-byte aligned.
    POOL_TYPE aligned = (PoolType == NonPagedPoolNx) ? NonPagedPoolNxCacheAligned : PoolType;
    return CUnknown::operator new(Size, aligned, Tag);
}

//
// Milliseconds per transfer and transfers in flight start at 10 each; AllocateResources takes
// the resource client's. Everything else starts empty and InitializeStream builds it.
//
CUsbAudioStream::CUsbAudioStream(PUNKNOWN UnknownOuter, ULONG InterfaceNumber, ULONG TerminalLink)
    : CStreamEngine(UnknownOuter, InterfaceNumber),
      m_AudioFunction(NULL),
      m_TerminalLink(TerminalLink),
      m_PacketsPerMillisecond(0),
      m_MillisecondsPerTransfer(10),
      m_TransfersInFlight(10),
      m_FramesPerPacket(0),
      m_DeviceGone(FALSE),
      m_InterfaceInformation(NULL),
      m_DataPipeIndex(0),
      m_NextStartFrame(0),
      m_CaptureRing(NULL),
      m_RingSize(0),
      m_RingReadPosition(0),
      m_RingWritePosition(0),
      m_SubmitLock(0),
      m_OutstandingTransfers(0),
      m_ErrorFlag(0),
      m_Owner(NULL),
      m_ResourceClient(NULL),
      m_SlotLock(0),
      m_WorkerThread(NULL),
      m_References(0),
      m_ControlCallback(NULL),
      m_PeakLimiter(NULL),
      m_ResourceFormat(),
      m_ActiveStreamCounted(FALSE),
      m_LookasideListsInitialized(FALSE)
{
    PAGED_CODE();

    InitializeListHead(&m_FormatNodes);
    KeInitializeSpinLock(&m_SubmitLock);
    KeInitializeSpinLock(&m_SlotLock);
    KeInitializeEvent(&m_IdleEvent, NotificationEvent, TRUE);
    KeInitializeEvent(&m_ExitEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&m_ThreadDoneEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&m_WakeEvent, SynchronizationEvent, FALSE);
    for (ULONG i = 0; i < USB_STREAM_TRANSFER_SLOTS; i++) {
        m_BusySlots[i] = NULL;
        m_FreeSlots[i] = NULL;
    }
}

//
// Clients have detached and unregistered before the last reference goes; the engine part waits
// for its client lists to be empty after this. The last release has ended the worker thread.
//
CUsbAudioStream::~CUsbAudioStream()
{
    PAGED_CODE();

    while (!IsListEmpty(&m_FormatNodes)) {
        PLIST_ENTRY entry = RemoveHeadList(&m_FormatNodes);
        ExFreePoolWithTag(CONTAINING_RECORD(entry, StreamFormatNode, Links), USB_STREAM_TAG);
    }

    EndWorkerThread();

    FreeInterfaceInformation();

    DropNamedCallback(&m_ControlCallback);

    if (m_PeakLimiter) {
        m_PeakLimiter->FreeBuffers();
        delete m_PeakLimiter;
        m_PeakLimiter = NULL;
    }
}

STDMETHODIMP_(ULONG) CUsbAudioStream::NonDelegatingAddRef()
{
    return ULONG(InterlockedIncrement(&m_References));
}

//
// The worker thread starts through the stream's WorkerThread slot: it ends here, while the object
// is whole, before the destructors change what the slot names. A reference taken and dropped
// meanwhile (or in a destructor) does not come back here.
//
STDMETHODIMP_(ULONG) CUsbAudioStream::NonDelegatingRelease()
{
    LONG count = InterlockedDecrement(&m_References);
    if (count == 0) {
        InterlockedExchange(&m_References, 1);
        EndWorkerThread();
        delete this;
    }
    return ULONG(count);
}

//
// Only a stream whose initialisation created the thread has one to wait for.
//
VOID CUsbAudioStream::EndWorkerThread()
{
    PAGED_CODE();

    if (m_WorkerThread) {
        KeSetEvent(&m_ExitEvent, IO_NO_INCREMENT, FALSE);
        KeWaitForSingleObject(&m_ThreadDoneEvent, Executive, KernelMode, FALSE, NULL);
        KeWaitForSingleObject(m_WorkerThread, Executive, KernelMode, FALSE, NULL);
        ObDereferenceObject(m_WorkerThread);
        m_WorkerThread = NULL;
    }
}

STDMETHODIMP_(NTSTATUS) CUsbAudioStream::NonDelegatingQueryInterface(REFIID Interface, PVOID *Object)
{
    PAGED_CODE();

    if (IsEqualGUID(Interface, IID_IUnknown) || IsEqualGUID(Interface, IID_IStreamEngine)) {
        *Object = PVOID(PSTREAMENGINE(this));
    } else if (IsEqualGUID(Interface, IID_IUsbAudioStream)) {
        *Object = PVOID(PUSBAUDIOSTREAM(this));
    } else if (IsEqualGUID(Interface, IID_IContentForwarding)) {
        *Object = PVOID(PCONTENTFORWARDING(this));
    } else {
        *Object = NULL;
        return STATUS_INVALID_PARAMETER;
    }
    PUNKNOWN(*Object)->AddRef();
    return STATUS_SUCCESS;
}

NTSTATUS CUsbAudioStream::QueryDevice(PUSBAUDIODEVICE *Device)
{
    *Device = NULL;
    if (!m_AudioFunction) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    return m_AudioFunction->QueryInterface(IID_IUsbAudioDevice, (PVOID *)Device);
}

PUSBD_PIPE_INFORMATION CUsbAudioStream::DataPipe()
{
    if (!m_InterfaceInformation || m_DataPipeIndex >= m_InterfaceInformation->NumberOfPipes) {
        return NULL;
    }
    return &m_InterfaceInformation->Pipes[m_DataPipeIndex];
}

//
// Second-stage construction: the engine part, the callback object clients register on, the
// worker thread and the limiter. A limiter that cannot be had leaves the stream without one.
//
NTSTATUS CUsbAudioStream::InitializeStream(ULONG Capture, PUNKNOWN AudioFunction)
{
    PAGED_CODE();

    NTSTATUS status = Init(Capture);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    status = CreateNamedCallback(CONTROL_CALLBACK_NAME_FORMAT, (PVOID)this, &m_ControlCallback);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    HANDLE threadHandle;
    OBJECT_ATTRIBUTES threadAttributes;
    InitializeObjectAttributes(&threadAttributes, NULL, OBJ_KERNEL_HANDLE, NULL, NULL);
    status = PsCreateSystemThread(&threadHandle, THREAD_ALL_ACCESS, &threadAttributes, NULL, NULL,
                                  ThreadStart, this);
    if (!NT_SUCCESS(status)) {
        DropNamedCallback(&m_ControlCallback);
        return status;
    }

    PKTHREAD thread = NULL;
    status = ObReferenceObjectByHandle(threadHandle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode,
                                       (PVOID *)&thread, NULL);
    if (!NT_SUCCESS(status)) {
        // Without its object the thread cannot be waited for later: it ends now.
        KeSetEvent(&m_ExitEvent, IO_NO_INCREMENT, FALSE);
        KeWaitForSingleObject(&m_ThreadDoneEvent, Executive, KernelMode, FALSE, NULL);
        ZwClose(threadHandle);
        DropNamedCallback(&m_ControlCallback);
        return status;
    }
    m_WorkerThread = thread;
    KeSetPriorityThread(thread, WORKER_PRIORITY_FIRST);
    KeSetPriorityThread(thread, WORKER_PRIORITY);
    ZwClose(threadHandle);

    m_AudioFunction = AudioFunction;
    m_DeviceGone = FALSE;

    m_PeakLimiter = new (NonPagedPoolNx, USB_STREAM_TAG) CPeakLimiter();
    if (m_PeakLimiter) {
        if (m_PeakLimiter->AllocateBuffers()) {
            m_PeakLimiter->SetDeferredUpdate(0);
            m_PeakLimiter->SetGain(STREAM_LIMITER_GAIN);
            m_PeakLimiter->SetThreshold(STREAM_LIMITER_THRESHOLD);
        } else {
            m_PeakLimiter->FreeBuffers();
            delete m_PeakLimiter;
            m_PeakLimiter = NULL;
        }
    }
    return status;
}

NTSTATUS CUsbAudioStream::AddStreamFormat(const WAVEFORMATEXTENSIBLE *Format, ULONG AlternateSetting)
{
    PAGED_CODE();

    if (!Format) {
        return STATUS_INVALID_PARAMETER;
    }
    PStreamFormatNode node = (PStreamFormatNode)ExAllocatePoolWithTag(PagedPool, sizeof(StreamFormatNode),
                                                                     USB_STREAM_TAG);
    if (!node) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    m_FormatLock.Lock();
    NTSTATUS status = AddFormat(Format);
    if (NT_SUCCESS(status)) {
        RtlZeroMemory(node, sizeof(StreamFormatNode));
        node->AlternateSetting = (UCHAR)AlternateSetting;
        RtlCopyMemory(&node->Format, Format, sizeof(WAVEFORMATEXTENSIBLE));
        InsertTailList(&m_FormatNodes, &node->Links);
    }
    m_FormatLock.Unlock();
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(node, USB_STREAM_TAG);
    }
    return status;
}

VOID CUsbAudioStream::RemoveFormatNodes(BOOLEAN (*Matches)(const WAVEFORMATEXTENSIBLE *Format))
{
    PAGED_CODE();

    PLIST_ENTRY entry = m_FormatNodes.Flink;
    while (entry != &m_FormatNodes) {
        PStreamFormatNode node = CONTAINING_RECORD(entry, StreamFormatNode, Links);
        entry = entry->Flink;
        WAVEFORMATEXTENSIBLE format;
        RtlCopyMemory(&format, &node->Format, sizeof(format));
        if (Matches(&format)) {
            RemoveEntryList(&node->Links);
            ExFreePoolWithTag(node, USB_STREAM_TAG);
        }
    }
}

//
// The last terminal of the engine with that id; no reference is added.
//
NTSTATUS CUsbAudioStream::FindEngineEntity(ULONG EntityId, ITopoEntity **Entity)
{
    PAGED_CODE();

    if (!Entity) {
        return STATUS_INVALID_PARAMETER;
    }
    *Entity = NULL;
    if (!m_Terminals) {
        return STATUS_UNSUCCESSFUL;
    }
    PSIMPLE_LIST_NODE position = m_Terminals->GetHeadPosition();
    PVOID data;
    while (m_Terminals->GetNext(&position, &data)) {
        if (((ITopoEntity *)data)->GetId() == EntityId) {
            *Entity = (ITopoEntity *)data;
        }
    }
    return *Entity ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

//
// An extensible format matches a node equal to it over its own cbSize + 18 bytes; any other
// format matches a node of the same channels, rate and bits whose subformat carries its tag. The
// first match in the order of addition wins.
//
NTSTATUS CUsbAudioStream::FindAlternateSetting(const WAVEFORMATEXTENSIBLE *Format, PULONG AlternateSetting)
{
    if (!AlternateSetting || !Format) {
        return STATUS_INVALID_PARAMETER;
    }

    USHORT tag = Format->Format.wFormatTag;
    ULONG compareBytes = sizeof(WAVEFORMATEX) + Format->Format.cbSize;
    if (tag == WAVE_FORMAT_EXTENSIBLE && compareBytes > sizeof(WAVEFORMATEXTENSIBLE)) {
        return STATUS_INVALID_PARAMETER;
    }

    NTSTATUS status = STATUS_INVALID_PARAMETER;
    m_FormatLock.Lock();
    for (PLIST_ENTRY entry = m_FormatNodes.Flink; entry != &m_FormatNodes; entry = entry->Flink) {
        PStreamFormatNode node = CONTAINING_RECORD(entry, StreamFormatNode, Links);
        WAVEFORMATEXTENSIBLE candidate;
        RtlCopyMemory(&candidate, &node->Format, sizeof(candidate));

        BOOLEAN match;
        if (tag == WAVE_FORMAT_EXTENSIBLE) {
            match = RtlEqualMemory(&candidate, Format, compareBytes);
        } else {
            match = candidate.Format.nChannels == Format->Format.nChannels &&
                    candidate.Format.nSamplesPerSec == Format->Format.nSamplesPerSec &&
                    candidate.Format.wBitsPerSample == Format->Format.wBitsPerSample &&
                    (USHORT)candidate.SubFormat.Data1 == tag;
        }
        if (match) {
            *AlternateSetting = node->AlternateSetting;
            status = STATUS_SUCCESS;
            break;
        }
    }
    m_FormatLock.Unlock();
    return status;
}

ULONG CUsbAudioStream::GetCurrentFrame()
{
    ULONG frame = 0;
    PUSBAUDIODEVICE device;
    if (NT_SUCCESS(QueryDevice(&device))) {
        if (!NT_SUCCESS(device->QueryBusFrame(&frame))) {
            frame = 0;
        }
        device->Release();
    }
    return frame;
}

//
// The data pipe's handle goes down with the content id; FileObject and Context are NULL while
// no alternate setting is selected. The interface information is replaced under the stream mutex.
//
STDMETHODIMP_(NTSTATUS) CUsbAudioStream::ForwardContent(ULONG ContentId, PVOID Rights)
{
    PAGED_CODE();
    UNREFERENCED_PARAMETER(Rights);

    PUSBAUDIODEVICE device;
    NTSTATUS status = QueryDevice(&device);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    DRMFORWARD forward;
    RtlZeroMemory(&forward, sizeof(forward));
    forward.Flags = DRMFORWARD_FLAGS_NONE;
    forward.DeviceObject = device->GetLowerDevice();

    m_EngineLock.Lock();
    PUSBD_PIPE_INFORMATION pipe = DataPipe();
    if (pipe) {
        forward.FileObject = (PFILE_OBJECT)pipe->PipeHandle;
        forward.Context = pipe->PipeHandle;
    }
    m_EngineLock.Unlock();

    device->Release();
    return PcForwardContentToDeviceObject(ContentId, NULL, &forward);
}

//
// The base class serves no device by itself.
//
STDMETHODIMP_(NTSTATUS) CUsbAudioStream::SelectAlternateSetting(ULONG AlternateSetting, PCyclicClientRecord Client)
{
    UNREFERENCED_PARAMETER(AlternateSetting);
    UNREFERENCED_PARAMETER(Client);
    return STATUS_NOT_IMPLEMENTED;
}

STDMETHODIMP_(NTSTATUS) CUsbAudioStream::AllocateResources(PCyclicClientRecord Client, PULONG CurrentFrame)
{
    UNREFERENCED_PARAMETER(Client);
    UNREFERENCED_PARAMETER(CurrentFrame);
    return STATUS_UNSUCCESSFUL;
}

STDMETHODIMP_(BOOLEAN) CUsbAudioStream::IsAltSettingValid(ULONG AlternateSetting, ULONG SamplingRate)
{
    UNREFERENCED_PARAMETER(AlternateSetting);
    UNREFERENCED_PARAMETER(SamplingRate);
    return TRUE;
}
