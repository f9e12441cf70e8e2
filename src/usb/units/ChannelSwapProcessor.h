//
// ChannelSwapProcessor.h
//
// CChannelSwapProcessor: the last stream processor of a family-A render engine. On eight-channel
// PCM it exchanges the plane pointers of channels 4 and 6, and 5 and 7, in the engine's own plane
// array, so that the chip receives the rear and side pairs where it plays them. No sample is
// copied. The array keeps the exchanged order after the block; the engine de-interleaves the next
// block through it as it stands, and the exchange then puts each channel back where it belongs.
//
// DISPATCH_LEVEL, under the engine's list lock; the processor has no state.
//
#pragma once

#include <portcls.h>
#include <stdunk.h>

#include "usb/units/StreamProcessorSlots.h"

class CChannelSwapProcessor : public CStreamProcessorSlots, public CUnknown
{
public:
    DECLARE_STD_UNKNOWN();
    explicit CChannelSwapProcessor(_In_opt_ PUNKNOWN UnknownOuter);
    virtual ~CChannelSwapProcessor();

    STDMETHODIMP_(NTSTATUS) Process(_In_ PWAVEFORMATEXTENSIBLE Format, _Inout_ PVOID Data,
                                    _In_ ULONG Frames);
};
