//
// Uac1FamilyDFunction.cpp: the audio function of family-D devices.
//
// The family's variant comes from the identification string, read again at the start: its
// seventh code unit, right after "TXK7Q2", is '5' or '6'. The variant and the device's ids give
// the default record. The AudioControl parse is the class 1.0 walk with the family's feature
// unit; the AudioStreaming parse is the class 1.0 walk, except that a render interface creates a
// family-D render stream whose formats all have eight channels: the stream sends the device the
// stereo of the first two.
//

#include "usb/function/Uac1FamilyFunction.h"
#include "usb/stream/FamilyDRenderStream.h"
#include "usb/units/FamilyUnitChoice.h"
#include "usb/units/UacUnit.h"

#include <ksmedia.h>
#include <usbaudio.h>

// AS_GENERAL
#define AS_GENERAL_TERMINAL_LINK    3
#define AS_GENERAL_FORMAT_TAG       5

// FORMAT_TYPE
#define FORMAT_TYPE_TYPE            3
#define FORMAT_TYPE_SUBFRAME        5
#define FORMAT_TYPE_RESOLUTION      6

// What every family-D render format offers the host.
#define FAMILY_D_RENDER_CHANNELS    8
#define FAMILY_D_RENDER_MASK        0x63F

UCHAR FamilyDVariantOf(_In_reads_bytes_(IDENTIFICATION_STRING_BYTES) const UCHAR *String)
{
    // bString starts after bLength and bDescriptorType; the buffer is zero past what was read.
    ULONG offset = 2 + FAMILY_D_VARIANT_UNIT * sizeof(WCHAR);
    WCHAR unit = WCHAR(String[offset] | String[offset + 1] << 8);
    switch (unit)
    {
    case WCHAR('5'):
        return FAMILY_D_VARIANT_5;
    case WCHAR('6'):
        return FAMILY_D_VARIANT_6;
    default:
        return 0;
    }
}

static const AUDIO_CONTROL_UNIT_CLASS g_FamilyDUnitClasses[] = {
    {USB_AUDIO_AC_INPUT_TERMINAL, NewFamilyDUnit, NULL, NULL},
    {USB_AUDIO_AC_OUTPUT_TERMINAL, NewFamilyDUnit, NULL, NULL},
    {USB_AUDIO_AC_MIXER_UNIT, NewFamilyDUnit, NULL, NULL},
    {USB_AUDIO_AC_SELECTOR_UNIT, NewFamilyDUnit, NULL, NULL},
    {USB_AUDIO_AC_FEATURE_UNIT, NewFamilyDUnit, NULL, NULL},
};

CUac1FamilyDFunction::CUac1FamilyDFunction(_In_ PUNKNOWN UnknownOuter, _In_ USHORT VendorId,
                                           _In_ USHORT ProductId)
    : CUac1FamilyFunction(UnknownOuter, VendorId, ProductId)
{
    PAGED_CODE();
}

UCHAR CUac1FamilyDFunction::GetVariant() const
{
    return m_Family;
}

