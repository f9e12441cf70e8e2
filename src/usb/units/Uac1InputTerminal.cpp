//
// Uac1InputTerminal.cpp: CUac1InputTerminal: its category, its jacks and its node.
//

#include "usb/units/Uac1InputTerminal.h"
#include "usb/units/Uac1Jacks.h"
#include "usb/units/TerminalTypes.h"
#include "usb/units/UacBind.h"
#include "usb/device/IUsbAudioDevice.h"
#include "model/TerminalCategory.h"

#include <usbaudio.h>

#define INPUT_TERMINAL_TYPE         4       // wTerminalType

typedef struct _TERMINAL_TYPE_RANGE
{
    USHORT First;
    USHORT Last;
    ULONG Category;
} TERMINAL_TYPE_RANGE;

// The categories input terminals report; any other type is an auxiliary input.
static const TERMINAL_TYPE_RANGE g_InputCategories[] = {
    {0x0101, 0x0101, TerminalCategoryStream},           // USB streaming
    {0x0201, 0x0206, TerminalCategoryMicrophone},       // microphones
    {0x0401, 0x0401, TerminalCategoryHandset},
    {0x0402, 0x0402, TerminalCategoryHeadset},
    {0x0403, 0x0405, TerminalCategorySpeakerphone},     // speakerphones, echo cancelling
    {0x0603, 0x0603, TerminalCategoryLine},             // line connector
    {0x0605, 0x0605, TerminalCategorySpdif},            // S/PDIF interface
};

// The inputs whose jacks are reported.
static const TERMINAL_TYPE_RANGE g_InputsWithJacks[] = {
    {0x0201, 0x0206, 0},
    {0x0401, 0x0405, 0},
    {0x0601, 0x0601, 0},
    {0x0603, 0x0603, 0},
    {0x0605, 0x0605, 0},
};

static const TERMINAL_TYPE_RANGE *FindTypeRange(_In_reads_(Count) const TERMINAL_TYPE_RANGE *Ranges,
                                                _In_ ULONG Count, _In_ USHORT TerminalType)
{
    for (ULONG i = 0; i < Count; i++) {
        if (TerminalType >= Ranges[i].First && TerminalType <= Ranges[i].Last) {
            return &Ranges[i];
        }
    }
    return NULL;
}

ULONG Uac1InputTerminalCategory(_In_ USHORT TerminalType)
{
    const TERMINAL_TYPE_RANGE *range =
        FindTypeRange(g_InputCategories, RTL_NUMBER_OF(g_InputCategories), TerminalType);
    return range ? range->Category : TerminalCategoryAux;
}

CUac1InputTerminal::CUac1InputTerminal(_In_opt_ PUNKNOWN UnknownOuter, _In_ ULONG Id)
    : CUac1InputTerminal(UnknownOuter, Id, UAC1_OBJECT_TAG)
{
}

CUac1InputTerminal::CUac1InputTerminal(_In_opt_ PUNKNOWN UnknownOuter, _In_ ULONG Id,
                                       _In_ ULONG NodeTag)
    : CUacUnit(UnknownOuter, Id, UAC_VERSION_1, USB_AUDIO_AC_INPUT_TERMINAL, NodeTag),
      m_JackCount(0),
      m_Jacks(NULL)
{
}

CUac1InputTerminal::~CUac1InputTerminal()
{
    FreeUac1JackList(&m_JackCount, &m_Jacks);
}

