//
// SoftwareMuteControl.cpp: a mute that the driver applies itself.
//

#include "model/SoftwareMuteControl.h"
#include "model/EntityKind.h"
#include "util/PoolTag.h"

#include <ipps.h>

#define SOFTWARE_MUTE_POOL_TAG POOL_TAG('D', 'S', 'P', 's')

CSoftwareMuteControl::CSoftwareMuteControl(PUNKNOWN UnknownOuter, ULONG Id)
    : CBoolControl(UnknownOuter, Id, EntityKindMute)
{
}

CSoftwareMuteControl::~CSoftwareMuteControl()
{
}

STDMETHODIMP_(NTSTATUS) CSoftwareMuteControl::NonDelegatingQueryInterface(REFIID Interface,
                                                                          PVOID *Object)
{
    NTSTATUS status = CBoolControl::NonDelegatingQueryInterface(Interface, Object);
    if (NT_SUCCESS(status) || !Object) {
        return status;
    }

    if (!IsEqualGUID(Interface, IID_IStreamProcessor)) {
        return status;
    }

    *Object = PVOID(PSTREAMPROCESSOR(this));
    PUNKNOWN(*Object)->AddRef();
    return STATUS_SUCCESS;
}

//
// The mute has exactly one channel: byte 0 of its two value bytes is the mute state.
//
STDMETHODIMP_(NTSTATUS) CSoftwareMuteControl::Initialize(ULONG SourceId, ULONG Channels)
{
    PAGED_CODE();

    if (Channels != 1) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return InitializeValues(SourceId, Channels, SOFTWARE_MUTE_POOL_TAG);
}

STDMETHODIMP_(NTSTATUS) CSoftwareMuteControl::Reserved1()
{
    return STATUS_NOT_IMPLEMENTED;
}

STDMETHODIMP_(NTSTATUS) CSoftwareMuteControl::Reserved2()
{
    return STATUS_NOT_IMPLEMENTED;
}

STDMETHODIMP_(NTSTATUS) CSoftwareMuteControl::SetFormat(PWAVEFORMATEXTENSIBLE Format)
{
    UNREFERENCED_PARAMETER(Format);
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CSoftwareMuteControl::Reset()
{
    return STATUS_SUCCESS;
}

//
// Runs at DISPATCH_LEVEL under the engine's list lock. The mute byte is read without a lock:
// the property path may change it at any time, and the change takes effect at the next chunk.
//
STDMETHODIMP_(NTSTATUS) CSoftwareMuteControl::Process(PWAVEFORMATEXTENSIBLE Format, PVOID Data,
                                                      ULONG Frames)
{
    if (!m_Values || !Format || !Data || ReadUCharNoFence(&m_Values[0]) == 0) {
        return STATUS_SUCCESS;
    }

    SilenceStreamBlock(Format, Data, Frames);
    return STATUS_SUCCESS;
}

VOID SilenceStreamBlock(_In_ PWAVEFORMATEXTENSIBLE Format, _Inout_ PVOID Data, _In_ ULONG Frames)
{
    if (!Format || !Data) {
        return;
    }

    if (StreamFormatTag(Format) == WAVE_FORMAT_PCM) {
        // The engine hands PCM streams over as float planes, at most eight of them.
        PFLOAT *planes = (PFLOAT *)Data;
        ULONG channels = min(ULONG(Format->Format.nChannels), ULONG(MAX_SOFTWARE_DSP_PROCESS_CHANNELS));
        ULONG frames = min(Frames, ULONG(MAX_SOFTWARE_DSP_PROCESS_FRAMES));
        for (ULONG channel = 0; channel < channels; channel++) {
            if (planes[channel]) {
                ippsZero_32f(planes[channel], int(frames));
            }
        }
    } else {
        RtlZeroMemory(Data, SIZE_T(Frames) * Format->Format.nBlockAlign);
    }
}

STDMETHODIMP_(NTSTATUS) CSoftwareMuteControl::Stop(PWAVEFORMATEXTENSIBLE Format, PVOID Data,
                                                   ULONG Frames)
{
    UNREFERENCED_PARAMETER(Format);
    UNREFERENCED_PARAMETER(Data);
    UNREFERENCED_PARAMETER(Frames);
    return STATUS_SUCCESS;
}
