//
// FamilyUnitChoice.h: which unit class serves an AudioControl descriptor of a family B, C or D
// device.
//
// Families B and C: the family's own classes serve its terminals and the feature units of some
// ids; the class 1.0 classes serve the other feature units, the mixers and the selectors. Family
// D: its own class serves every feature unit, the class 1.0 classes everything else. The object is allocated
// zeroed from non-paged pool with the family's tag and constructed with the provisional id
// Position; the caller adds its reference and initialises it (InitFromDescriptor).
//
#pragma once

#include "usb/units/UacUnit.h"

//
// Descriptor: a class-specific AudioControl descriptor whose bLength (at least 3) the caller
// checked against the bytes it holds. NULL for a subtype no unit class serves, or without memory.
//
CUacUnit *NewFamilyBUnit(_In_ const UCHAR *Descriptor, _In_ ULONG Position);
CUacUnit *NewFamilyCUnit(_In_ const UCHAR *Descriptor, _In_ ULONG Position);
CUacUnit *NewFamilyDUnit(_In_ const UCHAR *Descriptor, _In_ ULONG Position);