STDMETHODIMP_(NTSTATUS) CUac1InputTerminal::NonDelegatingQueryInterface(REFIID Interface,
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

USHORT CUac1InputTerminal::TerminalType() const
{
    // The descriptor check keeps the copy at least as long as wTerminalType's end.
    if (!m_Descriptor) {
        return 0;
    }
    return USHORT(m_Descriptor[INPUT_TERMINAL_TYPE] | m_Descriptor[INPUT_TERMINAL_TYPE + 1] << 8);
}

STDMETHODIMP_(NTSTATUS) CUac1InputTerminal::GetCategory(_Out_ PULONG Category)
{
    PAGED_CODE();

    if (!Category) {
        return STATUS_INVALID_PARAMETER;
    }
    *Category = Uac1InputTerminalCategory(TerminalType());
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CUac1InputTerminal::GetCategoryCount(_Out_ PULONG Count)
{
    PAGED_CODE();

    if (!Count) {
        return STATUS_INVALID_PARAMETER;
    }
    *Count = 1;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CUac1InputTerminal::GetCategories(_Out_ PULONG Categories)
{
    PAGED_CODE();

    return GetCategory(Categories);
}

STDMETHODIMP_(NTSTATUS) CUac1InputTerminal::SelectCategory(ULONG Category)
{
    PAGED_CODE();

    return Category == Uac1InputTerminalCategory(TerminalType()) ? STATUS_SUCCESS
                                                                 : STATUS_INVALID_PARAMETER;
}

STDMETHODIMP_(NTSTATUS) CUac1InputTerminal::GetJackCount(_Out_ PULONG Count, ULONG TypeIndex)
{
    PAGED_CODE();
    UNREFERENCED_PARAMETER(TypeIndex);

    if (!Count) {
        return STATUS_INVALID_PARAMETER;
    }
    BOOLEAN reported = FindTypeRange(g_InputsWithJacks, RTL_NUMBER_OF(g_InputsWithJacks),
                                     TerminalType()) != NULL;
    *Count = reported ? m_JackCount : 0;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CUac1InputTerminal::GetJackDescriptions(ULONG Size,
                                                                _Out_writes_bytes_(Size) PVOID Buffer,
                                                                ULONG TypeIndex)
{
    PAGED_CODE();
    UNREFERENCED_PARAMETER(TypeIndex);

    if (!Buffer || !Size || TerminalType() == USB_AUDIO_TERMINAL_USB_STREAMING || !m_JackCount ||
        Size / sizeof(JackDescriptionRecord) < m_JackCount) {
        return STATUS_INVALID_PARAMETER;
    }
    return ReportUac1Jacks(this, m_JackCount, m_Jacks, PJACK_DESCRIPTION_RECORD(Buffer));
}

STDMETHODIMP_(NTSTATUS) CUac1InputTerminal::GetFeatureRecord(_Out_ EngineInfo *Record)
{
    PAGED_CODE();
    UNREFERENCED_PARAMETER(Record);

    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS CUac1InputTerminal::OnControlChange(_In_ ULONG ControlSelector, _In_ ULONG Channel,
                                             _Out_ PULONG NodeId)
{
    PAGED_CODE();
    UNREFERENCED_PARAMETER(ControlSelector);
    UNREFERENCED_PARAMETER(Channel);

    ULONG count = 0;
    if (!NodeId || !NT_SUCCESS(GetNodeCount(&count))) {
        return STATUS_UNSUCCESSFUL;
    }
    for (ULONG i = 0; i < count; i++) {
        ITopoEntity *node;
        if (NT_SUCCESS(GetNode(i, &node)) && node->GetKind() == EntityKindInputTerminal) {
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
                             Unit, (const EngineInfo *)Context);
}

NTSTATUS CUac1InputTerminal::BuildTerminalNode(_In_ CAudioHal *AudioFunction)
{
    PAGED_CODE();

    // The node's feature set follows the class's own table of input categories; the result of
    // the query is not examined, a record it does not fill stays zero.
    EngineInfo info;
    RtlZeroMemory(&info, sizeof(info));
    static_cast<IAudioFunction *>(AudioFunction)->GetFeatureSet(1, TerminalTypeToCategory(TerminalType()),
                                                                &info);
    return BuildNode(AudioFunction, NewUnitNode<CUacInputTerminalEntity>, BindInputTerminalNode,
                     &info, TRUE);
}

NTSTATUS CUac1InputTerminal::BuildNodes(_In_ CAudioHal *AudioFunction)
{
    PAGED_CODE();

    NTSTATUS status = BeginNodes(AudioFunction);

    if (NT_SUCCESS(status) && TerminalType() != USB_AUDIO_TERMINAL_USB_STREAMING) {
        PUSBAUDIODEVICE device;
        status = m_Owner->QueryInterface(IID_IUsbAudioDevice, (PVOID *)&device);
        if (NT_SUCCESS(status)) {
            device->Release();
            FreeUac1JackList(&m_JackCount, &m_Jacks);
            status = ReadUac1JackList(this, &m_JackCount, &m_Jacks);
        }
    }
    if (NT_SUCCESS(status)) {
        status = BuildTerminalNode(AudioFunction);
    }
    return status;
}
