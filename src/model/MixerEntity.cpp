//
// MixerEntity.cpp: a mixer that can act as an input terminal ("StereoMix").
//

#include "model/MixerEntity.h"
#include "model/TerminalCategory.h"

//
// The jack of a mixer enabled as a terminal: an internal, integrated stereo source that is
// always connected. Capabilities and presence detection stay zero.
//
static const JackDescriptionRecord g_MixerJack = {
    3,      // ChannelMapping: front left and right
    0,      // Color
    7,      // ConnectionType: other analog
    14,     // GeoLocation: not applicable
    1,      // GenLocation: internal
    1,      // PortConnection: integrated device
    0,      // Capabilities
    1,      // IsConnected
    0,      // PresenceDetection
};

CMixerEntity::CMixerEntity(PUNKNOWN UnknownOuter, ULONG Id)
    : CTerminalEntity(UnknownOuter, Id, EntityKindMixer),
      m_Enabled(FALSE),
      m_SavedSourceCount(0)
{
}

STDMETHODIMP_(NTSTATUS) CMixerEntity::NonDelegatingQueryInterface(REFIID Interface, PVOID *Object)
{
    NTSTATUS status = CTopoEntity::NonDelegatingQueryInterface(Interface, Object);
    if (NT_SUCCESS(status) || !Object) {
        return status;
    }

    if (IsEqualGUID(Interface, IID_IMixerEnable)) {
        *Object = PVOID(PMIXERENABLE(this));
    } else if (m_Enabled && IsEqualGUID(Interface, IID_ITerminal)) {
        *Object = PVOID(PTERMINAL(this));
    } else {
        *Object = NULL;
        return STATUS_INVALID_PARAMETER;
    }

    PUNKNOWN(*Object)->AddRef();
    return STATUS_SUCCESS;
}

//
// Always succeeds: a mixer whose category or jack cannot be allocated is left without
// categories, jacks and sources.
//
STDMETHODIMP_(NTSTATUS) CMixerEntity::Initialize(ULONG SourceCount, const ULONG *SourceIds)
{
    PAGED_CODE();

    FreeTerminal();

    m_Categories = PULONG(ExAllocatePoolWithTag(PagedPool, sizeof(ULONG), TERMINAL_POOL_TAG));
    m_Jacks = PJACK_DESCRIPTION_RECORD(
        ExAllocatePoolWithTag(PagedPool, sizeof(JackDescriptionRecord), TERMINAL_POOL_TAG));
    if (!m_Categories || !m_Jacks) {
        FreeTerminal();
        goto Exit;
    }

    m_Categories[0] = TerminalCategoryStereoMix;
    m_CategoryCount = 1;
    m_CurrentCategory = TerminalCategoryStereoMix;
    *m_Jacks = g_MixerJack;
    m_JackCount = 1;

    CTopoEntity::Initialize(SourceCount, SourceIds);

Exit:
    m_SavedSourceCount = m_SourceCount;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CMixerEntity::SetEnable(BOOLEAN Enable)
{
    PAGED_CODE();

    if (Enable) {
        m_Kind = EntityKindInputTerminal;
        m_SourceCount = 0;
    } else {
        m_Kind = EntityKindMixer;
        m_SourceCount = m_SavedSourceCount;
    }
    m_Enabled = Enable;
    return STATUS_SUCCESS;
}
