//
// UsbStreamClients.cpp
//
// The clients of a stream: registration, attachment (the resource client decides the format the
// resources are built for), start and stop (the owner is the client the stream runs for), and
// the format messages that announce the owner.
//
// Every operation holds the stream mutex from its first step to its last, at PASSIVE_LEVEL. A
// record stays in the registered list from its registration to its unregistration; an attached
// record is also in the attached list, and a started one also in the started list, its active
// flag set exactly while it is there. So a detach only unlinks and never needs memory: a client
// always finds its way back to the registered stage, and its owner can always unregister it.
//

#include "usb/stream/UsbAudioStream.h"

VOID CUsbAudioStream::SendFormatMessage(PCyclicClientRecord Client, BOOLEAN OwnerChanged)
{
    PAGED_CODE();

    if (!m_ControlCallback) {
        return;
    }
    CyclicControlMessage message;
    RtlZeroMemory(&message, sizeof(message));
    message.Owner = Client;
    message.Code = CYCLIC_NOTIFY_FORMAT;
    message.Data.Format.MillisecondsPerTransfer =
        Client->MillisecondsPerTransfer | (OwnerChanged ? CYCLIC_FORMAT_OWNER_CHANGED : 0);
    message.Data.Format.TransfersInFlight = Client->TransfersInFlight;
    ExNotifyCallback(m_ControlCallback, &message, NULL);
}

VOID CUsbAudioStream::FreeClient(PCyclicClientRecord Client)
{
    ExUnregisterCallback(Client->Registration);
    ExFreePoolWithTag(Client, USB_STREAM_TAG);
}

//
// Whether the resources in place were built for this client's format, milliseconds and
// transfers.
//
BOOLEAN CUsbAudioStream::ResourcesFit(PCyclicClientRecord Client)
{
    return m_StreamState == USB_STREAM_STATE_ALLOCATED &&
           RtlEqualMemory(&m_ResourceFormat, &Client->Format, sizeof(m_ResourceFormat)) &&
           m_MillisecondsPerTransfer == Client->MillisecondsPerTransfer &&
           m_TransfersInFlight == Client->TransfersInFlight;
}

NTSTATUS CUsbAudioStream::RunForOwner(PCyclicClientRecord Client, BOOLEAN Rebuild)
{
    PAGED_CODE();

    ULONG frame;
    if (Rebuild || !ResourcesFit(Client)) {
        if (IsRunning()) {
            Stop();
        }
        if (m_StreamState == USB_STREAM_STATE_ALLOCATED) {
            FreeResources();
        }
        NTSTATUS status = AllocateResources(Client, &frame);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    } else {
        frame = GetCurrentFrame();
    }
    SetCurrentFormat(&Client->Format);
    SendFormatMessage(Client, TRUE);
    return Run(frame + USB_STREAM_RESTART_FRAMES);
}

//
// A started owner that heads the attached list again (a stronger client failed to attach, or
// left without having started) gets resources for its format and runs, announced anew.
//
NTSTATUS CUsbAudioStream::ResumeOwnerAtHead()
{
    PAGED_CODE();

    PCyclicClientRecord head = PeekAttachedClient();
    if (!head || head != m_Owner || IsRunning()) {
        return STATUS_SUCCESS;
    }
    NTSTATUS status = RunForOwner(head, FALSE);
    if (!NT_SUCCESS(status) && m_StreamState == USB_STREAM_STATE_ALLOCATED) {
        FreeResources();
    }
    m_ResourceClient = (m_StreamState != USB_STREAM_STATE_IDLE) ? head : NULL;
    return status;
}

//
// A render stream's list C takes the processor of priority 1 and list B that of priority 2; a
// capture stream the other way round.
//
NTSTATUS CUsbAudioStream::AddClientProcessor(PCyclicClientRecord Client, PSTREAMPROCESSOR Processor)
{
    BOOLEAN listC = (Client->Priority == 1) == (m_Capture == 0);
    if (Client->Priority != 1 && Client->Priority != 2) {
        return STATUS_SUCCESS;
    }
    return listC ? AddProcessorC(Processor) : AddProcessorB(Processor);
}

