//
// Uac2InputTerminal.cpp: CUac2InputTerminal: category, jacks and clock of a class 2.0 input
// terminal, and its terminal node.
//

#include "usb/units/Uac2InputTerminal.h"
#include "usb/units/Uac2Jacks.h"
#include "usb/units/TerminalTypes.h"
#include "usb/units/UacBind.h"
#include "model/TerminalCategory.h"

#include <usbaudio.h>

// Offsets in the class 2.0 Input Terminal descriptor.
#define INPUT_TERMINAL_TYPE             4       // wTerminalType
#define INPUT_TERMINAL_CLOCK_SOURCE     7       // bCSourceID
#define INPUT_TERMINAL_CONTROLS         14      // bmControls, low byte
#define TERMINAL_CONNECTOR_CONTROL      0x04    // connector control present

//
// The category an input terminal of the type reports, by ranges of types. The terminal node's
// features are chosen with TerminalTypeToCategory instead.
//
typedef struct _INPUT_TYPE_CATEGORY
{
    USHORT First;
    USHORT Last;
    ULONG Category;
} INPUT_TYPE_CATEGORY;

static const INPUT_TYPE_CATEGORY g_InputTypeCategories[] = {
    {0x0101, 0x0101, TerminalCategoryStream},
    {0x0201, 0x0206, TerminalCategoryMicrophone},
    {0x0401, 0x0401, TerminalCategoryHandset},
    {0x0402, 0x0402, TerminalCategoryHeadset},
    {0x0403, 0x0405, TerminalCategorySpeakerphone},
    {0x0603, 0x0603, TerminalCategoryLine},
    {0x0605, 0x0605, TerminalCategorySpdif},
};

// Types whose terminal reports its jacks.
static const INPUT_TYPE_CATEGORY g_InputTypesWithJacks[] = {
    {0x0201, 0x0206, 0},
    {0x0401, 0x0405, 0},
    {0x0601, 0x0601, 0},
    {0x0603, 0x0603, 0},
    {0x0605, 0x0605, 0},
};

static const INPUT_TYPE_CATEGORY *FindInputType(_In_reads_(Count) const INPUT_TYPE_CATEGORY *Table,
                                                _In_ ULONG Count, _In_ USHORT Type)
{
    for (ULONG i = 0; i < Count; i++) {
        if (Type >= Table[i].First && Type <= Table[i].Last) {
            return &Table[i];
        }
    }
    return NULL;
}

CUac2InputTerminal::CUac2InputTerminal(_In_opt_ PUNKNOWN UnknownOuter, _In_ ULONG Id)
    : CUacUnit(UnknownOuter, Id, UAC_VERSION_2, USB_AUDIO_AC_INPUT_TERMINAL, UAC2_OBJECT_TAG),
      m_JackCount(0),
      m_Jacks(NULL)
{
}

CUac2InputTerminal::~CUac2InputTerminal()
{
    if (m_Jacks) {
        ExFreePoolWithTag(m_Jacks, UAC2_OBJECT_TAG);
        m_Jacks = NULL;
    }
}

STDMETHODIMP_(NTSTATUS) CUac2InputTerminal::NonDelegatingQueryInterface(REFIID Interface,
                                                                        PVOID *Object)
{
    if (!Object) {
        return STATUS_INVALID_PARAMETER;
    }
    if (IsEqualGUID(Interface, IID_ITerminal)) {
        *Object = PVOID(static_cast<ITerminal *>(this));
    } else if (IsEqualGUID(Interface, IID_IUacTerminalClock)) {
        *Object = PVOID(static_cast<IUacTerminalClock *>(this));
    } else {
        return CUacUnit::NonDelegatingQueryInterface(Interface, Object);
    }
    PUNKNOWN(*Object)->AddRef();
    return STATUS_SUCCESS;
}

USHORT CUac2InputTerminal::TerminalType() const
{
    return m_Descriptor ? USHORT(m_Descriptor[INPUT_TERMINAL_TYPE] |
                                 m_Descriptor[INPUT_TERMINAL_TYPE + 1] << 8)
                        : 0;
}

BOOLEAN CUac2InputTerminal::HasJacks() const
{
    return m_Descriptor && TerminalType() != USB_AUDIO_TERMINAL_USB_STREAMING &&
           (m_Descriptor[INPUT_TERMINAL_CONTROLS] & TERMINAL_CONNECTOR_CONTROL);
}

