//
// FamilyADescriptorRebuild.cpp
//
// The rewrite of the family-A chip's configuration descriptor: the chip's layout as a table,
// the check that a descriptor is that layout, and the rewrite row by row into a work buffer.
//
#include "usb/function/FamilyADescriptorRebuild.h"

#include <usbaudio.h>

#include "util/PoolTag.h"

// The work buffer (PagedPool).
#define FAMILY_A_REBUILD_TAG            POOL_TAG('F', 'M', 'L', 'A')
#define FAMILY_A_REBUILD_BUFFER_BYTES   4096

// The configuration, the AudioControl interface and its header are copied as one: 28 bytes.
#define FAMILY_A_HEAD_BYTES             28
#define FAMILY_A_HEAD_ROWS              3
#define CONFIGURATION_TOTAL_LENGTH      2
#define HEADER_OFFSET                   18
#define HEADER_TOTAL_LENGTH             5
#define HEADER_BYTES                    10

// Fields of the rows the rewrite changes.
#define DESCRIPTOR_ID                   3
#define TERMINAL_CHANNELS               7       // input terminal bNrChannels
#define TERMINAL_CHANNEL_CONFIG         8       // input terminal wChannelConfig
#define OUTPUT_TERMINAL_SOURCE          7       // output terminal bSourceID
#define FEATURE_SOURCE                  4       // feature unit bSourceID
#define SIX_CHANNEL_FEATURE_BYTES       14      // master and six channels, then iFeature
#define INTERFACE_NUMBER                2
#define INTERFACE_CLASS                 5
#define INTERFACE_SUBCLASS              6
#define AUDIO_CLASS                     1
#define AUDIO_STREAMING_SUBCLASS        2

// The format of the block with one rate: 16 bytes into the block (interface, AS_GENERAL); its
// first rate is the block's bytes 24 to 26.
#define RATE_FORMAT_IN_BLOCK            16
#define FORMAT_TYPE                     3
#define FORMAT_RATE_COUNT               7
#define FORMAT_FIRST_RATE_END           11
#define RATE_IN_BLOCK                   24
static const UCHAR g_Rate96000[3] = { 0x00, 0x77, 0x01 };

// The output channels and their configuration.
#define EIGHT_CHANNELS                  8
#define SIX_CHANNELS                    6
#define EIGHT_CHANNEL_CONFIG            0x063F
#define SIX_CHANNEL_CONFIG              0x003F

// The ids the regenerated descriptors name (the layout check finds each where the table says).
#define PLAYBACK_TERMINAL_ID            1
#define MIC_RECORDING_ID                8
#define MIC_MONITORING_ID               9
#define LINE_RECORDING_ID               15
#define LINE_MONITORING_ID              11
#define STEREO_MIX_ID                   2
#define SPDIF_RECORDING_ID              16

#define NO_SWITCH                       0xFF
#define NO_INTERFACE                    0xFF

typedef enum _FAMILY_A_ROW_RULE
{
    RowHead,                    // within the first 28 bytes
    RowKeep,
    RowDropWithSwitch,          // dropped when its switch is set
    RowPlaybackTerminal,        // six channels when eight are off
    RowPlaybackMixer,           // regenerated, or dropped without monitoring units
    RowPlaybackFeature,         // its source and channels follow the mixer and the channel count
    RowRecordingMixer,          // dropped with the stereo mix or either monitoring unit
    RowRecordingTerminal,       // its source follows the recording inputs
    RowRecordingSelector,       // regenerated, or dropped with fewer than two inputs
    RowRateBlock,               // its first rate becomes 96000 Hz
    RowRecordingInterface,      // dropped with the recording terminal
} FAMILY_A_ROW_RULE;

