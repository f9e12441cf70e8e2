//
// UacNodeSettings.h: the names of the values a node saves under "Settings".
//
// A per-channel control saves one value per channel, named by a prefix from the node's id and
// control mode followed by the channel index (AccessIndexedSetting): node 5 in mode 0 saves
// channel 1 as "Unit05_ 0_1", in mode 14 as "Unit05_14_1". A selector, an output type and a DSP
// switch save one value named from the node's id: node 7 as "Unit07_". On/off values are one
// byte, levels, selections and categories four, little-endian.
//
#pragma once

#include <ntdef.h>

#define UAC_CHANNEL_PREFIX_CHARS    18
#define UAC_NODE_VALUE_NAME_CHARS   18
#define UAC_TERMINAL_VALUE_NAME_CHARS 18

//
// An output terminal saves its current category (4 bytes) in a value named from its terminal id:
// terminal 3 as "UACUnit03". Two values it only reads, 4 bytes each, 0 when absent: a non-zero
// "INITOTTYPEBYSEL" starts it on the type the device reports, and "SetJackConnect" is the
// is-connected state of every jack of a type that is not the current one.
//
#define UAC_INIT_TYPE_BY_SELECTION_VALUE    TEXT("INITOTTYPEBYSEL")
#define UAC_SET_JACK_CONNECT_VALUE          TEXT("SetJackConnect")

VOID FormatChannelPrefix(_Out_writes_(UAC_CHANNEL_PREFIX_CHARS + 1) PWSTR Prefix, _In_ ULONG NodeId,
                         _In_ ULONG Mode);
VOID FormatNodeValueName(_Out_writes_(UAC_NODE_VALUE_NAME_CHARS + 1) PWSTR Name, _In_ ULONG NodeId);
VOID FormatTerminalValueName(_Out_writes_(UAC_TERMINAL_VALUE_NAME_CHARS + 1) PWSTR Name,
                             _In_ ULONG TerminalId);
