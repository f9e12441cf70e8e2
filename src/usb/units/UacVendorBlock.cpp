//
// UacVendorBlock.cpp: CUacUnit::ReadVendorBlock, the vendor control block of the feature units
// of both class versions.
//

#include "usb/units/UacUnit.h"

// Memory addresses of the block.
#define VENDOR_BLOCK_LENGTH_OFFSET  0x0010
#define VENDOR_BLOCK_OFFSET         0x0000

VOID CUacUnit::ReadVendorBlock(_In_ UCHAR Request, _In_ ULONG Minimum, _In_ ULONG Tag,
                               _Out_ PUCHAR *Block, _Out_ PULONG Length)
{
    PAGED_CODE();

    *Block = NULL;
    *Length = 0;

    // The length must arrive whole, and a block too short to hold a bitmap is none.
    UCHAR lengthBytes[2];
    NTSTATUS status = SendRequest(UAC_REQUEST_CLASS, TRUE, Request, VENDOR_BLOCK_LENGTH_OFFSET,
                                  lengthBytes, sizeof(lengthBytes), NULL);
    if (!NT_SUCCESS(status)) {
        return;
    }
    ULONG length = ULONG(lengthBytes[0]) | (ULONG(lengthBytes[1]) << 8);
    if (length < Minimum) {
        return;
    }

    PUCHAR block = PUCHAR(ExAllocatePoolWithTag(NonPagedPoolNx, length, Tag));
    if (!block) {
        return;
    }
    RtlZeroMemory(block, length);

    ULONG transferred = 0;
    status = SendRequest(UAC_REQUEST_CLASS, TRUE, Request, VENDOR_BLOCK_OFFSET, block, length,
                         &transferred);
    if (!NT_SUCCESS(status) || transferred < Minimum) {
        ExFreePoolWithTag(block, Tag);
        return;
    }

    *Block = block;
    *Length = transferred;
}
