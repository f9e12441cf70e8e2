//
// IUsbAudioDevice.h
//
// IUsbAudioDevice: the USB device object's service interface. The units, the streams, the audio
// functions and the ASIO interface reach the USB stack only through it.
//
// Everything runs at PASSIVE_LEVEL but QueryInterface and CallLowerDriver, which the streams
// call at DISPATCH_LEVEL for every isochronous transfer. SubmitUrb may be called on several
// threads at once.
//
#pragma once

#include <wdm.h>
#include <usb.h>

// {4E0BFAF2-66CC-40AC-8203-C3C4D08CD4FF}
DEFINE_GUID(IID_IUsbAudioDevice,
    0x4e0bfaf2, 0x66cc, 0x40ac, 0x82, 0x03, 0xc3, 0xc4, 0xd0, 0x8c, 0xd4, 0xff);

DECLARE_INTERFACE_(IUsbAudioDevice, IUnknown)
{
    // The stored configuration descriptor; NULL before the device start. Its wTotalLength is at
    // most the number of bytes the buffer holds: the device start cuts it to the bytes read, and
    // a function that rewrites the descriptor in place may shorten it further (the bytes after it
    // then stay in the buffer, outside the descriptor).
    STDMETHOD_(PUSB_CONFIGURATION_DESCRIPTOR, GetConfigurationDescriptor)(THIS) PURE;

    // The handle of the selected configuration.
    STDMETHOD_(USBD_CONFIGURATION_HANDLE, GetConfigurationHandle)(THIS) PURE;

    // bInterfaceNumber of the AudioControl interface (low byte of wIndex of unit requests).
    STDMETHOD_(UCHAR, GetControlInterfaceNumber)(THIS) PURE;

    // Stores whether the device is believed attached. STATUS_SUCCESS.
    STDMETHOD_(NTSTATUS, SetPresent)(THIS_ _In_ BOOLEAN Present) PURE;

    // Passes Irp to the lower device object and returns its status without waiting.
    STDMETHOD_(NTSTATUS, CallLowerDriver)(THIS_ _In_ PIRP Irp) PURE;

    // Sends one URB and waits for it: at most 500 ms, then the request is cancelled and its final
    // status returned. STATUS_UNSUCCESSFUL while the device is not present. The URB's own USBD
    // status is left to the caller.
    STDMETHOD_(NTSTATUS, SubmitUrb)(THIS_ _Inout_ PURB Urb) PURE;

    // The current USB frame number, or 0 when the bus cannot tell.
    STDMETHOD_(NTSTATUS, QueryBusFrame)(THIS_ _Out_ PULONG Frame) PURE;

    // An IRP with room for this device object and the ones below it; NULL without memory.
    STDMETHOD_(PIRP, AllocateIrp)(THIS) PURE;

    // Frees an IRP from AllocateIrp. STATUS_SUCCESS.
    STDMETHOD_(NTSTATUS, FreeIrp)(THIS_ _In_ PIRP Irp) PURE;

    STDMETHOD_(BOOLEAN, IsHighSpeed)(THIS) PURE;

    // Asks the port whether the device is still attached and resets it when the port needs it.
    // TRUE when the device is gone.
    STDMETHOD_(BOOLEAN, CheckPortAndReset)(THIS) PURE;

    // Cycles the port (once in the object's life). TRUE when the device counts as gone.
    STDMETHOD_(BOOLEAN, CyclePort)(THIS) PURE;

    STDMETHOD_(PDEVICE_OBJECT, GetLowerDevice)(THIS) PURE;

    // A streaming interface went to a non-zero alternate setting, or back to 0. The new count.
    STDMETHOD_(LONG, IncrementActiveStreams)(THIS) PURE;
    STDMETHOD_(LONG, DecrementActiveStreams)(THIS) PURE;

    // Chooses and creates the audio function from the configuration descriptor.
    STDMETHOD_(NTSTATUS, ParseConfiguration)(THIS) PURE;
};

typedef IUsbAudioDevice *PUSBAUDIODEVICE;
