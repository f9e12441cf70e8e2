//
// Uac2AudioFunction.h
//
// CUac2AudioFunction: the audio function of a USB Audio Class 2.0 device. It shares the layout and
// the unit and engine lists of CUsbAudioFunction. Its status thread reads the 6-byte interrupt
// data messages of the AudioControl interface's interrupt IN pipe, keeps a bulk IN pipe of that
// interface read when there is one, and re-reads the one control each message names
// (Uac2StatusMonitor.cpp).
//
// Start and Stop of the class run the thread through StartStatusMonitor and StopStatusMonitor.
//
#pragma once

#include "usb/function/UsbAudioFunction.h"

// The unit list and the status thread's blocks.
#define UAC2_FUNCTION_TAG           POOL_TAG('U', 'A', 'C', '2')

// Priority of the class 2.0 status thread.
#define UAC2_STATUS_PRIORITY        16

// The interrupt data message: bInfo, bAttribute, CN, CS, interface, entity id.
#define UAC2_INTERRUPT_MESSAGE_BYTES    6
#define UAC2_INTERRUPT_INFO_MASK        0x03    // vendor-specific, endpoint: both must be clear

// What the bulk pipe is read with; the data is not used.
#define UAC2_BULK_READ_BYTES        512

class CUac2AudioFunction : public CUsbAudioFunction
{
public:
    CUac2AudioFunction(_In_ PUNKNOWN UnknownOuter, _In_ USHORT VendorId, _In_ USHORT ProductId);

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
    // returned.
    NTSTATUS StartStatusMonitor();
    // Ends the status thread, when one runs, and forgets both pipes.
    VOID StopStatusMonitor();

    static KSTART_ROUTINE Uac2StatusThread;
    VOID MonitorInterruptMessages();

    UCHAR   m_BulkPipeIndex;        // USB_AUDIO_NO_STATUS_PIPE: none
};

typedef CUac2AudioFunction *PUAC2AUDIOFUNCTION;