typedef struct _FAMILY_A_LAYOUT_ROW
{
    USHORT  Offset;
    USHORT  Length;
    UCHAR   Type;           // of the row's first descriptor
    UCHAR   Subtype;        // class-specific rows
    UCHAR   Id;             // bTerminalID or bUnitID checked; 0: not checked
    UCHAR   Interface;      // streaming interface rows: bInterfaceNumber; else NO_INTERFACE
    UCHAR   Rule;           // FAMILY_A_ROW_RULE
    UCHAR   Switch;         // RowDropWithSwitch: the switch; else NO_SWITCH
    BOOLEAN Block;          // several descriptors
    BOOLEAN Control;        // counted in the AudioControl header's wTotalLength
} FAMILY_A_LAYOUT_ROW;

#define CS  USB_AUDIO_CS_INTERFACE
#define IF  USB_INTERFACE_DESCRIPTOR_TYPE

// The chip's configuration descriptor, row by row.
static const FAMILY_A_LAYOUT_ROW g_FamilyALayout[FAMILY_A_LAYOUT_ROWS] =
{
    {   0,  9, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, NO_INTERFACE, RowHead, NO_SWITCH, FALSE, FALSE },
    {   9,  9, IF, 0,                             0, NO_INTERFACE, RowHead, NO_SWITCH, FALSE, FALSE },
    {  18, 10, CS, USB_AUDIO_AC_HEADER,           0, NO_INTERFACE, RowHead, NO_SWITCH, FALSE, FALSE },
    {  28, 12, CS, USB_AUDIO_AC_INPUT_TERMINAL,   PLAYBACK_TERMINAL_ID, NO_INTERFACE, RowPlaybackTerminal, NO_SWITCH, FALSE, TRUE },
    {  40, 12, CS, USB_AUDIO_AC_INPUT_TERMINAL,   0, NO_INTERFACE, RowDropWithSwitch, BuildConfig::DisableMicInTerminal, FALSE, TRUE },
    {  52, 10, CS, USB_AUDIO_AC_FEATURE_UNIT,     MIC_RECORDING_ID, NO_INTERFACE, RowDropWithSwitch, BuildConfig::DisableMicInRecUnit, FALSE, TRUE },
    {  62, 10, CS, USB_AUDIO_AC_FEATURE_UNIT,     MIC_MONITORING_ID, NO_INTERFACE, RowDropWithSwitch, BuildConfig::DisableMicInAAUnit, FALSE, TRUE },
    {  72, 25, CS, USB_AUDIO_AC_MIXER_UNIT,       0, NO_INTERFACE, RowPlaybackMixer, NO_SWITCH, FALSE, TRUE },
    {  97, 16, CS, USB_AUDIO_AC_FEATURE_UNIT,     0, NO_INTERFACE, RowPlaybackFeature, NO_SWITCH, FALSE, TRUE },
    { 113,  9, CS, USB_AUDIO_AC_OUTPUT_TERMINAL,  0, NO_INTERFACE, RowKeep, NO_SWITCH, FALSE, TRUE },
    { 122, 13, CS, USB_AUDIO_AC_MIXER_UNIT,       0, NO_INTERFACE, RowRecordingMixer, NO_SWITCH, FALSE, TRUE },
    { 135,  9, CS, USB_AUDIO_AC_OUTPUT_TERMINAL,  0, NO_INTERFACE, RowRecordingTerminal, NO_SWITCH, FALSE, TRUE },
    { 144, 10, CS, USB_AUDIO_AC_SELECTOR_UNIT,    0, NO_INTERFACE, RowRecordingSelector, NO_SWITCH, FALSE, TRUE },
    { 154, 12, CS, USB_AUDIO_AC_INPUT_TERMINAL,   0, NO_INTERFACE, RowDropWithSwitch, BuildConfig::DisableLineInTerminal, FALSE, TRUE },
    { 166, 10, CS, USB_AUDIO_AC_FEATURE_UNIT,     LINE_RECORDING_ID, NO_INTERFACE, RowDropWithSwitch, BuildConfig::DisableLineInRecUnit, FALSE, TRUE },
    { 176, 10, CS, USB_AUDIO_AC_FEATURE_UNIT,     LINE_MONITORING_ID, NO_INTERFACE, RowDropWithSwitch, BuildConfig::DisableLineInAAUnit, FALSE, TRUE },
    { 186, 12, CS, USB_AUDIO_AC_INPUT_TERMINAL,   0, NO_INTERFACE, RowDropWithSwitch, BuildConfig::DisableSpdifInTerminal, FALSE, TRUE },
    { 198, 10, CS, USB_AUDIO_AC_FEATURE_UNIT,     STEREO_MIX_ID, NO_INTERFACE, RowDropWithSwitch, BuildConfig::DisableStereoMixRecUnit, FALSE, TRUE },
    { 208, 10, CS, USB_AUDIO_AC_FEATURE_UNIT,     SPDIF_RECORDING_ID, NO_INTERFACE, RowDropWithSwitch, BuildConfig::DisableSpdifInTerminal, FALSE, TRUE },
    { 218,  9, IF, 0, 0, 1, RowKeep, NO_SWITCH, FALSE, FALSE },
    { 227, 46, IF, 0, 0, 1, RowDropWithSwitch, BuildConfig::Disable8ChOutSupported, TRUE, FALSE },
    { 273, 46, IF, 0, 0, 1, RowDropWithSwitch, BuildConfig::Disable2ChOutSupported, TRUE, FALSE },
    { 319, 46, IF, 0, 0, 1, RowDropWithSwitch, BuildConfig::Disable4ChOutSupported, TRUE, FALSE },
    { 365, 46, IF, 0, 0, 1, RowDropWithSwitch, BuildConfig::Disable6ChOutSupported, TRUE, FALSE },
    { 411, 43, IF, 0, 0, 1, RowRateBlock, NO_SWITCH, TRUE, FALSE },
    { 454, 55, IF, 0, 0, 2, RowRecordingInterface, NO_SWITCH, TRUE, FALSE },
};

