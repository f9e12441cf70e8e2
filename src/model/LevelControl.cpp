//
// LevelControl.cpp: level controls without device access.
//

#include "model/LevelControl.h"
#include "util/PoolTag.h"

// Tags the per-channel value storage that InitializeValues allocates.
#define LEVEL_CONTROL_POOL_TAG POOL_TAG('V', 'T', 'a', 'g')

CLevelControl::CLevelControl(PUNKNOWN UnknownOuter, ULONG Id, ULONG Kind)
    : CChannelControl(UnknownOuter, Id, Kind, IID_ILevelControl),
      m_Minimum(0),
      m_Maximum(0),
      m_Step(0)
{
}

CLevelControl::~CLevelControl() {}

STDMETHODIMP_(NTSTATUS) CLevelControl::Initialize(ULONG SourceId, ULONG Channels, LONG Maximum,
                                                  LONG Minimum, LONG Step)
{
    PAGED_CODE();

    // On failure the range keeps its earlier values, zero after construction.
    NTSTATUS status = InitializeValues(SourceId, Channels, PagedPool, LEVEL_CONTROL_POOL_TAG);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    // The range is stored as given, with no check that Minimum is below Maximum or that Step is
    // non-zero.
    m_Maximum = Maximum;
    m_Minimum = Minimum;
    m_Step = Step;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CLevelControl::GetLevel(ULONG Index, PLONG Level)
{
    PAGED_CODE();

    // Index may equal m_ChannelCount because index 0 comes before the channels: with 2 channels,
    // indexes 0, 1 and 2 pass.
    if (!Level || !m_Values || Index > m_ChannelCount) {
        return STATUS_INVALID_PARAMETER;
    }
    *Level = m_Values[Index];
    return STATUS_SUCCESS;
}

//
// Stores the level as given; the control nodes clamp it to the range.
//
STDMETHODIMP_(NTSTATUS) CLevelControl::SetLevel(ULONG Index, LONG Level)
{
    PAGED_CODE();

    // Same bound as GetLevel; no range clamping happens here.
    if (!m_Values || Index > m_ChannelCount) {
        return STATUS_INVALID_PARAMETER;
    }
    m_Values[Index] = Level;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CLevelControl::GetRange(PLONG Maximum, PLONG Minimum, PLONG Step)
{
    // All three outputs must be supplied; none is written when any is null.
    if (!Maximum || !Minimum || !Step) {
        return STATUS_INVALID_PARAMETER;
    }
    *Maximum = m_Maximum;
    *Minimum = m_Minimum;
    *Step = m_Step;
    return STATUS_SUCCESS;
}

//
// The tables of the controls of each kind live with the driver.
//
template class CKindControl<CLevelControl, EntityKindVolume>;
// Together with the volume line above, these explicit instantiations match the header's extern
// template declarations, so the five kind classes are generated in this file.
template class CKindControl<CLevelControl, EntityKindGainPad>;
template class CKindControl<CLevelControl, EntityKindBass>;
template class CKindControl<CLevelControl, EntityKindMid>;
template class CKindControl<CLevelControl, EntityKindTreble>;
