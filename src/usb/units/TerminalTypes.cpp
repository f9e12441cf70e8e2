//
// TerminalTypes.cpp: the TerminalCategory of a USB terminal type.
//

#include "usb/units/TerminalTypes.h"
#include "model/TerminalCategory.h"


// One row per terminal type, with separate categories for input and output use: a microphone type
// used as an output terminal maps to speaker.
typedef struct _TERMINAL_TYPE_CATEGORY
{
    USHORT TerminalType;
    ULONG InputCategory;
    ULONG OutputCategory;
} TERMINAL_TYPE_CATEGORY;

// Types not listed fall back to defaults in the two lookups below. If a type appeared twice, only
// its first row would be used.
static const TERMINAL_TYPE_CATEGORY g_TerminalTypeCategories[] = {
    {0x0201, TerminalCategoryMicrophone, TerminalCategorySpeaker},          // microphone
    {0x0202, TerminalCategoryFrontMicrophone, TerminalCategorySpeaker},     // desktop microphone
    {0x0302, TerminalCategoryHeadphones, TerminalCategoryHeadphones},       // headphones
    {0x0401, TerminalCategoryHandset, TerminalCategoryHandset},             // handset
    {0x0402, TerminalCategoryHeadset, TerminalCategoryHeadset},             // headset
    {0x0601, TerminalCategoryLine, TerminalCategoryLine},                   // analog connector
    {0x0603, TerminalCategoryLine, TerminalCategoryLine},                   // line connector
    {0x0605, TerminalCategorySpdif, TerminalCategorySpdif},                 // S/PDIF interface
};

// Linear search over the table, returning the first row whose type matches, or NULL when none
// does.
static const TERMINAL_TYPE_CATEGORY *FindTerminalType(USHORT TerminalType)
{
    for (ULONG i = 0; i < RTL_NUMBER_OF(g_TerminalTypeCategories); i++) {
        if (g_TerminalTypeCategories[i].TerminalType == TerminalType) {
            return &g_TerminalTypeCategories[i];
        }
    }
    return NULL;
}

ULONG TerminalTypeToCategory(_In_ USHORT TerminalType)
{
    const TERMINAL_TYPE_CATEGORY *entry = FindTerminalType(TerminalType);
    // A type missing from the table, such as 0x0301, gives TerminalCategoryLine for an input
    // terminal.
    return entry ? entry->InputCategory : TerminalCategoryLine;
}

ULONG OutputTerminalTypeToCategory(_In_ USHORT TerminalType)
{
    const TERMINAL_TYPE_CATEGORY *entry = FindTerminalType(TerminalType);
    // A type missing from the table gives TerminalCategorySpeaker; for 0x0201 the row itself also
    // gives speaker.
    return entry ? entry->OutputCategory : TerminalCategorySpeaker;
}