#undef CS
#undef IF

C_ASSERT(FAMILY_A_LAYOUT_END == 454 + 55);

// A switch that sets others.
typedef struct _FAMILY_A_IMPLIED_SWITCH
{
    UCHAR   When;
    UCHAR   Sets;
} FAMILY_A_IMPLIED_SWITCH;

// In an order in which one pass settles every chain.
static const FAMILY_A_IMPLIED_SWITCH g_ImpliedSwitches[] =
{
    { BuildConfig::DisableMicInTerminal,    BuildConfig::DisableStereoMixRecUnit },
    { BuildConfig::DisableMicInTerminal,    BuildConfig::DisableMicInAAUnit },
    { BuildConfig::DisableMicInTerminal,    BuildConfig::DisableMicInRecUnit },
    { BuildConfig::DisableLineInTerminal,   BuildConfig::DisableStereoMixRecUnit },
    { BuildConfig::DisableLineInTerminal,   BuildConfig::DisableLineInRecUnit },
    { BuildConfig::DisableLineInTerminal,   BuildConfig::DisableLineInAAUnit },
    { BuildConfig::DisableMicInAAUnit,      BuildConfig::DisableStereoMixRecUnit },
    { BuildConfig::DisableLineInAAUnit,     BuildConfig::DisableStereoMixRecUnit },
};

// An input of a regenerated descriptor, kept unless its switch is set.
typedef struct _FAMILY_A_INPUT
{
    UCHAR   Id;
    UCHAR   Switch;
} FAMILY_A_INPUT;

static const FAMILY_A_INPUT g_MixerInputs[] =
{
    { PLAYBACK_TERMINAL_ID, NO_SWITCH },
    { MIC_MONITORING_ID,    BuildConfig::DisableMicInAAUnit },
    { LINE_MONITORING_ID,   BuildConfig::DisableLineInAAUnit },
};

