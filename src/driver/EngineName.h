//
// EngineName.h
//
// The name of a stream engine: its category's text, "Out" or "In", and a two-digit number,
// "SPKOut00" or "MICIn01". The device start numbers engines with the counters of the adapter's
// device extension; the re-installation after an output-type change renames them.
//
#pragma once

#include <wdm.h>

#include "util/PoolTag.h"

// The name buffer, from paged pool.
#define ENGINE_NAME_TAG     POOL_TAG('T', 'e', 'm', 'p')
#define ENGINE_NAME_BYTES   102
#define ENGINE_NAME_CHARS   (ENGINE_NAME_BYTES / sizeof(WCHAR))

// Writes the name into Buffer, which is zeroed first and always ends terminated.
void FormatEngineName(_Out_writes_(ENGINE_NAME_CHARS) PWSTR Buffer,
                      _In_ BOOLEAN Capture,
                      _In_ PCWSTR CategoryText,
                      _In_ ULONG Number);
