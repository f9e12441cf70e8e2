//
// UsbAudioFunction.h
//
// CUsbAudioFunction: the audio function of a USB Audio Class 1.0 device that no chip family
// claims.
//
// This build does not parse the function's descriptors yet: the function has no units, no
// topology entities and no stream engines, and its device start succeeds with nothing to do.
//
#pragma once

#include "model/AudioHal.h"
#include "usb/function/FunctionFactories.h"

class CUsbAudioFunction : public CAudioHal
{
public:
    CUsbAudioFunction(_In_ PUNKNOWN UnknownOuter, _In_ USHORT VendorId, _In_ USHORT ProductId);

    STDMETHODIMP_(NTSTATUS) PrepareDevice();

private:
    USHORT m_VendorId;
    USHORT m_ProductId;
};
