//
// EngineInfo.h: the 32-byte feature record of one stream engine.
//
// The record is exchanged by value between the audio function, the terminals, the adapter's start
// routine and the ASIO interface. Callers zero it before asking for it.
//
#pragma once

#include <wdm.h>

//
// Flags (byte 24): the engine is offered to the ASIO interface.
//
#define ENGINEINFO_FLAG_ASIO 0x00000002

typedef struct _EngineInfo {
    ULONG FeatureMask;      // software-processing features offered on this engine's path
    ULONG Reserved1[3];
    ULONG FeatureMask2;     // second feature word, copied from the function's defaults
    ULONG Reserved2;
    ULONG Flags;            // ENGINEINFO_FLAG_xxx and the writers' own bits
    ULONG Reserved3;
} EngineInfo, *PENGINEINFO;

static_assert(sizeof(EngineInfo) == 32, "EngineInfo is a 32-byte record");
static_assert(offsetof(EngineInfo, FeatureMask2) == 16, "second feature word at byte 16");
static_assert(offsetof(EngineInfo, Flags) == 24, "flags at byte 24");
