//
// Uac1FamilyFunction.h
//
// The audio functions of chip families B, C and D, and their base CUac1FamilyFunction.
//
// A family function is a USB Audio Class 1.0 function in everything CUsbAudioFunction does (the
// status thread, Start and Stop, power, feature records, engine re-installation, engine info)
// except:
//
//  - its default feature record, which the family and the device decide, with no identification
//    of the chip;
//  - its AudioControl parse: the class 1.0 walk with the family's unit classes, the family's pool
//    tag and the family's own rewrite of a terminal type, and without the class 1.0 device checks;
//  - family D only: its AudioStreaming parse, whose render streams take eight channels on the host
//    side and send stereo to the device;
//  - the interfaces it answers: IUnknown, IAudioFunction and IAdapterPowerManagement. It offers
//    no IAudioFunctionBuilder, so the device keeps no builder and an output-type change finds
//    none to re-install its engines.
//
// Everything runs at PASSIVE_LEVEL.
//
#pragma once

#include "usb/function/IdentificationString.h"
#include "usb/function/UsbAudioFunction.h"

// The function objects.
#define FAMILY_B_FUNCTION_TAG       POOL_TAG('F', 'M', 'L', 'B')
#define FAMILY_C_FUNCTION_TAG       POOL_TAG('F', 'M', 'L', 'C')
#define FAMILY_D_FUNCTION_TAG       POOL_TAG('F', 'M', 'L', 'D')

// The family-D variants this driver serves: the character after "TXK7Q2" in the identification
// string.
#define FAMILY_D_VARIANT_5          5
#define FAMILY_D_VARIANT_6          6
#define FAMILY_D_VARIANT_UNIT       6       // the code unit of bString that names the variant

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

class CUac1FamilyDFunction : public CUac1FamilyFunction
{
public:
    CUac1FamilyDFunction(_In_ PUNKNOWN UnknownOuter, _In_ USHORT VendorId, _In_ USHORT ProductId);

    STDMETHODIMP_(NTSTATUS) ParseAudioControl(_In_ PUSB_INTERFACE_DESCRIPTOR ControlInterface,
                                              _In_ ULONG Length);
    STDMETHODIMP_(NTSTATUS) ParseAudioStreaming(_In_ PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                                _In_ PUSB_INTERFACE_DESCRIPTOR StreamingInterface,
                                                _In_ ULONG Length);

    // FAMILY_D_VARIANT_5 or FAMILY_D_VARIANT_6 once PrepareDevice has read it; 0 before.
    UCHAR GetVariant() const;

protected:
    // Reads the variant from the identification string and sets the variant's record. Another
    // variant, or a string that cannot be read: STATUS_UNSUCCESSFUL.
    NTSTATUS SetDefaultEngineInfo(_In_ PUSBAUDIODEVICE Device) override;

private:
    // The streaming walk's family-D rows (Uac1FamilyDFunction.cpp).
    NTSTATUS CreateFamilyDStream(_Inout_ STREAMING_WALK *Walk);
    NTSTATUS AddFamilyDFormatType(_In_ STREAMING_WALK *Walk, _In_ const UCHAR *FormatType);
};

// The variant a family-D identification string names (String: IDENTIFICATION_STRING_BYTES bytes
// as ReadIdentificationString leaves them): FAMILY_D_VARIANT_5, FAMILY_D_VARIANT_6, or 0 for
// anything else.
UCHAR FamilyDVariantOf(_In_reads_bytes_(IDENTIFICATION_STRING_BYTES) const UCHAR *String);
