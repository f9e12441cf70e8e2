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

// The identification strings: index 0x50 first, then 0x32, in US English.
#define IDENTIFICATION_STRING_INDEX         0x50
#define IDENTIFICATION_STRING_INDEX_ALT     0x32
#define IDENTIFICATION_STRING_LANGUAGE      0x0409
#define IDENTIFICATION_STRING_BYTES         104

//
// Reads string descriptor Index in IDENTIFICATION_STRING_LANGUAGE into Buffer (Length bytes)
// with Urb, a descriptor-request URB the caller owns. A failure means the string is not there.
//
typedef NTSTATUS STRING_DESCRIPTOR_READER(_In_ PVOID Context,
                                          _Inout_ PURB Urb,
                                          _In_ UCHAR Index,
                                          _Out_writes_bytes_(Length) PVOID Buffer,
                                          _In_ ULONG Length);
typedef STRING_DESCRIPTOR_READER *PSTRING_DESCRIPTOR_READER;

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
// The class an identification string names: the first code units of bString (the bytes from
// offset 2 on) against each family's code; none matches: AudioFunctionGeneric. The string's
// bLength is not consulted: String holds IDENTIFICATION_STRING_BYTES bytes, zero where the
// device sent nothing.
//
AUDIO_FUNCTION_CLASS ClassifyIdentificationString(_In_reads_bytes_(IDENTIFICATION_STRING_BYTES)
                                                  const UCHAR *String);

// The factories, indexed by AUDIO_FUNCTION_CLASS (FunctionFactoryTable.cpp). The table is a file
// of its own so that a test program can link a table of its own in its place.
extern const PAUDIO_FUNCTION_FACTORY g_AudioFunctionFactories[AudioFunctionClassCount];

// The factory of a class; NULL for a value out of range.
PAUDIO_FUNCTION_FACTORY GetAudioFunctionFactory(_In_ AUDIO_FUNCTION_CLASS FunctionClass);
