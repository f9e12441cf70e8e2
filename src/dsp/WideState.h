//
// WideState.h
//
// CDspWideState: the extended register state of the signal code, saved for a scope.
//
// Kernel code of x64 Windows may use the SSE registers freely, but the AVX and AVX-512 registers
// only between KeSaveExtendedProcessorState and KeRestoreExtendedProcessorState: the primitives'
// wide paths, the transforms and the limiter's wide passes all use them. The processing chain
// takes one save for a whole call and runs every processor inside it, rather than each wide
// routine paying for a save of its own. The state saved is what the system enabled of AVX and
// AVX-512 (nothing where it enabled neither: the signal code then runs on SSE alone).
//
// The constructor saves at IRQL <= DISPATCH_LEVEL; the destructor restores at the same IRQL, on
// the same thread, and the scope must not outlive the IRQL it was entered at.
//
#pragma once

#include <wdm.h>

class CDspWideState
{
public:
    CDspWideState();
    ~CDspWideState();

    CDspWideState(const CDspWideState &) = delete;
    CDspWideState &operator=(const CDspWideState &) = delete;

    // STATUS_SUCCESS when the state the signal code may use is saved (or there is none to save).
    NTSTATUS Status() const { return m_Status; }

    // The extended components (XSTATE_MASK_...) this scope covers: what code inside it may use.
    ULONG64 Saved() const { return m_Saved; }

    // The components the signal code uses wherever the system enabled them, as a scope saves them.
    static ULONG64 SignalState();

private:
    XSTATE_SAVE m_State;
    ULONG64 m_Saved;
    NTSTATUS m_Status;
};
