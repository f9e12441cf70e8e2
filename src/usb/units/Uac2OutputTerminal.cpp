//
// Uac2OutputTerminal.cpp: CUac2OutputTerminal: the selectable types of a class 2.0 output
// terminal, their jacks, the current category and the terminal's nodes.
//

#include "usb/units/Uac2OutputTerminal.h"
#include "usb/units/Uac2Jacks.h"
#include "usb/units/TerminalTypes.h"
#include "usb/units/UacBind.h"
#include "usb/units/UacNodeSettings.h"
#include "config/Settings.h"
#include "model/TerminalCategory.h"
#include "model/TerminalEntity.h"

#include <usbaudio.h>

// Offsets in the class 2.0 Output Terminal descriptor.
#define OUTPUT_TERMINAL_TYPE            4       // wTerminalType
#define OUTPUT_TERMINAL_CLOCK_SOURCE    8       // bCSourceID
#define OUTPUT_TERMINAL_CONTROLS        9       // bmControls, low byte
#define TERMINAL_CONNECTOR_CONTROL      0x04    // connector control present

// The terminal-type control: CUR reads and selects the type, RANGE lists the selectable ones
// as a u16 count followed by 6 bytes per type, the type in the first two.
#define TERMINAL_TYPE_VALUE             0x0800
#define TYPE_LIST_HEAD                  2
#define TYPE_LIST_ENTRY                 6

//
// The category of a type in the device's list or the descriptor: a USB streaming terminal is the
// stream side. A type the device reports as changed counts as a speaker there instead.
//
static ULONG ListedTypeCategory(_In_ USHORT Type)
{
    return Type == USB_AUDIO_TERMINAL_USB_STREAMING ? ULONG(TerminalCategoryStream)
                                                    : OutputTerminalTypeToCategory(Type);
}

static USHORT ReadShort(_In_reads_(2) const UCHAR *Bytes)
{
    return USHORT(Bytes[0] | Bytes[1] << 8);
}

template <class T> static VOID FreeArray(_Inout_ T **Array)
{
    if (*Array) {
        ExFreePoolWithTag(*Array, UAC2_OBJECT_TAG);
        *Array = NULL;
    }
}

CUac2OutputTerminal::CUac2OutputTerminal(_In_opt_ PUNKNOWN UnknownOuter, _In_ ULONG Id)
    : CUacUnit(UnknownOuter, Id, UAC_VERSION_2, USB_AUDIO_AC_OUTPUT_TERMINAL, UAC2_OBJECT_TAG),
      m_CurrentCategory(0),
      m_TypeCount(0),
      m_Categories(NULL),
      m_TerminalTypes(NULL),
      m_JackCounts(NULL),
      m_JackRecords(NULL)
{
}

CUac2OutputTerminal::~CUac2OutputTerminal()
{
    if (m_JackRecords) {
        for (ULONG i = 0; i < m_TypeCount; i++) {
            FreeArray(&m_JackRecords[i]);
        }
    }
    FreeArray(&m_JackRecords);
    FreeArray(&m_JackCounts);
    FreeArray(&m_TerminalTypes);
    FreeArray(&m_Categories);
}

