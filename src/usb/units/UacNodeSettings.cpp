//
// UacNodeSettings.cpp: the names of the values a node saves under "Settings".
//

#include "usb/units/UacNodeSettings.h"

#include <wdm.h>

// Zeroing the whole buffer, one character longer than the count passed to _snwprintf, keeps the
// last character zero, so the name ends even when the formatted text fills the count.
VOID FormatChannelPrefix(_Out_writes_(UAC_CHANNEL_PREFIX_CHARS + 1) PWSTR Prefix, _In_ ULONG NodeId,
                         _In_ ULONG Mode)
{
    PAGED_CODE();

    RtlZeroMemory(Prefix, (UAC_CHANNEL_PREFIX_CHARS + 1) * sizeof(WCHAR));
    // %2d pads with a space, not a zero: node 5 in mode 0 gives "Unit05_ 0_", in mode 14
    // "Unit05_14_"; an id of 123 is not cut and gives "Unit123_".
    _snwprintf(Prefix, UAC_CHANNEL_PREFIX_CHARS, TEXT("%s%02d_%2d_"), TEXT("Unit"), (LONG)NodeId,
               (LONG)Mode);
}

VOID FormatNodeValueName(_Out_writes_(UAC_NODE_VALUE_NAME_CHARS + 1) PWSTR Name, _In_ ULONG NodeId)
{
    PAGED_CODE();

    RtlZeroMemory(Name, (UAC_NODE_VALUE_NAME_CHARS + 1) * sizeof(WCHAR));
    // Node 7 gives "Unit07_", the same text as a channel prefix without the mode part.
    _snwprintf(Name, UAC_NODE_VALUE_NAME_CHARS, TEXT("%s%02d_"), TEXT("Unit"), (LONG)NodeId);
}

VOID FormatTerminalValueName(_Out_writes_(UAC_TERMINAL_VALUE_NAME_CHARS + 1) PWSTR Name,
                             _In_ ULONG TerminalId)
{
    PAGED_CODE();

    RtlZeroMemory(Name, (UAC_TERMINAL_VALUE_NAME_CHARS + 1) * sizeof(WCHAR));
    // Terminal 3 gives "UACUnit03"; the buffer is zeroed first for the same ending as the other
    // names.
    _snwprintf(Name, UAC_TERMINAL_VALUE_NAME_CHARS, TEXT("%s%02d"), TEXT("UACUnit"), (LONG)TerminalId);
}
