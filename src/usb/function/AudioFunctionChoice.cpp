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

//
// The codes that name the families, in the order they are tested. Each is compared unit by unit
// with the first code units of bString.
//
typedef struct _IDENTIFICATION_CODE
{
    // The class ClassifyIdentificationString returns when this row's code matches.
    AUDIO_FUNCTION_CLASS    FunctionClass;
    const WCHAR            *Code;
    // The number of code units compared, without a terminating null: for "FMLB" it is 4.
    ULONG                   Units;
} IDENTIFICATION_CODE;

// Expands to the Code and Units initialisers of a row: TEXT("FMLC") has 5 elements, so Units is 4.
#define TEXT_CODE(Text) (Text), (RTL_NUMBER_OF(Text) - 1)

// Rows are tested in order and the first match wins, so where one code is a prefix of another the
// earlier row decides.
static const IDENTIFICATION_CODE g_IdentificationCodes[] =
{
    { AudioFunctionFamilyA, BuildConfig::FamilyASignature, RTL_NUMBER_OF(BuildConfig::FamilyASignature) },
    { AudioFunctionFamilyB, TEXT_CODE(TEXT("FMLB")) },
    { AudioFunctionFamilyC, TEXT_CODE(TEXT("FMLC")) },
    { AudioFunctionFamilyD, TEXT_CODE(TEXT("TXK7Q2")) },
};

// The factories, indexed by AUDIO_FUNCTION_CLASS.
static const PAUDIO_FUNCTION_FACTORY g_FunctionFactories[AudioFunctionClassCount] =
{
    CreateUac2AudioFunction,
    CreateUac1FamilyAFunction,
    CreateUac1FamilyBFunction,
    CreateUac1FamilyCFunction,
    CreateUac1FamilyDFunction,
    CreateUsbAudioFunction,
};

AUDIO_FUNCTION_CLASS ClassifyIdentificationString(_In_reads_bytes_(IDENTIFICATION_STRING_BYTES)
                                                  const UCHAR *String)
{
    for (ULONG index = 0; index < RTL_NUMBER_OF(g_IdentificationCodes); index++)
    {
        const IDENTIFICATION_CODE *code = &g_IdentificationCodes[index];
        if (IdentificationStringStartsWith(String, code->Code, code->Units))
        {
            // Returns on the first match, so later rows are not tested.
            return g_IdentificationCodes[index].FunctionClass;
        }
    }
    // No row matched, including a string of any other text.
    return AudioFunctionGeneric;
}

PAUDIO_FUNCTION_FACTORY GetAudioFunctionFactory(_In_ AUDIO_FUNCTION_CLASS FunctionClass)
{
    // The cast to ULONG makes a negative value a large one, so it fails this check instead of
    // indexing before the array.
    if (ULONG(FunctionClass) >= ULONG(AudioFunctionClassCount))
    {
        return NULL;
    }
    // g_FunctionFactories is indexed directly by the enum value, so its entries must stay in
    // AUDIO_FUNCTION_CLASS order.
    return g_FunctionFactories[FunctionClass];
}

//
// Reads the identification string and classifies what was read; no string is the generic class.
//
static NTSTATUS ClassifyByIdentificationString(_In_ PSTRING_DESCRIPTOR_READER Reader,
                                               _In_opt_ PVOID ReaderContext,
                                               _Out_ AUDIO_FUNCTION_CLASS *FunctionClass)
{
    PAGED_CODE();

    *FunctionClass = AudioFunctionGeneric;

    // The buffer is the fixed size ClassifyIdentificationString reads from.
    PUCHAR string = (PUCHAR)ExAllocatePoolWithTag(NonPagedPoolNx, IDENTIFICATION_STRING_BYTES,
                                                  IDENTIFICATION_TAG);
    if (string == NULL)
    {
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    UCHAR stringIndex;
    NTSTATUS readStatus;
    // ntStatus is what the caller gets back, while readStatus only decides whether the text is
    // classified; a string that could not be read leaves AudioFunctionGeneric and still returns
    // ntStatus.
    NTSTATUS ntStatus = ReadIdentificationString(Reader, ReaderContext, string, &stringIndex,
                                                 &readStatus);
    if (NT_SUCCESS(ntStatus) && NT_SUCCESS(readStatus))
    {
        *FunctionClass = ClassifyIdentificationString(string);
    }

    // Freed after the read whatever its outcome; the returned status does not depend on it.
    ExFreePoolWithTag(string, IDENTIFICATION_TAG);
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

    // Interface number, alternate setting and protocol are -1, so the first audio AudioControl
    // interface matches, whatever its number, setting or protocol.
    PUSB_INTERFACE_DESCRIPTOR controlInterface =
        USBD_ParseConfigurationDescriptorEx(ConfigurationDescriptor, ConfigurationDescriptor,
                                            -1, -1, USB_DEVICE_CLASS_AUDIO,
                                            USB_AUDIO_SUBCLASS_AUDIOCONTROL, -1);
    if (controlInterface == NULL)
    {
        return STATUS_UNSUCCESSFUL;
    }

    *InterfaceNumber = controlInterface->bInterfaceNumber;

    // *InterfaceNumber is already set even when an unknown protocol then fails the call.
    switch (controlInterface->bInterfaceProtocol)
    {
    case USB_AUDIO_PROTOCOL_2_0:
        *FunctionClass = AudioFunctionUac2;
        return STATUS_SUCCESS;

    case USB_AUDIO_PROTOCOL_1_0:
        // Only USB Audio Class 1.0 needs the string, since its families share the protocol.
        return ClassifyByIdentificationString(Reader, ReaderContext, FunctionClass);

    default:
        return STATUS_UNSUCCESSFUL;
    }
}
