//
// Uac1StreamingParser.cpp: CUsbAudioFunction::ParseAudioStreaming: every AudioStreaming interface
// of a class 1.0 function becomes one stream engine with the formats of all its alternate
// settings and the topology entities of its signal path.
//
// The walk over the interfaces is StreamingWalk.cpp's; this file reads the class 1.0 descriptors,
// whose lengths the walk has checked (Uac1StreamingDescriptorMinimumLength).
//

#include "usb/function/UsbAudioFunction.h"
#include "usb/stream/UsbAudioStream.h"
#include "usb/units/UacUnit.h"

#include <ksmedia.h>
#include <usbaudio.h>

// AS_GENERAL
#define AS_GENERAL_TERMINAL_LINK    3
#define AS_GENERAL_FORMAT_TAG       5

// FORMAT_TYPE
#define FORMAT_TYPE_TYPE            3
#define FORMAT_TYPE_CHANNELS        4
#define FORMAT_TYPE_SUBFRAME        5
#define FORMAT_TYPE_RESOLUTION      6
#define FORMAT_TYPE_RATE_COUNT      7
#define FORMAT_TYPE_RATES           8

// A capture format with fewer channels is offered a second time without a channel mask.
#define CAPTURE_UNMASKED_BELOW      4

// The rates a continuous range offers: the table rates inside it.
static const ULONG g_ContinuousRates[] = {8000, 11025, 16000, 22050, 32000, 44100, 48000, 88200, 96000};

typedef struct _CHANNEL_MASK
{
    UCHAR Channels;
    ULONG Mask;
} CHANNEL_MASK;

static const CHANNEL_MASK g_RenderMasks[] = {
    {1, KSAUDIO_SPEAKER_MONO},
    {2, KSAUDIO_SPEAKER_STEREO},
    {4, 0x33},
    {6, 0x3F},
    {8, 0x63F},
};

static const CHANNEL_MASK g_CaptureMasks[] = {
    {1, KSAUDIO_SPEAKER_MONO},
    {2, KSAUDIO_SPEAKER_STEREO},
};

static ULONG ChannelMask(_In_ BOOLEAN Capture, _In_ UCHAR Channels)
{
    const CHANNEL_MASK *masks = Capture ? g_CaptureMasks : g_RenderMasks;
    ULONG count = Capture ? RTL_NUMBER_OF(g_CaptureMasks) : RTL_NUMBER_OF(g_RenderMasks);
    for (ULONG i = 0; i < count; i++) {
        if (masks[i].Channels == Channels) {
            return masks[i].Mask;
        }
    }
    return 0;
}

static ULONG ReadRate(_In_ const UCHAR *Bytes)
{
    return ULONG(Bytes[0]) | ULONG(Bytes[1]) << 8 | ULONG(Bytes[2]) << 16;
}

//
// The stream of an AudioStreaming interface: its direction from the terminal its AS_GENERAL
// links to, registered as an engine of the function and given its path.
//
NTSTATUS CUsbAudioFunction::CreateUac1Stream(_Inout_ STREAMING_WALK *Walk)
{
    PAGED_CODE();

    CUacUnit *terminal;
    ULONG capture;
    ULONG terminalNode;
    NTSTATUS ntStatus = FindStreamingTerminal(Walk->General[AS_GENERAL_TERMINAL_LINK], &terminal, &capture,
                                              &terminalNode);
    if (!NT_SUCCESS(ntStatus)) {
        return ntStatus;
    }

    CUsbAudioStream *stream;
    if (capture) {
        stream = new (NonPagedPoolNx, m_StreamTag) CUac1CaptureStream(NULL, Walk->InterfaceNumber, terminalNode);
    } else {
        stream = new (NonPagedPoolNx, m_StreamTag) CUac1RenderStream(NULL, Walk->InterfaceNumber, terminalNode);
    }
    return RegisterStream(stream, capture, terminalNode, &Walk->Stream);
}

