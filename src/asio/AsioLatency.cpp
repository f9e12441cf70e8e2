//
// AsioLatency.cpp
//
// The latency table, the device's latency index and the latencies and buffer sizes that follow
// from it and the client's sample rate. All divisions are integer divisions.
//
#include "usb/device/UsbAudioDevice.h"
#include "asio/AsioFormats.h"

// Milliseconds of each latency index.
static const ULONG g_AsioLatencyTable[ASIO_LATENCY_COUNT] = { 4, 6, 8, 10, 20, 30, 40, 50 };

// The GetLatencyTable reply: the device's index, the entry count, the table.
#define ASIO_LATENCY_TABLE_BYTES    ((2 + ASIO_LATENCY_COUNT) * sizeof(ULONG))

// One-bit samples per millisecond below the lowest one-bit rate.
#define ASIO_DSD_LOW_SAMPLES_PER_MS 2816

// One-bit rates are multiples of these base rates.
#define ASIO_DSD_BASE_44K           44100
#define ASIO_DSD_BASE_48K           48000

// Three cases: with a table and room for (2 + ASIO_LATENCY_COUNT) ULONGs it fills the reply and
// leaves *Length as given; with a table but less room it returns STATUS_BUFFER_TOO_SMALL; with no
// table and *Length 0 it returns the needed size and STATUS_BUFFER_OVERFLOW. An unknown file, or
// no table with a non-zero *Length, gives STATUS_INVALID_PARAMETER.
STDMETHODIMP_(NTSTATUS) CUsbAudioDevice::GetLatencyTable(_In_ PFILE_OBJECT FileObject, _Out_ PULONG Table,
                                                         _Inout_ PULONG Length)
{
    PAGED_CODE();

    NTSTATUS ntStatus = STATUS_INVALID_PARAMETER;
    m_AsioLock.Lock();

    PAsioClientRecord client = FindAsioClient(FileObject);
    if (client == NULL || Length == NULL)
    {
        // Nothing to answer.
    }
    else if (Table != NULL)
    {
        if (*Length < ASIO_LATENCY_TABLE_BYTES)
        {
            ntStatus = STATUS_BUFFER_TOO_SMALL;
        }
        else
        {
            // The client's index is refreshed from the device-wide one, which SetLatencyIndex on
            // any client changes; GetLatencies and GetBufferSize refresh it the same way.
            client->LatencyIndex = m_AsioSettings.LatencyIndex;
            Table[0] = m_AsioSettings.LatencyIndex;
            Table[1] = ASIO_LATENCY_COUNT;
            RtlCopyMemory(&Table[2], g_AsioLatencyTable, sizeof(g_AsioLatencyTable));
            ntStatus = STATUS_SUCCESS;
        }
    }
    else if (*Length == 0)
    {
        *Length = ASIO_LATENCY_TABLE_BYTES;
        ntStatus = STATUS_BUFFER_OVERFLOW;
    }

    m_AsioLock.Unlock();
    return ntStatus;
}

//
// An index the table has no entry for is refused: nothing is stored or signalled.
//
STDMETHODIMP_(NTSTATUS) CUsbAudioDevice::SetLatencyIndex(_In_ PFILE_OBJECT FileObject, _In_ ULONG LatencyIndex)
{
    PAGED_CODE();

    NTSTATUS ntStatus = STATUS_INVALID_PARAMETER;
    m_AsioLock.Lock();

    PAsioClientRecord client = FindAsioClient(FileObject);
    if (client != NULL && LatencyIndex < ASIO_LATENCY_COUNT)
    {
        // Client and device index change together, and the new index is stored and every client
        // signalled, all under the ASIO lock.
        client->LatencyIndex = LatencyIndex;
        m_AsioSettings.LatencyIndex = LatencyIndex;
        StoreAsioSetting(ASIO_STORED_LATENCY, LatencyIndex);
        SignalAsioClients();
        ntStatus = STATUS_SUCCESS;
    }

    m_AsioLock.Unlock();
    return ntStatus;
}

