//
// Uac2Jacks.cpp: the jack list and the jack presence of a class 2.0 terminal.
//

#include "usb/units/Uac2Jacks.h"
#include "usb/units/JackColours.h"

#include <usbaudio.h>

// The high byte selects the connector control and the low byte asks for every channel, which makes
// the device return its jack list.
#define JACK_LIST_VALUE             0x02FF      // connector control, every channel
#define JACK_PRESENCE_VALUE         0x0200      // connector control, channel 0
// The first read fetches the count byte plus room for one entry, enough to learn how many entries
// follow.
#define JACK_COUNT_REQUEST_LENGTH   9
#define JACK_ENTRY_LENGTH           8           // u32 channel mapping, u32 pin configuration
// The connected-channel mask sits in the four bytes after bNrChannels, at offset 1.
#define JACK_PRESENCE_LENGTH        6           // bNrChannels, u32 bmChannelConfig, iChannelNames

static ULONG ReadLong(_In_reads_(4) const UCHAR *Bytes)
{
    // The bytes are read little-endian. For example, 01 02 03 04 gives 0x04030201.
    return ULONG(Bytes[0]) | ULONG(Bytes[1]) << 8 | ULONG(Bytes[2]) << 16 | ULONG(Bytes[3]) << 24;
}

//
// One jack of the list: its place and colour come from the pin configuration; the device's
// presence control, not the configuration, later says whether it is connected.
//
static VOID DecodeJack(_In_reads_(JACK_ENTRY_LENGTH) const UCHAR *Entry,
                       _Out_ PJACK_DESCRIPTION_RECORD Record)
{
    ULONG configuration = ReadLong(Entry + 4);

    // Zeroing first means any record field not set below reads as 0.
    RtlZeroMemory(Record, sizeof(*Record));
    Record->ChannelMapping = ReadLong(Entry);
    Record->Color = JackColourFromPinConfiguration(configuration);
    // Worked example: configuration 0x12345678 gives ConnectionType 0x34, GeoLocation 0x2 and
    // GenLocation 0x1. IsConnected is 1 because 0x0600 is nonzero.
    Record->ConnectionType = (configuration >> 16) & 0xFF;
    Record->GeoLocation = (configuration >> 24) & 0xF;
    Record->GenLocation = configuration >> 28;
    Record->IsConnected = (configuration & 0x0F00) ? 1 : 0;
}

NTSTATUS Uac2ReadJackList(_In_ CUacUnit *Terminal, _Out_ PULONG Count,
                          _Out_ PJACK_DESCRIPTION_RECORD *Records)
{
    PAGED_CODE();

    *Count = 0;
    *Records = NULL;

    // A device without jacks may send the count alone.
    UCHAR head[JACK_COUNT_REQUEST_LENGTH];
    ULONG transferred = 0;
    NTSTATUS status = Terminal->SendRequest(UAC_REQUEST_CLASS, TRUE, USB_AUDIO2_REQUEST_CUR,
                                            JACK_LIST_VALUE, head, sizeof(head), &transferred);
    // A reply without even the count byte is treated as a protocol error.
    if (NT_SUCCESS(status) && transferred < 1) {
        status = STATUS_DEVICE_PROTOCOL_ERROR;
    }
    // A count of 0 returns success, with *Count and *Records already set to 0 and NULL.
    if (!NT_SUCCESS(status) || head[0] == 0) {
        return status;
    }

    ULONG count = head[0];
    // The length is the count byte plus one entry per jack. For example, 3 jacks need 25 bytes.
    ULONG length = JACK_ENTRY_LENGTH * count + 1;
    PUCHAR list = PUCHAR(ExAllocatePoolWithTag(PagedPool, length, UAC2_OBJECT_TAG));
    PJACK_DESCRIPTION_RECORD records = PJACK_DESCRIPTION_RECORD(
        ExAllocatePoolWithTag(NonPagedPoolNx, count * sizeof(JackDescriptionRecord), UAC2_OBJECT_TAG));
    // If either allocation fails, the frees at the end release whichever one succeeded.
    if (!list || !records) {
        status = STATUS_INSUFFICIENT_RESOURCES;
    }
    if (NT_SUCCESS(status)) {
        // The whole list or nothing: a list cut short would describe jacks that are not there.
        status = Terminal->SendRequest(UAC_REQUEST_CLASS, TRUE, USB_AUDIO2_REQUEST_CUR,
                                       JACK_LIST_VALUE, list, length, NULL);
    }
    if (NT_SUCCESS(status)) {
        for (ULONG i = 0; i < count; i++) {
            // Entries start after the count byte. Jack i begins at offset 1 + 8*i.
            DecodeJack(list + 1 + JACK_ENTRY_LENGTH * i, &records[i]);
        }
        *Count = count;
        *Records = records;
        // Clearing the local hands ownership to the caller, so the cleanup below does not free the
        // returned array.
        records = NULL;
    }

    if (list) {
        ExFreePoolWithTag(list, UAC2_OBJECT_TAG);
    }
    if (records) {
        ExFreePoolWithTag(records, UAC2_OBJECT_TAG);
    }
    return status;
}

NTSTATUS Uac2CheckJackBuffer(_In_ ULONG Size, _In_opt_ PVOID Buffer, _In_ ULONG Count)
{
    // The Count bound is tested before the multiplication, so Count * sizeof cannot overflow and
    // pass a short buffer.
    if (!Buffer || !Size || !Count || Count > MAXULONG / sizeof(JackDescriptionRecord) ||
        Size < Count * sizeof(JackDescriptionRecord)) {
        return STATUS_INVALID_PARAMETER;
    }
    return STATUS_SUCCESS;
}

NTSTATUS Uac2CopyJacksWithPresence(_In_ CUacUnit *Terminal, _In_ ULONG Count,
                                   _In_reads_(Count) const JackDescriptionRecord *Records,
                                   _Out_writes_(Count) PJACK_DESCRIPTION_RECORD Buffer)
{
    PAGED_CODE();

    UCHAR presence[JACK_PRESENCE_LENGTH];
    NTSTATUS status = Terminal->SendRequest(UAC_REQUEST_CLASS, TRUE, USB_AUDIO2_REQUEST_CUR,
                                            JACK_PRESENCE_VALUE, presence, sizeof(presence), NULL);
    // If the presence request fails, the mask becomes 0, so every jack reads as not connected.
    ULONG connected = NT_SUCCESS(status) ? ReadLong(presence + 1) : 0;

    RtlCopyMemory(Buffer, Records, Count * sizeof(JackDescriptionRecord));
    for (ULONG i = 0; i < Count; i++) {
        // A jack is connected if any of its channels is in the mask. For example, mapping 0x3 with
        // mask 0x2 counts as connected.
        Buffer[i].IsConnected = (Buffer[i].ChannelMapping & connected) ? 1 : 0;
    }
    return status;
}

VOID Uac2CopyJacks(_In_ ULONG Count, _In_reads_(Count) const JackDescriptionRecord *Records,
                   _In_ BOOLEAN Connected, _Out_writes_(Count) PJACK_DESCRIPTION_RECORD Buffer)
{
    PAGED_CODE();

    // The caller has already checked the buffer with Uac2CheckJackBuffer. Only the connected state
    // is overridden, and it is the same for every jack.
    RtlCopyMemory(Buffer, Records, Count * sizeof(JackDescriptionRecord));
    for (ULONG i = 0; i < Count; i++) {
        Buffer[i].IsConnected = Connected ? 1 : 0;
    }
}
