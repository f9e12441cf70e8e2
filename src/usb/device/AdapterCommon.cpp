//
// AdapterCommon.cpp
//
// The adapter object is not built yet: its creation reports so.
//
#include "usb/device/AdapterCommon.h"

NTSTATUS NewAdapterCommon(_Out_ PAUDIOFUNCTION *AdapterCommon)
{
    PAGED_CODE();

    *AdapterCommon = NULL;
    return STATUS_NOT_IMPLEMENTED;
}
