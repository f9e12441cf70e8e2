//
// AsioFormats.h
//
// What one stream engine's format list offers the ASIO interface: channel counts, format kinds,
// sample rates and sample types. Each reads the list with GetFormatCount and GetFormat and runs
// at PASSIVE_LEVEL.
//
#pragma once

#include <portcls.h>

#include "model/StreamEngine.h"

// The one-bit rates start here; PCM rates lie below.
#define ASIO_DSD_MINIMUM_RATE   2822400

// Flags of CollectSampleTypes, one per ASIO sample type a format can give.
#define ASIO_TYPE_FLAG_INT16        0x01    // 16
#define ASIO_TYPE_FLAG_INT24        0x02    // 17
#define ASIO_TYPE_FLAG_INT32        0x04    // 18
#define ASIO_TYPE_FLAG_INT32_16     0x08    // 24
#define ASIO_TYPE_FLAG_INT32_24     0x10    // 27

// The largest nChannels among the formats of the kind; 0 when there is none.
ULONG GetMaxPcmChannels(_In_ PSTREAMENGINE Engine);
ULONG GetMaxDsdChannels(_In_ PSTREAMENGINE Engine);

// TRUE when a format of the kind (ASIO_FORMAT_KIND_*) is listed; other kinds never match.
BOOLEAN SupportsFormatKind(_In_ PSTREAMENGINE Engine, _In_ ULONG FormatKind);

// TRUE when a format of the kind carries the rate (DSD: the one-bit rate).
BOOLEAN SupportsSampleRate(_In_ PSTREAMENGINE Engine, _In_ ULONG FormatKind, _In_ ULONG Rate);

// The ASIO_TYPE_FLAG_* of every sample type a listed format gives.
ULONG CollectSampleTypes(_In_ PSTREAMENGINE Engine);
