//
// BoolControl.cpp: on/off controls without device access.
//

#include "model/BoolControl.h"
#include "util/PoolTag.h"

#define BOOL_CONTROL_POOL_TAG POOL_TAG('M', 'T', 'a', 'g')

CBoolControl::CBoolControl(PUNKNOWN UnknownOuter, ULONG Id, ULONG Kind)
    : CChannelControl(UnknownOuter, Id, Kind, IID_IBoolControl)
{
}

CBoolControl::~CBoolControl() {}

// Uses the on/off controls' own tag. Derived controls call the protected InitializeValues with a
// tag of their own, and FreeValues later frees under that same tag.
STDMETHODIMP_(NTSTATUS) CBoolControl::Initialize(ULONG SourceId, ULONG Channels)
{
    PAGED_CODE();

    return InitializeValues(SourceId, Channels, BOOL_CONTROL_POOL_TAG);
}

NTSTATUS CBoolControl::InitializeValues(ULONG SourceId, ULONG Channels, ULONG Tag)
{
    PAGED_CODE();

    // The processing path reads the values at DISPATCH_LEVEL.
    return CChannelControl::InitializeValues(SourceId, Channels, NonPagedPoolNx, Tag);
}

STDMETHODIMP_(NTSTATUS) CBoolControl::GetValue(ULONG Channel, PBYTE Value)
{
    // The channel is checked against all channels, not against the count the mode shows. The extra
    // slot at index m_ChannelCount is never reached here.
    if (!Value || Channel >= m_ChannelCount) {
        return STATUS_INVALID_PARAMETER;
    }
    *Value = ReadUCharNoFence(&m_Values[Channel]);
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CBoolControl::SetValue(ULONG Channel, BYTE Value)
{
    if (Channel >= m_ChannelCount) {
        return STATUS_INVALID_PARAMETER;
    }
    // The byte is only stored. Nothing reaches the device, and nothing is notified.
    WriteUCharNoFence(&m_Values[Channel], Value);
    return STATUS_SUCCESS;
}

//
// The tables of the controls of each kind live with the driver.
//
template class CKindControl<CBoolControl, EntityKindMute>;
// Each line gives the driver one concrete class, which the extern declarations in the header refer
// to.
template class CKindControl<CBoolControl, EntityKindAgc>;
template class CKindControl<CBoolControl, EntityKindLoudness>;
template class CKindControl<CBoolControl, EntityKindVendorSwitch>;
template class CKindControl<CBoolControl, EntityKindSoftSwitch>;
