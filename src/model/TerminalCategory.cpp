//
// TerminalCategory.cpp: the texts of the terminal categories.
//

#include "model/TerminalCategory.h"

namespace {

// Indexed by the category value in the enum's order, with TerminalCategoryCount entries, so every
// valid category has a text.
const PCWSTR g_TerminalCategoryTexts[TerminalCategoryCount] = {
    TEXT("Stream"),       TEXT("SPK"),          TEXT("HP"),        TEXT("SPDIF"),
    TEXT("HDMI"),         TEXT("DisplayPort"),  TEXT("Line"),      TEXT("Mic"),
    TEXT("Aux"),          TEXT("CD"),           TEXT("Video"),     TEXT("FMic"),
    TEXT("Telephone"),    TEXT("HandSet"),      TEXT("HeadSet"),   TEXT("Speakerphone"),
    TEXT("StereoMix"),    TEXT("FHP"),          TEXT("Rec"),
};

} // namespace

PCWSTR TerminalCategoryText(ULONG Category)
{
    // A value of 19 or more, whether from the device or the registry, returns NULL here instead of
    // reading past the table.
    if (!IsValidTerminalCategory(Category)) {
        return NULL;
    }
    return g_TerminalCategoryTexts[Category];
}
