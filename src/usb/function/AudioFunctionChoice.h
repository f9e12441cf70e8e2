//
// AudioFunctionChoice.h
//
// Which audio-function class serves a device: decided from the protocol of its AudioControl
// interface and, for USB Audio Class 1.0, from the start of a vendor identification string.
//
#pragma once

#include <wdm.h>
#include <usb.h>

#include "usb/function/FunctionFactories.h"
#include "usb/function/IdentificationString.h"

typedef enum _AUDIO_FUNCTION_CLASS
{
    AudioFunctionUac2 = 0,      // AudioControl protocol 0x20
    AudioFunctionFamilyA,       // protocol 0, string starts with the family-A signature
    AudioFunctionFamilyB,       // protocol 0, string starts with "FMLB"
    AudioFunctionFamilyC,       // protocol 0, string starts with "FMLC"
    AudioFunctionFamilyD,       // protocol 0, string starts with "TXK7Q2"
    AudioFunctionGeneric,       // protocol 0 otherwise, or no identification string
    AudioFunctionClassCount
} AUDIO_FUNCTION_CLASS;

//
// Finds the first AudioControl interface of the configuration, keeps its number in
// *InterfaceNumber and chooses the class that serves the function. Strings are read through
// Reader only for USB Audio Class 1.0.
//
// No AudioControl interface, or a protocol other than 0 and 0x20: STATUS_UNSUCCESSFUL.
// No memory for the string or its request: STATUS_INSUFFICIENT_RESOURCES.
//
NTSTATUS ChooseAudioFunctionClass(_In_ PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                  _In_ PSTRING_DESCRIPTOR_READER Reader,
                                  _In_opt_ PVOID ReaderContext,
                                  _Out_ PUCHAR InterfaceNumber,
                                  _Out_ AUDIO_FUNCTION_CLASS *FunctionClass);

//
// The class an identification string names: the start of its text against each family's code
// (IdentificationStringStartsWith); none matches: AudioFunctionGeneric.
//
AUDIO_FUNCTION_CLASS ClassifyIdentificationString(_In_reads_bytes_(IDENTIFICATION_STRING_BYTES)
                                                  const UCHAR *String);

// The factory of a class; NULL for a value out of range.
PAUDIO_FUNCTION_FACTORY GetAudioFunctionFactory(_In_ AUDIO_FUNCTION_CLASS FunctionClass);
