//
// AsioStreaming.cpp
//
// The owner's streaming: the device registers as a client of priority 5 on every active USB
// stream, attaches and starts those clients, stops them, and hands running streams over across
// a power-down. Everything here runs at PASSIVE_LEVEL under the ASIO lock.
//
#include "usb/device/UsbAudioDevice.h"
#include "asio/AsioFormats.h"
#include "asio/AsioPlan.h"
#include "config/BuildConfig.h"

#include <ksmedia.h>
#include <usbdlib.h>

// The vendor request that starts (1) and stops (0) the streaming of the listed devices.
#define ASIO_VENDOR_STREAM_REQUEST  0x07
#define ASIO_VENDOR_STREAM_START    1
#define ASIO_VENDOR_STREAM_STOP     0

// Frames between the last attach and the start of the clients.
#define ASIO_START_FRAME_DELAY      5

// On success the caller holds a reference from QueryInterface and must Release it. Stream is
// cleared before the engine is looked up, so a failed GetEngine leaves it NULL.
NTSTATUS CUsbAudioDevice::GetAsioUsbStream(_In_ ULONG Index, _Out_ PUSBAUDIOSTREAM *Stream)
{
    PAGED_CODE();

    *Stream = NULL;
    PSTREAMENGINE engine;
    NTSTATUS ntStatus = GetEngine(Index, &engine);
    if (NT_SUCCESS(ntStatus))
    {
        ntStatus = engine->QueryInterface(IID_IUsbAudioStream, (PVOID *)Stream);
    }
    return ntStatus;
}

// An entry carries audio only when it has a mapped shared buffer and its state is marked active.
// The open, start and fill paths pass over every other entry.
BOOLEAN CUsbAudioDevice::IsAsioEntryActive(_In_ ULONG Index)
{
    return GetAsioStreamTableEntry(Index)->SharedBuffer != NULL && m_AsioStreamState[Index].Active;
}

PCyclicClientRecord CUsbAudioDevice::GetAsioClient(_In_ ULONG Index)
{
    return GetAsioStreamTableEntry(Index)->ClientRecord;
}

// The transfer path looks for its entry by the record: the field changes under the ring lock.
void CUsbAudioDevice::SetAsioClient(_In_ ULONG Index, _In_opt_ PCyclicClientRecord Client)
{
    KIRQL oldIrql = KeAcquireSpinLockRaiseToDpc(&m_AsioRingLock);
    GetAsioStreamTableEntry(Index)->ClientRecord = Client;
    KeReleaseSpinLock(&m_AsioRingLock, oldIrql);
}

