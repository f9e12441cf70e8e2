//
// FamilyASwitchNodes.cpp: the persistent switch and the register switch of the family-A units.
//

#include "usb/units/FamilyASwitchNodes.h"
#include "usb/units/UacBind.h"
#include "usb/units/UacUnit.h"
#include "usb/units/UacFeatureNodes.h"
#include "usb/function/Uac1FamilyAFunction.h"

//
// CPersistentSwitchNode
//

CPersistentSwitchNode::~CPersistentSwitchNode()
{
}

STDMETHODIMP_(NTSTATUS) CPersistentSwitchNode::SetValue(ULONG Channel, BYTE Value)
{
    PAGED_CODE();

    // Any channel below the node's full channel count is accepted; the soft set only caches and
    // saves the value.
    if (Channel >= GetAllChannelCount()) {
        return STATUS_INVALID_PARAMETER;
    }
    return SetOnOffValue(this, this, Channel, Value, UacOnOffSetSoft);
}

//
// CRegisterSwitchNode
//

CRegisterSwitchNode::~CRegisterSwitchNode()
{
}

NTSTATUS CRegisterSwitchNode::Bind(_In_ ITopoEntity *Node, _In_ CUacUnit *Unit,
                                   _In_ PDEVICE_OBJECT DeviceObject, _In_opt_ PVOID Context)
{
    PAGED_CODE();

    CRegisterSwitchNode *node = FeatureNodeAs<CRegisterSwitchNode>(Node);
    // Context is stored without a check or a reference. When it is NULL, m_Function stays NULL and
    // every SetValue fails with STATUS_INVALID_PARAMETER.
    node->m_Function = static_cast<CUac1FamilyAFunction *>(Context);
    return BindSingleBoolControl(node, Unit, DeviceObject);
}

STDMETHODIMP_(NTSTATUS) CRegisterSwitchNode::GetValue(ULONG Channel, PBYTE Value)
{
    PAGED_CODE();

    // The node has a single channel, index 0, so any other index fails here before the base read.
    if (Channel != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    return CUacSoftSwitchControl::GetValue(Channel, Value);
}

STDMETHODIMP_(NTSTATUS) CRegisterSwitchNode::SetValue(ULONG Channel, BYTE Value)
{
    PAGED_CODE();

    if (Channel != 0 || !m_Function) {
        return STATUS_INVALID_PARAMETER;
    }
    // The register is written before the value is cached. If the chip rejects the write, the
    // cached and saved value stay unchanged, so GetValue still reports the last value that reached
    // the LED bits.
    NTSTATUS status = m_Function->WriteChipRegister(FAMILY_A_LED_REGISTER,
                                                    Value ? FAMILY_A_LED_BITS_LOW : FAMILY_A_LED_BITS_HIGH,
                                                    FAMILY_A_LED_MASK);
    if (NT_SUCCESS(status)) {
        status = SetOnOffValue(this, this, Channel, Value, UacOnOffSetSoft);
    }
    return status;
}
