//
// EngineInfo.h: the 32-byte feature record of one stream engine, exchanged by value.
//
// Callers zero the record before asking for it.
//
#pragma once

#include <ntdef.h>

// Flags: the engine is offered to the ASIO interface.
#define ENGINE_INFO_FLAG_ASIO 0x00000002

struct EngineInfo
{
    ULONG FeatureMask;      // software-processing features offered on the engine's path
    ULONG Reserved1[3];     // zero
    ULONG FeatureMask2;     // second feature word, copied from the function's defaults
    ULONG Reserved2;        // zero
    ULONG Flags;            // ENGINE_INFO_FLAG_*; other bits are carried with the record
    ULONG Reserved3;        // zero
};
typedef EngineInfo *PENGINE_INFO;

static_assert(sizeof(EngineInfo) == 32, "EngineInfo is a 32-byte record");
static_assert(offsetof(EngineInfo, FeatureMask) == 0, "EngineInfo layout");
static_assert(offsetof(EngineInfo, FeatureMask2) == 16, "EngineInfo layout");
static_assert(offsetof(EngineInfo, Flags) == 24, "EngineInfo layout");
