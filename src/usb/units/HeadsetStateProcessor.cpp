//
// HeadsetStateProcessor.cpp
//
// CHeadsetStateProcessor: its state and its place in a render engine's processor list.
//
#include "usb/units/HeadsetStateProcessor.h"

#include <ipps.h>

CHeadsetStateProcessor::CHeadsetStateProcessor(_In_opt_ PUNKNOWN UnknownOuter)
    : CUnknown(UnknownOuter),
      m_State(HEADSET_STATE_PASS)
{
}

CHeadsetStateProcessor::~CHeadsetStateProcessor()
{
}

STDMETHODIMP_(NTSTATUS) CHeadsetStateProcessor::NonDelegatingQueryInterface(_In_ REFIID Interface,
                                                                            _Out_ PVOID *Object)
{
    if (IsEqualGUID(Interface, IID_IUnknown))
    {
        *Object = PVOID(PUNKNOWN(static_cast<CUnknown *>(this)));
    }
    else if (IsEqualGUID(Interface, IID_IStreamProcessor))
    {
        *Object = PVOID(static_cast<IStreamProcessor *>(this));
    }
    else
    {
        *Object = NULL;
        return STATUS_INVALID_PARAMETER;
    }

    PUNKNOWN(*Object)->AddRef();
    return STATUS_SUCCESS;
}

VOID CHeadsetStateProcessor::ResetState()
{
    // WriteULongNoFence stores the aligned ULONG in one write without a barrier, so Process's next
    // block reads either the old state or the new one.
    WriteULongNoFence(&m_State, ULONG(HEADSET_STATE_PASS));
}

VOID CHeadsetStateProcessor::SetState(_In_ ULONG State)
{
    // Any value is stored; Process acts only on 1 (attenuate) and 2 (silence), so 0 or an unknown
    // value such as 7 leaves blocks unchanged.
    WriteULongNoFence(&m_State, State);
}

//
// DISPATCH_LEVEL, under the engine's list lock: the state is read once per block, and the block
// sees the old state or the new one.
//
STDMETHODIMP_(NTSTATUS) CHeadsetStateProcessor::Process(_In_ PWAVEFORMATEXTENSIBLE Format,
                                                        _Inout_ PVOID Data, _In_ ULONG Frames)
{
    ULONG planes = PcmPlaneCount(Format, Data);
    // The state is read once, so every plane of this block gets the same treatment even if
    // SetState runs meanwhile.
    ULONG state = ReadULongNoFence(&m_State);
    // A non-PCM block, missing data, or a state other than attenuate or silent returns at once and
    // leaves the audio untouched.
    if (planes == 0 || (state != HEADSET_STATE_ATTENUATE && state != HEADSET_STATE_SILENT)) {
        return 0;
    }

    PFLOAT *plane = (PFLOAT *)Data;
    // The frame count is capped at MAX_SOFTWARE_DSP_PROCESS_FRAMES; frames past the cap pass
    // through unchanged.
    int frames = int(min(Frames, ULONG(MAX_SOFTWARE_DSP_PROCESS_FRAMES)));
    for (ULONG c = 0; c < planes; c++) {
        // A NULL plane pointer is skipped rather than written through.
        if (!plane[c]) {
            continue;
        }
        if (state == HEADSET_STATE_ATTENUATE) {
            // A gain of 0.25 is about -12 dB: a sample of 0.8 becomes 0.2.
            ippsMulC_32f_I(0.25f, plane[c], frames);
        } else {
            ippsZero_32f(plane[c], frames);
        }
    }
    return 0;
}
