//
// UacInputTerminal.cpp: CUacInputTerminal: the category and the jack count of a class 1.0 or
// 2.0 input terminal, and its node.
//

#include "usb/units/UacInputTerminal.h"
#include "usb/units/UacBind.h"
#include "model/TerminalCategory.h"

#include <usbaudio.h>

#define INPUT_TERMINAL_TYPE         4       // wTerminalType, in both classes' descriptors

typedef struct _INPUT_TYPE_RANGE
{
    USHORT First;
    USHORT Last;
    ULONG Category;
} INPUT_TYPE_RANGE;

// The categories input terminals report; any other type is an auxiliary input. The terminal
// node's features are chosen with TerminalTypeToCategory instead.
static const INPUT_TYPE_RANGE g_InputCategories[] = {
    {0x0101, 0x0101, TerminalCategoryStream},           // USB streaming
    {0x0201, 0x0206, TerminalCategoryMicrophone},       // microphones
    {0x0401, 0x0401, TerminalCategoryHandset},
    {0x0402, 0x0402, TerminalCategoryHeadset},
    {0x0403, 0x0405, TerminalCategorySpeakerphone},     // speakerphones, echo cancelling
    {0x0603, 0x0603, TerminalCategoryLine},             // line connector
    {0x0605, 0x0605, TerminalCategorySpdif},            // S/PDIF interface
};

// The inputs whose jacks are reported.
static const INPUT_TYPE_RANGE g_InputsWithJacks[] = {
    {0x0201, 0x0206, 0},
    {0x0401, 0x0405, 0},
    {0x0601, 0x0601, 0},
    {0x0603, 0x0603, 0},
    {0x0605, 0x0605, 0},
};

// Returns the first range whose inclusive bounds [First, Last] hold TerminalType, or NULL when
// none does; a type of 0x0204 lands in the 0x0201..0x0206 row of g_InputCategories and yields
// TerminalCategoryMicrophone.
static const INPUT_TYPE_RANGE *FindInputType(_In_reads_(Count) const INPUT_TYPE_RANGE *Ranges,
                                             _In_ ULONG Count, _In_ USHORT TerminalType)
{
    for (ULONG i = 0; i < Count; i++) {
        if (TerminalType >= Ranges[i].First && TerminalType <= Ranges[i].Last) {
            return &Ranges[i];
        }
    }
    return NULL;
}

CUacInputTerminal::CUacInputTerminal(_In_opt_ PUNKNOWN UnknownOuter, _In_ ULONG Id,
                                     _In_ UCHAR ClassVersion, _In_ ULONG NodeTag, _In_ ULONG JackTag)
    : CUacUnit(UnknownOuter, Id, ClassVersion, USB_AUDIO_AC_INPUT_TERMINAL, NodeTag),
      m_JackCount(0),
      m_Jacks(NULL),
      m_JackTag(JackTag)
{
}

// The jack records are freed with m_JackTag, so they must have been allocated under that tag;
// m_JackCount is zeroed so it never counts freed records.
CUacInputTerminal::~CUacInputTerminal()
{
    if (m_Jacks) {
        ExFreePoolWithTag(m_Jacks, m_JackTag);
        m_Jacks = NULL;
    }
    m_JackCount = 0;
}

// Only ITerminal is answered here, with an AddRef for the caller; every other interface goes to
// the unit base, and a NULL Object is refused before either.
STDMETHODIMP_(NTSTATUS) CUacInputTerminal::NonDelegatingQueryInterface(REFIID Interface,
                                                                       PVOID *Object)
{
    if (!Object) {
        return STATUS_INVALID_PARAMETER;
    }
    if (IsEqualGUID(Interface, IID_ITerminal)) {
        *Object = PVOID(static_cast<ITerminal *>(this));
        PUNKNOWN(*Object)->AddRef();
        return STATUS_SUCCESS;
    }
    return CUacUnit::NonDelegatingQueryInterface(Interface, Object);
}

USHORT CUacInputTerminal::TerminalType() const
{
    // The descriptor check keeps the copy at least as long as wTerminalType's end.
    if (!m_Descriptor) {
        return 0;
    }
    // Little-endian: byte 4 is the low half and byte 5 the high, so bytes 0x01, 0x02 give 0x0201;
    // a terminal without a descriptor reads as type 0, which no range holds.
    return USHORT(m_Descriptor[INPUT_TERMINAL_TYPE] | m_Descriptor[INPUT_TERMINAL_TYPE + 1] << 8);
}

