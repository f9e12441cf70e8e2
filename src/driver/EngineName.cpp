//
// EngineName.cpp
//
#include "driver/EngineName.h"

void FormatEngineName(_Out_writes_(ENGINE_NAME_CHARS) PWSTR Buffer,
                      _In_ BOOLEAN Capture,
                      _In_ PCWSTR CategoryText,
                      _In_ ULONG Number)
{
    PAGED_CODE();

    RtlZeroMemory(Buffer, ENGINE_NAME_BYTES);
    // The count stops one character short of the 51-character buffer, so the zeroed last character
    // ends even a cut-off name; %02d writes 1 as 01.
    _snwprintf(Buffer, ENGINE_NAME_CHARS - 1, Capture ? TEXT("%sIn%02d") : TEXT("%sOut%02d"),
               CategoryText, Number);
}
