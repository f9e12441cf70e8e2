//
// Uac1Jacks.h: the jacks of a class 1.0 terminal, read with vendor requests.
//
// The device describes each jack of a terminal with a channel mapping and a pin configuration of
// the HD Audio kind; the terminal keeps them as JackDescriptionRecords and asks the device for
// the plugs present whenever a caller wants the jacks. The class 1.0 terminals and the chip
// families' terminals that reuse them read and report their jacks here.
//
// PASSIVE_LEVEL; the requests go through the unit's framing (a reply shorter than asked fails).
//
#pragma once

#include "model/JackDescriptionRecord.h"
#include "usb/units/UacUnit.h"

// The vendor request of the terminals' jack, presence and output-type controls.
#define UAC1_TERMINAL_REQUEST           0x81
#define UAC1_TERMINAL_LIST_REQUEST      0x86
#define UAC1_JACK_LIST_VALUE            0x02FF
#define UAC1_JACK_PRESENCE_VALUE        0x0200
#define UAC1_OUTPUT_TYPE_VALUE          0x0800

// The record of one jack: colour, connection and location from the pin configuration. A jack
// without presence detection (bits 8 to 11 set) is always connected; one with it starts
// disconnected.
VOID DecodeUac1Jack(_In_ ULONG ChannelMapping, _In_ ULONG PinConfiguration,
                    _Out_ PJACK_DESCRIPTION_RECORD Record);

//
// Reads the jack list of the terminal: the count from the list's first 9 bytes, then the whole
// list. A header the device refuses leaves the terminal without jacks (success); a refused list
// fails. *Records (non-paged, UAC1_OBJECT_TAG) belongs to the caller; NULL without jacks.
//
NTSTATUS ReadUac1JackList(_In_ CUacUnit *Terminal, _Out_ PULONG Count,
                          _Out_ PJACK_DESCRIPTION_RECORD *Records);

//
// Copies Count kept records to Copy with "is connected" from the device's presence mask now, and
// writes that answer back into the kept records. When the device does not answer, detecting jacks
// read disconnected and the failure is returned, unless a jack has no presence detection.
//
NTSTATUS ReportUac1Jacks(_In_ CUacUnit *Terminal, _In_ ULONG Count,
                         _Inout_updates_(Count) PJACK_DESCRIPTION_RECORD Kept,
                         _Out_writes_(Count) PJACK_DESCRIPTION_RECORD Copy);

// Frees what ReadUac1JackList returned and clears it.
VOID FreeUac1JackList(_Inout_ PULONG Count, _Inout_ PJACK_DESCRIPTION_RECORD *Records);