// Builds the wanted shape from the owner's kind, type and rate and from the entry's channel count.
// It returns the first engine format that matches channels, rate, bits, valid bits and subformat
// exactly. Format is zeroed first, so any failure leaves zeros in it.
NTSTATUS CUsbAudioDevice::BuildAsioStreamFormat(_In_ ULONG Index, _Out_ PWAVEFORMATEXTENSIBLE Format)
{
    PAGED_CODE();

    RtlZeroMemory(Format, sizeof(*Format));
    PAsioClientRecord owner = m_AsioOwner;
    if (owner == NULL)
    {
        return STATUS_INVALID_PARAMETER;
    }

    WAVEFORMATEXTENSIBLE wanted;
    RtlZeroMemory(&wanted, sizeof(wanted));
    wanted.Format.nChannels = USHORT(m_AsioStreamState[Index].ChannelCount);
    // DSD goes as 64-bit samples at a rate 64 times lower, under a PCM subformat whose Data1 comes
    // from the build config. For example, a DSD rate of 2822400 gives nSamplesPerSec 44100.
    if (owner->FormatKind == ASIO_FORMAT_KIND_DSD)
    {
        wanted.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
        wanted.SubFormat.Data1 = BuildConfig::DsdSubformatData1;
        wanted.Format.wBitsPerSample = 64;
        wanted.Samples.wValidBitsPerSample = 64;
        wanted.Format.nSamplesPerSec = owner->SampleRate / 64;
    }
    else
    {
        // For example, ASIO_ST_INT32_LSB24 gives a 32-bit container with 24 valid bits. A sample
        // type missing from this table leaves both widths at zero.
        static const struct { ULONG Type; USHORT Bits; USHORT ValidBits; } bitsByType[] = {
            {ASIO_ST_INT16_LSB, 16, 16}, {ASIO_ST_INT24_LSB, 24, 24}, {ASIO_ST_INT32_LSB, 32, 32},
            {ASIO_ST_INT32_LSB16, 32, 16}, {ASIO_ST_INT32_LSB18, 32, 18}, {ASIO_ST_INT32_LSB20, 32, 20},
            {ASIO_ST_INT32_LSB24, 32, 24},
        };
        wanted.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
        wanted.Format.nSamplesPerSec = owner->SampleRate;
        for (ULONG row = 0; row < RTL_NUMBER_OF(bitsByType); row++)
        {
            if (bitsByType[row].Type == owner->SampleType)
            {
                wanted.Format.wBitsPerSample = bitsByType[row].Bits;
                wanted.Samples.wValidBitsPerSample = bitsByType[row].ValidBits;
            }
        }
    }

    PSTREAMENGINE engine;
    NTSTATUS ntStatus = GetEngine(Index, &engine);
    if (!NT_SUCCESS(ntStatus))
    {
        return ntStatus;
    }
    ULONG formatCount = engine->GetFormatCount();
    for (ULONG formatIndex = 0; formatIndex < formatCount; formatIndex++)
    {
        WAVEFORMATEXTENSIBLE format;
        if (NT_SUCCESS(engine->GetFormat(formatIndex, &format)) &&
            format.Format.nChannels == wanted.Format.nChannels &&
            format.Format.nSamplesPerSec == wanted.Format.nSamplesPerSec &&
            format.Format.wBitsPerSample == wanted.Format.wBitsPerSample &&
            format.Samples.wValidBitsPerSample == wanted.Samples.wValidBitsPerSample &&
            IsEqualGUID(format.SubFormat, wanted.SubFormat))
        {
            *Format = format;
            return STATUS_SUCCESS;
        }
    }
    return STATUS_NO_MATCH;
}

//
// The walks over the entries that hold a registration: Unregister removes it, StopAndDetach stops
// and detaches the client. A stream that cannot be reached ends the walk, or is skipped when
// SkipUnreachable is set (the clean-ups of a failed open or start).
//
void CUsbAudioDevice::WalkAsioClients(_In_ ULONG Action, _In_ BOOLEAN SkipUnreachable)
{
    PAGED_CODE();

    for (ULONG index = 0; index < m_AsioStreamCount; index++)
    {
        PCyclicClientRecord client = GetAsioClient(index);
        if (client == NULL)
        {
            continue;
        }
        PUSBAUDIOSTREAM stream;
        if (!NT_SUCCESS(GetAsioUsbStream(index, &stream)))
        {
            if (SkipUnreachable)
            {
                continue;
            }
            // Without SkipUnreachable an unreachable stream ends the walk, and the entries after
            // it keep their registrations.
            break;
        }
        if (Action == ASIO_WALK_UNREGISTER)
        {
            // Only Unregister clears the record. StopAndDetach leaves it in place, so a later
            // Unregister walk still finds the entry.
            stream->UnregisterClient(client->Registration);
            SetAsioClient(index, NULL);
        }
        else
        {
            stream->StopClient(client->Registration, NULL);
            stream->DetachClient(client->Registration);
        }
        // Drops the reference GetAsioUsbStream handed out.
        stream->Release();
    }
}

