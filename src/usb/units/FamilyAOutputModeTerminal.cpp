//
// FamilyAOutputModeTerminal.cpp: COutputModeTerminal: the output modes, their chip registers,
// their jacks and the terminal's nodes.
//

#include "usb/units/FamilyAOutputModeTerminal.h"
#include "usb/units/UacNodeSettings.h"
#include "usb/function/Uac1FamilyAFunction.h"
#include "config/Settings.h"
#include "model/EntityKind.h"
#include "model/TerminalCategory.h"

// What each mode writes, in this order: register 2, register 1 and register 0, each under its
// mask.
typedef struct _OUTPUT_MODE_REGISTERS
{
    USHORT Register2;
    USHORT Register1;
    USHORT Register0;
} OUTPUT_MODE_REGISTERS;

// Register 2 is written whole, register 1 only in bit 0x0002 and register 0 only in bit 0x8000, so
// speakers and headphones differ only in register 2, while S/PDIF also clears the register-1 bit
// and sets the register-0 bit.
#define MODE_REGISTER2_MASK     0xFFFF
#define MODE_REGISTER1_MASK     0x0002
#define MODE_REGISTER0_MASK     0x8000

// The table is indexed by Mode minus TerminalCategorySpeaker, so its rows must stay in category
// order; WriteModeRegisters checks the range before it indexes.
static const OUTPUT_MODE_REGISTERS g_ModeRegisters[OUTPUT_MODE_MAX] =
{
    {0xE000, 0x0002, 0x0000},       // 1 speakers
    {0xFFE0, 0x0002, 0x0000},       // 2 headphones
    {0xE7F8, 0x0000, 0x8000},       // 3 S/PDIF
};

// The jacks of each mode: channel mapping, colour, connection type (1: 3.5 mm, 5: optical).
typedef struct _OUTPUT_MODE_JACK
{
    // ChannelMapping is a channel bit mask: 0x0003 is the first two channels and 0x000C the next
    // two.
    ULONG ChannelMapping;
    ULONG Color;
    ULONG ConnectionType;
} OUTPUT_MODE_JACK;

#define JACK_CONNECTION_35MM    1
#define JACK_CONNECTION_OPTICAL 5
#define JACK_LOCATION_REAR      1

// Speakers: front, centre and bass, rear; the side pair with eight channels only.
#define SPEAKER_JACKS           3
// The table holds all four speaker rows. ModeJackCount decides whether the fourth is reported, so
// GetJackDescriptions reads it only with eight channels.
#define SPEAKER_JACKS_EIGHT     4

static const OUTPUT_MODE_JACK g_SpeakerJacks[SPEAKER_JACKS_EIGHT] =
{
    {0x0003, 0x00FF00, JACK_CONNECTION_35MM},
    {0x000C, 0xFF8000, JACK_CONNECTION_35MM},
    {0x0030, 0x000000, JACK_CONNECTION_35MM},
    {0x0600, 0x000000, JACK_CONNECTION_35MM},
};

static const OUTPUT_MODE_JACK g_HeadphoneJack = {0x0003, 0x00FF00, JACK_CONNECTION_35MM};
static const OUTPUT_MODE_JACK g_SpdifJack = {0x0003, 0x000000, JACK_CONNECTION_OPTICAL};

// Returns the first record of the mode's run, not its length; callers take the count from
// ModeJackCount. Any other value gives NULL, which GetJackDescriptions rejects.
static const OUTPUT_MODE_JACK *ModeJacks(_In_ ULONG Mode)
{
    switch (Mode) {
    case TerminalCategorySpeaker:
        return g_SpeakerJacks;
    case TerminalCategoryHeadphones:
        return &g_HeadphoneJack;
    case TerminalCategorySpdif:
        return &g_SpdifJack;
    default:
        return NULL;
    }
}

// Speakers is the starting mode because InitFromDescriptor puts it first in every mode list.
COutputModeTerminal::COutputModeTerminal(_In_opt_ PUNKNOWN UnknownOuter, _In_ ULONG Id)
    : CUac1OutputTerminal(UnknownOuter, Id, FAMILY_A_OBJECT_TAG),
      m_CurrentMode(TerminalCategorySpeaker),
      m_ModeCount(0),
      m_Function(NULL),
      m_EightChannels(0)
{
    RtlZeroMemory(m_Modes, sizeof(m_Modes));
}

