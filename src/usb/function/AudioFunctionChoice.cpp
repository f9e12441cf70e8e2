//
// AudioFunctionChoice.cpp
//
// The choice of the audio-function class: the AudioControl protocol first, then, for USB Audio
// Class 1.0, the identification string that names a chip family.
//
#include "usb/function/AudioFunctionChoice.h"
#include "config/BuildConfig.h"
#include "util/PoolTag.h"

#include <usbdlib.h>
#include <usbaudio.h>

#define IDENTIFICATION_TAG  POOL_TAG('p', 'm', 'e', 't')

//
// The codes that name the families, in the order they are tested. Each is compared unit by unit
// with the first code units of bString.
//
typedef struct _IDENTIFICATION_CODE
{
    AUDIO_FUNCTION_CLASS    FunctionClass;
    const WCHAR            *Code;
    ULONG                   Units;
} IDENTIFICATION_CODE;

#define TEXT_CODE(Text) (Text), (RTL_NUMBER_OF(Text) - 1)

static const IDENTIFICATION_CODE g_IdentificationCodes[] =
{
    { AudioFunctionFamilyA, BuildConfig::FamilyASignature, RTL_NUMBER_OF(BuildConfig::FamilyASignature) },
    { AudioFunctionFamilyB, TEXT_CODE(TEXT("FMLB")) },
    { AudioFunctionFamilyC, TEXT_CODE(TEXT("FMLC")) },
    { AudioFunctionFamilyD, TEXT_CODE(TEXT("TXK7Q2")) },
};

// bString begins after bLength and bDescriptorType.
#define STRING_TEXT_OFFSET  2

C_ASSERT(STRING_TEXT_OFFSET + 6 * sizeof(WCHAR) <= IDENTIFICATION_STRING_BYTES);

static BOOLEAN StringStartsWith(_In_reads_bytes_(IDENTIFICATION_STRING_BYTES) const UCHAR *String,
                                _In_ const IDENTIFICATION_CODE *Code)
{
    const UCHAR *text = String + STRING_TEXT_OFFSET;

    for (ULONG unit = 0; unit < Code->Units; unit++)
    {
        // String descriptors are little-endian UTF-16.
        USHORT deviceUnit = USHORT(text[2 * unit] | (text[2 * unit + 1] << 8));
        if (deviceUnit != USHORT(Code->Code[unit]))
        {
            return FALSE;
        }
    }
    return TRUE;
}

AUDIO_FUNCTION_CLASS ClassifyIdentificationString(_In_reads_bytes_(IDENTIFICATION_STRING_BYTES)
                                                  const UCHAR *String)
{
    for (ULONG index = 0; index < RTL_NUMBER_OF(g_IdentificationCodes); index++)
    {
        if (StringStartsWith(String, &g_IdentificationCodes[index]))
        {
            return g_IdentificationCodes[index].FunctionClass;
        }
    }
    return AudioFunctionGeneric;
}

PAUDIO_FUNCTION_FACTORY GetAudioFunctionFactory(_In_ AUDIO_FUNCTION_CLASS FunctionClass)
{
    if (ULONG(FunctionClass) >= ULONG(AudioFunctionClassCount))
    {
        return NULL;
    }
    return g_AudioFunctionFactories[FunctionClass];
}

//
// Reads string 0x50 and, when that fails, string 0x32, and classifies what was read. The buffer
// is zeroed before each read, so that a short string is never compared with what an earlier
// read or the pool left behind.
//
static NTSTATUS ClassifyByIdentificationString(_In_ PSTRING_DESCRIPTOR_READER Reader,
                                               _In_opt_ PVOID ReaderContext,
                                               _Out_ AUDIO_FUNCTION_CLASS *FunctionClass)
{
    PAGED_CODE();

    static const UCHAR stringIndices[] =
    {
        IDENTIFICATION_STRING_INDEX,
        IDENTIFICATION_STRING_INDEX_ALT,
    };

    *FunctionClass = AudioFunctionGeneric;

    PUCHAR string = (PUCHAR)ExAllocatePoolWithTag(NonPagedPoolNx, IDENTIFICATION_STRING_BYTES,
                                                  IDENTIFICATION_TAG);
    PURB urb = (PURB)ExAllocatePoolWithTag(NonPagedPoolNx,
                                           sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST),
                                           IDENTIFICATION_TAG);
    NTSTATUS ntStatus = STATUS_SUCCESS;

    if (string == NULL || urb == NULL)
    {
        ntStatus = STATUS_INSUFFICIENT_RESOURCES;
    }
    else
    {
        for (ULONG attempt = 0; attempt < RTL_NUMBER_OF(stringIndices); attempt++)
        {
            RtlZeroMemory(string, IDENTIFICATION_STRING_BYTES);
            RtlZeroMemory(urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST));

            if (NT_SUCCESS(Reader(ReaderContext, urb, stringIndices[attempt], string,
                                  IDENTIFICATION_STRING_BYTES)))
            {
                *FunctionClass = ClassifyIdentificationString(string);
                break;
            }
        }
    }

    if (urb)
    {
        ExFreePoolWithTag(urb, IDENTIFICATION_TAG);
    }
    if (string)
    {
        ExFreePoolWithTag(string, IDENTIFICATION_TAG);
    }
    return ntStatus;
}

NTSTATUS ChooseAudioFunctionClass(_In_ PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                  _In_ PSTRING_DESCRIPTOR_READER Reader,
                                  _In_opt_ PVOID ReaderContext,
                                  _Out_ PUCHAR InterfaceNumber,
                                  _Out_ AUDIO_FUNCTION_CLASS *FunctionClass)
{
    PAGED_CODE();

    *InterfaceNumber = 0;
    *FunctionClass = AudioFunctionGeneric;

    PUSB_INTERFACE_DESCRIPTOR controlInterface =
        USBD_ParseConfigurationDescriptorEx(ConfigurationDescriptor, ConfigurationDescriptor,
                                            -1, -1, USB_DEVICE_CLASS_AUDIO,
                                            USB_AUDIO_SUBCLASS_AUDIOCONTROL, -1);
    if (controlInterface == NULL)
    {
        return STATUS_UNSUCCESSFUL;
    }

    *InterfaceNumber = controlInterface->bInterfaceNumber;

    switch (controlInterface->bInterfaceProtocol)
    {
    case USB_AUDIO_PROTOCOL_2_0:
        *FunctionClass = AudioFunctionUac2;
        return STATUS_SUCCESS;

    case USB_AUDIO_PROTOCOL_1_0:
        return ClassifyByIdentificationString(Reader, ReaderContext, FunctionClass);

    default:
        return STATUS_UNSUCCESSFUL;
    }
}
