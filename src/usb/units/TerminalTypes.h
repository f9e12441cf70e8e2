//
// TerminalTypes.h: the TerminalCategory of a USB terminal type (wTerminalType).
//
#pragma once

#include <ntdef.h>

// The category an input terminal of the type serves; it chooses the terminal node's features.
// Unknown types are line inputs.
ULONG TerminalTypeToCategory(_In_ USHORT TerminalType);

// The category of an output terminal of the type. Unknown types are speakers. The class 1.0 and
// 2.0 output terminals add USB streaming to the stream category themselves.
ULONG OutputTerminalTypeToCategory(_In_ USHORT TerminalType);
