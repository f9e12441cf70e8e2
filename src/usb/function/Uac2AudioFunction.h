//
// Uac2AudioFunction.h
//
// CUac2AudioFunction: the audio function of a USB Audio Class 2.0 device, the function of every
// device whose first AudioControl interface has protocol 0x20. It has the layout, the unit and
// engine lists, the hand-off of the interfaces to the parsers and the builder interface of
// CUsbAudioFunction, and differs in:
//
//  - its parsers: the class 2.0 unit classes (Uac2AudioControlParser.cpp) and streams tied to
//    the clock sources of their terminals (Uac2StreamingParser.cpp);
//  - its feature records, from the build's default record for class 2.0 devices;
//  - its status thread, which reads the 6-byte interrupt data messages of the AudioControl
//    interface's interrupt IN pipe, keeps a bulk IN pipe of that interface read when there is
//    one, and re-reads the one control each message names (Uac2StatusMonitor.cpp). Start and
//    Stop run only the thread: they neither start nor stop the entities;
//  - the re-installation after an output-type change, which numbers engines by its own rule and
//    pauses "UpdateMiniportDelay" milliseconds between renaming and re-installing each one;
//  - having no chip settings to re-apply on the return to D0.
//
#pragma once

#include "usb/function/UsbAudioFunction.h"

// The function object, its unit list, the rename buffers and the status thread's blocks.
#define UAC2_FUNCTION_TAG           POOL_TAG('U', 'A', 'C', '2')

// Priority of the class 2.0 status thread.
#define UAC2_STATUS_PRIORITY        16

// The interrupt data message: bInfo, bAttribute, CN, CS, interface, entity id.
#define UAC2_INTERRUPT_MESSAGE_BYTES    6
#define UAC2_INTERRUPT_INFO_MASK        0x03    // vendor-specific, endpoint: both must be clear

// What the bulk pipe is read with; the data is not used.
#define UAC2_BULK_READ_BYTES        512

// The longest pause after renaming an engine, whatever "UpdateMiniportDelay" holds.
#define UAC2_MINIPORT_DELAY_LIMIT_MS    10000

class CUac2AudioFunction : public CUsbAudioFunction
{
public:
    CUac2AudioFunction(_In_ PUNKNOWN UnknownOuter, _In_ USHORT VendorId, _In_ USHORT ProductId);
    virtual ~CUac2AudioFunction();

    //
    // IAudioFunctionBuilder
    //
    STDMETHODIMP_(NTSTATUS) RegisterSubdevices(_In_ ULONG EntityId);
    STDMETHODIMP_(NTSTATUS) ParseAudioControl(_In_ PUSB_INTERFACE_DESCRIPTOR ControlInterface,
                                              _In_ ULONG Length);
    STDMETHODIMP_(NTSTATUS) ParseAudioStreaming(_In_ PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                                _In_ PUSB_INTERFACE_DESCRIPTOR StreamingInterface,
                                                _In_ ULONG Length);

    //
    // IAudioFunction
    //
    STDMETHODIMP_(NTSTATUS) Init(_In_opt_ PRESOURCELIST ResourceList,
                                 _In_ PDEVICE_OBJECT FunctionalDeviceObject,
                                 _In_ PDEVICE_OBJECT LowerDeviceObject,
                                 _In_ PDEVICE_OBJECT PhysicalDeviceObject);
    STDMETHODIMP_(NTSTATUS) Start();
    STDMETHODIMP_(NTSTATUS) Stop();
    STDMETHODIMP_(NTSTATUS) PrepareDevice();
    STDMETHODIMP_(NTSTATUS) GetFeatureSet(_In_ ULONG Capture, _In_ ULONG Category, _Out_ EngineInfo *Info);

    //
    // IAdapterPowerManagement
    //
    STDMETHODIMP_(void) PowerChangeState(_In_ POWER_STATE NewState);

    //
    // The unit with EntityId reported a change of control ControlSelector on channel
    // ChannelNumber, as the device sent them (the unit checks them). A unit gets its control
    // re-read and one control change posted for the node it names; a terminal whose connector
    // changed lets every engine install or remove its wave subdevice. An unknown id or a refused
    // re-read is returned and changes nothing.
    //
    NTSTATUS RefreshEntity(_In_ ULONG EntityId, _In_ ULONG ControlSelector, _In_ ULONG ChannelNumber);

protected:
    // Selects the AudioControl interface and starts the status thread when it has a 6-byte
    // interrupt IN pipe; no such pipe is no error. A failed selection, copy or thread creation is
    // returned, with no copy kept and both pipe indexes 0xFF.
    NTSTATUS StartStatusMonitor();
    // Ends the status thread, when one runs, and forgets both pipes.
    VOID StopStatusMonitor();

    // The class 2.0 AudioStreaming descriptors (Uac2StreamingParser.cpp).
    NTSTATUS CreateUac2Stream(_Inout_ STREAMING_WALK *Walk);
    NTSTATUS AddUac2FormatType(_In_ STREAMING_WALK *Walk, _In_ const UCHAR *FormatType);
    NTSTATUS AddUac2Formats(_In_ CUsbAudioStream *Stream, _In_ ULONG ClockNodeId, _In_ UCHAR FormatType,
                            _In_ ULONG Formats, _In_ ULONG AlternateSetting,
                            _In_ const WAVEFORMATEXTENSIBLE *Template);

    static KSTART_ROUTINE Uac2StatusThread;
    VOID MonitorInterruptMessages();

    UCHAR   m_BulkPipeIndex;        // USB_AUDIO_NO_STATUS_PIPE: none
};

typedef CUac2AudioFunction *PUAC2AUDIOFUNCTION;

//
// Whether the class 2.0 AudioControl parse serves descriptors of the subtype: the HEADER and the
// subtypes of its unit classes. Any other subtype ends the parse with STATUS_UNSUCCESSFUL.
//
BOOLEAN Uac2AudioControlServesSubtype(_In_ UCHAR Subtype);