NTSTATUS COutputModeTerminal::InitFromDescriptor(_In_ PVOID Descriptor,
                                                 _In_ CUac1FamilyAFunction *Function,
                                                 _In_ BOOLEAN SpdifOut, _In_ BOOLEAN HeadphoneOut,
                                                 _In_ BOOLEAN EightChannels)
{
    PAGED_CODE();

    // The list is rebuilt from scratch, and three entries at most fit OUTPUT_MODE_MAX. Example:
    // HeadphoneOut FALSE and SpdifOut TRUE give {speakers, S/PDIF} with a count of 2, so type
    // index 1 means S/PDIF.
    m_ModeCount = 0;
    m_Modes[m_ModeCount++] = TerminalCategorySpeaker;
    if (HeadphoneOut) {
        m_Modes[m_ModeCount++] = TerminalCategoryHeadphones;
    }
    if (SpdifOut) {
        m_Modes[m_ModeCount++] = TerminalCategorySpdif;
    }
    m_Function = Function;
    m_EightChannels = EightChannels ? 1 : 0;

    // With no function the status stays STATUS_INVALID_PARAMETER, and WriteModeRegisters returns
    // at once because m_Function is NULL.
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    if (Function) {
        status = CUacUnit::InitFromDescriptor(Descriptor, PUNKNOWN(static_cast<IAudioFunction *>(Function)),
                                              Function);
    }
    // Writes whatever m_CurrentMode holds at this point, which is speakers on a freshly
    // constructed terminal; BuildNodes may later take a saved mode.
    WriteModeRegisters(m_CurrentMode);
    return status;
}

// A linear search of three entries at most. A value outside the list, such as 0 or a mode the
// product lacks, is not offered.
BOOLEAN COutputModeTerminal::OffersMode(_In_ ULONG Mode) const
{
    for (ULONG i = 0; i < m_ModeCount; i++) {
        if (m_Modes[i] == Mode) {
            return TRUE;
        }
    }
    return FALSE;
}

// Example: speakers report 4 jacks with m_EightChannels set and 3 without it. A value that is not
// a mode has none, and GetJackDescriptions rejects that.
ULONG COutputModeTerminal::ModeJackCount(_In_ ULONG Mode) const
{
    switch (Mode) {
    case TerminalCategorySpeaker:
        return m_EightChannels ? SPEAKER_JACKS_EIGHT : SPEAKER_JACKS;
    case TerminalCategoryHeadphones:
    case TerminalCategorySpdif:
        return 1;
    default:
        return 0;
    }
}

//
// The results are not looked at: a chip that missed a write keeps playing the mode it had.
//
VOID COutputModeTerminal::WriteModeRegisters(_In_ ULONG Mode)
{
    PAGED_CODE();

    // The range check guards the table index, because the subtraction is unsigned and a mode below
    // speakers would wrap. S/PDIF, category 3, takes row 2. Register 2 goes first, then 1, then 0.
    if (!m_Function || Mode < TerminalCategorySpeaker || Mode > TerminalCategorySpdif) {
        return;
    }
    const OUTPUT_MODE_REGISTERS *registers = &g_ModeRegisters[Mode - TerminalCategorySpeaker];
    m_Function->WriteChipRegister(2, registers->Register2, MODE_REGISTER2_MASK);
    m_Function->WriteChipRegister(1, registers->Register1, MODE_REGISTER1_MASK);
    m_Function->WriteChipRegister(0, registers->Register0, MODE_REGISTER0_MASK);
}

//
// ITerminal
//

STDMETHODIMP_(NTSTATUS) COutputModeTerminal::GetCategory(_Out_ PULONG Category)
{
    PAGED_CODE();

    if (!Category) {
        return STATUS_INVALID_PARAMETER;
    }
    *Category = m_CurrentMode;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) COutputModeTerminal::GetCategoryCount(_Out_ PULONG Count)
{
    PAGED_CODE();

    if (!Count) {
        return STATUS_INVALID_PARAMETER;
    }
    *Count = m_ModeCount;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) COutputModeTerminal::GetCategories(_Out_ PULONG Categories)
{
    PAGED_CODE();

    if (!Categories) {
        return STATUS_INVALID_PARAMETER;
    }
    // Copies m_ModeCount entries with no size given, so the caller must size Categories from
    // GetCategoryCount first.
    RtlCopyMemory(Categories, m_Modes, m_ModeCount * sizeof(ULONG));
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) COutputModeTerminal::SelectCategory(ULONG Category)
{
    PAGED_CODE();

    // The owner is needed for the device object that holds the saved mode. The interface reference
    // taken here is released on both paths below.
    if (!m_Owner) {
        return STATUS_UNSUCCESSFUL;
    }
    PAUDIOFUNCTION audioFunction;
    NTSTATUS status = m_Owner->QueryInterface(IID_IAudioFunction, (PVOID *)&audioFunction);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    // A mode not in the list leaves the current mode, the registers and the saved value unchanged.
    if (!OffersMode(Category)) {
        status = STATUS_UNSUCCESSFUL;
    } else {
        m_CurrentMode = Category;
        WriteModeRegisters(Category);

        WCHAR name[UAC_TERMINAL_VALUE_NAME_CHARS + 1];
        // BuildNodes reads back this same name, so the choice survives a rebuild of the nodes.
        FormatTerminalValueName(name, GetEntityId());
        ULONG mode = Category;
        AccessBinarySetting(audioFunction->GetDeviceObject(), SETTINGS_WRITE, &mode, sizeof(mode), name);
    }

    audioFunction->Release();
    return status;
}

