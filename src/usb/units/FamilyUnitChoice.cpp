//
// FamilyUnitChoice.cpp: the unit classes of family B and family C devices, by descriptor subtype
// and unit id.
//

#include "usb/units/FamilyUnitChoice.h"
#include "usb/units/FamilyBFeatureUnits.h"
#include "usb/units/FamilyCFeatureUnits.h"
#include "usb/units/FamilyDFeatureUnit.h"
#include "usb/units/FamilyTerminals.h"
#include "usb/units/Uac1FeatureUnit.h"
#include "usb/units/Uac1InputTerminal.h"
#include "usb/units/Uac1MixerUnit.h"
#include "usb/units/Uac1OutputTerminal.h"
#include "usb/units/Uac1SelectorUnit.h"

#include <usbaudio.h>

// Bytes 0 to 2 are bLength, bDescriptorType and bDescriptorSubtype, so the id is the fourth byte.
#define UNIT_DESCRIPTOR_ID      3       // bUnitID, bTerminalID

// Position becomes the constructor's Id; Tag labels only the allocation, apart from the node tag
// each class passes to its base.
typedef CUacUnit *(*PFN_NEW_FAMILY_UNIT)(_In_ ULONG Position, _In_ ULONG Tag);

template <class TUnit> static CUacUnit *NewUnitOf(_In_ ULONG Position, _In_ ULONG Tag)
{
    return new (NonPagedPoolNx, Tag) TUnit(NULL, Position);
}

// The class of the descriptors of one subtype whose id lies from FirstId to LastId.
typedef struct _FAMILY_UNIT_CLASS
{
    // Ids match inclusively; 0 to MAXUCHAR takes every id of the subtype.
    UCHAR               Subtype;
    UCHAR               FirstId;
    UCHAR               LastId;
    PFN_NEW_FAMILY_UNIT NewUnit;
} FAMILY_UNIT_CLASS;

// The first row that fits decides.
static const FAMILY_UNIT_CLASS g_FamilyBUnits[] = {
    {USB_AUDIO_AC_FEATURE_UNIT, 9, 9, NewUnitOf<CFamilyBFeatureUnitId9>},
    {USB_AUDIO_AC_FEATURE_UNIT, 10, 12, NewUnitOf<CFamilyBFeatureUnitId10>},
    {USB_AUDIO_AC_FEATURE_UNIT, 13, 14, NewUnitOf<CFamilyBFeatureUnitId13>},
    {USB_AUDIO_AC_FEATURE_UNIT, 0, MAXUCHAR, NewUnitOf<CUac1FeatureUnit>},
    {USB_AUDIO_AC_INPUT_TERMINAL, 0, MAXUCHAR, NewUnitOf<CFamilyBInputTerminal>},
    {USB_AUDIO_AC_OUTPUT_TERMINAL, 0, MAXUCHAR, NewUnitOf<CFamilyBOutputTerminal>},
    {USB_AUDIO_AC_MIXER_UNIT, 0, MAXUCHAR, NewUnitOf<CUac1MixerUnit>},
    {USB_AUDIO_AC_SELECTOR_UNIT, 0, MAXUCHAR, NewUnitOf<CUac1SelectorUnit>},
};

// Family C's own classes take exactly ids 9, 10 and 13; a feature unit 11 or 14, which family B
// would give its own classes, falls to CUac1FeatureUnit here.
static const FAMILY_UNIT_CLASS g_FamilyCUnits[] = {
    {USB_AUDIO_AC_FEATURE_UNIT, 9, 9, NewUnitOf<CFamilyCFeatureUnitId9>},
    {USB_AUDIO_AC_FEATURE_UNIT, 10, 10, NewUnitOf<CFamilyCFeatureUnitId10>},
    {USB_AUDIO_AC_FEATURE_UNIT, 13, 13, NewUnitOf<CFamilyCFeatureUnitId13>},
    {USB_AUDIO_AC_FEATURE_UNIT, 0, MAXUCHAR, NewUnitOf<CUac1FeatureUnit>},
    {USB_AUDIO_AC_INPUT_TERMINAL, 0, MAXUCHAR, NewUnitOf<CFamilyCInputTerminal>},
    {USB_AUDIO_AC_OUTPUT_TERMINAL, 0, MAXUCHAR, NewUnitOf<CFamilyCOutputTerminal>},
    {USB_AUDIO_AC_MIXER_UNIT, 0, MAXUCHAR, NewUnitOf<CUac1MixerUnit>},
    {USB_AUDIO_AC_SELECTOR_UNIT, 0, MAXUCHAR, NewUnitOf<CUac1SelectorUnit>},
};

