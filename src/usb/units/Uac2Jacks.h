//
// Uac2Jacks.h: the jacks of a class 2.0 terminal, read with its connector control.
//
// The jack list (CUR, wValue 0x02FF) gives the number of jacks and, per jack, its channel
// mapping and pin configuration; the connector control proper (CUR, wValue 0x0200) gives the
// mask of connected channels. Both replies come from the device and are used only as far as
// they arrived. PASSIVE_LEVEL.
//
#pragma once

#include "model/JackDescriptionRecord.h"
#include "usb/units/UacUnit.h"

//
// Reads the terminal's jack list into a new array of records (non-paged, UAC2_OBJECT_TAG) that
// the caller frees. A list of no jacks gives *Count 0 and no array. A failed or short request is
// returned (STATUS_DEVICE_PROTOCOL_ERROR for a short one); no memory: STATUS_INSUFFICIENT_RESOURCES.
//
NTSTATUS Uac2ReadJackList(_In_ CUacUnit *Terminal, _Out_ PULONG Count,
                          _Out_ PJACK_DESCRIPTION_RECORD *Records);

//
// The checks every GetJackDescriptions makes before it copies Count records: a buffer, and room
// for them all. A count of 0 is refused as well.
//
NTSTATUS Uac2CheckJackBuffer(_In_ ULONG Size, _In_opt_ PVOID Buffer, _In_ ULONG Count);

//
// Copies Count records to Buffer (checked by Uac2CheckJackBuffer) with the connected state of
// the device: a jack is connected when one of its channels is in the connector control's mask.
// A failed or short presence request leaves every jack not connected and is returned.
//
NTSTATUS Uac2CopyJacksWithPresence(_In_ CUacUnit *Terminal, _In_ ULONG Count,
                                   _In_reads_(Count) const JackDescriptionRecord *Records,
                                   _Out_writes_(Count) PJACK_DESCRIPTION_RECORD Buffer);

// Copies Count records to Buffer with every jack's connected state set to Connected.
VOID Uac2CopyJacks(_In_ ULONG Count, _In_reads_(Count) const JackDescriptionRecord *Records,
                   _In_ BOOLEAN Connected, _Out_writes_(Count) PJACK_DESCRIPTION_RECORD Buffer);
