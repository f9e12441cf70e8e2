//
// WireLevels.cpp: levels between the wire's scales and 16.16 decibels.
//

#include "usb/units/WireLevels.h"
#include "usb/units/UacUnitInterfaces.h"

// 16.16 dB per wire step: 1/256 dB for words, 1/4 dB for bytes.
#define WORD_LEVEL_SHIFT    8
#define BYTE_LEVEL_SHIFT    14

//
// The arithmetic shift toward minus infinity, held within the wire's signed range: a level
// beyond it must not wrap around to the other end of the scale.
//
static LONG ShiftToWire(LONG Level, ULONG Shift, LONG Minimum, LONG Maximum)
{
    LONG wire = Level >> Shift;
    if (wire < Minimum) {
        return Minimum;
    }
    if (wire > Maximum) {
        return Maximum;
    }
    return wire;
}

LONG Uac1WordToLevel(_In_ USHORT Wire)
{
    return LONG(SHORT(Wire)) * (1L << WORD_LEVEL_SHIFT);
}

USHORT LevelToUac1Word(_In_ LONG Level)
{
    return USHORT(ShiftToWire(Level, WORD_LEVEL_SHIFT, -0x8000, 0x7FFF));
}

LONG Uac1ByteToLevel(_In_ UCHAR Wire)
{
    return LONG((signed char)Wire) * (1L << BYTE_LEVEL_SHIFT);
}

UCHAR LevelToUac1Byte(_In_ LONG Level)
{
    return UCHAR(ShiftToWire(Level, BYTE_LEVEL_SHIFT, -0x80, 0x7F));
}

ULONG FeatureLevelWidth(_In_ ULONG ControlSelector)
{
    return (ControlSelector >= UAC_CONTROL_BASS && ControlSelector <= UAC_CONTROL_TREBLE) ? 1 : 2;
}

BOOLEAN IsToneLevel(_In_ ULONG ControlSelector)
{
    return FeatureLevelWidth(ControlSelector) == 1;
}

LONG WireToLevel(_In_ USHORT Wire, _In_ ULONG Width)
{
    return Width == 1 ? Uac1ByteToLevel(UCHAR(Wire)) : Uac1WordToLevel(Wire);
}

USHORT LevelToWire(_In_ LONG Level, _In_ ULONG Width)
{
    return Width == 1 ? USHORT(LevelToUac1Byte(Level)) : LevelToUac1Word(Level);
}
