//
// AsioSampleTypes.cpp
//
// The sample types every ASIO stream can carry, and the type the clients are asked to reset to.
//
#include "usb/device/UsbAudioDevice.h"
#include "asio/AsioFormats.h"

// The candidates in the order they are reported, with the flag that offers each.
static const struct
{
    ULONG SampleType;
    ULONG Flag;
} g_AsioSampleTypeCandidates[] =
{
    { ASIO_ST_INT16_LSB,    ASIO_TYPE_FLAG_INT16 },
    { ASIO_ST_INT24_LSB,    ASIO_TYPE_FLAG_INT24 },
    { ASIO_ST_INT32_LSB16,  ASIO_TYPE_FLAG_INT32_16 },
    { ASIO_ST_INT32_LSB24,  ASIO_TYPE_FLAG_INT32_24 },
    { ASIO_ST_INT32_LSB,    ASIO_TYPE_FLAG_INT32 },
};

// The reply's head: the pending type and the count.
#define ASIO_SAMPLE_TYPES_HEAD_WORDS    2

//
// With a buffer, the reply is written only when Length holds all of it; without one, a Length
// of 0 asks for the size.
//
STDMETHODIMP_(NTSTATUS) CUsbAudioDevice::GetSampleTypes(_In_ PFILE_OBJECT FileObject, _Out_ PULONG Types,
                                                        _Inout_ PULONG Length)
{
    PAGED_CODE();

    NTSTATUS ntStatus = STATUS_INVALID_PARAMETER;
    m_AsioLock.Lock();

    PAsioClientRecord client = FindAsioClient(FileObject);
    if (client != NULL && Length != NULL && (Types != NULL || *Length == 0))
    {
        ULONG offered = 0;
        for (ULONG candidate = 0; candidate < RTL_NUMBER_OF(g_AsioSampleTypeCandidates); candidate++)
        {
            offered |= g_AsioSampleTypeCandidates[candidate].Flag;
        }
        ULONG streams = 0;
        PSTREAMENGINE engine;
        NTSTATUS walk;
        for (ULONG index = 0; (walk = NextAsioStream(&index, &engine)) == STATUS_SUCCESS; index++)
        {
            offered &= CollectSampleTypes(engine);
            streams++;
        }

        ULONG count = 0;
        ULONG reply[ASIO_SAMPLE_TYPES_HEAD_WORDS + RTL_NUMBER_OF(g_AsioSampleTypeCandidates)];
        for (ULONG candidate = 0; candidate < RTL_NUMBER_OF(g_AsioSampleTypeCandidates); candidate++)
        {
            if (offered & g_AsioSampleTypeCandidates[candidate].Flag)
            {
                reply[ASIO_SAMPLE_TYPES_HEAD_WORDS + count++] = g_AsioSampleTypeCandidates[candidate].SampleType;
            }
        }
        reply[0] = m_AsioSettings.PendingSampleType;
        reply[1] = count;
        ULONG needed = (ASIO_SAMPLE_TYPES_HEAD_WORDS + count) * sizeof(ULONG);

        if (walk != STATUS_NO_MORE_ENTRIES)
        {
            ntStatus = walk;
        }
        else if (Types == NULL)
        {
            *Length = needed;
            ntStatus = streams != 0 ? STATUS_BUFFER_OVERFLOW : STATUS_INVALID_PARAMETER;
        }
        else if (*Length < needed)
        {
            ntStatus = STATUS_BUFFER_TOO_SMALL;
        }
        else
        {
            RtlCopyMemory(Types, reply, needed);
            // The client is taken to use what it was told.
            client->SampleType = m_AsioSettings.PendingSampleType;
            *Length = needed;
            ntStatus = STATUS_SUCCESS;
        }
    }

    m_AsioLock.Unlock();
    return ntStatus;
}

//
// Any value is kept: the clients are asked to reset, and the type becomes the committed one when
// a client closes while no buffers are owned.
//
STDMETHODIMP_(NTSTATUS) CUsbAudioDevice::SetSampleType(_In_ PFILE_OBJECT FileObject, _In_ ULONG SampleType)
{
    PAGED_CODE();

    NTSTATUS ntStatus = STATUS_INVALID_PARAMETER;
    m_AsioLock.Lock();

    PAsioClientRecord client = FindAsioClient(FileObject);
    if (client != NULL)
    {
        client->SampleType = SampleType;
        m_AsioSettings.PendingSampleType = SampleType;
        SignalAsioClients();
        ntStatus = STATUS_SUCCESS;
    }

    m_AsioLock.Unlock();
    return ntStatus;
}