//
// The formats of one FORMAT_TYPE descriptor (type I or III, its length checked by the caller):
// one per rate, or two per rate for a type III stream. Every rate is checked before the first
// format is added, so a refused descriptor adds nothing.
//
NTSTATUS CUsbAudioFunction::AddUac1Formats(_In_ CUsbAudioStream *Stream, _In_ const UCHAR *FormatType,
                                           _In_ USHORT FormatTag, _In_ ULONG AlternateSetting,
                                           _In_ const WAVEFORMATEXTENSIBLE *Template)
{
    PAGED_CODE();

    const GUID *subFormats[2];
    ULONG subFormatCount;
    if (FormatType[FORMAT_TYPE_TYPE] == USB_AUDIO_FORMAT_TYPE_I) {
        subFormats[0] = &KSDATAFORMAT_SUBTYPE_PCM;
        subFormatCount = 1;
    } else if (FormatTag & USB_AUDIO_FORMAT_TAG_IEC1937_AC3) {
        subFormats[0] = &KSDATAFORMAT_SUBTYPE_IEC61937_DOLBY_DIGITAL;
        subFormats[1] = &KSDATAFORMAT_SUBTYPE_IEC61937_WMA_PRO;
        subFormatCount = 2;
    } else {
        return STATUS_UNSUCCESSFUL;
    }

    if (Template->Format.nBlockAlign == 0) {
        return STATUS_INVALID_PARAMETER;
    }

    ULONG rateCount = FormatType[FORMAT_TYPE_RATE_COUNT];
    ULONG lowest = 0;
    ULONG highest = 0;
    if (rateCount == 0) {
        // A continuous range, its bounds in either order.
        ULONG first = ReadRate(FormatType + FORMAT_TYPE_RATES);
        ULONG second = ReadRate(FormatType + FORMAT_TYPE_RATES + 3);
        lowest = min(first, second);
        highest = max(first, second);
        for (ULONG i = 0; i < RTL_NUMBER_OF(g_ContinuousRates); i++) {
            if (g_ContinuousRates[i] >= lowest && g_ContinuousRates[i] <= highest) {
                rateCount++;
            }
        }
        if (rateCount == 0) {
            return STATUS_INVALID_PARAMETER;
        }
    }

    PULONG rates = (PULONG)ExAllocatePoolWithTag(PagedPool, rateCount * sizeof(ULONG),
                                                 USB_AUDIO_FUNCTION_TAG);
    if (rates == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    if (FormatType[FORMAT_TYPE_RATE_COUNT] == 0) {
        ULONG count = 0;
        for (ULONG i = 0; i < RTL_NUMBER_OF(g_ContinuousRates); i++) {
            if (g_ContinuousRates[i] >= lowest && g_ContinuousRates[i] <= highest) {
                rates[count++] = g_ContinuousRates[i];
            }
        }
    } else {
        for (ULONG i = 0; i < rateCount; i++) {
            rates[i] = ReadRate(FormatType + FORMAT_TYPE_RATES + 3 * i);
        }
    }

    // A rate of 0, or one whose byte rate does not fit the format, is no format.
    NTSTATUS ntStatus = STATUS_SUCCESS;
    for (ULONG i = 0; i < rateCount; i++) {
        if (rates[i] == 0 || ULONGLONG(rates[i]) * Template->Format.nBlockAlign > MAXULONG) {
            ntStatus = STATUS_INVALID_PARAMETER;
        }
    }

    for (ULONG i = 0; NT_SUCCESS(ntStatus) && i < rateCount; i++) {
        WAVEFORMATEXTENSIBLE format = *Template;
        format.Format.nSamplesPerSec = rates[i];
        format.Format.nAvgBytesPerSec = rates[i] * format.Format.nBlockAlign;
        for (ULONG j = 0; NT_SUCCESS(ntStatus) && j < subFormatCount; j++) {
            format.SubFormat = *subFormats[j];
            ntStatus = Stream->AddStreamFormat(&format, AlternateSetting);
        }
    }

    ExFreePoolWithTag(rates, USB_AUDIO_FUNCTION_TAG);
    return ntStatus;
}

//
// The format template of a FORMAT_TYPE (type I or III, its length checked): everything but the
// rate and the subformat. No channels or an empty subframe is no format.
//
static NTSTATUS BuildFormatTemplate(_In_ const UCHAR *Descriptor, _In_ BOOLEAN Capture,
                                    _Out_ WAVEFORMATEXTENSIBLE *Format)
{
    PAGED_CODE();

    RtlZeroMemory(Format, sizeof(*Format));

    UCHAR channels = Descriptor[FORMAT_TYPE_CHANNELS];
    UCHAR subframe = Descriptor[FORMAT_TYPE_SUBFRAME];
    if (channels == 0 || subframe == 0) {
        return STATUS_INVALID_PARAMETER;
    }

    Format->Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    Format->Format.nChannels = channels;
    Format->Format.nBlockAlign = USHORT(channels * subframe);
    Format->Format.wBitsPerSample = USHORT(subframe * 8);
    Format->Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
    Format->Samples.wValidBitsPerSample = Descriptor[FORMAT_TYPE_RESOLUTION];
    Format->dwChannelMask = ChannelMask(Capture, channels);
    return STATUS_SUCCESS;
}

//
// A FORMAT_TYPE of type I or III: the formats of every rate, with the channel mask of the
// stream's direction; a capture stream of fewer than four channels gets each once more without
// a mask.
//
NTSTATUS CUsbAudioFunction::AddUac1FormatType(_In_ STREAMING_WALK *Walk, _In_ const UCHAR *FormatType)
{
    PAGED_CODE();

    UCHAR formatType = FormatType[FORMAT_TYPE_TYPE];
    if (formatType != USB_AUDIO_FORMAT_TYPE_I && formatType != USB_AUDIO_FORMAT_TYPE_III) {
        return STATUS_INVALID_PARAMETER;
    }
    USHORT formatTag = USHORT(Walk->General[AS_GENERAL_FORMAT_TAG] | Walk->General[AS_GENERAL_FORMAT_TAG + 1] << 8);

    BOOLEAN capture = Walk->Stream->IsCapture() != 0;
    WAVEFORMATEXTENSIBLE format;
    NTSTATUS ntStatus = BuildFormatTemplate(FormatType, capture, &format);
    if (NT_SUCCESS(ntStatus)) {
        ntStatus = AddUac1Formats(Walk->Stream, FormatType, formatTag, Walk->AlternateSetting, &format);
    }
    if (NT_SUCCESS(ntStatus) && capture && format.Format.nChannels < CAPTURE_UNMASKED_BELOW) {
        format.dwChannelMask = 0;
        ntStatus = AddUac1Formats(Walk->Stream, FormatType, formatTag, Walk->AlternateSetting, &format);
    }
    return ntStatus;
}

STDMETHODIMP_(NTSTATUS) CUsbAudioFunction::ParseAudioStreaming(_In_ PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                                               _In_ PUSB_INTERFACE_DESCRIPTOR StreamingInterface,
                                                               _In_ ULONG Length)
{
    PAGED_CODE();

    static const AUDIO_STREAMING_CLASS uac1StreamingClass = {
        0,
        Uac1StreamingDescriptorMinimumLength,
        &CUsbAudioFunction::CreateUac1Stream,
        &CUsbAudioFunction::AddUac1FormatType,
        &CUsbAudioFunction::AddSoftwareNodes,
    };

    return WalkAudioStreaming(&uac1StreamingClass, ConfigurationDescriptor, StreamingInterface, Length);
}
