//
// AudioFunctionBuilder.h
//
// IAudioFunctionBuilder: the interface through which the device start, the unit objects and the
// family classes reach the parsing and re-installation steps of an audio function. Families B, C
// and D offer none.
//
// Everything runs at PASSIVE_LEVEL.
//
#pragma once

#include <portcls.h>
#include <usb.h>

// {B00C6788-253F-4638-9460-336A8BE6EE9A}
DEFINE_GUID(IID_IAudioFunctionBuilder,
    0xb00c6788, 0x253f, 0x4638, 0x94, 0x60, 0x33, 0x6a, 0x8b, 0xe6, 0xee, 0x9a);

DECLARE_INTERFACE_(IAudioFunctionBuilder, IUnknown)
{
    // Re-installs, under a name of its new category, every engine whose output-type entity
    // reports a change. EntityId is the unit whose output type changed; the classes that
    // re-install every flagged engine ignore it. No engine: STATUS_UNSUCCESSFUL.
    STDMETHOD_(NTSTATUS, RegisterSubdevices)(THIS_ _In_ ULONG EntityId) PURE;

    // The function's own callback object, on which control changes are posted. No reference is
    // added: the object lives as long as the function. NULL CallbackObject: STATUS_UNSUCCESSFUL.
    STDMETHOD_(NTSTATUS, GetNotificationCallback)(THIS_ _Out_ PCALLBACK_OBJECT *CallbackObject) PURE;

    // Creates the unit objects from the AudioControl interface ControlInterface, of which Length
    // bytes (to the end of the configuration descriptor) may be read.
    STDMETHOD_(NTSTATUS, ParseAudioControl)(THIS_
        _In_ PUSB_INTERFACE_DESCRIPTOR ControlInterface,
        _In_ ULONG Length) PURE;

    // Creates the stream objects from the first AudioStreaming interface StreamingInterface of
    // ConfigurationDescriptor, of which Length bytes (to the end of the configuration) may be read.
    STDMETHOD_(NTSTATUS, ParseAudioStreaming)(THIS_
        _In_ PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
        _In_ PUSB_INTERFACE_DESCRIPTOR StreamingInterface,
        _In_ ULONG Length) PURE;

    // Applies the chip's settings again on the return to D0.
    STDMETHOD_(NTSTATUS, ApplyChipSettings)(THIS) PURE;
};

typedef IAudioFunctionBuilder *PAUDIOFUNCTIONBUILDER;
