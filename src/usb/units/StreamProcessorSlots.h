//
// StreamProcessorSlots.h: the IStreamProcessor operations that the family-A processors and
// software nodes answer alike.
//
// The two reserved operations are not implemented; SetFormat and Reset succeed doing nothing;
// Stop returns 0. A class derived from this one supplies Process and its IUnknown.
//
#pragma once

#include "model/StreamProcessor.h"

class CStreamProcessorSlots : public IStreamProcessor
{
public:
    STDMETHODIMP_(NTSTATUS) Reserved1();
    STDMETHODIMP_(NTSTATUS) Reserved2();
    STDMETHODIMP_(NTSTATUS) SetFormat(_In_ PWAVEFORMATEXTENSIBLE Format);
    STDMETHODIMP_(NTSTATUS) Reset();
    STDMETHODIMP_(NTSTATUS) Stop(_In_ PWAVEFORMATEXTENSIBLE Format, _Inout_ PVOID Data,
                                 _In_ ULONG Frames);
};

//
// The float planes of a PCM block that a processor may touch: at most eight, and for a PCM
// format only. 0 when the block is not PCM or nothing is given.
//
ULONG PcmPlaneCount(_In_opt_ PWAVEFORMATEXTENSIBLE Format, _In_opt_ PVOID Data);
