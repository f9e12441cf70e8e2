//
// AsioProcessWatch.cpp
//
// The process-notify routine and the list of devices it walks. The list lock is taken before a
// device's ASIO lock, never after it; a device leaves the list first thing in its destructor, so
// the routine never reaches a device whose members are going.
//
#include "asio/AsioProcessWatch.h"
#include "usb/device/UsbAudioDevice.h"

static KMUTEX g_AsioWatchLock;
static LIST_ENTRY g_AsioWatchedDevices;
static BOOLEAN g_AsioWatchRegistered;

static CREATE_PROCESS_NOTIFY_ROUTINE_EX AsioProcessNotify;

//
// Runs for every process created and exiting; only an exit (no create information) concerns the
// devices. PASSIVE_LEVEL, in the exiting process's context.
//
static VOID AsioProcessNotify(_In_ PEPROCESS Process, _In_ HANDLE ProcessId, _In_opt_ PPS_CREATE_NOTIFY_INFO CreateInfo)
{
    PAGED_CODE();

    UNREFERENCED_PARAMETER(ProcessId);
    if (CreateInfo != NULL)
    {
        return;
    }
    KeWaitForSingleObject(&g_AsioWatchLock, Executive, KernelMode, FALSE, NULL);
    for (PLIST_ENTRY entry = g_AsioWatchedDevices.Flink; entry != &g_AsioWatchedDevices; entry = entry->Flink)
    {
        CONTAINING_RECORD(entry, ASIO_WATCH_ENTRY, Links)->Device->AsioProcessExiting(Process);
    }
    KeReleaseMutex(&g_AsioWatchLock, FALSE);
}

NTSTATUS AsioStartProcessWatch()
{
    PAGED_CODE();

    KeInitializeMutex(&g_AsioWatchLock, 0);
    InitializeListHead(&g_AsioWatchedDevices);
    NTSTATUS ntStatus = PsSetCreateProcessNotifyRoutineEx(AsioProcessNotify, FALSE);
    g_AsioWatchRegistered = NT_SUCCESS(ntStatus) ? TRUE : FALSE;
    return ntStatus;
}

void AsioStopProcessWatch()
{
    PAGED_CODE();

    if (g_AsioWatchRegistered)
    {
        PsSetCreateProcessNotifyRoutineEx(AsioProcessNotify, TRUE);
        g_AsioWatchRegistered = FALSE;
    }
}

void AsioWatchDevice(_Inout_ PASIO_WATCH_ENTRY Entry)
{
    PAGED_CODE();

    if (!g_AsioWatchRegistered)
    {
        return;
    }
    KeWaitForSingleObject(&g_AsioWatchLock, Executive, KernelMode, FALSE, NULL);
    if (IsListEmpty(&Entry->Links))
    {
        InsertTailList(&g_AsioWatchedDevices, &Entry->Links);
    }
    KeReleaseMutex(&g_AsioWatchLock, FALSE);
}

void AsioUnwatchDevice(_Inout_ PASIO_WATCH_ENTRY Entry)
{
    PAGED_CODE();

    if (IsListEmpty(&Entry->Links))
    {
        return;
    }
    KeWaitForSingleObject(&g_AsioWatchLock, Executive, KernelMode, FALSE, NULL);
    RemoveEntryList(&Entry->Links);
    InitializeListHead(&Entry->Links);
    KeReleaseMutex(&g_AsioWatchLock, FALSE);
}

void CUsbAudioDevice::AsioProcessExiting(_In_ PEPROCESS Process)
{
    PAGED_CODE();

    m_AsioLock.Lock();
    for (PLIST_ENTRY entry = m_AsioClients.Flink; entry != &m_AsioClients; entry = entry->Flink)
    {
        PAsioClientRecord client = CONTAINING_RECORD(entry, AsioClientRecord, Links);
        // The current process is the exiting one: the buffers are unmapped where they were made.
        if (client->Process == Process && client == m_AsioOwner && client->BuffersCreated)
        {
            TearDownAsioOwner(client);
        }
    }
    m_AsioLock.Unlock();
}