STDMETHODIMP_(NTSTATUS) COutputModeTerminal::GetJackCount(_Out_ PULONG Count, ULONG TypeIndex)
{
    PAGED_CODE();

    if (!Count) {
        return STATUS_INVALID_PARAMETER;
    }
    *Count = TypeIndex < m_ModeCount ? ModeJackCount(m_Modes[TypeIndex]) : 0;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) COutputModeTerminal::GetJackDescriptions(ULONG Size,
                                                                 _Out_writes_bytes_(Size) PVOID Buffer,
                                                                 ULONG TypeIndex)
{
    PAGED_CODE();

    if (!Buffer || !Size || TypeIndex >= m_ModeCount || !m_Owner) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG mode = m_Modes[TypeIndex];
    ULONG count = ModeJackCount(mode);
    const OUTPUT_MODE_JACK *jacks = ModeJacks(mode);
    // Dividing Size, rather than multiplying the count, cannot overflow. Example: eight-channel
    // speakers need four records, so a buffer of three records fails before anything is written.
    if (!count || !jacks || Size / sizeof(JackDescriptionRecord) < count) {
        return STATUS_INVALID_PARAMETER;
    }

    PAUDIOFUNCTION audioFunction;
    NTSTATUS status = m_Owner->QueryInterface(IID_IAudioFunction, (PVOID *)&audioFunction);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The setting is read on every call, so a change to it shows without a rebuild; an absent or
    // unreadable value counts as 0.
    ULONG setJackConnect = 0;
    if (!NT_SUCCESS(AccessBinarySetting(audioFunction->GetDeviceObject(), SETTINGS_READ, &setJackConnect,
                                        sizeof(setJackConnect), UAC_SET_JACK_CONNECT_VALUE))) {
        setJackConnect = 0;
    }
    audioFunction->Release();

    // Capabilities and presence detection are the caller's.
    PJACK_DESCRIPTION_RECORD records = PJACK_DESCRIPTION_RECORD(Buffer);
    for (ULONG i = 0; i < count; i++) {
        records[i].ChannelMapping = jacks[i].ChannelMapping;
        records[i].Color = jacks[i].Color;
        records[i].ConnectionType = jacks[i].ConnectionType;
        records[i].GeoLocation = JACK_LOCATION_REAR;
        records[i].GenLocation = 0;
        records[i].PortConnection = 0;
        // Example: with speakers current and the setting at 0, the headphone and S/PDIF records
        // report not connected; with any non-zero value every record reports connected.
        records[i].IsConnected = (mode == m_CurrentMode || setJackConnect != 0) ? 1 : 0;
    }
    return STATUS_SUCCESS;
}

//
// Control changes
//

NTSTATUS COutputModeTerminal::OnControlChange(_In_ ULONG ControlSelector, _In_ ULONG Channel,
                                              _Out_ PULONG NodeId)
{
    PAGED_CODE();
    UNREFERENCED_PARAMETER(ControlSelector);
    UNREFERENCED_PARAMETER(Channel);

    if (!NodeId) {
        return STATUS_INVALID_PARAMETER;
    }

    NTSTATUS status = STATUS_UNSUCCESSFUL;
    ULONG count = 0;
    // A failed count leaves count at 0, and the method then returns STATUS_UNSUCCESSFUL; the loop
    // does not stop at a match.
    GetNodeCount(&count);
    for (ULONG i = 0; i < count; i++) {
        ITopoEntity *node;
        if (NT_SUCCESS(GetNode(i, &node)) && node->GetKind() == EntityKindOutputTerminal) {
            node->Refresh();
            *NodeId = node->GetId();
            status = STATUS_SUCCESS;
        }
    }
    return status;
}

//
// Building
//

NTSTATUS COutputModeTerminal::BuildNodes(_In_ CAudioHal *AudioFunction)
{
    PAGED_CODE();

    // The setting is read only after BeginNodes succeeds; on failure m_CurrentMode keeps its
    // value.
    NTSTATUS status = BeginNodes(AudioFunction);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    // A mode saved while the product offered more, or any foreign value, is not taken: the
    // chip would be programmed for an output it does not offer, and the output-type node could
    // never restore it.
    WCHAR name[UAC_TERMINAL_VALUE_NAME_CHARS + 1];
    FormatTerminalValueName(name, GetEntityId());
    ULONG saved = 0;
    if (NT_SUCCESS(AccessBinarySetting(static_cast<IAudioFunction *>(AudioFunction)->GetDeviceObject(),
                                       SETTINGS_READ, &saved, sizeof(saved), name)) &&
        OffersMode(saved)) {
        m_CurrentMode = saved;
    }

    // Runs after m_CurrentMode is settled, so the type nodes are built with the restored mode
    // current.
    return BuildTypeNodes(AudioFunction);
}
