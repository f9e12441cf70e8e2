//
// Uac1FamilyFunction.h
//
// The audio functions of chip families B and C, and their base CUac1FamilyFunction, which the
// family-D function shares.
//
// A family function is a USB Audio Class 1.0 function in everything CUsbAudioFunction does (the
// status thread, Start and Stop, power, feature records, engine re-installation, engine info)
// except:
//
//  - its default feature record, which the family and the device decide, with no identification
//    of the chip;
//  - its AudioControl parse: the class 1.0 walk with the family's unit classes, the family's pool
//    tag and the family's own rewrite of a terminal type, and without the class 1.0 device checks;
//  - the interfaces it answers: IUnknown, IAudioFunction and IAdapterPowerManagement. It offers
//    no IAudioFunctionBuilder, so the device keeps no builder and an output-type change finds
//    none to re-install its engines.
//
// Everything runs at PASSIVE_LEVEL.
//
#pragma once

#include "usb/function/UsbAudioFunction.h"

// The function objects.
#define FAMILY_B_FUNCTION_TAG       POOL_TAG('F', 'M', 'L', 'B')
#define FAMILY_C_FUNCTION_TAG       POOL_TAG('F', 'M', 'L', 'C')

class CUac1FamilyFunction : public CUsbAudioFunction
{
public:
    CUac1FamilyFunction(_In_ PUNKNOWN UnknownOuter, _In_ USHORT VendorId, _In_ USHORT ProductId);

    STDMETHODIMP_(NTSTATUS) NonDelegatingQueryInterface(_In_ REFIID Interface, _Out_ PVOID *Object);

    //
    // IAudioFunction
    //

    // The default record first, then the AudioControl and AudioStreaming parses and the chip
    // settings; the first failure is the result.
    STDMETHODIMP_(NTSTATUS) PrepareDevice();

protected:
    // Sets m_DefaultEngineInfo for the device. A failure refuses the device before any unit or
    // stream exists.
    virtual NTSTATUS SetDefaultEngineInfo(_In_ PUSBAUDIODEVICE Device) = 0;

    VOID SetDefaultEngineInfo(_In_ const BuildConfig::FeatureDefaults &Record);
};

class CUac1FamilyBFunction : public CUac1FamilyFunction
{
public:
    CUac1FamilyBFunction(_In_ PUNKNOWN UnknownOuter, _In_ USHORT VendorId, _In_ USHORT ProductId);

    STDMETHODIMP_(NTSTATUS) ParseAudioControl(_In_ PUSB_INTERFACE_DESCRIPTOR ControlInterface,
                                              _In_ ULONG Length);

protected:
    NTSTATUS SetDefaultEngineInfo(_In_ PUSBAUDIODEVICE Device) override;
};

class CUac1FamilyCFunction : public CUac1FamilyFunction
{
public:
    CUac1FamilyCFunction(_In_ PUNKNOWN UnknownOuter, _In_ USHORT VendorId, _In_ USHORT ProductId);

    STDMETHODIMP_(NTSTATUS) ParseAudioControl(_In_ PUSB_INTERFACE_DESCRIPTOR ControlInterface,
                                              _In_ ULONG Length);

protected:
    NTSTATUS SetDefaultEngineInfo(_In_ PUSBAUDIODEVICE Device) override;
};
