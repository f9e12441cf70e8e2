//
// UsbTransfer.h
//
// One entry of a stream's transfer pool: an isochronous request (URB and IRP) with its audio
// buffer, taken from the stream's lookaside lists when the resources are built and reused for
// every submission until they are freed.
//
#pragma once

#include <wdm.h>
#include <usb.h>

class CUsbAudioStream;

typedef struct _UsbTransfer {
    PIRP Irp;                   // from IUsbAudioDevice AllocateIrp, reused for every submission
    PURB Urb;                   // room for packets-per-millisecond x milliseconds + 1 packets
    CUsbAudioStream *Stream;    // the owning stream
    ULONG Bytes;                // bytes of the last submission
    PVOID Data;                 // the audio buffer
    ULONG Slot;                 // index 0 to 9 in the slot tables
} UsbTransfer, *PUsbTransfer;