// Registers one client per active entry, each with the same plan computed from the owner's kind
// and rate and m_AsioBufferSize. m_AsioOwner must be set. With no active entry the result stays
// STATUS_INVALID_PARAMETER. The first failure ends the loop.
NTSTATUS CUsbAudioDevice::AsioOpenStreams()
{
    PAGED_CODE();

    AsioTransferPlan plan;
    AsioComputePlan(m_AsioOwner->FormatKind, m_AsioOwner->SampleRate, m_AsioBufferSize, &plan);

    NTSTATUS ntStatus = STATUS_INVALID_PARAMETER;
    BOOLEAN registered = FALSE;
    for (ULONG index = 0; index < m_AsioStreamCount; index++)
    {
        if (!IsAsioEntryActive(index))
        {
            continue;
        }
        WAVEFORMATEXTENSIBLE format;
        ntStatus = BuildAsioStreamFormat(index, &format);
        PUSBAUDIOSTREAM stream = NULL;
        if (NT_SUCCESS(ntStatus))
        {
            ntStatus = GetAsioUsbStream(index, &stream);
        }
        if (NT_SUCCESS(ntStatus))
        {
            PCyclicClientRecord client = NULL;
            ntStatus = stream->RegisterClient(CLIENT_PRIORITY_ASIO, &format, plan.MillisecondsPerTransfer,
                                              plan.TransfersInFlight, OnAsioNotify, this, &client);
            if (NT_SUCCESS(ntStatus))
            {
                // The record is stored only after registration succeeds, so the clean-up walk
                // finds exactly the entries that were registered.
                SetAsioClient(index, client);
                registered = TRUE;
            }
        }
        if (stream != NULL)
        {
            stream->Release();
        }
        if (!NT_SUCCESS(ntStatus))
        {
            break;
        }
    }

    if (!NT_SUCCESS(ntStatus) && registered)
    {
        // SkipUnreachable lets the clean-up pass a stream it cannot reach and still unregister the
        // rest.
        WalkAsioClients(ASIO_WALK_UNREGISTER, TRUE);
    }
    return ntStatus;
}

// Only active entries hold a registration.
void CUsbAudioDevice::AsioCloseStreams()
{
    PAGED_CODE();

    WalkAsioClients(ASIO_WALK_UNREGISTER, FALSE);
}

NTSTATUS CUsbAudioDevice::AsioStartStreams()
{
    PAGED_CODE();

    // Attach every active stream's client; the clients start together a few frames after the
    // last attach.
    NTSTATUS ntStatus = STATUS_SUCCESS;
    ULONG startFrame = 0;
    // startFrame is passed by address into every AttachClient, so after the loop it holds what the
    // last attach left in it.
    for (ULONG index = 0; NT_SUCCESS(ntStatus) && index < m_AsioStreamCount; index++)
    {
        PCyclicClientRecord client = GetAsioClient(index);
        if (!IsAsioEntryActive(index) || client == NULL)
        {
            continue;
        }
        WAVEFORMATEXTENSIBLE format;
        ntStatus = BuildAsioStreamFormat(index, &format);
        PUSBAUDIOSTREAM stream = NULL;
        if (NT_SUCCESS(ntStatus))
        {
            ntStatus = GetAsioUsbStream(index, &stream);
        }
        if (NT_SUCCESS(ntStatus))
        {
            ULONG milliseconds;
            ntStatus = stream->AttachClient(client->Registration, &milliseconds, &startFrame);
        }
        if (stream != NULL)
        {
            stream->Release();
        }
    }

    // An attach failure stops and detaches the clients but keeps their registrations;
    // AsioCloseStreams removes those later.
    if (!NT_SUCCESS(ntStatus))
    {
        WalkAsioClients(ASIO_WALK_STOP_AND_DETACH, TRUE);
        return ntStatus;
    }

    startFrame += ASIO_START_FRAME_DELAY;

    // Capture first, then render; each pass ends at its first failure.
    static const ULONG passes[] = {1, 0};
    for (ULONG pass = 0; pass < RTL_NUMBER_OF(passes); pass++)
    {
        for (ULONG index = 0; index < m_AsioStreamCount; index++)
        {
            PCyclicClientRecord client = GetAsioClient(index);
            // The pass values are compared with IsInput, so the first pass takes the capture
            // entries and the second the render ones.
            if (!IsAsioEntryActive(index) || client == NULL || m_AsioStreamState[index].IsInput != passes[pass])
            {
                continue;
            }
            PUSBAUDIOSTREAM stream;
            NTSTATUS startStatus = GetAsioUsbStream(index, &stream);
            if (NT_SUCCESS(startStatus))
            {
                ULONG milliseconds = 2;
                startStatus = stream->StartClient(client->Registration, startFrame, &milliseconds, NULL);
                stream->Release();
            }
            // A start failure ends only its own pass. The other pass still runs, and the function
            // still marks streaming and returns success.
            if (!NT_SUCCESS(startStatus))
            {
                break;
            }
        }
    }

    // Streaming is marked and the vendor start is sent even after a failed start. AsioPowerDown
    // and AsioDeviceGone then still see the streams as running and stop them.
    m_AsioStreaming = 1;
    SendAsioVendorRequest(ASIO_VENDOR_STREAM_START);
    return STATUS_SUCCESS;
}

