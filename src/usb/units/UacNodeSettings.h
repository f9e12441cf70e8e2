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

VOID FormatChannelPrefix(_Out_writes_(UAC_CHANNEL_PREFIX_CHARS + 1) PWSTR Prefix, _In_ ULONG NodeId,
                         _In_ ULONG Mode);
VOID FormatNodeValueName(_Out_writes_(UAC_NODE_VALUE_NAME_CHARS + 1) PWSTR Name, _In_ ULONG NodeId);
