//
// UacSelectorUnit.cpp: CUacSelectorUnit: the selector control and the unit's selector node.
//

#include "usb/units/UacSelectorUnit.h"
#include "usb/units/UacBind.h"

#include <usbaudio.h>

#define SELECTOR_INPUT_PIN_COUNT    4       // bNrInPins

// The request codes and wValue are kept as given and used unchanged by every get and set of the
// selection.
CUacSelectorUnit::CUacSelectorUnit(_In_opt_ PUNKNOWN UnknownOuter, _In_ ULONG Id,
                                   _In_ UCHAR ClassVersion, _In_ ULONG NodeTag,
                                   _In_ UCHAR GetRequest, _In_ UCHAR SetRequest,
                                   _In_ USHORT ControlValue)
    : CUacUnit(UnknownOuter, Id, ClassVersion, USB_AUDIO_AC_SELECTOR_UNIT, NodeTag),
      m_GetRequest(GetRequest),
      m_SetRequest(SetRequest),
      m_ControlValue(ControlValue)
{
}

STDMETHODIMP_(NTSTATUS) CUacSelectorUnit::NonDelegatingQueryInterface(REFIID Interface,
                                                                       PVOID *Object)
{
    // A null Object is refused here, before the base lookup sees it.
    if (!Object) {
        return STATUS_INVALID_PARAMETER;
    }
    if (IsEqualGUID(Interface, IID_ISelector)) {
        *Object = PVOID(static_cast<ISelector *>(this));
        PUNKNOWN(*Object)->AddRef();
        return STATUS_SUCCESS;
    }
    return CUacUnit::NonDelegatingQueryInterface(Interface, Object);
}

ULONG CUacSelectorUnit::InputCount() const
{
    // Byte 2 is the descriptor subtype and must name a selector unit. Without a descriptor, or
    // with another subtype, the count is 0, which GetSelection, SetSelection and BuildNodes all
    // refuse.
    if (!m_Descriptor || m_Descriptor[2] != USB_AUDIO_AC_SELECTOR_UNIT) {
        return 0;
    }
    return m_Descriptor[SELECTOR_INPUT_PIN_COUNT];
}

//
// An answer outside 1 .. bNrInPins is no selection: the node could never restore it.
//
STDMETHODIMP_(NTSTATUS) CUacSelectorUnit::GetSelection(_Out_ PULONG Selection)
{
    PAGED_CODE();

    if (!Selection || !InputCount()) {
        return STATUS_INVALID_PARAMETER;
    }

    UCHAR current;
    // The selection is one byte, and NULL Transferred turns a zero-length answer into a failure.
    // With 3 inputs, an answer of 0 or 4 becomes STATUS_UNSUCCESSFUL and *Selection is not
    // written.
    NTSTATUS status = SendRequest(UAC_REQUEST_CLASS, TRUE, m_GetRequest, m_ControlValue, &current,
                                  sizeof(current), NULL);
    if (NT_SUCCESS(status) && (current < 1 || current > InputCount())) {
        status = STATUS_UNSUCCESSFUL;
    }
    if (NT_SUCCESS(status)) {
        *Selection = current;
    }
    return status;
}

STDMETHODIMP_(NTSTATUS) CUacSelectorUnit::SetSelection(ULONG Selection)
{
    PAGED_CODE();

    // The check uses the count from the current descriptor. With 2 inputs, 1 and 2 are sent and 0
    // or 3 return STATUS_INVALID_PARAMETER. Because the count fits a byte, the UCHAR cast keeps
    // any accepted value.
    if (Selection < 1 || Selection > InputCount()) {
        return STATUS_INVALID_PARAMETER;
    }

    UCHAR value = UCHAR(Selection);
    return SendRequest(UAC_REQUEST_CLASS, FALSE, m_SetRequest, m_ControlValue, &value,
                       sizeof(value), NULL);
}

STDMETHODIMP_(NTSTATUS) CUacSelectorUnit::GetInputCount(_Out_ PULONG Count)
{
    PAGED_CODE();

    // Unlike InputCount, a missing or wrong descriptor is an error here. A selector unit with no
    // input pins still succeeds with a count of 0.
    if (!Count || !m_Descriptor || m_Descriptor[2] != USB_AUDIO_AC_SELECTOR_UNIT) {
        return STATUS_INVALID_PARAMETER;
    }
    *Count = InputCount();
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CUacSelectorUnit::AddListener(_In_ PSELECTIONLISTENER Listener)
{
    PAGED_CODE();
    UNREFERENCED_PARAMETER(Listener);

    // No listener is stored, and every call fails with STATUS_NOT_IMPLEMENTED.
    return STATUS_NOT_IMPLEMENTED;
}

static NTSTATUS BindSelectorNode(_In_ ITopoEntity *Node, _In_ CUacUnit *Unit,
                                 _In_ PDEVICE_OBJECT DeviceObject, _In_opt_ PVOID Context)
{
    UNREFERENCED_PARAMETER(Context);

    // The cast holds only for nodes made by NewUnitNode<CUacSelectorEntity>, which is how
    // BuildNodes creates this unit's node. Context is not used.
    return BindSelector(static_cast<CUacSelectorEntity *>(static_cast<CTopoEntity *>(Node)), Unit,
                        DeviceObject);
}

//
// A selector without inputs is refused: every selection its node could restore would be refused.
//
NTSTATUS CUacSelectorUnit::BuildNodes(_In_ CAudioHal *AudioFunction)
{
    PAGED_CODE();

    if (!InputCount()) {
        return STATUS_INVALID_PARAMETER;
    }
    // BeginNodes must succeed before the node is built. The selector entity is then made and bound
    // through BindSelectorNode.
    NTSTATUS status = BeginNodes(AudioFunction);
    if (NT_SUCCESS(status)) {
        status = BuildNode(AudioFunction, NewUnitNode<CUacSelectorEntity>, BindSelectorNode, NULL, TRUE);
    }
    return status;
}
