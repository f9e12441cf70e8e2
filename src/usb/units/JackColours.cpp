//
// JackColours.cpp: the colour table of the jack pin configuration.
//
#include "usb/units/JackColours.h"

static const ULONG g_JackColours[16] =
{
    0x000000,   // 0: unknown
    0x000000,   // 1: black
    0x808080,   // 2: grey
    0x0000FF,   // 3: blue
    0x00FF00,   // 4: green
    0xFF0000,   // 5: red
    0xFF8000,   // 6: orange
    0xFFFF00,   // 7: yellow
    0x800080,   // 8: purple
    0xFF0080,   // 9: pink
    0x000000,   // 10 to 13: not assigned
    0x000000,
    0x000000,
    0x000000,
    0xFFFFFF,   // 14: white
    0x000000,   // 15: other
};

ULONG JackColourFromPinConfiguration(_In_ ULONG PinConfiguration)
{
    return g_JackColours[(PinConfiguration >> 12) & 0xF];
}
