//
// HeadsetStateProcessor.h
//
// CHeadsetStateProcessor: the stream processor of a family-A headset's render engine whose state
// the family-A function's HID poll thread switches: 0 pass, 1 attenuate, 2 silence.
//
// This build keeps the state and passes the audio unchanged in every state.
//
// The state is one aligned ULONG, written by the poll thread at PASSIVE_LEVEL and read by the
// stream at DISPATCH_LEVEL without a lock.
//
#pragma once

#include <portcls.h>
#include <stdunk.h>

#include "model/StreamProcessor.h"

#define HEADSET_STATE_PASS          0
#define HEADSET_STATE_ATTENUATE     1
#define HEADSET_STATE_SILENT        2

class CHeadsetStateProcessor : public IStreamProcessor, public CUnknown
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

    // IStreamProcessor
    STDMETHODIMP_(NTSTATUS) Reserved1();
    STDMETHODIMP_(NTSTATUS) Reserved2();
    STDMETHODIMP_(NTSTATUS) SetFormat(_In_ PWAVEFORMATEXTENSIBLE Format);
    STDMETHODIMP_(NTSTATUS) Reset();
    STDMETHODIMP_(NTSTATUS) Process(_In_ PWAVEFORMATEXTENSIBLE Format, _Inout_ PVOID Data,
                                    _In_ ULONG Frames);
    STDMETHODIMP_(NTSTATUS) Stop(_In_ PWAVEFORMATEXTENSIBLE Format, _Inout_ PVOID Data,
                                 _In_ ULONG Frames);

protected:
    volatile ULONG m_State;
};
