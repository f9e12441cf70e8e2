//
// SoftwareMuteControl.h: a mute that the driver applies itself.
//
// CSoftwareMuteControl is a one-channel mute entity that is at the same time a stream processor:
// the streaming parsers put one on the path of every stream engine (in its processor list A), and
// while it is on it silences every block of that stream. Nothing is sent to the device and nothing
// is stored by this class.
//
#pragma once

#include "model/BoolControl.h"
#include "model/StreamProcessor.h"

class CSoftwareMuteControl : public IStreamProcessor, public CBoolControl
{
public:
    DECLARE_STD_UNKNOWN();

    CSoftwareMuteControl(PUNKNOWN UnknownOuter, ULONG Id);
    virtual ~CSoftwareMuteControl();

    // IBoolControl: one channel only.
    STDMETHODIMP_(NTSTATUS) Initialize(ULONG SourceId, ULONG Channels);

    // IStreamProcessor
    STDMETHODIMP_(NTSTATUS) Reserved1();
    STDMETHODIMP_(NTSTATUS) Reserved2();
    STDMETHODIMP_(NTSTATUS) SetFormat(PWAVEFORMATEXTENSIBLE Format);
    STDMETHODIMP_(NTSTATUS) Reset();
    STDMETHODIMP_(NTSTATUS) Process(PWAVEFORMATEXTENSIBLE Format, PVOID Data, ULONG Frames);
    using CTopoEntity::Stop;
    STDMETHODIMP_(NTSTATUS) Stop(PWAVEFORMATEXTENSIBLE Format, PVOID Data, ULONG Frames);
};

//
// The silence every software mute applies to a block: a PCM block's planes (nChannels of them,
// at most eight, each for Frames samples, at most a plane's length) are filled with zeros; a block
// of any other format is the interleaved buffer, and Frames x nBlockAlign bytes of it are zeroed.
// DISPATCH_LEVEL, non-paged, no allocation.
//
VOID SilenceStreamBlock(_In_ PWAVEFORMATEXTENSIBLE Format, _Inout_ PVOID Data, _In_ ULONG Frames);
