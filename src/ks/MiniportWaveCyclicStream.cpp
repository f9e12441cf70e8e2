//
// MiniportWaveCyclicStream.cpp
//
// The wave stream: creation and destruction, its interfaces, its states and formats, and its
// software DMA channel over the cyclic buffer. The transfer path and the position are in
// WaveStreamTransfers.cpp.
//
#include "ks/MiniportWaveCyclicStream.h"

// Runs one wave stream of the WaveCyclic filter and acts as its own software DMA channel over a
// cyclic buffer. Init takes an engine reference, a service group, a format stage and a buffer of
// 50 ms at the format's byte rate, then reports itself to the miniport through StreamOpened. The
// destructor steps the state down, gives everything back and ends with StreamClosed. SetState
// moves between KS states: entering RUN registers, attaches and starts a client on the engine's
// USB audio stream, and leaving RUN undoes those steps. m_Lock guards the buffer, the positions,
// the state and the client record, which are shared between these methods.
CMiniportWaveCyclicStream::CMiniportWaveCyclicStream(PUNKNOWN OuterUnknown)
    : CUnknown(OuterUnknown),
      m_Miniport(NULL),
      m_Engine(NULL),
      m_Pin(0),
      m_State(KSSTATE_STOP),
      m_NotificationInterval(WAVE_STREAM_NOTIFY_MS),
      m_ClientHandle(NULL),
      m_ClientRecord(NULL),
      m_ServiceGroup(NULL),
      m_TransfersInFlight(WAVE_STREAM_TRANSFERS),
      m_Buffer(NULL),
      m_AllocatedSize(0),
      m_Position(0),
      m_BufferSize(0),
      m_LastPosition(0),
      m_CopyPosition(0),
      m_InFlightBytes(0),
      m_TimeStamp(0),
      m_Lock(0),
      m_Capture(FALSE),
      m_Counted(FALSE),
      m_RingRead(0),
      m_RingWrite(0),
      m_OwnerByteAccumulator(0),
      m_StreamBytesPerMs(0),
      m_StreamRemainder(0),
      m_OwnerBytesPerMs(0),
      m_OwnerRemainder(0),
      m_OwnerRemainderAccumulator(0),
      m_FormatStage(NULL)
{
    RtlZeroMemory(&m_Format, sizeof(m_Format));
    RtlZeroMemory(&m_OwnerFormat, sizeof(m_OwnerFormat));
    RtlZeroMemory(m_TransferRing, sizeof(m_TransferRing));
    KeInitializeSpinLock(&m_Lock);
}

//
// The state steps down one at a time, whatever each step returns: a step that fails does not
// keep the stream from going.
//
CMiniportWaveCyclicStream::~CMiniportWaveCyclicStream()
{
    PAGED_CODE();

    // KSSTATE values run STOP 0, ACQUIRE 1, PAUSE 2, RUN 3. A stream destroyed in RUN therefore
    // passes PAUSE, whose step calls LeaveRun to stop and unregister the client, and then ACQUIRE
    // and STOP, which clear the positions. SetState needs the engine, so the loop runs only while
    // there is one.
    while (m_State != KSSTATE_STOP && m_Engine != NULL) {
        KSSTATE next = KSSTATE(m_State - 1);
        SetState(next);
        m_State = next;
    }
    // The buffer is freed only after the steps above have unregistered the client.
    FreeBuffer();
    if (m_ServiceGroup) {
        m_ServiceGroup->Release();
        m_ServiceGroup = NULL;
    }
    if (m_Engine) {
        m_Engine->Release();
        m_Engine = NULL;
    }
    if (m_FormatStage) {
        m_FormatStage->Free();
        delete m_FormatStage;
        m_FormatStage = NULL;
    }
    if (m_Miniport) {
        // Only a stream whose Init succeeded was counted, so a stream whose Init failed does not
        // lower the miniport's count.
        if (m_Counted) {
            m_Miniport->StreamClosed();
            m_Counted = FALSE;
        }
        // No reference is held on the miniport, so it is only forgotten.
        m_Miniport = NULL;
    }
}