static const FAMILY_A_INPUT g_RecordingInputs[] =
{
    { MIC_RECORDING_ID,     BuildConfig::DisableMicInRecUnit },
    { LINE_RECORDING_ID,    BuildConfig::DisableLineInRecUnit },
    { SPDIF_RECORDING_ID,   BuildConfig::DisableSpdifInTerminal },
    { STEREO_MIX_ID,        BuildConfig::DisableStereoMixRecUnit },
};

#define MAX_INPUTS  RTL_NUMBER_OF(g_RecordingInputs)

// The inputs that remain, and the switches that dropped the others.
typedef struct _FAMILY_A_INPUTS
{
    UCHAR   Ids[MAX_INPUTS];
    ULONG   Count;
    ULONG   Dropped;
} FAMILY_A_INPUTS;

// What the switches decide, worked out once.
typedef struct _FAMILY_A_PLAN
{
    PUCHAR          Switches;
    UCHAR           Channels;
    FAMILY_A_INPUTS Mixer;
    FAMILY_A_INPUTS Recording;
} FAMILY_A_PLAN;

// The work buffer: appends stop at its end.
typedef struct _FAMILY_A_WRITER
{
    PUCHAR  Buffer;
    ULONG   Size;
    ULONG   Used;
    BOOLEAN Full;
} FAMILY_A_WRITER;

static BOOLEAN IsSet(_In_ const FAMILY_A_PLAN *Plan, _In_ UCHAR Switch)
{
    return Switch != NO_SWITCH && Plan->Switches[Switch] != 0;
}

//
// The implied switches; the result has a bit for each switch the rule set.
//
static ULONG ApplyImpliedSwitches(_Inout_ PUCHAR Switches)
{
    ULONG implied = 0;
    for (ULONG index = 0; index < RTL_NUMBER_OF(g_ImpliedSwitches); index++)
    {
        const FAMILY_A_IMPLIED_SWITCH *rule = &g_ImpliedSwitches[index];
        if (Switches[rule->When] != 0 && Switches[rule->Sets] == 0)
        {
            Switches[rule->Sets] = 1;
            implied |= FAMILY_A_SWITCH_BIT(rule->Sets);
        }
    }
    return implied;
}

static VOID CollectInputs(_In_ const FAMILY_A_PLAN *Plan, _In_reads_(Count) const FAMILY_A_INPUT *Inputs,
                          _In_ ULONG Count, _Out_ FAMILY_A_INPUTS *Result)
{
    RtlZeroMemory(Result, sizeof(*Result));
    for (ULONG index = 0; index < Count && index < MAX_INPUTS; index++)
    {
        if (IsSet(Plan, Inputs[index].Switch))
        {
            Result->Dropped |= FAMILY_A_SWITCH_BIT(Inputs[index].Switch);
        }
        else
        {
            Result->Ids[Result->Count++] = Inputs[index].Id;
        }
    }
}

//
// The layout check
//

//
// The first descriptor of a row: its type, and the subtype and id, or the interface, the table
// names. Every row is at least 9 bytes long and lies inside the bytes checked to be held.
//
static FAMILY_A_REFUSAL CheckRowHead(_In_ const FAMILY_A_LAYOUT_ROW *Row, _In_ const UCHAR *Descriptor)
{
    if (Descriptor[1] != Row->Type)
    {
        return FamilyARefusalDescriptor;
    }
    if (Row->Type == USB_AUDIO_CS_INTERFACE)
    {
        if (Descriptor[2] != Row->Subtype)
        {
            return FamilyARefusalDescriptor;
        }
        if (Row->Id != 0 && Descriptor[DESCRIPTOR_ID] != Row->Id)
        {
            return FamilyARefusalId;
        }
    }
    if (Row->Interface != NO_INTERFACE &&
        (Descriptor[INTERFACE_NUMBER] != Row->Interface ||
         Descriptor[INTERFACE_CLASS] != AUDIO_CLASS ||
         Descriptor[INTERFACE_SUBCLASS] != AUDIO_STREAMING_SUBCLASS))
    {
        return FamilyARefusalInterface;
    }
    return FamilyARefusalNone;
}

