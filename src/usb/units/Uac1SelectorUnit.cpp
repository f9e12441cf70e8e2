//
// Uac1SelectorUnit.cpp: CUac1SelectorUnit: the Selector Control and the unit's selector node.
//

#include "usb/units/Uac1SelectorUnit.h"
#include "usb/units/UacBind.h"

#include <usbaudio.h>

#define SELECTOR_INPUT_PIN_COUNT    4       // bNrInPins
#define SELECTOR_CONTROL_VALUE      0x0000

CUac1SelectorUnit::CUac1SelectorUnit(_In_opt_ PUNKNOWN UnknownOuter, _In_ ULONG Id)
    : CUacUnit(UnknownOuter, Id, UAC_VERSION_1, USB_AUDIO_AC_SELECTOR_UNIT, UAC1_OBJECT_TAG)
{
}

STDMETHODIMP_(NTSTATUS) CUac1SelectorUnit::NonDelegatingQueryInterface(REFIID Interface,
                                                                       PVOID *Object)
{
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

ULONG CUac1SelectorUnit::InputCount() const
{
    if (!m_Descriptor || m_Descriptor[2] != USB_AUDIO_AC_SELECTOR_UNIT) {
        return 0;
    }
    return m_Descriptor[SELECTOR_INPUT_PIN_COUNT];
}

//
// An answer outside 1 .. bNrInPins is no selection: the node could never restore it.
//
STDMETHODIMP_(NTSTATUS) CUac1SelectorUnit::GetSelection(_Out_ PULONG Selection)
{
    PAGED_CODE();

    if (!Selection || !InputCount()) {
        return STATUS_INVALID_PARAMETER;
    }

    UCHAR current;
    NTSTATUS status = SendRequest(UAC_REQUEST_CLASS, TRUE, USB_AUDIO_REQUEST_GET_CUR,
                                  SELECTOR_CONTROL_VALUE, &current, sizeof(current), NULL);
    if (NT_SUCCESS(status) && (current < 1 || current > InputCount())) {
        status = STATUS_UNSUCCESSFUL;
    }
    if (NT_SUCCESS(status)) {
        *Selection = current;
    }
    return status;
}

STDMETHODIMP_(NTSTATUS) CUac1SelectorUnit::SetSelection(ULONG Selection)
{
    PAGED_CODE();

    if (Selection < 1 || Selection > InputCount()) {
        return STATUS_INVALID_PARAMETER;
    }

    UCHAR value = UCHAR(Selection);
    return SendRequest(UAC_REQUEST_CLASS, FALSE, USB_AUDIO_REQUEST_SET_CUR, SELECTOR_CONTROL_VALUE,
                       &value, sizeof(value), NULL);
}

STDMETHODIMP_(NTSTATUS) CUac1SelectorUnit::GetInputCount(_Out_ PULONG Count)
{
    PAGED_CODE();

    if (!Count || !m_Descriptor || m_Descriptor[2] != USB_AUDIO_AC_SELECTOR_UNIT) {
        return STATUS_INVALID_PARAMETER;
    }
    *Count = InputCount();
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CUac1SelectorUnit::AddListener(_In_ PSELECTIONLISTENER Listener)
{
    PAGED_CODE();
    UNREFERENCED_PARAMETER(Listener);

    return STATUS_NOT_IMPLEMENTED;
}

static NTSTATUS BindSelectorNode(_In_ ITopoEntity *Node, _In_ CUacUnit *Unit,
                                 _In_ PDEVICE_OBJECT DeviceObject, _In_opt_ PVOID Context)
{
    UNREFERENCED_PARAMETER(Context);

    return BindSelector(static_cast<CUacSelectorEntity *>(static_cast<CTopoEntity *>(Node)), Unit,
                        DeviceObject);
}

//
// A selector without inputs is refused: every selection its node could restore would be refused.
//
NTSTATUS CUac1SelectorUnit::BuildNodes(_In_ CAudioHal *AudioFunction)
{
    PAGED_CODE();

    if (!InputCount()) {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = BeginNodes(AudioFunction);
    if (NT_SUCCESS(status)) {
        status = BuildNode(AudioFunction, NewUnitNode<CUacSelectorEntity>, BindSelectorNode, NULL, TRUE);
    }
    return status;
}
