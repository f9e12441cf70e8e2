//
// DeviceInterfaces.h
//
// The two private device interfaces of the adapter and the driver-wide strings that name them.
//
#pragma once

#include <portcls.h>

#include "driver/AdapterExtension.h"

// Discovery of the device by user-mode software; also every filter's extra category.
// {F498FBA8-529C-40B7-9195-301793DC2E48}
DEFINE_GUID(GUID_TXEnumPrivateInterface,
    0xf498fba8, 0x529c, 0x40b7, 0x91, 0x95, 0x30, 0x17, 0x93, 0xdc, 0x2e, 0x48);

// The ASIO client's private interface.
// {2C92ED4A-252E-499A-937E-EB8DD71CBDFC}
DEFINE_GUID(GUID_TXASIOPrivateInterface,
    0x2c92ed4a, 0x252e, 0x499a, 0x93, 0x7e, 0xeb, 0x8d, 0xd7, 0x1c, 0xbd, 0xfc);

//
// Built once by DriverEntry, never freed.
//
extern UNICODE_STRING g_AsioReferenceString;    // "TXASIOPrivateInterface"
extern UNICODE_STRING g_AsioFileName;           // "\TXASIOPrivateInterface"
extern UNICODE_STRING g_EnumReferenceString;    // "TXEnumPrivateInterface"
extern UNICODE_STRING g_EnumFileName;           // "\TXEnumPrivateInterface"

//
// Frees the links that the add registered and clears their flags; a link not registered is left
// alone, so that the add's own undo and the removal may both call it.
//
void FreeDeviceInterfaceLinks(_Inout_ PADAPTER_EXTENSION Extension);