STDMETHODIMP_(NTSTATUS) CUac2OutputTerminal::NonDelegatingQueryInterface(REFIID Interface,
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

USHORT CUac2OutputTerminal::TerminalType() const
{
    return m_Descriptor ? ReadShort(m_Descriptor + OUTPUT_TERMINAL_TYPE) : 0;
}

BOOLEAN CUac2OutputTerminal::HasJacks() const
{
    return m_Descriptor && TerminalType() != USB_AUDIO_TERMINAL_USB_STREAMING &&
           (m_Descriptor[OUTPUT_TERMINAL_CONTROLS] & TERMINAL_CONNECTOR_CONTROL);
}

BOOLEAN CUac2OutputTerminal::IsOwnCategory(_In_ ULONG Category) const
{
    for (ULONG i = 0; i < m_TypeCount; i++) {
        if (m_Categories[i] == Category) {
            return TRUE;
        }
    }
    return FALSE;
}

NTSTATUS CUac2OutputTerminal::ReadCurrentType(_Out_ PUSHORT Type)
{
    PAGED_CODE();

    UCHAR reply[2];
    NTSTATUS status = SendRequest(UAC_REQUEST_CLASS, TRUE, USB_AUDIO2_REQUEST_CUR,
                                  TERMINAL_TYPE_VALUE, reply, sizeof(reply), NULL);
    if (NT_SUCCESS(status)) {
        *Type = ReadShort(reply);
    }
    return status;
}

NTSTATUS CUac2OutputTerminal::SelectType(_In_ USHORT Type)
{
    PAGED_CODE();

    UCHAR value[2] = {UCHAR(Type), UCHAR(Type >> 8)};
    return SendRequest(UAC_REQUEST_CLASS, FALSE, USB_AUDIO2_REQUEST_CUR, TERMINAL_TYPE_VALUE,
                       value, sizeof(value), NULL);
}

NTSTATUS CUac2OutputTerminal::AccessSetting(_In_ ULONG Operation, _Inout_ PULONG Value,
                                            _In_ PCWSTR Name)
{
    PAGED_CODE();

    if (!m_Owner) {
        return STATUS_UNSUCCESSFUL;
    }
    PAUDIOFUNCTION function;
    NTSTATUS status = m_Owner->QueryInterface(IID_IAudioFunction, (PVOID *)&function);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // A value stored shorter than four bytes fills only its own.
    ULONG value = *Value;
    status = AccessBinarySetting(function->GetDeviceObject(), Operation, &value, sizeof(value),
                                 Name);
    if (NT_SUCCESS(status)) {
        *Value = value;
    }
    function->Release();
    return status;
}

VOID CUac2OutputTerminal::SaveCategory()
{
    PAGED_CODE();

    WCHAR name[UAC_TERMINAL_VALUE_NAME_CHARS + 1];
    FormatTerminalValueName(name, GetEntityId());
    ULONG category = m_CurrentCategory;
    AccessSetting(SETTINGS_WRITE, &category, name);
}

VOID CUac2OutputTerminal::RefreshNodes(_In_ ULONG Kind, _In_ BOOLEAN FirstOnly)
{
    PAGED_CODE();

    ULONG count = 0;
    GetNodeCount(&count);
    for (ULONG i = 0; i < count; i++) {
        ITopoEntity *node;
        if (NT_SUCCESS(GetNode(i, &node)) && node->GetKind() == Kind) {
            node->Refresh();
            if (FirstOnly) {
                break;
            }
        }
    }
}

//
// ITerminal
//

STDMETHODIMP_(NTSTATUS) CUac2OutputTerminal::GetCategory(_Out_ PULONG Category)
{
    PAGED_CODE();

    if (!Category) {
        return STATUS_INVALID_PARAMETER;
    }
    *Category = m_CurrentCategory;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CUac2OutputTerminal::GetCategoryCount(_Out_ PULONG Count)
{
    PAGED_CODE();

    if (!Count) {
        return STATUS_INVALID_PARAMETER;
    }
    *Count = m_TypeCount;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CUac2OutputTerminal::GetCategories(_Out_ PULONG Categories)
{
    PAGED_CODE();

    if (!Categories) {
        return STATUS_INVALID_PARAMETER;
    }
    for (ULONG i = 0; i < m_TypeCount; i++) {
        Categories[i] = m_Categories[i];
    }
    return STATUS_SUCCESS;
}

//
// A switch the device refuses did not happen: the caller learns it and nothing changes here.
// Selecting the current category again changes nothing in the driver, so the device's answer
// does not matter (a device whose type follows a plug may refuse every selection).
//
STDMETHODIMP_(NTSTATUS) CUac2OutputTerminal::SelectCategory(ULONG Category)
{
    PAGED_CODE();

    ULONG index = 0;
    while (index < m_TypeCount && m_Categories[index] != Category) {
        index++;
    }
    if (index == m_TypeCount) {
        return STATUS_UNSUCCESSFUL;
    }

    NTSTATUS status = SelectType(m_TerminalTypes[index]);
    if (!NT_SUCCESS(status) && Category != m_CurrentCategory) {
        return status;
    }

    m_CurrentCategory = Category;
    SaveCategory();
    RefreshNodes(EntityKindOutputTerminal, FALSE);
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CUac2OutputTerminal::GetJackCount(_Out_ PULONG Count, ULONG TypeIndex)
{
    PAGED_CODE();

    if (!Count) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!HasJacks()) {
        *Count = 0;
        return STATUS_SUCCESS;
    }
    if (TypeIndex >= m_TypeCount) {
        return STATUS_INVALID_PARAMETER;
    }
    *Count = m_JackCounts[TypeIndex];
    return STATUS_SUCCESS;
}

//
// The device tells the presence of the current type's jacks only; the others report the
// configured "SetJackConnect" state.
//
STDMETHODIMP_(NTSTATUS) CUac2OutputTerminal::GetJackDescriptions(ULONG Size,
                                                                 _Out_writes_bytes_(Size) PVOID Buffer,
                                                                 ULONG TypeIndex)
{
    PAGED_CODE();

    if (TypeIndex >= m_TypeCount || !HasJacks()) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG count = m_JackCounts[TypeIndex];
    NTSTATUS status = Uac2CheckJackBuffer(Size, Buffer, count);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    PJACK_DESCRIPTION_RECORD records = PJACK_DESCRIPTION_RECORD(Buffer);
    if (m_Categories[TypeIndex] == m_CurrentCategory) {
        return Uac2CopyJacksWithPresence(this, count, m_JackRecords[TypeIndex], records);
    }

    ULONG connected = 0;
    AccessSetting(SETTINGS_READ, &connected, UAC_SET_JACK_CONNECT_VALUE);
    Uac2CopyJacks(count, m_JackRecords[TypeIndex], connected != 0, records);
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CUac2OutputTerminal::GetFeatureRecord(_Out_ EngineInfo *Record)
{
    PAGED_CODE();
    UNREFERENCED_PARAMETER(Record);

    return STATUS_NOT_IMPLEMENTED;
}

STDMETHODIMP_(NTSTATUS) CUac2OutputTerminal::GetClockSourceId(_Out_ PULONG ClockSourceId)
{
    PAGED_CODE();

    if (!ClockSourceId || !m_Descriptor || m_Descriptor[2] != USB_AUDIO_AC_OUTPUT_TERMINAL) {
        return STATUS_INVALID_PARAMETER;
    }
    *ClockSourceId = m_Descriptor[OUTPUT_TERMINAL_CLOCK_SOURCE];
    return STATUS_SUCCESS;
}

//
// A type the device switched to by itself becomes current only when it is one of the
// terminal's: any other would leave the nodes unable to restore it.
//
NTSTATUS CUac2OutputTerminal::OnControlChange(_In_ ULONG ControlSelector, _In_ ULONG Channel,
                                              _Out_ PULONG NodeId)
{
    PAGED_CODE();
    UNREFERENCED_PARAMETER(Channel);
    UNREFERENCED_PARAMETER(NodeId);

    if (ControlSelector != USB_AUDIO2_TE_CONNECTOR_CONTROL &&
        ControlSelector != (TERMINAL_TYPE_VALUE >> 8)) {
        return STATUS_UNSUCCESSFUL;
    }

    if (ControlSelector == (TERMINAL_TYPE_VALUE >> 8)) {
        USHORT type = 0;
        NTSTATUS status = ReadCurrentType(&type);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        ULONG category = OutputTerminalTypeToCategory(type);
        if (IsOwnCategory(category)) {
            m_CurrentCategory = category;
            SaveCategory();
        }
    }

    RefreshNodes(EntityKindOutputType, TRUE);
    RefreshNodes(EntityKindOutputTerminal, FALSE);
    return STATUS_SUCCESS;
}

//
// Building
//

NTSTATUS CUac2OutputTerminal::AllocateTypes(_In_ ULONG Count)
{
    PAGED_CODE();

    m_Categories = PULONG(ExAllocatePoolWithTag(NonPagedPoolNx, Count * sizeof(ULONG), UAC2_OBJECT_TAG));
    m_TerminalTypes = PUSHORT(ExAllocatePoolWithTag(NonPagedPoolNx, Count * sizeof(USHORT), UAC2_OBJECT_TAG));
    m_JackCounts = PULONG(ExAllocatePoolWithTag(NonPagedPoolNx, Count * sizeof(ULONG), UAC2_OBJECT_TAG));
    m_JackRecords = (PJACK_DESCRIPTION_RECORD *)ExAllocatePoolWithTag(
        NonPagedPoolNx, Count * sizeof(PJACK_DESCRIPTION_RECORD), UAC2_OBJECT_TAG);
    if (!m_Categories || !m_TerminalTypes || !m_JackCounts || !m_JackRecords) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(m_Categories, Count * sizeof(ULONG));
    RtlZeroMemory(m_TerminalTypes, Count * sizeof(USHORT));
    RtlZeroMemory(m_JackCounts, Count * sizeof(ULONG));
    RtlZeroMemory(m_JackRecords, Count * sizeof(PJACK_DESCRIPTION_RECORD));
    m_TypeCount = Count;
    return STATUS_SUCCESS;
}

//
// The selectable types and their jacks. Every type's jack list is read while the device plays
// that type; the device ends on the current category's type. At most TERMINAL_MAX_CATEGORIES
// types are served: a longer list is refused before it is asked for.
//
NTSTATUS CUac2OutputTerminal::ReadTypes(_In_ BOOLEAN ReportedRead, _In_ USHORT ReportedType)
{
    PAGED_CODE();

    UCHAR list[TYPE_LIST_HEAD + TYPE_LIST_ENTRY * TERMINAL_MAX_CATEGORIES];
    ULONG count = 1;
    if (NT_SUCCESS(SendRequest(UAC_REQUEST_CLASS, TRUE, USB_AUDIO2_REQUEST_RANGE,
                               TERMINAL_TYPE_VALUE, list, TYPE_LIST_HEAD, NULL))) {
        count = ReadShort(list);
    }
    if (count < 2) {
        count = 1;
    }
    if (count > TERMINAL_MAX_CATEGORIES) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    NTSTATUS status = STATUS_SUCCESS;
    if (count > 1) {
        status = SendRequest(UAC_REQUEST_CLASS, TRUE, USB_AUDIO2_REQUEST_RANGE, TERMINAL_TYPE_VALUE,
                             list, TYPE_LIST_HEAD + TYPE_LIST_ENTRY * count, NULL);
    }
    if (NT_SUCCESS(status)) {
        status = AllocateTypes(count);
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }

    // The count of the first reply sizes the list; the list's own count is not read.
    for (ULONG i = 0; i < count; i++) {
        m_TerminalTypes[i] = count > 1 ? ReadShort(list + TYPE_LIST_HEAD + TYPE_LIST_ENTRY * i)
                                       : TerminalType();
        m_Categories[i] = ListedTypeCategory(m_TerminalTypes[i]);
    }

    // The current category is one of the types': a saved value of another layout or a type the
    // device reports outside its own list gives way to the device's type, else the first.
    if (count == 1) {
        m_CurrentCategory = m_Categories[0];
    } else if (!IsOwnCategory(m_CurrentCategory)) {
        ULONG reported = ListedTypeCategory(ReportedType);
        m_CurrentCategory = ReportedRead && IsOwnCategory(reported) ? reported : m_Categories[0];
    }

    ULONG current = m_CurrentCategory;
    for (ULONG i = 0; i < count && NT_SUCCESS(status); i++) {
        if (count > 1) {
            SelectType(m_TerminalTypes[i]);
        }
        status = Uac2ReadJackList(this, &m_JackCounts[i], &m_JackRecords[i]);
    }
    if (count > 1) {
        SelectCategory(current);
    }
    return status;
}

typedef struct _OUTPUT_TERMINAL_NODE
{
    ULONG CategoryIndex;
    EngineInfo Features;
} OUTPUT_TERMINAL_NODE;

static ITopoEntity *NewOutputTerminalNode(_In_ ULONG Id, _In_ ULONG Tag, _In_opt_ PVOID Context)
{
    const OUTPUT_TERMINAL_NODE *node = static_cast<const OUTPUT_TERMINAL_NODE *>(Context);
    CUacOutputTerminalEntity *entity =
        new (NonPagedPoolNx, Tag) CUacOutputTerminalEntity(NULL, Id, node->CategoryIndex);
    return entity ? static_cast<CTopoEntity *>(entity) : NULL;
}

static NTSTATUS BindOutputTerminalNode(_In_ ITopoEntity *Node, _In_ CUacUnit *Unit,
                                       _In_ PDEVICE_OBJECT DeviceObject, _In_opt_ PVOID Context)
{
    UNREFERENCED_PARAMETER(DeviceObject);

    return BindOutputTerminal(static_cast<CUacOutputTerminalEntity *>(static_cast<CTopoEntity *>(Node)),
                              Unit, &static_cast<const OUTPUT_TERMINAL_NODE *>(Context)->Features);
}

static NTSTATUS BindOutputTypeNode(_In_ ITopoEntity *Node, _In_ CUacUnit *Unit,
                                   _In_ PDEVICE_OBJECT DeviceObject, _In_opt_ PVOID Context)
{
    return BindOutputType(static_cast<CUacOutputTypeEntity *>(static_cast<CTopoEntity *>(Node)),
                          Unit, DeviceObject, static_cast<CAudioHal *>(Context));
}

NTSTATUS CUac2OutputTerminal::BuildNodes(_In_ CAudioHal *AudioFunction)
{
    PAGED_CODE();

    NTSTATUS status = BeginNodes(AudioFunction);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    // The start category: the descriptor's type, or the saved one.
    WCHAR name[UAC_TERMINAL_VALUE_NAME_CHARS + 1];
    FormatTerminalValueName(name, GetEntityId());
    ULONG category = ListedTypeCategory(TerminalType());
    AccessSetting(SETTINGS_READ, &category, name);
    ULONG typeByDevice = 0;
    AccessSetting(SETTINGS_READ, &typeByDevice, UAC_INIT_TYPE_BY_SELECTION_VALUE);
    m_CurrentCategory = category;

    if (HasJacks()) {
        USHORT reported = 0;
        BOOLEAN reportedRead = NT_SUCCESS(ReadCurrentType(&reported));
        if (reportedRead && typeByDevice) {
            m_CurrentCategory = ListedTypeCategory(reported);
        }
        status = ReadTypes(reportedRead, reported);
        for (ULONG i = 0; NT_SUCCESS(status) && m_TypeCount > 1 && i < m_TypeCount; i++) {
            if (m_Categories[i] == m_CurrentCategory) {
                SelectType(m_TerminalTypes[i]);
                break;
            }
        }
    } else {
        status = AllocateTypes(1);
        if (NT_SUCCESS(status)) {
            m_TerminalTypes[0] = TerminalType();
            m_Categories[0] = ListedTypeCategory(m_TerminalTypes[0]);
            m_CurrentCategory = m_Categories[0];
        }
    }

    IAudioFunction *audioFunction = static_cast<IAudioFunction *>(AudioFunction);
    for (ULONG i = 0; NT_SUCCESS(status) && i < m_TypeCount; i++) {
        OUTPUT_TERMINAL_NODE node;
        node.CategoryIndex = i;
        status = audioFunction->GetFeatureSet(0, m_Categories[i], &node.Features);
        if (NT_SUCCESS(status)) {
            status = BuildNode(AudioFunction, NewOutputTerminalNode, BindOutputTerminalNode, &node,
                               TRUE);
        }
    }

    // The output-type node is optional: without memory for it the user cannot switch.
    if (NT_SUCCESS(status) && m_TypeCount > 1) {
        status = BuildNode(AudioFunction, NewUnitNode<CUacOutputTypeEntity>, BindOutputTypeNode,
                           AudioFunction, FALSE);
    }
    return status;
}
