//
// UacBindEntities.cpp: binding the selector, output-type, terminal, mixer and clock nodes.
//

#include "usb/units/UacBind.h"
#include "usb/units/UacNodeSettings.h"
#include "usb/units/UacUnit.h"
#include "config/Settings.h"
#include "util/PoolTag.h"

#define SELECTOR_SOURCES_TAG    POOL_TAG('S', 'e', 'l', 'T')
#define TERMINAL_SCRATCH_TAG    POOL_TAG('T', 'e', 'r', 'm')
#define MIXER_SOURCES_TAG       POOL_TAG('T', 'M', 'i', 'x')
#define CLOCK_RATES_TAG         POOL_TAG('c', 'l', 'o', 'c')

//
// Count zeroed ULONGs of paged pool under Tag; NULL (and success) for none.
//
static NTSTATUS AllocateUlongs(_In_ ULONG Count, _In_ ULONG Tag, _Out_ PULONG *Array)
{
    PAGED_CODE();

    *Array = NULL;
    if (!Count) {
        return STATUS_SUCCESS;
    }
    *Array = PULONG(ExAllocatePoolWithTag(PagedPool, SIZE_T(Count) * sizeof(ULONG), Tag));
    if (!*Array) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(*Array, SIZE_T(Count) * sizeof(ULONG));
    return STATUS_SUCCESS;
}

static VOID FreeScratch(_In_opt_ PVOID Block, _In_ ULONG Tag)
{
    if (Block) {
        ExFreePoolWithTag(Block, Tag);
    }
}

//
// The categories of the unit's terminal: one to five, else STATUS_INSUFFICIENT_RESOURCES. The
// caller frees *Categories ("Term").
//
static NTSTATUS ReadCategories(_In_ PTERMINAL Terminal, _Out_ PULONG Count, _Out_ PULONG *Categories)
{
    PAGED_CODE();

    *Categories = NULL;
    NTSTATUS status = Terminal->GetCategoryCount(Count);
    if (!NT_SUCCESS(status) || *Count < 1 || *Count > TERMINAL_MAX_CATEGORIES) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    status = AllocateUlongs(*Count, TERMINAL_SCRATCH_TAG, Categories);
    if (NT_SUCCESS(status)) {
        status = Terminal->GetCategories(*Categories);
    }
    return status;
}

//
// What a terminal node takes from its unit: the categories and the jack records of one type,
// in paged pool ("Term"), freed with FreeTerminalReading. JackStatus is what GetJackDescriptions
// answered: a failed presence read leaves every jack that detects presence not connected.
//
typedef struct _TERMINAL_READING
{
    ULONG CategoryCount;
    PULONG Categories;
    ULONG JackCount;
    PJACK_DESCRIPTION_RECORD Jacks;
    NTSTATUS JackStatus;
} TERMINAL_READING;

static VOID FreeTerminalReading(_Inout_ TERMINAL_READING *Reading)
{
    FreeScratch(Reading->Jacks, TERMINAL_SCRATCH_TAG);
    FreeScratch(Reading->Categories, TERMINAL_SCRATCH_TAG);
    RtlZeroMemory(Reading, sizeof(*Reading));
}

//
// A type index beyond the categories is refused rather than read; a failing answer of the unit
// gives STATUS_INSUFFICIENT_RESOURCES, but for the jack records, whose failure is left in
// JackStatus for the caller to judge. The jack count comes from the device: the records' size is
// checked before it is used.
//
static NTSTATUS ReadTerminal(_In_ PTERMINAL Terminal, _In_ ULONG TypeIndex,
                             _Out_ TERMINAL_READING *Reading)
{
    PAGED_CODE();

    RtlZeroMemory(Reading, sizeof(*Reading));

    NTSTATUS status = ReadCategories(Terminal, &Reading->CategoryCount, &Reading->Categories);
    if (!NT_SUCCESS(status)) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (TypeIndex >= Reading->CategoryCount) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!NT_SUCCESS(Terminal->GetJackCount(&Reading->JackCount, TypeIndex)) ||
        Reading->JackCount > MAXULONG / sizeof(JackDescriptionRecord)) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (!Reading->JackCount) {
        return STATUS_SUCCESS;
    }

    ULONG size = Reading->JackCount * ULONG(sizeof(JackDescriptionRecord));
    Reading->Jacks = PJACK_DESCRIPTION_RECORD(
        ExAllocatePoolWithTag(PagedPool, size, TERMINAL_SCRATCH_TAG));
    if (!Reading->Jacks) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(Reading->Jacks, size);
    Reading->JackStatus = Terminal->GetJackDescriptions(size, Reading->Jacks, TypeIndex);
    return STATUS_SUCCESS;
}

