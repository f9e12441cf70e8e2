//
// StreamProcessorSlots.cpp: the shared IStreamProcessor operations of the family-A processors.
//

#include "usb/units/StreamProcessorSlots.h"

// Both reserved slots fail with STATUS_NOT_IMPLEMENTED for every derived processor.
STDMETHODIMP_(NTSTATUS) CStreamProcessorSlots::Reserved1()
{
    return STATUS_NOT_IMPLEMENTED;
}

STDMETHODIMP_(NTSTATUS) CStreamProcessorSlots::Reserved2()
{
    return STATUS_NOT_IMPLEMENTED;
}

STDMETHODIMP_(NTSTATUS) CStreamProcessorSlots::SetFormat(_In_ PWAVEFORMATEXTENSIBLE Format)
{
    UNREFERENCED_PARAMETER(Format);
    return STATUS_SUCCESS;
}

// Reset keeps no state of its own, so whatever a derived processor stores survives a stream reset.
STDMETHODIMP_(NTSTATUS) CStreamProcessorSlots::Reset()
{
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CStreamProcessorSlots::Stop(_In_ PWAVEFORMATEXTENSIBLE Format,
                                                    _Inout_ PVOID Data, _In_ ULONG Frames)
{
    UNREFERENCED_PARAMETER(Format);
    UNREFERENCED_PARAMETER(Data);
    UNREFERENCED_PARAMETER(Frames);
    return 0;
}

ULONG PcmPlaneCount(_In_opt_ PWAVEFORMATEXTENSIBLE Format, _In_opt_ PVOID Data)
{
    // With no format, no data or a non-PCM tag, the result is 0 planes, and a processor that tests
    // it does nothing to the block.
    if (!Format || !Data || StreamFormatTag(Format) != WAVE_FORMAT_PCM) {
        return 0;
    }
    // A PCM format with more channels than MAX_SOFTWARE_DSP_PROCESS_CHANNELS yields only the
    // capped count; the planes beyond it are never touched.
    return min(ULONG(Format->Format.nChannels), ULONG(MAX_SOFTWARE_DSP_PROCESS_CHANNELS));
}
