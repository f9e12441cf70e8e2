//
// UnsupportedFunctions.cpp
//
// Audio-function classes of the chip families this build of the driver does not serve yet: their factories create
// nothing and say so, and the device start fails with that status.
//
#include "usb/function/FunctionFactories.h"

static NTSTATUS NotYetSupported(_Out_ PUNKNOWN *Unknown, _In_ PUNKNOWN UnknownOuter,
                                _In_ USHORT VendorId, _In_ USHORT ProductId)
{
    PAGED_CODE();

    UNREFERENCED_PARAMETER(UnknownOuter);
    UNREFERENCED_PARAMETER(VendorId);
    UNREFERENCED_PARAMETER(ProductId);

    *Unknown = NULL;
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS CreateUac1FamilyDFunction(_Out_ PUNKNOWN *Unknown, _In_ PUNKNOWN UnknownOuter,
                                   _In_ USHORT VendorId, _In_ USHORT ProductId)
{
    PAGED_CODE();

    return NotYetSupported(Unknown, UnknownOuter, VendorId, ProductId);
}
