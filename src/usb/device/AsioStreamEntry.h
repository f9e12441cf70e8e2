//
// AsioStreamEntry.h
//
// One entry of the device object's ASIO stream table: one per stream engine, indexed by engine
// index. The device start allocates the table zero-filled; the ASIO interface fills and empties
// the entries.
//
#pragma once

#include <wdm.h>

#include "model/StreamEngineClients.h"
#include "util/PoolTag.h"

#define ASIO_STREAM_TABLE_TAG   POOL_TAG('F', 'M', 'L', 'F')

typedef struct _AsioStreamEntry
{
    PVOID                       SharedBuffer;   // kernel address of the 40-byte header and the ring
    PVOID                       UserAddress;    // the same buffer in the owning client's process
    PMDL                        Mdl;            // describes SharedBuffer
    PCyclicClientRecord         ClientRecord;   // the device's client registration on the stream
} AsioStreamEntry, *PAsioStreamEntry;

C_ASSERT(sizeof(AsioStreamEntry) == 32);
C_ASSERT(FIELD_OFFSET(AsioStreamEntry, UserAddress) == 8);
C_ASSERT(FIELD_OFFSET(AsioStreamEntry, Mdl) == 16);
C_ASSERT(FIELD_OFFSET(AsioStreamEntry, ClientRecord) == 24);

//
// The kernel's own copy of what a stream's shared header shows. The header is mapped read-write
// into the owner's process, so the driver acts only on these values and writes the header as a
// mirror of them: at creation, and under the ring lock as positions and counters move. One per
// table entry, in a block of its own beside the table.
//
typedef struct _AsioStreamState
{
    PUCHAR      Ring;               // kernel address of the ring (after the 40-byte header)
    ULONG       BufferBytes;        // the whole pages of header, ring and slack
    ULONG       Active;
    ULONG       IsInput;
    ULONG       ChannelCount;
    ULONG       FirstChannel;
    ULONG       DataBytes;          // the ring's size
    ULONG       RingPosition;
    ULONG       StartOffset;
    ULONG       PeriodBytes;
    ULONG       ClockFlag;
    ULONG       TransferCounter;
    UCHAR       IdleByte;           // what a stopped ring holds: 0, or 0x69 for DSD
} AsioStreamState, *PAsioStreamState;

#define ASIO_STREAM_STATE_TAG   POOL_TAG('F', 'M', 'L', 'S')

// The shared buffers and their pages (the device object's tag).
#define ASIO_BUFFER_TAG         POOL_TAG('U', 'S', 'B', 'd')
// The idle pattern of a one-bit (DSD) ring.
#define ASIO_DSD_IDLE_BYTE      0x69

//
// ASIO settings of the device object, with the defaults the device start sets before it reads
// the stored values.
//
#define ASIO_DEFAULT_SAMPLE_TYPE    16      // ASIOSTInt16LSB
#define ASIO_DEFAULT_LATENCY_INDEX  4
#define ASIO_DEFAULT_SAMPLE_RATE    48000

// Entries of the latency table; a latency index is below this.
#define ASIO_LATENCY_COUNT          8

// Settings values that keep them, each a 4-byte REG_BINARY.
#define ASIO_BIT_DEPTH_VALUE        TEXT("ASIOMLDataBitDepth")
#define ASIO_LATENCY_VALUE          TEXT("ASIOMLDataLatency")
#define ASIO_SAMPLE_RATE_VALUE      TEXT("ASIOMLSampleRate")

// The settings the ASIO interface stores, by index (the names above, in this order).
#define ASIO_STORED_SAMPLE_TYPE     0
#define ASIO_STORED_LATENCY         1
#define ASIO_STORED_SAMPLE_RATE     2
#define ASIO_STORED_COUNT           3

typedef struct _ASIO_SETTINGS
{
    ULONG   SampleType;             // committed sample type
    ULONG   PendingSampleType;      // sample type a client asked for, applied at its next start
    ULONG   LatencyIndex;
    ULONG   SampleRate;
    // Each stored setting as the ASIO interface last wrote it since the device started (bit
    // 1 << index set): writing the same value again would change nothing.
    ULONG   Stored[ASIO_STORED_COUNT];
    ULONG   StoredMask;
} ASIO_SETTINGS, *PASIO_SETTINGS;