// Stops and detaches every registered client without unregistering it, then clears the streaming
// mark that the power and removal paths test.
void CUsbAudioDevice::AsioStopStreams()
{
    PAGED_CODE();

    WalkAsioClients(ASIO_WALK_STOP_AND_DETACH, FALSE);
    m_AsioStreaming = 0;
    SendAsioVendorRequest(ASIO_VENDOR_STREAM_STOP);
}

// Resets the counters and positions of every entry with a shared buffer under the ring lock, so no
// transfer sees a half-reset state. The period event is installed in the same hold. Without an
// owner the plan stays zero, so render entries get no period bytes.
void CUsbAudioDevice::SetupAsioBuffers(_In_opt_ PKEVENT PeriodEvent)
{
    PAGED_CODE();

    AsioTransferPlan plan = {0, 0, 0};
    ULONG formatKind = ASIO_FORMAT_KIND_PCM;
    ULONG sampleType = ASIO_ST_INT16_LSB;
    ULONG rate = 0;
    if (m_AsioOwner != NULL)
    {
        formatKind = m_AsioOwner->FormatKind;
        sampleType = m_AsioOwner->SampleType;
        rate = m_AsioOwner->SampleRate;
        AsioComputePlan(formatKind, rate, m_AsioBufferSize, &plan);
    }

    KIRQL oldIrql = KeAcquireSpinLockRaiseToDpc(&m_AsioRingLock);
    for (ULONG index = 0; index < m_AsioStreamCount; index++)
    {
        PAsioStreamState state = &m_AsioStreamState[index];
        if (GetAsioStreamTableEntry(index)->SharedBuffer == NULL)
        {
            continue;
        }
        state->TransferCounter = 0;
        state->StartOffset = 0;
        state->RingPosition = 0;
        state->PeriodBytes = 0;
        if (!state->IsInput)
        {
            ULONGLONG perMillisecond = AsioBytesPerMillisecond(formatKind, sampleType, rate, state->ChannelCount);
            // For example, 2 transfers in flight of 1 ms each at 384 bytes per millisecond give
            // 768 period bytes. A product above MAXULONG is clamped.
            ULONGLONG periodBytes = ULONGLONG(plan.TransfersInFlight) * plan.MillisecondsPerTransfer * perMillisecond;
            state->PeriodBytes = periodBytes > MAXULONG ? MAXULONG : ULONG(periodBytes);
            // A buffer of two transfers starts one transfer before the end of the ring.
            ULONGLONG transferBytes = plan.MillisecondsPerTransfer * perMillisecond;
            // For example, a 4096-byte ring with 384-byte transfers starts at 3712, and
            // StartOffset keeps that start. A transfer longer than the ring leaves both at 0.
            if (plan.Transfers == 2 && transferBytes <= state->DataBytes)
            {
                state->RingPosition = state->DataBytes - ULONG(transferBytes);
                state->StartOffset = state->RingPosition;
            }
        }
        MirrorAsioHeader(index);
    }
    // The event changes while the ring lock is held, so AsioOnTransferDone sees either the old
    // event or the new one. A NULL argument turns the period signal off.
    m_AsioPeriodEvent = PeriodEvent;
    KeReleaseSpinLock(&m_AsioRingLock, oldIrql);
}

