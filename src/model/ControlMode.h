//
// ControlMode.h: the channels a control shows in a control mode.
//
#pragma once

#include <ntdef.h>
#include "model/TerminalCategory.h"

//
// Modes Stream, SPK, HDMI and Line show every channel of a control; every other mode shows at
// most two.
//
inline ULONG ChannelCountInMode(ULONG Mode, ULONG Channels)
{
    switch (Mode) {
    case TerminalCategoryStream:
    case TerminalCategorySpeaker:
    case TerminalCategoryHdmi:
    case TerminalCategoryLine:
        return Channels;
    default:
        return (Channels < 2) ? Channels : 2;
    }
}
