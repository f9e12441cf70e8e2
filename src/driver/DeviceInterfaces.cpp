//
// DeviceInterfaces.cpp
//
// The symbolic links of the adapter's private device interfaces, as the extension holds them.
//
#include "driver/AdapterExtension.h"
#include "driver/DeviceInterfaces.h"

void FreeDeviceInterfaceLinks(_Inout_ PADAPTER_EXTENSION Extension)
{
    PAGED_CODE();

    if (Extension->AsioLinkRegistered)
    {
        RtlFreeUnicodeString(&Extension->AsioLink);
        Extension->AsioLinkRegistered = FALSE;
    }
    if (Extension->EnumLinkRegistered)
    {
        RtlFreeUnicodeString(&Extension->EnumLink);
        Extension->EnumLinkRegistered = FALSE;
    }
}
