//
// AsioChannels.cpp
//
// The channels of the ASIO streams: totals per direction and each channel's description.
//
#include "usb/device/UsbAudioDevice.h"
#include "asio/AsioFormats.h"

// The engine's name as GetChannelInfo reads it: 51 characters with the NUL.
#define ASIO_ENGINE_NAME_BYTES  102
// The engine-name buffer is allocated and freed under this tag, which is the same tag the client
// records use.
#define ASIO_ENGINE_NAME_TAG    ASIO_CLIENT_TAG

// Words of the GetChannels reply.
#define ASIO_CHANNELS_BYTES     16

// Under the ASIO lock, and only for a known client whose reply is exactly 16 bytes, counts every
// ASIO stream and sums the widest PCM channel count per direction. Streams go in word 0, outputs
// in word 1 and inputs in word 2; word 3 stays zero. For example, one playback engine with 8 PCM
// channels and one capture engine with 2 gives {2, 8, 2, 0}.
STDMETHODIMP_(NTSTATUS) CUsbAudioDevice::GetChannels(_In_ PFILE_OBJECT FileObject, _Out_ PULONG Channels,
                                                     _In_ ULONG OutputLength)
{
    PAGED_CODE();

    NTSTATUS ntStatus = STATUS_INVALID_PARAMETER;
    m_AsioLock.Lock();

    if (FindAsioClient(FileObject) != NULL && Channels != NULL && OutputLength == ASIO_CHANNELS_BYTES)
    {
        // Zeroed first, so a failed walk or a device with no ASIO streams leaves an all-zero reply
        // behind its error status.
        RtlZeroMemory(Channels, ASIO_CHANNELS_BYTES);
        ULONG streams = 0;
        ULONG outputs = 0;
        ULONG inputs = 0;
        PSTREAMENGINE engine;
        NTSTATUS walk;
        // NextAsioStream moves index onto the engine it found, so index++ steps past that engine.
        for (ULONG index = 0; (walk = NextAsioStream(&index, &engine)) == STATUS_SUCCESS; index++)
        {
            // The totals count PCM channels, whatever the client's kind.
            if (engine->IsCapture())
            {
                inputs += GetMaxPcmChannels(engine);
            }
            else
            {
                outputs += GetMaxPcmChannels(engine);
            }
            streams++;
        }
        if (walk != STATUS_NO_MORE_ENTRIES)
        {
            // Any status other than end-of-list comes from GetEngine for a found engine; it is
            // returned and the totals are dropped.
            ntStatus = walk;
        }
        else if (streams != 0)
        {
            // Reached only when at least one ASIO stream was counted; with none the status stays
            // STATUS_INVALID_PARAMETER.
            Channels[0] = streams;
            Channels[1] = outputs;
            Channels[2] = inputs;
            ntStatus = STATUS_SUCCESS;
        }
    }

    m_AsioLock.Unlock();
    return ntStatus;
}

// Maps the caller's direction and channel index to one stream. Streams of the other direction are
// skipped, and each remaining stream covers as many channels as its widest format of the client's
// kind. Example: playback streams of 8 and 2 PCM channels and channel 9: the first covers 0-7,
// streamStart becomes 8, and the second matches with local index 1, giving "<name>_01 ch". An
// index past every stream returns STATUS_INVALID_PARAMETER.
STDMETHODIMP_(NTSTATUS) CUsbAudioDevice::GetChannelInfo(_In_ PFILE_OBJECT FileObject, _Inout_ ASIOChannelInfo *Info,
                                                        _In_ ULONG OutputLength)
{
    PAGED_CODE();

    NTSTATUS ntStatus = STATUS_INVALID_PARAMETER;
    m_AsioLock.Lock();

    PAsioClientRecord client = FindAsioClient(FileObject);
    // Allocated before the arguments are checked, so a failed allocation reports
    // STATUS_INSUFFICIENT_RESOURCES even for bad arguments; it is freed at the end on every path.
    PWSTR engineName = PWSTR(ExAllocatePoolWithTag(PagedPool, ASIO_ENGINE_NAME_BYTES, ASIO_ENGINE_NAME_TAG));
    if (engineName == NULL)
    {
        ntStatus = STATUS_INSUFFICIENT_RESOURCES;
    }
    else if (client != NULL && Info != NULL && OutputLength == sizeof(ASIOChannelInfo))
    {
        Info->channelGroup = 0;
        BOOLEAN dsd = client->FormatKind == ASIO_FORMAT_KIND_DSD;
        ULONG wantCapture = Info->isInput != 0;
        // A negative channel lies before every stream.
        LONGLONG channel = Info->channel;
        LONGLONG streamStart = 0;
        PSTREAMENGINE engine;
        // Starting at end-of-list means a negative channel, which never enters the loop, ends with
        // STATUS_INVALID_PARAMETER.
        NTSTATUS walk = STATUS_NO_MORE_ENTRIES;
        for (ULONG index = 0; channel >= 0 && (walk = NextAsioStream(&index, &engine)) == STATUS_SUCCESS; index++)
        {
            // Both sides are reduced to 0 or 1 before comparing, so any nonzero IsCapture value
            // counts as capture.
            if ((engine->IsCapture() != 0) != (wantCapture != 0))
            {
                continue;
            }
            ULONG channels = dsd ? GetMaxDsdChannels(engine) : GetMaxPcmChannels(engine);
            if (channel < streamStart + channels)
            {
                // GetName leaves an empty name when the engine has none.
                engine->GetName(engineName, ASIO_ENGINE_NAME_BYTES / sizeof(WCHAR));
                // Terminates the last of the 51 WCHARs whatever GetName wrote.
                engineName[ASIO_ENGINE_NAME_BYTES / sizeof(WCHAR) - 1] = UNICODE_NULL;
                RtlZeroMemory(Info->name, sizeof(Info->name));
                // The count of sizeof - 1 keeps the last byte zeroed by RtlZeroMemory, so the name
                // stays terminated even when _snprintf truncates.
                _snprintf(Info->name, sizeof(Info->name) - 1, "%ws_%02d ch", engineName,
                          int(channel - streamStart));
                // This reports whether any client owns the buffers, not whether this client does.
                Info->isActive = m_AsioOwner != NULL ? 1 : 0;
                // PCM channels report the device's current sample type, not the type stored in the
                // client record.
                Info->type = dsd ? ASIO_ST_DSD_INT8_MSB1 : LONG(m_AsioSettings.SampleType);
                ntStatus = STATUS_SUCCESS;
                break;
            }
            streamStart += channels;
        }
        // A walk error replaces STATUS_INVALID_PARAMETER only when no channel matched.
        if (ntStatus != STATUS_SUCCESS && walk != STATUS_NO_MORE_ENTRIES)
        {
            ntStatus = walk;
        }
    }

    if (engineName != NULL)
    {
        ExFreePoolWithTag(engineName, ASIO_ENGINE_NAME_TAG);
    }
    m_AsioLock.Unlock();
    return ntStatus;
}
