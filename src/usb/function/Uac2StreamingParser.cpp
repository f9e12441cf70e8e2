//
// Uac2StreamingParser.cpp: CUac2AudioFunction::ParseAudioStreaming: every AudioStreaming
// interface of a class 2.0 function becomes one stream engine tied to the clock source of its
// terminal, with the formats of all its alternate settings at the rates of that clock.
//
// The walk over the interfaces, the paths and the software nodes are shared with class 1.0
// (StreamingWalk.cpp, StreamPath.cpp); this file reads the class 2.0 descriptors, whose lengths
// the walk has checked (Uac2StreamingDescriptorMinimumLength).
//

#include "usb/function/Uac2AudioFunction.h"
#include "config/BuildConfig.h"
#include "model/IClock.h"
#include "usb/stream/UsbAudioStream.h"
#include "usb/units/UacUnit.h"
#include "usb/units/UacUnitInterfaces.h"

#include <ksmedia.h>
#include <usbaudio.h>

// AS_GENERAL
#define AS_GENERAL_TERMINAL_LINK    3
#define AS_GENERAL_FORMAT_TYPE      5
#define AS_GENERAL_FORMATS          6
#define AS_GENERAL_CHANNELS         10
#define AS_GENERAL_CHANNEL_CONFIG   11

// FORMAT_TYPE (types I and III)
#define FORMAT_TYPE_SUBSLOT         4
#define FORMAT_TYPE_RESOLUTION      5

// bmFormats: type I PCM and the bits that offer DSD; type III AC-3 and WMA Pro.
#define FORMATS_TYPE_I_PCM          0x00000001
#define FORMATS_TYPE_I_DSD          0x80008000
#define FORMATS_TYPE_III_AC3        0x00000001
#define FORMATS_TYPE_III_WMA_PRO    0x00001000

static ULONG ReadUlong(_In_reads_(4) const UCHAR *Bytes)
{
    return ULONG(Bytes[0]) | ULONG(Bytes[1]) << 8 | ULONG(Bytes[2]) << 16 | ULONG(Bytes[3]) << 24;
}

//
// The stream of an AudioStreaming interface, tied to the clock source of the terminal its
// AS_GENERAL links to. The clock source's node must be a clock, or the stream could never set
// its rate; the check comes before the stream is made.
//
NTSTATUS CUac2AudioFunction::CreateUac2Stream(_Inout_ STREAMING_WALK *Walk)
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

    IUacTerminalClock *terminalClock;
    ntStatus = terminal->QueryInterface(IID_IUacTerminalClock, (PVOID *)&terminalClock);
    if (!NT_SUCCESS(ntStatus)) {
        return ntStatus;
    }
    ULONG clockSourceId = 0;
    ntStatus = terminalClock->GetClockSourceId(&clockSourceId);
    terminalClock->Release();
    if (!NT_SUCCESS(ntStatus)) {
        return ntStatus;
    }

    ITopoEntity *clockUnit;
    ntStatus = FindEntityById(clockSourceId, &clockUnit);
    if (!NT_SUCCESS(ntStatus)) {
        return ntStatus;
    }
    ULONG clockNode;
    ntStatus = static_cast<CUacUnit *>(static_cast<CTopoEntity *>(clockUnit))->GetOutputNodeId(&clockNode);
    if (!NT_SUCCESS(ntStatus)) {
        return ntStatus;
    }
    ITopoEntity *clockEntity;
    IClock *clock;
    if (!NT_SUCCESS(FindEntity(clockNode, &clockEntity)) ||
        !NT_SUCCESS(clockEntity->QueryInterface(IID_IClock, (PVOID *)&clock))) {
        return STATUS_INVALID_PARAMETER;
    }
    clock->Release();
    Walk->ClockNodeId = clockNode;

    CUsbAudioStream *stream;
    if (capture) {
        stream = new (NonPagedPoolNx, m_StreamTag)
            CUac2CaptureStream(NULL, Walk->InterfaceNumber, terminalNode, clockNode);
    } else {
        stream = new (NonPagedPoolNx, m_StreamTag)
            CUac2RenderStream(NULL, Walk->InterfaceNumber, terminalNode, clockNode);
    }
    return RegisterStream(stream, capture, terminalNode, &Walk->Stream);
}

//
// A FORMAT_TYPE of the current alternate setting, read with the current AS_GENERAL. No channels
// or an empty subslot is no format.
//
NTSTATUS CUac2AudioFunction::AddUac2FormatType(_In_ STREAMING_WALK *Walk, _In_ const UCHAR *FormatType)
{
    PAGED_CODE();

    const UCHAR *general = Walk->General;
    UCHAR formatType = general[AS_GENERAL_FORMAT_TYPE];
    UCHAR channels = general[AS_GENERAL_CHANNELS];
    UCHAR subslot = FormatType[FORMAT_TYPE_SUBSLOT];
    if ((formatType != USB_AUDIO_FORMAT_TYPE_I && formatType != USB_AUDIO_FORMAT_TYPE_III) || channels == 0 ||
        subslot == 0) {
        return STATUS_INVALID_PARAMETER;
    }

    WAVEFORMATEXTENSIBLE format;
    RtlZeroMemory(&format, sizeof(format));
    format.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    format.Format.nChannels = channels;
    format.Format.nBlockAlign = USHORT(channels * subslot);
    format.Format.wBitsPerSample = USHORT(subslot * 8);
    format.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
    format.Samples.wValidBitsPerSample = FormatType[FORMAT_TYPE_RESOLUTION];
    format.dwChannelMask = ReadUlong(general + AS_GENERAL_CHANNEL_CONFIG);
    format.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;

    return AddUac2Formats(Walk->Stream, Walk->ClockNodeId, formatType, ReadUlong(general + AS_GENERAL_FORMATS),
                          Walk->AlternateSetting, &format);
}