STDMETHODIMP_(NTSTATUS) CMiniportWaveCyclicStream::NonDelegatingQueryInterface(REFIID Interface, PVOID *Object)
{
    // The DMA channel is this object itself, so the port's buffer calls come to the IDmaChannel
    // methods below.
    if (IsEqualGUID(Interface, IID_IUnknown) || IsEqualGUID(Interface, IID_IMiniportWaveCyclicStream)) {
        *Object = PVOID(PMINIPORTWAVECYCLICSTREAM(this));
    } else if (IsEqualGUID(Interface, IID_IDmaChannel)) {
        *Object = PVOID(PDMACHANNEL(this));
    } else if (IsEqualGUID(Interface, IID_IDrmAudioStream)) {
        *Object = PVOID(PDRMAUDIOSTREAM(this));
    } else {
        *Object = NULL;
        return STATUS_INVALID_PARAMETER;
    }

    PUNKNOWN(*Object)->AddRef();
    return STATUS_SUCCESS;
}

NTSTATUS CMiniportWaveCyclicStream::CopyFormat(_In_ CMiniportWaveCyclic *Miniport, _In_ PKSDATAFORMAT DataFormat,
                                               _Out_ PWAVEFORMATEXTENSIBLE Format)
{
    PAGED_CODE();

    // The copy is cut twice: to the size of a WAVEFORMATEXTENSIBLE, and to what remains of
    // DataFormat after the wave format. Example: a plain WAVEFORMATEX with cbSize 0 copies 18
    // bytes and leaves the rest zero; an extensible format with cbSize 22 copies all 40 bytes.
    RtlZeroMemory(Format, sizeof(*Format));
    PWAVEFORMATEX wave = NULL;
    NTSTATUS ntStatus = Miniport->ValidateFormat(DataFormat, &wave);
    if (!NT_SUCCESS(ntStatus)) {
        return ntStatus;
    }
    // ValidateFormat returns a pointer into DataFormat, so the difference is the wave format's
    // offset inside it.
    ULONG offset = ULONG(PUCHAR(wave) - PUCHAR(DataFormat));
    ULONG bytes = sizeof(WAVEFORMATEX) + wave->cbSize;
    if (bytes > sizeof(*Format)) {
        bytes = sizeof(*Format);
    }
    if (bytes > DataFormat->FormatSize - offset) {
        bytes = DataFormat->FormatSize - offset;
    }
    RtlCopyMemory(Format, wave, bytes);
    return STATUS_SUCCESS;
}

