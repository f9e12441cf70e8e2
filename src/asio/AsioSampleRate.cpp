//
// AsioSampleRate.cpp
//
// The device's sample rate and the clients' format kinds (PCM or DSD), each tested against every
// ASIO stream's format list.
//
#include "usb/device/UsbAudioDevice.h"
#include "asio/AsioFormats.h"

// Has the callback shape TestAsioStreams takes, so the same walk over the ASIO streams can test a
// rate here or a format kind in TestFormatKind.
static BOOLEAN TestSampleRate(_In_ PSTREAMENGINE Engine, _In_ ULONG FormatKind, _In_ ULONG Rate)
{
    return SupportsSampleRate(Engine, FormatKind, Rate);
}

// Takes a third argument only to share that shape; the kind alone is tested.
static BOOLEAN TestFormatKind(_In_ PSTREAMENGINE Engine, _In_ ULONG FormatKind, _In_ ULONG Unused)
{
    UNREFERENCED_PARAMETER(Unused);
    return SupportsFormatKind(Engine, FormatKind);
}

// Reports the device-wide rate kept in m_AsioSettings, which is the same for every client; any
// client found for the file object may read it.
STDMETHODIMP_(NTSTATUS) CUsbAudioDevice::GetSampleRate(_In_ PFILE_OBJECT FileObject, _Out_ PULONG Rate)
{
    PAGED_CODE();

    NTSTATUS ntStatus = STATUS_INVALID_PARAMETER;
    m_AsioLock.Lock();

    if (FindAsioClient(FileObject) != NULL && Rate != NULL)
    {
        *Rate = m_AsioSettings.SampleRate;
        ntStatus = STATUS_SUCCESS;
    }

    m_AsioLock.Unlock();
    return ntStatus;
}

// Tests the rate against the streams under the client's own format kind and stores nothing, so a
// later SetSampleRate has to test it again.
STDMETHODIMP_(NTSTATUS) CUsbAudioDevice::CanSampleRate(_In_ PFILE_OBJECT FileObject, _In_ PULONG Rate)
{
    PAGED_CODE();

    NTSTATUS ntStatus = STATUS_INVALID_PARAMETER;
    m_AsioLock.Lock();

    PAsioClientRecord client = FindAsioClient(FileObject);
    if (client != NULL && Rate != NULL)
    {
        ntStatus = TestAsioStreams(TestSampleRate, client->FormatKind, *Rate);
    }

    m_AsioLock.Unlock();
    return ntStatus;
}

STDMETHODIMP_(NTSTATUS) CUsbAudioDevice::SetSampleRate(_In_ PFILE_OBJECT FileObject, _In_ PULONG Rate)
{
    PAGED_CODE();

    NTSTATUS ntStatus = STATUS_INVALID_PARAMETER;
    m_AsioLock.Lock();

    PAsioClientRecord client = FindAsioClient(FileObject);
    // A rate must fit the client's kind: PCM takes rates below ASIO_DSD_MINIMUM_RATE and DSD takes
    // rates at or above it. A mismatch, no engine or a missing client leaves
    // STATUS_INVALID_PARAMETER without testing the streams.
    if (client == NULL || Rate == NULL || GetEngineCount() == 0)
    {
        // Nothing to set.
    }
    else if ((client->FormatKind == ASIO_FORMAT_KIND_PCM && *Rate < ASIO_DSD_MINIMUM_RATE) ||
             (client->FormatKind == ASIO_FORMAT_KIND_DSD && *Rate >= ASIO_DSD_MINIMUM_RATE))
    {
        ULONG rate = *Rate;
        ntStatus = TestAsioStreams(TestSampleRate, client->FormatKind, rate);
        if (NT_SUCCESS(ntStatus))
        {
            // The rate becomes the device's and is stored. A client without buffers also takes it
            // into its own record, which BuildAsioStreamFormat reads for the owner. A client with
            // buffers keeps its old rate until it resets.
            m_AsioSettings.SampleRate = rate;
            StoreAsioSetting(ASIO_STORED_SAMPLE_RATE, rate);
            if (client->BuffersCreated)
            {
                // Running streams keep their rate until the clients reset.
                SignalAsioClients();
            }
            else
            {
                client->SampleRate = rate;
            }
        }
    }

    m_AsioLock.Unlock();
    return ntStatus;
}

STDMETHODIMP_(NTSTATUS) CUsbAudioDevice::CanFormatKind(_In_ PFILE_OBJECT FileObject, _In_ PULONG FormatKind)
{
    PAGED_CODE();

    NTSTATUS ntStatus = STATUS_INVALID_PARAMETER;
    m_AsioLock.Lock();

    if (FindAsioClient(FileObject) != NULL && FormatKind != NULL)
    {
        ntStatus = TestAsioStreams(TestFormatKind, *FormatKind, 0);
    }

    m_AsioLock.Unlock();
    return ntStatus;
}

// The kind is kept only in this client's record and is tested against the streams alone, not
// against the current device rate.
STDMETHODIMP_(NTSTATUS) CUsbAudioDevice::SetFormatKind(_In_ PFILE_OBJECT FileObject, _In_ PULONG FormatKind)
{
    PAGED_CODE();

    NTSTATUS ntStatus = STATUS_INVALID_PARAMETER;
    m_AsioLock.Lock();

    PAsioClientRecord client = FindAsioClient(FileObject);
    if (client != NULL && FormatKind != NULL)
    {
        ULONG kind = *FormatKind;
        ntStatus = TestAsioStreams(TestFormatKind, kind, 0);
        if (NT_SUCCESS(ntStatus))
        {
            client->FormatKind = kind;
        }
    }

    m_AsioLock.Unlock();
    return ntStatus;
}

STDMETHODIMP_(NTSTATUS) CUsbAudioDevice::GetFormatKind(_In_ PFILE_OBJECT FileObject, _Out_ PULONG FormatKind)
{
    PAGED_CODE();

    NTSTATUS ntStatus = STATUS_INVALID_PARAMETER;
    m_AsioLock.Lock();

    PAsioClientRecord client = FindAsioClient(FileObject);
    if (client != NULL && FormatKind != NULL)
    {
        *FormatKind = client->FormatKind;
        ntStatus = STATUS_SUCCESS;
    }

    m_AsioLock.Unlock();
    return ntStatus;
}
