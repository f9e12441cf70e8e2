//
// AsioBuffers.cpp
//
// The owner's shared buffers: one per ASIO stream, a 40-byte header and the ring, allocated as
// whole pages of non-paged pool and mapped into the owner's process through an MDL. The header
// is only a mirror for the client; the driver acts on its own copy (AsioStreamState).
//
#include "usb/device/UsbAudioDevice.h"
#include "asio/AsioFormats.h"
#include "asio/AsioPlan.h"

#include <excpt.h>

// The ring follows the header.
#define ASIO_HEADER_BYTES   sizeof(AsioBufferHeader)
// Slots of the address array as the device writes them.
#define ASIO_ADDRESS_SLOT_BYTES 8

//
// Unmaps one user mapping in the process it was made in, attaching to it when the caller runs
// elsewhere.
//
static void UnmapFromProcess(_In_ PEPROCESS Process, _In_ PVOID UserAddress, _In_ PMDL Mdl)
{
    PAGED_CODE();

    if (Process == NULL || Process == PsGetCurrentProcess())
    {
        MmUnmapLockedPages(UserAddress, Mdl);
        return;
    }
    KAPC_STATE apcState;
    KeStackAttachProcess(Process, &apcState);
    MmUnmapLockedPages(UserAddress, Mdl);
    KeUnstackDetachProcess(&apcState);
}

void CUsbAudioDevice::MirrorAsioHeader(_In_ ULONG Index)
{
    PAsioStreamEntry entry = GetAsioStreamTableEntry(Index);
    PAsioStreamState state = &m_AsioStreamState[Index];
    AsioBufferHeader *header = (AsioBufferHeader *)entry->SharedBuffer;
    if (header == NULL)
    {
        return;
    }
    header->Active = state->Active;
    header->IsInput = state->IsInput;
    header->ChannelCount = state->ChannelCount;
    header->FirstChannel = state->FirstChannel;
    header->DataBytes = state->DataBytes;
    header->RingPosition = state->RingPosition;
    header->StartOffset = state->StartOffset;
    header->PeriodBytes = state->PeriodBytes;
    header->ClockFlag = state->ClockFlag;
    header->TransferCounter = state->TransferCounter;
}