NTSTATUS CMiniportWaveCyclicStream::Init(_In_opt_ CMiniportWaveCyclic *Miniport,
                                         _In_ ULONG Pin,
                                         _In_ BOOLEAN Capture,
                                         _In_ PKSDATAFORMAT DataFormat,
                                         _In_opt_ PSTREAMENGINE Engine,
                                         _Out_ PSERVICEGROUP *ServiceGroup)
{
    PAGED_CODE();

    *ServiceGroup = NULL;
    // Nothing has been taken yet, so this return needs no undo.
    if (Miniport == NULL || Engine == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    m_Miniport = Miniport;
    m_Engine = Engine;
    m_Engine->AddRef();

    // Each later step runs only if every step before it succeeded.
    NTSTATUS ntStatus = PcNewServiceGroup(&m_ServiceGroup, NULL);
    if (NT_SUCCESS(ntStatus)) {
        m_FormatStage = new (NonPagedPoolNx, WAVE_STREAM_TAG) CDspInterleaveSrc();
        if (m_FormatStage == NULL || !m_FormatStage->Init()) {
            ntStatus = STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    if (NT_SUCCESS(ntStatus)) {
        m_Pin = Pin;
        m_Capture = Capture;
        m_State = KSSTATE_STOP;
        m_NotificationInterval = WAVE_STREAM_NOTIFY_MS;
        m_TransfersInFlight = WAVE_STREAM_TRANSFERS;
        ntStatus = CopyFormat(Miniport, DataFormat, &m_Format);
    }
    if (NT_SUCCESS(ntStatus)) {
        // The buffer holds 50 ms of audio. At 48000 Hz with 16-bit stereo, nAvgBytesPerSec is
        // 192000 and the buffer is 9600 bytes.
        ntStatus = AllocateBuffer(m_Format.Format.nAvgBytesPerSec / 20, NULL);
    }
    if (NT_SUCCESS(ntStatus)) {
        m_CopyPosition = 0;
        m_ServiceGroup->AddRef();
        *ServiceGroup = m_ServiceGroup;
        // The stream is counted only at this point, so the destructor's StreamClosed matches
        // exactly one StreamOpened.
        m_Miniport->StreamOpened();
        m_Counted = TRUE;
        m_OwnerFormat = m_Format;
        return STATUS_SUCCESS;
    }

    // The format stage and any buffer are left for the destructor, which frees them. With m_Engine
    // and m_Miniport cleared, the destructor skips the state loop and the StreamClosed.
    if (m_ServiceGroup) {
        m_ServiceGroup->Release();
        m_ServiceGroup = NULL;
    }
    m_Engine->Release();
    m_Engine = NULL;
    m_Miniport = NULL;
    return ntStatus;
}

//
// IMiniportWaveCyclicStream
//

//
// A format with the rate, channels and container of the current one is taken over as it is
// (a new subformat or valid-bits value); any other needs a buffer of its own byte rate.
//
STDMETHODIMP_(NTSTATUS) CMiniportWaveCyclicStream::SetFormat(_In_ PKSDATAFORMAT DataFormat)
{
    PAGED_CODE();

    // The format cannot change while a client is running on the engine.
    if (m_State == KSSTATE_RUN) {
        return STATUS_UNSUCCESSFUL;
    }
    WAVEFORMATEXTENSIBLE format;
    NTSTATUS ntStatus = CopyFormat(m_Miniport, DataFormat, &format);
    if (!NT_SUCCESS(ntStatus)) {
        return ntStatus;
    }
    // Example: a new valid-bits value in the same 32-bit container keeps wBitsPerSample at 32 and
    // reuses the buffer. A change from 48000 Hz to 44100 Hz allocates a new buffer of one
    // twentieth of the new byte rate.
    if (format.Format.nSamplesPerSec != m_Format.Format.nSamplesPerSec ||
        format.Format.nChannels != m_Format.Format.nChannels ||
        format.Format.wBitsPerSample != m_Format.Format.wBitsPerSample) {
        // A failed allocation keeps the old buffer and the old format. The copy position is still
        // reset below.
        ntStatus = AllocateBuffer(format.Format.nAvgBytesPerSec / 20, NULL);
    }

    KIRQL oldIrql;
    KeAcquireSpinLock(&m_Lock, &oldIrql);
    if (NT_SUCCESS(ntStatus)) {
        m_Format = format;
    }
    m_CopyPosition = 0;
    KeReleaseSpinLock(&m_Lock, oldIrql);
    return ntStatus;
}

STDMETHODIMP_(ULONG) CMiniportWaveCyclicStream::SetNotificationFreq(_In_ ULONG Interval, _Out_ PULONG FramingSize)
{
    PAGED_CODE();
    // The requested interval is ignored. The framing always covers WAVE_STREAM_NOTIFY_MS of frames
    // in the current format: at 48000 Hz with 16-bit stereo, each millisecond adds 48 frames of 4
    // bytes, so 192 bytes.
    UNREFERENCED_PARAMETER(Interval);

    *FramingSize = (m_Format.Format.nSamplesPerSec * WAVE_STREAM_NOTIFY_MS / 1000) *
                   (m_Format.Format.wBitsPerSample / 8) * m_Format.Format.nChannels;
    return m_NotificationInterval;
}

// The caller holds m_Lock, as SetState does. This resets every position and the transfer ring, and
// keeps the buffer and the format.
VOID CMiniportWaveCyclicStream::ClearPositions()
{
    m_Position = 0;
    m_LastPosition = 0;
    m_InFlightBytes = 0;
    RtlZeroMemory(m_TransferRing, sizeof(m_TransferRing));
    m_RingRead = 0;
    m_RingWrite = 0;
    m_CopyPosition = 0;
}

//
// Register, attach, start; a failing step undoes the ones before it. The record is published
// under the lock, since messages of other clients may already reach the callback.
//
NTSTATUS CMiniportWaveCyclicStream::Run(_In_ PUSBAUDIOSTREAM UsbStream)
{
    PAGED_CODE();

    KIRQL oldIrql;
    KeAcquireSpinLock(&m_Lock, &oldIrql);
    BOOLEAN hasBuffer = m_Buffer != NULL;
    // The byte rate per millisecond is split into whole bytes and a remainder in thousandths.
    // Example: 44100 Hz with 16-bit stereo is 176400 bytes per second, so 176 bytes per ms with
    // 400 left over.
    m_StreamBytesPerMs = m_Format.Format.nAvgBytesPerSec / 1000;
    m_StreamRemainder = m_Format.Format.nAvgBytesPerSec % 1000;
    KeReleaseSpinLock(&m_Lock, oldIrql);
    // A stream without a buffer cannot run. No client is registered yet, so nothing needs undoing.
    if (!hasBuffer) {
        return STATUS_UNSUCCESSFUL;
    }

    PCyclicClientRecord record = NULL;
    // The record comes back through record. Its Registration is the handle that every later call
    // on the USB stream uses.
    NTSTATUS ntStatus = UsbStream->RegisterClient(CLIENT_PRIORITY_WAVE, &m_Format, WAVE_STREAM_MS_PER_TRANSFER,
                                                  m_TransfersInFlight, WaveStreamClientCallback, this, &record);
    if (!NT_SUCCESS(ntStatus)) {
        return ntStatus;
    }
    KeAcquireSpinLock(&m_Lock, &oldIrql);
    m_ClientRecord = record;
    m_ClientHandle = record->Registration;
    KeReleaseSpinLock(&m_Lock, oldIrql);

    ULONG milliseconds = 0;
    ULONG startFrame = 0;
    ntStatus = UsbStream->AttachClient(m_ClientHandle, &milliseconds, &startFrame);
    if (NT_SUCCESS(ntStatus)) {
        // The client starts WAVE_STREAM_START_DELAY_FRAMES frames after the frame that
        // AttachClient reported, not at that frame.
        ntStatus = UsbStream->StartClient(m_ClientHandle, startFrame + WAVE_STREAM_START_DELAY_FRAMES,
                                          &milliseconds, NULL);
        if (!NT_SUCCESS(ntStatus)) {
            // Only a successful attach is detached here. The unregister below covers both kinds of
            // failure.
            UsbStream->DetachClient(m_ClientHandle);
        }
    }
    if (!NT_SUCCESS(ntStatus)) {
        KeAcquireSpinLock(&m_Lock, &oldIrql);
        m_ClientRecord = NULL;
        KeReleaseSpinLock(&m_Lock, oldIrql);
        UsbStream->UnregisterClient(m_ClientHandle);
        return ntStatus;
    }

    KeAcquireSpinLock(&m_Lock, &oldIrql);
    // The time stamp is set only after a successful start; a failed Run leaves it as it was.
    m_TimeStamp = Now();
    KeReleaseSpinLock(&m_Lock, oldIrql);
    return STATUS_SUCCESS;
}

//
// Stop, detach, unregister. The record is forgotten before it is unregistered (which frees it),
// so that no message of another client looks at it meanwhile.
//
NTSTATUS CMiniportWaveCyclicStream::LeaveRun(_In_ PUSBAUDIOSTREAM UsbStream)
{
    PAGED_CODE();

    // The results of stop and detach are not checked. Only the unregister status is returned, and
    // SetState uses it as its status for PAUSE.
    UsbStream->StopClient(m_ClientHandle, NULL);
    UsbStream->DetachClient(m_ClientHandle);
    KIRQL oldIrql;
    KeAcquireSpinLock(&m_Lock, &oldIrql);
    m_ClientRecord = NULL;
    KeReleaseSpinLock(&m_Lock, oldIrql);
    return UsbStream->UnregisterClient(m_ClientHandle);
}

STDMETHODIMP_(NTSTATUS) CMiniportWaveCyclicStream::SetState(_In_ KSSTATE State)
{
    PAGED_CODE();

    PUSBAUDIOSTREAM usbStream = NULL;
    // Each call takes its own reference on the engine's IUsbAudioStream and drops it at the end.
    // An engine without that interface can set no state.
    NTSTATUS ntStatus = m_Engine->QueryInterface(IID_IUsbAudioStream, (PVOID *)&usbStream);
    if (!NT_SUCCESS(ntStatus)) {
        return ntStatus;
    }
    // A request for the current state does nothing and succeeds.
    if (State != m_State) {
        KIRQL oldIrql;
        switch (State) {
        // STOP and ACQUIRE reset every position and the transfer ring. Nothing is done on the USB
        // stream.
        case KSSTATE_STOP:
        case KSSTATE_ACQUIRE:
            KeAcquireSpinLock(&m_Lock, &oldIrql);
            ClearPositions();
            KeReleaseSpinLock(&m_Lock, oldIrql);
            break;
        case KSSTATE_PAUSE:
            // Only a step down from RUN stops the client. A step up from ACQUIRE just keeps the
            // current position as the last position.
            if (m_State == KSSTATE_RUN) {
                ntStatus = LeaveRun(usbStream);
            }
            KeAcquireSpinLock(&m_Lock, &oldIrql);
            m_LastPosition = m_Position;
            KeReleaseSpinLock(&m_Lock, oldIrql);
            break;
        case KSSTATE_RUN:
            ntStatus = Run(usbStream);
            break;
        default:
            ntStatus = STATUS_INVALID_PARAMETER;
            break;
        }
        // A failed transition leaves m_State as it was.
        if (NT_SUCCESS(ntStatus)) {
            // GetPosition reads the state under the lock, at any moment.
            KeAcquireSpinLock(&m_Lock, &oldIrql);
            m_State = State;
            KeReleaseSpinLock(&m_Lock, oldIrql);
        }
    }
    usbStream->Release();
    return ntStatus;
}

//
// 10,000,000 / bytes per frame is an unsigned 32-bit quotient; the rest is signed 64-bit.
//
STDMETHODIMP_(NTSTATUS) CMiniportWaveCyclicStream::NormalizePhysicalPosition(_Inout_ PLONGLONG PhysicalPosition)
{
    ULONG frameBytes = (m_Format.Format.wBitsPerSample / 8) * m_Format.Format.nChannels;
    // An unset format leaves the position untouched, rather than dividing by zero.
    if (frameBytes == 0 || m_Format.Format.nSamplesPerSec == 0) {
        return STATUS_SUCCESS;
    }
    // Example: 16-bit stereo at 48000 Hz has 4-byte frames, which gives 2,500,000 units per byte.
    // A position of 192000 bytes becomes 2,500,000 * 192000 / 48000 = 10,000,000 units of 100 ns,
    // which is one second.
    ULONG unitsPerByte = 10000000UL / frameBytes;
    *PhysicalPosition = LONGLONG(unitsPerByte) * *PhysicalPosition / LONGLONG(m_Format.Format.nSamplesPerSec);
    return STATUS_SUCCESS;
}

UCHAR CMiniportWaveCyclicStream::SilenceByte() const
{
    // 8-bit PCM is unsigned, with its midpoint at 0x80. Wider samples are signed and are silent at
    // zero.
    return m_Format.Format.wBitsPerSample == 8 ? 0x80 : 0;
}

STDMETHODIMP_(void) CMiniportWaveCyclicStream::Silence(_In_ PVOID Buffer, _In_ ULONG ByteCount)
{
    KIRQL oldIrql;
    KeAcquireSpinLock(&m_Lock, &oldIrql);
    ULONG_PTR start = ULONG_PTR(m_Buffer);
    ULONG_PTR target = ULONG_PTR(Buffer);
    // Only a range lying wholly inside the allocated buffer is filled; any other range is ignored.
    // The test subtracts the offset from the size instead of adding ByteCount to the target, so
    // that sum is never formed.
    if (m_Buffer && target >= start && target - start < m_AllocatedSize &&
        ByteCount <= m_AllocatedSize - (target - start)) {
        RtlFillMemory(Buffer, ByteCount, SilenceByte());
    }
    KeReleaseSpinLock(&m_Lock, oldIrql);
}

//
// IDmaChannel: a software channel over the cyclic buffer. The buffer changes under the lock (a
// late service of the port may still copy); it is allocated before the lock is taken and freed
// after it is released.
//
STDMETHODIMP_(NTSTATUS) CMiniportWaveCyclicStream::AllocateBuffer(_In_ ULONG BufferSize,
                                                                  _In_opt_ PPHYSICAL_ADDRESS PhysicalAddressConstraint)
{
    UNREFERENCED_PARAMETER(PhysicalAddressConstraint);

    // A zero size is refused before any allocation, and the current buffer stays in place.
    if (BufferSize == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    PUCHAR buffer = PUCHAR(ExAllocatePoolWithTag(NonPagedPoolNxCacheAligned, BufferSize, WAVE_STREAM_TAG));
    if (buffer == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The new buffer is zeroed before it is published under the lock.
    RtlZeroMemory(buffer, BufferSize);

    KIRQL oldIrql;
    KeAcquireSpinLock(&m_Lock, &oldIrql);
    PUCHAR old = m_Buffer;
    m_Buffer = buffer;
    // The positions restart at 0 with the new buffer. m_CopyPosition and the transfer ring are not
    // touched here.
    m_Position = 0;
    m_LastPosition = 0;
    m_InFlightBytes = 0;
    m_AllocatedSize = BufferSize;
    m_BufferSize = BufferSize;
    KeReleaseSpinLock(&m_Lock, oldIrql);

    if (old) {
        ExFreePoolWithTag(old, WAVE_STREAM_TAG);
    }
    return STATUS_SUCCESS;
}

STDMETHODIMP_(void) CMiniportWaveCyclicStream::FreeBuffer()
{
    KIRQL oldIrql;
    KeAcquireSpinLock(&m_Lock, &oldIrql);
    PUCHAR old = m_Buffer;
    // Unlike AllocateBuffer, this resets only m_Position among the positions.
    m_Buffer = NULL;
    m_AllocatedSize = 0;
    m_BufferSize = 0;
    m_Position = 0;
    KeReleaseSpinLock(&m_Lock, oldIrql);

    if (old) {
        ExFreePoolWithTag(old, WAVE_STREAM_TAG);
    }
}

STDMETHODIMP_(ULONG) CMiniportWaveCyclicStream::TransferCount()
{
    // The transfer count reported is the whole allocated buffer.
    return m_AllocatedSize;
}

STDMETHODIMP_(ULONG) CMiniportWaveCyclicStream::MaximumBufferSize()
{
    return WAVE_STREAM_MAX_BUFFER;
}

STDMETHODIMP_(ULONG) CMiniportWaveCyclicStream::AllocatedBufferSize()
{
    return m_AllocatedSize;
}

STDMETHODIMP_(ULONG) CMiniportWaveCyclicStream::BufferSize()
{
    // A size of 0 set through SetBufferSize falls back to the allocated size.
    return m_BufferSize ? m_BufferSize : m_AllocatedSize;
}

// Only what BufferSize reports changes: copies, positions and wrapping use the allocated size.
STDMETHODIMP_(void) CMiniportWaveCyclicStream::SetBufferSize(_In_ ULONG BufferSize)
{
    // Only a shrink is accepted; an equal or larger size is ignored.
    if (BufferSize < m_AllocatedSize) {
        m_BufferSize = BufferSize;
    }
}

STDMETHODIMP_(PVOID) CMiniportWaveCyclicStream::SystemAddress()
{
    return m_Buffer;
}

STDMETHODIMP_(PHYSICAL_ADDRESS) CMiniportWaveCyclicStream::PhysicalAddress()
{
    // The buffer is reached only through its system address. The physical address is always 0, and
    // there is no adapter object.
    PHYSICAL_ADDRESS address;
    address.QuadPart = 0;
    return address;
}

STDMETHODIMP_(PADAPTER_OBJECT) CMiniportWaveCyclicStream::GetAdapterObject()
{
    return NULL;
}

STDMETHODIMP_(void) CMiniportWaveCyclicStream::CopyTo(_In_ PVOID Destination, _In_ PVOID Source, _In_ ULONG ByteCount)
{
    KIRQL oldIrql;
    KeAcquireSpinLock(&m_Lock, &oldIrql);
    ULONG_PTR start = ULONG_PTR(m_Buffer);
    ULONG_PTR target = ULONG_PTR(Destination);
    // As in Silence, only a destination range inside the allocated buffer is written. The
    // destination may sit at the buffer's end only when ByteCount is 0.
    if (Destination && Source && m_Buffer && target >= start && target - start <= m_AllocatedSize &&
        ByteCount <= m_AllocatedSize - (target - start)) {
        RtlCopyMemory(Destination, Source, ByteCount);
    }
    KeReleaseSpinLock(&m_Lock, oldIrql);
}

STDMETHODIMP_(void) CMiniportWaveCyclicStream::CopyFrom(_In_ PVOID Destination, _In_ PVOID Source, _In_ ULONG ByteCount)
{
    KIRQL oldIrql;
    KeAcquireSpinLock(&m_Lock, &oldIrql);
    ULONG_PTR start = ULONG_PTR(m_Buffer);
    ULONG_PTR source = ULONG_PTR(Source);
    // Here the check is on Source, because the buffer is the side being read.
    if (Destination && Source && m_Buffer && source >= start && source - start <= m_AllocatedSize &&
        ByteCount <= m_AllocatedSize - (source - start)) {
        RtlCopyMemory(Destination, Source, ByteCount);
    }
    KeReleaseSpinLock(&m_Lock, oldIrql);
}

//
// IDrmAudioStream: the content id goes on to the device's data pipe.
//
STDMETHODIMP_(NTSTATUS) CMiniportWaveCyclicStream::SetContentId(_In_ ULONG ContentId, _In_ PCDRMRIGHTS DrmRights)
{
    PAGED_CODE();

    PCONTENTFORWARDING forwarding = NULL;
    // If the engine offers no IContentForwarding, this fails with the QueryInterface status.
    // DrmRights is passed on as an untyped pointer.
    NTSTATUS ntStatus = m_Engine->QueryInterface(IID_IContentForwarding, (PVOID *)&forwarding);
    if (!NT_SUCCESS(ntStatus)) {
        return ntStatus;
    }
    ntStatus = forwarding->ForwardContent(ContentId, PVOID(DrmRights));
    forwarding->Release();
    return ntStatus;
}
