//
// AsioPlan.h
//
// The sizes of the owner's shared rings and the transfer plan its buffer size gives. Plain
// integer arithmetic, callable at any IRQL.
//
#pragma once

#include <wdm.h>

// Milliseconds of audio a ring holds.
#define ASIO_RING_MILLISECONDS  40
// Rates per millisecond unit of the plan: PCM per 1000 Hz, DSD per 64000 Hz of the one-bit rate.
#define ASIO_PCM_RATE_UNIT      1000
#define ASIO_DSD_RATE_UNIT      64000

typedef struct _AsioTransferPlan
{
    ULONG   MillisecondsPerTransfer;
    ULONG   Transfers;              // c
    ULONG   TransfersInFlight;      // t
} AsioTransferPlan, *PAsioTransferPlan;

// Bytes of one sample of a PCM sample type in the ring: 2, 3 or 4; 0 for any other type.
ULONG AsioSampleBytes(_In_ ULONG SampleType);

//
// Bytes of the ring of a stream of Channels channels: 40 ms rounded down to whole frames, PCM
// frames sized by the committed SampleType. 0 when the type has no frame size. 64-bit, so that
// the caller can refuse what a header cannot describe.
//
ULONGLONG AsioRingBytes(_In_ ULONG FormatKind, _In_ ULONG SampleType, _In_ ULONG Rate, _In_ ULONG Channels);

// The plan for a buffer of BufferFrames sample frames. The rate gives at least one unit.
void AsioComputePlan(_In_ ULONG FormatKind, _In_ ULONG Rate, _In_ ULONG BufferFrames, _Out_ PAsioTransferPlan Plan);

// Bytes of one millisecond of a stream; PCM by the owner's SampleType.
ULONGLONG AsioBytesPerMillisecond(_In_ ULONG FormatKind, _In_ ULONG SampleType, _In_ ULONG Rate,
                                  _In_ ULONG Channels);
