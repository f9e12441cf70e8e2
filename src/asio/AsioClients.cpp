//
// AsioClients.cpp
//
// The device's ASIO clients: one record per open file, its notify event, the owner state, and
// the helpers every operation shares (client lookup, signalling, the walk over ASIO streams and
// the stored settings).
//
#include "usb/device/UsbAudioDevice.h"
#include "config/Settings.h"

// Priority increment of the notify events.
#define ASIO_SIGNAL_INCREMENT   8

// Linear search of the client list by file object; returns NULL for a file that is not open here.
// Every caller shown holds m_AsioLock around the search.
PAsioClientRecord CUsbAudioDevice::FindAsioClient(_In_ PFILE_OBJECT FileObject)
{
    PAGED_CODE();

    for (PLIST_ENTRY entry = m_AsioClients.Flink; entry != &m_AsioClients; entry = entry->Flink)
    {
        PAsioClientRecord client = CONTAINING_RECORD(entry, AsioClientRecord, Links);
        if (client->FileObject == FileObject)
        {
            return client;
        }
    }
    return NULL;
}

// Sets the notify event of each client that registered one and skips the rest; m_AsioLock is not
// taken here.
void CUsbAudioDevice::SignalAsioClients()
{
    PAGED_CODE();

    for (PLIST_ENTRY entry = m_AsioClients.Flink; entry != &m_AsioClients; entry = entry->Flink)
    {
        PAsioClientRecord client = CONTAINING_RECORD(entry, AsioClientRecord, Links);
        if (client->NotifyEvent)
        {
            KeSetEvent(client->NotifyEvent, ASIO_SIGNAL_INCREMENT, FALSE);
        }
    }
}

// Drops each object reference the record holds, then frees the record. It does not unlink it, so
// the record must already be off the client list, as Close ensures.
void CUsbAudioDevice::FreeAsioClient(_In_ PAsioClientRecord Client)
{
    PAGED_CODE();

    if (Client->Process)
    {
        ObDereferenceObject(Client->Process);
        Client->Process = NULL;
    }
    if (Client->PeriodEvent)
    {
        ObDereferenceObject(Client->PeriodEvent);
        Client->PeriodEvent = NULL;
    }
    if (Client->NotifyEvent)
    {
        ObDereferenceObject(Client->NotifyEvent);
        Client->NotifyEvent = NULL;
    }
    ExFreePoolWithTag(Client, ASIO_CLIENT_TAG);
}

// Starting at *Index, returns the first engine whose info carries ENGINE_INFO_FLAG_ASIO; engines
// whose info cannot be read are skipped. On a find, *Index is set to that engine and GetEngine's
// status is returned. Example: engine 0 is not ASIO and engines 1 and 2 are; from 0 it returns 1,
// the caller's index++ gives 2, and from 3 it returns STATUS_NO_MORE_ENTRIES with *Index = 3.
NTSTATUS CUsbAudioDevice::NextAsioStream(_Inout_ PULONG Index, _Out_ PSTREAMENGINE *Engine)
{
    PAGED_CODE();

    *Engine = NULL;
    ULONG engineCount = GetEngineCount();
    for (ULONG index = *Index; index < engineCount; index++)
    {
        EngineInfo info;
        // Zeroed so that fields GetEngineInfo does not fill read as 0 rather than stack leftovers.
        RtlZeroMemory(&info, sizeof(info));
        if (!NT_SUCCESS(GetEngineInfo(index, &info)) || !(info.Flags & ENGINE_INFO_FLAG_ASIO))
        {
            continue;
        }
        *Index = index;
        return GetEngine(index, Engine);
    }
    *Index = engineCount;
    return STATUS_NO_MORE_ENTRIES;
}

// Succeeds only when every ASIO stream passes Test. The first failing stream gives
// STATUS_UNSUCCESSFUL, a device with no ASIO streams keeps STATUS_INVALID_PARAMETER, and a walk
// error is passed on.
NTSTATUS CUsbAudioDevice::TestAsioStreams(_In_ PFN_ASIO_STREAM_TEST Test, _In_ ULONG FormatKind, _In_ ULONG Value)
{
    PAGED_CODE();

    NTSTATUS ntStatus = STATUS_INVALID_PARAMETER;
    PSTREAMENGINE engine;
    NTSTATUS walk;
    for (ULONG index = 0; (walk = NextAsioStream(&index, &engine)) == STATUS_SUCCESS; index++)
    {
        if (!Test(engine, FormatKind, Value))
        {
            return STATUS_UNSUCCESSFUL;
        }
        ntStatus = STATUS_SUCCESS;
    }
    return walk == STATUS_NO_MORE_ENTRIES ? ntStatus : walk;
}

