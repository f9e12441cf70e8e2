//
// ChipIdentification.h
//
// How a USB Audio Class 1.0 function that no chip family claims identifies the chip behind it,
// and the default feature record that follows: from the identification string, the chip's own
// vendor requests and the build's tables of device ids. A device with neither string nor a row
// in the table is refused.
//
// The rule reads the device only through the two readers it is given, so that it runs the same
// over the device and over a record of its answers. PASSIVE_LEVEL.
//
#pragma once

#include <wdm.h>

#include "model/EngineInfo.h"
#include "usb/function/IdentificationString.h"

//
// Reads one byte with the vendor request IN, recipient other (bmRequestType 0xC3): bRequest
// Request, wValue Value, wIndex 0, wLength 1. *Byte is 0 unless the device sent one. A failure
// is the request's status.
//
typedef NTSTATUS VENDOR_BYTE_READER(_In_opt_ PVOID Context,
                                    _In_ UCHAR Request,
                                    _In_ USHORT Value,
                                    _Out_ PUCHAR Byte);
typedef VENDOR_BYTE_READER *PVENDOR_BYTE_READER;

// The "FMLE" chip: one byte, 0x1F for the variant served.
#define CHIP_E_REQUEST              0x02
#define CHIP_E_VALUE                0x0051
#define CHIP_E_SERVED_BYTE          0x1F
#define CHIP_E_FEATURE_MASK         0x003E10A0

// The "TXK7Q0" chip: bytes A and B.
#define CHIP_Q0_REQUEST             0x00
#define CHIP_Q0_VALUE_A             0x001A
#define CHIP_Q0_VALUE_B             0x0020
#define CHIP_Q0_FEATURE_MASK        0x0003E087

typedef enum _CHIP_KIND
{
    ChipNotIdentified = 0,      // no string, and not in the table: the device is refused
    ChipListedById,             // no string, identified by its vendor and product id
    ChipOther,                  // a string that names no chip of this class
    ChipE,                      // string "FMLE..."
    ChipQ0,                     // string "TXK7Q0..."
} CHIP_KIND;

// No table row set or changed the record.
#define CHIP_NO_TABLE_ROW           MAXULONG

typedef struct _CHIP_IDENTIFICATION
{
    CHIP_KIND   Chip;
    UCHAR       StringIndex;        // the string read; 0 when neither could be
    NTSTATUS    StringStatus;       // the status of the last string read
    UCHAR       Replies[2];         // the bytes the chip's vendor requests answered
    ULONG       ReplyCount;
    NTSTATUS    RequestStatus;      // the status of the last vendor request
    ULONG       TableRow;           // row of IdentifiedById or ChipEAdjustments used, or CHIP_NO_TABLE_ROW
    EngineInfo  Record;             // the function's default feature record
} CHIP_IDENTIFICATION, *PCHIP_IDENTIFICATION;

//
// Identifies the chip of the device VendorId:ProductId and fills *Identification.
//
// STATUS_SUCCESS when the device is served. Otherwise the status the device start fails with:
// no string and not listed: the last string read's status; a failed vendor request: its status;
// a "TXK7Q0" variant not served: STATUS_UNSUCCESSFUL; no memory: STATUS_INSUFFICIENT_RESOURCES.
//
NTSTATUS IdentifyChip(_In_ USHORT VendorId,
                      _In_ USHORT ProductId,
                      _In_ PSTRING_DESCRIPTOR_READER StringReader,
                      _In_opt_ PVOID StringReaderContext,
                      _In_ PVENDOR_BYTE_READER ByteReader,
                      _In_opt_ PVOID ByteReaderContext,
                      _Out_ PCHIP_IDENTIFICATION Identification);