//
// The block with one rate holds, 16 bytes in, a type I format with at least one discrete rate
// whose first rate lies inside it.
//
static BOOLEAN HasDiscreteRate(_In_ const UCHAR *Format)
{
    return Format[0] >= FORMAT_FIRST_RATE_END &&
           Format[1] == USB_AUDIO_CS_INTERFACE &&
           Format[2] == USB_AUDIO_AS_FORMAT_TYPE &&
           Format[FORMAT_TYPE] == USB_AUDIO_FORMAT_TYPE_I &&
           Format[FORMAT_RATE_COUNT] >= 1;
}

//
// Whether the Length bytes at Bytes are the chip's layout: a walk by bLength from the start lands
// on every row, each row spans exactly its length, and each row holds what the table says. *At
// receives the offset where the check stopped.
//
static FAMILY_A_REFUSAL CheckFamilyALayout(_In_reads_bytes_(Length) const UCHAR *Bytes, _In_ ULONG Length,
                                           _Out_ PULONG At)
{
    *At = 0;
    if (Length < FAMILY_A_LAYOUT_END)
    {
        *At = Length;
        return FamilyARefusalShort;
    }

    // From the configuration descriptor itself, so that the result walks from its start.
    for (ULONG index = 0; index < FAMILY_A_LAYOUT_ROWS; index++)
    {
        const FAMILY_A_LAYOUT_ROW *row = &g_FamilyALayout[index];
        ULONG at = row->Offset;
        ULONG end = ULONG(row->Offset) + row->Length;
        BOOLEAN rateFormat = FALSE;

        *At = at;
        FAMILY_A_REFUSAL refusal = CheckRowHead(row, Bytes + at);
        if (refusal != FamilyARefusalNone)
        {
            return refusal;
        }
        if (!row->Block && Bytes[at] != row->Length)
        {
            return FamilyARefusalLength;
        }
        while (at < end)
        {
            ULONG length = Bytes[at];
            if (length < 2 || length > end - at)
            {
                *At = at;
                return FamilyARefusalLength;
            }
            if (row->Rule == RowRateBlock && at == ULONG(row->Offset) + RATE_FORMAT_IN_BLOCK)
            {
                rateFormat = HasDiscreteRate(Bytes + at);
            }
            at += length;
        }
        if (row->Rule == RowRateBlock && !rateFormat)
        {
            *At = row->Offset + RATE_FORMAT_IN_BLOCK;
            return FamilyARefusalRate;
        }
    }
    *At = FAMILY_A_LAYOUT_END;
    return FamilyARefusalNone;
}

//
// The rewrite
//

// Room for Length more bytes, or NULL (and the writer full) when there is none.
static PUCHAR Reserve(_Inout_ FAMILY_A_WRITER *Writer, _In_ ULONG Length)
{
    if (Writer->Full || Length > Writer->Size - Writer->Used)
    {
        Writer->Full = TRUE;
        return NULL;
    }
    PUCHAR room = Writer->Buffer + Writer->Used;
    Writer->Used += Length;
    return room;
}

//
// The playback mixer with the monitoring units kept: c output channels, p input pins, and one
// control bit for each of the n input channels times c.
//
static ULONG MixerLength(_In_ const FAMILY_A_PLAN *Plan)
{
    ULONG pins = Plan->Mixer.Count;
    ULONG inputChannels = Plan->Channels + 2 * (pins - 1);
    return 10 + pins + (inputChannels * Plan->Channels + 7) / 8;
}

