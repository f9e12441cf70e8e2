//
// WireLevels.h: levels as the feature units of both class versions carry them, and as 16.16
// decibels.
//
// Volume and the other 2-byte levels travel as signed 1/256 dB, bass, mid and treble as one
// signed byte of 1/4 dB; the functions take and give the wire's bits. A level beyond what the
// wire holds is sent as the nearest value it holds, so that 0x80000000, the minimum, goes out as
// 0x8000.
//
#pragma once

#include <ntdef.h>

// The lowest level, which every conversion passes as it is (a set of it reaches the range's end).
#define MINIMUM_LEVEL_CODE  LONG(0x80000000)

LONG Uac1WordToLevel(_In_ USHORT Wire);
USHORT LevelToUac1Word(_In_ LONG Level);

LONG Uac1ByteToLevel(_In_ UCHAR Wire);
UCHAR LevelToUac1Byte(_In_ LONG Level);

// The wire width of a feature unit's level control: 1 for bass, mid and treble, else 2.
ULONG FeatureLevelWidth(_In_ ULONG ControlSelector);
// Bass, mid and treble: the one-byte tone levels.
BOOLEAN IsToneLevel(_In_ ULONG ControlSelector);
// A level of that width from or to the wire.
LONG WireToLevel(_In_ USHORT Wire, _In_ ULONG Width);
USHORT LevelToWire(_In_ LONG Level, _In_ ULONG Width);
