//
// Uac1StreamingParser.cpp: CUsbAudioFunction::ParseAudioStreaming: every AudioStreaming interface
// of a class 1.0 function becomes one stream engine with the formats of all its alternate
// settings and the topology entities of its signal path.
//
// The descriptors come from the device: the walk bounds every descriptor by the bytes left, and
// a field is read only once the descriptor's length covers it (Uac1StreamingDescriptorMinimumLength).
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
// links to, registered as an engine of the function and given its path. The caller owns the
// returned creation reference; on failure a stream already registered stays in the engine list.
//
NTSTATUS CUsbAudioFunction::CreateUac1Stream(_In_ UCHAR InterfaceNumber, _In_ UCHAR TerminalLink,
                                             _Out_ CUsbAudioStream **Stream)
{
    PAGED_CODE();

    *Stream = NULL;

    ITopoEntity *unit;
    NTSTATUS ntStatus = FindEntityById(TerminalLink, &unit);
    if (!NT_SUCCESS(ntStatus)) {
        return ntStatus;
    }

    ULONG capture;
    switch (unit->GetKind()) {
    case UacUnitKindInputTerminal:
        capture = 0;
        break;
    case UacUnitKindOutputTerminal:
        capture = 1;
        break;
    default:
        return STATUS_INVALID_PARAMETER;
    }

    ULONG terminalNode;
    ntStatus = static_cast<CUacUnit *>(static_cast<CTopoEntity *>(unit))->GetOutputNodeId(&terminalNode);
    if (!NT_SUCCESS(ntStatus)) {
        return ntStatus;
    }

    CUsbAudioStream *stream;
    if (capture) {
        stream = new (NonPagedPoolNx, USB_AUDIO_FUNCTION_TAG)
            CUac1CaptureStream(NULL, InterfaceNumber, terminalNode);
    } else {
        stream = new (NonPagedPoolNx, USB_AUDIO_FUNCTION_TAG)
            CUac1RenderStream(NULL, InterfaceNumber, terminalNode);
    }
    if (stream == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    stream->AddRef();

    ntStatus = stream->InitializeStream(capture, PUNKNOWN(static_cast<IAudioFunction *>(this)));
    if (NT_SUCCESS(ntStatus)) {
        ntStatus = AddEngine(static_cast<IStreamEngine *>(static_cast<CStreamEngine *>(stream)));
    }
    if (NT_SUCCESS(ntStatus)) {
        ntStatus = FindStreamPath(stream, terminalNode);
    }

    if (!NT_SUCCESS(ntStatus)) {
        stream->Release();
        return ntStatus;
    }
    *Stream = stream;
    return STATUS_SUCCESS;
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
// Walks one AudioStreaming interface from its interface descriptor through its alternate
// settings. *Walked: the bytes the walk passed, up to the descriptor that ended it.
//
NTSTATUS CUsbAudioFunction::ParseUac1StreamingInterface(_In_ PUSB_INTERFACE_DESCRIPTOR Interface,
                                                        _In_ ULONG Length, _Out_ PULONG Walked)
{
    PAGED_CODE();

    *Walked = 0;
    if (Length < sizeof(USB_INTERFACE_DESCRIPTOR) || Interface->bLength < sizeof(USB_INTERFACE_DESCRIPTOR) ||
        Interface->bLength > Length) {
        return STATUS_UNSUCCESSFUL;
    }

    UCHAR interfaceNumber = Interface->bInterfaceNumber;
    ULONG alternateSetting = Interface->bAlternateSetting;
    USHORT formatTag = 0;
    CUsbAudioStream *stream = NULL;
    NTSTATUS ntStatus = STATUS_SUCCESS;

    PUCHAR descriptor = PUCHAR(Interface) + Interface->bLength;
    ULONG left = Length - Interface->bLength;

    while (left != 0) {
        // A length below the type's place could never advance the walk.
        ULONG length = descriptor[0];
        if (length < 2 || length > left) {
            ntStatus = STATUS_UNSUCCESSFUL;
            break;
        }

        UCHAR type = descriptor[1];
        if (type == USB_INTERFACE_DESCRIPTOR_TYPE) {
            if (length < sizeof(USB_INTERFACE_DESCRIPTOR)) {
                ntStatus = STATUS_UNSUCCESSFUL;
                break;
            }
            PUSB_INTERFACE_DESCRIPTOR next = PUSB_INTERFACE_DESCRIPTOR(descriptor);
            if (next->bInterfaceNumber != interfaceNumber) {
                break;
            }
            alternateSetting = next->bAlternateSetting;
        } else if (type == USB_AUDIO_CS_INTERFACE && length >= 3) {
            ULONG minimum = Uac1StreamingDescriptorMinimumLength(descriptor);
            UCHAR subtype = descriptor[2];
            if (minimum != 0 && length < minimum) {
                ntStatus = STATUS_INVALID_PARAMETER;
                break;
            }
            if (subtype == USB_AUDIO_AS_GENERAL) {
                if (stream == NULL) {
                    ntStatus = CreateUac1Stream(interfaceNumber, descriptor[AS_GENERAL_TERMINAL_LINK], &stream);
                    if (!NT_SUCCESS(ntStatus)) {
                        break;
                    }
                }
                formatTag = USHORT(descriptor[AS_GENERAL_FORMAT_TAG] | descriptor[AS_GENERAL_FORMAT_TAG + 1] << 8);
            } else if (subtype == USB_AUDIO_AS_FORMAT_TYPE) {
                UCHAR formatType = descriptor[FORMAT_TYPE_TYPE];
                if (stream == NULL ||
                    (formatType != USB_AUDIO_FORMAT_TYPE_I && formatType != USB_AUDIO_FORMAT_TYPE_III)) {
                    ntStatus = STATUS_INVALID_PARAMETER;
                    break;
                }
                BOOLEAN capture = stream->IsCapture() != 0;
                WAVEFORMATEXTENSIBLE format;
                ntStatus = BuildFormatTemplate(descriptor, capture, &format);
                if (NT_SUCCESS(ntStatus)) {
                    ntStatus = AddUac1Formats(stream, descriptor, formatTag, alternateSetting, &format);
                }
                if (NT_SUCCESS(ntStatus) && capture && format.Format.nChannels < CAPTURE_UNMASKED_BELOW) {
                    format.dwChannelMask = 0;
                    ntStatus = AddUac1Formats(stream, descriptor, formatTag, alternateSetting, &format);
                }
                if (!NT_SUCCESS(ntStatus)) {
                    break;
                }
            }
        } else if (type != USB_ENDPOINT_DESCRIPTOR_TYPE && type != USB_AUDIO_CS_ENDPOINT &&
                   type != USB_AUDIO_CS_INTERFACE) {
            // Whatever else ends the interface.
            break;
        }

        descriptor += length;
        left -= length;
    }

    *Walked = ULONG(descriptor - PUCHAR(Interface));

    if (stream != NULL) {
        if (NT_SUCCESS(ntStatus)) {
            ntStatus = AddSoftwareNodes(stream);
        }
        if (NT_SUCCESS(ntStatus)) {
            ntStatus = stream->AllocateBuffers();
        }
        stream->Release();
    }
    return ntStatus;
}

//
// The walk is bounded by Length, the bytes of the stored configuration descriptor from the first
// AudioStreaming interface on. Each interface number is walked once, however its alternate
// settings are spread. Streams created before a failure stay in the engine list and go with the
// function.
//
STDMETHODIMP_(NTSTATUS) CUsbAudioFunction::ParseAudioStreaming(_In_ PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                                               _In_ PUSB_INTERFACE_DESCRIPTOR StreamingInterface,
                                                               _In_ ULONG Length)
{
    PAGED_CODE();

    if (ConfigurationDescriptor == NULL || StreamingInterface == NULL ||
        Length < sizeof(USB_INTERFACE_DESCRIPTOR) ||
        StreamingInterface->bInterfaceClass != USB_DEVICE_CLASS_AUDIO ||
        StreamingInterface->bInterfaceSubClass != USB_AUDIO_SUBCLASS_AUDIOSTREAMING ||
        StreamingInterface->bInterfaceProtocol != 0)
    {
        return STATUS_INVALID_PARAMETER;
    }

    PUCHAR end = PUCHAR(StreamingInterface) + Length;
    ULONG walkedNumbers[256 / 32];
    RtlZeroMemory(walkedNumbers, sizeof(walkedNumbers));

    NTSTATUS ntStatus = STATUS_SUCCESS;
    PUSB_INTERFACE_DESCRIPTOR current = StreamingInterface;
    while (current != NULL) {
        UCHAR number = current->bInterfaceNumber;
        walkedNumbers[number / 32] |= 1UL << (number % 32);

        ULONG walked;
        ntStatus = ParseUac1StreamingInterface(current, ULONG(end - PUCHAR(current)), &walked);
        if (!NT_SUCCESS(ntStatus)) {
            break;
        }

        // The next interface not walked yet, inside the bytes given.
        PUCHAR position = PUCHAR(current) + walked;
        current = NULL;
        while (position < end) {
            PUSB_INTERFACE_DESCRIPTOR next = USBD_ParseConfigurationDescriptorEx(
                ConfigurationDescriptor, position, -1, -1, USB_DEVICE_CLASS_AUDIO,
                USB_AUDIO_SUBCLASS_AUDIOSTREAMING, -1);
            if (next == NULL || PUCHAR(next) < position ||
                PUCHAR(next) + sizeof(USB_INTERFACE_DESCRIPTOR) > end) {
                break;
            }
            if (!(walkedNumbers[next->bInterfaceNumber / 32] & (1UL << (next->bInterfaceNumber % 32)))) {
                current = next;
                break;
            }
            position = PUCHAR(next) + next->bLength;
        }
    }

    BindOutputTypes();
    return ntStatus;
}