static VOID WriteMixer(_In_ const FAMILY_A_PLAN *Plan, _In_ const UCHAR *Chip, _Out_writes_bytes_(Length) PUCHAR Out,
                       _In_ ULONG Length)
{
    ULONG pins = Plan->Mixer.Count;
    USHORT config = Plan->Channels == EIGHT_CHANNELS ? EIGHT_CHANNEL_CONFIG : SIX_CHANNEL_CONFIG;

    RtlZeroMemory(Out, Length);
    RtlCopyMemory(Out, Chip, 4);
    Out[0] = UCHAR(Length);
    Out[4] = UCHAR(pins);
    RtlCopyMemory(Out + 5, Plan->Mixer.Ids, pins);
    Out[5 + pins] = Plan->Channels;
    Out[6 + pins] = UCHAR(config);
    Out[7 + pins] = UCHAR(config >> 8);
}

static VOID WriteSelector(_In_ const FAMILY_A_PLAN *Plan, _In_ const UCHAR *Chip, _Out_writes_bytes_(Length) PUCHAR Out,
                          _In_ ULONG Length)
{
    ULONG pins = Plan->Recording.Count;

    RtlZeroMemory(Out, Length);
    RtlCopyMemory(Out, Chip, 4);
    Out[0] = UCHAR(Length);
    Out[4] = UCHAR(pins);
    RtlCopyMemory(Out + 5, Plan->Recording.Ids, pins);
}

//
// What the plan does with Row: its action, the switches that decided it and its new length.
//
static VOID DecideRow(_In_ const FAMILY_A_LAYOUT_ROW *Row, _In_ const FAMILY_A_PLAN *Plan,
                      _Out_ FAMILY_A_ROW_RESULT *Result)
{
    const ULONG eightOff = FAMILY_A_SWITCH_BIT(BuildConfig::Disable8ChOutSupported);
    BOOLEAN six = Plan->Channels == SIX_CHANNELS;
    UCHAR action = FamilyARowKept;
    ULONG switches = 0;
    ULONG length = Row->Length;

    switch (Row->Rule)
    {
    case RowHead:
        action = Row->Offset == 0 || Row->Offset == HEADER_OFFSET ? FamilyARowChanged : FamilyARowKept;
        break;

    case RowKeep:
        break;

    case RowDropWithSwitch:
        if (IsSet(Plan, Row->Switch))
        {
            action = FamilyARowDropped;
            switches = FAMILY_A_SWITCH_BIT(Row->Switch);
        }
        break;

    case RowPlaybackTerminal:
        if (six)
        {
            action = FamilyARowChanged;
            switches = eightOff;
        }
        break;

    case RowPlaybackMixer:
        switches = Plan->Mixer.Dropped | (six ? eightOff : 0);
        if (Plan->Mixer.Count < 2)
        {
            action = FamilyARowDropped;
        }
        else
        {
            action = FamilyARowRegenerated;
            length = MixerLength(Plan);
        }
        break;

    case RowPlaybackFeature:
        if (Plan->Mixer.Count < 2)
        {
            action = FamilyARowChanged;
            switches = Plan->Mixer.Dropped;
        }
        if (six)
        {
            action = FamilyARowChanged;
            switches |= eightOff;
            length = SIX_CHANNEL_FEATURE_BYTES;
        }
        break;

    case RowRecordingMixer:
        switches = Plan->Mixer.Dropped;
        if (IsSet(Plan, BuildConfig::DisableStereoMixRecUnit))
        {
            switches |= FAMILY_A_SWITCH_BIT(BuildConfig::DisableStereoMixRecUnit);
        }
        if (switches != 0)
        {
            action = FamilyARowDropped;
        }
        break;

    case RowRecordingTerminal:
    case RowRecordingInterface:
        // No recording input left: no recording terminal and no recording interface.
        if (Plan->Recording.Count == 0)
        {
            action = FamilyARowDropped;
            switches = Plan->Recording.Dropped;
        }
        else if (Row->Rule == RowRecordingTerminal && Plan->Recording.Count == 1)
        {
            action = FamilyARowChanged;
            switches = Plan->Recording.Dropped;
        }
        break;

    case RowRecordingSelector:
        switches = Plan->Recording.Dropped;
        if (Plan->Recording.Count < 2)
        {
            action = FamilyARowDropped;
        }
        else
        {
            action = FamilyARowRegenerated;
            length = 6 + Plan->Recording.Count;
        }
        break;

    case RowRateBlock:
        action = FamilyARowChanged;
        break;
    }

    Result->Offset = Row->Offset;
    Result->Length = Row->Length;
    Result->Action = action;
    Result->Switches = switches;
    Result->NewOffset = 0;
    Result->NewLength = action == FamilyARowDropped ? 0 : USHORT(length);
}

