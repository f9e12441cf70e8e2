//
// ChannelSwapProcessor.cpp
//
// CChannelSwapProcessor: the exchange of the rear and side plane pointers.
//
#include "usb/units/ChannelSwapProcessor.h"

// Trades four entries of the plane-pointer array a stream processor receives and leaves any other
// layout alone; the COM plumbing hands out only IUnknown and IStreamProcessor, each with a
// reference the caller releases.
#define SWAP_CHANNELS   8

CChannelSwapProcessor::CChannelSwapProcessor(_In_opt_ PUNKNOWN UnknownOuter)
    : CUnknown(UnknownOuter)
{
}

CChannelSwapProcessor::~CChannelSwapProcessor()
{
}

STDMETHODIMP_(NTSTATUS) CChannelSwapProcessor::NonDelegatingQueryInterface(_In_ REFIID Interface,
                                                                           _Out_ PVOID *Object)
{
    if (!Object) {
        return STATUS_INVALID_PARAMETER;
    }
    if (IsEqualGUID(Interface, IID_IUnknown)) {
        *Object = PVOID(PUNKNOWN(static_cast<CUnknown *>(this)));
    } else if (IsEqualGUID(Interface, IID_IStreamProcessor)) {
        *Object = PVOID(static_cast<IStreamProcessor *>(this));
    } else {
        *Object = NULL;
        // Any other interface ID fails with *Object cleared, so a caller never keeps a stale
        // pointer.
        return STATUS_INVALID_PARAMETER;
    }
    PUNKNOWN(*Object)->AddRef();
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CChannelSwapProcessor::Process(_In_ PWAVEFORMATEXTENSIBLE Format,
                                                       _Inout_ PVOID Data, _In_ ULONG Frames)
{
    UNREFERENCED_PARAMETER(Frames);

    // The plane count and the channel count must both be 8. Otherwise the data stays untouched and
    // the call still returns 0, which is STATUS_SUCCESS.
    if (PcmPlaneCount(Format, Data) != SWAP_CHANNELS || Format->Format.nChannels != SWAP_CHANNELS) {
        return 0;
    }

    PFLOAT *planes = (PFLOAT *)Data;
    // Only pointers move: entries 4 and 6 trade places, then 5 and 7. A second call on the same
    // array therefore restores the first order.
    PFLOAT plane = planes[4];
    planes[4] = planes[6];
    planes[6] = plane;
    plane = planes[5];
    planes[5] = planes[7];
    planes[7] = plane;
    return 0;
}