NTSTATUS BindSelector(_In_ CUacSelectorEntity *Node, _In_ PTOPOENTITY Unit,
                      _In_ PDEVICE_OBJECT DeviceObject)
{
    PAGED_CODE();

    Node->m_Unit = Unit;

    PSELECTOR selector;
    NTSTATUS status = Unit->QueryInterface(IID_ISelector, (PVOID *)&selector);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    ULONG inputs = 0;
    PULONG placeholders = NULL;
    status = selector->GetInputCount(&inputs);
    if (NT_SUCCESS(status)) {
        status = AllocateUlongs(inputs, SELECTOR_SOURCES_TAG, &placeholders);
    }
    if (NT_SUCCESS(status)) {
        status = Node->Initialize(inputs, placeholders);
    }
    FreeScratch(placeholders, SELECTOR_SOURCES_TAG);

    if (NT_SUCCESS(status)) {
        WCHAR name[UAC_NODE_VALUE_NAME_CHARS + 1];
        FormatNodeValueName(name, Node->GetId());
        Node->m_DeviceObject = DeviceObject;

        ULONG selection = Node->m_Selection;
        ULONG current;
        if (NT_SUCCESS(selector->GetSelection(&current))) {
            selection = current;
        }
        AccessBinarySetting(DeviceObject, SETTINGS_READ, &selection, sizeof(selection), name);
        if (selection > inputs) {
            selection = inputs;
        }
        if (selection < 1) {
            selection = 1;
        }
        Node->m_Selection = selection;
    }

    selector->Release();
    return status;
}

//
// A saved category is taken only when it is one of the node's: a value of another layout or of
// the INI import would have the node report, and restore, a type the terminal does not offer.
//
NTSTATUS BindOutputType(_In_ CUacOutputTypeEntity *Node, _In_ PTOPOENTITY Unit,
                        _In_ PDEVICE_OBJECT DeviceObject, _In_ CAudioHal *AudioFunction)
{
    PAGED_CODE();

    Node->m_Unit = Unit;

    PTERMINAL terminal;
    NTSTATUS status = Unit->QueryInterface(IID_ITerminal, (PVOID *)&terminal);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    ULONG count = 0;
    PULONG categories = NULL;
    status = ReadCategories(terminal, &count, &categories);
    if (NT_SUCCESS(status)) {
        status = Node->Initialize(0, count, categories);
    }
    FreeScratch(categories, TERMINAL_SCRATCH_TAG);

    ULONG current = 0;
    if (NT_SUCCESS(status)) {
        status = terminal->GetCategory(&current);
    }
    if (NT_SUCCESS(status)) {
        Node->m_Current = current;

        WCHAR name[UAC_NODE_VALUE_NAME_CHARS + 1];
        FormatNodeValueName(name, Node->GetId());
        Node->m_DeviceObject = DeviceObject;
        Node->m_AudioFunction = AudioFunction;

        ULONG saved = current;
        if (NT_SUCCESS(AccessBinarySetting(DeviceObject, SETTINGS_READ, &saved, sizeof(saved), name))) {
            for (ULONG i = 0; i < Node->m_ValueCount; i++) {
                if (Node->m_Values[i] == saved) {
                    Node->m_Current = saved;
                    break;
                }
            }
        }
    }

    terminal->Release();
    return status;
}

//
// The reading of a terminal node's unit, with the unit's current category when Current is given.
// The caller frees the reading, whatever the status.
//
static NTSTATUS ReadUnitTerminal(_In_ PTOPOENTITY Unit, _In_ ULONG TypeIndex, _Out_ TERMINAL_READING *Reading,
                                 _Out_opt_ PULONG Current)
{
    PAGED_CODE();

    RtlZeroMemory(Reading, sizeof(*Reading));
    PTERMINAL terminal;
    NTSTATUS status = Unit->QueryInterface(IID_ITerminal, (PVOID *)&terminal);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = ReadTerminal(terminal, TypeIndex, Reading);
    if (NT_SUCCESS(status) && Current) {
        status = terminal->GetCategory(Current);
    }
    terminal->Release();
    return status;
}

//
// A terminal node's categories and jacks from its unit's reading: an input terminal's node takes
// every category of the unit; an output terminal's node the one type at its category index,
// whose failure to be kept is a want of memory.
//
static NTSTATUS InitializeTerminalNode(_In_ CUacInputTerminalEntity *Node, _In_ const TERMINAL_READING *Reading,
                                       _In_ ULONG TypeIndex)
{
    PAGED_CODE();
    UNREFERENCED_PARAMETER(TypeIndex);

    return Node->Initialize(Reading->CategoryCount, Reading->Categories, Reading->JackCount, Reading->Jacks);
}