STDMETHODIMP_(NTSTATUS) CUac2InputTerminal::GetCategory(_Out_ PULONG Category)
{
    PAGED_CODE();

    if (!Category) {
        return STATUS_INVALID_PARAMETER;
    }
    const INPUT_TYPE_CATEGORY *entry = FindInputType(
        g_InputTypeCategories, RTL_NUMBER_OF(g_InputTypeCategories), TerminalType());
    *Category = entry ? entry->Category : TerminalCategoryAux;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CUac2InputTerminal::GetCategoryCount(_Out_ PULONG Count)
{
    PAGED_CODE();

    if (!Count) {
        return STATUS_INVALID_PARAMETER;
    }
    *Count = 1;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CUac2InputTerminal::GetCategories(_Out_ PULONG Categories)
{
    PAGED_CODE();

    return GetCategory(Categories);
}

STDMETHODIMP_(NTSTATUS) CUac2InputTerminal::SelectCategory(ULONG Category)
{
    PAGED_CODE();

    ULONG own = 0;
    GetCategory(&own);
    return Category == own ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

STDMETHODIMP_(NTSTATUS) CUac2InputTerminal::GetJackCount(_Out_ PULONG Count, ULONG TypeIndex)
{
    PAGED_CODE();
    UNREFERENCED_PARAMETER(TypeIndex);

    if (!Count) {
        return STATUS_INVALID_PARAMETER;
    }
    BOOLEAN reported = FindInputType(g_InputTypesWithJacks, RTL_NUMBER_OF(g_InputTypesWithJacks),
                                     TerminalType()) != NULL;
    *Count = reported ? m_JackCount : 0;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CUac2InputTerminal::GetJackDescriptions(ULONG Size,
                                                                _Out_writes_bytes_(Size) PVOID Buffer,
                                                                ULONG TypeIndex)
{
    PAGED_CODE();
    UNREFERENCED_PARAMETER(TypeIndex);

    if (!HasJacks()) {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = Uac2CheckJackBuffer(Size, Buffer, m_JackCount);
    if (NT_SUCCESS(status)) {
        status = Uac2CopyJacksWithPresence(this, m_JackCount, m_Jacks,
                                           PJACK_DESCRIPTION_RECORD(Buffer));
    }
    return status;
}

STDMETHODIMP_(NTSTATUS) CUac2InputTerminal::GetFeatureRecord(_Out_ EngineInfo *Record)
{
    PAGED_CODE();
    UNREFERENCED_PARAMETER(Record);

    return STATUS_NOT_IMPLEMENTED;
}

STDMETHODIMP_(NTSTATUS) CUac2InputTerminal::GetClockSourceId(_Out_ PULONG ClockSourceId)
{
    PAGED_CODE();

    if (!ClockSourceId || !m_Descriptor || m_Descriptor[2] != USB_AUDIO_AC_INPUT_TERMINAL) {
        return STATUS_INVALID_PARAMETER;
    }
    *ClockSourceId = m_Descriptor[INPUT_TERMINAL_CLOCK_SOURCE];
    return STATUS_SUCCESS;
}

NTSTATUS CUac2InputTerminal::OnControlChange(_In_ ULONG ControlSelector, _In_ ULONG Channel,
                                             _Out_ PULONG NodeId)
{
    PAGED_CODE();

    if (!NodeId || ControlSelector != USB_AUDIO2_TE_CONNECTOR_CONTROL || Channel != 0) {
        return STATUS_UNSUCCESSFUL;
    }

    ULONG count = 0;
    GetNodeCount(&count);
    for (ULONG i = 0; i < count; i++) {
        ITopoEntity *node;
        if (NT_SUCCESS(GetNode(i, &node)) && node->GetKind() == EntityKindInputTerminal) {
            // The jacks are read again; a failed presence read leaves them not connected.
            node->Refresh();
            *NodeId = node->GetId();
            return STATUS_SUCCESS;
        }
    }
    return STATUS_UNSUCCESSFUL;
}

static NTSTATUS BindInputTerminalNode(_In_ ITopoEntity *Node, _In_ CUacUnit *Unit,
                                      _In_ PDEVICE_OBJECT DeviceObject, _In_opt_ PVOID Context)
{
    UNREFERENCED_PARAMETER(DeviceObject);

    return BindInputTerminal(static_cast<CUacInputTerminalEntity *>(static_cast<CTopoEntity *>(Node)),
                             Unit, static_cast<const EngineInfo *>(Context));
}

NTSTATUS CUac2InputTerminal::BuildNodes(_In_ CAudioHal *AudioFunction)
{
    PAGED_CODE();

    NTSTATUS status = BeginNodes(AudioFunction);
    if (NT_SUCCESS(status) && HasJacks()) {
        status = Uac2ReadJackList(this, &m_JackCount, &m_Jacks);
    }

    EngineInfo features;
    if (NT_SUCCESS(status)) {
        status = static_cast<IAudioFunction *>(AudioFunction)->GetFeatureSet(
            1, TerminalTypeToCategory(TerminalType()), &features);
    }
    if (NT_SUCCESS(status)) {
        status = BuildNode(AudioFunction, NewUnitNode<CUacInputTerminalEntity>,
                           BindInputTerminalNode, &features, TRUE);
    }
    return status;
}
