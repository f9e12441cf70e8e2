//
// ChipIdentification.cpp
//
// The chip behind a generic USB Audio Class 1.0 function and its default feature record.
//
#include "usb/function/ChipIdentification.h"
#include "config/BuildConfig.h"

// The feature-mask bits the "FMLE" adjustments clear (bit 12, 0x1000) or set (bit 2, 0x4).
#define FEATURE_BIT_2               0x00000004
#define FEATURE_BIT_12              0x00001000

// bits 1 to 3 of the chip's byte A tell its variant; bit 1 of byte B marks one not served.
#define CHIP_Q0_VARIANT_BITS        0x0E
// The masked values of byte A: 0x0B & 0x0E is 0x0A, which is neither value, so the chip is
// refused.
#define CHIP_Q0_VARIANT_PLAIN       0x08
#define CHIP_Q0_VARIANT_ASIO        0x0E
#define CHIP_Q0_REFUSED_BIT         0x02

#define TEXT_CODE(Text) (Text), (RTL_NUMBER_OF(Text) - 1)

//
// No identification string: the table of devices identified by id.
//
static NTSTATUS IdentifyById(_In_ USHORT VendorId, _In_ USHORT ProductId,
                             _Inout_ PCHIP_IDENTIFICATION Identification)
{
    // The first row matching both ids decides; later duplicates are never reached.
    for (ULONG row = 0; row < RTL_NUMBER_OF(BuildConfig::IdentifiedById); row++)
    {
        const BuildConfig::IdentifiedByIdRow &entry = BuildConfig::IdentifiedById[row];
        if (entry.VendorId == VendorId && entry.ProductId == ProductId)
        {
            Identification->Chip = ChipListedById;
            Identification->TableRow = row;
            Identification->Record.FeatureMask = entry.FeatureMask;
            // Without a second word FeatureMask2 keeps the zero IdentifyChip's RtlZeroMemory left.
            if (entry.HasSecondWord)
            {
                Identification->Record.FeatureMask2 = entry.SecondFeatureWord;
            }
            return STATUS_SUCCESS;
        }
    }

    // The start fails with what the last string read said.
    Identification->Chip = ChipNotIdentified;
    // Reached only after a failed string read, so this status is a failure and the start fails
    // with it.
    return Identification->StringStatus;
}

static NTSTATUS ReadChipByte(_In_ PVENDOR_BYTE_READER ByteReader, _In_opt_ PVOID Context,
                             _In_ UCHAR Request, _In_ USHORT Value,
                             _Inout_ PCHIP_IDENTIFICATION Identification, _Out_ PUCHAR Byte)
{
    PAGED_CODE();

    *Byte = 0;
    // RequestStatus always holds the last request's status, but a reply is kept only on success
    // and only while Replies has room for it.
    NTSTATUS ntStatus = ByteReader(Context, Request, Value, Byte);
    Identification->RequestStatus = ntStatus;
    if (NT_SUCCESS(ntStatus) && Identification->ReplyCount < RTL_NUMBER_OF(Identification->Replies))
    {
        Identification->Replies[Identification->ReplyCount++] = *Byte;
    }
    return ntStatus;
}

//
// "FMLE": the served variant answers 0x1F; the table of adjustments may change its mask.
//
static NTSTATUS IdentifyChipE(_In_ USHORT VendorId, _In_ USHORT ProductId,
                              _In_ PVENDOR_BYTE_READER ByteReader, _In_opt_ PVOID Context,
                              _Inout_ PCHIP_IDENTIFICATION Identification)
{
    PAGED_CODE();

    UCHAR variant;
    NTSTATUS ntStatus = ReadChipByte(ByteReader, Context, CHIP_E_REQUEST, CHIP_E_VALUE,
                                     Identification, &variant);
    // A failed read returns its status; any variant byte other than 0x1F returns STATUS_SUCCESS
    // with FeatureMask still zero.
    if (!NT_SUCCESS(ntStatus) || variant != CHIP_E_SERVED_BYTE)
    {
        // Another variant keeps the record zero.
        return ntStatus;
    }

    ULONG mask = CHIP_E_FEATURE_MASK;
    // Only the first row whose vendor matches and whose ProductId lies in the inclusive range
    // applies, so at most one adjustment is made.
    for (ULONG row = 0; row < RTL_NUMBER_OF(BuildConfig::ChipEAdjustments); row++)
    {
        const BuildConfig::ChipEAdjustRow &entry = BuildConfig::ChipEAdjustments[row];
        if (entry.VendorId != VendorId || ProductId < entry.ProductIdLow ||
            ProductId > entry.ProductIdHigh)
        {
            continue;
        }

        switch (entry.Adjustment)
        {
        case BuildConfig::ChipEReplaceMask:
            mask = BuildConfig::ChipEReplacementMask;
            break;
        case BuildConfig::ChipEClearBit12:
            // With CHIP_E_FEATURE_MASK 0x003E10A0, clearing bit 12 gives 0x003E00A0; the next case
            // gives 0x003E00A4.
            mask &= ~FEATURE_BIT_12;
            break;
        case BuildConfig::ChipEClearBit12SetBit2:
            mask = (mask & ~FEATURE_BIT_12) | FEATURE_BIT_2;
            break;
        }
        // A matching row is recorded even if its Adjustment is none of the cases, in which case
        // the mask is unchanged.
        Identification->TableRow = row;
        break;
    }

    // Written whether or not a row matched; with no match TableRow stays CHIP_NO_TABLE_ROW.
    Identification->Record.FeatureMask = mask;
    return STATUS_SUCCESS;
}

