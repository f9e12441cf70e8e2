//
// Uac1OutputTerminal.cpp: CUac1OutputTerminal: the output types, their jacks, the current
// category and the terminal's nodes.
//

#include "usb/units/Uac1OutputTerminal.h"
#include "usb/units/Uac1Jacks.h"
#include "usb/units/TerminalTypes.h"
#include "usb/units/UacBind.h"
#include "usb/device/IUsbAudioDevice.h"
#include "config/Settings.h"
#include "model/TerminalCategory.h"

#include <usbaudio.h>
#include <wdm.h>

#define OUTPUT_TERMINAL_TYPE        4       // wTerminalType
#define OUTPUT_TYPE_ENTRY_LENGTH    6       // USHORT type, then 4 bytes not used here
#define OUTPUT_TYPE_LIST_LENGTH     (2 + TERMINAL_MAX_CATEGORIES * OUTPUT_TYPE_ENTRY_LENGTH)

// "UACUnit" and a terminal id of up to three digits.
#define CATEGORY_VALUE_NAME_CHARS   15

static USHORT ReadUshort(_In_reads_(2) const UCHAR *Bytes)
{
    return USHORT(Bytes[0] | Bytes[1] << 8);
}

ULONG Uac1OutputTypeCategory(_In_ USHORT TerminalType)
{
    if (TerminalType == USB_AUDIO_TERMINAL_USB_STREAMING) {
        return TerminalCategoryStream;
    }
    return OutputTerminalTypeToCategory(TerminalType);
}

// The name of the saved current category of terminal TerminalId: terminal 3 saves "UACUnit03".
static VOID FormatCategoryValueName(_Out_writes_(CATEGORY_VALUE_NAME_CHARS + 1) PWSTR Name,
                                    _In_ UCHAR TerminalId)
{
    PAGED_CODE();

    RtlZeroMemory(Name, (CATEGORY_VALUE_NAME_CHARS + 1) * sizeof(WCHAR));
    _snwprintf(Name, CATEGORY_VALUE_NAME_CHARS, TEXT("%s%02d"), TEXT("UACUnit"), (LONG)TerminalId);
}

// A saved value of 4 bytes, or Default when it is missing or unreadable.
static ULONG ReadSavedUlong(_In_ PDEVICE_OBJECT DeviceObject, _In_ PCWSTR Name, _In_ ULONG Default)
{
    PAGED_CODE();

    ULONG value = 0;
    if (!NT_SUCCESS(AccessBinarySetting(DeviceObject, SETTINGS_READ, &value, sizeof(value), Name))) {
        value = Default;
    }
    return value;
}

CUac1OutputTerminal::CUac1OutputTerminal(_In_opt_ PUNKNOWN UnknownOuter, _In_ ULONG Id)
    : CUac1OutputTerminal(UnknownOuter, Id, UAC1_OBJECT_TAG)
{
}

CUac1OutputTerminal::CUac1OutputTerminal(_In_opt_ PUNKNOWN UnknownOuter, _In_ ULONG Id,
                                         _In_ ULONG NodeTag)
    : CUacUnit(UnknownOuter, Id, UAC_VERSION_1, USB_AUDIO_AC_OUTPUT_TERMINAL, NodeTag),
      m_CurrentCategory(0),
      m_TypeCount(0)
{
    RtlZeroMemory(m_Types, sizeof(m_Types));
}

CUac1OutputTerminal::~CUac1OutputTerminal()
{
    for (ULONG i = 0; i < TERMINAL_MAX_CATEGORIES; i++) {
        FreeUac1JackList(&m_Types[i].JackCount, &m_Types[i].Jacks);
    }
}

