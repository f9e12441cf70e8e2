//
// WideState.cpp
//
// One save of the signal code's extended register state for a scope.
//
#include "dsp/WideState.h"

ULONG64 CDspWideState::SignalState()
{
    return RtlGetEnabledExtendedFeatures(XSTATE_MASK_AVX | XSTATE_MASK_AVX512);
}

CDspWideState::CDspWideState()
    : m_Saved(0), m_Status(STATUS_SUCCESS)
{
    const ULONG64 mask = SignalState();
    if (mask != 0) {
        m_Status = KeSaveExtendedProcessorState(mask, &m_State);
        if (NT_SUCCESS(m_Status)) {
            m_Saved = mask;
        }
    }
}

CDspWideState::~CDspWideState()
{
    if (m_Saved != 0) {
        KeRestoreExtendedProcessorState(&m_State);
    }
}
