//
// MixerEntity.h: a mixer that can act as an input terminal ("StereoMix").
//
// Enabled, the mixer reports kind 0 with no sources and answers ITerminal with its one category
// and its one fixed jack record; disabled, it is a mixer (kind 5) with its sources.
//
#pragma once

#include <portcls.h>
#include <stdunk.h>
#include "model/TerminalEntity.h"
#include "model/IMixerEnable.h"

class CMixerEntity : public IMixerEnable, public CTerminalEntity
{
public:
    DECLARE_STD_UNKNOWN();

    CMixerEntity(PUNKNOWN UnknownOuter, ULONG Id);

    // ITopoEntity
    STDMETHODIMP_(NTSTATUS) Initialize(ULONG SourceCount, const ULONG *SourceIds);

    // IMixerEnable
    STDMETHODIMP_(NTSTATUS) SetEnable(BOOLEAN Enable);

protected:
    BOOLEAN m_Enabled;
    ULONG m_SavedSourceCount;
};
