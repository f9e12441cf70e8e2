//
// HeadsetStateProcessor.h
//
// CHeadsetStateProcessor: the stream processor of a family-A headset's render engine whose state
// the family-A function's HID poll thread switches: 0 pass, 1 attenuate, 2 silence.
//
// On PCM blocks only: state 1 multiplies every plane by a quarter, state 2 silences it; state 0,
// and any other value, passes the audio unchanged.
//
// The state is one aligned ULONG, written by the poll thread at PASSIVE_LEVEL and read by the
// stream at DISPATCH_LEVEL without a lock.
//
#pragma once

#include <portcls.h>
#include <stdunk.h>

#include "usb/units/StreamProcessorSlots.h"

#define HEADSET_STATE_PASS          0
#define HEADSET_STATE_ATTENUATE     1
#define HEADSET_STATE_SILENT        2

class CHeadsetStateProcessor : public CStreamProcessorSlots, public CUnknown
{
public:
    DECLARE_STD_UNKNOWN();
    explicit CHeadsetStateProcessor(_In_opt_ PUNKNOWN UnknownOuter);
    virtual ~CHeadsetStateProcessor();

    // The state the stream's parser starts it in: pass. (The Reset slot of IStreamProcessor,
    // which a stream's stop or reset calls, leaves the state alone.)
    VOID ResetState();
    // The state given by the poll thread.
    VOID SetState(_In_ ULONG State);

    // IStreamProcessor (its Reset slot does nothing)
    STDMETHODIMP_(NTSTATUS) Process(_In_ PWAVEFORMATEXTENSIBLE Format, _Inout_ PVOID Data,
                                    _In_ ULONG Frames);

protected:
    volatile ULONG m_State;
};