//
// Appends Row (its chip bytes at Chip) as decided.
//
static VOID WriteRow(_In_ const FAMILY_A_LAYOUT_ROW *Row, _In_ const UCHAR *Chip, _In_ const FAMILY_A_PLAN *Plan,
                     _Inout_ FAMILY_A_ROW_RESULT *Result, _Inout_ FAMILY_A_WRITER *Writer)
{
    if (Result->Action == FamilyARowDropped)
    {
        return;
    }
    ULONG length = Result->NewLength;
    ULONG at = Writer->Used;
    PUCHAR out = Reserve(Writer, length);
    if (out == NULL)
    {
        return;
    }
    Result->NewOffset = USHORT(at);

    switch (Row->Rule)
    {
    case RowPlaybackMixer:
        WriteMixer(Plan, Chip, out, length);
        return;

    case RowRecordingSelector:
        WriteSelector(Plan, Chip, out, length);
        return;

    default:
        break;
    }

    // The other rows are the chip's bytes, some of them changed.
    RtlCopyMemory(out, Chip, length);
    BOOLEAN six = Plan->Channels == SIX_CHANNELS;
    switch (Row->Rule)
    {
    case RowPlaybackTerminal:
        if (six)
        {
            out[TERMINAL_CHANNELS] = SIX_CHANNELS;
            out[TERMINAL_CHANNEL_CONFIG] = UCHAR(SIX_CHANNEL_CONFIG);
            out[TERMINAL_CHANNEL_CONFIG + 1] = UCHAR(SIX_CHANNEL_CONFIG >> 8);
        }
        break;

    case RowPlaybackFeature:
        if (Plan->Mixer.Count < 2)
        {
            out[FEATURE_SOURCE] = PLAYBACK_TERMINAL_ID;
        }
        if (six)
        {
            // The seventh channel's control byte becomes iFeature.
            out[0] = SIX_CHANNEL_FEATURE_BYTES;
            out[SIX_CHANNEL_FEATURE_BYTES - 1] = 0;
        }
        break;

    case RowRecordingTerminal:
        if (Plan->Recording.Count == 1)
        {
            out[OUTPUT_TERMINAL_SOURCE] = Plan->Recording.Ids[0];
        }
        break;

    case RowRateBlock:
        RtlCopyMemory(out + RATE_IN_BLOCK, g_Rate96000, sizeof(g_Rate96000));
        break;

    default:
        break;
    }
}

