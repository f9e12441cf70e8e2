//
// IdentificationString.h
//
// The vendor identification string of a USB Audio Class 1.0 device: string 0x50, or string 0x32
// when that cannot be read, in US English. The start of its text names the chip family (the
// choice of the audio-function class) and the chip (the function's identification).
//
#pragma once

#include <wdm.h>
#include <usb.h>

#include "util/PoolTag.h"

#define IDENTIFICATION_STRING_INDEX         0x50
#define IDENTIFICATION_STRING_INDEX_ALT     0x32
#define IDENTIFICATION_STRING_LANGUAGE      0x0409
#define IDENTIFICATION_STRING_BYTES         104

// The string buffers and requests of identification ("pmet" as it reads in memory).
#define IDENTIFICATION_TAG                  POOL_TAG('p', 'm', 'e', 't')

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

// The reader over the USB device object; Context is its PUSBAUDIODEVICE.
STRING_DESCRIPTOR_READER ReadDeviceString;

//
// Reads string 0x50 and, when that fails, string 0x32 into String. String and the request are
// zeroed before each read, so that a short string is never compared with what an earlier read
// or the pool left behind.
//
// Returns STATUS_INSUFFICIENT_RESOURCES when the request cannot be allocated (nothing is read),
// STATUS_SUCCESS otherwise. *ReadStatus is the status of the last read; *StringIndex the index
// of the string read, 0 when neither could be.
//
NTSTATUS ReadIdentificationString(_In_ PSTRING_DESCRIPTOR_READER Reader,
                                  _In_opt_ PVOID ReaderContext,
                                  _Out_writes_bytes_(IDENTIFICATION_STRING_BYTES) PUCHAR String,
                                  _Out_ PUCHAR StringIndex,
                                  _Out_ NTSTATUS *ReadStatus);

//
// TRUE when the text of String (bString, the bytes from offset 2 on, little-endian UTF-16)
// begins with the Units code units of Code. The string's bLength is not consulted: String holds
// IDENTIFICATION_STRING_BYTES bytes, zero where the device sent nothing.
//
BOOLEAN IdentificationStringStartsWith(_In_reads_bytes_(IDENTIFICATION_STRING_BYTES) const UCHAR *String,
                                       _In_reads_(Units) const WCHAR *Code,
                                       _In_ ULONG Units);