STDMETHODIMP_(NTSTATUS) CUac1OutputTerminal::NonDelegatingQueryInterface(REFIID Interface,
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

USHORT CUac1OutputTerminal::TerminalType() const
{
    // The descriptor check keeps the copy at least as long as bSourceID.
    return m_Descriptor ? ReadUshort(m_Descriptor + OUTPUT_TERMINAL_TYPE) : 0;
}

LONG CUac1OutputTerminal::FindType(_In_ USHORT Type) const
{
    for (ULONG i = 0; i < m_TypeCount; i++) {
        if (m_Types[i].UsbType == Type) {
            return LONG(i);
        }
    }
    return -1;
}

LONG CUac1OutputTerminal::FindCategory(_In_ ULONG Category) const
{
    for (ULONG i = 0; i < m_TypeCount; i++) {
        if (m_Types[i].Category == Category) {
            return LONG(i);
        }
    }
    return -1;
}

//
// Requests of the output type
//

NTSTATUS CUac1OutputTerminal::ReadActiveType(_Out_ PUSHORT Type)
{
    PAGED_CODE();

    UCHAR reply[2];
    NTSTATUS status = SendRequest(UAC_REQUEST_VENDOR, TRUE, UAC1_TERMINAL_REQUEST,
                                  UAC1_OUTPUT_TYPE_VALUE, reply, sizeof(reply), NULL);
    *Type = NT_SUCCESS(status) ? ReadUshort(reply) : 0;
    return status;
}

NTSTATUS CUac1OutputTerminal::SetActiveType(_In_ USHORT Type)
{
    PAGED_CODE();

    UCHAR value[2] = {UCHAR(Type), UCHAR(Type >> 8)};
    return SendRequest(UAC_REQUEST_VENDOR, FALSE, UAC1_TERMINAL_REQUEST, UAC1_OUTPUT_TYPE_VALUE,
                       value, sizeof(value), NULL);
}

//
// The types the device can switch between. A count it does not give, or below 2, makes the
// descriptor's type the only one. More types than a terminal node can carry are refused before
// the list is asked for; the count sizes the list request, and a shorter reply fails.
//
NTSTATUS CUac1OutputTerminal::ReadTypeList(_Out_writes_(TERMINAL_MAX_CATEGORIES) PUSHORT Types,
                                           _Out_ PULONG Count)
{
    PAGED_CODE();

    *Count = 0;

    UCHAR reply[OUTPUT_TYPE_LIST_LENGTH];
    NTSTATUS status = SendRequest(UAC_REQUEST_VENDOR, TRUE, UAC1_TERMINAL_LIST_REQUEST,
                                  UAC1_OUTPUT_TYPE_VALUE, reply, 2, NULL);
    ULONG count = NT_SUCCESS(status) ? ReadUshort(reply) : 0;
    if (count < 2) {
        Types[0] = TerminalType();
        *Count = 1;
        return STATUS_SUCCESS;
    }
    if (count > TERMINAL_MAX_CATEGORIES) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    ULONG length = 2 + count * OUTPUT_TYPE_ENTRY_LENGTH;
    status = SendRequest(UAC_REQUEST_VENDOR, TRUE, UAC1_TERMINAL_LIST_REQUEST,
                         UAC1_OUTPUT_TYPE_VALUE, reply, length, NULL);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    for (ULONG i = 0; i < count; i++) {
        Types[i] = ReadUshort(reply + 2 + i * OUTPUT_TYPE_ENTRY_LENGTH);
    }
    *Count = count;
    return STATUS_SUCCESS;
}

VOID CUac1OutputTerminal::SaveCategory(_In_ PDEVICE_OBJECT DeviceObject)
{
    PAGED_CODE();

    WCHAR name[CATEGORY_VALUE_NAME_CHARS + 1];
    FormatCategoryValueName(name, GetEntityId());
    ULONG category = m_CurrentCategory;
    AccessBinarySetting(DeviceObject, SETTINGS_WRITE, &category, sizeof(category), name);
}

//
// The owner's audio function (referenced), once the owner answers for the device as well: the
// terminal's requests and its saved values both need it.
//
NTSTATUS CUac1OutputTerminal::QueryOwner(_Out_ PAUDIOFUNCTION *AudioFunction)
{
    PAGED_CODE();

    *AudioFunction = NULL;
    if (!m_Owner) {
        return STATUS_UNSUCCESSFUL;
    }
    PUSBAUDIODEVICE device;
    NTSTATUS status = m_Owner->QueryInterface(IID_IUsbAudioDevice, (PVOID *)&device);
    if (NT_SUCCESS(status)) {
        device->Release();
        status = m_Owner->QueryInterface(IID_IAudioFunction, (PVOID *)AudioFunction);
    }
    return status;
}

//
// ITerminal
//

STDMETHODIMP_(NTSTATUS) CUac1OutputTerminal::GetCategory(_Out_ PULONG Category)
{
    PAGED_CODE();

    if (!Category) {
        return STATUS_INVALID_PARAMETER;
    }
    *Category = m_CurrentCategory;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CUac1OutputTerminal::GetCategoryCount(_Out_ PULONG Count)
{
    PAGED_CODE();

    if (!Count) {
        return STATUS_INVALID_PARAMETER;
    }
    *Count = m_TypeCount;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CUac1OutputTerminal::GetCategories(_Out_ PULONG Categories)
{
    PAGED_CODE();

    if (!Categories) {
        return STATUS_INVALID_PARAMETER;
    }
    for (ULONG i = 0; i < m_TypeCount; i++) {
        Categories[i] = m_Types[i].Category;
    }
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CUac1OutputTerminal::SelectCategory(ULONG Category)
{
    PAGED_CODE();

    if (Category == m_CurrentCategory) {
        return STATUS_SUCCESS;
    }

    PAUDIOFUNCTION audioFunction;
    NTSTATUS status = QueryOwner(&audioFunction);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    LONG index = FindCategory(Category);
    if (index < 0) {
        status = STATUS_UNSUCCESSFUL;
    }
    // The device decides: a type it refuses leaves the terminal as it was.
    if (NT_SUCCESS(status)) {
        status = SetActiveType(m_Types[index].UsbType);
    }
    if (NT_SUCCESS(status)) {
        m_CurrentCategory = Category;
        SaveCategory(audioFunction->GetDeviceObject());

        ULONG nodeId = 0;
        BOOLEAN refreshed = FALSE;
        RefreshNodes(EntityKindOutputTerminal, FALSE, &nodeId, &refreshed);
    }

    audioFunction->Release();
    return status;
}

STDMETHODIMP_(NTSTATUS) CUac1OutputTerminal::GetJackCount(_Out_ PULONG Count, ULONG TypeIndex)
{
    PAGED_CODE();

    if (!Count) {
        return STATUS_INVALID_PARAMETER;
    }
    if (TerminalType() == USB_AUDIO_TERMINAL_USB_STREAMING) {
        *Count = 0;
        return STATUS_SUCCESS;
    }
    if (TypeIndex >= m_TypeCount) {
        return STATUS_INVALID_PARAMETER;
    }
    *Count = m_Types[TypeIndex].JackCount;
    return STATUS_SUCCESS;
}

//
// The jacks of the active type carry the device's presence answer; those of another type are
// all connected or all disconnected, as "SetJackConnect" says.
//
STDMETHODIMP_(NTSTATUS) CUac1OutputTerminal::GetJackDescriptions(ULONG Size,
                                                                 _Out_writes_bytes_(Size) PVOID Buffer,
                                                                 ULONG TypeIndex)
{
    PAGED_CODE();

    if (!Buffer || !Size || TypeIndex >= m_TypeCount ||
        TerminalType() == USB_AUDIO_TERMINAL_USB_STREAMING) {
        return STATUS_INVALID_PARAMETER;
    }
    OUTPUT_TYPE *type = &m_Types[TypeIndex];
    if (!type->JackCount || Size / sizeof(JackDescriptionRecord) < type->JackCount) {
        return STATUS_INVALID_PARAMETER;
    }

    PJACK_DESCRIPTION_RECORD copy = PJACK_DESCRIPTION_RECORD(Buffer);
    if (type->Category == m_CurrentCategory) {
        return ReportUac1Jacks(this, type->JackCount, type->Jacks, copy);
    }

    PAUDIOFUNCTION audioFunction;
    NTSTATUS status = m_Owner->QueryInterface(IID_IAudioFunction, (PVOID *)&audioFunction);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ULONG connected = ReadSavedUlong(audioFunction->GetDeviceObject(), TEXT("SetJackConnect"), 0);
    audioFunction->Release();

    RtlCopyMemory(copy, type->Jacks, type->JackCount * sizeof(JackDescriptionRecord));
    for (ULONG i = 0; i < type->JackCount; i++) {
        copy[i].IsConnected = connected ? 1 : 0;
    }
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CUac1OutputTerminal::GetFeatureRecord(_Out_ EngineInfo *Record)
{
    PAGED_CODE();
    UNREFERENCED_PARAMETER(Record);

    return STATUS_NOT_IMPLEMENTED;
}

//
// Control changes
//

// Refreshes the nodes of the kind (only the first when FirstOnly); the first refreshed names the
// change.
VOID CUac1OutputTerminal::RefreshNodes(_In_ ULONG Kind, _In_ BOOLEAN FirstOnly,
                                       _Inout_ PULONG NodeId, _Inout_ PBOOLEAN Refreshed)
{
    PAGED_CODE();

    ULONG count = 0;
    GetNodeCount(&count);
    for (ULONG i = 0; i < count; i++) {
        ITopoEntity *node;
        if (!NT_SUCCESS(GetNode(i, &node)) || node->GetKind() != Kind) {
            continue;
        }
        node->Refresh();
        if (!*Refreshed) {
            *NodeId = node->GetId();
            *Refreshed = TRUE;
        }
        if (FirstOnly) {
            break;
        }
    }
}

//
// A type the device reports that the terminal does not list is not taken: the category stays
// one of the terminal's own, and the nodes are asked again as when the device does not answer.
//
NTSTATUS CUac1OutputTerminal::OnControlChange(_In_ ULONG ControlSelector, _In_ ULONG Channel,
                                              _Out_ PULONG NodeId)
{
    PAGED_CODE();
    UNREFERENCED_PARAMETER(ControlSelector);
    UNREFERENCED_PARAMETER(Channel);

    if (!NodeId || !m_Owner) {
        return STATUS_INVALID_PARAMETER;
    }
    *NodeId = 0;

    PAUDIOFUNCTION audioFunction;
    NTSTATUS status = QueryOwner(&audioFunction);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    USHORT active = 0;
    status = ReadActiveType(&active);
    LONG index = NT_SUCCESS(status) ? FindType(active) : -1;
    if (index >= 0) {
        if (m_Types[index].Category == m_CurrentCategory) {
            audioFunction->Release();
            return STATUS_SUCCESS;
        }
        m_CurrentCategory = m_Types[index].Category;
        SaveCategory(audioFunction->GetDeviceObject());
    }
    audioFunction->Release();

    BOOLEAN refreshed = FALSE;
    RefreshNodes(EntityKindOutputType, TRUE, NodeId, &refreshed);
    RefreshNodes(EntityKindOutputTerminal, FALSE, NodeId, &refreshed);
    return refreshed ? STATUS_SUCCESS : status;
}

//
// Building
//

// What one output-terminal node is made and bound with.
typedef struct _OUTPUT_TERMINAL_NODE
{
    ULONG CategoryIndex;
    EngineInfo Info;
} OUTPUT_TERMINAL_NODE;

static ITopoEntity *NewOutputTerminalNode(_In_ ULONG Id, _In_ ULONG Tag, _In_opt_ PVOID Context)
{
    const OUTPUT_TERMINAL_NODE *spec = (const OUTPUT_TERMINAL_NODE *)Context;

    CUacOutputTerminalEntity *node = new (NonPagedPoolNx, Tag)
        CUacOutputTerminalEntity(NULL, Id, spec->CategoryIndex);
    return node ? static_cast<CTopoEntity *>(node) : NULL;
}

static NTSTATUS BindOutputTerminalNode(_In_ ITopoEntity *Node, _In_ CUacUnit *Unit,
                                       _In_ PDEVICE_OBJECT DeviceObject, _In_opt_ PVOID Context)
{
    UNREFERENCED_PARAMETER(DeviceObject);

    const OUTPUT_TERMINAL_NODE *spec = (const OUTPUT_TERMINAL_NODE *)Context;
    return BindOutputTerminal(static_cast<CUacOutputTerminalEntity *>(static_cast<CTopoEntity *>(Node)),
                              Unit, &spec->Info);
}

static NTSTATUS BindOutputTypeNode(_In_ ITopoEntity *Node, _In_ CUacUnit *Unit,
                                   _In_ PDEVICE_OBJECT DeviceObject, _In_opt_ PVOID Context)
{
    return BindOutputType(static_cast<CUacOutputTypeEntity *>(static_cast<CTopoEntity *>(Node)),
                          Unit, DeviceObject, (CAudioHal *)Context);
}

NTSTATUS CUac1OutputTerminal::BuildTypeNodes(_In_ CAudioHal *AudioFunction)
{
    PAGED_CODE();

    ULONG count = 0;
    ULONG categories[TERMINAL_MAX_CATEGORIES];
    NTSTATUS status = GetCategoryCount(&count);
    if (NT_SUCCESS(status) && count > TERMINAL_MAX_CATEGORIES) {
        status = STATUS_INSUFFICIENT_RESOURCES;
    }
    if (NT_SUCCESS(status)) {
        status = GetCategories(categories);
    }
    for (ULONG i = 0; NT_SUCCESS(status) && i < count; i++) {
        OUTPUT_TERMINAL_NODE spec;
        RtlZeroMemory(&spec, sizeof(spec));
        spec.CategoryIndex = i;
        static_cast<IAudioFunction *>(AudioFunction)->GetFeatureSet(0, categories[i], &spec.Info);
        status = BuildNode(AudioFunction, NewOutputTerminalNode, BindOutputTerminalNode, &spec,
                           TRUE);
    }
    if (NT_SUCCESS(status) && count > 1) {
        status = BuildNode(AudioFunction, NewUnitNode<CUacOutputTypeEntity>, BindOutputTypeNode,
                           AudioFunction, FALSE);
    }
    return status;
}

NTSTATUS CUac1OutputTerminal::BuildDescriptorType(_In_ CAudioHal *AudioFunction)
{
    PAGED_CODE();

    for (ULONG i = 0; i < TERMINAL_MAX_CATEGORIES; i++) {
        FreeUac1JackList(&m_Types[i].JackCount, &m_Types[i].Jacks);
    }
    m_Types[0].UsbType = TerminalType();
    m_Types[0].Category = Uac1OutputTypeCategory(m_Types[0].UsbType);
    m_TypeCount = 1;
    m_CurrentCategory = m_Types[0].Category;
    return BuildTypeNodes(AudioFunction);
}

//
// The current category starts from the descriptor, the saved value or, under "INITOTTYPEBYSEL",
// the device's active type, and always ends as one of the listed types' categories. With several
// types each is made active in turn to read its jacks; the current one is made active last.
//
NTSTATUS CUac1OutputTerminal::BuildNodes(_In_ CAudioHal *AudioFunction)
{
    PAGED_CODE();

    NTSTATUS status = BeginNodes(AudioFunction);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    USHORT descriptorType = TerminalType();
    if (descriptorType == USB_AUDIO_TERMINAL_USB_STREAMING) {
        return BuildDescriptorType(AudioFunction);
    }

    for (ULONG i = 0; i < TERMINAL_MAX_CATEGORIES; i++) {
        FreeUac1JackList(&m_Types[i].JackCount, &m_Types[i].Jacks);
    }
    m_TypeCount = 0;

    PDEVICE_OBJECT deviceObject = static_cast<IAudioFunction *>(AudioFunction)->GetDeviceObject();
    WCHAR name[CATEGORY_VALUE_NAME_CHARS + 1];
    FormatCategoryValueName(name, GetEntityId());
    ULONG category = ReadSavedUlong(deviceObject, name, Uac1OutputTypeCategory(descriptorType));
    ULONG byDevice = ReadSavedUlong(deviceObject, TEXT("INITOTTYPEBYSEL"), 0);

    PUSBAUDIODEVICE device;
    status = m_Owner->QueryInterface(IID_IUsbAudioDevice, (PVOID *)&device);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    device->Release();

    USHORT active = 0;
    BOOLEAN activeKnown = NT_SUCCESS(ReadActiveType(&active));
    m_CurrentCategory = (activeKnown && byDevice) ? Uac1OutputTypeCategory(active) : category;

    USHORT types[TERMINAL_MAX_CATEGORIES];
    ULONG count = 0;
    status = ReadTypeList(types, &count);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    for (ULONG i = 0; i < count; i++) {
        m_Types[i].UsbType = types[i];
        m_Types[i].Category = Uac1OutputTypeCategory(types[i]);
    }
    m_TypeCount = count;

    // A stale or foreign saved value, or an active type the list does not hold, would leave the
    // terminal reporting a category it does not offer.
    if (FindCategory(m_CurrentCategory) < 0) {
        LONG index = activeKnown ? FindType(active) : -1;
        m_CurrentCategory = m_Types[index >= 0 ? index : 0].Category;
    }

    for (ULONG i = 0; i < count; i++) {
        if (count > 1) {
            SetActiveType(m_Types[i].UsbType);
        }
        status = ReadUac1JackList(this, &m_Types[i].JackCount, &m_Types[i].Jacks);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    if (count > 1) {
        SetActiveType(m_Types[FindCategory(m_CurrentCategory)].UsbType);
    }

    return BuildTypeNodes(AudioFunction);
}
