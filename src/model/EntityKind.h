//
// EntityKind.h: the kinds of topology entity, as ITopoEntity GetKind answers them.
//
#pragma once

#include <ntdef.h>

enum EntityKind : ULONG
{
    EntityKindInputTerminal = 0,    // also a mixer while it is enabled as a terminal
    EntityKindOutputTerminal = 1,
    EntityKindMute = 2,
    EntityKindVolume = 3,
    EntityKindSelector = 4,
    EntityKindMixer = 5,
    EntityKindAgc = 6,
    EntityKindLoudness = 7,
    EntityKindGainPad = 8,
    EntityKindBass = 9,
    EntityKindMid = 10,
    EntityKindTreble = 11,
    EntityKindClock = 12,
    EntityKindOutputType = 13,
    EntityKindKind15 = 15,          // IKind15Switch; no entity of this driver
    EntityKindMicBoost = 16,        // a volume shown as microphone boost
    EntityKindKind17 = 17,          // IKind17Control; no entity of this driver
    EntityKindVendorSwitch = 18,
    EntityKindKind19 = 19,          // IKind19Switch; no entity of this driver
    EntityKindParamNode = 20,       // IParamNode; no entity of this driver
    EntityKindSoftSwitch = 22,
    EntityKindDspSwitch = 23,
    EntityKindNodeEnable = 24,      // INodeEnable; no entity of this driver
};
