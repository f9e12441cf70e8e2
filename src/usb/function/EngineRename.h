//
// EngineRename.h
//
// The re-installation of engines whose output type changed, shared by the audio-function
// classes: each such engine loses its wave subdevice, is named anew from its current category
// and direction ("%sOut%02d", "%sIn%02d"), and is installed again. The classes differ in the
// number their rule gives, in the pool tag of the name buffers and in a pause between the
// renaming and the re-installation.
//
// PASSIVE_LEVEL, under the function's engine lock.
//
#pragma once

#include "driver/EngineName.h"
#include "model/AudioFunction.h"

//
// The number a class's rule gives engine Index of Category (text CategoryText), with Counter the
// device's counter of that category and direction. Scratch: ENGINE_NAME_CHARS of room for other
// engines' names. The name is made unique afterwards.
//
typedef ULONG (*PFN_ENGINE_NUMBER)(_In_ PAUDIOFUNCTION AudioFunction, _In_ ULONG Index,
                                   _In_ ULONG Category, _In_ PCWSTR CategoryText,
                                   _In_ ULONG Counter, _Out_writes_(ENGINE_NAME_CHARS) PWSTR Scratch);

typedef struct _ENGINE_RENAME_RULES
{
    PFN_ENGINE_NUMBER FirstNumber;
    ULONG NameTag;                              // the name buffers, from paged pool
    BOOLEAN PoolScratch;                        // a second buffer from pool for other names
    VOID (*Pause)(_In_ PDEVICE_OBJECT DeviceObject);    // after the renaming; NULL: none
} ENGINE_RENAME_RULES;

// One below the counter, 0 when the counter is 0.
ULONG CounterEngineNumber(_In_ PAUDIOFUNCTION AudioFunction, _In_ ULONG Index,
                          _In_ ULONG Category, _In_ PCWSTR CategoryText, _In_ ULONG Counter,
                          _Out_writes_(ENGINE_NAME_CHARS) PWSTR Scratch);
