//
// AsioProcessWatch.h
//
// The driver's watch over the processes its ASIO clients live in. A shared buffer is mapped
// into the process that opened the file, and must be unmapped there before that process is gone;
// a handle duplicated or inherited into another process can keep the file open past its opener's
// exit, so the file's cleanup may come in another process, or never while the opener lives. A
// process-notify routine runs in the exiting process's last thread and lets every watched device
// unmap what that process's clients hold.
//
#pragma once

#include <wdm.h>

class CUsbAudioDevice;

// One device on the watch list.
typedef struct _ASIO_WATCH_ENTRY
{
    LIST_ENTRY          Links;      // on the watch list; empty while not watched
    CUsbAudioDevice    *Device;
} ASIO_WATCH_ENTRY, *PASIO_WATCH_ENTRY;

// DriverEntry: the routine is registered (the image must be linked with /INTEGRITYCHECK); its
// status is returned. Unload: the routine is removed again.
NTSTATUS AsioStartProcessWatch();
void AsioStopProcessWatch();

// A device's first ASIO open puts it on the list (once); the device's destructor takes it off,
// before anything of the device goes. PASSIVE_LEVEL. Without a registered routine nothing is
// watched.
void AsioWatchDevice(_Inout_ PASIO_WATCH_ENTRY Entry);
void AsioUnwatchDevice(_Inout_ PASIO_WATCH_ENTRY Entry);