// Family D: its own class for every feature unit, the class 1.0 classes for everything else.
static const FAMILY_UNIT_CLASS g_FamilyDUnits[] = {
    {USB_AUDIO_AC_FEATURE_UNIT, 0, MAXUCHAR, NewUnitOf<CFamilyDFeatureUnit>},
    {USB_AUDIO_AC_INPUT_TERMINAL, 0, MAXUCHAR, NewUnitOf<CUac1InputTerminal>},
    {USB_AUDIO_AC_OUTPUT_TERMINAL, 0, MAXUCHAR, NewUnitOf<CUac1OutputTerminal>},
    {USB_AUDIO_AC_MIXER_UNIT, 0, MAXUCHAR, NewUnitOf<CUac1MixerUnit>},
    {USB_AUDIO_AC_SELECTOR_UNIT, 0, MAXUCHAR, NewUnitOf<CUac1SelectorUnit>},
};

//
// A descriptor too short to hold its id is given the class of id 0: that class refuses it when
// it is initialised.
//
static CUacUnit *NewFamilyUnit(_In_reads_(Count) const FAMILY_UNIT_CLASS *Classes, _In_ ULONG Count,
                               _In_ ULONG Tag, _In_ const UCHAR *Descriptor, _In_ ULONG Position)
{
    PAGED_CODE();

    // A bLength under 3 holds no subtype to choose by.
    if (!Descriptor || Descriptor[0] < 3) {
        return NULL;
    }
    UCHAR subtype = Descriptor[2];
    // With bLength exactly 3 the id is taken as 0, which on families B and C only the class 1.0
    // rows match; for example, a three-byte feature unit gets CUac1FeatureUnit.
    UCHAR id = Descriptor[0] > UNIT_DESCRIPTOR_ID ? Descriptor[UNIT_DESCRIPTOR_ID] : 0;
    for (ULONG i = 0; i < Count; i++) {
        // The first match wins, so every catch-all row must stay after the id-specific rows of its
        // subtype, or it would hide them.
        if (Classes[i].Subtype == subtype && id >= Classes[i].FirstId && id <= Classes[i].LastId) {
            return Classes[i].NewUnit(Position, Tag);
        }
    }
    // A subtype with no row, such as a processing unit, gets no object.
    return NULL;
}

CUacUnit *NewFamilyBUnit(_In_ const UCHAR *Descriptor, _In_ ULONG Position)
{
    PAGED_CODE();

    // RTL_NUMBER_OF keeps the count in step with the table when rows are added.
    return NewFamilyUnit(g_FamilyBUnits, RTL_NUMBER_OF(g_FamilyBUnits), FAMILY_B_OBJECT_TAG,
                         Descriptor, Position);
}

CUacUnit *NewFamilyCUnit(_In_ const UCHAR *Descriptor, _In_ ULONG Position)
{
    PAGED_CODE();

    return NewFamilyUnit(g_FamilyCUnits, RTL_NUMBER_OF(g_FamilyCUnits), FAMILY_C_OBJECT_TAG,
                         Descriptor, Position);
}

CUacUnit *NewFamilyDUnit(_In_ const UCHAR *Descriptor, _In_ ULONG Position)
{
    PAGED_CODE();

    return NewFamilyUnit(g_FamilyDUnits, RTL_NUMBER_OF(g_FamilyDUnits), FAMILY_D_OBJECT_TAG,
                         Descriptor, Position);
}