NTSTATUS CUsbAudioDevice::CreateAsioBuffer(_In_ ULONG Index, _In_ ULONG DataBytes, _In_ UCHAR IdleByte)
{
    PAGED_CODE();

    PAsioStreamEntry entry = GetAsioStreamTableEntry(Index);
    PAsioStreamState state = &m_AsioStreamState[Index];

    // Whole pages: the mapping hands the client every byte of them.
    ULONG bufferBytes = ULONG(ROUND_TO_PAGES(ULONGLONG(ASIO_HEADER_BYTES) + DataBytes));
    PUCHAR buffer = PUCHAR(ExAllocatePoolWithTag(NonPagedPoolNx, bufferBytes, ASIO_BUFFER_TAG));
    if (buffer == NULL)
    {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(buffer, bufferBytes);
    RtlFillMemory(buffer + ASIO_HEADER_BYTES, DataBytes, IdleByte);
    entry->SharedBuffer = buffer;
    state->Ring = buffer + ASIO_HEADER_BYTES;
    state->BufferBytes = bufferBytes;
    state->DataBytes = DataBytes;
    state->IdleByte = IdleByte;

    PMDL mdl = IoAllocateMdl(buffer, bufferBytes, FALSE, TRUE, NULL);
    if (mdl == NULL)
    {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    entry->Mdl = mdl;
    MmBuildMdlForNonPagedPool(mdl);

    // A user-mode mapping that cannot be made raises: its exception is the status.
    NTSTATUS ntStatus = STATUS_SUCCESS;
    __try
    {
        entry->UserAddress = MmMapLockedPagesSpecifyCache(mdl, UserMode, MmCached, NULL, FALSE,
                                                          HighPagePriority | MdlMappingNoExecute);
    }
    __except (EXCEPTION_EXECUTE_HANDLER)
    {
        entry->UserAddress = NULL;
        ntStatus = GetExceptionCode();
    }
    return ntStatus;
}

void CUsbAudioDevice::ReleaseAsioBuffers()
{
    PAGED_CODE();

    for (ULONG index = 0; index < m_AsioStreamTableCount; index++)
    {
        PAsioStreamEntry entry = GetAsioStreamTableEntry(index);
        if (entry->UserAddress != NULL)
        {
            UnmapFromProcess(m_AsioProcess, entry->UserAddress, entry->Mdl);
        }
        if (entry->Mdl != NULL)
        {
            IoFreeMdl(entry->Mdl);
        }
        KIRQL oldIrql = KeAcquireSpinLockRaiseToDpc(&m_AsioRingLock);
        PVOID buffer = entry->SharedBuffer;
        entry->SharedBuffer = NULL;
        entry->UserAddress = NULL;
        entry->Mdl = NULL;
        RtlZeroMemory(&m_AsioStreamState[index], sizeof(AsioStreamState));
        KeReleaseSpinLock(&m_AsioRingLock, oldIrql);
        if (buffer != NULL)
        {
            ExFreePoolWithTag(buffer, ASIO_BUFFER_TAG);
        }
    }
    if (m_AsioProcess != NULL)
    {
        ObDereferenceObject(m_AsioProcess);
        m_AsioProcess = NULL;
    }
}

//
// Checks of the owner's format before anything is sized: PCM needs a committed type with a frame
// size, the owner's own type equal to it (rings and periods are sized by the two) and a rate of
// at least one millisecond unit.
//
static BOOLEAN IsOwnerFormatUsable(_In_ PAsioClientRecord Client, _In_ ULONG CommittedType)
{
    PAGED_CODE();

    if (Client->FormatKind == ASIO_FORMAT_KIND_DSD)
    {
        return Client->SampleRate >= ASIO_DSD_MINIMUM_RATE;
    }
    if (Client->FormatKind != ASIO_FORMAT_KIND_PCM || Client->SampleRate >= ASIO_DSD_MINIMUM_RATE)
    {
        return FALSE;
    }
    return AsioSampleBytes(CommittedType) != 0 && Client->SampleType == CommittedType &&
           Client->SampleRate >= ASIO_PCM_RATE_UNIT;
}

//
// Steps 4 on of CreateBuffers: the buffers, their activation, the addresses, the clock flag and
// the registrations. The caller releases everything on failure.
//
static BOOLEAN ChannelInStream(_In_ ULONG Channel, _In_ PAsioStreamState State)
{
    return Channel >= State->FirstChannel && Channel - State->FirstChannel < State->ChannelCount;
}

STDMETHODIMP_(NTSTATUS) CUsbAudioDevice::CreateBuffers(_In_ PFILE_OBJECT FileObject, _In_ AsioBufferRequest *Request,
                                                       _Out_ PVOID *Addresses, _Inout_ PULONG Length)
{
    PAGED_CODE();

    // TRUE: the device is gone.
    if (CheckPortAndReset())
    {
        return STATUS_INVALID_PARAMETER;
    }

    NTSTATUS ntStatus = STATUS_SUCCESS;
    m_AsioLock.Lock();

    PAsioClientRecord client = FindAsioClient(FileObject);
    if (Request == NULL || Addresses == NULL || Length == NULL || client == NULL)
    {
        m_AsioLock.Unlock();
        return STATUS_INVALID_PARAMETER;
    }
    if (m_AsioOwner == NULL)
    {
        m_AsioOwner = client;
        m_AsioOwned = 1;
    }
    // One set of buffers per owner; the format is checked before anything is sized.
    if (m_AsioOwner != client || client->BuffersCreated || m_AsioStreamState == NULL ||
        !IsOwnerFormatUsable(client, m_AsioSettings.SampleType))
    {
        m_AsioLock.Unlock();
        return STATUS_INVALID_PARAMETER;
    }

    // What the request says, read once: the addresses are written over the same buffer.
    ULONG entryCount = Request->EntryCount;
    ULONG bufferFrames = Request->BufferFrames;
    ULONG formatKind = client->FormatKind;
    ULONG rate = client->SampleRate;

    // Step 4: a buffer for every ASIO stream.
    ULONG engineCount = GetEngineCount();
    m_AsioStreamCount = engineCount < m_AsioStreamTableCount ? engineCount : m_AsioStreamTableCount;
    ULONG asioStreams = 0;
    ULONG firstChannel[2] = {0, 0};
    PSTREAMENGINE engine;
    for (ULONG index = 0; NT_SUCCESS(ntStatus) && index < m_AsioStreamCount; index++)
    {
        ntStatus = NextAsioStream(&index, &engine);
        if (ntStatus == STATUS_NO_MORE_ENTRIES)
        {
            ntStatus = STATUS_SUCCESS;
            break;
        }
        if (!NT_SUCCESS(ntStatus) || index >= m_AsioStreamCount)
        {
            break;
        }
        ULONG channels = formatKind == ASIO_FORMAT_KIND_DSD ? GetMaxDsdChannels(engine) : GetMaxPcmChannels(engine);
        ULONGLONG dataBytes = AsioRingBytes(formatKind, m_AsioSettings.SampleType, rate, channels);
        // The header's 32-bit fields must describe the ring and its pages.
        if (dataBytes > MAXULONG - ASIO_HEADER_BYTES - PAGE_SIZE)
        {
            ntStatus = STATUS_INVALID_PARAMETER;
            break;
        }
        ntStatus = CreateAsioBuffer(index, ULONG(dataBytes),
                                    formatKind == ASIO_FORMAT_KIND_DSD ? ASIO_DSD_IDLE_BYTE : 0);
        if (NT_SUCCESS(ntStatus))
        {
            PAsioStreamState state = &m_AsioStreamState[index];
            state->IsInput = engine->IsCapture() ? 1 : 0;
            state->ChannelCount = channels;
            state->FirstChannel = firstChannel[state->IsInput];
            firstChannel[state->IsInput] += channels;
            asioStreams++;
        }
    }
    if (NT_SUCCESS(ntStatus) && m_AsioProcess == NULL)
    {
        m_AsioProcess = PsGetCurrentProcess();
        ObReferenceObject(m_AsioProcess);
    }

    if (NT_SUCCESS(ntStatus))
    {
        // Step 5.
        m_AsioBufferSize = bufferFrames;

        // Step 6: the first stream of the entry's direction holding its channel.
        for (ULONG item = 0; item < entryCount; item++)
        {
            AsioBufferEntry request = Request->Entries[item];
            for (ULONG index = 0; index < m_AsioStreamCount; index++)
            {
                PAsioStreamState state = &m_AsioStreamState[index];
                if (GetAsioStreamTableEntry(index)->SharedBuffer != NULL && state->IsInput == request.IsInput &&
                    ChannelInStream(request.Channel, state))
                {
                    state->Active = 1;
                    break;
                }
            }
        }

        // Step 7: one slot per ASIO stream, in index order.
        if (ULONGLONG(*Length) != ULONGLONG(asioStreams) * ASIO_ADDRESS_SLOT_BYTES)
        {
            ntStatus = STATUS_INVALID_PARAMETER;
        }
    }
    if (NT_SUCCESS(ntStatus))
    {
        ULONG slot = 0;
        for (ULONG index = 0; index < m_AsioStreamCount; index++)
        {
            PAsioStreamEntry entry = GetAsioStreamTableEntry(index);
            if (entry->SharedBuffer != NULL)
            {
                Addresses[slot++] = entry->UserAddress;
            }
        }
        *Length = slot * ASIO_ADDRESS_SLOT_BYTES;

        // Step 8: the clock on the last active capture stream, else the last active stream.
        ULONG clock = MAXULONG;
        for (ULONG index = 0; index < m_AsioStreamCount; index++)
        {
            PAsioStreamState state = &m_AsioStreamState[index];
            if (state->Active && (state->IsInput || clock == MAXULONG || !m_AsioStreamState[clock].IsInput))
            {
                clock = index;
            }
        }
        if (clock != MAXULONG)
        {
            m_AsioStreamState[clock].ClockFlag = 1;
        }
        for (ULONG index = 0; index < m_AsioStreamCount; index++)
        {
            MirrorAsioHeader(index);
        }

        // Step 9.
        ntStatus = AsioOpenStreams();
    }

    if (NT_SUCCESS(ntStatus))
    {
        client->BuffersCreated = 1;
    }
    else
    {
        m_AsioOwned = 0;
        ReleaseAsioBuffers();
    }

    m_AsioLock.Unlock();
    return ntStatus;
}

STDMETHODIMP_(NTSTATUS) CUsbAudioDevice::DisposeBuffers(_In_ PFILE_OBJECT FileObject)
{
    PAGED_CODE();

    NTSTATUS ntStatus = STATUS_SUCCESS;
    m_AsioLock.Lock();

    PAsioClientRecord client = FindAsioClient(FileObject);
    if (client == NULL || client != m_AsioOwner)
    {
        ntStatus = STATUS_INVALID_PARAMETER;
    }
    else
    {
        // Running streams stop first, so that no client is left attached to a stream.
        TearDownAsioOwner(client);
    }

    m_AsioLock.Unlock();
    return ntStatus;
}

void CUsbAudioDevice::TearDownAsioOwner(_In_ PAsioClientRecord Client)
{
    PAGED_CODE();

    if (m_AsioStreaming)
    {
        AsioStopStreams();
    }
    m_AsioStoppedByPower = 0;
    ReleaseAsioPeriodEvent(Client);
    AsioCloseStreams();
    ReleaseAsioBuffers();
    Client->BuffersCreated = 0;
    m_AsioOwned = 0;
    m_AsioOwner = NULL;
}

STDMETHODIMP_(NTSTATUS) CUsbAudioDevice::Cleanup(_In_ PFILE_OBJECT FileObject)
{
    PAGED_CODE();

    m_AsioLock.Lock();

    PAsioClientRecord client = FindAsioClient(FileObject);
    if (client != NULL && client == m_AsioOwner)
    {
        TearDownAsioOwner(client);
    }
    CompleteParkedAsioStop(FileObject, STATUS_CANCELLED);

    m_AsioLock.Unlock();
    return STATUS_SUCCESS;
}
