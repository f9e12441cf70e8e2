//
// TerminalCategory.h: what a terminal connects to, and the text that names it.
//
// Categories name stream engines ("%sOut%02d"), choose pin categories, and serve as the control
// mode under which a control's values are stored. A category may come from the device or the
// registry: look its text up only through TerminalCategoryText, which checks the range.
//
#pragma once

#include <ntdef.h>

enum TerminalCategory : ULONG
{
    TerminalCategoryStream = 0,         // the USB streaming side of a path
    TerminalCategorySpeaker = 1,
    TerminalCategoryHeadphones = 2,
    TerminalCategorySpdif = 3,
    TerminalCategoryHdmi = 4,
    TerminalCategoryDisplayPort = 5,
    TerminalCategoryLine = 6,
    TerminalCategoryMicrophone = 7,
    TerminalCategoryAux = 8,
    TerminalCategoryCd = 9,
    TerminalCategoryVideo = 10,
    TerminalCategoryFrontMicrophone = 11,
    TerminalCategoryTelephone = 12,
    TerminalCategoryHandset = 13,
    TerminalCategoryHeadset = 14,
    TerminalCategorySpeakerphone = 15,
    TerminalCategoryStereoMix = 16,     // a mixer enabled as a terminal
    TerminalCategoryFrontHeadphones = 17,
    TerminalCategoryRecord = 18,        // a capture engine with several categorised inputs

    TerminalCategoryCount = 19
};

inline BOOLEAN IsValidTerminalCategory(ULONG Category)
{
    return Category < TerminalCategoryCount;
}

//
// The text that names the category ("SPK", "HP", ...), or NULL when the value is not a category.
//
PCWSTR TerminalCategoryText(ULONG Category);