NTSTATUS CUac1FamilyDFunction::SetDefaultEngineInfo(_In_ PUSBAUDIODEVICE Device)
{
    PAGED_CODE();

    PUCHAR string = (PUCHAR)ExAllocatePoolWithTag(NonPagedPoolNx, IDENTIFICATION_STRING_BYTES,
                                                  IDENTIFICATION_TAG);
    if (string == NULL)
    {
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    UCHAR stringIndex;
    NTSTATUS readStatus;
    NTSTATUS ntStatus = ReadIdentificationString(ReadDeviceString, Device, string, &stringIndex,
                                                 &readStatus);
    UCHAR variant = 0;
    if (NT_SUCCESS(ntStatus) && NT_SUCCESS(readStatus))
    {
        variant = FamilyDVariantOf(string);
    }
    ExFreePoolWithTag(string, IDENTIFICATION_TAG);
    if (!NT_SUCCESS(ntStatus))
    {
        return ntStatus;
    }

    if (variant == FAMILY_D_VARIANT_5)
    {
        CUac1FamilyFunction::SetDefaultEngineInfo(BuildConfig::FamilyDVariant5EngineInfo);
    }
    else if (variant == FAMILY_D_VARIANT_6)
    {
        const BuildConfig::FeatureDefaults *record = &BuildConfig::FamilyDUnlistedEngineInfo;
        for (ULONG row = 0; row < RTL_NUMBER_OF(BuildConfig::FamilyDDevices); row++)
        {
            const BuildConfig::FamilyDRow &entry = BuildConfig::FamilyDDevices[row];
            if (entry.VendorId == m_VendorId && entry.ProductId == m_ProductId &&
                entry.Record < RTL_NUMBER_OF(BuildConfig::FamilyDRecords))
            {
                record = &BuildConfig::FamilyDRecords[entry.Record];
                break;
            }
        }
        CUac1FamilyFunction::SetDefaultEngineInfo(*record);
    }
    else
    {
        return STATUS_UNSUCCESSFUL;
    }

    m_Family = variant;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CUac1FamilyDFunction::ParseAudioControl(_In_ PUSB_INTERFACE_DESCRIPTOR ControlInterface,
                                                                _In_ ULONG Length)
{
    PAGED_CODE();

    return WalkAudioControl(ControlInterface, Length, 0, g_FamilyDUnitClasses,
                            RTL_NUMBER_OF(g_FamilyDUnitClasses));
}

//
// The stream of an AudioStreaming interface: a family-D render stream for a render interface, a
// class 1.0 capture stream for a capture one.
//
NTSTATUS CUac1FamilyDFunction::CreateFamilyDStream(_Inout_ STREAMING_WALK *Walk)
{
    PAGED_CODE();

    CUacUnit *terminal;
    ULONG capture;
    ULONG terminalNode;
    NTSTATUS ntStatus = FindStreamingTerminal(Walk->General[AS_GENERAL_TERMINAL_LINK], &terminal, &capture,
                                              &terminalNode);
    if (!NT_SUCCESS(ntStatus))
    {
        return ntStatus;
    }

    CUsbAudioStream *stream;
    if (capture)
    {
        stream = new (NonPagedPoolNx, m_StreamTag) CUac1CaptureStream(NULL, Walk->InterfaceNumber, terminalNode);
    }
    else
    {
        stream = new (NonPagedPoolNx, m_StreamTag) CFamilyDRenderStream(NULL, Walk->InterfaceNumber, terminalNode);
    }
    return RegisterStream(stream, capture, terminalNode, &Walk->Stream);
}

//
// A capture interface's FORMAT_TYPE is the class 1.0 one. A render interface's type I formats
// have eight channels whatever bNrChannels says; its type III formats are not offered, since a
// bitstream cannot be packed into the device's stereo.
//
NTSTATUS CUac1FamilyDFunction::AddFamilyDFormatType(_In_ STREAMING_WALK *Walk, _In_ const UCHAR *FormatType)
{
    PAGED_CODE();

    if (Walk->Stream->IsCapture())
    {
        return AddUac1FormatType(Walk, FormatType);
    }

    UCHAR formatType = FormatType[FORMAT_TYPE_TYPE];
    if (formatType == USB_AUDIO_FORMAT_TYPE_III)
    {
        return STATUS_SUCCESS;
    }
    if (formatType != USB_AUDIO_FORMAT_TYPE_I)
    {
        return STATUS_INVALID_PARAMETER;
    }

    UCHAR subframe = FormatType[FORMAT_TYPE_SUBFRAME];
    if (subframe == 0)
    {
        return STATUS_INVALID_PARAMETER;
    }

    WAVEFORMATEXTENSIBLE format;
    RtlZeroMemory(&format, sizeof(format));
    format.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    format.Format.nChannels = FAMILY_D_RENDER_CHANNELS;
    format.Format.nBlockAlign = USHORT(FAMILY_D_RENDER_CHANNELS * subframe);
    format.Format.wBitsPerSample = USHORT(subframe * 8);
    format.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
    format.Samples.wValidBitsPerSample = FormatType[FORMAT_TYPE_RESOLUTION];
    format.dwChannelMask = FAMILY_D_RENDER_MASK;

    USHORT formatTag = USHORT(Walk->General[AS_GENERAL_FORMAT_TAG] | Walk->General[AS_GENERAL_FORMAT_TAG + 1] << 8);
    return AddUac1Formats(Walk->Stream, FormatType, formatTag, Walk->AlternateSetting, &format);
}

STDMETHODIMP_(NTSTATUS) CUac1FamilyDFunction::ParseAudioStreaming(_In_ PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                                                  _In_ PUSB_INTERFACE_DESCRIPTOR StreamingInterface,
                                                                  _In_ ULONG Length)
{
    PAGED_CODE();

    typedef NTSTATUS (CUsbAudioFunction::*CREATE_STREAM)(_Inout_ STREAMING_WALK *Walk);
    typedef NTSTATUS (CUsbAudioFunction::*ADD_FORMATS)(_In_ STREAMING_WALK *Walk, _In_ const UCHAR *FormatType);

    static const AUDIO_STREAMING_CLASS familyDStreamingClass = {
        0,
        Uac1StreamingDescriptorMinimumLength,
        static_cast<CREATE_STREAM>(&CUac1FamilyDFunction::CreateFamilyDStream),
        static_cast<ADD_FORMATS>(&CUac1FamilyDFunction::AddFamilyDFormatType),
        &CUac1FamilyDFunction::AddSoftwareNodes,
    };

    return WalkAudioStreaming(&familyDStreamingClass, ConfigurationDescriptor, StreamingInterface, Length);
}

NTSTATUS CreateUac1FamilyDFunction(_Out_ PUNKNOWN *Unknown, _In_ PUNKNOWN UnknownOuter,
                                   _In_ USHORT VendorId, _In_ USHORT ProductId)
{
    PAGED_CODE();

    return NewAudioFunction<CUac1FamilyDFunction>(Unknown, UnknownOuter, VendorId, ProductId,
                                                  FAMILY_D_FUNCTION_TAG);
}