NTSTATUS RebuildFamilyADescriptor(_Inout_ PUSB_CONFIGURATION_DESCRIPTOR Descriptor,
                                  _Inout_updates_(BuildConfig::FamilyASwitchCount) PUCHAR Switches,
                                  _Out_opt_ PFAMILY_A_REBUILD Outcome)
{
    PAGED_CODE();

    FAMILY_A_REBUILD local;
    PFAMILY_A_REBUILD outcome = Outcome != NULL ? Outcome : &local;
    RtlZeroMemory(outcome, sizeof(*outcome));
    for (ULONG index = 0; index < FAMILY_A_LAYOUT_ROWS; index++)
    {
        outcome->Rows[index].Offset = g_FamilyALayout[index].Offset;
        outcome->Rows[index].Length = g_FamilyALayout[index].Length;
    }

    outcome->ImpliedSwitches = ApplyImpliedSwitches(Switches);

    if (Switches[BuildConfig::Disable6ChOutSupported] != 0 &&
        Switches[BuildConfig::Disable8ChOutSupported] != 0)
    {
        outcome->Refusal = FamilyARefusalNoOutputChannels;
        return STATUS_UNSUCCESSFUL;
    }

    // The whole check comes before anything is read for the rewrite.
    const UCHAR *chip = (const UCHAR *)Descriptor;
    ULONG heldBytes = Descriptor->wTotalLength;
    FAMILY_A_REFUSAL refusal = CheckFamilyALayout(chip, heldBytes, &outcome->RefusedAt);
    if (refusal != FamilyARefusalNone)
    {
        outcome->Refusal = UCHAR(refusal);
        return STATUS_UNSUCCESSFUL;
    }

    FAMILY_A_WRITER writer;
    RtlZeroMemory(&writer, sizeof(writer));
    writer.Buffer = (PUCHAR)ExAllocatePoolWithTag(PagedPool, FAMILY_A_REBUILD_BUFFER_BYTES, FAMILY_A_REBUILD_TAG);
    if (writer.Buffer == NULL)
    {
        outcome->Refusal = FamilyARefusalNoMemory;
        return STATUS_UNSUCCESSFUL;
    }
    RtlZeroMemory(writer.Buffer, FAMILY_A_REBUILD_BUFFER_BYTES);
    writer.Size = FAMILY_A_REBUILD_BUFFER_BYTES;

    FAMILY_A_PLAN plan;
    plan.Switches = Switches;
    plan.Channels = Switches[BuildConfig::Disable8ChOutSupported] != 0 ? SIX_CHANNELS : EIGHT_CHANNELS;
    CollectInputs(&plan, g_MixerInputs, RTL_NUMBER_OF(g_MixerInputs), &plan.Mixer);
    CollectInputs(&plan, g_RecordingInputs, RTL_NUMBER_OF(g_RecordingInputs), &plan.Recording);

    PUCHAR head = Reserve(&writer, FAMILY_A_HEAD_BYTES);
    if (head != NULL)
    {
        RtlCopyMemory(head, chip, FAMILY_A_HEAD_BYTES);
    }
    ULONG controlBytes = 0;
    for (ULONG index = 0; index < FAMILY_A_LAYOUT_ROWS; index++)
    {
        const FAMILY_A_LAYOUT_ROW *row = &g_FamilyALayout[index];
        FAMILY_A_ROW_RESULT *result = &outcome->Rows[index];
        DecideRow(row, &plan, result);
        if (index < FAMILY_A_HEAD_ROWS)
        {
            result->NewOffset = row->Offset;
            continue;
        }
        WriteRow(row, chip + row->Offset, &plan, result, &writer);
        if (row->Control)
        {
            controlBytes += result->NewLength;
        }
    }

    // The result replaces the start of the descriptor only when all of it was written and fits
    // the bytes the descriptor holds.
    NTSTATUS ntStatus = STATUS_SUCCESS;
    if (writer.Full || writer.Used > heldBytes)
    {
        outcome->Refusal = FamilyARefusalNoRoom;
        ntStatus = STATUS_UNSUCCESSFUL;
    }
    else
    {
        outcome->ControlTotalLength = USHORT(HEADER_BYTES + controlBytes);
        outcome->TotalLength = USHORT(writer.Used);
        PUCHAR header = writer.Buffer + HEADER_OFFSET;
        header[HEADER_TOTAL_LENGTH] = UCHAR(outcome->ControlTotalLength);
        header[HEADER_TOTAL_LENGTH + 1] = UCHAR(outcome->ControlTotalLength >> 8);
        writer.Buffer[CONFIGURATION_TOTAL_LENGTH] = UCHAR(outcome->TotalLength);
        writer.Buffer[CONFIGURATION_TOTAL_LENGTH + 1] = UCHAR(outcome->TotalLength >> 8);
        RtlCopyMemory(Descriptor, writer.Buffer, writer.Used);
    }

    ExFreePoolWithTag(writer.Buffer, FAMILY_A_REBUILD_TAG);
    return ntStatus;
}