NTSTATUS CUsbAudioStream::RemoveClientProcessor(PCyclicClientRecord Client, PSTREAMPROCESSOR Processor)
{
    BOOLEAN listC = (Client->Priority == 1) == (m_Capture == 0);
    if (Client->Priority != 1 && Client->Priority != 2) {
        return STATUS_INVALID_PARAMETER;
    }
    return listC ? RemoveProcessorC(Processor) : RemoveProcessorB(Processor);
}

STDMETHODIMP_(NTSTATUS) CUsbAudioStream::RegisterClient(ULONG Priority, const WAVEFORMATEXTENSIBLE *Format,
                                                        ULONG MillisecondsPerTransfer, ULONG TransfersInFlight,
                                                        PCALLBACK_FUNCTION Callback, PVOID Context,
                                                        PCyclicClientRecord *Client)
{
    PAGED_CODE();

    m_EngineLock.Lock();
    NTSTATUS status = RegisterClientLocked(Priority, Format, MillisecondsPerTransfer, TransfersInFlight,
                                           Callback, Context, Client);
    m_EngineLock.Unlock();
    return status;
}

//
// The record keeps the client's format as the engine matched it: a plain format is rewritten
// from the engine's entry. Only as many bytes of the caller's format are read as it declares.
// The resources divide by the milliseconds, and the slot tables hold ten transfers.
//
NTSTATUS CUsbAudioStream::RegisterClientLocked(ULONG Priority, const WAVEFORMATEXTENSIBLE *Format,
                                               ULONG MillisecondsPerTransfer, ULONG TransfersInFlight,
                                               PCALLBACK_FUNCTION Callback, PVOID Context,
                                               PCyclicClientRecord *Client)
{
    PAGED_CODE();

    if (!Client) {
        return STATUS_INVALID_PARAMETER;
    }
    *Client = NULL;
    if (!Format || !Callback || MillisecondsPerTransfer == 0 || TransfersInFlight == 0 ||
        TransfersInFlight > USB_STREAM_TRANSFER_SLOTS) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!m_ControlCallback) {
        return STATUS_INVALID_DEVICE_STATE;
    }

    WAVEFORMATEXTENSIBLE format;
    RtlZeroMemory(&format, sizeof(format));
    ULONG bytes = sizeof(WAVEFORMATEX) + Format->Format.cbSize;
    RtlCopyMemory(&format, Format, bytes < sizeof(format) ? bytes : sizeof(format));
    NTSTATUS status = MatchFormat(&format.Format);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (format.Format.wFormatTag != WAVE_FORMAT_EXTENSIBLE) {
        RtlZeroMemory((PUCHAR)&format + sizeof(WAVEFORMATEX), sizeof(format) - sizeof(WAVEFORMATEX));
    }

    PCyclicClientRecord record =
        (PCyclicClientRecord)ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(CyclicClientRecord), USB_STREAM_TAG);
    if (!record) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(record, sizeof(CyclicClientRecord));
    record->Priority = Priority;
    record->MillisecondsPerTransfer = MillisecondsPerTransfer;
    record->TransfersInFlight = TransfersInFlight;
    RtlCopyMemory(&record->Format, &format, sizeof(format));
    record->Capture = m_Capture;
    record->Active = FALSE;

    record->Registration = ExRegisterCallback(m_ControlCallback, Callback, Context);
    if (!record->Registration) {
        ExFreePoolWithTag(record, USB_STREAM_TAG);
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    status = AddRegisteredClient(record);
    if (!NT_SUCCESS(status)) {
        FreeClient(record);
        return status;
    }
    *Client = record;
    return STATUS_SUCCESS;
}