// Latencies[0] is one period in sample frames (PCM) or one-bit samples (DSD), for the device's
// latency index and the client's rate; Latencies[1] is twice that.
STDMETHODIMP_(NTSTATUS) CUsbAudioDevice::GetLatencies(_In_ PFILE_OBJECT FileObject, _Out_ PULONG Latencies)
{
    PAGED_CODE();

    NTSTATUS ntStatus = STATUS_INVALID_PARAMETER;
    m_AsioLock.Lock();

    PAsioClientRecord client = FindAsioClient(FileObject);
    if (client != NULL && Latencies != NULL)
    {
        client->LatencyIndex = m_AsioSettings.LatencyIndex;
        ULONG milliseconds = g_AsioLatencyTable[client->LatencyIndex];
        ULONG rate = client->SampleRate;
        ULONG period;
        if (client->FormatKind == ASIO_FORMAT_KIND_PCM)
        {
            // The rate is divided first: 48000 Hz at 8 ms gives 48 * 8 = 384, and 44100 Hz at 10
            // ms gives 44 * 10 = 440, not 441.
            period = rate / 1000 * milliseconds;
        }
        else if (rate < ASIO_DSD_MINIMUM_RATE)
        {
            // 2816 is what the lowest one-bit rate gives: 2822400 / 44100 = 64, times 44.
            period = milliseconds * ASIO_DSD_LOW_SAMPLES_PER_MS;
        }
        else if (rate % ASIO_DSD_BASE_44K == 0)
        {
            period = milliseconds * (rate / ASIO_DSD_BASE_44K) * (ASIO_DSD_BASE_44K / 1000);
        }
        else
        {
            // Any DSD rate that is not a multiple of 44100 is treated as a multiple of 48000:
            // 3072000 at 10 ms gives 10 * 64 * 48 = 30720.
            period = milliseconds * (rate / ASIO_DSD_BASE_48K) * (ASIO_DSD_BASE_48K / 1000);
        }
        Latencies[0] = period;
        Latencies[1] = period * 2;
        ntStatus = STATUS_SUCCESS;
    }

    m_AsioLock.Unlock();
    return ntStatus;
}

// Sizes holds the shortest buffer, the longest, the current index's buffer and a step, in the
// units of GetLatencies; PCM at 48000 Hz and index 2 gives 192, 2400, 384 and 1. A DSD rate below
// the one-bit minimum, or one that is a multiple of neither base rate, leaves Sizes unwritten and
// returns STATUS_INVALID_PARAMETER.
STDMETHODIMP_(NTSTATUS) CUsbAudioDevice::GetBufferSize(_In_ PFILE_OBJECT FileObject, _Out_ PULONG Sizes)
{
    PAGED_CODE();

    NTSTATUS ntStatus = STATUS_INVALID_PARAMETER;
    m_AsioLock.Lock();

    PAsioClientRecord client = FindAsioClient(FileObject);
    if (client != NULL && Sizes != NULL)
    {
        client->LatencyIndex = m_AsioSettings.LatencyIndex;
        ULONG rate = client->SampleRate;
        if (client->FormatKind == ASIO_FORMAT_KIND_PCM)
        {
            ULONG framesPerMs = rate / 1000;
            Sizes[0] = g_AsioLatencyTable[0] * framesPerMs;
            Sizes[1] = g_AsioLatencyTable[ASIO_LATENCY_COUNT - 1] * framesPerMs;
            Sizes[2] = g_AsioLatencyTable[client->LatencyIndex] * framesPerMs;
            Sizes[3] = 1;
            ntStatus = STATUS_SUCCESS;
        }
        else if (rate >= ASIO_DSD_MINIMUM_RATE && (rate % ASIO_DSD_BASE_44K == 0 || rate % ASIO_DSD_BASE_48K == 0))
        {
            ULONG base = rate % ASIO_DSD_BASE_44K == 0 ? ASIO_DSD_BASE_44K : ASIO_DSD_BASE_48K;
            ULONG multiple = rate / base;
            // At 5644800 the multiple is 128 and samplesPerMs is 128 * 44 = 5632, so the sizes are
            // 33792, 281600, the preferred one and 128.
            ULONG samplesPerMs = multiple * (base / 1000);
            // The shortest DSD buffer is the second entry's.
            ULONG preferred = client->LatencyIndex > 1 ? client->LatencyIndex : 1;
            Sizes[0] = g_AsioLatencyTable[1] * samplesPerMs;
            Sizes[1] = g_AsioLatencyTable[ASIO_LATENCY_COUNT - 1] * samplesPerMs;
            Sizes[2] = g_AsioLatencyTable[preferred] * samplesPerMs;
            Sizes[3] = multiple;
            ntStatus = STATUS_SUCCESS;
        }
    }

    m_AsioLock.Unlock();
    return ntStatus;
}
