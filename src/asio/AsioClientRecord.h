//
// AsioClientRecord.h
//
// One record per file open on the ASIO interface, listed on the device object under its ASIO
// lock. The file belongs to the process that opened it: only that process may send it controls,
// and whatever its client maps goes when that process exits.
//
#pragma once

#include <wdm.h>

#include "util/PoolTag.h"

// Client records and the driver-name buffer share the device object's tag.
#define ASIO_CLIENT_TAG     POOL_TAG('U', 'S', 'B', 'd')

typedef struct _AsioClientRecord
{
    LIST_ENTRY      Links;          // on the device's client list
    PFILE_OBJECT    FileObject;     // the lookup key
    PEPROCESS       Process;        // referenced: the process that opened the file
    PKEVENT         NotifyEvent;    // referenced user event: the clients must reset; or NULL
    PKEVENT         PeriodEvent;    // referenced user event: one period streamed; or NULL
    ULONG           SampleType;
    ULONG           LatencyIndex;
    ULONG           SampleRate;     // Hz (DSD: the one-bit rate)
    ULONG           FormatKind;     // ASIO_FORMAT_KIND_*
    ULONG           BuffersCreated;
    ULONG           Reserved;
} AsioClientRecord, *PAsioClientRecord;

C_ASSERT(sizeof(AsioClientRecord) == 72);

// Clients one device serves at a time: an open past them fails.
#define ASIO_MAX_CLIENTS    64