//
// Only a registered client that is not attached goes.
//
STDMETHODIMP_(NTSTATUS) CUsbAudioStream::UnregisterClient(PVOID ClientHandle)
{
    PAGED_CODE();

    m_EngineLock.Lock();
    PCyclicClientRecord record = NULL;
    if (!FindAttachedClient(ClientHandle)) {
        record = RemoveRegisteredClient(ClientHandle);
    }
    if (record) {
        FreeClient(record);
    }
    m_EngineLock.Unlock();
    return record ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

//
// The start frame is the current bus frame on every success: the caller starts a few frames
// after it.
//
STDMETHODIMP_(NTSTATUS) CUsbAudioStream::AttachClient(PVOID ClientHandle, PULONG MillisecondsPerTransfer,
                                                      PULONG StartFrame)
{
    PAGED_CODE();

    if (!MillisecondsPerTransfer || !StartFrame) {
        return STATUS_INVALID_PARAMETER;
    }
    m_EngineLock.Lock();
    NTSTATUS status = AttachClientLocked(ClientHandle, MillisecondsPerTransfer);
    if (NT_SUCCESS(status)) {
        *StartFrame = GetCurrentFrame();
    }
    m_EngineLock.Unlock();
    return status;
}

NTSTATUS CUsbAudioStream::AttachClientLocked(PVOID ClientHandle, PULONG MillisecondsPerTransfer)
{
    PAGED_CODE();

    PCyclicClientRecord record = FindRegisteredClient(ClientHandle);
    if (!record || FindAttachedClient(ClientHandle)) {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = InsertAttachedClient(record);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    PCyclicClientRecord head = PeekAttachedClient();
    if (head != m_ResourceClient) {
        BOOLEAN freed = FALSE;
        if (m_StreamState != USB_STREAM_STATE_IDLE) {
            if (IsRunning()) {
                Stop();
            }
            FreeResources();
            freed = TRUE;
        }
        ULONG frame;
        status = AllocateResources(head, &frame);
        if (!NT_SUCCESS(status)) {
            RemoveAttachedClient(record->Registration);
            if (freed) {
                // Nothing is built for anyone now; the next attachment builds for the head.
                m_ResourceClient = NULL;
            }
            ResumeOwnerAtHead();
            return status;
        }
        m_ResourceClient = head;
        SetCurrentFormat(&head->Format);
    }

    *MillisecondsPerTransfer = m_ResourceClient->MillisecondsPerTransfer;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CUsbAudioStream::DetachClient(PVOID ClientHandle)
{
    PAGED_CODE();

    m_EngineLock.Lock();
    NTSTATUS status = DetachClientLocked(ClientHandle);
    m_EngineLock.Unlock();
    return status;
}

//
// A started client stops before it detaches: its record stays in the started list otherwise,
// and the stream would go on naming it as its owner after it is freed.
//
NTSTATUS CUsbAudioStream::DetachClientLocked(PVOID ClientHandle)
{
    PAGED_CODE();

    PCyclicClientRecord record = FindAttachedClient(ClientHandle);
    if (!record || record->Active) {
        return STATUS_INVALID_PARAMETER;
    }
    RemoveAttachedClient(ClientHandle);

    NTSTATUS result = STATUS_SUCCESS;
    PCyclicClientRecord head = PeekAttachedClient();
    if (!head) {
        FreeResources();
        m_ResourceClient = NULL;
    } else if (head != m_ResourceClient) {
        m_ResourceClient = head;
        if (m_StreamState == USB_STREAM_STATE_ALLOCATED) {
            FreeResources();
            ULONG frame;
            result = AllocateResources(head, &frame);
            if (NT_SUCCESS(result)) {
                SetCurrentFormat(&head->Format);
            } else {
                FreeResources();
            }
        }
    }

    if (NT_SUCCESS(result)) {
        result = ResumeOwnerAtHead();
    }
    return result;
}

STDMETHODIMP_(NTSTATUS) CUsbAudioStream::StartClient(PVOID ClientHandle, ULONG StartFrame,
                                                     PULONG MillisecondsPerTransfer, PSTREAMPROCESSOR Processor)
{
    PAGED_CODE();

    if (!MillisecondsPerTransfer) {
        return STATUS_INVALID_PARAMETER;
    }
    m_EngineLock.Lock();
    NTSTATUS status = StartClientLocked(ClientHandle, StartFrame, MillisecondsPerTransfer, Processor);
    m_EngineLock.Unlock();
    return status;
}

//
// A client that becomes the owner runs the stream on resources built for its own record: the
// ones in place when they fit and the stream is not running yet, at the caller's start frame;
// otherwise the stream stops, is rebuilt for it and runs again a few frames after the current
// one. When that fails, the previous owner is announced again and the failure returned.
//
NTSTATUS CUsbAudioStream::StartClientLocked(PVOID ClientHandle, ULONG StartFrame,
                                            PULONG MillisecondsPerTransfer, PSTREAMPROCESSOR Processor)
{
    PAGED_CODE();

    if (m_StreamState == USB_STREAM_STATE_IDLE) {
        return STATUS_INVALID_PARAMETER;
    }
    PCyclicClientRecord record = FindAttachedClient(ClientHandle);
    if (!record || record->Active) {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = InsertStartedClient(record);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    PCyclicClientRecord head = PeekStartedClient();
    PCyclicClientRecord oldOwner = m_Owner;
    if (head == oldOwner) {
        SendFormatMessage(oldOwner, FALSE);
        record->Active = TRUE;
    } else {
        m_Owner = head;
        if (ResourcesFit(head)) {
            SetCurrentFormat(&head->Format);
            SendFormatMessage(head, TRUE);
            record->Active = TRUE;
            status = Run(StartFrame);
        } else {
            record->Active = TRUE;
            status = RunForOwner(head, TRUE);
        }

        if (!NT_SUCCESS(status)) {
            FreeResources();
            RemoveStartedClient(head->Registration);
            head->Active = FALSE;
            m_Owner = oldOwner;
            if (oldOwner) {
                SetCurrentFormat(&oldOwner->Format);
                SendFormatMessage(oldOwner, FALSE);
            }
            return status;
        }
    }

    if (Processor) {
        status = AddClientProcessor(record, Processor);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    *MillisecondsPerTransfer = m_Owner->MillisecondsPerTransfer;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CUsbAudioStream::StopClient(PVOID ClientHandle, PSTREAMPROCESSOR Processor)
{
    PAGED_CODE();

    m_EngineLock.Lock();
    NTSTATUS status = StopClientLocked(ClientHandle, Processor);
    m_EngineLock.Unlock();
    return status;
}

//
// The resources follow the next owner; the resource-client field stays as it was.
//
NTSTATUS CUsbAudioStream::StopClientLocked(PVOID ClientHandle, PSTREAMPROCESSOR Processor)
{
    PAGED_CODE();

    PCyclicClientRecord record = FindStartedClient(ClientHandle);
    if (!record) {
        return STATUS_INVALID_PARAMETER;
    }
    if (Processor) {
        NTSTATUS status = RemoveClientProcessor(record, Processor);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    RemoveStartedClient(ClientHandle);

    PCyclicClientRecord head = PeekStartedClient();
    if (!head) {
        Stop();
        record->Active = FALSE;
        m_Owner = NULL;
    } else if (head == m_Owner) {
        record->Active = FALSE;
    } else {
        Stop();
        record->Active = FALSE;
        FreeResources();
        m_Owner = head;
        ULONG frame;
        NTSTATUS status = AllocateResources(head, &frame);
        if (!NT_SUCCESS(status)) {
            FreeResources();
            return status;
        }
        SetCurrentFormat(&head->Format);
        SendFormatMessage(head, TRUE);
        if (!NT_SUCCESS(Run(frame + USB_STREAM_RESTART_FRAMES))) {
            FreeResources();
        }
    }
    return STATUS_SUCCESS;
}
