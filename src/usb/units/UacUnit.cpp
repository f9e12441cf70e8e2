//
// UacUnit.cpp: CUacUnit: the descriptor copy, the node list and the default control change.
//

#include "usb/units/UacUnit.h"
#include "util/ReferencedList.h"

CUacUnit::CUacUnit(_In_opt_ PUNKNOWN UnknownOuter, _In_ ULONG Id, _In_ UCHAR ClassVersion,
                   _In_ UCHAR Subtype, _In_ ULONG NodeTag)
    : CTopoEntity(UnknownOuter, Id, UacUnitKindNone),
      m_Owner(NULL),
      m_Descriptor(NULL),
      m_NodeList(NULL),
      m_ClassVersion(ClassVersion),
      m_Subtype(Subtype),
      m_NodeTag(NodeTag),
      m_NextNodeId(0)
{
}

CUacUnit::~CUacUnit()
{
    if (m_Descriptor) {
        ExFreePoolWithTag(m_Descriptor, UAC_UNIT_TAG);
        m_Descriptor = NULL;
    }
    FreeReferencedList(&m_NodeList);
}

STDMETHODIMP_(NTSTATUS) CUacUnit::NonDelegatingQueryInterface(REFIID Interface, PVOID *Object)
{
    return CTopoEntity::NonDelegatingQueryInterface(Interface, Object);
}

NTSTATUS CUacUnit::SetDescriptor(_In_ PVOID Descriptor, _In_ PUNKNOWN Owner)
{
    PAGED_CODE();

    if (!Descriptor || !Owner) {
        return STATUS_INVALID_PARAMETER;
    }

    ULONG length = PUCHAR(Descriptor)[0];

    PUCHAR copy = PUCHAR(ExAllocatePoolWithTag(PagedPool, length, UAC_UNIT_TAG));
    CSimpleList *nodeList = new (NonPagedPoolNx, UAC_UNIT_TAG) CSimpleList();
    if (!copy || !nodeList) {
        if (copy) {
            ExFreePoolWithTag(copy, UAC_UNIT_TAG);
        }
        delete nodeList;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlCopyMemory(copy, Descriptor, length);

    // A second call replaces what the first kept.
    if (m_Descriptor) {
        ExFreePoolWithTag(m_Descriptor, UAC_UNIT_TAG);
    }
    FreeReferencedList(&m_NodeList);

    m_Descriptor = copy;
    m_NodeList = nodeList;
    m_Owner = Owner;
    return STATUS_SUCCESS;
}

NTSTATUS CUacUnit::OnControlChange(_In_ ULONG ControlSelector, _In_ ULONG Channel,
                                   _Out_ PULONG NodeId)
{
    PAGED_CODE();
    UNREFERENCED_PARAMETER(ControlSelector);
    UNREFERENCED_PARAMETER(Channel);

    if (!NodeId || !m_NodeList || m_NodeList->GetCount() != 1) {
        return STATUS_UNSUCCESSFUL;
    }
    return GetOutputNodeId(NodeId);
}

NTSTATUS CUacUnit::ReadUnitState()
{
    PAGED_CODE();

    return STATUS_SUCCESS;
}

NTSTATUS CUacUnit::BuildNodes(_In_ CAudioHal *AudioFunction)
{
    PAGED_CODE();

    return BeginNodes(AudioFunction);
}

UCHAR CUacUnit::GetEntityId() const
{
    // Every unit, terminal and clock descriptor has its id at offset 3; the descriptor check
    // refuses copies too short to hold it.
    return m_Descriptor ? m_Descriptor[3] : 0;
}

CTopoEntity *CUacUnit::NodeAt(_In_ LONG Index)
{
    PVOID node = NULL;
    if (!m_NodeList || !m_NodeList->GetAt(Index, &node)) {
        return NULL;
    }
    // The list holds the nodes' ITopoEntity, as AddNode appended them.
    return static_cast<CTopoEntity *>(static_cast<PTOPOENTITY>(PUNKNOWN(node)));
}

NTSTATUS CUacUnit::GetOutputNodeId(_Out_ PULONG Id)
{
    PAGED_CODE();

    if (!Id || !m_NodeList || m_NodeList->IsEmpty()) {
        return STATUS_UNSUCCESSFUL;
    }
    *Id = NodeAt(m_NodeList->GetCount() - 1)->GetId();
    return STATUS_SUCCESS;
}

//
// Input terminals and clocks take no sources. Selectors and mixers take the whole list, but only
// when it matches the inputs they were bound with. Every other node has exactly one source.
//
NTSTATUS CUacUnit::SetInputSources(_In_ ULONG Count, _In_reads_(Count) const ULONG *Ids)
{
    PAGED_CODE();

    if (!Ids || !m_NodeList || m_NodeList->IsEmpty()) {
        return STATUS_UNSUCCESSFUL;
    }

    CTopoEntity *first = NodeAt(0);
    switch (first->GetKind()) {
    case EntityKindInputTerminal:
    case EntityKindClock:
        break;

    case EntityKindSelector:
    case EntityKindMixer:
        if (Count == first->GetSourceCount()) {
            for (ULONG i = 0; i < Count; i++) {
                first->SetSourceId(i, Ids[i]);
            }
        }
        break;

    default:
        if (Count) {
            first->SetSourceId(0, Ids[0]);
        }
        break;
    }
    return STATUS_SUCCESS;
}

//
// Every later node takes the feeding id as its first source, unless it is a node without a single
// source of its own; every node but an output terminal then feeds the next. So the nodes of a
// feature unit form a series, and the output terminals and output-type node of a terminal with
// selectable types all hang on the first node.
//
VOID CUacUnit::ChainNodes()
{
    PAGED_CODE();

    if (!m_NodeList || m_NodeList->GetCount() < 2) {
        return;
    }

    ULONG feedingId = NodeAt(0)->GetId();
    LONG count = m_NodeList->GetCount();
    for (LONG i = 1; i < count; i++) {
        CTopoEntity *node = NodeAt(i);
        ULONG kind = node->GetKind();
        if (kind != EntityKindInputTerminal && kind != EntityKindSelector &&
            kind != EntityKindMixer && kind != EntityKindClock) {
            node->SetSourceId(0, feedingId);
        }
        if (kind != EntityKindOutputTerminal) {
            feedingId = node->GetId();
        }
    }
}

NTSTATUS CUacUnit::AddNode(_In_ CTopoEntity *Node)
{
    PAGED_CODE();

    if (!Node) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!NT_SUCCESS(AddReferencedTail(m_NodeList, PTOPOENTITY(Node)))) {
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CUacUnit::GetNodeCount(_Out_ PULONG Count)
{
    PAGED_CODE();

    if (!Count || !m_NodeList) {
        return STATUS_UNSUCCESSFUL;
    }
    *Count = ULONG(m_NodeList->GetCount());
    return STATUS_SUCCESS;
}

NTSTATUS CUacUnit::GetNode(_In_ ULONG Index, _Out_ ITopoEntity **Node)
{
    PAGED_CODE();

    if (!Node || !m_NodeList) {
        return STATUS_UNSUCCESSFUL;
    }
    *Node = NULL;
    if (Index >= ULONG(m_NodeList->GetCount())) {
        return STATUS_INVALID_PARAMETER;
    }
    *Node = NodeAt(LONG(Index));
    return STATUS_SUCCESS;
}
