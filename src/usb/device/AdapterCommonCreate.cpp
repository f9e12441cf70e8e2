//
// AdapterCommonCreate.cpp
//
// The creator of the adapter object, which the driver's start routine calls.
//
#include "usb/device/AdapterCommon.h"

NTSTATUS NewAdapterCommon(_Out_ PAUDIOFUNCTION *AdapterCommon)
{
    PAGED_CODE();

    *AdapterCommon = NULL;

    CAdapterCommon *adapter = new (NonPagedPoolNx, ADAPTER_COMMON_TAG) CAdapterCommon(NULL);
    if (adapter == NULL)
    {
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    *AdapterCommon = static_cast<PAUDIOFUNCTION>(adapter);
    (*AdapterCommon)->AddRef();
    return STATUS_SUCCESS;
}