//
// "TXK7Q0": bytes A and B tell the variant; two are served, every other one refused.
//
static NTSTATUS IdentifyChipQ0(_In_ PVENDOR_BYTE_READER ByteReader, _In_opt_ PVOID Context,
                               _Inout_ PCHIP_IDENTIFICATION Identification)
{
    PAGED_CODE();

    UCHAR a;
    UCHAR b;
    NTSTATUS ntStatus = ReadChipByte(ByteReader, Context, CHIP_Q0_REQUEST, CHIP_Q0_VALUE_A,
                                     Identification, &a);
    // Byte B is requested only after A arrived, so a failure leaves at most one reply.
    if (NT_SUCCESS(ntStatus))
    {
        ntStatus = ReadChipByte(ByteReader, Context, CHIP_Q0_REQUEST, CHIP_Q0_VALUE_B,
                                Identification, &b);
    }
    if (!NT_SUCCESS(ntStatus))
    {
        return ntStatus;
    }

    if ((b & CHIP_Q0_REFUSED_BIT) == 0)
    {
        // Example: a = 0x0F masks to 0x0E, the ASIO variant; a = 0x09 masks to 0x08, the plain
        // one.
        switch (a & CHIP_Q0_VARIANT_BITS)
        {
        case CHIP_Q0_VARIANT_PLAIN:
            Identification->Record.FeatureMask = CHIP_Q0_FEATURE_MASK;
            return STATUS_SUCCESS;

        case CHIP_Q0_VARIANT_ASIO:
            Identification->Record.FeatureMask = CHIP_Q0_FEATURE_MASK;
            Identification->Record.Flags = ENGINE_INFO_FLAG_ASIO;
            return STATUS_SUCCESS;
        }
    }
    // Reached when byte B has the refused bit or byte A's variant bits match neither value.
    return STATUS_UNSUCCESSFUL;
}

NTSTATUS IdentifyChip(_In_ USHORT VendorId,
                      _In_ USHORT ProductId,
                      _In_ PSTRING_DESCRIPTOR_READER StringReader,
                      _In_opt_ PVOID StringReaderContext,
                      _In_ PVENDOR_BYTE_READER ByteReader,
                      _In_opt_ PVOID ByteReaderContext,
                      _Out_ PCHIP_IDENTIFICATION Identification)
{
    PAGED_CODE();

    static const WCHAR chipECode[] = TEXT("FMLE");
    static const WCHAR chipQ0Code[] = TEXT("TXK7Q0");

    // Zeroed first so Record, Replies, ReplyCount and StringIndex start at zero on every path, the
    // allocation failure included.
    RtlZeroMemory(Identification, sizeof(*Identification));
    Identification->Chip = ChipNotIdentified;
    // Starts as a failure, so a string read that never happens is not taken for a string.
    Identification->StringStatus = STATUS_UNSUCCESSFUL;
    Identification->RequestStatus = STATUS_SUCCESS;
    Identification->TableRow = CHIP_NO_TABLE_ROW;

    PUCHAR string = (PUCHAR)ExAllocatePoolWithTag(NonPagedPoolNx, IDENTIFICATION_STRING_BYTES,
                                                  IDENTIFICATION_TAG);
    if (string == NULL)
    {
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    // ntStatus decides whether identification goes on at all; StringStatus only picks the path
    // below.
    NTSTATUS ntStatus = ReadIdentificationString(StringReader, StringReaderContext, string,
                                                 &Identification->StringIndex,
                                                 &Identification->StringStatus);
    if (NT_SUCCESS(ntStatus))
    {
        // No readable string: the device can only be identified by its ids.
        if (!NT_SUCCESS(Identification->StringStatus))
        {
            ntStatus = IdentifyById(VendorId, ProductId, Identification);
        }
        else if (IdentificationStringStartsWith(string, TEXT_CODE(chipECode)))
        {
            Identification->Chip = ChipE;
            ntStatus = IdentifyChipE(VendorId, ProductId, ByteReader, ByteReaderContext,
                                     Identification);
        }
        else if (IdentificationStringStartsWith(string, TEXT_CODE(chipQ0Code)))
        {
            Identification->Chip = ChipQ0;
            ntStatus = IdentifyChipQ0(ByteReader, ByteReaderContext, Identification);
        }
        else
        {
            // A string naming neither chip: success with the zeroed record and no vendor request.
            Identification->Chip = ChipOther;
        }
    }

    // Freed on every path after allocation; the returned status is set before this.
    ExFreePoolWithTag(string, IDENTIFICATION_TAG);
    return ntStatus;
}