// Overwrites every active ring with its entry's IdleByte under the ring lock; Stop calls it once
// the streams are stopped.
void CUsbAudioDevice::FillAsioRings()
{
    PAGED_CODE();

    KIRQL oldIrql = KeAcquireSpinLockRaiseToDpc(&m_AsioRingLock);
    for (ULONG index = 0; index < m_AsioStreamCount; index++)
    {
        PAsioStreamState state = &m_AsioStreamState[index];
        if (IsAsioEntryActive(index))
        {
            RtlFillMemory(state->Ring, state->DataBytes, state->IdleByte);
        }
    }
    KeReleaseSpinLock(&m_AsioRingLock, oldIrql);
}

// Sends only to devices whose vendor and product IDs are in the build's list. The request is a
// vendor device request with no data stage, with the start or stop value in wValue. The status of
// SubmitUrb is not looked at.
void CUsbAudioDevice::SendAsioVendorRequest(_In_ USHORT Value)
{
    PAGED_CODE();

    BOOLEAN listed = FALSE;
    for (ULONG row = 0; row < RTL_NUMBER_OF(BuildConfig::AsioVendorStartDevices); row++)
    {
        if (BuildConfig::AsioVendorStartDevices[row].VendorId == m_VendorId &&
            BuildConfig::AsioVendorStartDevices[row].ProductId == m_ProductId)
        {
            listed = TRUE;
        }
    }
    if (!listed)
    {
        return;
    }

    struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST urb;
    RtlZeroMemory(&urb, sizeof(urb));
    UsbBuildVendorRequest(&urb, URB_FUNCTION_VENDOR_DEVICE, USHORT(sizeof(urb)), 0, 0,
                          ASIO_VENDOR_STREAM_REQUEST, Value, 0, NULL, NULL, 0, NULL);
    SubmitUrb(PURB(&urb));
}

// Drops the reference Start took on the client's event. The device's pointer is cleared only when
// it is that same event.
void CUsbAudioDevice::ReleaseAsioPeriodEvent(_In_ PAsioClientRecord Client)
{
    PAGED_CODE();

    // A client without an event is left as it is, so a second call does nothing.
    PKEVENT event = Client->PeriodEvent;
    if (event == NULL)
    {
        return;
    }
    // Out of the transfer path's reach before the reference goes.
    KIRQL oldIrql = KeAcquireSpinLockRaiseToDpc(&m_AsioRingLock);
    if (m_AsioPeriodEvent == event)
    {
        m_AsioPeriodEvent = NULL;
    }
    KeReleaseSpinLock(&m_AsioRingLock, oldIrql);
    Client->PeriodEvent = NULL;
    KeClearEvent(event);
    ObDereferenceObject(event);
}