// The values of the stored ASIO settings, by ASIO_STORED_* index.
static const PCWSTR AsioStoredValueNames[ASIO_STORED_COUNT] = {
    ASIO_BIT_DEPTH_VALUE,
    ASIO_LATENCY_VALUE,
    ASIO_SAMPLE_RATE_VALUE,
};

// Writes the value to the device's settings only when it differs from the last stored value or
// nothing has been stored yet. The cache and StoredMask are updated only after a successful write,
// so a failed write is tried again on the next call. Setting must be below ASIO_STORED_COUNT,
// which only the ASSERT checks.
void CUsbAudioDevice::StoreAsioSetting(_In_ ULONG Setting, _In_ ULONG Value)
{
    PAGED_CODE();

    ASSERT(Setting < ASIO_STORED_COUNT);
    const ULONG bit = 1UL << Setting;
    if ((m_AsioSettings.StoredMask & bit) && m_AsioSettings.Stored[Setting] == Value)
    {
        return;
    }
    if (NT_SUCCESS(AccessBinarySetting(m_FunctionalDeviceObject, SETTINGS_WRITE, &Value, sizeof(Value),
                                       AsioStoredValueNames[Setting])))
    {
        m_AsioSettings.Stored[Setting] = Value;
        m_AsioSettings.StoredMask |= bit;
    }
}

STDMETHODIMP_(NTSTATUS) CUsbAudioDevice::Open(_In_ PFILE_OBJECT FileObject)
{
    PAGED_CODE();

    // Before the ASIO lock: the watch's lock comes first.
    AsioWatchDevice(&m_AsioWatch);

    NTSTATUS ntStatus = STATUS_SUCCESS;
    m_AsioLock.Lock();

    // Every record is non-paged: the clients of one device are capped.
    PAsioClientRecord client = NULL;
    // With ASIO_MAX_CLIENTS (64) records open, no allocation is made and the open fails with the
    // same status as a failed allocation.
    if (m_AsioClientCount < ASIO_MAX_CLIENTS)
    {
        client = PAsioClientRecord(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(AsioClientRecord), ASIO_CLIENT_TAG));
    }
    if (client == NULL)
    {
        ntStatus = STATUS_UNSUCCESSFUL;
    }
    else
    {
        // Zeroing leaves both events NULL and BuffersCreated at 0 until later calls set them.
        RtlZeroMemory(client, sizeof(*client));
        client->FileObject = FileObject;
        // Create runs in the opening process: its buffers will be mapped there.
        client->Process = PsGetCurrentProcess();
        // The reference is held until FreeAsioClient; CheckRequestor compares later callers
        // against this process.
        ObReferenceObject(client->Process);
        // A new client starts from the device's current settings with the PCM kind.
        client->SampleType = m_AsioSettings.SampleType;
        client->LatencyIndex = m_AsioSettings.LatencyIndex;
        client->SampleRate = m_AsioSettings.SampleRate;
        client->FormatKind = ASIO_FORMAT_KIND_PCM;
        InsertHeadList(&m_AsioClients, &client->Links);
        // The count is kept in step with the list; Open checks it against the cap and Close
        // decrements it.
        m_AsioClientCount++;
    }

    m_AsioLock.Unlock();
    return ntStatus;
}

STDMETHODIMP_(NTSTATUS) CUsbAudioDevice::Reserved(_In_ PFILE_OBJECT FileObject)
{
    PAGED_CODE();

    UNREFERENCED_PARAMETER(FileObject);
    // This entry point always fails.
    return STATUS_UNSUCCESSFUL;
}