//
// The formats of one alternate setting at every rate of the clock, in the clock's order; a rate
// the clock lists again adds nothing more. Type I gives PCM, or without PCM the DSD subformat at
// the rates the clock takes and the alternate setting serves (the probe leaves the clock at the
// last rate it set); type III gives AC-3, then WMA Pro. Every rate is checked before the first
// format is added. The first failure to add ends the list.
//
NTSTATUS CUac2AudioFunction::AddUac2Formats(_In_ CUsbAudioStream *Stream, _In_ ULONG ClockNodeId,
                                            _In_ UCHAR FormatType, _In_ ULONG Formats,
                                            _In_ ULONG AlternateSetting, _In_ const WAVEFORMATEXTENSIBLE *Template)
{
    PAGED_CODE();

    ITopoEntity *clockEntity;
    NTSTATUS ntStatus = FindEntity(ClockNodeId, &clockEntity);
    if (!NT_SUCCESS(ntStatus)) {
        return ntStatus;
    }
    IClock *clock;
    ntStatus = clockEntity->QueryInterface(IID_IClock, (PVOID *)&clock);
    if (!NT_SUCCESS(ntStatus)) {
        return ntStatus;
    }

    ULONG rateCount = 0;
    PULONG rates = NULL;
    ntStatus = clock->GetRateCount(&rateCount);
    if (NT_SUCCESS(ntStatus) && rateCount != 0) {
        rates = (PULONG)ExAllocatePoolWithTag(PagedPool, rateCount * sizeof(ULONG), UAC2_FUNCTION_TAG);
        if (rates == NULL) {
            ntStatus = STATUS_INSUFFICIENT_RESOURCES;
        } else {
            ntStatus = clock->GetRates(&rateCount, rates);
        }
    }

    // A rate of 0, or one whose byte rate does not fit the format, is no format.
    for (ULONG i = 0; NT_SUCCESS(ntStatus) && i < rateCount; i++) {
        if (rates[i] == 0 || ULONGLONG(rates[i]) * Template->Format.nBlockAlign > MAXULONG) {
            ntStatus = STATUS_INVALID_PARAMETER;
        }
    }

    GUID dsd = KSDATAFORMAT_SUBTYPE_PCM;
    dsd.Data1 = BuildConfig::DsdSubformatData1;

    for (ULONG i = 0; NT_SUCCESS(ntStatus) && i < rateCount; i++) {
        BOOLEAN repeated = FALSE;
        for (ULONG j = 0; j < i && !repeated; j++) {
            repeated = rates[j] == rates[i];
        }
        if (repeated) {
            continue;
        }

        WAVEFORMATEXTENSIBLE format = *Template;
        format.Format.nSamplesPerSec = rates[i];
        format.Format.nAvgBytesPerSec = rates[i] * format.Format.nBlockAlign;

        if (FormatType == USB_AUDIO_FORMAT_TYPE_I) {
            if (Formats & FORMATS_TYPE_I_PCM) {
                ntStatus = Stream->AddStreamFormat(&format, AlternateSetting);
            } else if ((Formats & FORMATS_TYPE_I_DSD) && NT_SUCCESS(clock->SetRate(rates[i])) &&
                       Stream->IsAltSettingValid(AlternateSetting, rates[i])) {
                format.SubFormat = dsd;
                ntStatus = Stream->AddStreamFormat(&format, AlternateSetting);
            }
        } else {
            if (Formats & FORMATS_TYPE_III_AC3) {
                format.SubFormat = KSDATAFORMAT_SUBTYPE_IEC61937_DOLBY_DIGITAL;
                ntStatus = Stream->AddStreamFormat(&format, AlternateSetting);
            }
            if (NT_SUCCESS(ntStatus) && (Formats & FORMATS_TYPE_III_WMA_PRO)) {
                format.SubFormat = KSDATAFORMAT_SUBTYPE_IEC61937_WMA_PRO;
                ntStatus = Stream->AddStreamFormat(&format, AlternateSetting);
            }
        }
    }

    if (rates != NULL) {
        ExFreePoolWithTag(rates, UAC2_FUNCTION_TAG);
    }
    clock->Release();
    return ntStatus;
}

STDMETHODIMP_(NTSTATUS) CUac2AudioFunction::ParseAudioStreaming(_In_ PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                                                _In_ PUSB_INTERFACE_DESCRIPTOR StreamingInterface,
                                                                _In_ ULONG Length)
{
    PAGED_CODE();

    typedef NTSTATUS (CUsbAudioFunction::*CREATE_STREAM)(STREAMING_WALK *);
    typedef NTSTATUS (CUsbAudioFunction::*ADD_FORMATS)(STREAMING_WALK *, const UCHAR *);
    static const AUDIO_STREAMING_CLASS uac2StreamingClass = {
        USB_AUDIO_PROTOCOL_2_0,
        Uac2StreamingDescriptorMinimumLength,
        static_cast<CREATE_STREAM>(&CUac2AudioFunction::CreateUac2Stream),
        static_cast<ADD_FORMATS>(&CUac2AudioFunction::AddUac2FormatType),
        &CUac2AudioFunction::AddSoftwareNodes2,
    };

    return WalkAudioStreaming(&uac2StreamingClass, ConfigurationDescriptor, StreamingInterface, Length);
}