// Only the owner may start, and only while it holds no event. The handle is referenced in user
// mode with EVENT_MODIFY_STATE, so a handle that lacks that right or is not an event fails before
// anything changes.
STDMETHODIMP_(NTSTATUS) CUsbAudioDevice::Start(_In_ PFILE_OBJECT FileObject, _In_ PHANDLE PeriodEvent)
{
    PAGED_CODE();

    NTSTATUS ntStatus;
    m_AsioLock.Lock();

    PAsioClientRecord client = FindAsioClient(FileObject);
    if (client == NULL || client != m_AsioOwner || client->PeriodEvent != NULL || PeriodEvent == NULL)
    {
        ntStatus = STATUS_INVALID_PARAMETER;
    }
    else
    {
        PVOID event = NULL;
        ntStatus = ObReferenceObjectByHandle(*PeriodEvent, EVENT_MODIFY_STATE, *ExEventObjectType, UserMode, &event,
                                             NULL);
        if (NT_SUCCESS(ntStatus))
        {
            // The owner holds the event whatever the start gives: it stops before it starts again.
            // Positions and counters are set up before the streams start: the first transfers
            // already take data from the rings.
            client->PeriodEvent = PKEVENT(event);
            SetupAsioBuffers(PKEVENT(event));
            ntStatus = AsioStartStreams();
        }
    }

    m_AsioLock.Unlock();
    return ntStatus;
}

//
// The parked Stop is taken out of its slot under the cancel spin lock, by whichever of the cancel
// routine and the other paths comes first; the one that takes it completes it.
//
VOID CUsbAudioDevice::CancelAsioStop(_In_ PDEVICE_OBJECT DeviceObject, _In_ PIRP Irp)
{
    UNREFERENCED_PARAMETER(DeviceObject);

    CUsbAudioDevice *device = (CUsbAudioDevice *)Irp->Tail.Overlay.DriverContext[0];
    // The slot is cleared only if it still holds this IRP. The cancel spin lock is held on entry
    // and is released before the IRP is completed.
    if (device->m_AsioParkedStop == Irp)
    {
        device->m_AsioParkedStop = NULL;
    }
    IoReleaseCancelSpinLock(Irp->CancelIrql);

    Irp->IoStatus.Status = STATUS_CANCELLED;
    Irp->IoStatus.Information = 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
}

// A NULL file object completes any parked Stop; otherwise only a Stop parked for that file is
// completed. Clearing the slot and the cancel routine under the cancel lock claims the IRP, so the
// cancel routine can no longer complete it.
void CUsbAudioDevice::CompleteParkedAsioStop(_In_opt_ PFILE_OBJECT FileObject, _In_ NTSTATUS Status)
{
    PAGED_CODE();

    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    PIRP irp = m_AsioParkedStop;
    if (irp != NULL && (FileObject == NULL || IoGetCurrentIrpStackLocation(irp)->FileObject == FileObject))
    {
        m_AsioParkedStop = NULL;
        IoSetCancelRoutine(irp, NULL);
    }
    else
    {
        irp = NULL;
    }
    IoReleaseCancelSpinLock(irql);

    if (irp != NULL)
    {
        irp->IoStatus.Status = Status;
        irp->IoStatus.Information = 0;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
    }
}

// At D0 the owner holding an event stops: the event is released, the streams are stopped unless a
// power-down already did so, and the rings are filled. Below D0 the owner's IRP is parked until
// AsioRunParkedStop runs it.
STDMETHODIMP_(NTSTATUS) CUsbAudioDevice::Stop(_In_ PFILE_OBJECT FileObject, _In_ PIRP Irp)
{
    PAGED_CODE();

    NTSTATUS ntStatus = STATUS_SUCCESS;
    m_AsioLock.Lock();

    PAsioClientRecord client = FindAsioClient(FileObject);
    if (m_PowerState != PowerDeviceD0)
    {
        // Below D0 only the owner's Stop waits for the return to D0, and only one.
        ntStatus = STATUS_INVALID_PARAMETER;
        if (client != NULL && client == m_AsioOwner && Irp != NULL)
        {
            KIRQL irql;
            IoAcquireCancelSpinLock(&irql);
            if (m_AsioParkedStop == NULL)
            {
                // An IRP already cancelled is not parked, since a cancel routine set now would
                // never be called.
                if (Irp->Cancel)
                {
                    ntStatus = STATUS_CANCELLED;
                }
                else
                {
                    Irp->Tail.Overlay.DriverContext[0] = this;
                    // The IRP is marked pending, given its cancel routine and stored, all under
                    // the cancel lock, so a cancel from here on finds it in the slot.
                    IoMarkIrpPending(Irp);
                    IoSetCancelRoutine(Irp, CancelAsioStop);
                    m_AsioParkedStop = Irp;
                    ntStatus = STATUS_PENDING;
                }
            }
            IoReleaseCancelSpinLock(irql);
        }
    }
    else if (client == NULL || client != m_AsioOwner || client->PeriodEvent == NULL)
    {
        ntStatus = STATUS_INVALID_PARAMETER;
    }
    else
    {
        ReleaseAsioPeriodEvent(client);
        // Streams a power-down already stopped are not stopped again. Clearing the mark keeps
        // AsioPowerUp from restarting them.
        if (m_AsioStoppedByPower)
        {
            m_AsioStoppedByPower = 0;
        }
        else
        {
            AsioStopStreams();
        }
        FillAsioRings();
    }

    m_AsioLock.Unlock();
    return ntStatus;
}

