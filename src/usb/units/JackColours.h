//
// JackColours.h: the colour of a jack from its pin configuration.
//
// Class 1.0 and class 2.0 terminals describe each jack with a 32-bit pin configuration whose bits
// 12 to 15 index one colour table; both decode it here so that the table exists once.
//
#pragma once

#include <ntdef.h>

// The jack's colour as 0x00RRGGBB; indexes without a colour give 0.
ULONG JackColourFromPinConfiguration(_In_ ULONG PinConfiguration);
