//
// UsbAudioFunction.cpp
//
#include "usb/function/UsbAudioFunction.h"
#include "util/PoolTag.h"

#define USB_AUDIO_FUNCTION_TAG  POOL_TAG('U', 'A', 'C', '1')

CUsbAudioFunction::CUsbAudioFunction(_In_ PUNKNOWN UnknownOuter, _In_ USHORT VendorId,
                                     _In_ USHORT ProductId)
    : CAudioHal(UnknownOuter),
      m_VendorId(VendorId),
      m_ProductId(ProductId)
{
    PAGED_CODE();
}

STDMETHODIMP_(NTSTATUS) CUsbAudioFunction::PrepareDevice()
{
    PAGED_CODE();

    // Nothing is parsed: the function starts with no entities and no engines.
    return STATUS_SUCCESS;
}

NTSTATUS CreateUsbAudioFunction(_Out_ PUNKNOWN *Unknown, _In_ PUNKNOWN UnknownOuter,
                                _In_ USHORT VendorId, _In_ USHORT ProductId)
{
    PAGED_CODE();

    *Unknown = NULL;

    CUsbAudioFunction *function = new (NonPagedPoolNx, USB_AUDIO_FUNCTION_TAG)
        CUsbAudioFunction(UnknownOuter, VendorId, ProductId);
    if (function == NULL)
    {
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    *Unknown = PUNKNOWN(static_cast<PNONDELEGATINGUNKNOWN>(function));
    (*Unknown)->AddRef();
    return STATUS_SUCCESS;
}