STDMETHODIMP_(NTSTATUS) CUacInputTerminal::GetCategory(_Out_ PULONG Category)
{
    PAGED_CODE();

    if (!Category) {
        return STATUS_INVALID_PARAMETER;
    }
    // A type outside every range, type 0 included, falls to TerminalCategoryAux, so GetCategory
    // never fails once Category is non-NULL.
    const INPUT_TYPE_RANGE *range =
        FindInputType(g_InputCategories, RTL_NUMBER_OF(g_InputCategories), TerminalType());
    *Category = range ? range->Category : TerminalCategoryAux;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CUacInputTerminal::GetCategoryCount(_Out_ PULONG Count)
{
    PAGED_CODE();

    if (!Count) {
        return STATUS_INVALID_PARAMETER;
    }
    *Count = 1;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CUacInputTerminal::GetCategories(_Out_ PULONG Categories)
{
    PAGED_CODE();

    return GetCategory(Categories);
}

STDMETHODIMP_(NTSTATUS) CUacInputTerminal::SelectCategory(ULONG Category)
{
    PAGED_CODE();

    // GetCategory's status is not checked because it fails only on a NULL pointer, and &own is
    // never NULL.
    ULONG own = 0;
    GetCategory(&own);
    // The terminal has exactly one category, so a select succeeds only for that one and changes
    // nothing; any other value is refused.
    return Category == own ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

STDMETHODIMP_(NTSTATUS) CUacInputTerminal::GetJackCount(_Out_ PULONG Count, ULONG TypeIndex)
{
    PAGED_CODE();
    UNREFERENCED_PARAMETER(TypeIndex);

    if (!Count) {
        return STATUS_INVALID_PARAMETER;
    }
    // For a type outside g_InputsWithJacks the count is 0 even when records are held, so callers
    // never read the descriptions of an unlisted input.
    BOOLEAN reported =
        FindInputType(g_InputsWithJacks, RTL_NUMBER_OF(g_InputsWithJacks), TerminalType()) != NULL;
    *Count = reported ? m_JackCount : 0;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CUacInputTerminal::GetFeatureRecord(_Out_ EngineInfo *Record)
{
    PAGED_CODE();
    UNREFERENCED_PARAMETER(Record);

    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS CUacInputTerminal::RefreshTerminalNode(_Out_ PULONG NodeId)
{
    PAGED_CODE();

    ULONG count = 0;
    // A NULL NodeId or a failed node count gives STATUS_UNSUCCESSFUL without looking at any node.
    if (!NodeId || !NT_SUCCESS(GetNodeCount(&count))) {
        return STATUS_UNSUCCESSFUL;
    }
    for (ULONG i = 0; i < count; i++) {
        ITopoEntity *node;
        // Only the first node of input-terminal kind is refreshed and named; the loop ends when it
        // is found, and its Refresh status is not passed on.
        if (NT_SUCCESS(GetNode(i, &node)) && node->GetKind() == EntityKindInputTerminal) {
            // The jacks are read again; a failed presence read leaves them not connected.
            node->Refresh();
            *NodeId = node->GetId();
            return STATUS_SUCCESS;
        }
    }
    return STATUS_UNSUCCESSFUL;
}

// Adapts BuildNode's generic bind to BindInputTerminal: Context is the EngineInfo handed to
// BuildNodeWithFeatures, and the device object is not needed.
static NTSTATUS BindInputTerminalNode(_In_ ITopoEntity *Node, _In_ CUacUnit *Unit,
                                      _In_ PDEVICE_OBJECT DeviceObject, _In_opt_ PVOID Context)
{
    UNREFERENCED_PARAMETER(DeviceObject);

    return BindInputTerminal(static_cast<CUacInputTerminalEntity *>(static_cast<CTopoEntity *>(Node)),
                             Unit, static_cast<const EngineInfo *>(Context));
}

NTSTATUS CUacInputTerminal::BuildNodeWithFeatures(_In_ CAudioHal *AudioFunction, _In_ EngineInfo *Features)
{
    PAGED_CODE();

    // Features is passed unchanged as the bind's Context, so it must stay valid until
    // BindInputTerminalNode has run.
    return BuildNode(AudioFunction, NewUnitNode<CUacInputTerminalEntity>, BindInputTerminalNode, Features,
                     TRUE);
}
