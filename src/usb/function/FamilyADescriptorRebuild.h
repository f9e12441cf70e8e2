//
// FamilyADescriptorRebuild.h
//
// The rewrite of the family-A chip's configuration descriptor to the paths a product enables.
//
// The chip reports one fixed configuration that describes every path it can offer: its rows sit
// at fixed offsets up to byte 509. A product enables some of them by its switches
// (BuildConfig::FamilyASwitch). The rewrite drops the rows of disabled paths, regenerates the
// playback mixer and the recording selector with the inputs that remain, reduces the playback
// path to six channels when eight are off and removes disabled playback alternate settings, so
// that the parsers see a consistent descriptor.
//
// The descriptor is device input: the rewrite first checks that it is the chip's layout, row by
// row, and refuses anything else with the descriptor untouched. PASSIVE_LEVEL (the work buffer is
// paged).
//
#pragma once

#include <wdm.h>
#include <usb.h>

#include "config/BuildConfig.h"

// The rows of the chip's layout, and where the layout ends.
#define FAMILY_A_LAYOUT_ROWS            26
#define FAMILY_A_LAYOUT_END             509

typedef enum _FAMILY_A_ROW_ACTION
{
    FamilyARowKept = 0,
    FamilyARowDropped,
    FamilyARowChanged,
    FamilyARowRegenerated,
} FAMILY_A_ROW_ACTION;

// Why a descriptor was not rewritten.
typedef enum _FAMILY_A_REFUSAL
{
    FamilyARefusalNone = 0,
    FamilyARefusalNoOutputChannels,     // both 6- and 8-channel output are off
    FamilyARefusalShort,                // fewer than FAMILY_A_LAYOUT_END bytes
    FamilyARefusalLength,               // a descriptor's bLength breaks the layout's rows
    FamilyARefusalDescriptor,           // a row holds another kind of descriptor
    FamilyARefusalId,                   // a unit or terminal id is not where the layout puts it
    FamilyARefusalInterface,            // a streaming row is not the interface it should be
    FamilyARefusalRate,                 // the last playback block holds no discrete rate
    FamilyARefusalNoMemory,
    FamilyARefusalNoRoom,               // the result does not fit the buffer or the descriptor
} FAMILY_A_REFUSAL;

// The switches as a bit mask: bit n is BuildConfig::FamilyASwitch n.
#define FAMILY_A_SWITCH_BIT(Switch)     (1UL << (Switch))

typedef struct _FAMILY_A_ROW_RESULT
{
    USHORT      Offset;         // in the chip's layout
    USHORT      Length;
    USHORT      NewOffset;      // in the rewritten descriptor; 0 when dropped
    USHORT      NewLength;      // 0 when dropped
    UCHAR       Action;         // FAMILY_A_ROW_ACTION
    ULONG       Switches;       // the switches that decided it (FAMILY_A_SWITCH_BIT)
} FAMILY_A_ROW_RESULT;

// What a rewrite did, row by row (for the record of a device start).
typedef struct _FAMILY_A_REBUILD
{
    UCHAR               Refusal;            // FAMILY_A_REFUSAL
    ULONG               RefusedAt;          // the offset the layout check stopped at
    ULONG               ImpliedSwitches;    // the switches the implied-switch rule set
    USHORT              ControlTotalLength; // the AudioControl header's new wTotalLength
    USHORT              TotalLength;        // the configuration's new wTotalLength
    FAMILY_A_ROW_RESULT Rows[FAMILY_A_LAYOUT_ROWS];
} FAMILY_A_REBUILD, *PFAMILY_A_REBUILD;

//
// Rewrites Descriptor (wTotalLength: the bytes it holds) in place to the paths Switches enable.
// First the implied switches are set in Switches: the microphone input terminal's switch sets the
// microphone units' and the stereo mix's, the line input terminal's the line units' and the
// stereo mix's, and either monitoring unit's the stereo mix's. Then, when both 6- and 8-channel
// output are off or the descriptor is not the chip's layout: STATUS_UNSUCCESSFUL with the
// descriptor untouched. Without memory for the work buffer: STATUS_UNSUCCESSFUL. On success the
// new wTotalLength is at most the old one, and the bytes after it stay as they were.
// bNumInterfaces and the AudioControl header's interface collection are not changed.
//
NTSTATUS RebuildFamilyADescriptor(_Inout_ PUSB_CONFIGURATION_DESCRIPTOR Descriptor,
                                  _Inout_updates_(BuildConfig::FamilyASwitchCount) PUCHAR Switches,
                                  _Out_opt_ PFAMILY_A_REBUILD Outcome);