static NTSTATUS InitializeTerminalNode(_In_ CUacOutputTerminalEntity *Node, _In_ const TERMINAL_READING *Reading,
                                       _In_ ULONG TypeIndex)
{
    PAGED_CODE();

    if (!NT_SUCCESS(Node->Initialize(0, 1, &Reading->Categories[TypeIndex], Reading->JackCount, Reading->Jacks))) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return STATUS_SUCCESS;
}

//
// The binding both terminal nodes share: the unit's reading of the type at TypeIndex becomes the
// node's categories and jacks, and the node keeps the feature record. An input terminal's node
// also takes the unit's current category, and a device that refuses its presence read keeps its
// input: the records stand as they were written, every jack that detects presence not
// connected. For an output terminal's node a failed presence read fails the binding.
//
template <class TNode>
NTSTATUS BindTerminalNode(_In_ TNode *Node, _In_ PTOPOENTITY Unit, _In_ const EngineInfo *Info,
                          _In_ ULONG TypeIndex, _In_ BOOLEAN Input)
{
    PAGED_CODE();

    Node->m_Unit = Unit;

    TERMINAL_READING reading;
    ULONG current = 0;
    NTSTATUS status = ReadUnitTerminal(Unit, TypeIndex, &reading, Input ? &current : NULL);
    if (NT_SUCCESS(status) && !Input) {
        status = reading.JackStatus;
    }
    if (NT_SUCCESS(status)) {
        status = InitializeTerminalNode(Node, &reading, TypeIndex);
    }
    if (NT_SUCCESS(status)) {
        if (Input) {
            Node->m_CurrentCategory = current;
        }
        Node->m_FeatureRecord = *Info;
    }

    FreeTerminalReading(&reading);
    return status;
}

NTSTATUS BindInputTerminal(_In_ CUacInputTerminalEntity *Node, _In_ PTOPOENTITY Unit,
                           _In_ const EngineInfo *Info)
{
    PAGED_CODE();

    return BindTerminalNode(Node, Unit, Info, 0, TRUE);
}

// The node carries the one type of the unit's list at its category index, with that type's jacks.
NTSTATUS BindOutputTerminal(_In_ CUacOutputTerminalEntity *Node, _In_ PTOPOENTITY Unit,
                            _In_ const EngineInfo *Info)
{
    PAGED_CODE();

    return BindTerminalNode(Node, Unit, Info, Node->GetCategoryIndex(), FALSE);
}

NTSTATUS BindMixer(_In_ CUacMixerEntity *Node, _In_ PTOPOENTITY Unit)
{
    PAGED_CODE();

    Node->m_Unit = Unit;

    PTOPOENTITY unit;
    NTSTATUS status = Unit->QueryInterface(IID_ITopoEntity, (PVOID *)&unit);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    ULONG inputs = unit->GetSourceCount();
    PULONG placeholders = NULL;
    status = AllocateUlongs(inputs, MIXER_SOURCES_TAG, &placeholders);
    if (NT_SUCCESS(status)) {
        status = Node->Initialize(inputs, placeholders);
    }
    FreeScratch(placeholders, MIXER_SOURCES_TAG);

    unit->Release();
    return status;
}

NTSTATUS BindMixerUnitNode(_In_ ITopoEntity *Node, _In_ CUacUnit *Unit,
                           _In_ PDEVICE_OBJECT DeviceObject, _In_opt_ PVOID Context)
{
    PAGED_CODE();
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(Context);

    return BindMixer(static_cast<CUacMixerEntity *>(static_cast<CTopoEntity *>(Node)), Unit);
}

//
// The node keeps at most the rates its base holds.
//
NTSTATUS BindClock(_In_ CUacClockEntity *Node, _In_ PTOPOENTITY Unit)
{
    PAGED_CODE();

    Node->m_Unit = Unit;

    PCLOCK clock;
    NTSTATUS status = Unit->QueryInterface(IID_IClock, (PVOID *)&clock);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    ULONG count = 0;
    PULONG rates = NULL;
    if (!NT_SUCCESS(clock->GetRateCount(&count)) || !count) {
        status = STATUS_UNSUCCESSFUL;
    } else if (count > CLOCK_MAX_RATES) {
        // The node could not keep them: refused before the list is allocated or asked for.
        status = STATUS_INSUFFICIENT_RESOURCES;
    }
    if (NT_SUCCESS(status)) {
        status = AllocateUlongs(count, CLOCK_RATES_TAG, &rates);
    }
    if (NT_SUCCESS(status)) {
        ULONG returned = count;
        status = clock->GetRates(&returned, rates);
        if (returned < count) {
            count = returned;
        }
    }
    if (NT_SUCCESS(status)) {
        status = Node->Initialize(count, rates);
    }
    FreeScratch(rates, CLOCK_RATES_TAG);

    clock->Release();
    return status;
}
