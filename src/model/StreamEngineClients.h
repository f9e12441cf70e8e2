//
// StreamEngineClients.h
//
// The record of one client of a USB stream. The stream owns it; the stream engine's client
// lists only refer to it, ordered by its priority and found by its registration handle.
//
#pragma once

#include <wdm.h>
#include <mmreg.h>

typedef struct _CyclicClientRecord {
    ULONG Priority;                  // larger is stronger: 3 the wave stream, 5 ASIO
    PVOID Registration;              // the ExRegisterCallback handle; also the client handle
    ULONG MillisecondsPerTransfer;
    ULONG TransfersInFlight;
    WAVEFORMATEXTENSIBLE Format;
    ULONG Capture;
    BOOLEAN Active;
} CyclicClientRecord, *PCyclicClientRecord;

C_ASSERT(FIELD_OFFSET(CyclicClientRecord, Registration) == 8);
C_ASSERT(FIELD_OFFSET(CyclicClientRecord, Format) == 24);
C_ASSERT(FIELD_OFFSET(CyclicClientRecord, Capture) == 64);
C_ASSERT(FIELD_OFFSET(CyclicClientRecord, Active) == 68);
