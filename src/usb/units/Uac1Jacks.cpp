//
// Uac1Jacks.cpp: reading, decoding and reporting the jacks of class 1.0 terminals.
//

#include "usb/units/Uac1Jacks.h"
#include "usb/units/JackColours.h"

// 9 = 1 count byte + one 8-byte entry (JACK_ENTRY_LENGTH).
#define JACK_LIST_HEADER_LENGTH     9       // the count and the first record
#define JACK_ENTRY_LENGTH           8       // ULONG channel mapping, ULONG pin configuration
#define JACK_PRESENCE_LENGTH        6       // the mask at bytes 1 to 4

// Little-endian: bytes 01 02 00 00 give 0x00000201.
static ULONG ReadUlong(_In_reads_(4) const UCHAR *Bytes)
{
    return ULONG(Bytes[0]) | ULONG(Bytes[1]) << 8 | ULONG(Bytes[2]) << 16 | ULONG(Bytes[3]) << 24;
}

VOID DecodeUac1Jack(_In_ ULONG ChannelMapping, _In_ ULONG PinConfiguration,
                    _Out_ PJACK_DESCRIPTION_RECORD Record)
{
    // Fields not set below stay zero.
    RtlZeroMemory(Record, sizeof(*Record));

    Record->ChannelMapping = ChannelMapping;
    Record->Color = JackColourFromPinConfiguration(PinConfiguration);
    // For 0x21014100: connection type (>>16 & 0xFF) = 0x01, GeoLocation = 0x1, GenLocation = 0x2,
    // and bits 8 to 11 = 0x1, so the jack has no detection and reads connected.
    Record->ConnectionType = (PinConfiguration >> 16) & 0xFF;
    Record->GeoLocation = (PinConfiguration >> 24) & 0xF;
    Record->GenLocation = PinConfiguration >> 28;

    BOOLEAN detects = ((PinConfiguration >> 8) & 0xF) == 0;
    Record->IsConnected = detects ? 0 : 1;
    Record->PresenceDetection = detects ? 1 : 0;
}

NTSTATUS ReadUac1JackList(_In_ CUacUnit *Terminal, _Out_ PULONG Count,
                          _Out_ PJACK_DESCRIPTION_RECORD *Records)
{
    PAGED_CODE();

    *Count = 0;
    *Records = NULL;

    UCHAR header[JACK_LIST_HEADER_LENGTH];
    NTSTATUS status = Terminal->SendRequest(UAC_REQUEST_VENDOR, TRUE, UAC1_TERMINAL_REQUEST,
                                            UAC1_JACK_LIST_VALUE, header, sizeof(header), NULL);
    if (!NT_SUCCESS(status) || header[0] == 0) {
        return STATUS_SUCCESS;
    }

    // The count is one byte: the whole list stays far below what a request can carry.
    ULONG count = header[0];
    // A count of 3 asks for 1 + 3 * 8 = 25 bytes.
    ULONG length = 1 + count * JACK_ENTRY_LENGTH;
    PUCHAR list = PUCHAR(ExAllocatePoolWithTag(NonPagedPoolNx, length, UAC1_OBJECT_TAG));
    PJACK_DESCRIPTION_RECORD records = PJACK_DESCRIPTION_RECORD(
        ExAllocatePoolWithTag(NonPagedPoolNx, count * sizeof(JackDescriptionRecord), UAC1_OBJECT_TAG));
    // If either allocation fails, the one that succeeded is freed at the end.
    if (!list || !records) {
        status = STATUS_INSUFFICIENT_RESOURCES;
    }

    // The list's own leading count is not used: the header's sized the request, and a reply
    // shorter than that fails.
    if (NT_SUCCESS(status)) {
        status = Terminal->SendRequest(UAC_REQUEST_VENDOR, TRUE, UAC1_TERMINAL_REQUEST,
                                       UAC1_JACK_LIST_VALUE, list, length, NULL);
    }
    if (NT_SUCCESS(status)) {
        for (ULONG i = 0; i < count; i++) {
            // Entry i starts after the count byte: entry 2 is at offset 17, with its pin
            // configuration at 21.
            const UCHAR *entry = list + 1 + i * JACK_ENTRY_LENGTH;
            DecodeUac1Jack(ReadUlong(entry), ReadUlong(entry + 4), &records[i]);
        }
        *Count = count;
        *Records = records;
        // Cleared so the cleanup below does not free the records now owned by the caller.
        records = NULL;
    }

    if (list) {
        ExFreePoolWithTag(list, UAC1_OBJECT_TAG);
    }
    if (records) {
        ExFreePoolWithTag(records, UAC1_OBJECT_TAG);
    }
    return status;
}

// Kept and Copy must each hold Count records.
NTSTATUS ReportUac1Jacks(_In_ CUacUnit *Terminal, _In_ ULONG Count,
                         _Inout_updates_(Count) PJACK_DESCRIPTION_RECORD Kept,
                         _Out_writes_(Count) PJACK_DESCRIPTION_RECORD Copy)
{
    PAGED_CODE();

    UCHAR presence[JACK_PRESENCE_LENGTH];
    NTSTATUS status = Terminal->SendRequest(UAC_REQUEST_VENDOR, TRUE, UAC1_TERMINAL_REQUEST,
                                            UAC1_JACK_PRESENCE_VALUE, presence, sizeof(presence),
                                            NULL);
    // When the device does not answer, the mask is 0, so no jack matches it.
    ULONG mask = NT_SUCCESS(status) ? ReadUlong(presence + 1) : 0;

    RtlCopyMemory(Copy, Kept, Count * sizeof(JackDescriptionRecord));
    for (ULONG i = 0; i < Count; i++) {
        // One shared channel bit is enough: a mapping of 0x3 and a mask of 0x1 read connected.
        if (Copy[i].ChannelMapping & mask) {
            Copy[i].IsConnected = 1;
        } else if (Copy[i].PresenceDetection) {
            Copy[i].IsConnected = 0;
        } else {
            // A jack that cannot detect a plug is connected whatever the device answered.
            Copy[i].IsConnected = 1;
            // Once any jack lacks detection the result is success, whatever jacks come later.
            status = STATUS_SUCCESS;
        }
        // Written back so the kept records hold the latest answer.
        Kept[i].IsConnected = Copy[i].IsConnected;
    }
    return status;
}

// Once the pointer is cleared, a second call or an empty list only zeros the count.
VOID FreeUac1JackList(_Inout_ PULONG Count, _Inout_ PJACK_DESCRIPTION_RECORD *Records)
{
    if (*Records) {
        ExFreePoolWithTag(*Records, UAC1_OBJECT_TAG);
        *Records = NULL;
    }
    *Count = 0;
}