STDMETHODIMP_(NTSTATUS) CUsbAudioDevice::Close(_In_ PFILE_OBJECT FileObject)
{
    PAGED_CODE();

    NTSTATUS ntStatus = STATUS_SUCCESS;
    m_AsioLock.Lock();

    PAsioClientRecord client = FindAsioClient(FileObject);
    if (client == NULL)
    {
        ntStatus = STATUS_UNSUCCESSFUL;
    }
    else
    {
        // Normally the cleanup of the file has let go of all this already.
        if (m_AsioOwner == client && client->BuffersCreated)
        {
            // Runs while m_AsioOwner still names this client, before the owner fields are cleared
            // below.
            TearDownAsioOwner(client);
        }
        ReleaseAsioPeriodEvent(client);
        CompleteParkedAsioStop(FileObject, STATUS_CANCELLED);

        if (m_AsioOwner == client)
        {
            // The owner state is reset only when the closing client is the owner; another client's
            // ownership survives.
            m_AsioOwner = NULL;
            m_AsioOwned = 0;
        }
        // With no buffers owned, the type chosen last becomes the one buffers are sized by.
        if (m_AsioOwned == 0)
        {
            // Stored first, then applied; the applied type changes even when the store fails.
            StoreAsioSetting(ASIO_STORED_SAMPLE_TYPE, m_AsioSettings.PendingSampleType);
            m_AsioSettings.SampleType = m_AsioSettings.PendingSampleType;
        }
        // Unlinked before FreeAsioClient, which frees the memory without touching the list.
        RemoveEntryList(&client->Links);
        m_AsioClientCount--;
        FreeAsioClient(client);
    }

    m_AsioLock.Unlock();
    return ntStatus;
}

// Only a known file used from a process other than its opener is denied; an unknown file object
// passes with STATUS_SUCCESS.
STDMETHODIMP_(NTSTATUS) CUsbAudioDevice::CheckRequestor(_In_ PFILE_OBJECT FileObject)
{
    PAGED_CODE();

    m_AsioLock.Lock();
    PAsioClientRecord client = FindAsioClient(FileObject);
    NTSTATUS ntStatus = client != NULL && client->Process != PsGetCurrentProcess() ? STATUS_ACCESS_DENIED
                                                                                    : STATUS_SUCCESS;
    m_AsioLock.Unlock();
    return ntStatus;
}

// One notify event per client: a second call while one is set fails until ClearNotifyEvent
// releases it.
STDMETHODIMP_(NTSTATUS) CUsbAudioDevice::SetNotifyEvent(_In_ PFILE_OBJECT FileObject, _In_ PHANDLE Event)
{
    PAGED_CODE();

    NTSTATUS ntStatus;
    m_AsioLock.Lock();

    PAsioClientRecord client = FindAsioClient(FileObject);
    if (client == NULL || client->NotifyEvent != NULL || Event == NULL)
    {
        ntStatus = STATUS_INVALID_PARAMETER;
    }
    else
    {
        // The handle is the caller's: it must name an event of its own process that it may set.
        PVOID event = NULL;
        // UserMode makes the handle lookup check the caller's access to the event. The reference
        // is kept until ClearNotifyEvent or FreeAsioClient drops it.
        ntStatus = ObReferenceObjectByHandle(*Event, EVENT_MODIFY_STATE, *ExEventObjectType, UserMode, &event,
                                             NULL);
        if (NT_SUCCESS(ntStatus))
        {
            client->NotifyEvent = PKEVENT(event);
        }
    }

    m_AsioLock.Unlock();
    return ntStatus;
}

STDMETHODIMP_(NTSTATUS) CUsbAudioDevice::ClearNotifyEvent(_In_ PFILE_OBJECT FileObject)
{
    PAGED_CODE();

    NTSTATUS ntStatus = STATUS_SUCCESS;
    m_AsioLock.Lock();

    PAsioClientRecord client = FindAsioClient(FileObject);
    // Fails when no event is registered, so one registration cannot be released twice.
    if (client == NULL || client->NotifyEvent == NULL)
    {
        ntStatus = STATUS_INVALID_PARAMETER;
    }
    else
    {
        ObDereferenceObject(client->NotifyEvent);
        client->NotifyEvent = NULL;
    }

    m_AsioLock.Unlock();
    return ntStatus;
}

// Reports the device-wide m_AsioOwned, so every client reads the same value.
STDMETHODIMP_(NTSTATUS) CUsbAudioDevice::GetOwnerState(_In_ PFILE_OBJECT FileObject, _Out_ PULONG State)
{
    PAGED_CODE();

    NTSTATUS ntStatus = STATUS_SUCCESS;
    m_AsioLock.Lock();

    if (FindAsioClient(FileObject) == NULL || State == NULL)
    {
        ntStatus = STATUS_INVALID_PARAMETER;
    }
    else
    {
        *State = m_AsioOwned;
    }

    m_AsioLock.Unlock();
    return ntStatus;
}