//
// The power hand-off.
//

void CUsbAudioDevice::AsioPowerDown()
{
    PAGED_CODE();

    m_AsioLock.Lock();
    if (m_AsioStreaming)
    {
        AsioStopStreams();
        if (m_AsioOwner != NULL && m_AsioOwner->PeriodEvent != NULL)
        {
            KeClearEvent(m_AsioOwner->PeriodEvent);
        }
        m_AsioStoppedByPower = 1;
    }
    m_AsioLock.Unlock();
}

// Restarts only what a power-down stopped, and only while the owner still holds an event. The
// start status is dropped, and the mark is cleared either way.
void CUsbAudioDevice::AsioPowerUp()
{
    PAGED_CODE();

    m_AsioLock.Lock();
    if (m_AsioStoppedByPower)
    {
        if (m_AsioOwner != NULL && m_AsioOwner->PeriodEvent != NULL)
        {
            // Positions and counters restart from zero before the first transfer can move them.
            SetupAsioBuffers(m_AsioOwner->PeriodEvent);
            AsioStartStreams();
        }
        m_AsioStoppedByPower = 0;
    }
    m_AsioLock.Unlock();
}

// Claims the parked Stop under the cancel lock, as CompleteParkedAsioStop does, then runs Stop
// again with the file object the IRP carries. Any status but STATUS_PENDING is completed here
// through PcCompleteIrp.
void CUsbAudioDevice::AsioRunParkedStop()
{
    PAGED_CODE();

    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    PIRP irp = m_AsioParkedStop;
    if (irp != NULL)
    {
        m_AsioParkedStop = NULL;
        IoSetCancelRoutine(irp, NULL);
    }
    IoReleaseCancelSpinLock(irql);

    if (irp != NULL)
    {
        NTSTATUS ntStatus = Stop(IoGetCurrentIrpStackLocation(irp)->FileObject, irp);
        if (ntStatus == STATUS_PENDING)
        {
            // Below D0 again: it waits once more.
            return;
        }
        irp->IoStatus.Information = 0;
        PcCompleteIrp(m_FunctionalDeviceObject, irp, ntStatus);
    }
}

// Completes a parked Stop with STATUS_DEVICE_NOT_CONNECTED and stops running streams. It drops the
// power mark so nothing restarts, then removes every registration, all under the ASIO lock.
void CUsbAudioDevice::AsioDeviceGone()
{
    PAGED_CODE();

    m_AsioLock.Lock();
    CompleteParkedAsioStop(NULL, STATUS_DEVICE_NOT_CONNECTED);
    if (m_AsioStreaming)
    {
        AsioStopStreams();
    }
    m_AsioStoppedByPower = 0;
    AsioCloseStreams();
    m_AsioLock.Unlock();
}
